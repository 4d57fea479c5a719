#!/usr/bin/env bash
# Makes docs/quality.md and its pictures (docs/quality/): see gallery.py.
# usage: bench/gallery.sh [BUILD_DIR]   (default build/bench)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="${1:-$root/build/bench}"
work="${GALLERY_WORK:-/tmp/pcxenc-gallery}"
mkdir -p "$work"

source "$root/scripts/install_missing.sh"
install_missing imagemagick graphicsmagick python3-pil python3-numpy pngquant fonts-dejavu-core \
  cmake ninja-build g++

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target pcxenc >/dev/null
if [ ! -d "$work/ukui-wallpapers" ]; then
  (cd "$work" && rm -f ukui-wallpapers_*.deb && apt-get download ukui-wallpapers >/dev/null 2>&1 &&
    dpkg-deb -x ukui-wallpapers_*.deb ukui-wallpapers)
fi
/usr/bin/python3 "$here/gallery.py" "$build/pcxenc" "$work"
