"""Writes the gallery at the end of docs/quality.md: color reduction side by side.

For two photographs, a sprite and a text page, reduces each to 16 and to 256
colors, dithered and not, with pcxenc, ImageMagick, GraphicsMagick, Pillow
and pngquant (run as a measuring peer only), and writes one PNG strip per
case (source first) under docs/quality/, and the gallery that shows them.

usage: /usr/bin/python3 bench/gallery.py PCXENC WORK_DIR
Needs gm, convert-im6.q16, pngquant, Pillow and numpy, the goldfish of
Debian's ukui-wallpapers package and the portrait of its
python-matplotlib-data package, which bench/gallery.sh unpacks.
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


# Photographs are shown by one rule, the same for every picture: whole,
# scaled to PHOTO_WHOLE_WIDTH pixels wide and reduced at that size; and the
# centre CROP_W x CROP_H pixels of the whole picture at up to 800 pixels on
# its long side (as bench/reduce.sh measures it), cut from each tool's
# reduction of that whole picture and shown at twice its size.
PHOTO_LONG_SIDE = 800
PHOTO_WHOLE_WIDTH = 320
CROP_W, CROP_H = 180, 120


def at_most(img, side):
    """`img` scaled down to at most `side` pixels on its long side."""
    scale = side / max(img.size)
    if scale >= 1:
        return img
    return img.resize((round(img.size[0] * scale), round(img.size[1] * scale)), Image.LANCZOS)


def centre_box(img):
    w, h = img.size
    left, top = (w - CROP_W) // 2, (h - CROP_H) // 2
    return (left, top, left + CROP_W, top + CROP_H)


def photographs(work):
    """The goldfish (training set) and Grace Hopper's portrait (hold-out set),
    at up to PHOTO_LONG_SIDE pixels."""
    goldfish = os.path.join(work, "ukui-wallpapers/usr/share/backgrounds/goldfish.png")
    hopper = os.path.join(work, "python-matplotlib-data/usr/share/matplotlib/mpl-data/"
                          "sample_data/grace_hopper.jpg")
    return [("goldfish", at_most(Image.open(goldfish).convert("RGB"), PHOTO_LONG_SIDE)),
            ("portrait", at_most(Image.open(hopper).convert("RGB"), PHOTO_LONG_SIDE))]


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
    # (name, picture, zoom, palette sizes, crop box of the result or None):
    # the page is also shown in two colors, as label printers and document
    # systems take it.
    pictures = []
    for name, img in photographs(work):
        whole = img.resize((PHOTO_WHOLE_WIDTH, round(img.size[1] * PHOTO_WHOLE_WIDTH /
                                                     img.size[0])), Image.LANCZOS)
        pictures.append((name + "_whole", whole, 1, (16, 256), None))
        pictures.append((name + "_centre", img, 2, (16, 256), centre_box(img)))
    pictures += [("sprite", sprite(), 2, (16, 256), None), ("page", page(), 1, (2, 16, 256), None)]
    lines = []
    for name, img, zoom, sizes, box in pictures:
        src_ppm = os.path.join(work, name + ".ppm")
        src_png = os.path.join(work, name + ".png")
        img.save(src_ppm)
        img.save(src_png)
        shown = img.crop(box) if box else img
        for n in sizes:
            for dither in (False, True):
                panels = [shown]
                for tool in TOOLS[1:]:
                    out = os.path.join(work, "%s_%s_%d_%d.png" % (name, tool, n, dither))
                    reduce(tool, pcxenc, src_ppm, src_png, n, dither, out)
                    result = Image.open(out).convert("RGB")
                    panels.append(result.crop(box) if box else result)
                w, h = shown.size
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
            "The photographs are shown by one rule, whatever they hold: whole, scaled to "
            "%d pixels wide and reduced at that size; then the centre %d x %d pixels of "
            "each tool's reduction of the whole picture at up to %d pixels on its long "
            "side, the size bench/reduce.sh measures, shown at twice their size. One "
            "photograph is from the training set, the other from the hold-out set."
            % (PHOTO_WHOLE_WIDTH, CROP_W, CROP_H, PHOTO_LONG_SIDE), "",
            "What to look at: the grain of the dither on the goldfish's dark water and on the "
            "portrait's skin and background; the sprite's flat fills, which should stay flat when dithered; the page's paper, "
            "which should stay clean, in 2 colors above all (`-colors 2` keeps black and "
            "one more color; `-mono` gives the same page in black and white).", "",
            "### The pictures and their licences", "",
            "- **goldfish**: `goldfish.png` from Debian's `ukui-wallpapers` package "
            "(Ubuntu Kylin community contributors, 2013-2020), licensed CC BY-SA 3.0; the "
            "pictures made from it here are under the same licence. In the training set.",
            "- **portrait**: `grace_hopper.jpg`, the sample photograph of Debian's "
            "`python-matplotlib-data` package, under matplotlib's licence, which the "
            "package's copyright file gives for all its files. In the hold-out set.",
            "- **sprite**: drawn by `bench/gallery.py` (fills, soft edges, a shaded ball); "
            "MIT, as this project.",
            "- **page**: text set by `bench/gallery.py` in DejaVu Serif on off-white paper with "
            "noise; MIT, as this project.", ""]
    titles = {"goldfish_whole": "Goldfish, whole", "goldfish_centre": "Goldfish, centre",
              "portrait_whole": "Portrait, whole", "portrait_centre": "Portrait, centre",
              "sprite": "Sprite", "page": "Text page"}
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
