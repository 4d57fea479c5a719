#!/usr/bin/env bash
# Color reduction speed: pcxenc -colors 256 beside the reducers a user would
# reach for instead, whole processes side by side with hyperfine, on three
# real 6 MP photographs, with and without dithering; then pcxenc and the
# fastest peer of each mode in turn (see alternate); then, on the first
# photograph, pcxenc alone at 16 colors and with -map of 256 entries, and
# its peak RSS. Checks the targets: -colors 256 at least 2x as fast as the
# fastest peer dithered, 3x without dithering, on every photograph, both
# by hyperfine's medians and in turn, in at least four fifths of the full
# runs; at most 14 bytes of peak RSS a pixel. Exits 1 when one is missed,
# after printing everything. Run by bench/run.sh.
#
#   bench/reduce_speed.sh BUILD_DIR [runs] [full-runs]   (BUILD_DIR holds pcxenc)
#
# runs: hyperfine's runs of each command, and rounds in turn (default 10).
# full-runs (default 1): the whole measure repeated; every peer is timed
# in the first, and in the others only the fastest peer of each mode of
# the first, beside pcxenc.
#
# The photographs, 3000 x 2000, from Debian packages (only the package
# files are fetched and unpacked):
# - "aitzgorri" by Aitzol Berasategi, a mountain over an autumn forest and
#   a meadow, from lomiri-wallpapers-16.04 (3088 x 2056, JPEG), cut to its
#   middle at its own resolution: sensor noise and fine detail;
# - the coffee cup of python3-skimage (600 x 400, 0.24 MP), scaled 5x as
#   bench/run.sh scales it: smooth gradients, the scaling's in-between
#   colors;
# - the motorcycle of python3-skimage (741 x 500), scaled up the same way:
#   the most colors, more than 150,000 in the passes' sample.
# pngquant reads PNG only: it gets a PNG of the same pixels.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/common.sh"
build="$1"
runs="${2:-10}"
full_runs="${3:-1}"
data="${BENCH_DIR:-$root/build/bench-data}"
out="$data/reduce-speed"
mkdir -p "$out"
pcxenc="$build/pcxenc"
im=/usr/bin/convert-im6.q16
py=/usr/bin/python3

install_missing hyperfine graphicsmagick imagemagick python3-pil python3-numpy ffmpeg pngquant time

photos=(aitzgorri coffee motorcycle)
if [ ! -s "$data/aitzgorri.ppm" ]; then
  deb="$(mktemp -d)"
  (cd "$deb" && apt-get download lomiri-wallpapers-16.04 >&2 && dpkg-deb -x lomiri-wallpapers-16.04_*.deb unpacked)
  gm convert "$deb/unpacked/usr/share/backgrounds/aitzgorri_by_Aitzol_Berasategi.jpg" \
    -gravity center -crop 3000x2000+0+0 +repage "$data/aitzgorri.ppm"
  rm -rf "$deb"
fi
skimage_photo coffee "$data/coffee.ppm" motorcycle_left "$data/motorcycle.ppm"
for photo in "${photos[@]}"; do
  [ -s "$data/$photo.png" ] || "$py" -c "from PIL import Image; Image.open('$data/$photo.ppm').save('$data/$photo.png')"
done
# A palette of 256 entries for -map: the colors Pillow's fast octree takes
# for the first photograph, as a 16 x 16 swatch.
swatch="$data/aitzgorri-map256.ppm"
[ -s "$swatch" ] || "$py" - "$data/aitzgorri.ppm" "$swatch" <<'EOF'
import sys
from PIL import Image
q = Image.open(sys.argv[1]).quantize(256, method=Image.Quantize.FASTOCTREE)
pal = q.getpalette()[:768]
pal += pal[:3] * ((768 - len(pal)) // 3)
img = Image.new("RGB", (16, 16))
img.putdata([tuple(pal[3 * i:3 * i + 3]) for i in range(256)])
img.save(sys.argv[2])
EOF

# The distinct colors of each photograph and of the sample the palette
# choice's passes work on: the rows first, first + step, ... with step =
# ceil(pixels / 2^19) and first = step / 2 (sample_rows and
# PIXEL_PASS_SAMPLE in reduce/), counted with numpy.
"$py" - "$data" "${photos[@]}" > "$out/colors.txt" <<'EOF'
import sys
import numpy as np
from PIL import Image
for name in sys.argv[2:]:
    a = np.asarray(Image.open("%s/%s.ppm" % (sys.argv[1], name)).convert("RGB")).astype(np.uint32)
    h, w, _ = a.shape
    step = (w * h + (1 << 19) - 1) // (1 << 19)
    packed = a[:, :, 0] << 16 | a[:, :, 1] << 8 | a[:, :, 2]
    print(name, len(np.unique(packed)), len(np.unique(packed[step // 2::step])))
EOF

pil() { # in, method ("" for median cut), output: the Pillow job, no dithering
  local how=""
  [ -n "$2" ] && how=", method=Image.Quantize.$2"
  echo "$py -c 'from PIL import Image; Image.open(\"$1\").quantize(256$how).save(\"$3\", \"PCX\")'"
}
filter="split[a][b];[a]palettegen=max_colors=256[p];[b][p]paletteuse"

# The command of each tool in a mode: "dither" (each tool's default) or
# "plain", without dithering, on a photograph. Every tool writes a file of
# its own in $out; pcxenc writes standard output, which hyperfine sends to
# a file.
names=(pcxenc gm im pillow-mediancut pillow-fastoctree pngquant ffmpeg)
peer_cmds() { # photo, mode: fills the array named by $3
  local ppm="$data/$1.ppm" png="$data/$1.png"
  local -n _cmds=$3
  local nodither="" plus="" nofs="" ffdither=""
  if [ "$2" = plain ]; then
    nodither=" -nodither" plus=" +dither" nofs=" --nofs" ffdither="=dither=none"
  fi
  _cmds=(
    "$pcxenc -quiet -colors 256$nodither $ppm"
    "gm convert $ppm$plus -colors 256 $out/gm.pcx"
    "$im $ppm$plus -colors 256 $out/im.pcx"
    "$(pil "$ppm" "" "$out/pil-mc.pcx")"
    "$(pil "$ppm" FASTOCTREE "$out/pil-fo.pcx")"
    "pngquant 256$nofs --force --output $out/pq.png $png"
    "ffmpeg -v error -y -i $ppm -vf $filter$ffdither -c:v pcx -f image2 $out/ff.pcx"
  )
}
alone_names=("pcxenc -colors 16" "pcxenc -colors 16 -nodither" "pcxenc -map (256 entries)" "pcxenc -map (256 entries) -nodither")
alone_cmds=(
  "$pcxenc -quiet -colors 16 $data/aitzgorri.ppm"
  "$pcxenc -quiet -colors 16 -nodither $data/aitzgorri.ppm"
  "$pcxenc -quiet -map $swatch $data/aitzgorri.ppm"
  "$pcxenc -quiet -map $swatch -nodither $data/aitzgorri.ppm"
)

# BENCH_RT=1 (as root, as for bench/run.sh) runs them all under SCHED_FIFO.
rt=()
[ -n "${BENCH_RT:-}" ] && rt=(chrt -f 10)
measure() { # json, names-array-name, cmds-array-name
  local -n these_names=$2 these_cmds=$3
  local args=()
  for i in "${!these_names[@]}"; do args+=(-n "${these_names[$i]}" "${these_cmds[$i]}"); done
  "${rt[@]}" hyperfine -N -w 1 -r "$runs" --output="$out/pcxenc.pcx" --export-json "$1" "${args[@]}" >/dev/null 2>&1
}

# hyperfine runs one command's runs, then the next's: a slow spell of this
# shared machine (seen: all ten runs of one command 30% slower than
# minutes before) falls on whichever tool is running then. So pcxenc and
# the fastest peer of each mode are also timed in turn, a run of each per
# round, `runs` rounds, whole processes started from Python (the same
# start-up cost for both, which can only lower pcxenc's ratio), pcxenc
# writing its file as under hyperfine.
alternate() { # json, pcxenc's command, peer's name, peer's command
  "${rt[@]}" "$py" - "$1" "$runs" "$out/pcxenc.pcx" "$2" "$3" "$4" <<'EOF'
import json, shlex, subprocess, sys, time
dest, rounds, pcx_out, pcx_cmd, peer, peer_cmd = sys.argv[1:7]
times = {"pcxenc": [], peer: []}
def run(cmd, out):
    start = time.perf_counter()
    subprocess.run(shlex.split(cmd), stdout=out, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start
for _ in range(int(rounds)):
    with open(pcx_out, "wb") as out:
        times["pcxenc"].append(run(pcx_cmd, out))
    times[peer].append(run(peer_cmd, subprocess.DEVNULL))
json.dump({"peer": peer, "times": times}, open(dest, "w"))
EOF
}

# The fastest peer of a mode, by hyperfine's medians in a results file.
fastest_peer() { # json
  "$py" -c '
import json, sys
res = json.load(open(sys.argv[1]))["results"]
print(min((r for r in res if r["command"] != "pcxenc"), key=lambda r: r["median"])["command"])
' "$1"
}

for ((run = 1; run <= full_runs; run++)); do
  for photo in "${photos[@]}"; do
    for mode in dither plain; do
      declare -a cmds=()
      peer_cmds "$photo" "$mode" cmds
      json="$out/$photo-$mode-$run.json"
      if [ "$run" -eq 1 ]; then
        measure "$json" names cmds
        fastest="$(fastest_peer "$json")"
        echo "$fastest" > "$out/$photo-$mode.fastest"
      else
        fastest="$(cat "$out/$photo-$mode.fastest")"
      fi
      peer_cmd=""
      for i in "${!names[@]}"; do [ "${names[$i]}" = "$fastest" ] && peer_cmd="${cmds[$i]}"; done
      if [ "$run" -gt 1 ]; then
        # shellcheck disable=SC2034 # read by measure through a name reference
        pair_names=(pcxenc "$fastest") pair_cmds=("${cmds[0]}" "$peer_cmd")
        measure "$json" pair_names pair_cmds
      fi
      alternate "$out/$photo-$mode-$run-alternate.json" "${cmds[0]}" "$fastest" "$peer_cmd"
    done
  done
done
measure "$out/alone.json" alone_names alone_cmds
/usr/bin/time -f "%M" -o "$out/rss.txt" "$pcxenc" -quiet -colors 256 "$data/aitzgorri.ppm" > "$out/pcxenc.pcx"

echo "# Color reduction speed, $(date -u +%Y-%m-%d), $(nproc) cores, three 3000 x 2000 photographs, median of $runs runs, $full_runs full run(s)${BENCH_RT:+, SCHED_FIFO}"
echo
echo "Commands on a photograph (in.ppm, in.png); every peer writes its file; Pillow's quantize does not dither, so its job is the same in both modes:"
echo
declare -a dither_cmds=() plain_cmds=()
peer_cmds in dither dither_cmds
peer_cmds in plain plain_cmds
for i in "${!names[@]}"; do
  echo "- ${names[$i]}: \`${dither_cmds[$i]}\`; without dithering: \`${plain_cmds[$i]}\`"
done
OUT="$out" RUNS="$full_runs" PHOTOS="${photos[*]}" RSS_KB="$(cat "$out/rss.txt")" \
  PIXELS=$((3000 * 2000)) "$py" - <<'EOF'
import json, math, os, statistics, sys
out = os.environ["OUT"]
full_runs = int(os.environ["RUNS"])
photos = os.environ["PHOTOS"].split()
failed = []
def load(name):
    return json.load(open(os.path.join(out, name)))
colors = {}
for line in open(os.path.join(out, "colors.txt")):
    name, picture, sample = line.split()
    colors[name] = (int(picture), int(sample))
modes = (("dither", "dithered", 2.0), ("plain", "without dithering", 3.0))
# ratios[photo][mode] = [(by hyperfine, in turn, pcxenc ms, peer ms), ...] a run each
ratios = {p: {m: [] for m, _, _ in modes} for p in photos}
for photo in photos:
    picture, sample = colors[photo]
    print("\n## %s: %d colors, %d in the passes' sample" % (photo, picture, sample))
    for mode, title, target in modes:
        res = load("%s-%s-1.json" % (photo, mode))["results"]
        print("\n-colors 256, %s, the first run:\n" % title)
        print("| tool | median | user + system (mean) |")
        print("|---|---|---|")
        for r in res:
            print("| %s | %.1f ms | %.1f ms |" % (r["command"], r["median"] * 1000,
                                                  (r["user"] + r["system"]) * 1000))
        for run in range(1, full_runs + 1):
            median = {r["command"]: r["median"]
                      for r in load("%s-%s-%d.json" % (photo, mode, run))["results"]}
            peer = min((k for k in median if k != "pcxenc"), key=median.get)
            alt = load("%s-%s-%d-alternate.json" % (photo, mode, run))
            mine = statistics.median(alt["times"]["pcxenc"])
            theirs = statistics.median(alt["times"][alt["peer"]])
            ratios[photo][mode].append((median[peer] / median["pcxenc"], theirs / mine,
                                        mine * 1000, theirs * 1000, alt["peer"]))
print("\n## Against the fastest peer, run by run\n")
print("pcxenc's speed as a multiple of the fastest peer's: by hyperfine's medians / in turn "
      "(the medians in turn, pcxenc against the peer).\n")
print("| photograph | mode | target | " + " | ".join("run %d" % r for r in range(1, full_runs + 1))
      + " | runs where both held |")
print("|---|---|---|" + "---|" * full_runs + "---|")
need = math.ceil(0.8 * full_runs)
for photo in photos:
    for mode, title, target in modes:
        cells, held = [], 0
        for by_hyperfine, in_turn, mine, theirs, peer in ratios[photo][mode]:
            ok = by_hyperfine >= target and in_turn >= target
            held += ok
            cells.append("%.2fx / %.2fx (%.0f / %.0f ms)%s" % (by_hyperfine, in_turn, mine, theirs,
                                                                "" if ok else " *"))
        print("| %s | %s | %gx | %s | %d of %d |" % (photo, title, target, " | ".join(cells),
                                                   held, full_runs))
        if held < need:
            failed.append("%s, -colors 256 %s: %gx the fastest peer held in %d of %d runs, "
                          "%d needed" % (photo, title, target, held, full_runs, need))
print("\n(* a run where the target was missed by one measure or both; fastest peer: %s)"
      % ", ".join(sorted({r[4] for p in photos for m, _, _ in modes for r in ratios[p][m]})))
print("\n## pcxenc alone, aitzgorri\n")
print("| job | median | user + system |")
print("|---|---|---|")
for r in load("alone.json")["results"]:
    print("| %s | %.1f ms | %.1f ms |" % (r["command"], r["median"] * 1000,
                                          (r["user"] + r["system"]) * 1000))
per_px = int(os.environ["RSS_KB"]) * 1024 / int(os.environ["PIXELS"])
print("\nPeak RSS of -colors 256 (dithered): %.1f MB, %.2f bytes a pixel (target 14)."
      % (int(os.environ["RSS_KB"]) / 1024, per_px))
if per_px > 14:
    failed.append("peak RSS %.2f bytes a pixel, target 14" % per_px)
for f in failed:
    print("\n**TARGET MISSED: %s**" % f)
sys.exit(1 if failed else 0)
EOF
