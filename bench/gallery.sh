#!/usr/bin/env bash
# Writes the gallery at the end of docs/quality.md and its pictures
# (docs/quality/): see gallery.py.
# usage: bench/gallery.sh [BUILD_DIR]   (default build/bench)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/common.sh"
build="${1:-$root/build/bench}"
install_missing imagemagick graphicsmagick python3-pil python3-numpy pngquant fonts-dejavu-core
bench_build "$build" pcxenc
work="${GALLERY_WORK:-/tmp/pcxenc-gallery}"
mkdir -p "$work"
for pkg in ukui-wallpapers python-matplotlib-data; do
  if [ ! -d "$work/$pkg" ]; then
    (cd "$work" && rm -f "${pkg}"_*.deb && apt-get download "$pkg" >/dev/null 2>&1 &&
      dpkg-deb -x "${pkg}"_*.deb "$pkg")
  fi
done
/usr/bin/python3 "$here/gallery.py" "$build/pcxenc" "$work"
