#!/usr/bin/python3
"""Writes the PNG, GIF and JPEG fixtures of tests/input_test.cpp, and what
independent decoders make of each, into DIR:

    input_fixtures.py DIR
    input_fixtures.py --seeds DIR

The second form writes only a few small files of each format, the seed
files of the reader's fuzz corpus, which tests/bad_input_test.cpp also cuts
and corrupts.

PNG files come from a small writer of this script (every color type and bit
depth, Adam7 or not, tRNS) and from Pillow (its filtered rows); GIF files
from a small writer too (87a and 89a, global and local color tables,
transparent index, interlaced lines, duplicate and unused entries); JPEG
files from Pillow (baseline, progressive, grey, color). The expectations are
decoded by GraphicsMagick (PNG: exact 16-bit samples) and Pillow (GIF,
JPEG, and the palette and indices of indexed files), never by pcxenc.

DIR/manifest.txt has a line per fixture: name, file, columns, rows, wide
(1: 16-bit samples), indexed (1: palette and indices kept), alpha (1: has
transparency). Beside it, name.rgba holds the decoded RGBA samples, 16-bit
big-endian; an indexed fixture also has name.pal (the palette, 3 bytes an
entry, in order) and name.idx (an index byte a pixel).
"""
import io
import random
import struct
import subprocess
import sys
import zlib

from PIL import Image

SEEDS = sys.argv[1] == "--seeds"
OUT = sys.argv[-1]
manifest = []

# ---------------------------------------------------------------- PNG writer

CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}
ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
         (0, 1, 1, 2)]  # (x0, y0, dx, dy)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(
        ">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def pack_row(samples, depth):
    """Samples (flat) of one row as the file holds them."""
    if depth == 8:
        return bytes(samples)
    if depth == 16:
        return b"".join(struct.pack(">H", s) for s in samples)
    out, acc, nbits = bytearray(), 0, 0
    for s in samples:
        acc = acc << depth | s
        nbits += depth
        if nbits == 8:
            out.append(acc)
            acc, nbits = 0, 0
    if nbits:
        out.append(acc << (8 - nbits))
    return bytes(out)


def png_bytes(w, h, depth, ctype, pixels, interlace=False, plte=None, trns=None):
    """pixels[y][x] is a tuple of the channel samples."""
    raw = bytearray()
    if interlace:
        for x0, y0, dx, dy in ADAM7:
            cols = list(range(x0, w, dx))
            if not cols:
                continue
            for y in range(y0, h, dy):
                flat = [s for x in cols for s in pixels[y][x]]
                raw += b"\0" + pack_row(flat, depth)
    else:
        for y in range(h):
            raw += b"\0" + pack_row([s for p in pixels[y] for s in p], depth)
    data = b"\x89PNG\r\n\x1a\n" + chunk(
        b"IHDR", struct.pack(">IIBBBBB", w, h, depth, ctype, 0, 0, 1 if interlace else 0))
    if plte is not None:
        data += chunk(b"PLTE", bytes(c for rgb in plte for c in rgb))
    if trns is not None:
        data += chunk(b"tRNS", trns)
    return data + chunk(b"IDAT", zlib.compress(bytes(raw))) + chunk(b"IEND", b"")


def write(name, ext, data):
    path = f"{OUT}/{name}.{ext}"
    with open(path, "wb") as f:
        f.write(data)
    return path


def expect_png(name, path, w, h, wide, indexed, alpha, rgb8_trns=False):
    """GraphicsMagick's exact 16-bit RGBA decode; Pillow's for 8-bit
    truecolor with a tRNS color, which GraphicsMagick 1.3.40 ignores (Pillow
    in turn misreads the tRNS of 2- and 4-bit grey)."""
    if rgb8_trns:
        expect_pillow_rgba(name, path, Image.open(path), wide, indexed, alpha)
        return
    rgba = subprocess.run(["gm", "convert", path, "-depth", "16", "rgba:-"], check=True,
                          capture_output=True).stdout
    assert len(rgba) == w * h * 8, (name, len(rgba))
    with open(f"{OUT}/{name}.rgba", "wb") as f:
        f.write(rgba)
    manifest.append(f"{name} {path} {w} {h} {int(wide)} {int(indexed)} {int(alpha)}")


def expect_pillow_rgba(name, path, im, wide, indexed, alpha):
    rgba = im.convert("RGBA").tobytes()
    with open(f"{OUT}/{name}.rgba", "wb") as f:
        f.write(bytes(b for v in rgba for b in (v, v)))  # v x 257, big-endian
    manifest.append(f"{name} {path} {im.width} {im.height} {int(wide)} {int(indexed)} {int(alpha)}")


def expect_pillow_indices(name, path):
    """Pillow's palette and indices of an indexed file."""
    im = Image.open(path)
    assert im.mode == "P", (name, im.mode)
    with open(f"{OUT}/{name}.pal", "wb") as f:
        f.write(bytes(im.getpalette()))
    with open(f"{OUT}/{name}.idx", "wb") as f:
        f.write(bytes(im.getdata()))


def png_case(name, w, h, depth, ctype, interlace=False, trns=False, seed=1):
    rng = random.Random(seed)
    top = (1 << depth) - 1
    plte = None
    trns_data = None
    n = CHANNELS[ctype]
    if ctype == 3:
        # Duplicates (entries 1 and 2 alike) and unused entries (the last).
        count = min(1 << depth, 6 if depth == 8 else 1 << depth)
        count = max(count, 2)
        plte = [(rng.randrange(256), rng.randrange(256), rng.randrange(256)) for _ in range(count)]
        if count >= 3:
            plte[2] = plte[1]
        used = max(count - 1, 1)
        pixels = [[(rng.randrange(used),) for _ in range(w)] for _ in range(h)]
        if trns:
            trns_data = bytes([0, 128][:count])  # entry 0 transparent, 1 half
    else:
        pixels = [[tuple(rng.randrange(top + 1) for _ in range(n)) for _ in range(w)]
                  for _ in range(h)]
        if ctype in (4, 6):
            for y in range(h):  # fully transparent and fully opaque pixels too
                pixels[y][0] = pixels[y][0][:-1] + (0,)
                pixels[y][-1] = pixels[y][-1][:-1] + (top,)
        if trns:
            key = pixels[0][0]
            pixels[h - 1][w - 1] = key
            trns_data = b"".join(struct.pack(">H", s) for s in key)
    path = write(name, "png", png_bytes(w, h, depth, ctype, pixels, interlace, plte, trns_data))
    indexed = ctype == 3
    expect_png(name, path, w, h, depth == 16, indexed, trns or ctype in (4, 6),
               rgb8_trns=trns and ctype == 2 and depth == 8)
    if indexed:
        expect_pillow_indices(name, path)


# ---------------------------------------------------------------- GIF writer


def lzw_literal(indices, min_size):
    """LZW data that codes each index alone, clearing the table before it
    grows, so the code size never changes: valid for any decoder."""
    clear, end = 1 << min_size, (1 << min_size) + 1
    size = min_size + 1
    codes, since_clear = [clear], 0
    for i in indices:
        if since_clear == (1 << min_size) - 2:
            codes.append(clear)
            since_clear = 0
        codes.append(i)
        since_clear += 1
    codes.append(end)
    out, acc, nbits = bytearray(), 0, 0
    for c in codes:
        acc |= c << nbits
        nbits += size
        while nbits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8
    if nbits:
        out.append(acc)
    blocks = bytearray([min_size])
    for k in range(0, len(out), 255):
        part = out[k:k + 255]
        blocks += bytes([len(part)]) + part
    return bytes(blocks + b"\0")


def table(colors):
    bits = max((len(colors) - 1).bit_length(), 1)
    padded = colors + [(0, 0, 0)] * ((1 << bits) - len(colors))
    return bits - 1, b"".join(bytes(c) for c in padded)


def gif_bytes(version, sw, sh, frame, global_colors=None, local_colors=None, transparent=None,
              interlace=False, background=0):
    x0, y0, w, h, pixels = frame
    data = b"GIF" + version + struct.pack("<HH", sw, sh)
    if global_colors:
        size, tbl = table(global_colors)
        data += bytes([0x80 | 0x70 | size, background, 0]) + tbl
    else:
        data += bytes([0x70, background, 0])
    if transparent is not None:
        data += bytes([0x21, 0xF9, 4, 1, 0, 0, transparent, 0])
    flags = 0x40 if interlace else 0
    tbl = b""
    if local_colors:
        size, tbl = table(local_colors)
        flags |= 0x80 | size
    data += b"," + struct.pack("<HHHH", x0, y0, w, h) + bytes([flags]) + tbl
    rows = list(range(h))
    if interlace:
        rows = list(range(0, h, 8)) + list(range(4, h, 8)) + list(range(2, h, 4)) + list(
            range(1, h, 2))
    colors = local_colors or global_colors
    min_size = max((len(colors) - 1).bit_length(), 2)
    data += lzw_literal([pixels[y][x] for y in rows for x in range(w)], min_size)
    # A second frame, which is not read.
    data += b"," + struct.pack("<HHHH", 0, 0, 1, 1) + b"\0" + lzw_literal([0], min_size)
    return data + b";"


def seed_files():
    rng = random.Random(99)

    def px(n, top):
        return tuple(rng.randrange(top + 1) for _ in range(n))

    write("seed_rgba8_adam7", "png",
          png_bytes(8, 8, 8, 6, [[px(4, 255) for _ in range(8)] for _ in range(8)], True))
    write("seed_grey16", "png", png_bytes(6, 4, 16, 0, [[px(1, 65535) for _ in range(6)]
                                                         for _ in range(4)]))
    plte = [(rng.randrange(256), rng.randrange(256), rng.randrange(256)) for _ in range(5)]
    write("seed_palette4_trns", "png",
          png_bytes(16, 4, 4, 3, [[px(1, 4) for _ in range(16)] for _ in range(4)], False, plte,
                    b"\0\x80"))
    photo = Image.new("RGB", (10, 10))
    photo.putdata([(x * 25, y * 25, (x * y) % 256) for y in range(10) for x in range(10)])
    photo.save(f"{OUT}/seed_rgb8_filtered.png")
    colors = [(rng.randrange(256), rng.randrange(256), rng.randrange(256)) for _ in range(8)]
    pixels = [[rng.randrange(8) for _ in range(9)] for _ in range(9)]
    write("seed_gif89a_local_interlaced", "gif",
          gif_bytes(b"89a", 9, 9, (0, 0, 9, 9, pixels), global_colors=colors[:4],
                    local_colors=colors, transparent=2, interlace=True))
    write("seed_gif87a_offset", "gif",
          gif_bytes(b"87a", 12, 10, (2, 3, 9, 4, pixels[:4]), global_colors=colors, background=1))
    small = photo.resize((16, 16))
    small.save(f"{OUT}/seed_baseline.jpg", quality=80)
    small.convert("L").save(f"{OUT}/seed_progressive_grey.jpg", quality=80, progressive=True)



if SEEDS:
    seed_files()
    sys.exit(0)

for depth in (1, 2, 4, 8, 16):
    png_case(f"grey{depth}", 13, 5, depth, 0, seed=depth)
    png_case(f"grey{depth}_adam7", 11, 9, depth, 0, interlace=True, seed=depth + 10)
for depth in (2, 8, 16):
    png_case(f"grey{depth}_trns", 9, 4, depth, 0, trns=True, seed=depth + 20)
for depth in (8, 16):
    png_case(f"rgb{depth}", 7, 6, depth, 2, seed=depth + 30)
    png_case(f"rgb{depth}_adam7", 10, 10, depth, 2, interlace=True, seed=depth + 40)
    png_case(f"rgb{depth}_trns", 8, 3, depth, 2, trns=True, seed=depth + 50)
    png_case(f"ga{depth}", 9, 4, depth, 4, seed=depth + 60)
    png_case(f"ga{depth}_adam7", 5, 7, depth, 4, interlace=True, seed=depth + 70)
    png_case(f"rgba{depth}", 6, 5, depth, 6, seed=depth + 80)
    png_case(f"rgba{depth}_adam7", 9, 11, depth, 6, interlace=True, seed=depth + 90)
for depth in (1, 2, 4, 8):
    png_case(f"palette{depth}", 17, 3, depth, 3, seed=depth + 100)
    png_case(f"palette{depth}_adam7", 12, 9, depth, 3, interlace=True, seed=depth + 110)
    png_case(f"palette{depth}_trns", 6, 6, depth, 3, trns=True, seed=depth + 120)
png_case("rgb8_adam7_1x1", 1, 1, 8, 2, interlace=True, seed=130)
png_case("palette4_adam7_3x2", 3, 2, 4, 3, interlace=True, seed=131)

# Pillow's own PNG files: filtered rows, a 256-entry palette.
rng = random.Random(7)
photo = Image.new("RGB", (40, 30))
photo.putdata([(x * 6, y * 8, (x * y) % 256) for y in range(30) for x in range(40)])
path = write("pillow_rgb", "png", b"")
photo.save(path)
expect_png("pillow_rgb", path, 40, 30, False, False, False)
rgba = photo.copy()
rgba.putalpha(Image.linear_gradient("L").resize((40, 30)))
path = f"{OUT}/pillow_rgba.png"
rgba.save(path)
expect_png("pillow_rgba", path, 40, 30, False, False, True)
pal = Image.new("P", (30, 20))
pal.putpalette(bytes(rng.randrange(256) for _ in range(768)))
pal.putdata([rng.randrange(256) for _ in range(600)])
path = f"{OUT}/pillow_palette256.png"
pal.save(path)
expect_png("pillow_palette256", path, 30, 20, False, True, False)
expect_pillow_indices("pillow_palette256", path)

def gif_case(name, version, w, h, ncolors, where="global", transparent=None, interlace=False,
             seed=0, offset=None):
    rng = random.Random(seed + 1000)
    colors = [(rng.randrange(256), rng.randrange(256), rng.randrange(256)) for _ in range(ncolors)]
    if ncolors >= 4:
        colors[3] = colors[1]  # a duplicate
    used = ncolors - 1 if ncolors > 2 else ncolors  # the last entry unused
    fw, fh, x0, y0 = (w, h, 0, 0) if offset is None else offset
    pixels = [[rng.randrange(used) for _ in range(fw)] for _ in range(fh)]
    other = [(9, 9, 9)] * ncolors
    frame = (x0, y0, fw, fh, pixels)
    if where == "global":
        data = gif_bytes(version, w, h, frame, global_colors=colors, transparent=transparent,
                         interlace=interlace)
    else:  # a local table, and a different global one it overrides
        data = gif_bytes(version, w, h, frame, global_colors=other, local_colors=colors,
                         transparent=transparent, interlace=interlace)
    path = write(name, "gif", data)
    im = Image.open(path)
    expect_pillow_rgba(name, path, im, False, True, transparent is not None)
    expect_pillow_indices(name, path)


gif_case("gif87a_global", b"87a", 11, 7, 16, seed=1)
gif_case("gif87a_local", b"87a", 9, 9, 8, where="local", seed=2)
gif_case("gif89a_global_transparent", b"89a", 10, 6, 32, transparent=5, seed=3)
gif_case("gif89a_local_interlaced", b"89a", 13, 19, 4, where="local", interlace=True, seed=4)
gif_case("gif89a_2colors", b"89a", 17, 2, 2, seed=5)
gif_case("gif89a_256colors", b"89a", 20, 20, 256, seed=6)
# An image inside a larger screen: the rest is the transparent index, else
# the background index (0 here), as Pillow fills it too.
gif_case("gif87a_offset", b"87a", 14, 9, 8, seed=7, offset=(5, 3, 4, 2))
gif_case("gif89a_offset_transparent", b"89a", 9, 12, 16, transparent=6, seed=8, offset=(1, 2, 7, 9))

# ---------------------------------------------------------------- JPEG (Pillow)

scene = Image.new("RGB", (37, 29))
scene.putdata([((x * 7) % 256, (y * 9) % 256, ((x + y) * 5) % 256) for y in range(29)
               for x in range(37)])
for name, im, options in [
    ("jpeg_baseline_color", scene, {}),
    ("jpeg_progressive_color", scene, {"progressive": True}),
    ("jpeg_baseline_grey", scene.convert("L"), {}),
    ("jpeg_progressive_grey", scene.convert("L"), {"progressive": True}),
    ("jpeg_444_color", scene, {"subsampling": 0, "quality": 95}),
]:
    buf = io.BytesIO()
    im.save(buf, "JPEG", **options)
    path = write(name, "jpg", buf.getvalue())
    expect_pillow_rgba(name, path, Image.open(path), False, False, False)

with open(f"{OUT}/manifest.txt", "w") as f:
    f.write("\n".join(manifest) + "\n")
