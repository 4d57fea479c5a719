"""Color reduction against its peers: quality and time on photographs.

Peers: pngquant (libimagequant, --speed 1), ffmpeg (palettegen and
paletteuse), ImageMagick, GraphicsMagick, Pillow, Leptonica.

Run by bench/reduce.sh, which prepares the photographs and the tools. For
each photograph, each palette size and each tool, reduces the colors with
and without dithering, and prints a markdown table of PSNR against the
source (RGB), PSNR after a 3x3 box blur of both images, butteraugli's
3-norm and SSIMULACRA (perceptual metrics from libjxl-devtools, lower is
better; both are given the source and the result as PNG files; the blurred
PSNR hides the grain of a dither, these two do not), and the median
elapsed and processor time of the
whole job (read, reduce, write; pcxenc writes its PCX file, the peers a
PPM file, which costs them less): over --runs runs for pcxenc,
--peer-runs for the others, and --speed-runs for every tool on the
photographs of 5 MP or more at 256 colors.

These times are of the quality jobs, not the speed comparison: pngquant
runs at --speed 1, its slowest, and Pillow's dithered job quantizes twice
(quantize() does not dither, so the colors it chose are diffused by a
second quantize() with them as the palette). bench/reduce_speed.sh times
each peer's plain command, side by side.

With --peer-cache FILE, the peers' figures (not pcxenc's) are kept in FILE
as JSON, keyed by tool, palette size, dithering, photograph and the
photograph's size and modification time, and taken from it on the next
run: the peers' output does not change from one pcxenc build to the next,
and measuring them is most of the bench's time. Their times then come
from the run that measured them.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import time

import numpy as np
from PIL import Image


def load(path):
    return np.asarray(Image.open(path).convert("RGB"), dtype=np.float64)


def box_blur(a):
    p = np.pad(a, ((1, 1), (1, 1), (0, 0)), mode="edge")
    h, w = a.shape[:2]
    return sum(p[dy:dy + h, dx:dx + w] for dy in range(3) for dx in range(3)) / 9.0


def psnr(a, b):
    mse = float(np.mean((a - b) ** 2))
    return 99.0 if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)


def perceptual(ref_png, out, work):
    """butteraugli's 3-norm and SSIMULACRA of result `out` (any format
    Pillow reads) against the source's PNG copy; lower is better."""
    png = os.path.join(work, "perceptual.png")
    Image.open(out).save(png)
    text = subprocess.run(["butteraugli_main", ref_png, png, "--pnorm", "3"], check=True,
                          capture_output=True, text=True).stdout
    butter = float(re.search(r"^3-norm:\s*([0-9.]+)", text, re.M).group(1))
    ssim = float(subprocess.run(["ssimulacra_main", ref_png, png], check=True,
                                capture_output=True, text=True).stdout.split()[0])
    os.remove(png)
    return butter, ssim


def count_colors(a):
    v = a.astype(np.uint32)
    return len(np.unique((v[..., 0] << 16) | (v[..., 1] << 8) | v[..., 2]))


PIL_SCRIPT = """
import sys
from PIL import Image
method = {"mediancut": Image.MEDIANCUT, "fastoctree": Image.FASTOCTREE}[sys.argv[1]]
n, dither = int(sys.argv[2]), sys.argv[3] == "1"
im = Image.open(sys.argv[4]).convert("RGB")
q = im.quantize(n, method=method, dither=Image.NONE)
if dither:
    # Diffuse over the colors the quantizer chose; the palette's unused
    # entries repeat one of them, so that no other color can appear.
    used = [q.getpalette()[3 * i:3 * i + 3] for _, i in q.getcolors(256)]
    pal = Image.new("P", (1, 1))
    pal.putpalette(sum(used + [used[0]] * (256 - len(used)), []))
    q = im.quantize(palette=pal, dither=Image.FLOYDSTEINBERG)
q.convert("RGB").save(sys.argv[5])  # the format of its name
"""


def png_of(src, args):
    """An RGB PNG copy of a photograph, made once in the work directory,
    for the peers that read no PPM (pngquant), to give ffmpeg its usual
    input, and as the perceptual metrics' reference (which compare RGB
    with RGB)."""
    folder = os.path.join(args.work, "png-" + args.set)
    os.makedirs(folder, exist_ok=True)
    png = os.path.join(folder, os.path.splitext(os.path.basename(src))[0] + ".png")
    if not os.path.exists(png):
        Image.open(src).convert("RGB").save(png)
    return png


def commands(tool, args, n, dither, src, out):
    """The command line of one job, or None when the tool lacks the case."""
    if tool == "pngquant":
        # libimagequant at its slowest, most careful setting; --nofs turns
        # its Floyd-Steinberg dithering off. Run as a measuring peer only.
        return (["pngquant", "--speed", "1", "--force", "--output", out] +
                ([] if dither else ["--nofs"]) + [str(n), "--", png_of(src, args)])
    if tool == "ffmpeg" and n >= 4:  # palettegen makes 4 to 256 colors
        return ["ffmpeg", "-v", "error", "-y", "-i", png_of(src, args), "-vf",
                "split[a][b];[a]palettegen=max_colors=%d:reserve_transparent=0[p];"
                "[b][p]paletteuse=dither=%s" % (n, "floyd_steinberg" if dither else "none"),
                "-f", "image2", "-c:v", "ppm", out]
    if tool == "ffmpeg":
        return None
    if tool == "pcxenc":
        return [args.pcxenc, "-quiet", "-colors", str(n)] + ([] if dither else ["-nodither"]) + [src]
    if tool == "pcxenc-ordered":  # ordered dithering; its plain columns repeat the dithered run
        return [args.pcxenc, "-quiet", "-colors", str(n), "-dither", "ordered", src]
    if tool == "im":
        return [args.im, src] + ([] if dither else ["+dither"]) + ["-colors", str(n), out]
    if tool == "gm":
        return ["gm", "convert", src] + ([] if dither else ["+dither"]) + ["-colors", str(n), out]
    if tool in ("pil-mediancut", "pil-fastoctree"):
        return [args.python, "-c", PIL_SCRIPT, tool[4:], str(n), "1" if dither else "0", src, out]
    if tool == "lept-mediancut" and args.lept:
        return [args.lept, "mediancut", str(n), "1" if dither else "0", src, out]
    if tool == "lept-octree" and args.lept and n == 256:
        return [args.lept, "octree", str(n), "1" if dither else "0", src, out]
    return None


def pcx_to_ppm(pcx, ppm):
    """Decodes pcxenc's file with GraphicsMagick into `ppm`. GraphicsMagick
    shows a 1-bit file in black and white whatever its palette: such a file
    gets its two palette colors back here."""
    subprocess.run(["gm", "convert", pcx, "ppm:" + ppm], check=True)
    with open(pcx, "rb") as f:
        head = f.read(128)
    if head[3] == 1 and head[65] == 1:
        img = load(ppm)
        white = img[..., :1] > 127
        img = np.where(white, np.array(list(head[19:22]), dtype=np.float64),
                       np.array(list(head[16:19]), dtype=np.float64))
        Image.fromarray(img.astype(np.uint8)).save(ppm, format="PPM")


def run(cmd, out, to_stdout, work):
    """Runs one job; returns (elapsed s, processor s, peak RSS KB). The
    job runs under /usr/bin/time, whose own child is measured: a process
    forked from this one would count this interpreter's pages."""
    stats = os.path.join(work, "time.txt")
    stdout = open(out, "wb") if to_stdout else subprocess.DEVNULL
    start = time.monotonic()
    status = subprocess.call(["/usr/bin/time", "-f", "%U %S %M", "-o", stats] + cmd,
                             stdout=stdout, stderr=subprocess.DEVNULL)
    elapsed = time.monotonic() - start
    if to_stdout:
        stdout.close()
    if status != 0:
        sys.exit("failed: %s" % " ".join(cmd))
    with open(stats) as f:
        user, system, rss = f.read().split()[-3:]
    return elapsed, float(user) + float(system), int(rss)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pcxenc", required=True)
    ap.add_argument("--lept", default="")
    ap.add_argument("--im", default="/usr/bin/convert-im6.q16")
    ap.add_argument("--python", default="/usr/bin/python3")
    ap.add_argument("--work", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--peer-runs", type=int, default=3)
    ap.add_argument("--speed-runs", type=int, default=3)
    ap.add_argument("--colors", default="256,16,2")
    ap.add_argument("--set", default="training", help="the photographs' set, named in the tables")
    ap.add_argument("--tools", default="", help="comma-separated tools, all by default")
    ap.add_argument("--peer-cache", default="", help="JSON file of the peers' figures, kept")
    ap.add_argument("photos", nargs="+")
    args = ap.parse_args()

    tools = ["pcxenc", "pcxenc-ordered", "pngquant", "ffmpeg", "im", "gm", "pil-mediancut", "pil-fastoctree",
             "lept-mediancut", "lept-octree"]
    if args.tools:
        tools = [t for t in tools if t in args.tools.split(",") or t == "pcxenc" or t == "pngquant"]
    print("Set: %s, %d photographs. B3: butteraugli 3-norm; SSIMU: SSIMULACRA (lower is better)."
          % (args.set, len(args.photos)))
    print()
    print("| photo | MP | N | tool | PSNR plain | B3 plain | SSIMU plain | time plain (s) "
          "| cpu plain (s) | PSNR dith | blurred PSNR dith | B3 dith | SSIMU dith | time dith (s) "
          "| cpu dith (s) | peak RSS dith (MB) |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    summary = []
    versus = []
    cache = {}
    if args.peer_cache and os.path.exists(args.peer_cache):
        with open(args.peer_cache) as f:
            cache = json.load(f)
    for photo in args.photos:
        src = load(photo)
        src_blur = box_blur(src)
        ref_png = png_of(photo, args)
        name = os.path.splitext(os.path.basename(photo))[0]
        mp = src.shape[0] * src.shape[1] / 1e6
        for n in [int(c) for c in args.colors.split(",")]:
            results = {}
            for tool in tools:
                row = []
                for dither in (False, True):
                    out = os.path.join(args.work, "%s_%s_%d_%d.ppm" % (name, tool, n, dither))
                    cmd = commands(tool, args, n, dither, photo, out)
                    if cmd is None:
                        break
                    st = os.stat(photo)
                    key = "%s|%d|%d|%s|%d|%d" % (tool, n, dither, os.path.abspath(photo), st.st_size,
                                                 int(st.st_mtime))
                    if args.peer_cache and not tool.startswith("pcxenc") and key in cache:
                        row.append(cache[key])
                        continue
                    to_stdout = tool.startswith("pcxenc")
                    count = args.runs if tool.startswith("pcxenc") else args.peer_runs
                    if mp >= 5 and n == 256:
                        count = max(count, args.speed_runs)
                    runs = [run(cmd, out, to_stdout, args.work) for _ in range(count)]
                    if tool.startswith("pcxenc"):  # a PCX file, not a PPM
                        os.replace(out, out + ".pcx")
                        pcx_to_ppm(out + ".pcx", out)
                        os.remove(out + ".pcx")
                    got = load(out)
                    butter, ssim = perceptual(ref_png, out, args.work)
                    row.append({
                        "butter": butter,
                        "ssim": ssim,
                        "colors": count_colors(got),
                        "psnr": psnr(src, got),
                        "blur": psnr(src_blur, box_blur(got)),
                        "time": statistics.median(r[0] for r in runs),
                        "cpu": statistics.median(r[1] for r in runs),
                        "rss": max(r[2] for r in runs) / 1024.0,
                    })
                    os.remove(out)
                    if args.peer_cache and not tool.startswith("pcxenc"):
                        cache[key] = row[-1]
                        with open(args.peer_cache + ".tmp", "w") as f:
                            json.dump(cache, f)
                        os.replace(args.peer_cache + ".tmp", args.peer_cache)
                if len(row) < 2:
                    continue
                p, d = row
                label = tool
                if max(p["colors"], d["colors"]) > n:
                    # Not a fair peer: it kept more colors than asked for.
                    label += " (%d colors)" % max(p["colors"], d["colors"])
                else:
                    results[tool] = row
                print("| %s | %.2f | %d | %s | %.2f | %.3f | %.4f | %.3f | %.3f | %.2f | %.2f | %.3f "
                      "| %.4f | %.3f | %.3f | %.1f |"
                      % (name, mp, n, label, p["psnr"], p["butter"], p["ssim"], p["time"], p["cpu"],
                         d["psnr"], d["blur"], d["butter"], d["ssim"], d["time"], d["cpu"], d["rss"]),
                      flush=True)
            ours = results["pcxenc"]
            general = {t: r for t, r in results.items() if t in ("im", "gm", "pil-mediancut",
                                                                  "pil-fastoctree")}
            best_general = max(general, key=lambda t: general[t][0]["psnr"], default=None)
            if "pngquant" in results:
                quant = results["pngquant"]
                versus.append({"name": name, "n": n, "ours": ours, "quant": quant,
                               "general": ours[0]["psnr"] - general[best_general][0]["psnr"]
                               if best_general else float("nan"),
                               "which": best_general or "-"})
            peers = {t: r for t, r in results.items() if not t.startswith("pcxenc")}
            best_plain = max(peers, key=lambda t: peers[t][0]["psnr"])
            best_blur = max(peers, key=lambda t: peers[t][1]["blur"])
            fastest = min(peers, key=lambda t: peers[t][1]["time"])
            summary.append((name, n, ours[0]["psnr"] - peers[best_plain][0]["psnr"], best_plain,
                            ours[1]["blur"] - peers[best_blur][1]["blur"], best_blur,
                            peers[fastest][1]["time"] / ours[1]["time"], fastest))
    print()
    print("| photo | N | plain PSNR - best peer (dB) | best peer | blurred dith PSNR - best peer (dB) "
          "| best peer | fastest peer time / ours (dith) | fastest peer |")
    print("|---|---|---|---|---|---|---|---|")
    for s in summary:
        print("| %s | %d | %+.2f | %s | %+.2f | %s | %.1fx | %s |" % s)
    print()
    print("pcxenc against pngquant --speed 1 (%s set): each cell is pcxenc / pngquant" % args.set)
    print()
    print("| photo | N | PSNR plain | B3 plain | SSIMU plain | PSNR dith | blurred PSNR dith "
          "| B3 dith | SSIMU dith | plain PSNR - best of IM, GM, Pillow | which |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for v in versus:
        o, q = v["ours"], v["quant"]
        print("| %s | %d | %.2f / %.2f | %.3f / %.3f | %.4f / %.4f | %.2f / %.2f | %.2f / %.2f "
              "| %.3f / %.3f | %.4f / %.4f | %+.2f | %s |"
              % (v["name"], v["n"], o[0]["psnr"], q[0]["psnr"], o[0]["butter"], q[0]["butter"],
                 o[0]["ssim"], q[0]["ssim"], o[1]["psnr"], q[1]["psnr"], o[1]["blur"], q[1]["blur"],
                 o[1]["butter"], q[1]["butter"], o[1]["ssim"], q[1]["ssim"], v["general"],
                 v["which"]))

    def ratio(a, b):  # a photograph both reproduce exactly (a grey one at 256) is level
        return 1.0 if a == b else a / b if b > 0 else float("inf")

    def mean(values):
        values = list(values)
        return sum(values) / len(values)

    for n in sorted({v["n"] for v in versus}, reverse=True):
        rows = [v for v in versus if v["n"] == n]
        k = len(rows)
        for mode, label in ((1, "dithered"), (0, "plain")):
            ours = [v["ours"][mode] for v in rows]
            quant = [v["quant"][mode] for v in rows]
            print("\n%d colors, %s, %s set, %d photographs, pcxenc against pngquant: PSNR mean "
                  "%+.2f dB (least %+.2f); butteraugli-3 mean %.3f against %.3f, worst photo "
                  "%+.1f%%; SSIMULACRA mean %.4f against %.4f, better on %d of %d"
                  % (n, label, args.set, k, mean(o["psnr"] - q["psnr"] for o, q in zip(ours, quant)),
                     min(o["psnr"] - q["psnr"] for o, q in zip(ours, quant)),
                     mean(o["butter"] for o in ours), mean(q["butter"] for q in quant),
                     100 * max(ratio(o["butter"], q["butter"]) - 1 for o, q in zip(ours, quant)),
                     mean(o["ssim"] for o in ours), mean(q["ssim"] for q in quant),
                     sum(o["ssim"] < q["ssim"] for o, q in zip(ours, quant)), k))
        print("%d colors, plain PSNR - best of IM, GM, Pillow: least %+.2f dB"
              % (n, min(v["general"] for v in rows)))


if __name__ == "__main__":
    main()
