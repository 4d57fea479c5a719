# Sourced by the bench scripts that need a release build of their own:
# sets `root` (the tree), brings in install_missing, and defines
# bench_build.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/install_missing.sh"

# What a bench build needs on a fresh machine: the tools, the decoding
# libraries pcxenc links, and what bench/CMakeLists.txt finds (Google
# Benchmark, and libspng through pkg-config for bench/png_decoders).
bench_build_packages=(cmake ninja-build g++ pkg-config libpng-dev libjpeg62-turbo-dev libgif-dev
  libisal-dev libtiff-dev libwebp-dev zlib1g-dev libbenchmark-dev libspng-dev libdeflate-dev
  libjpeg-turbo-progs)

bench_build() { # build-dir, targets...: a release build with the bench tools, without the tests
  local dir="$1"
  shift
  install_missing "${bench_build_packages[@]}"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPCXENC_TESTS=OFF -DPCXENC_BENCH=ON >&2
  cmake --build "$dir" --target "$@" >&2
}

# skimage_photo NAME OUT [NAME OUT]...: each picture NAME.png that Debian's
# scikit-image package ships, scaled to 3000 x 2000 with ImageMagick (its
# default filter) into the PPM OUT, unless OUT is there already. Only the
# package file is fetched (once) and unpacked, not installed with its
# dependencies.
skimage_photo() {
  local sk=""
  while [ $# -ge 2 ]; do
    if [ ! -s "$2" ]; then
      if [ -z "$sk" ]; then
        sk="$(mktemp -d)"
        (cd "$sk" && apt-get download python3-skimage >&2 && dpkg-deb -x python3-skimage_*.deb unpacked)
      fi
      /usr/bin/convert-im6.q16 "$sk/unpacked/usr/lib/python3/dist-packages/skimage/data/$1.png" \
        -resize "3000x2000!" -depth 8 "ppm:$2"
    fi
    shift 2
  done
  [ -z "$sk" ] || rm -rf "$sk"
}
