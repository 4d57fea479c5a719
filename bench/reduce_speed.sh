#!/usr/bin/env bash
# Color reduction speed: pcxenc -colors 256 beside the reducers a user would
# reach for instead, whole processes side by side with hyperfine, on a real
# 6 MP photograph, with and without dithering; then pcxenc alone at 16
# colors and with -map of 256 entries, and its peak RSS; then pcxenc and
# the fastest peer of each mode in turn (see alternate). Checks the
# targets: -colors 256 at least 2x as fast as the fastest peer dithered, 3x
# without dithering, timed in turn; at most 14 bytes of peak RSS a pixel.
# Exits 1 when one is missed, after printing everything. Run by
# bench/run.sh.
#
#   bench/reduce_speed.sh BUILD_DIR [runs]    (BUILD_DIR holds pcxenc)
#
# The photograph: "aitzgorri" by Aitzol Berasategi, a mountain over an
# autumn forest and a meadow, from Debian's lomiri-wallpapers-16.04
# (3088 x 2056, JPEG), cut to its middle 3000 x 2000 at its own
# resolution: sensor noise and fine detail, no scaling. Only the package
# file is fetched and unpacked. pngquant reads PNG only: it gets a PNG of
# the same pixels.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="$1"
runs="${2:-10}"
data="${BENCH_DIR:-$root/build/bench-data}"
out="$data/reduce-speed"
mkdir -p "$out"
pcxenc="$build/pcxenc"
im=/usr/bin/convert-im6.q16
py=/usr/bin/python3

source "$root/scripts/install_missing.sh"
install_missing hyperfine graphicsmagick imagemagick python3-pil ffmpeg pngquant time

ppm="$data/aitzgorri.ppm"
png="$data/aitzgorri.png"
if [ ! -s "$ppm" ]; then
  deb="$data/lomiri"
  rm -rf "$deb" && mkdir -p "$deb"
  (cd "$deb" && apt-get download lomiri-wallpapers-16.04 >&2 && dpkg-deb -x lomiri-wallpapers-16.04_*.deb unpacked)
  gm convert "$deb/unpacked/usr/share/backgrounds/aitzgorri_by_Aitzol_Berasategi.jpg" \
    -gravity center -crop 3000x2000+0+0 +repage "$ppm"
  rm -rf "$deb"
fi
[ -s "$png" ] || "$py" -c "from PIL import Image; Image.open('$ppm').save('$png')"
# A palette of 256 entries for -map: the colors Pillow's fast octree takes
# for the photograph, as a 16 x 16 swatch.
swatch="$data/aitzgorri-map256.ppm"
[ -s "$swatch" ] || "$py" - "$ppm" "$swatch" <<'EOF'
import sys
from PIL import Image
q = Image.open(sys.argv[1]).quantize(256, method=Image.Quantize.FASTOCTREE)
pal = q.getpalette()[:768]
pal += pal[:3] * ((768 - len(pal)) // 3)
img = Image.new("RGB", (16, 16))
img.putdata([tuple(pal[3 * i:3 * i + 3]) for i in range(256)])
img.save(sys.argv[2])
EOF

pil() { # method ("" for median cut), output: the Pillow job, no dithering
  local how=""
  [ -n "$1" ] && how=", method=Image.Quantize.$1"
  echo "$py -c 'from PIL import Image; Image.open(\"$ppm\").quantize(256$how).save(\"$2\", \"PCX\")'"
}
filter="split[a][b];[a]palettegen=max_colors=256[p];[b][p]paletteuse"

# The command of each tool in a mode: "dither" (each tool's default) or
# "plain", without dithering. Every tool writes a file of its own in $out; pcxenc
# writes standard output, which hyperfine sends to a file.
peer_cmds() { # mode: fills the array named by $2
  local -n cmds=$2
  local nodither="" plus="" nofs="" ffdither=""
  if [ "$1" = plain ]; then
    nodither=" -nodither" plus=" +dither" nofs=" --nofs" ffdither="=dither=none"
  fi
  cmds=(
    "$pcxenc -quiet -colors 256$nodither $ppm"
    "gm convert $ppm$plus -colors 256 $out/gm.pcx"
    "$im $ppm$plus -colors 256 $out/im.pcx"
    "$(pil "" "$out/pil-mc.pcx")"
    "$(pil FASTOCTREE "$out/pil-fo.pcx")"
    "pngquant 256$nofs --force --output $out/pq.png $png"
    "ffmpeg -v error -y -i $ppm -vf $filter$ffdither -c:v pcx -f image2 $out/ff.pcx"
  )
}
dither_names=(pcxenc gm im pillow-mediancut pillow-fastoctree pngquant ffmpeg)
plain_names=("${dither_names[@]}")
peer_cmds dither dither_cmds
peer_cmds plain plain_cmds
alone_names=("pcxenc -colors 16" "pcxenc -colors 16 -nodither" "pcxenc -map (256 entries)" "pcxenc -map (256 entries) -nodither")
alone_cmds=(
  "$pcxenc -quiet -colors 16 $ppm"
  "$pcxenc -quiet -colors 16 -nodither $ppm"
  "$pcxenc -quiet -map $swatch $ppm"
  "$pcxenc -quiet -map $swatch -nodither $ppm"
)

# BENCH_RT=1 (as root, as for bench/run.sh) runs them all under SCHED_FIFO.
rt=()
[ -n "${BENCH_RT:-}" ] && rt=(chrt -f 10)
measure() { # json, names-array-name, cmds-array-name
  local -n names=$2 cmds=$3
  local args=()
  for i in "${!names[@]}"; do args+=(-n "${names[$i]}" "${cmds[$i]}"); done
  "${rt[@]}" hyperfine -N -w 1 -r "$runs" --output="$out/pcxenc.pcx" --export-json "$1" "${args[@]}" >/dev/null 2>&1
}
measure "$out/dither.json" dither_names dither_cmds
measure "$out/plain.json" plain_names plain_cmds
measure "$out/alone.json" alone_names alone_cmds

# hyperfine runs one command's runs, then the next's: a slow spell of this
# shared machine (seen: all ten runs of one command 30% slower than
# minutes before) falls on whichever tool is running then. So pcxenc and
# the fastest peer of each mode are also timed in turn, a run of each per
# round, `runs` rounds, whole processes started from Python (the same
# start-up cost for both, which can only lower pcxenc's ratio), pcxenc
# writing its file as under hyperfine; the targets are checked on these
# rounds, and both figures are printed.
alternate() { # mode, names-array-name, cmds-array-name
  local mode="$1"
  local -n names=$2 cmds=$3
  local fastest
  fastest="$("$py" -c '
import json, sys
res = json.load(open(sys.argv[1]))["results"]
print(min((r for r in res if r["command"] != "pcxenc"), key=lambda r: r["median"])["command"])
' "$out/$mode.json")"
  local peer_cmd=""
  for i in "${!names[@]}"; do [ "${names[$i]}" = "$fastest" ] && peer_cmd="${cmds[$i]}"; done
  "${rt[@]}" "$py" - "$out/$mode-alternate.json" "$runs" "$out/pcxenc.pcx" \
    "${cmds[0]}" "$fastest" "$peer_cmd" <<'EOF'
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
alternate dither dither_names dither_cmds
alternate plain plain_names plain_cmds
/usr/bin/time -f "%M" -o "$out/rss.txt" "$pcxenc" -quiet -colors 256 "$ppm" > "$out/pcxenc.pcx"

echo "# Color reduction speed, $(date -u +%Y-%m-%d), $(nproc) cores, aitzgorri 3000 x 2000, median of $runs runs${BENCH_RT:+, SCHED_FIFO}"
echo
echo "Commands (every peer writes its file; Pillow's quantize does not dither, so its job is the same in both modes):"
echo
for i in "${!dither_names[@]}"; do
  echo "- ${dither_names[$i]}: \`${dither_cmds[$i]}\`; without dithering: \`${plain_cmds[$i]}\`"
done
OUT="$out" RSS_KB="$(cat "$out/rss.txt")" PIXELS=$((3000 * 2000)) "$py" - <<'EOF'
import json, os, statistics, sys
out = os.environ["OUT"]
failed = []
def load(name):
    return json.load(open(os.path.join(out, name)))["results"]
for mode, target in (("dither", 2.0), ("plain", 3.0)):
    res = load(mode + ".json")
    print("\n## -colors 256, %s\n" % ("dithered" if mode == "dither" else "without dithering"))
    print("| tool | median | user + system (mean) |")
    print("|---|---|---|")
    median = {}
    for r in res:
        median[r["command"]] = r["median"]
        print("| %s | %.1f ms | %.1f ms |" % (r["command"], r["median"] * 1000,
                                              (r["user"] + r["system"]) * 1000))
    peers = {k: v for k, v in median.items() if k != "pcxenc"}
    fastest = min(peers, key=peers.get)
    ratio = peers[fastest] / median["pcxenc"]
    print("\nFastest peer: %s (%.1f ms); pcxenc is %.2fx as fast (target %gx)."
          % (fastest, peers[fastest] * 1000, ratio, target))
    alt = json.load(open(os.path.join(out, mode + "-alternate.json")))
    peer, times = alt["peer"], alt["times"]
    mine, theirs = statistics.median(times["pcxenc"]), statistics.median(times[peer])
    alt_ratio = theirs / mine
    print("\nIn turn with it, %d rounds: pcxenc %.1f ms, %s %.1f ms (medians); "
          "pcxenc is %.2fx as fast (target %gx)."
          % (len(times["pcxenc"]), mine * 1000, peer, theirs * 1000, alt_ratio, target))
    if alt_ratio < target:
        failed.append("-colors 256 %s: %.2fx the fastest peer (%s) in turn, target %gx"
                      % ("dithered" if mode == "dither" else "-nodither", alt_ratio, peer, target))
print("\n## pcxenc alone\n")
print("| job | median | user + system |")
print("|---|---|---|")
for r in load("alone.json"):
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
