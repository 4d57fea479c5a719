#!/usr/bin/python3
"""Real BMP, TGA, TIFF, WebP and PCX files from Debian packages, and what
independent decoders make of them, for tests/input_test.cpp:

    debian_fixtures.py CACHE DIR

The packages below are fetched with `apt-get download` into CACHE (kept
between runs: the build tree's debian-files/) and unpacked there; nothing
of theirs is committed. Into DIR go manifest.txt and the expectations, in
the format of tests/tools/input_fixtures.py (a line per file: name, path,
columns, rows, wide, indexed, alpha; name.rgba with 16-bit big-endian
RGBA samples, and for an indexed file name.pal and name.idx), and
refused.txt, a line per hostile file: its path, a tab, and the one line
pcxenc must refuse it with.

Each file is decoded by the decoder its row names, never by pcxenc:
  pillow  Pillow (8-bit samples; the palette and indices of indexed files);
  gm      GraphicsMagick (exact 16-bit samples);
  else    the package's own reference picture of the file (a PNG, read by
          Pillow), where the file's decoder would be the library pcxenc
          links (libtiff's fax decoding, libwebp's lossless), or where
          Pillow refuses the file.
Where the decoders disagree, the row says which one is right and why.

When Debian's registry cannot be reached and CACHE does not hold the
packages yet, the script prints a line starting "SKIPPED:" and exits with
status 77; any other failure is an error (status 1).
"""
import fcntl
import glob
import os
import subprocess
import sys

from PIL import Image

SKIP_STATUS = 77

# Package, the version the expectations were checked on (the candidate is
# taken when Debian has moved on; the files are decoded afresh either way),
# and licence of the files used.
PACKAGES = {
    # Go's image packages' test data: BSD-style licence.
    "golang-golang-x-image-dev": "0.5.0-1",
    # Allegro 5's example data: zlib licence (Allegro), its pictures as listed
    # in the package's copyright file.
    "allegro5-doc": "2:5.2.8.0+dfsg-1",
    # gdk-pixbuf's installed tests: GPL 2 or later (its tests/ folder); data
    # read at test time, never copied into this tree.
    "gdk-pixbuf-tests": "2.42.10+dfsg-1+deb12u4",
}
GO = "golang-golang-x-image-dev/usr/share/gocode/src/golang.org/x/image/testdata/"
AL = "allegro5-doc/usr/share/doc/allegro5-doc/examples/data/"
GDK = "gdk-pixbuf-tests/usr/libexec/installed-tests/gdk-pixbuf/"
TGA = GDK + "test-images/reftests/tga/gtk-logo-"

# (file, decoder, indexed: the palette and indices are kept). GraphicsMagick
# 1.3.40 ignores a TGA file's right-to-left origin (the files "...-right")
# and widens 5-bit samples by repeating bits (0x1F -> 0xFF, 0x18 -> 0xC6),
# as gdk-pixbuf's reference pictures do; pcxenc scales them as any sample
# of 31 levels, 24 * 255 / 31 -> 0xC5, as Pillow does: Pillow decodes TGA.
# Pillow reads 16-bit grey TIFF clipped to 255: GraphicsMagick decodes
# 16-bit files.
FILES = [
    # BMP: 8-bit RLE8, an 8-bit grey palette with a V5 header, 8-bit, 24-bit,
    # 32-bit top-down, 32-bit with a V5 header and alpha, a 56-byte V3 header
    # with bit fields (which Pillow refuses).
    (AL + "alexlogo.bmp", "pillow", True),
    (AL + "gradient1.bmp", "pillow", True),
    (GO + "colormap.bmp", "pillow", True),
    (AL + "fakeamp.bmp", "pillow", False),
    (GO + "yellow_rose-small.bmp", "pillow", False),
    (GO + "yellow_rose-small-v5.bmp", "pillow", False),
    (GDK + "test-images/reftests/mandatory-bitmasks.bmp",
     GDK + "test-images/reftests/mandatory-bitmasks.bmp.ref.png", False),
    # TGA: color-mapped, plain and RLE; 16-, 24- and 32-bit, plain and RLE;
    # grey 8-bit and grey with alpha; all four origins.
    (TGA + "cmap-8bpp-top-right.tga", "pillow", True),
    (TGA + "cmap-rle-8bpp-bottom-left.tga", "pillow", True),
    (TGA + "16bpp-bottom-right.tga", "pillow", False),
    (TGA + "24bpp-top-left.tga", "pillow", False),
    (TGA + "rle-24bpp-bottom-right.tga", "pillow", False),
    (TGA + "32bpp-top-right.tga", "pillow", False),
    (TGA + "rle-32bpp-bottom-left.tga", "pillow", False),
    (TGA + "gray-8bpp-top-left.tga", "pillow", False),
    (TGA + "gray-rle-8bpp-top-right.tga", "pillow", False),
    (TGA + "gray-rle-16bpp-bottom-right.tga", "pillow", False),
    (AL + "texture.tga", "pillow", False),
    (AL + "icon.tga", "pillow", False),
    (AL + "font.tga", "pillow", False),
    # TIFF: 1-bit fax pages (CCITT G3 and G4), PackBits, Deflate and none;
    # palette; 8- and 16-bit grey; 16-bit RGB; tiles; strips; LZW; RGBA
    # without RowsPerStrip; Deflate RGBA.
    (GO + "bw-gopher_ccittGroup3.tiff", GO + "bw-gopher.png", False),
    (GO + "bw-gopher_ccittGroup4.tiff", GO + "bw-gopher.png", False),
    (GO + "bw-packbits.tiff", GO + "bw-gopher.png", False),
    (GO + "bw-deflate.tiff", GO + "bw-gopher.png", False),
    (GO + "bw-uncompressed.tiff", GO + "bw-gopher.png", False),
    (GO + "video-001-paletted.tiff", "pillow", True),
    (GO + "video-001-gray.tiff", "pillow", False),
    (GO + "video-001-gray-16bit.tiff", "gm", False),
    (GO + "video-001-16bit.tiff", "gm", False),
    (GO + "video-001-tile-64x64.tiff", "gm", False),
    (GO + "video-001-strip-64.tiff", "gm", False),
    (GO + "blue-purple-pink.lzwcompressed.tiff", "gm", False),
    (GO + "no_rps.tiff", "pillow", False),
    (GDK + "dpi.tiff", "gm", False),
    # WebP: lossy (libwebp is the only decoder: Pillow's), lossy with alpha;
    # lossless against the packages' own pictures, with alpha, and with a
    # 2-, 4- and 256-color palette inside.
    (GO + "video-001.lossy.webp", "pillow", False),
    (GO + "yellow_rose.lossy.webp", "pillow", False),
    (GO + "yellow_rose.lossy-with-alpha.webp", "pillow", False),
    (GO + "blue-purple-pink.lossless.webp", GO + "blue-purple-pink.png", False),
    (GO + "tux.lossless.webp", GO + "tux.png", False),
    (GO + "gopher-doc.1bpp.lossless.webp", GO + "gopher-doc.1bpp.png", False),
    (GO + "gopher-doc.4bpp.lossless.webp", GO + "gopher-doc.4bpp.png", False),
    (GO + "gopher-doc.8bpp.lossless.webp", GO + "gopher-doc.8bpp.png", False),
    (AL + "mysha256x256.webp", AL + "mysha256x256.png", False),
    # PCX: 8-bit with the trailing palette (version 3 headers), 24-bit.
    (AL + "allegro.pcx", "pillow", True),
    (AL + "mysha.pcx", "pillow", True),
    (AL + "planet.pcx", "pillow", True),
    (AL + "mask.pcx", "pillow", False),
]

# Hostile files, kept by gdk-pixbuf's tests as crashers and overflows, and
# pcxenc's one line for each.
FAIL = GDK + "test-images/fail/"
MODIFIED = GDK + "test-images/randomly-modified/"
REFUSED = [
    (FAIL + "DoS.tga", "the input is not a PPM, PGM or PBM image (bad magic number)"),
    (FAIL + "androstanRezeptor.tga", "premature end of the TGA file"),
    (FAIL + "overflow.tga", "the input is not a PPM, PGM or PBM image (bad magic number)"),
    (FAIL + "empty-file.tga", "the input is empty"),
    (FAIL + "bug776694.bmp", "the image is 131168 pixels wide; a PCX file holds at most 65535"),
    (FAIL + "bug777315.bmp", "bad BMP file: a bit field mask whose bits are not contiguous"),
    (FAIL + "invalid.1.bmp",
     "bad BMP file: compression 255 with this bit count is not a layout pcxenc reads"),
    (FAIL + "bug780269.tif", "premature end of the TIFF file"),
    (MODIFIED + "bmp-line-overflow.bmp",
     "the image is 1073741825 pixels wide; a PCX file holds at most 65535"),
    (MODIFIED + "bug775242.bmp", "bad BMP file: a size beyond 2^31 - 1"),
    (MODIFIED + "decodecolormap.bmp", "bad BMP file: a palette of more than 256 colors"),
    (GDK + "cve-2015-4491.bmp",
     "the image is 1509949441 pixels high; a PCX file holds at most 65535"),
    (GDK + "test-images/reftests/colormap-too-small.tga",
     "bad TGA file: a pixel has index 211, beyond the color map"),
]


def skip(why):
    print(f"SKIPPED: the real files from Debian packages: {why}", file=sys.stderr)
    sys.exit(SKIP_STATUS)


def apt(*args):
    return subprocess.run(["apt-get", "-q", *args], capture_output=True, text=True)


def used_files(package):
    """The files of `package` that the tables name, as package/path."""
    paths = [p for p, _, _ in FILES] + [d for _, d, _ in FILES if "/" in d] + [
        p for p, _ in REFUSED]
    return sorted({p for p in paths if p.startswith(package + "/")})


def fetch(cache):
    """Unpacks each package into cache/<package>/, downloading it first
    unless it is there from an earlier run."""
    for package, version in PACKAGES.items():
        tree = os.path.join(cache, package)
        if os.path.isdir(tree):
            continue
        for old in glob.glob(os.path.join(cache, f"{package}_*.deb")):
            os.remove(old)
        r = subprocess.run(["apt-get", "-q", "download", f"{package}={version}"], cwd=cache,
                           capture_output=True, text=True)
        if r.returncode != 0 and "not found" in r.stderr:  # Debian moved on: the candidate
            print(f"debian_fixtures: {package} {version} is gone; taking the candidate",
                  file=sys.stderr)
            r = subprocess.run(["apt-get", "-q", "download", package], cwd=cache,
                               capture_output=True, text=True)
        if r.returncode != 0 and "Unable to locate" in r.stderr and os.geteuid() == 0:
            apt("update")  # no package lists yet, as on a fresh machine
            r = subprocess.run(["apt-get", "-q", "download", package], cwd=cache,
                               capture_output=True, text=True)
        if r.returncode != 0:
            message = (r.stderr.strip().splitlines() or ["apt-get download failed"])[-1]
            if "Unable to locate" in r.stderr:
                sys.exit(f"debian_fixtures: no package {package}: {message}")
            skip(f"Debian's registry is out of reach ({message})")
        debs = glob.glob(os.path.join(cache, f"{package}_*.deb"))
        part = os.path.join(cache, "unpacked.part")
        subprocess.run(["rm", "-rf", part], check=True)
        subprocess.run(["dpkg-deb", "-x", debs[0], part], check=True)
        # Only the files used stay; the tree appears whole or not at all.
        kept = tree + ".part"
        subprocess.run(["rm", "-rf", kept], check=True)
        for path in used_files(package):
            inside = path.split("/", 1)[1]
            os.makedirs(os.path.dirname(os.path.join(kept, inside)), exist_ok=True)
            os.rename(os.path.join(part, inside), os.path.join(kept, inside))
        os.rename(kept, tree)
        subprocess.run(["rm", "-rf", part], check=True)
        os.remove(debs[0])


def name_of(path):
    return os.path.splitext(os.path.basename(path))[0].replace(".", "_")


def rgba16_of(im):
    """16-bit big-endian RGBA samples of an 8-bit Pillow image."""
    return bytes(v for s in im.convert("RGBA").tobytes() for v in (s, s))


def expect(cache, out, path, decoder, indexed, manifest):
    full = os.path.join(cache, path)
    name = name_of(path)
    wide = False
    if decoder == "gm":
        rgba = subprocess.run(["gm", "convert", full, "-depth", "16", "rgba:-"], check=True,
                              capture_output=True).stdout
        with Image.open(full) as im:  # the header alone: the size and BitsPerSample
            cols, rows = im.size
            wide = 16 in (im.tag_v2.get(258) or ()) if im.format == "TIFF" else False
    else:
        im = Image.open(full if decoder == "pillow" else os.path.join(cache, decoder))
        cols, rows = im.size
        rgba = rgba16_of(im)
    assert len(rgba) == cols * rows * 8, (path, len(rgba))
    if indexed:
        im = Image.open(full)
        # Pillow shows a BMP whose palette is the grey ramp as grey, its
        # palette dropped: the ramp is the palette, the grey the index.
        if im.mode == "L":
            palette, indices = bytes(v for i in range(256) for v in (i, i, i)), im.tobytes()
        else:
            assert im.mode == "P", (path, im.mode)
            palette, indices = bytes(im.getpalette()), im.tobytes()
        with open(f"{out}/{name}.pal", "wb") as f:
            f.write(palette)
        with open(f"{out}/{name}.idx", "wb") as f:
            f.write(indices)
    alpha = any(rgba[i] != 255 for i in range(6, len(rgba), 8))
    with open(f"{out}/{name}.rgba", "wb") as f:
        f.write(rgba)
    manifest.append(f"{name} {full} {cols} {rows} {int(wide)} {int(indexed)} {int(alpha)}")


def main():
    cache, out = os.path.abspath(sys.argv[1]), sys.argv[2]
    os.makedirs(cache, exist_ok=True)
    # Test processes run side by side: one fetches, the others wait.
    with open(os.path.join(cache, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        fetch(cache)
    manifest = []
    for path, decoder, indexed in FILES:
        expect(cache, out, path, decoder, indexed, manifest)
    with open(f"{out}/manifest.txt", "w") as f:
        f.write("\n".join(manifest) + "\n")
    with open(f"{out}/refused.txt", "w") as f:
        f.write("".join(f"{os.path.join(cache, p)}\t{m}\n" for p, m in REFUSED))


if __name__ == "__main__":
    main()
