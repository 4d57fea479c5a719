# Sourced by the bench scripts that need a release build of their own:
# sets `root` (the tree), brings in install_missing, and defines
# bench_build.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/install_missing.sh"

# What a bench build needs on a fresh machine: the tools, the decoding
# libraries pcxenc links, and what bench/CMakeLists.txt finds (Google
# Benchmark, and libspng through pkg-config for bench/png_decoders).
bench_build_packages=(cmake ninja-build g++ pkg-config libpng-dev libjpeg62-turbo-dev libgif-dev
  libisal-dev libbenchmark-dev libspng-dev libdeflate-dev libjpeg-turbo-progs)

bench_build() { # build-dir, targets...: a release build with the bench tools, without the tests
  local dir="$1"
  shift
  install_missing "${bench_build_packages[@]}"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPCXENC_TESTS=OFF -DPCXENC_BENCH=ON >&2
  cmake --build "$dir" --target "$@" >&2
}
