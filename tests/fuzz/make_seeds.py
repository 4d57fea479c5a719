#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: small valid images of every
kind (P1-P6, 8- and 16-bit samples, comments, every layout's color count).
The convert corpus prefixes each with the five option bytes its target reads."""
import os
import random

here = os.path.dirname(os.path.abspath(__file__))
rng = random.Random(20261215)


def pixels(cols, rows, colors, maxval):
    pal = [(0, 0, 0)] + [tuple(rng.randint(0, maxval) for _ in range(3)) for _ in range(colors - 1)]
    return [pal[rng.randrange(len(pal))] for _ in range(cols * rows)]


def ppm(kind, cols, rows, maxval, colors, comment=False):
    head = f"P{kind}\n" + ("# seed\n" if comment else "") + f"{cols} {rows}\n"
    if kind not in (1, 4):
        head += f"{maxval}\n"
    px = pixels(cols, rows, colors, maxval)
    if kind in (2, 5, 1, 4):
        px = [(p[0],) for p in px]
    if kind == 1:
        px = [(p[0] & 1,) for p in px]
        return (head + " ".join(str(p[0]) for p in px) + "\n").encode()
    if kind in (2, 3):
        return (head + "\n".join(" ".join(map(str, p)) for p in px) + "\n").encode()
    if kind == 4:
        out = bytearray(head.encode())
        for y in range(rows):
            row = px[y * cols:(y + 1) * cols]
            for x in range(0, cols, 8):
                b = 0
                for k, p in enumerate(row[x:x + 8]):
                    b |= (p[0] & 1) << (7 - k)
                out.append(b)
        return bytes(out)
    out = bytearray(head.encode())
    for p in px:
        for v in p:
            out += v.to_bytes(2, "big") if maxval > 255 else bytes([v])
    return bytes(out)


seeds = {
    "p1": ppm(1, 9, 3, 1, 2),
    "p2": ppm(2, 5, 4, 255, 9),
    "p2_16bit": ppm(2, 3, 3, 4095, 5),
    "p3": ppm(3, 4, 4, 255, 20, comment=True),
    "p3_16bit": ppm(3, 3, 2, 65535, 4),
    "p4": ppm(4, 13, 3, 1, 2),
    "p5": ppm(5, 6, 5, 255, 12),
    "p5_16bit": ppm(5, 4, 3, 1000, 3),
    "p6_2colors": ppm(6, 17, 3, 255, 2),
    "p6_4colors": ppm(6, 7, 4, 255, 4),
    "p6_8colors": ppm(6, 9, 5, 255, 8),
    "p6_16colors": ppm(6, 8, 8, 255, 16),
    "p6_40colors": ppm(6, 10, 10, 255, 40),
    "p6_many": ppm(6, 20, 20, 255, 300),
    "p6_16bit": ppm(6, 5, 5, 65535, 30),
    "p6_maxval15": ppm(6, 6, 2, 15, 6, comment=True),
}

options = {"": b"\x00\xff\x7f\xff\x7f", "_24bit": b"\x01\xff\x7f\xff\x7f",
           "_packed": b"\x02\x00\x00\xff\xff"}
for name, data in seeds.items():
    with open(os.path.join(here, "corpus", "pixmap", name), "wb") as f:
        f.write(data)
    for suffix, prefix in options.items():
        with open(os.path.join(here, "corpus", "convert", name + suffix), "wb") as f:
            f.write(prefix + data)
