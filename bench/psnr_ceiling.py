#!/usr/bin/python3
"""How high plain PSNR can go with N colors and no dithering, to tell a
goal that no palette reaches from one that ours misses.

usage: bench/psnr_ceiling.py N PICTURE...   (PNG, PPM, JPEG: what Pillow reads)

For a picture whose pixels are all grey, the optimum among grey palettes,
exact: the best split of its histogram into N runs of levels, each run
taking its mean rounded to a level (dynamic programming). For any other,
the best of RESTARTS runs of k-means (k-means++ seeds, ITERATIONS steps,
each pixel weighing alike, colors rounded to levels at the end) on the
picture's distinct colors: a palette that good exists, so the ceiling is
at least that. Prints one line a picture: its name and the PSNR in dB.
"""
import sys

import numpy as np
from PIL import Image

RESTARTS = 6
ITERATIONS = 60


def psnr(mse):
    return 99.0 if mse == 0 else 10 * np.log10(255.0**2 / mse)


def grey_optimum(levels, n):
    """Least squared error of n grey levels for a histogram of 256 counts."""
    x = np.arange(256, dtype=np.float64)
    c0 = np.concatenate([[0], np.cumsum(levels)])
    c1 = np.concatenate([[0], np.cumsum(levels * x)])
    c2 = np.concatenate([[0], np.cumsum(levels * x * x)])

    def cost(i, j):  # levels i..j-1 mapped to their mean, rounded
        count = c0[j] - c0[i]
        if count == 0:
            return 0.0
        m = round((c1[j] - c1[i]) / count)
        return (c2[j] - c2[i]) - 2 * m * (c1[j] - c1[i]) + m * m * count

    best = np.full((n + 1, 257), np.inf)
    best[0, 0] = 0.0
    for k in range(1, n + 1):
        for j in range(k, 257):  # k runs need k levels at least
            best[k, j] = min(best[k - 1, i] + cost(i, j) for i in range(k - 1, j))
    return best[n, 256]


def kmeans_best(colors, weights, n, seed=0):
    """Least squared error (per pixel, summed over channels) found."""
    rng = np.random.RandomState(seed)
    total = weights.sum()
    best = np.inf
    for _ in range(RESTARTS):
        centers = [colors[rng.choice(len(colors), p=weights / total)]]
        nearest = ((colors - centers[0]) ** 2).sum(1)
        for _ in range(1, n):
            p = weights * nearest
            centers.append(colors[rng.choice(len(colors), p=p / p.sum())])
            nearest = np.minimum(nearest, ((colors - centers[-1]) ** 2).sum(1))
        centers = np.array(centers)
        for _ in range(ITERATIONS):
            group = ((colors[:, None, :] - centers[None, :, :]) ** 2).sum(2).argmin(1)
            for k in range(n):
                member = group == k
                if member.any():
                    w = weights[member]
                    centers[k] = (colors[member] * w[:, None]).sum(0) / w.sum()
        rounded = np.clip(np.round(centers), 0, 255)
        error = (((colors[:, None, :] - rounded[None, :, :]) ** 2).sum(2).min(1) * weights).sum()
        best = min(best, error / total)
    return best


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: psnr_ceiling.py N PICTURE...")
    n = int(sys.argv[1])
    for name in sys.argv[2:]:
        pixels = np.asarray(Image.open(name).convert("RGB")).reshape(-1, 3).astype(np.int64)
        if (pixels[:, 0] == pixels[:, 1]).all() and (pixels[:, 1] == pixels[:, 2]).all():
            levels = np.bincount(pixels[:, 0], minlength=256).astype(np.float64)
            mse = grey_optimum(levels, n) / len(pixels)  # the same in each channel
            how = "grey optimum"
        else:
            colors, counts = np.unique(pixels, axis=0, return_counts=True)
            mse = kmeans_best(colors.astype(np.float64), counts.astype(np.float64), n) / 3
            how = "k-means, best of %d" % RESTARTS
        print("%s %.2f dB (%s)" % (name, psnr(mse), how))


if __name__ == "__main__":
    main()
