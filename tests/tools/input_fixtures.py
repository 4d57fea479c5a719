#!/usr/bin/python3
"""Writes the PNG, GIF, JPEG, PCX, BMP, TGA, TIFF and WebP fixtures of
tests/input_test.cpp, and what independent decoders make of each, into DIR:

    input_fixtures.py DIR
    input_fixtures.py --seeds CORPUS

The second form writes small files of each format, the seed files of the
fuzz corpora, into CORPUS/pixmap (the reader's; tests/bad_input_test.cpp
also cuts and corrupts some) and CORPUS/convert (the same behind the
conversion target's five option bytes, for plain options): a few written
for the purpose, and the fixtures of every BMP, TGA, PCX and TIFF layout.

PNG files come from a small writer of this script (every color type and bit
depth, Adam7 or not, tRNS) and from Pillow (its filtered rows); GIF files
from a small writer too (87a and 89a, global and local color tables,
transparent index, interlaced lines, duplicate and unused entries); JPEG
files from Pillow (baseline, progressive, grey, color). PCX, BMP and TGA
files come from small writers of this script (every layout, header version,
run-length quirk and origin listed with each) and from Pillow; TIFF files
from Pillow, GraphicsMagick (16-bit RGB) and libtiff's tiffcp (tiles,
separate planes, G3); WebP files from Pillow. The expectations are decoded
by GraphicsMagick (PNG and TIFF: exact 16-bit samples) and Pillow (GIF,
JPEG, BMP, TGA, WebP, most PCX, and the palette and indices of indexed
files), never by pcxenc; the PCX layouts Pillow does not read (2- and
4-bit packed, 2 and 3 planes, version 0) and the run-length quirks are
checked against the palette and indices this script wrote.

DIR/manifest.txt has a line per fixture: name, file, columns, rows, wide
(1: 16-bit samples), indexed (1: palette and indices kept), alpha (1: has
transparency). Beside it, name.rgba holds the decoded RGBA samples, 16-bit
big-endian; an indexed fixture also has name.pal (the palette, 3 bytes an
entry, in order) and name.idx (an index byte a pixel).
"""
import io
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

from PIL import Image

SEEDS = sys.argv[1] == "--seeds"
# Seeding: every fixture is made in a scratch folder, and some are copied.
OUT = tempfile.mkdtemp() if SEEDS else sys.argv[-1]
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
    # PCX, BMP, TGA, TIFF and WebP: Pillow's, ImageMagick's (RLE8) and
    # tiffcp's (tiles) writers. (pcxenc's own PCX layouts are in
    # tests/golden, whose files the corpus holds too.)
    few = small.quantize(12)
    many = small.quantize(60)
    rgba = small.copy()
    rgba.putalpha(Image.linear_gradient("L").resize((16, 16)))
    many.save(f"{OUT}/seed_pcx_8bit.pcx")
    small.save(f"{OUT}/seed_pcx_24bit.pcx")
    few.save(f"{OUT}/seed_few.png")
    subprocess.run(["/usr/bin/convert-im6.q16", f"{OUT}/seed_few.png", "-compress", "RLE",
                    f"bmp3:{OUT}/seed_bmp_rle8.bmp"], check=True)
    rgba.save(f"{OUT}/seed_bmp_32bit_alpha.bmp")
    many.save(f"{OUT}/seed_tga_mapped_rle.tga", compression="tga_rle")
    rgba.save(f"{OUT}/seed_tga_rgba.tga")
    small.convert("1").save(f"{OUT}/seed_tiff_g4.tif", compression="group4")
    many.save(f"{OUT}/seed_palette.tif")
    subprocess.run(["tiffcp", "-t", "-w", "16", "-l", "16", "-c", "lzw", f"{OUT}/seed_palette.tif",
                    f"{OUT}/seed_tiff_palette_tiled.tif"], check=True)
    rgba.save(f"{OUT}/seed_webp_lossless.webp", lossless=True)
    rgba.save(f"{OUT}/seed_webp_lossy.webp", quality=50)
    for scratch in ("seed_few.png", "seed_palette.tif"):
        os.remove(f"{OUT}/{scratch}")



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


# ---------------------------------------------------------------- PCX writer

EGA = [(0, 0, 0), (0, 0, 0xAA), (0, 0xAA, 0), (0, 0xAA, 0xAA), (0xAA, 0, 0), (0xAA, 0, 0xAA),
       (0xAA, 0x55, 0), (0xAA, 0xAA, 0xAA), (0x55, 0x55, 0x55), (0x55, 0x55, 0xFF),
       (0x55, 0xFF, 0x55), (0x55, 0xFF, 0xFF), (0xFF, 0x55, 0x55), (0xFF, 0x55, 0xFF),
       (0xFF, 0xFF, 0x55), (0xFF, 0xFF, 0xFF)]


def pcx_rle(data):
    """Run-length code: runs of up to 63, and single bytes >= 0xC0 as runs."""
    out, i = bytearray(), 0
    while i < len(data):
        n = 1
        while i + n < len(data) and n < 63 and data[i + n] == data[i]:
            n += 1
        if n > 1 or data[i] >= 0xC0:
            out += bytes([0xC0 | n, data[i]])
        else:
            out.append(data[i])
        i += n
    return bytes(out)


def pcx_file(w, h, bits, planes, lines, header_palette, version=5, rle=True, bpl=None,
             trailer=None, across=False):
    """lines[y][p] is plane p of row y, bpl bytes (padding included)."""
    bpl = bpl or len(lines[0][0])
    head = bytearray(128)
    head[0:4] = bytes([10, version, 1 if rle else 0, bits])
    head[4:12] = struct.pack("<HHHH", 0, 0, w - 1, h - 1)
    head[12:16] = struct.pack("<HH", 72, 72)
    head[16:16 + len(header_palette)] = header_palette
    head[65] = planes
    head[66:68] = struct.pack("<H", bpl)
    head[68] = 1
    raster = [b"".join(line) for line in lines]
    if not rle:
        body = b"".join(raster)
    elif across:  # one stream: runs cross the ends of planes and lines
        body = pcx_rle(b"".join(raster))
    else:  # each plane line alone, as most encoders do
        body = b"".join(pcx_rle(plane) for line in lines for plane in line)
    return bytes(head) + body + (trailer or b"")


def pack_bits(indices, bits, bpl):
    return pack_row(indices, bits).ljust(bpl, b"\0")


def plane_bits(indices, plane, bpl):
    return pack_row([(i >> plane) & 1 for i in indices], 1).ljust(bpl, b"\0")


def expect_table(name, path, w, h, palette, indices):
    """Expectations from the palette and indices the writer put in."""
    rgba = bytearray()
    for row in indices:
        for i in row:
            r, g, b = palette[i]
            rgba += bytes([r, r, g, g, b, b, 255, 255])
    with open(f"{OUT}/{name}.rgba", "wb") as f:
        f.write(rgba)
    with open(f"{OUT}/{name}.pal", "wb") as f:
        f.write(bytes(c for rgb in palette for c in rgb))
    with open(f"{OUT}/{name}.idx", "wb") as f:
        f.write(bytes(i for row in indices for i in row))
    manifest.append(f"{name} {path} {w} {h} 0 1 0")


def pcx_indexed(name, w, h, bits, planes, version=5, blank=False, extra_bpl=0, rle=True,
                across=False, oracle="table", seed=0):
    rng = random.Random(seed + 2000)
    count = 1 << (bits * planes)
    palette = [(rng.randrange(256), rng.randrange(256), rng.randrange(256)) for _ in range(count)]
    indices = [[rng.randrange(count) for _ in range(w)] for _ in range(h)]
    for row in indices[:2]:  # runs, some across the end of a line
        row[-5:] = [row[-1]] * 5
    bpl = (w * bits + 7) // 8 + extra_bpl
    if planes == 1:
        lines = [[pack_bits(row, bits, bpl)] for row in indices]
    else:
        lines = [[plane_bits(row, p, bpl) for p in range(planes)] for row in indices]
    header = b"" if blank or count > 16 else bytes(c for rgb in palette for c in rgb)
    trailer = None
    if count == 256:
        trailer = b"\x0c" + bytes(c for rgb in palette for c in rgb)
    path = write(name, "pcx", pcx_file(w, h, bits, planes, lines, header, version, rle, bpl,
                                       trailer, across))
    if version in (0, 3) and count <= 16:
        palette = EGA[:count]
    if count == 2 and (blank or version in (0, 3)):
        palette = [(0, 0, 0), (255, 255, 255)]
    if oracle == "pillow":
        expect_pillow_rgba(name, path, Image.open(path), False, True, False)
        expect_pillow_pcx_indices(name, path, palette)
    else:
        expect_table(name, path, w, h, palette, indices)


def expect_pillow_pcx_indices(name, path, palette):
    """Pillow's indices; its palette where it reads one (mode P), else the
    black and white of a 1-bit file."""
    im = Image.open(path)
    with open(f"{OUT}/{name}.idx", "wb") as f:
        f.write(bytes(im.getdata()) if im.mode != "1" else bytes(v // 255 for v in im.getdata()))
    pal = bytes(im.getpalette()[:3 * len(palette)]) if im.mode == "P" else bytes(
        c for rgb in palette for c in rgb)
    with open(f"{OUT}/{name}.pal", "wb") as f:
        f.write(pal)


# Layouts: 1-bit (its palette, or black and white when blank or version 0),
# 2- and 4-bit packed, 2 to 4 bit planes, 8-bit; versions 0, 2, 3, 5; odd
# and padded bytes per line; runs across plane and line ends; no encoding.
pcx_indexed("pcx_1bit", 21, 5, 1, 1, seed=1)
pcx_indexed("pcx_1bit_blank", 19, 4, 1, 1, blank=True, oracle="pillow", seed=2)
pcx_indexed("pcx_1bit_v0", 9, 3, 1, 1, version=0, seed=3)
pcx_indexed("pcx_packed2", 13, 6, 2, 1, seed=4)
pcx_indexed("pcx_packed4_odd_bpl", 11, 5, 4, 1, extra_bpl=1, seed=5)
pcx_indexed("pcx_planes2", 17, 4, 1, 2, version=2, seed=6)
pcx_indexed("pcx_planes3_across", 23, 5, 1, 3, across=True, seed=7)
pcx_indexed("pcx_planes4", 33, 7, 1, 4, oracle="pillow", seed=8)
pcx_indexed("pcx_planes4_v3", 15, 3, 1, 4, version=3, seed=9)
pcx_indexed("pcx_planes4_raw", 12, 4, 1, 4, rle=False, seed=10)
pcx_indexed("pcx_8bit_across_padded", 13, 9, 8, 1, extra_bpl=1, across=True, seed=11)
# Pillow's own: 1-bit, 8-bit with a palette, 8-bit grey, 24-bit.
rng = random.Random(12)
scene = Image.new("RGB", (29, 17))
scene.putdata([(rng.randrange(256), (x * 9) % 256, (y * 15) % 256) for y in range(17)
               for x in range(29)])
path = f"{OUT}/pcx_pillow_24bit.pcx"
scene.save(path)
expect_pillow_rgba("pcx_pillow_24bit", path, Image.open(path), False, False, False)
path = f"{OUT}/pcx_pillow_8bit.pcx"
scene.quantize(77).save(path)
expect_pillow_rgba("pcx_pillow_8bit", path, Image.open(path), False, True, False)
expect_pillow_indices("pcx_pillow_8bit", path)
# 8-bit without the trailing palette: grey, as Pillow reads it (mode L).
grey = scene.resize((41, 30)).convert("L")  # more than 769 bytes, for Pillow's seek
path = write("pcx_8bit_no_palette", "pcx",
             pcx_file(41, 30, 8, 1, [[bytes(grey.crop((0, y, 41, y + 1)).tobytes()) + b"\0"]
                                     for y in range(30)], b""))
expect_pillow_rgba("pcx_8bit_no_palette", path, Image.open(path), False, True, False)
with open(f"{OUT}/pcx_8bit_no_palette.pal", "wb") as f:
    f.write(bytes(v for i in range(256) for v in (i, i, i)))
with open(f"{OUT}/pcx_8bit_no_palette.idx", "wb") as f:
    f.write(grey.tobytes())
# RGBA in four planes: alpha composited over the background.
rgba_lines, rgba16 = [], bytearray()
for y in range(6):
    px = [(rng.randrange(256), rng.randrange(256), rng.randrange(256),
           [0, 255, rng.randrange(256)][x % 3]) for x in range(10)]
    rgba_lines.append([bytes(p[c] for p in px) for c in range(4)])
    rgba16 += bytes(v for p in px for c in p for v in (c, c))
path = write("pcx_rgba_planes", "pcx", pcx_file(10, 6, 8, 4, rgba_lines, b""))
with open(f"{OUT}/pcx_rgba_planes.rgba", "wb") as f:
    f.write(rgba16)
manifest.append(f"pcx_rgba_planes {path} 10 6 0 0 1")

# ---------------------------------------------------------------- BMP writer


def bmp_rle(rows, four):
    """RLE8 or RLE4 of rows (bottom row first): runs, absolute runs, a
    delta over a blank stretch, end of line, end of bitmap."""
    out = bytearray()
    for y, row in enumerate(rows):
        x = 0
        while x < len(row):
            n = 1
            while x + n < len(row) and n < 255 and row[x + n] == row[x]:
                n += 1
            if n >= 3:
                out += bytes([n, row[x] * 17 if four else row[x]])
                x += n
                continue
            k = min(len(row) - x, 20)
            if k >= 3:  # absolute
                part = row[x:x + k]
                data = bytes(part) if not four else pack_row(part, 4)
                out += bytes([0, k]) + data + (b"\0" if len(data) % 2 else b"")
                x += k
            else:
                out += bytes([k, (row[x] << 4 | row[x + k - 1]) if four else row[x]])
                x += k
        out += b"\0\0"
    return bytes(out + b"\0\1")


def bmp_file(w, h, bits, pixels_rows, palette=None, header=40, compression=0, masks=None,
             top_down=False, colors_used=0):
    """pixels_rows: each stored row's bytes (already padded), in file order."""
    entry = 3 if header == 12 else 4
    pal = b"" if palette is None else b"".join(
        bytes([b, g, r]) + (b"" if entry == 3 else b"\0") for r, g, b in palette)
    data = pixels_rows if isinstance(pixels_rows, bytes) else b"".join(pixels_rows)
    if header == 12:
        info = struct.pack("<IHHHH", 12, w, h, 1, bits)
    else:
        info = struct.pack("<IiiHHIIiiII", header, w, -h if top_down else h, 1, bits,
                           compression, len(data), 2835, 2835, colors_used, 0)
        if header > 40:
            m = list(masks or (0, 0, 0, 0)) + [0] * 4
            info += struct.pack("<IIII", *m[:4])
            info += bytes(header - len(info))
        elif masks:
            info += struct.pack("<" + "I" * len(masks), *masks)
    offset = 14 + len(info) + len(pal)
    return b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset) + info + pal + data


def bmp_rows(rows, bits):
    stride = (len(rows[0]) * bits + 31) // 32 * 4
    return [pack_row(row, bits).ljust(stride, b"\0") for row in rows]


def bmp_indexed(name, w, h, bits, header=40, rle=False, top_down=False, used=None, seed=0):
    rng = random.Random(seed + 3000)
    count = used or 1 << bits
    palette = [(rng.randrange(256), rng.randrange(256), rng.randrange(256)) for _ in range(count)]
    rows = [[rng.randrange(count) for _ in range(w)] for _ in range(h)]
    for row in rows:
        row[3:9] = [row[3]] * 6
    stored = rows if top_down else rows[::-1]
    if rle:
        data = bmp_rle(stored, bits == 4)
    else:
        data = bmp_rows(stored, bits)
    path = write(name, "bmp", bmp_file(w, h, bits, data, palette, header,
                                       (2 if bits == 4 else 1) if rle else 0, None, top_down,
                                       used or 0))
    if rle and bits == 4:
        # Pillow 9.4 drops the last pixel of an odd-length absolute run of
        # RLE4 (it reads 0); GraphicsMagick agrees with the table.
        expect_table(name, path, w, h, palette, rows)
        return
    expect_pillow_rgba(name, path, Image.open(path), False, True, False)
    expect_pillow_indices(name, path)


def bmp_truecolor(name, w, h, bits, header=40, masks=None, top_down=False, alpha=False, seed=0):
    rng = random.Random(seed + 4000)
    rows = []
    for _ in range(h):
        if bits == 24:
            row = b"".join(bytes([rng.randrange(256) for _ in range(3)]) for _ in range(w))
        elif bits == 16:
            row = b"".join(struct.pack("<H", rng.randrange(1 << 16)) for _ in range(w))
        else:
            row = b"".join(struct.pack("<I", rng.randrange(1 << 32)) for _ in range(w))
        rows.append(row.ljust((len(row) + 3) // 4 * 4, b"\0"))
    path = write(name, "bmp", bmp_file(w, h, bits, rows, None, header, 3 if masks else 0, masks,
                                       top_down))
    expect_pillow_rgba(name, path, Image.open(path), False, False, alpha)


bmp_indexed("bmp_1bit", 35, 4, 1, seed=1)
bmp_indexed("bmp_4bit_top_down", 13, 6, 4, top_down=True, seed=2)
bmp_indexed("bmp_8bit_20_colors", 21, 7, 8, used=20, seed=3)
bmp_indexed("bmp_8bit_os2", 10, 5, 8, header=12, seed=4)
bmp_indexed("bmp_rle8", 37, 9, 8, rle=True, used=40, seed=5)
bmp_indexed("bmp_rle4", 29, 8, 4, rle=True, seed=6)
bmp_indexed("bmp_8bit_v5", 9, 9, 8, header=124, seed=7)
bmp_truecolor("bmp_24bit", 11, 7, 24, seed=8)
bmp_truecolor("bmp_24bit_top_down", 6, 5, 24, top_down=True, seed=9)
bmp_truecolor("bmp_16bit_555", 9, 4, 16, seed=10)
bmp_truecolor("bmp_16bit_565", 10, 3, 16, masks=(0xF800, 0x07E0, 0x001F), seed=11)
bmp_truecolor("bmp_32bit_x", 7, 6, 32, seed=12)
bmp_truecolor("bmp_32bit_v4_alpha", 8, 5, 32, header=108,
              masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000), alpha=True, seed=13)
bmp_truecolor("bmp_32bit_v5_alpha", 5, 8, 32, header=124,
              masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000), alpha=True, seed=14)

# ---------------------------------------------------------------- TGA writer


def tga_rle(pixels, size):
    """TGA run-length packets over the whole picture (crossing rows)."""
    out, i = bytearray(), 0
    n_px = len(pixels) // size
    px = [pixels[k * size:(k + 1) * size] for k in range(n_px)]
    while i < n_px:
        n = 1
        while i + n < n_px and n < 128 and px[i + n] == px[i]:
            n += 1
        if n >= 2:
            out += bytes([0x80 | (n - 1)]) + px[i]
            i += n
            continue
        k = 1
        while i + k < n_px and k < 128 and (i + k + 1 >= n_px or px[i + k] != px[i + k + 1]):
            k += 1
        out += bytes([k - 1]) + b"".join(px[i:i + k])
        i += k
    return bytes(out)


def tga_file(w, h, kind, depth, stored, cmap=None, cmap_bits=24, cmap_first=0, rle=False,
             desc=0, ident=b""):
    """stored: the pixel bytes in file order."""
    cmap_data = b"" if cmap is None else cmap
    cmap_len = 0 if cmap is None else len(cmap) // ((cmap_bits + 7) // 8)
    head = struct.pack("<BBBHHBHHHHBB", len(ident), 1 if cmap is not None else 0,
                       kind + (8 if rle else 0), cmap_first, cmap_len,
                       cmap_bits if cmap is not None else 0, 0, 0, w, h, depth, desc)
    size = (depth + 7) // 8
    body = tga_rle(stored, size) if rle else stored
    return head + ident + cmap_data + body


def tga_case(name, w, h, kind, depth, rle=False, top=False, right=False, cmap_bits=24,
             cmap_first=0, alpha_bits=0, seed=0):
    rng = random.Random(seed + 5000)
    size = (depth + 7) // 8
    cmap = None
    if kind == 1:
        count = 40
        cmap = bytes(rng.randrange(256) for _ in range(count * ((cmap_bits + 7) // 8)))
        rows = [[cmap_first + rng.randrange(count) for _ in range(w)] for _ in range(h)]
        rows[0][2:9] = [rows[0][2]] * 7
        raw = [bytes(r) for r in rows]
    else:
        raw = []
        for _ in range(h):
            row = bytes(rng.randrange(256) for _ in range(w * size))
            raw.append(row[:size] * 4 + row[4 * size:])  # a run
    stored_rows = raw if top else raw[::-1]
    if right:
        stored_rows = [b"".join(r[k:k + size] for k in range(len(r) - size, -1, -size))
                       for r in stored_rows]
    desc = (0x20 if top else 0) | (0x10 if right else 0) | alpha_bits
    path = write(name, "tga", tga_file(w, h, kind, depth, b"".join(stored_rows), cmap, cmap_bits,
                                       cmap_first, rle, desc, b"id"))
    im = Image.open(path)
    alpha = (depth == 32 and alpha_bits) or (kind == 3 and depth == 16)
    expect_pillow_rgba(name, path, im, False, kind == 1, alpha)
    if kind == 1:
        expect_pillow_indices(name, path)


tga_case("tga_mapped", 17, 6, 1, 8, seed=1)
tga_case("tga_mapped_rle_top", 13, 7, 1, 8, rle=True, top=True, seed=2)
tga_case("tga_mapped_first_16", 9, 4, 1, 8, cmap_first=16, seed=3)
tga_case("tga_mapped_cmap16", 8, 5, 1, 8, cmap_bits=16, seed=4)
tga_case("tga_rgb24", 11, 5, 2, 24, seed=5)
tga_case("tga_rgb24_rle_top", 14, 6, 2, 24, rle=True, top=True, seed=6)
tga_case("tga_rgb24_right_to_left", 7, 4, 2, 24, right=True, seed=7)
tga_case("tga_rgb32_alpha_rle", 9, 7, 2, 32, rle=True, alpha_bits=8, seed=8)
tga_case("tga_rgb16", 10, 3, 2, 16, seed=9)
tga_case("tga_rgb16_rle", 6, 6, 2, 16, rle=True, seed=10)
tga_case("tga_grey8", 12, 4, 3, 8, seed=11)
tga_case("tga_grey8_rle_top", 15, 5, 3, 8, rle=True, top=True, seed=12)
tga_case("tga_grey16_alpha", 8, 8, 3, 16, seed=13)
# 1-bit grey (no TGA version has it): how Pillow and GraphicsMagick write
# any black-and-white picture; an odd width pads each row.
rng = random.Random(5014)
bilevel = Image.new("1", (19, 7))
bilevel.putdata([255 * rng.randrange(2) for _ in range(19 * 7)])
path = f"{OUT}/tga_bilevel_pillow.tga"
bilevel.save(path)
expect_pillow_rgba("tga_bilevel_pillow", path, Image.open(path), False, False, False)
bilevel.save(f"{OUT}/tga_bilevel.pbm")
path = f"{OUT}/tga_bilevel_gm.tga"
subprocess.run(["gm", "convert", f"{OUT}/tga_bilevel.pbm", path], check=True)
os.remove(f"{OUT}/tga_bilevel.pbm")
expect_pillow_rgba("tga_bilevel_gm", path, Image.open(path), False, False, False)

# ---------------------------------------------------------------- TIFF


def expect_gm(name, path, w, h, wide, alpha):
    rgba = subprocess.run(["gm", "convert", path, "-depth", "16", "rgba:-"], check=True,
                          capture_output=True).stdout
    assert len(rgba) == w * h * 8, (name, len(rgba))
    with open(f"{OUT}/{name}.rgba", "wb") as f:
        f.write(rgba)
    manifest.append(f"{name} {path} {w} {h} {int(wide)} 0 {int(alpha)}")


def tiffcp(name, source, *options):
    path = f"{OUT}/{name}.tif"
    subprocess.run(["tiffcp", *options, source, path], check=True)
    return path


photo = scene.resize((45, 37))
rgba = photo.copy()
rgba.putalpha(Image.linear_gradient("L").resize((45, 37)))
pal = photo.quantize(50)
for name, im, options in [
    ("tiff_rgb8", photo, {}),
    ("tiff_rgb8_lzw", photo, {"compression": "tiff_lzw"}),
    ("tiff_rgba8_deflate", rgba, {"compression": "tiff_adobe_deflate"}),
    ("tiff_grey8", photo.convert("L"), {}),
    ("tiff_grey16", photo.convert("I").point(lambda v: v * 250), {}),
    ("tiff_bilevel_g4", photo.convert("1"), {"compression": "group4"}),
    ("tiff_bilevel_packbits", photo.convert("1"), {"compression": "packbits"}),
    ("tiff_palette8", pal, {}),
    ("tiff_jpeg", photo, {"compression": "jpeg"}),
]:
    path = f"{OUT}/{name}.tif"
    if name == "tiff_grey16":
        im.convert("I;16").save(path, **options)
        expect_gm(name, path, 45, 37, True, False)
        continue
    im.save(path, **options)
    if name == "tiff_palette8":
        expect_pillow_rgba(name, path, Image.open(path), False, True, False)
        expect_pillow_indices(name, path)
    else:
        expect_pillow_rgba(name, path, Image.open(path), False, False, name == "tiff_rgba8_deflate")
source = f"{OUT}/tiff_rgb8.tif"
for name, options in [("tiff_rgb8_tiled", ["-t", "-w", "16", "-l", "16"]),
                      ("tiff_rgb8_separate", ["-p", "separate"]),
                      ("tiff_rgb8_tiled_separate", ["-t", "-w", "32", "-l", "16", "-p",
                                                    "separate"])]:
    path = tiffcp(name, source, *options)
    expect_pillow_rgba(name, path, Image.open(path), False, False, False)
path = tiffcp("tiff_bilevel_g3", f"{OUT}/tiff_bilevel_packbits.tif", "-c", "g3:2d")
expect_pillow_rgba("tiff_bilevel_g3", path, Image.open(path), False, False, False)
path = tiffcp("tiff_palette8_tiled", f"{OUT}/tiff_palette8.tif", "-t", "-w", "16", "-l", "16")
expect_pillow_rgba("tiff_palette8_tiled", path, Image.open(path), False, True, False)
expect_pillow_indices("tiff_palette8_tiled", path)
# 16-bit RGB from GraphicsMagick, of a 16-bit PNG of this script.
rng = random.Random(77)
wide_png = write("tiff_rgb16_source", "png", png_bytes(
    9, 7, 16, 2, [[tuple(rng.randrange(65536) for _ in range(3)) for _ in range(9)]
                  for _ in range(7)]))
path = f"{OUT}/tiff_rgb16.tif"
subprocess.run(["gm", "convert", wide_png, "-depth", "16", path], check=True)
expect_gm("tiff_rgb16", path, 9, 7, True, False)

# ---------------------------------------------------------------- WebP (Pillow)

for name, im, options in [
    ("webp_lossless_rgb", photo, {"lossless": True}),
    ("webp_lossless_rgba", rgba, {"lossless": True}),
    ("webp_lossy_rgb", photo, {"quality": 80}),
    ("webp_lossy_rgba", rgba, {"quality": 80}),
]:
    path = f"{OUT}/{name}.webp"
    im.save(path, "WEBP", **options)
    expect_pillow_rgba(name, path, Image.open(path), False, False, "rgba" in name)

with open(f"{OUT}/manifest.txt", "w") as f:
    f.write("\n".join(manifest) + "\n")

# The fixtures of layouts that the seeds written for the purpose lack.
SEED_FIXTURES = [
    "pcx_1bit_v0.pcx", "pcx_packed4_odd_bpl.pcx", "pcx_planes3_across.pcx",
    "pcx_8bit_no_palette.pcx", "pcx_rgba_planes.pcx", "bmp_1bit.bmp", "bmp_rle4.bmp",
    "bmp_8bit_os2.bmp", "bmp_16bit_565.bmp", "bmp_32bit_v5_alpha.bmp", "bmp_24bit_top_down.bmp",
    "tga_mapped_cmap16.tga", "tga_rgb24_right_to_left.tga", "tga_rgb16_rle.tga",
    "tga_grey16_alpha.tga", "tga_grey8_rle_top.tga", "tga_bilevel_gm.tga", "tiff_rgb16.tif", "tiff_grey16.tif",
    "tiff_bilevel_g3.tif", "tiff_rgb8_tiled_separate.tif", "tiff_rgba8_deflate.tif",
]
# The conversion target's option bytes for no option: at (0, 0) (see
# tests/fuzz/fuzz_convert.cpp and make_fuzz_seeds.cpp).
PLAIN_OPTIONS = b"\x00\xff\x7f\xff\x7f"

if SEEDS:
    seed_files()
    corpus = sys.argv[2]
    names = [n for n in os.listdir(OUT) if n.startswith("seed_")] + SEED_FIXTURES
    for name in names:
        with open(f"{OUT}/{name}", "rb") as f:
            data = f.read()
        seed = name if name.startswith("seed_") else "seed_" + name
        with open(f"{corpus}/pixmap/{seed}", "wb") as f:
            f.write(data)
        with open(f"{corpus}/convert/{seed}", "wb") as f:
            f.write(PLAIN_OPTIONS + data)
    shutil.rmtree(OUT)
