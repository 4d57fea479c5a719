#!/usr/bin/env bash
# Builds pcxenc when needed (build output on stderr), then converts:
#   ./run.sh [options] [in.ppm] > out.pcx
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$here/build/release"

# A bare machine gets what building needs first (output: stderr): the
# compiler, CMake, and the PNG, JPEG, GIF, TIFF and WebP decoding libraries.
source "$here/scripts/install_missing.sh"
install_missing cmake g++ make libpng-dev libjpeg62-turbo-dev libgif-dev libisal-dev libtiff-dev \
  libwebp-dev zlib1g-dev

if [ ! -f "$build/CMakeCache.txt" ]; then
  generator=()
  command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
  cmake -S "$here" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DPCXENC_TESTS=OFF >&2
fi
# A build with nothing to do says nothing; anything else it prints, errors
# above all, goes to standard error as it comes.
cmake --build "$build" --target pcxenc 2>&1 |
  { grep --line-buffered -v -E '^(ninja: no work to do\.|\[ *[0-9]+%\] Built target pcxenc)$' || true; } >&2

exec "$build/pcxenc" "$@"
