#!/usr/bin/env bash
# Builds pcxenc when needed (build output on stderr), then converts:
#   ./run.sh [options] [in.ppm] > out.pcx
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$here/build/release"

# A bare machine gets its compiler and CMake first (build output: stderr).
if ! command -v cmake >/dev/null 2>&1 || ! command -v g++ >/dev/null 2>&1; then
  sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  { "${sudo[@]}" apt-get update -q &&
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends cmake g++ make; } >&2
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  generator=()
  command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
  cmake -S "$here" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DPCXENC_TESTS=OFF >&2
fi
cmake --build "$build" --target pcxenc >&2

exec "$build/pcxenc" "$@"
