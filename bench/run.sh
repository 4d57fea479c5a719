#!/usr/bin/env bash
# Side-by-side benchmark of pcxenc and the converters a user would reach for
# instead (GraphicsMagick, ImageMagick, Pillow, ffmpeg), on 6-megapixel
# workloads, with `cat` as the I/O floor. Prints a markdown table per
# workload, checks pcxenc against its targets (at least 5x as fast as the
# fastest peer on PPM input, 2.5x on PNG and JPEG input, whole processes side
# by side writing to /dev/null; at most 12.6 bytes of peak RSS per pixel,
# plus 1 MiB on PNG and JPEG input for the decoding library's own row
# buffers and code), and checks under strace that its output reaches the
# kernel in large writes; then times libpng against libspng on the PNG
# photo, times -colors 256 against the peers' color reduction on three
# real 6 MP photographs (bench/reduce_speed.sh: at least 2x the fastest
# peer dithered, 3x without dithering, at most 14 bytes a pixel), and compares
# -colors N with the peers' for quality (bench/reduce.sh). Exits 1 when a
# check fails, after printing everything.
#
#   bench/run.sh [runs]       (default: 10 timed runs per command)
#
# BENCH_DIR (default build/bench-data) holds the workloads and outputs.
# BENCH_RT=1 (as root) runs the timed commands, peers and pcxenc alike,
# under SCHED_FIFO: on a shared machine other work then cannot take a core
# from them mid-run, which otherwise spreads the times by tens of percent.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
runs="${1:-10}"
data="${BENCH_DIR:-$root/build/bench-data}"
W=3000
H=2000

source "$here/common.sh"
install_missing hyperfine graphicsmagick imagemagick python3-pil ffmpeg strace time

build="$root/build/bench"
bench_build "$build" pcxenc make_workload pcxenc_micro png_decoders
pcxenc="$build/pcxenc"
im=/usr/bin/convert-im6.q16
py=/usr/bin/python3

kinds=(photo coffee blocks200 bilevel photo-plain photo16 coffee-png coffee-jpeg)
mkdir -p "$data"
# Each workload's file: the PPM ones, and the real photo as a PNG (RGB,
# Pillow's default compression: zlib level 6, adaptive filters) and as a
# JPEG (Pillow, quality 90, 4:2:0).
input_of() {
  case "$1" in
    coffee-png) echo "$data/coffee.png" ;;
    coffee-jpeg) echo "$data/coffee.jpg" ;;
    *) echo "$data/$1.ppm" ;;
  esac
}
for kind in "${kinds[@]}"; do
  case "$kind" in coffee*) continue ;; esac
  [ -s "$data/$kind.ppm" ] || "$build/bench/make_workload" "$kind" "$W" "$H" > "$data/$kind.ppm"
done
# A real photograph beside the synthetic one: the 600x400 coffee cup that
# Debian's scikit-image package ships, scaled 5x.
skimage_photo coffee "$data/coffee.ppm"
[ -s "$data/coffee.png" ] || "$py" -c "from PIL import Image; Image.open('$data/coffee.ppm').save('$data/coffee.png')"
[ -s "$data/coffee.jpg" ] || "$py" -c "from PIL import Image; Image.open('$data/coffee.ppm').save('$data/coffee.jpg', quality=90)"

pil() { # in, out, mode: the Pillow one-liner for the workload
  local conv=""
  case "$3" in
    palette) conv='.convert("P", palette=Image.ADAPTIVE)' ;;
    bilevel) conv='.convert("1")' ;;
  esac
  echo "$py -c 'from PIL import Image; Image.open(\"$1\")$conv.save(\"$2\", \"PCX\")'"
}

status=0
echo "# pcxenc benchmark, $(date -u +%Y-%m-%d), $(nproc) cores, $(uname -m), ${W}x${H} pixels, median of $runs runs${BENCH_RT:+, SCHED_FIFO}"
for kind in "${kinds[@]}"; do
  in="$(input_of "$kind")"
  speedup=5 # times the fastest peer's speed
  decoder_rss=0 # KiB
  case "$kind" in *-png | *-jpeg) speedup=2.5 decoder_rss=1024 ;; esac
  mode=""
  [ "$kind" = blocks200 ] && mode=palette
  [ "$kind" = bilevel ] && mode=bilevel
  gm_type=""
  im_type=""
  [ "$mode" = palette ] && gm_type="-type Palette" && im_type="-type Palette"
  [ "$mode" = bilevel ] && gm_type="-type Bilevel" && im_type="-type Bilevel"

  # ffmpeg picks the PCX layout from the input's pixel format: 24-bit here.
  names=(pcxenc gm im pillow ffmpeg floor)
  # Timed: every command writes to /dev/null, so that the times compare
  # the conversions and not the file system. pcxenc and cat write to
  # standard output, which hyperfine sends there.
  cmds=(
    "$pcxenc -quiet $in"
    "gm convert $in $gm_type pcx:/dev/null"
    "$im $in $im_type pcx:/dev/null"
    "$(pil "$in" /dev/null "$mode")"
    "ffmpeg -y -loglevel error -i $in -c:v pcx -f image2pipe /dev/null"
    "cat $in"
  )
  # Run once each for the output sizes and the peak RSS: into files.
  file_cmds=(
    "$pcxenc -quiet $in"
    "gm convert $in $gm_type $data/$kind.gm.pcx"
    "$im $in $im_type $data/$kind.im.pcx"
    "$(pil "$in" "$data/$kind.pil.pcx" "$mode")"
    "ffmpeg -y -loglevel error -i $in -c:v pcx $data/$kind.ff.pcx"
    "cat $in"
  )
  outs=("$data/$kind.pcxenc.pcx" "$data/$kind.gm.pcx" "$data/$kind.im.pcx" "$data/$kind.pil.pcx"
    "$data/$kind.ff.pcx" /dev/null)

  json="$data/$kind.json"
  rm -f "$json" "$data/$kind".*.pcx
  args=()
  for i in "${!names[@]}"; do
    args+=(-n "${names[$i]}" "${cmds[$i]}")
  done
  # Peers that cannot convert a workload fail; -i keeps the others going.
  # -N: no shell between hyperfine and the command. Hyperfine's correction
  # for a shell's start-up fell about 3 ms short here (cat: 5.6 ms through
  # a shell, 2.5 ms without), which weighs on the fast commands only.
  rt=()
  [ -n "${BENCH_RT:-}" ] && rt=(chrt -f 10)
  "${rt[@]}" hyperfine -N -i -w 1 -r "$runs" --output=null --export-json "$json" "${args[@]}" >/dev/null 2>&1 || true

  rss=()
  for i in "${!names[@]}"; do
    /usr/bin/time -f "%M %x" -o "$data/rss.txt" sh -c "${file_cmds[$i]} > ${outs[$i]}" 2>/dev/null || true
    rss+=("$(tail -n 1 "$data/rss.txt")")
  done

  # Standard output's buffer is 1 MiB: a conversion should need about one
  # write(2) per MiB of output. Many more mean the buffer silently fell back
  # to the C library's own (4 KiB writes).
  strace -f -e trace=write -o "$data/strace.txt" $pcxenc -quiet "$in" > "$data/$kind.pcxenc.pcx"
  writes=$(grep -cE '^[0-9]+ +write\(1,' "$data/strace.txt" || true)
  out_bytes=$(stat -c %s "$data/$kind.pcxenc.pcx")

  KIND="$kind" PIXELS=$((W * H)) JSON="$json" NAMES="${names[*]}" RSS="$(printf '%s;' "${rss[@]}")" \
  OUTS="${outs[*]}" IN="$in" WRITES="$writes" OUT_BYTES="$out_bytes" SPEEDUP="$speedup" DECODER_RSS="$decoder_rss" "$py" - <<'EOF' || status=1
import json, os, sys
names = os.environ["NAMES"].split()
rss = [r.split() for r in os.environ["RSS"].split(";")[:-1]]
outs = os.environ["OUTS"].split()
pixels = int(os.environ["PIXELS"])
speedup = float(os.environ["SPEEDUP"])
decoder_kb = int(os.environ["DECODER_RSS"])
with open(os.environ["JSON"]) as f:
    results = json.load(f)["results"]
median = {}
for name, res in zip(names, results):
    failed = any(code != 0 for code in res.get("exit_codes", [0]))
    median[name] = None if failed else res["median"]
print(f"\n## {os.environ['KIND']} ({os.path.getsize(os.environ['IN']) / 1e6:.1f} MB in)\n")
print("| tool | median | peak RSS | RSS per pixel | output |")
print("|---|---|---|---|---|")
for name, (kb, status), out in zip(names, rss, outs):
    t = median[name]
    size = os.path.getsize(out) if out != "/dev/null" and os.path.exists(out) else 0
    t_txt = "failed" if t is None or status != "0" else f"{t * 1000:.1f} ms"
    per_px = int(kb) * 1024 / pixels
    out_txt = "-" if name == "floor" else (f"{size / 1e6:.2f} MB" if size else "none")
    print(f"| {name} | {t_txt} | {int(kb) / 1024:.1f} MB | {per_px:.2f} B | {out_txt} |")
peer_names = [n for n in ("gm", "im", "pillow", "ffmpeg") if median[n] is not None]
p, floor = median["pcxenc"], median["floor"]
failed = []
if peer_names and p:
    fastest = min(peer_names, key=lambda n: median[n])
    best = median[fastest]
    print(f"\nFastest peer: {fastest} ({best * 1000:.1f} ms). pcxenc takes {p / best:.3f} of its "
          f"time ({best / p:.2f}x faster; target {speedup:g}x); {p / floor:.1f}x the floor "
          f"({(p - floor) * 1000:.1f} ms above cat).")
    if best / p < speedup:
        failed.append(f"{best / p:.2f}x as fast as the fastest peer ({fastest}), "
                      f"target {speedup:g}x")
elif not p:
    failed.append("pcxenc failed")
pcxenc_px = int(rss[0][0]) * 1024 / pixels
picture_px = (int(rss[0][0]) - decoder_kb) * 1024 / pixels
if picture_px > 12.6:
    allowance = f" plus {decoder_kb} KiB for the decoder" if decoder_kb else ""
    failed.append(f"peak RSS {pcxenc_px:.2f} B per pixel, target 12.6{allowance}")
writes, out_bytes = int(os.environ["WRITES"]), int(os.environ["OUT_BYTES"])
allowed = out_bytes // (1 << 20) + 2  # one per full buffer, the rest, and slack
print(f"Output writes under strace: {writes} for {out_bytes / 1e6:.2f} MB "
      f"({out_bytes / max(writes, 1) / 1024:.0f} KiB each on average; at most {allowed} expected).")
if writes > allowed:
    failed.append(f"{writes} output writes, at most {allowed} expected: small buffer?")
for f in failed:
    print(f"\n**TARGET MISSED: {f}**")
sys.exit(1 if failed else 0)
EOF
done

# The decoders' floors beside pcxenc's whole conversions of the same photo,
# in one hyperfine run: libpng and libspng decoding the PNG row by row; the
# IDAT stream alone inflated by ISA-L (the fast road's inflater: the PNG
# floor), libdeflate and zlib; djpeg decoding the JPEG (a whole process
# that also writes a PPM to /dev/null), and libjpeg-turbo decoding it to
# RGB rows in a loop of its own (png_decoders jpeg): the JPEG floors.
# hyperfine runs each command's rounds back to back, not in turn, so the
# table gives CPU time too, which the machine's other work disturbs less;
# and the conversions and their floors are then timed in turn, a run of
# each per round. Targets, reported and not checked (on a shared two-core
# machine the ratio of two short times swings widely): PNG input at most
# 1.5x ISA-L's inflating, JPEG input at most 1.3x libjpeg-turbo's
# decoding, and both at least 2.5x as fast as the fastest peer (the
# workload tables above).
echo
echo "## Decoding floors (coffee photo, 6 MP)"
echo
floor_names=("pcxenc coffee.png" "libpng (rows)" "libspng (rows)" "ISA-L inflate (IDAT)"
  "libdeflate (IDAT)" "zlib (IDAT)" "pcxenc coffee.jpg" "djpeg" "libjpeg-turbo (rows)")
floor_cmds=(
  "$pcxenc $data/coffee.png"
  "$build/bench/png_decoders libpng $data/coffee.png"
  "$build/bench/png_decoders spng $data/coffee.png"
  "$build/bench/png_decoders isal $data/coffee.png"
  "$build/bench/png_decoders libdeflate $data/coffee.png"
  "$build/bench/png_decoders zlib $data/coffee.png"
  "$pcxenc $data/coffee.jpg"
  "djpeg -outfile /dev/null $data/coffee.jpg"
  "$build/bench/png_decoders jpeg $data/coffee.jpg")
args=()
for i in "${!floor_names[@]}"; do
  args+=(-n "${floor_names[$i]}" "${floor_cmds[$i]}")
done
hyperfine -N -w 2 -r "$runs" --output=null --export-json "$data/png_decoders.json" "${args[@]}" >/dev/null 2>&1
for lib in libpng spng isal jpeg; do
  in="$data/coffee.png"
  [ "$lib" = jpeg ] && in="$data/coffee.jpg"
  /usr/bin/time -f "%M" -o "$data/rss-$lib.txt" "$build/bench/png_decoders" "$lib" "$in" >/dev/null
done
/usr/bin/time -f "%M" -o "$data/rss-djpeg.txt" djpeg -outfile /dev/null "$data/coffee.jpg"
# In turn: whole processes started from Python, standard output to
# /dev/null, wall and CPU time (user + system) of each run.
"${rt[@]}" "$py" - "$data/floors-in-turn.json" "$runs" "${floor_cmds[0]}" "${floor_cmds[3]}" \
  "${floor_cmds[6]}" "${floor_cmds[7]}" "${floor_cmds[8]}" <<'EOF'
import json, os, shlex, subprocess, sys, time
dest, rounds, *cmds = sys.argv[1:]
times = {c: {"wall": [], "cpu": []} for c in cmds}
for _ in range(int(rounds)):
    for c in cmds:
        start = time.perf_counter()
        p = subprocess.Popen(shlex.split(c), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(p.pid, 0)
        times[c]["wall"].append(time.perf_counter() - start)
        times[c]["cpu"].append(usage.ru_utime + usage.ru_stime)
json.dump(times, open(dest, "w"))
EOF
rss_of() { cat "$data/rss-$1.txt"; }
JSON="$data/png_decoders.json" TURNS="$data/floors-in-turn.json" NAMES="$(printf '%s;' "${floor_names[@]}")" \
  CMDS="$(printf '%s;' "${floor_cmds[@]}")" PNG_JSON="$data/coffee-png.json" JPEG_JSON="$data/coffee-jpeg.json" \
  RSS="libpng (rows)=$(rss_of libpng);libspng (rows)=$(rss_of spng);ISA-L inflate (IDAT)=$(rss_of isal);libjpeg-turbo (rows)=$(rss_of jpeg);djpeg=$(rss_of djpeg)" \
  "$py" - <<'EOF'
import json, os, statistics
names = os.environ["NAMES"].split(";")[:-1]
cmds = dict(zip(names, os.environ["CMDS"].split(";")[:-1]))
results = dict(zip(names, json.load(open(os.environ["JSON"]))["results"]))
rss = dict(kv.split("=") for kv in os.environ["RSS"].split(";"))
print("| command | median wall | mean CPU (user + sys) | peak RSS |")
print("|---|---|---|---|")
for name, r in results.items():
    m = f"{int(rss[name]) / 1024:.1f} MB" if name in rss else ""
    print(f"| {name} | {r['median'] * 1000:.1f} ms | {(r['user'] + r['system']) * 1000:.1f} ms | {m} |")
def ratio(a, b):
    return results[a]["median"] / results[b]["median"]
def fastest_peer(path):
    # The workload's hyperfine run above: pcxenc first, then the peers.
    res = json.load(open(path))["results"]
    names = ("gm", "im", "pillow", "ffmpeg")
    peers = [(n, r) for n, r in zip(names, res[1:5]) if all(c == 0 for c in r.get("exit_codes", [0]))]
    if not peers:
        return None
    return res[0]["median"], min(peers, key=lambda p: p[1]["median"])
turns = json.load(open(os.environ["TURNS"]))
print("\nIn turn, a run of each per round, medians:\n")
print("| command | wall | CPU (user + sys) |")
print("|---|---|---|")
med = {}
for name in ("pcxenc coffee.png", "ISA-L inflate (IDAT)", "pcxenc coffee.jpg", "djpeg",
             "libjpeg-turbo (rows)"):
    t = turns[cmds[name]]
    med[name] = (statistics.median(t["wall"]), statistics.median(t["cpu"]))
    print(f"| {name} | {med[name][0] * 1000:.1f} ms | {med[name][1] * 1000:.1f} ms |")
print()
def line(kind, pcx, floor, target, peer_json):
    text = (f"{kind} input: {ratio(pcx, floor):.2f}x {floor} by hyperfine's medians, "
            f"{med[pcx][0] / med[floor][0]:.2f}x in turn ({med[pcx][1] / med[floor][1]:.2f}x "
            f"in CPU time); target at most {target}x.")
    peer = fastest_peer(peer_json)
    if peer:
        own, (name, best) = peer
        text += (f" {best['median'] / own:.2f}x as fast as the fastest peer ({name}, "
                 f"{best['median'] * 1000:.1f} ms; target at least 2.5x).")
    print(text)
line("PNG", "pcxenc coffee.png", "ISA-L inflate (IDAT)", 1.5, os.environ["PNG_JSON"])
line("JPEG", "pcxenc coffee.jpg", "libjpeg-turbo (rows)", 1.3, os.environ["JPEG_JSON"])
print(f"JPEG input against djpeg, a whole process: {ratio('pcxenc coffee.jpg', 'djpeg'):.2f}x by "
      f"hyperfine's medians, {med['pcxenc coffee.jpg'][0] / med['djpeg'][0]:.2f}x in turn.")
EOF

echo
echo "## micro-benchmarks"
"$build/bench/pcxenc_micro" --benchmark_min_time=0.2 2>/dev/null | grep -E "^BM_|^Benchmark|^---"

# Color reduction (-colors N) against its peers on photographs: speed on
# three 6 MP photographs, then quality and time on 18 photographs.
# BENCH_SKIP_REDUCE=1 leaves both out.
if [ -z "${BENCH_SKIP_REDUCE:-}" ]; then
  echo
  "$here/reduce_speed.sh" "$build" "$runs" || status=1
  echo
  echo "## color reduction"
  "$here/reduce.sh" "$build"
fi
exit "$status"
