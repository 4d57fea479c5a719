// Choosing the palette: a variance-splitting cut of the color cube (one
// box a color, always splitting the box of largest squared error, each cut
// where it leaves the least error), then k-means passes with black held.
#include "nearest.h"

#include <cmath>
#include <cstring>

// Bits of a sample kept by the fine histogram the k-means passes work on:
// 64 levels an axis, 262144 cells of 16 bytes.
static const int FINE_BITS = 6;
static const int FINE_AXIS = 1 << FINE_BITS;
static const int FINE_CELLS = FINE_AXIS * FINE_AXIS * FINE_AXIS;
static const int FINE_SHIFT = 8 - FINE_BITS;
static const uint32_t FINE_OFFSET_MASK = (1u << FINE_SHIFT) - 1;

// Bits kept by the cube the cut works on: 32 levels an axis. Its tables of
// moments have one more row an axis, the zero row that lets a box's sums
// come from eight corners of the running sums.
static const int CUT_BITS = 5;
static const int CUT_AXIS = (1 << CUT_BITS) + 1;
static const int CUT_CELLS = CUT_AXIS * CUT_AXIS * CUT_AXIS;

// The fine histogram counts pixels and sums each sample's offset inside
// its cell (at most FINE_OFFSET_MASK) in 32 bits; counting no more than
// this many pixels keeps every cell from overflowing. Larger images are
// counted on every few rows.
static const int64_t FINE_PIXELS_MAX = 0xFFFFFFFFll / FINE_OFFSET_MASK;

// K-means passes stop when no color moves, or after this many. On four
// photographs, 16 passes gained at most 0.06 dB of PSNR over 8, and 4 lost
// up to 0.09 dB.
static const int KMEANS_PASSES_MAX = 8;

struct FineCell {
    uint32_t count;
    uint32_t red, green, blue; // sums of the samples' offsets in the cell
};

struct CutMoments {
    int64_t weight[CUT_CELLS];
    int64_t red[CUT_CELLS];
    int64_t green[CUT_CELLS];
    int64_t blue[CUT_CELLS];
    double square[CUT_CELLS]; // sum of r^2 + g^2 + b^2
};

// A box of the cut cube: lower bounds exclusive, upper bounds inclusive,
// in 1..32 (0 is the zero row).
struct CutBox {
    int low[3], high[3];
};

// Sums of one box.
struct BoxSums {
    int64_t weight, red, green, blue;
    double square;
};

static inline int cut_at(int r, int g, int b) { return (r * CUT_AXIS + g) * CUT_AXIS + b; }

// Sums of `box` from the running sums, by inclusion and exclusion of its
// eight corners.
static BoxSums box_sums(const CutMoments* m, const CutBox* box) {
    BoxSums s = {0, 0, 0, 0, 0.0};
    for (int corner = 0; corner < 8; corner++) {
        const int r = (corner & 4) ? box->high[0] : box->low[0];
        const int g = (corner & 2) ? box->high[1] : box->low[1];
        const int b = (corner & 1) ? box->high[2] : box->low[2];
        const int lows = !(corner & 4) + !(corner & 2) + !(corner & 1);
        const int at = cut_at(r, g, b);
        if (lows & 1) {
            s.weight -= m->weight[at];
            s.red -= m->red[at];
            s.green -= m->green[at];
            s.blue -= m->blue[at];
            s.square -= m->square[at];
        } else {
            s.weight += m->weight[at];
            s.red += m->red[at];
            s.green += m->green[at];
            s.blue += m->blue[at];
            s.square += m->square[at];
        }
    }
    return s;
}

// The squared length of a box's sum vector over its weight: the part of
// its squared error that splitting it can lower.
static double spread(const BoxSums* s) {
    const double r = static_cast<double>(s->red), g = static_cast<double>(s->green),
                 b = static_cast<double>(s->blue);
    return (r * r + g * g + b * b) / static_cast<double>(s->weight);
}

// The squared error of a box about its mean.
static double box_error(const CutMoments* m, const CutBox* box) {
    const BoxSums s = box_sums(m, box);
    if (s.weight == 0) return 0.0;
    return s.square - spread(&s);
}

// Splits `box` into itself and `*upper` where the two halves' errors sum
// least; returns false, changing nothing, when no cut leaves pixels on both
// sides.
static bool split_box(const CutMoments* m, CutBox* box, CutBox* upper) {
    const BoxSums whole = box_sums(m, box);
    double best = -1.0;
    int best_axis = -1, best_cut = 0;
    for (int axis = 0; axis < 3; axis++) {
        for (int cut = box->low[axis] + 1; cut < box->high[axis]; cut++) {
            CutBox half = *box;
            half.high[axis] = cut;
            const BoxSums lower = box_sums(m, &half);
            if (lower.weight == 0 || lower.weight == whole.weight) continue;
            const BoxSums rest = {whole.weight - lower.weight, whole.red - lower.red,
                                  whole.green - lower.green, whole.blue - lower.blue, 0.0};
            const double gain = spread(&lower) + spread(&rest);
            if (gain > best) {
                best = gain;
                best_axis = axis;
                best_cut = cut;
            }
        }
    }
    if (best_axis < 0) return false;
    *upper = *box;
    box->high[best_axis] = best_cut;
    upper->low[best_axis] = best_cut;
    return true;
}

// Turns per-cell sums into running sums over [1..r] x [1..g] x [1..b].
static void accumulate_moments(CutMoments* m) {
    for (int axis = 0; axis < 3; axis++) {
        const int step = axis == 0 ? CUT_AXIS * CUT_AXIS : axis == 1 ? CUT_AXIS : 1;
        for (int r = 1; r < CUT_AXIS; r++)
            for (int g = 1; g < CUT_AXIS; g++)
                for (int b = 1; b < CUT_AXIS; b++) {
                    const int at = cut_at(r, g, b);
                    m->weight[at] += m->weight[at - step];
                    m->red[at] += m->red[at - step];
                    m->green[at] += m->green[at - step];
                    m->blue[at] += m->blue[at - step];
                    m->square[at] += m->square[at - step];
                }
    }
}

// Counts the image into the fine histogram.
static void count_fine(PixelRows pixels, int cols, int rows, FineCell* fine) {
    memset(fine, 0, sizeof(FineCell) * FINE_CELLS);
    const int64_t total = static_cast<int64_t>(cols) * rows;
    const int row_step = static_cast<int>((total + FINE_PIXELS_MAX - 1) / FINE_PIXELS_MAX);
    for (int y = 0; y < rows; y += row_step) {
        const Pixel* row = pixels[y];
        for (int x = 0; x < cols; x++) {
            const uint32_t r = row[x].r, g = row[x].g, b = row[x].b;
            FineCell* cell = &fine[((r >> FINE_SHIFT) << (2 * FINE_BITS)) |
                                   ((g >> FINE_SHIFT) << FINE_BITS) | (b >> FINE_SHIFT)];
            cell->count++;
            cell->red += r & FINE_OFFSET_MASK;
            cell->green += g & FINE_OFFSET_MASK;
            cell->blue += b & FINE_OFFSET_MASK;
        }
    }
}

// Exact sums of a fine cell's samples, from its index and offset sums.
static void fine_sums(const FineCell* cell, int index, int64_t* r, int64_t* g, int64_t* b) {
    const int64_t n = cell->count;
    const int64_t base_r = static_cast<int64_t>(index >> (2 * FINE_BITS)) << FINE_SHIFT;
    const int64_t base_g = static_cast<int64_t>((index >> FINE_BITS) & (FINE_AXIS - 1))
                           << FINE_SHIFT;
    const int64_t base_b = static_cast<int64_t>(index & (FINE_AXIS - 1)) << FINE_SHIFT;
    *r = n * base_r + cell->red;
    *g = n * base_g + cell->green;
    *b = n * base_b + cell->blue;
}

// sum / n rounded to the nearest integer; n > 0, sum >= 0.
static int32_t rounded_mean(int64_t sum, int64_t n) {
    return static_cast<int32_t>((2 * sum + n) / (2 * n));
}

// Cuts the color cube into at most `boxes` boxes; writes their means to
// red/green/blue and returns how many there are.
static int cut_cube(const FineCell* fine, int boxes, int32_t* red, int32_t* green, int32_t* blue) {
    CutMoments* m = static_cast<CutMoments*>(img_alloc_row(1, sizeof(CutMoments)));
    memset(m, 0, sizeof(CutMoments));
    const int shift = FINE_BITS - CUT_BITS;
    for (int i = 0; i < FINE_CELLS; i++) {
        if (fine[i].count == 0) continue;
        int64_t r, g, b;
        fine_sums(&fine[i], i, &r, &g, &b);
        const int at = cut_at(((i >> (2 * FINE_BITS)) >> shift) + 1,
                              (((i >> FINE_BITS) & (FINE_AXIS - 1)) >> shift) + 1,
                              ((i & (FINE_AXIS - 1)) >> shift) + 1);
        const double n = fine[i].count;
        const double dr = static_cast<double>(r), dg = static_cast<double>(g),
                     db = static_cast<double>(b);
        m->weight[at] += fine[i].count;
        m->red[at] += r;
        m->green[at] += g;
        m->blue[at] += b;
        m->square[at] += (dr * dr + dg * dg + db * db) / n;
    }
    accumulate_moments(m);

    CutBox box[PALETTE_SIZE];
    double error[PALETTE_SIZE];
    box[0] = {{0, 0, 0}, {CUT_AXIS - 1, CUT_AXIS - 1, CUT_AXIS - 1}};
    error[0] = box_error(m, &box[0]);
    int count = 1;
    while (count < boxes) {
        int worst = -1;
        for (int i = 0; i < count; i++)
            if (error[i] > 0.0 && (worst < 0 || error[i] > error[worst])) worst = i;
        if (worst < 0) break;
        if (!split_box(m, &box[worst], &box[count])) {
            error[worst] = 0.0; // one cell: nothing left to cut
            continue;
        }
        error[worst] = box_error(m, &box[worst]);
        error[count] = box_error(m, &box[count]);
        count++;
    }
    int kept = 0;
    for (int i = 0; i < count; i++) {
        const BoxSums s = box_sums(m, &box[i]);
        if (s.weight == 0) continue;
        red[kept] = rounded_mean(s.red, s.weight);
        green[kept] = rounded_mean(s.green, s.weight);
        blue[kept] = rounded_mean(s.blue, s.weight);
        kept++;
    }
    img_free_row(m);
    return kept;
}

// Moves each color but the first to the mean of the fine cells nearest to
// it, pass after pass. Sets used[i] when color i is nearest to some cell.
static void refine(const FineCell* fine, int count, int32_t* red, int32_t* green, int32_t* blue,
                   bool* used) {
    NearestSearch* search = static_cast<NearestSearch*>(img_alloc_row(1, sizeof(NearestSearch)));
    int64_t weight[PALETTE_SIZE], sum_r[PALETTE_SIZE], sum_g[PALETTE_SIZE], sum_b[PALETTE_SIZE];
    for (int pass = 0; pass <= KMEANS_PASSES_MAX; pass++) {
        nearest_init(search, red, green, blue, count);
        for (int i = 0; i < count; i++) weight[i] = sum_r[i] = sum_g[i] = sum_b[i] = 0;
        for (int c = 0; c < FINE_CELLS; c++) {
            if (fine[c].count == 0) continue;
            int64_t r, g, b;
            fine_sums(&fine[c], c, &r, &g, &b);
            const int64_t n = fine[c].count;
            const int i =
                nearest_index(search, rounded_mean(r, n), rounded_mean(g, n), rounded_mean(b, n));
            weight[i] += n;
            sum_r[i] += r;
            sum_g[i] += g;
            sum_b[i] += b;
        }
        for (int i = 0; i < count; i++) used[i] = weight[i] > 0;
        if (pass == KMEANS_PASSES_MAX) break;
        bool moved = false;
        for (int i = 1; i < count; i++) {
            if (weight[i] == 0) continue;
            const int32_t r = rounded_mean(sum_r[i], weight[i]),
                          g = rounded_mean(sum_g[i], weight[i]),
                          b = rounded_mean(sum_b[i], weight[i]);
            moved = moved || r != red[i] || g != green[i] || b != blue[i];
            red[i] = r;
            green[i] = g;
            blue[i] = b;
        }
        if (!moved) break;
    }
    img_free_row(search);
}

// Keeps an image's own colors when they fit, black counted in as the
// color-mapped layouts count it; returns false when there are too many.
static bool take_exact_colors(PixelRows pixels, int cols, int rows, int max_colors,
                              ReducePalette* palette) {
    int count = 0;
    ColorHistogram histogram = img_compute_histogram(pixels, cols, rows, max_colors, &count);
    if (!histogram) return false;
    if (img_colors_with_black(histogram, count) > max_colors) {
        img_free_histogram(histogram);
        return false;
    }
    // Black joins only when there is room: count + 1 <= max_colors entries.
    img_add_black(histogram, &count);
    palette->count = count;
    for (int i = 0; i < count; i++) palette->colors[i] = histogram[i].color;
    img_free_histogram(histogram);
    return true;
}

// Error diffusion reproduces only the colors inside the palette's hull, and
// the refinement pulls the palette toward the middle of the image's colors:
// for a dithered picture the colors other than black move away from their
// mean by 1 + DITHER_SPREAD / sqrt(count). Measured on five photographs
// (blurred PSNR of the dithered result, mean over the photographs): +0.8 dB
// at 4 and at 16 colors, +0.4 dB at 64, +0.2 dB at 256; a constant of 0.2
// or 0.8 did worse at 16 and 256 colors.
static const double DITHER_SPREAD = 0.4;

static void spread_for_dither(int count, int32_t* red, int32_t* green, int32_t* blue,
                              const bool* used) {
    double mean[3] = {0, 0, 0};
    int n = 0;
    for (int i = 1; i < count; i++) {
        if (!used[i]) continue;
        mean[0] += red[i];
        mean[1] += green[i];
        mean[2] += blue[i];
        n++;
    }
    if (n < 2) return;
    const double factor = 1.0 + DITHER_SPREAD / std::sqrt(static_cast<double>(n + 1));
    int32_t* samples[3] = {red, green, blue};
    for (int c = 0; c < 3; c++) {
        mean[c] /= n;
        for (int i = 1; i < count; i++) {
            const double v = mean[c] + (samples[c][i] - mean[c]) * factor;
            samples[c][i] = v <= 0 ? 0 : v >= 255 ? 255 : static_cast<int32_t>(v + 0.5);
        }
    }
}

void reduce_choose_palette(PixelRows pixels, int cols, int rows, int max_colors, bool dither,
                           ReducePalette* palette) {
    if (max_colors < REDUCE_COLORS_MIN || max_colors > PALETTE_SIZE)
        img_error("%d colors asked for; the number must be from %d to %d", max_colors,
                  REDUCE_COLORS_MIN, PALETTE_SIZE);
    if (take_exact_colors(pixels, cols, rows, max_colors, palette)) return;

    FineCell* fine = static_cast<FineCell*>(img_alloc_row(FINE_CELLS, sizeof(FineCell)));
    count_fine(pixels, cols, rows, fine);

    // Black first and held; the cut places the others.
    int32_t red[PALETTE_SIZE], green[PALETTE_SIZE], blue[PALETTE_SIZE];
    red[0] = green[0] = blue[0] = 0;
    const int count = 1 + cut_cube(fine, max_colors - 1, red + 1, green + 1, blue + 1);
    bool used[PALETTE_SIZE];
    refine(fine, count, red, green, blue, used);
    img_free_row(fine);
    if (dither) spread_for_dither(count, red, green, blue, used);

    // Unused colors and repeats go; black stays whatever it serves.
    palette->count = 1;
    palette->colors[0] = {0, 0, 0};
    for (int i = 1; i < count; i++) {
        if (!used[i]) continue;
        const Pixel c = {static_cast<uint32_t>(red[i]), static_cast<uint32_t>(green[i]),
                         static_cast<uint32_t>(blue[i])};
        bool seen = false;
        for (int k = 0; k < palette->count && !seen; k++)
            seen = palette->colors[k].r == c.r && palette->colors[k].g == c.g &&
                   palette->colors[k].b == c.b;
        if (!seen) palette->colors[palette->count++] = c;
    }
}
