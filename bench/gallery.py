"""Writes the gallery at the end of docs/quality.md: color reduction side by side.

For a photograph, a sprite and a text page, reduces each to 16 and to 256
colors, dithered and not, with pcxenc, ImageMagick, GraphicsMagick, Pillow
and pngquant (run as a measuring peer only), and writes one PNG strip per
case (source first) under docs/quality/, and the gallery that shows them.

usage: /usr/bin/python3 bench/gallery.py PCXENC WORK_DIR
Needs gm, convert-im6.q16, pngquant, Pillow and numpy, and the goldfish
of Debian's ukui-wallpapers package, which bench/gallery.sh unpacks.
"""
import os
import subprocess
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFont

from reduce_bench import PIL_SCRIPT  # Pillow's median cut, dithered over its colors

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOCS = os.path.join(ROOT, "docs")
OUT = os.path.join(DOCS, "quality")
TOOLS = ["source", "pcxenc", "ImageMagick", "GraphicsMagick", "Pillow", "pngquant"]
GAP = 4


def sprite():
    """Flat fills with soft edges and a shaded ball, as game art has."""
    w, h = 128, 96
    y, x = np.mgrid[0:h, 0:w]
    img = np.zeros((h, w, 3), np.uint8)
    img[:] = (20, 30, 70)
    img[(x - 40) ** 2 + (y - 50) ** 2 < 28 ** 2] = (255, 195, 0)
    img[(x >= 74) & (x < 120) & (y >= 10) & (y < 38)] = (200, 40, 40)
    img[(y >= 84) & (x >= 8) & (x < 120)] = (60, 170, 80)
    d2 = (x - 96) ** 2 + (y - 62) ** 2
    ball = d2 < 16 ** 2
    v = 250 - d2 * 0.8 - (x > 96) * 20
    img[ball] = np.stack([v / 3, v / 2, v], -1)[ball].astype(np.uint8)
    soft = img.copy()
    edge = np.any(img[1:, 1:] != img[:-1, :-1], -1)
    mix = ((img[1:, 1:].astype(int) + img[:-1, :-1]) // 2).astype(np.uint8)
    soft[1:, 1:][edge] = mix[edge]
    return Image.fromarray(soft)


def page():
    """A few lines of text on off-white paper with scanner-like noise."""
    w, h = 190, 76
    im = Image.new("L", (w, h), 0)
    font = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf", 15)
    draw = ImageDraw.Draw(im)
    for i, line in enumerate(["Paper stays white,", "ink black: no dots."]):
        draw.text((12, 12 + i * 28), line, fill=255, font=font)
    cover = np.asarray(im, np.float64)[..., None] / 255
    rng = np.random.default_rng(1)
    noise = rng.integers(-5, 6, (h, w, 1)) + rng.integers(-2, 3, (h, w, 3))
    img = np.array([246, 242, 232]) * (1 - cover) + np.array([30, 28, 32]) * cover + noise
    return Image.fromarray(np.clip(np.round(img), 0, 255).astype(np.uint8))


def photo(work):
    """A crop of the goldfish around its eye, halved."""
    path = os.path.join(work, "ukui-wallpapers/usr/share/backgrounds/goldfish.png")
    return Image.open(path).convert("RGB").crop((2160, 980, 2520, 1220)).resize((180, 120),
                                                                              Image.LANCZOS)


def reduce(tool, pcxenc, src_ppm, src_png, n, dither, out):
    """Writes `tool`'s result as PNG `out`."""
    if tool == "pcxenc":
        pcx = out + ".pcx"
        with open(pcx, "wb") as f:
            subprocess.run([pcxenc, "-quiet", "-colors", str(n)] + ([] if dither else ["-nodither"])
                           + [src_ppm], stdout=f, check=True)
        subprocess.run(["gm", "convert", pcx, "png:" + out], check=True)
        os.remove(pcx)
    elif tool == "ImageMagick":
        subprocess.run(["convert-im6.q16", src_ppm] + ([] if dither else ["+dither"]) +
                       ["-colors", str(n), "png:" + out], check=True)
    elif tool == "GraphicsMagick":
        subprocess.run(["gm", "convert", src_ppm] + ([] if dither else ["+dither"]) +
                       ["-colors", str(n), "png:" + out], check=True)
    elif tool == "Pillow":
        subprocess.run(["/usr/bin/python3", "-c", PIL_SCRIPT, "mediancut", str(n),
                        "1" if dither else "0", src_ppm, out], check=True)
    elif tool == "pngquant":
        subprocess.run(["pngquant", "--speed", "1", "--force", "--output", out] +
                       ([] if dither else ["--nofs"]) + [str(n), "--", src_png], check=True)


def main():
    pcxenc, work = sys.argv[1], sys.argv[2]
    os.makedirs(OUT, exist_ok=True)
    # (name, picture, zoom, palette sizes): the page is also shown in two
    # colors, as label printers and document systems take it.
    pictures = [("photo", photo(work), 2, (16, 256)), ("sprite", sprite(), 2, (16, 256)),
                ("page", page(), 1, (2, 16, 256))]
    lines = []
    for name, img, zoom, sizes in pictures:
        src_ppm = os.path.join(work, name + ".ppm")
        src_png = os.path.join(work, name + ".png")
        img.save(src_ppm)
        img.save(src_png)
        for n in sizes:
            for dither in (False, True):
                panels = [img]
                for tool in TOOLS[1:]:
                    out = os.path.join(work, "%s_%s_%d_%d.png" % (name, tool, n, dither))
                    reduce(tool, pcxenc, src_ppm, src_png, n, dither, out)
                    panels.append(Image.open(out).convert("RGB"))
                w, h = img.size
                strip = Image.new("RGB", (len(panels) * (w * zoom + GAP) - GAP, h * zoom),
                                  (255, 255, 255))
                for i, p in enumerate(panels):
                    strip.paste(p.resize((w * zoom, h * zoom), Image.NEAREST),
                                (i * (w * zoom + GAP), 0))
                file = "%s_%d_%s.png" % (name, n, "dithered" if dither else "plain")
                strip.save(os.path.join(OUT, file), optimize=True)
                lines.append((name, n, dither, file))
    write_page(lines)


# The line of docs/quality.md after which this script writes; the text
# above it (the measurements) is kept as it stands.
MARKER = "<!-- The gallery below is written by bench/gallery.py. -->"


def write_page(lines):
    page = os.path.join(DOCS, "quality.md")
    with open(page) as f:
        kept = f.read()
    if MARKER not in kept:
        sys.exit("%s has no line %s to write the gallery after" % (page, MARKER))
    kept = kept[:kept.index(MARKER) + len(MARKER)]
    text = [kept, "", "## Side by side", "",
            "Made by `bench/gallery.sh` (which runs `bench/gallery.py`). Each row shows, left "
            "to right: " + ", ".join(TOOLS) + ". Every picture is reduced whole; the "
            "photograph and the sprite are shown at twice their size, pixels kept square. "
            "Commands: `pcxenc -colors N [-nodither]`; "
            "`convert-im6.q16 in.ppm [+dither] -colors N`; `gm convert in.ppm [+dither] "
            "-colors N`; Pillow `quantize(N, method=MEDIANCUT)`, dithered by "
            "Floyd-Steinberg over the colors it chose; `pngquant --speed 1 [--nofs] N`.", "",
            "What to look at: the photograph's yellow eye ring, a few dozen pixels; the "
            "sprite's flat fills, which should stay flat when dithered; the page's paper, "
            "which should stay clean, in 2 colors above all (`-colors 2` keeps black and "
            "one more color; `-mono` gives the same page in black and white).", "",
            "### The pictures and their licences", "",
            "- **photo**: a crop of `goldfish.png` from Debian's `ukui-wallpapers` package "
            "(Ubuntu Kylin community contributors, 2013-2020), licensed CC BY-SA 3.0; the crops "
            "here are under the same licence.",
            "- **sprite**: drawn by `bench/gallery.py` (fills, soft edges, a shaded ball); "
            "MIT, as this project.",
            "- **page**: text set by `bench/gallery.py` in DejaVu Serif on off-white paper with "
            "noise; MIT, as this project.", ""]
    titles = {"photo": "Photograph", "sprite": "Sprite", "page": "Text page"}
    current = None
    for name, n, dither, file in lines:
        if name != current:
            text += ["### " + titles[name], ""]
            current = name
        text += ["%d colors, %s:" % (n, "dithered" if dither else "no dithering"), "",
                 "![%s, %d colors, %s](quality/%s)" % (name, n, "dithered" if dither else
                                                      "no dithering", file), ""]
    with open(page, "w") as f:
        f.write("\n".join(text))


if __name__ == "__main__":
    main()
