#!/usr/bin/env bash
# Side-by-side benchmark of pcxenc and the converters a user would reach for
# instead (GraphicsMagick, ImageMagick, Pillow), on 6-megapixel workloads,
# with `cat` as the I/O floor. Prints a markdown table per workload.
#
#   bench/run.sh [runs]       (default: 10 timed runs per command)
#
# BENCH_DIR (default build/bench-data) holds the workloads and outputs.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
runs="${1:-10}"
data="${BENCH_DIR:-$root/build/bench-data}"
W=3000
H=2000

packages=(cmake ninja-build g++ libbenchmark-dev hyperfine graphicsmagick imagemagick python3-pil time)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" apt-get update -q >&2
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi

build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPCXENC_TESTS=OFF -DPCXENC_BENCH=ON >&2
cmake --build "$build" --target pcxenc make_workload pcxenc_micro >&2
pcxenc="$build/pcxenc"
im=/usr/bin/convert-im6.q16
py=/usr/bin/python3

mkdir -p "$data"
for kind in photo blocks200 bilevel photo-plain photo16; do
  [ -s "$data/$kind.ppm" ] || "$build/make_workload" "$kind" "$W" "$H" > "$data/$kind.ppm"
done

pil() { # in, out, mode: the Pillow one-liner for the workload
  local conv=""
  case "$3" in
    palette) conv='.convert("P", palette=Image.ADAPTIVE)' ;;
    bilevel) conv='.convert("1")' ;;
  esac
  echo "$py -c 'from PIL import Image; Image.open(\"$1\")$conv.save(\"$2\", \"PCX\")'"
}

echo "# pcxenc benchmark, $(date -u +%Y-%m-%d), $(nproc) cores, $(uname -m), ${W}x${H} pixels, median of $runs runs"
for kind in photo blocks200 bilevel photo-plain photo16; do
  in="$data/$kind.ppm"
  mode=""
  [ "$kind" = blocks200 ] && mode=palette
  [ "$kind" = bilevel ] && mode=bilevel
  gm_type=""
  im_type=""
  [ "$mode" = palette ] && gm_type="-type Palette" && im_type="-type Palette"
  [ "$mode" = bilevel ] && gm_type="-type Bilevel" && im_type="-type Bilevel"

  names=(pcxenc gm im pillow floor)
  cmds=(
    "$pcxenc -quiet $in"
    "gm convert $in $gm_type $data/$kind.gm.pcx"
    "$im $in $im_type $data/$kind.im.pcx"
    "$(pil "$in" "$data/$kind.pil.pcx" "$mode")"
    "cat $in"
  )
  outs=("$data/$kind.pcxenc.pcx" "$data/$kind.gm.pcx" "$data/$kind.im.pcx" "$data/$kind.pil.pcx" /dev/null)

  json="$data/$kind.json"
  rm -f "$json" "$data/$kind".*.pcx
  # pcxenc and cat write to standard output: hyperfine sends it to a file.
  args=()
  for i in "${!names[@]}"; do
    args+=(-n "${names[$i]}" "${cmds[$i]}")
  done
  # Peers that cannot convert a workload fail; -i keeps the others going.
  hyperfine -i -w 1 -r "$runs" --output="$data/$kind.pcxenc.pcx" --export-json "$json" "${args[@]}" >/dev/null 2>&1 || true

  rss=()
  for i in "${!names[@]}"; do
    /usr/bin/time -f "%M %x" -o "$data/rss.txt" sh -c "${cmds[$i]} > ${outs[$i]}" 2>/dev/null || true
    rss+=("$(tail -n 1 "$data/rss.txt")")
  done

  KIND="$kind" PIXELS=$((W * H)) JSON="$json" NAMES="${names[*]}" RSS="$(printf '%s;' "${rss[@]}")" \
  OUTS="${outs[*]}" IN="$in" "$py" - <<'EOF'
import json, os
names = os.environ["NAMES"].split()
rss = [r.split() for r in os.environ["RSS"].split(";")[:-1]]
outs = os.environ["OUTS"].split()
pixels = int(os.environ["PIXELS"])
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
peers = [median[n] for n in ("gm", "im", "pillow") if median[n] is not None]
p, floor = median["pcxenc"], median["floor"]
if peers and p:
    best = min(peers)
    fastest = [n for n in ("gm", "im", "pillow") if median[n] == best][0]
    print(f"\npcxenc is {best / p:.1f}x faster than the fastest peer ({fastest}); "
          f"{p / floor:.1f}x the floor ({(p - floor) * 1000:.1f} ms above cat).")
EOF
done

echo
echo "## micro-benchmarks"
"$build/bench/pcxenc_micro" --benchmark_min_time=0.2 2>/dev/null | grep -E "^BM_|^Benchmark|^---"
