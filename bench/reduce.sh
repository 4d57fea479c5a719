#!/usr/bin/env bash
# Color reduction against pngquant, ffmpeg, ImageMagick, GraphicsMagick,
# Pillow and Leptonica on photographs: prints a markdown table of PSNR,
# blurred PSNR, butteraugli 3-norm, SSIMULACRA, time and peak memory (see
# reduce_bench.py), the figures against pngquant and the best of
# ImageMagick, GraphicsMagick and Pillow, then the peak RSS of the 6 MP job
# under /usr/bin/time -v.
#
# The first photographs below are the training set, the ones the
# reduction's constants were chosen on; the hold-out set, from other
# packages, is never tuned on. REDUCE_HOLDOUT may name other hold-out
# pictures: a directory (its .ppm, .pgm and .png files) or a file listing
# one picture's path a line; their tables follow the training set's.
#
# usage: bench/reduce.sh [BUILD_DIR]   (default build/bench; configured with
# -DPCXENC_BENCH=ON and built here). REDUCE_RUNS sets the runs a case of
# our reducer, REDUCE_PEER_RUNS of the others (default 3 each; every tool
# runs 3 times on the 6 MP photo at 256 colors), REDUCE_WORK the scratch
# directory, REDUCE_COLORS the palette sizes (default 256,16,2),
# REDUCE_SKIP_6MP=1 leaves the 6 MP photograph and its time and memory
# out. REDUCE_SET=holdout measures the hold-out photographs (never tuned
# on; licences in docs/quality.md) instead of the training set, the one
# the reduction's constants were chosen on; REDUCE_SET=both measures both,
# each in its own tables. REDUCE_HOLDOUT=DIR or FILE takes the hold-out
# pictures from a folder or a list instead. REDUCE_TOOLS=im,gm limits the
# peers to those named (pcxenc and pngquant always run). REDUCE_PEER_CACHE=FILE
# keeps the peers' figures in FILE and takes them from it on later runs
# (see reduce_bench.py): pcxenc alone is measured again.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/common.sh"
build="${1:-$root/build/bench}"
work="${REDUCE_WORK:-/tmp/pcxenc-reduce-bench}"
mkdir -p "$work"

install_missing imagemagick graphicsmagick python3-pil python3-numpy libleptonica-dev time gcc \
  pngquant ffmpeg libjxl-devtools
bench_build "$build" pcxenc reduce_tool
gcc -O2 -o "$work/lept_quant" "$here/lept_quant.c" -llept

# Photographs from Debian packages, taken from the .debs without installing
# them, scaled to at most 800 x 800: landscapes, a portrait of a dog, food
# and product shots, a night sky, artwork and saturated graphics (licences
# in docs/quality.md). The motorcycle is also enlarged to 3000x2000 (6 MP)
# for time and memory. REDUCE_PHOTOS=name,name picks some of them.
photos="$work/photos"
skimage=usr/lib/python3/dist-packages/skimage/data
backgrounds=usr/share/backgrounds
all_photos=(
  "python3-skimage $skimage/astronaut.png astronaut"
  "python3-skimage $skimage/coffee.png coffee"
  "python3-skimage $skimage/chelsea.png chelsea"
  "python3-skimage $skimage/hubble_deep_field.jpg hubble"
  "python3-skimage $skimage/motorcycle_left.png motorcycle"
  "lomiri-wallpapers-16.04 $backgrounds/Bridge_by_Sander_Klootwijk.jpg bridge"
  "lomiri-wallpapers-16.04 $backgrounds/Dragonfly_by_Bolly.jpg dragonfly"
  "lomiri-wallpapers-16.04 $backgrounds/Wine_by_Jakkub_Mede.jpg wine"
  "lomiri-wallpapers-16.04 $backgrounds/friends_by_Aitzol_Berasategi.jpg friends"
  "lomiri-wallpapers-16.04 $backgrounds/sunset_by_Aitzol_Berasategi.jpg sunset"
  "lomiri-wallpapers-16.04 $backgrounds/life_by_Aitzol_Berasategi.jpg stream"
  "lomiri-wallpapers-16.04 $backgrounds/Picture_0B_by_freespace.jpg fig"
  "lomiri-wallpapers-16.04 $backgrounds/Picture_1A_by_freespace.jpg brushes"
  "lomiri-wallpapers-16.04 $backgrounds/seeding_by_Clements_Engelhardt.jpg dandelion"
  "lomiri-wallpapers-16.04 $backgrounds/umang_by_Abhishek_Mudgal.jpg umang"
  "mate-backgrounds $backgrounds/mate/nature/Storm.jpg storm"
  "ukui-wallpapers $backgrounds/the-mouse.jpg mouse"
  "ukui-wallpapers $backgrounds/goldfish.png goldfish"
  "mate-backgrounds $backgrounds/mate/nature/GreenMeadow.jpg meadow"
  "mate-backgrounds $backgrounds/mate/nature/Garden.jpg garden"
  "mate-backgrounds $backgrounds/mate/nature/RainDrops.jpg raindrops"
  "mate-backgrounds $backgrounds/mate/nature/LadyBird.jpg ladybird"
  "mate-backgrounds $backgrounds/mate/nature/Wood.jpg wood"
  "mate-backgrounds $backgrounds/mate/abstract/Elephants.jpg elephants"
  "lomiri-wallpapers-16.04 $backgrounds/greentock_by_Peter_Nerlich.jpg greentock"
  "lomiri-wallpapers-16.04 $backgrounds/picosdeeuropa_by_Aitzol_Berasategi.jpg picos"
  "python3-skimage $skimage/grass.png grass"
  "python3-skimage $skimage/rocket.jpg rocket"
  "ukui-wallpapers $backgrounds/calla.png calla"
  "ukui-wallpapers $backgrounds/city.png city"
)
# Hold-out photographs, from other packages, never tuned on: grey and
# coldripple are packaged as greyscale photographs.
wallpapers=usr/share/wallpapers
holdout_photos=(
  "plasma-workspace-wallpapers $wallpapers/Grey/contents/images/2560x1600.jpg grey"
  "plasma-workspace-wallpapers $wallpapers/ColdRipple/contents/images/2560x1600.jpg coldripple"
  "plasma-workspace-wallpapers $wallpapers/BytheWater/contents/images/2560x1600.jpg jetty"
  "plasma-workspace-wallpapers $wallpapers/ColorfulCups/contents/images/2560x1600.jpg cups"
  "plasma-workspace-wallpapers $wallpapers/DarkestHour/contents/images/2560x1600.jpg fog"
  "plasma-workspace-wallpapers $wallpapers/EveningGlow/contents/images/2560x1600.jpg boats"
  "plasma-workspace-wallpapers $wallpapers/FallenLeaf/contents/images/2560x1600.jpg leaf"
  "plasma-workspace-wallpapers $wallpapers/Kite/contents/images/2560x1600.jpg kite"
  "plasma-workspace-wallpapers $wallpapers/OneStandsOut/contents/images/2560x1600.jpg moss"
  "plasma-workspace-wallpapers $wallpapers/Path/contents/images/2560x1600.jpg forest"
  "plasma-workspace-wallpapers $wallpapers/summer_1am/contents/images/2560x1600.jpg lake"
  "lomiri-wallpapers-20.04 $backgrounds/Kleiber_by_Lukas_Baubkus.jpg nuthatch"
  "python-matplotlib-data usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg hopper"
)
set_name="${REDUCE_SET:-training}"
case "$set_name" in
  training | both) ;;
  holdout) REDUCE_SKIP_6MP=1 ;;
  *) echo "REDUCE_SET must be training, holdout or both" >&2 && exit 2 ;;
esac
mkdir -p "$photos"
fetch() { # entries...: each photograph made once, as PPM of at most 800 x 800
  local entry package path name
  for entry in "$@"; do
    read -r package path name <<<"$entry"
    [ -f "$photos/$name.ppm" ] && continue
    if [ ! -d "$work/deb/$package" ]; then
      (mkdir -p "$work/deb" && cd "$work/deb" && rm -f "${package}"_*.deb &&
        apt-get download "$package" >/dev/null 2>&1 && dpkg-deb -x "${package}"_*.deb "$package")
    fi
    gm convert "$work/deb/$package/$path" -resize '800x800>' "$photos/$name.ppm"
  done
}
pick() { # entries...: the photographs REDUCE_PHOTOS names, or all, into `chosen`
  local entry name
  chosen=()
  for entry in "$@"; do
    read -r _ _ name <<<"$entry"
    if [ -z "${REDUCE_PHOTOS:-}" ] || [[ ",$REDUCE_PHOTOS," == *",$name,"* ]]; then
      chosen+=("$photos/$name.ppm")
    fi
  done
}
bench_set() { # set name, pictures...
  local set="$1"
  shift
  /usr/bin/python3 "$here/reduce_bench.py" --pcxenc "$build/pcxenc" --colors "${REDUCE_COLORS:-256,16,2}" \
    --lept "$work/lept_quant" --work "$work" --runs "${REDUCE_RUNS:-3}" \
    --peer-runs "${REDUCE_PEER_RUNS:-3}" --set "$set" --tools "${REDUCE_TOOLS:-}" \
    --peer-cache "${REDUCE_PEER_CACHE:-}" "$@"
}

if [ "$set_name" != holdout ]; then
  fetch "${all_photos[@]}"
  [ -n "${REDUCE_SKIP_6MP:-}" ] || [ -f "$photos/big6mp.ppm" ] ||
    gm convert "$work/deb/python3-skimage/$skimage/motorcycle_left.png" -resize '3000x2000!' \
      "$photos/big6mp.ppm"
  pick "${all_photos[@]}"
  [ -n "${REDUCE_SKIP_6MP:-}" ] || chosen+=("$photos/big6mp.ppm")
  bench_set training "${chosen[@]}"
fi
if [ "$set_name" != training ] || [ -n "${REDUCE_HOLDOUT:-}" ]; then
  if [ -n "${REDUCE_HOLDOUT:-}" ]; then
    chosen=()
    if [ -d "$REDUCE_HOLDOUT" ]; then
      for f in "$REDUCE_HOLDOUT"/*.ppm "$REDUCE_HOLDOUT"/*.pgm "$REDUCE_HOLDOUT"/*.png; do
        [ -f "$f" ] && chosen+=("$f")
      done
    else
      while read -r f; do
        [ -n "$f" ] && [ "${f:0:1}" != "#" ] && chosen+=("$f")
      done <"$REDUCE_HOLDOUT"
    fi
    [ ${#chosen[@]} -gt 0 ] || { echo "no pictures in $REDUCE_HOLDOUT" >&2; exit 1; }
  else
    fetch "${holdout_photos[@]}"
    pick "${holdout_photos[@]}"
  fi
  echo
  bench_set hold-out "${chosen[@]}"
fi

[ -z "${REDUCE_SKIP_6MP:-}" ] || exit 0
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
