#!/usr/bin/env bash
# Color reduction against ImageMagick, GraphicsMagick, Pillow and Leptonica
# on photographs: prints a markdown table of PSNR, blurred PSNR, time and
# peak memory (see reduce_bench.py), then the peak RSS of the 6 MP job
# under /usr/bin/time -v.
#
# usage: bench/reduce.sh [BUILD_DIR]   (default build/bench; configured with
# -DPCXENC_BENCH=ON and built here). REDUCE_RUNS sets the runs a case of
# our reducer, REDUCE_PEER_RUNS of the others (default 3 each; every tool
# runs 3 times on the 6 MP photo at 256 colors), REDUCE_WORK the scratch
# directory.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="${1:-$root/build/bench}"
work="${REDUCE_WORK:-/tmp/pcxenc-reduce-bench}"
mkdir -p "$work"

source "$root/scripts/install_missing.sh"
install_missing imagemagick graphicsmagick python3-pil python3-numpy libleptonica-dev time gcc \
  libbenchmark-dev cmake ninja-build g++

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPCXENC_BENCH=ON >/dev/null
cmake --build "$build" --target pcxenc reduce_tool >/dev/null
gcc -O2 -o "$work/lept_quant" "$here/lept_quant.c" -llept

# Photographs shipped in Debian's scikit-image package, taken from the .deb
# without installing it, and one of them enlarged to 3000x2000 (6 MP).
photos="$work/photos"
if [ ! -f "$photos/big6mp.ppm" ]; then
  mkdir -p "$photos"
  (cd "$work" && rm -f python3-skimage_*.deb && apt-get download python3-skimage >/dev/null &&
    dpkg-deb -x python3-skimage_*.deb skx)
  data="$work/skx/usr/lib/python3/dist-packages/skimage/data"
  for f in astronaut.png coffee.png motorcycle_left.png rocket.jpg; do
    convert-im6.q16 "$data/$f" "$photos/${f%.*}.ppm"
  done
  convert-im6.q16 "$data/motorcycle_left.png" -resize '3000x2000!' "$photos/big6mp.ppm"
fi

/usr/bin/python3 "$here/reduce_bench.py" --pcxenc "$build/pcxenc" \
  --lept "$work/lept_quant" --work "$work" --runs "${REDUCE_RUNS:-3}" --peer-runs "${REDUCE_PEER_RUNS:-3}" \
  "$photos/astronaut.ppm" "$photos/coffee.ppm" "$photos/motorcycle_left.ppm" \
  "$photos/rocket.ppm" "$photos/big6mp.ppm"

echo
echo "6 MP, 256 colors, dithered: peak resident memory (/usr/bin/time -v); the image alone takes 12 B a pixel, 72 MB"
/usr/bin/time -v "$build/pcxenc" -quiet -colors 256 "$photos/big6mp.ppm" 2>&1 >/dev/null |
  grep "Maximum resident"

echo
echo "6 MP, 256 colors: processor time of choosing and mapping alone, five runs"
for dither in "" -nodither; do
  for _ in 1 2 3 4 5; do
    "$build/bench/reduce_tool" 256 $dither -time "$photos/big6mp.ppm" 2>&1 >/dev/null |
      sed "s/^/${dither:-dithered}: /"
  done
done
