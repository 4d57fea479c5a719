// Choosing the palette: the picture's fills (and black, with two colors)
// held exactly, then a
// variance-splitting cut of the color cube for the other colors (one box a
// color, always splitting the box of largest squared error, each cut where
// it leaves the least error), placed again around a color seeded for each
// small far group of pixels, refined by k-means passes on a fine histogram,
// swaps out of local minima, and k-means passes on the pixels.
#include "nearest.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
// this many pixels keeps every cell from overflowing.
static const int64_t FINE_PIXELS_MAX = 0xFFFFFFFFll / FINE_OFFSET_MASK;

// K-means passes on the fine histogram stop when no color moves, or after
// this many. The passes on the sample's colors and the moves that follow
// (see COLOR_PASSES, MOVE_GAIN) carry on from here: on the 18 photographs
// of bench/reduce.sh, without the moves, 3 passes instead of 8 changed the
// mean PSNR over pngquant by -0.01 dB at 256 colors and +0.00 at 16, and
// saved about 3.4 ms on the 6 MP photograph of bench/reduce_speed.sh.
// Dithered with up to SWAP_COLORS_MAX colors, where there are no moves
// and the passes are cheap, KMEANS_PASSES_DITHERED_FEW: at 16 colors, the
// least blurred PSNR over pngquant +0.04 dB instead of -0.03.
static const int KMEANS_PASSES_MAX = 3;
static const int KMEANS_PASSES_DITHERED_FEW = 8;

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

static inline void add_to_fine(FineCell* fine, const Pixel& p) {
    FineCell* cell = &fine[((p.r >> FINE_SHIFT) << (2 * FINE_BITS)) |
                           ((p.g >> FINE_SHIFT) << FINE_BITS) | (p.b >> FINE_SHIFT)];
    cell->count++;
    cell->red += p.r & FINE_OFFSET_MASK;
    cell->green += p.g & FINE_OFFSET_MASK;
    cell->blue += p.b & FINE_OFFSET_MASK;
}

// Counts rows first, first + row_step, ... of the image into the fine
// histogram, zeroed by the caller. Two rows at a time, a pixel of each in
// turn: neighbours in a row often fall in one cell, and each count would
// wait for the one before it. On the 6 MP photograph of
// bench/reduce_speed.sh the count took 4.7 ms instead of 5.8 (medians of
// 10 runs).
static void count_fine(PixelRows pixels, int cols, int rows, int first, int row_step,
                       FineCell* fine) {
    for (int y = first; y < rows; y += 2 * row_step) {
        const Pixel* row = pixels[y];
        if (y + row_step >= rows) {
            for (int x = 0; x < cols; x++) add_to_fine(fine, row[x]);
            break;
        }
        const Pixel* next = pixels[y + row_step];
        for (int x = 0; x < cols; x++) {
            add_to_fine(fine, row[x]);
            add_to_fine(fine, next[x]);
        }
    }
}

// The fine histogram, zeroed by the caller, of colors counted with their
// pixels: `used` colors packed r << 16 | g << 8 | b, with their counts.
static void fine_from_colors(const uint32_t* color, const uint32_t* count, int used,
                             FineCell* fine) {
    for (int at = 0; at < used; at++) {
        const uint32_t c = color[at], n = count[at];
        const uint32_t r = c >> 16, g = (c >> 8) & 0xFF, b = c & 0xFF;
        FineCell* cell = &fine[((r >> FINE_SHIFT) << (2 * FINE_BITS)) |
                               ((g >> FINE_SHIFT) << FINE_BITS) | (b >> FINE_SHIFT)];
        cell->count += n;
        cell->red += n * (r & FINE_OFFSET_MASK);
        cell->green += n * (g & FINE_OFFSET_MASK);
        cell->blue += n * (b & FINE_OFFSET_MASK);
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

// A cell of the fine histogram that holds pixels: what the steps after the
// count work on, in cell order, instead of sweeping all FINE_CELLS cells
// (a photograph fills 5 to 10% of them).
struct FinePoint {
    int64_t n, r, g, b; // pixels, sums of their samples
    int32_t mr, mg, mb; // their mean, rounded
    int32_t cell;       // index in the fine histogram
    int32_t near2;      // squared distance from the mean to the nearest color of
                        // the last k-means assignment (see refine)
};

struct FineList {
    int count;
    FinePoint* points; // FINE_CELLS of room
};

// Lists the cells of `fine` that hold pixels, in cell order.
static void list_fine(const FineCell* fine, FineList* list) {
    list->count = 0;
    for (int c = 0; c < FINE_CELLS; c++) {
        if (fine[c].count == 0) continue;
        FinePoint* p = &list->points[list->count++];
        fine_sums(&fine[c], c, &p->r, &p->g, &p->b);
        p->n = fine[c].count;
        p->mr = rounded_mean(p->r, p->n);
        p->mg = rounded_mean(p->g, p->n);
        p->mb = rounded_mean(p->b, p->n);
        p->cell = c;
    }
}

// Cuts the color cube into at most `boxes` boxes; writes their means to
// red/green/blue and returns how many there are.
static int cut_cube(const FineList* fine, int boxes, int32_t* red, int32_t* green, int32_t* blue) {
    CutMoments* m = static_cast<CutMoments*>(img_alloc_row(1, sizeof(CutMoments)));
    memset(m, 0, sizeof(CutMoments));
    const int shift = FINE_BITS - CUT_BITS;
    for (int k = 0; k < fine->count; k++) {
        const FinePoint* p = &fine->points[k];
        const int i = p->cell;
        const int at = cut_at(((i >> (2 * FINE_BITS)) >> shift) + 1,
                              (((i >> FINE_BITS) & (FINE_AXIS - 1)) >> shift) + 1,
                              ((i & (FINE_AXIS - 1)) >> shift) + 1);
        const double n = static_cast<double>(p->n);
        const double dr = static_cast<double>(p->r), dg = static_cast<double>(p->g),
                     db = static_cast<double>(p->b);
        m->weight[at] += p->n;
        m->red[at] += p->r;
        m->green[at] += p->g;
        m->blue[at] += p->b;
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

// Fewer fine cells than this are assigned on one thread: starting a
// second costs more than it saves.
static const int REFINE_PARALLEL_POINTS = 4096;

// What a k-means pass adds up for each palette color: the pixels nearest
// to it and the sums of their samples, a set for each worker. Integer
// sums: the same totals whichever worker adds which pixels.
struct ColorSums {
    int64_t weight[PALETTE_SIZE], red[PALETTE_SIZE], green[PALETTE_SIZE], blue[PALETTE_SIZE];
};

static void clear_sums(ColorSums* s, int count) {
    for (int i = 0; i < count; i++) s->weight[i] = s->red[i] = s->green[i] = s->blue[i] = 0;
}

// `n` pixels of samples summing to r, g and b, nearest to color i.
static inline void add_to_sums(ColorSums* s, int i, int64_t n, int64_t r, int64_t g, int64_t b) {
    s->weight[i] += n;
    s->red[i] += r;
    s->green[i] += g;
    s->blue[i] += b;
}

// The sums of `workers` workers (each with a `sums` member) added up.
template <class Worker>
static void total_sums(const Worker* states, int workers, int count, ColorSums* total) {
    clear_sums(total, count);
    for (int k = 0; k < workers; k++)
        for (int i = 0; i < count; i++)
            add_to_sums(total, i, states[k].sums.weight[i], states[k].sums.red[i],
                        states[k].sums.green[i], states[k].sums.blue[i]);
}

// Moves each color but the first `held` that some pixel is nearest to onto
// the mean of those pixels. Returns whether any color moved.
static bool move_to_means(const ColorSums* total, int held, int count, int32_t* red, int32_t* green,
                          int32_t* blue) {
    bool moved = false;
    for (int i = held; i < count; i++) {
        if (total->weight[i] == 0) continue;
        const int32_t r = rounded_mean(total->red[i], total->weight[i]),
                      g = rounded_mean(total->green[i], total->weight[i]),
                      b = rounded_mean(total->blue[i], total->weight[i]);
        moved = moved || r != red[i] || g != green[i] || b != blue[i];
        red[i] = r;
        green[i] = g;
        blue[i] = b;
    }
    return moved;
}

// One worker's search and sums in a k-means pass on the fine cells.
struct AssignWorker {
    NearestSearch* search;
    int64_t error; // sum of pixels x squared distance to their color
    ColorSums sums;
};

struct AssignPass {
    const FineList* fine;
    const int32_t *red, *green, *blue;
    int count, tasks;
    AssignWorker* workers;
};

// Adds the cells of task `task`, a run of the list, each to the sums of
// its nearest color.
static void assign_task(void* context, int task, int worker) {
    const AssignPass* pass = static_cast<const AssignPass*>(context);
    AssignWorker* w = &pass->workers[worker];
    const int64_t n = pass->fine->count;
    const int begin = static_cast<int>(n * task / pass->tasks);
    const int end = static_cast<int>(n * (task + 1) / pass->tasks);
    const int32_t *red = pass->red, *green = pass->green, *blue = pass->blue;
    for (int k = begin; k < end; k++) {
        FinePoint* p = &pass->fine->points[k];
        const int32_t mr = p->mr, mg = p->mg, mb = p->mb;
        const int i = nearest_index(w->search, mr, mg, mb);
        p->near2 = (mr - red[i]) * (mr - red[i]) + (mg - green[i]) * (mg - green[i]) +
                   (mb - blue[i]) * (mb - blue[i]);
        w->error += p->n * p->near2;
        add_to_sums(&w->sums, i, p->n, p->r, p->g, p->b);
    }
}

// Moves each color but the first `held` to the mean of the fine cells
// nearest to it, pass after pass. Sets used[i] when color i is nearest to
// some cell. Returns the squared error of the last assignment.
static double refine(const FineList* fine, int count, int held, int32_t* red, int32_t* green,
                     int32_t* blue, bool* used, int passes_max = KMEANS_PASSES_MAX) {
    const int workers = fine->count >= REFINE_PARALLEL_POINTS ? img_worker_count() : 1;
    AssignWorker* states = static_cast<AssignWorker*>(img_alloc_row(workers, sizeof(AssignWorker)));
    for (int k = 0; k < workers; k++)
        states[k].search = static_cast<NearestSearch*>(img_alloc_row(1, sizeof(NearestSearch)));
    // A run of the list for each worker (tasks = workers): runs of cells
    // hold nearby colors, so the workers build few of the same search lists.
    AssignPass pass = {fine, red, green, blue, count, workers, states};
    int64_t error = 0;
    ColorSums total;
    for (int round = 0; round <= passes_max; round++) {
        for (int k = 0; k < workers; k++) {
            AssignWorker* w = &states[k];
            nearest_init(w->search, red, green, blue, count);
            w->error = 0;
            clear_sums(&w->sums, count);
        }
        img_run_tasks(pass.tasks, workers, assign_task, &pass);
        error = 0;
        for (int k = 0; k < workers; k++) error += states[k].error;
        total_sums(states, workers, count, &total);
        for (int i = 0; i < count; i++) used[i] = total.weight[i] > 0;
        if (round == passes_max) break;
        if (!move_to_means(&total, held, count, red, green, blue)) break;
    }
    for (int k = 0; k < workers; k++) img_free_row(states[k].search);
    img_free_row(states);
    return static_cast<double>(error);
}

static int distance2(int32_t r0, int32_t g0, int32_t b0, int32_t r1, int32_t g1, int32_t b1) {
    return (r0 - r1) * (r0 - r1) + (g0 - g1) * (g0 - g1) + (b0 - b1) * (b0 - b1);
}

// The index of the color nearest to (r, g, b) by brute force, and the
// squared distances to it and to the second nearest.
static int two_nearest(int count, const int32_t* red, const int32_t* green, const int32_t* blue,
                       int32_t r, int32_t g, int32_t b, int* d1, int* d2) {
    int first = 0;
    *d1 = *d2 = INT_MAX;
    for (int i = 0; i < count; i++) {
        const int d = distance2(r, g, b, red[i], green[i], blue[i]);
        if (d < *d1) {
            *d2 = *d1;
            *d1 = d;
            first = i;
        } else if (d < *d2) {
            *d2 = d;
        }
    }
    return first;
}

// The main axis of a covariance by power iteration, into axis[]; returns
// the variance along it, or 0 (axis[] unset) when there is none.
static double main_axis(const double cov[3][3], double* axis) {
    double v[3] = {1, 1, 1}, length = 0;
    for (int step = 0; step < 16; step++) {
        double next[3];
        for (int j = 0; j < 3; j++)
            next[j] = cov[j][0] * v[0] + cov[j][1] * v[1] + cov[j][2] * v[2];
        length = std::sqrt(next[0] * next[0] + next[1] * next[1] + next[2] * next[2]);
        if (!(length > 0)) return 0;
        for (int j = 0; j < 3; j++) v[j] = next[j] / length;
    }
    for (int j = 0; j < 3; j++) axis[j] = v[j];
    return length;
}

// The mean and main axis (power iteration on the covariance) of the fine
// cells nearest to color `group`; false when it has none.
static bool group_axis(const FineList* fine, int count, const int32_t* red, const int32_t* green,
                       const int32_t* blue, int group, double* mean, double* axis,
                       double* deviation) {
    double w = 0, sum[3] = {0, 0, 0}, square[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    for (int at = 0; at < fine->count; at++) {
        const FinePoint* p = &fine->points[at];
        const int64_t n = p->n;
        const int32_t m[3] = {p->mr, p->mg, p->mb};
        int d1, d2;
        if (two_nearest(count, red, green, blue, m[0], m[1], m[2], &d1, &d2) != group) continue;
        const double dn = static_cast<double>(n);
        w += dn;
        for (int j = 0; j < 3; j++) {
            sum[j] += dn * m[j];
            for (int k = 0; k < 3; k++) square[j][k] += dn * m[j] * m[k];
        }
    }
    if (w <= 0) return false;
    double cov[3][3];
    for (int j = 0; j < 3; j++) mean[j] = sum[j] / w;
    for (int j = 0; j < 3; j++)
        for (int k = 0; k < 3; k++) cov[j][k] = square[j][k] / w - mean[j] * mean[k];
    const double length = main_axis(cov, axis);
    if (!(length > 0)) return false;
    *deviation = std::sqrt(length); // the largest eigenvalue is the variance along the axis
    return true;
}

static int32_t to_sample(double v) {
    return v <= 0 ? 0 : v >= 255 ? 255 : static_cast<int32_t>(v + 0.5);
}

// K-means stops in the nearest local minimum. With few colors, the color
// that serves least is moved to split the group of largest error: each of
// the SWAP_CANDIDATES cheapest colors to remove (by what their cells lose
// going to their second nearest color) against each of the SWAP_CANDIDATES
// groups of largest error, split across its main axis; the best of these
// that lowers the error after k-means is kept, up to SWAP_ROUNDS times.
// Seeded details are never removed. Only for palettes of SWAP_COLORS_MAX
// colors or fewer, and not for dithering: the dithered coffee lost 1.1 dB
// of blurred PSNR with its swapped palette. Measured on 18 photographs at
// 16 colors without dithering: one candidate each gained 0.04 dB of PSNR
// on average for 15 ms more on a 6 MP photograph; two each 0.06 dB for
// 160 ms more.
static const int SWAP_COLORS_MAX = 64;
static const int SWAP_CANDIDATES = 1;
static const int SWAP_ROUNDS = 4;
// The two halves of a split group start this many deviations apart.
static const double SWAP_SPLIT = 0.8;

static double swap_colors(const FineList* fine, int count, int held, int kept, int32_t* red,
                          int32_t* green, int32_t* blue, bool* used, double error) {
    if (count > SWAP_COLORS_MAX || count - held < 2) return error;
    for (int round = 0; round < SWAP_ROUNDS; round++) {
        double removal[PALETTE_SIZE], cluster[PALETTE_SIZE];
        for (int i = 0; i < count; i++) removal[i] = cluster[i] = 0;
        for (int k = 0; k < fine->count; k++) {
            const FinePoint* p = &fine->points[k];
            const int64_t n = p->n;
            int d1, d2;
            const int first = two_nearest(count, red, green, blue, p->mr, p->mg, p->mb, &d1, &d2);
            removal[first] += static_cast<double>(n) * (d2 - d1);
            cluster[first] += static_cast<double>(n) * d1;
        }
        // The candidates, lowest index first among equals.
        int cheap[SWAP_CANDIDATES], large[SWAP_CANDIDATES];
        for (int k = 0; k < SWAP_CANDIDATES; k++) {
            cheap[k] = large[k] = -1;
            for (int i = held; i < count; i++) {
                bool taken = false;
                for (int j = 0; j < k; j++) taken = taken || cheap[j] == i || large[j] == i;
                if (taken) continue;
                if (i >= kept && (cheap[k] < 0 || removal[i] < removal[cheap[k]])) cheap[k] = i;
                if (large[k] < 0 || cluster[i] > cluster[large[k]]) large[k] = i;
            }
        }
        double best = error;
        int32_t best_r[PALETTE_SIZE], best_g[PALETTE_SIZE], best_b[PALETTE_SIZE];
        bool best_used[PALETTE_SIZE];
        for (int ks = 0; ks < SWAP_CANDIDATES; ks++) {
            double mean[3], axis[3], deviation;
            if (large[ks] < 0 ||
                !group_axis(fine, count, red, green, blue, large[ks], mean, axis, &deviation))
                continue;
            for (int kr = 0; kr < SWAP_CANDIDATES; kr++) {
                if (cheap[kr] < 0 || cheap[kr] == large[ks]) continue;
                int32_t r[PALETTE_SIZE], g[PALETTE_SIZE], b[PALETTE_SIZE];
                bool u[PALETTE_SIZE];
                std::copy(red, red + count, r);
                std::copy(green, green + count, g);
                std::copy(blue, blue + count, b);
                const double half = SWAP_SPLIT / 2 * deviation;
                r[large[ks]] = to_sample(mean[0] - half * axis[0]);
                g[large[ks]] = to_sample(mean[1] - half * axis[1]);
                b[large[ks]] = to_sample(mean[2] - half * axis[2]);
                r[cheap[kr]] = to_sample(mean[0] + half * axis[0]);
                g[cheap[kr]] = to_sample(mean[1] + half * axis[1]);
                b[cheap[kr]] = to_sample(mean[2] + half * axis[2]);
                const double e = refine(fine, count, held, r, g, b, u);
                if (e < best) {
                    best = e;
                    std::copy(r, r + count, best_r);
                    std::copy(g, g + count, best_g);
                    std::copy(b, b + count, best_b);
                    std::copy(u, u + count, best_used);
                }
            }
        }
        if (best >= error) break;
        error = best;
        std::copy(best_r, best_r + count, red);
        std::copy(best_g, best_g + count, green);
        std::copy(best_b, best_b + count, blue);
        std::copy(best_used, best_used + count, used);
    }
    return error;
}

// Flat colors. A pixel is flat when its eight neighbours have its color; a
// color with flat pixels on at least FLAT_SHARE_PERCENT of the picture is
// a fill (a sprite's body, a logo's field, a chart's bars) and is held in
// the palette exactly, so that the mapping can leave its inside untouched.
// With few colors a fill must also cover half of one color's fair share,
// 1 / (2 N) of the picture: at 2 colors, a dark backdrop covering 3% of a
// picture took the one free color and left all else black.
static const int FLAT_SHARE_PERCENT = 2;

// Flat pixels are counted by color in an open-addressing table. A photograph
// has few flat pixels, flat art a few thousand colors at most; once the
// table is three quarters full, further colors are not counted (they could
// not reach the share before the table filled anyway only in pictures of
// thousands of small fills, where none is large).
static const int FLAT_TABLE_BITS = 14;
static const int FLAT_TABLE_SIZE = 1 << FLAT_TABLE_BITS;
static const int FLAT_TABLE_FILL_MAX = FLAT_TABLE_SIZE / 4 * 3;
static const uint32_t FLAT_EMPTY = 0xFFFFFFFF;

// A fill closer than this to a larger one is a band of a gradient painted
// flat (a dark sky in steps of one level): holding each band would spend
// the palette on near repeats. It is left to the cut.
static const int FLAT_NEAR = 12;

struct FlatEntry {
    uint32_t color; // r << 16 | g << 8 | b, or FLAT_EMPTY
    uint32_t count; // a picture has at most 65535^2 pixels: fits
};

struct FlatTable {
    int used;
    FlatEntry entries[FLAT_TABLE_SIZE];
};

static inline bool same_color(const Pixel& a, const Pixel& b) {
    return a.r == b.r && a.g == b.g && a.b == b.b;
}

static inline uint32_t pack(const Pixel& p) { return p.r << 16 | p.g << 8 | p.b; }

static void flat_add(FlatTable* table, uint32_t color, uint32_t n) {
    uint32_t at = (color * 2654435761u) >> (32 - FLAT_TABLE_BITS);
    for (;;) {
        FlatEntry* e = &table->entries[at];
        if (e->color == color) {
            e->count += n;
            return;
        }
        if (e->color == FLAT_EMPTY) {
            if (table->used >= FLAT_TABLE_FILL_MAX) return;
            *e = {color, n};
            table->used++;
            return;
        }
        at = (at + 1) & (FLAT_TABLE_SIZE - 1);
    }
}

// An empty table, allocated (the caller frees it).
static FlatTable* new_flat_table(void) {
    FlatTable* table = static_cast<FlatTable*>(img_alloc_row(1, sizeof(FlatTable)));
    table->used = 0;
    for (FlatEntry& e : table->entries) e = {FLAT_EMPTY, 0};
    return table;
}

// Counts into `table` the flat pixels of rows first, first + row_step, ...
// by color. Row 0 has no row above: looked at from first = 0, it is
// skipped.
static void count_flat_rows(PixelRows pixels, int cols, int rows, int first, int row_step,
                            FlatTable* table) {
    if (cols < 3 || rows < 3) return;
    for (int y = first < 1 ? first + row_step : first; y + 1 < rows; y += row_step) {
        const Pixel *up = pixels[y - 1], *row = pixels[y], *down = pixels[y + 1];
        uint32_t run_color = FLAT_EMPTY, run = 0; // flat pixels of one color in a row
        // Colors packed into one word: the row's three in a sliding window,
        // the rows above and below only where the row has three equal.
        uint32_t left = pack(row[0]), middle = pack(row[1]);
        for (int x = 1; x + 1 < cols; x++) {
            const uint32_t right = pack(row[x + 1]);
            const bool run3 = ((left ^ middle) | (middle ^ right)) == 0;
            left = middle;
            const uint32_t color = middle;
            middle = right;
            if (!run3) continue;
            const Pixel& p = row[x];
            if (!same_color(up[x], p) || !same_color(down[x], p) || !same_color(up[x - 1], p) ||
                !same_color(up[x + 1], p) || !same_color(down[x - 1], p) ||
                !same_color(down[x + 1], p))
                continue;
            if (color != run_color) {
                if (run > 0) flat_add(table, run_color, run);
                run_color = color;
                run = 0;
            }
            run++;
        }
        if (run > 0) flat_add(table, run_color, run);
    }
}

// The fills of a picture for a palette of `limit` colors, from the flat
// pixels counted in `table` on rows first, first + row_step, ... (first <
// row_step): at most `limit`, most flat pixels first (then lowest packed
// color), written to flat[] with their flat pixel counts on those rows;
// returns how many.
static int pick_flat_colors(const FlatTable* table, int cols, int rows, int first, int row_step,
                            int limit, Pixel* flat, int64_t* flat_count) {
    // The shares are of the pixels on the rows looked at.
    const int64_t total = static_cast<int64_t>(cols) * ((rows - first - 1) / row_step + 1);
    const int64_t least = std::max<int64_t>(
        {1, total * FLAT_SHARE_PERCENT / 100, total / (2 * static_cast<int64_t>(limit))});
    if (cols < 3 || rows < 3 || limit <= 0) return 0;
    int found = 0;
    for (const FlatEntry& e : table->entries) {
        if (e.color == FLAT_EMPTY || e.count < least) continue;
        // Insertion in order: most pixels first, then the lowest color.
        int at = found < limit ? found++ : limit;
        const Pixel c = {e.color >> 16, (e.color >> 8) & 0xFF, e.color & 0xFF};
        auto before = [&](int k) {
            const uint32_t other = flat[k].r << 16 | flat[k].g << 8 | flat[k].b;
            return flat_count[k] > e.count || (flat_count[k] == e.count && other < e.color);
        };
        while (at > 0 && !before(at - 1)) {
            if (at < limit) {
                flat[at] = flat[at - 1];
                flat_count[at] = flat_count[at - 1];
            }
            at--;
        }
        if (at < limit) {
            flat[at] = c;
            flat_count[at] = e.count;
        }
    }
    return found;
}

// Takes `n` pixels of color `c` out of the fine histogram.
static void remove_from_fine(FineCell* fine, const Pixel& c, int64_t n) {
    FineCell* cell = &fine[((c.r >> FINE_SHIFT) << (2 * FINE_BITS)) |
                           ((c.g >> FINE_SHIFT) << FINE_BITS) | (c.b >> FINE_SHIFT)];
    const uint32_t k = static_cast<uint32_t>(std::min<int64_t>(n, cell->count));
    cell->count -= k;
    cell->red -= k * (c.r & FINE_OFFSET_MASK);
    cell->green -= k * (c.g & FINE_OFFSET_MASK);
    cell->blue -= k * (c.b & FINE_OFFSET_MASK);
}

// Small details. The cut and k-means spend colors where the squared error
// is, so a few dozen pixels of a color far from all the rest (an eye, a
// warning light, a signature) lose it to the large areas. After the first
// palette, the largest group of fine cells farther than OUTLIER_FAR_STEPS
// times the palette's typical spacing (and OUTLIER_FAR_MIN at least) from
// every palette color, if it has OUTLIER_PIXELS_MIN pixels, gets a color of
// its own, held; one such color for every OUTLIER_COLORS_PER colors asked.
static const double OUTLIER_FAR_STEPS = 3.0;
static const double OUTLIER_FAR_MIN = 48.0;
static const int64_t OUTLIER_PIXELS_MIN = 24;
static const int OUTLIER_COLORS_PER = 16;
// Fewer colors than this keep their slots for the large areas.
static const int OUTLIER_COLORS_LEAST = 8;

// The median distance from a color to its nearest other one.
static double median_spacing(int count, const int32_t* red, const int32_t* green,
                             const int32_t* blue) {
    if (count < 2) return 255.0;
    double nearest[PALETTE_SIZE];
    for (int i = 0; i < count; i++) {
        int best = INT32_MAX;
        for (int j = 0; j < count; j++)
            if (j != i)
                best =
                    std::min(best, distance2(red[i], green[i], blue[i], red[j], green[j], blue[j]));
        nearest[i] = std::sqrt(static_cast<double>(best));
    }
    std::sort(nearest, nearest + count);
    return nearest[(count - 1) / 2];
}

// Appends to red/green/blue (from index `count`) at most `slots` colors of
// small far groups; returns how many.
static int find_outliers(const FineList* fine, int count, int slots, int32_t* red, int32_t* green,
                         int32_t* blue) {
    const double far =
        std::max(OUTLIER_FAR_MIN, OUTLIER_FAR_STEPS * median_spacing(count, red, green, blue));
    const int far2 = static_cast<int>(far * far);
    NearestSearch* search = static_cast<NearestSearch*>(img_alloc_row(1, sizeof(NearestSearch)));
    int added = 0;
    while (added < slots) {
        nearest_init(search, red, green, blue, count + added);
        // A cell's distance to the nearest color: at first that of refine's
        // last assignment, made with these colors.
        const auto near2 = [&](const FinePoint* p) {
            if (added == 0) return p->near2;
            const int i = nearest_index(search, p->mr, p->mg, p->mb);
            return distance2(p->mr, p->mg, p->mb, red[i], green[i], blue[i]);
        };
        // The far cell with the most pixels.
        const FinePoint* best = nullptr;
        for (int k = 0; k < fine->count; k++) {
            const FinePoint* p = &fine->points[k];
            if (best && p->n <= best->n) continue;
            if (near2(p) > far2) best = p;
        }
        if (!best) break;
        // Its group: the far cells within half the far distance of it.
        const int32_t cr = best->mr, cg = best->mg, cb = best->mb;
        const int group2 = far2 / 4;
        int64_t n = 0, sr = 0, sg = 0, sb = 0;
        for (int k = 0; k < fine->count; k++) {
            const FinePoint* p = &fine->points[k];
            if (distance2(p->mr, p->mg, p->mb, cr, cg, cb) > group2 || near2(p) <= far2) continue;
            n += p->n;
            sr += p->r;
            sg += p->g;
            sb += p->b;
        }
        if (n < OUTLIER_PIXELS_MIN) break;
        red[count + added] = rounded_mean(sr, n);
        green[count + added] = rounded_mean(sg, n);
        blue[count + added] = rounded_mean(sb, n);
        added++;
    }
    img_free_row(search);
    return added;
}

// K-means passes over the pixels themselves: the fine histogram's cells
// are 4 levels wide, coarse against the spacing of 256 colors. Each pass
// visits every row of a picture up to PIXEL_PASS_SAMPLE pixels, every few
// rows of a larger one. Measured on 17 photographs: +0.2 dB of PSNR at
// 256 colors on average, +0.03 dB at 16.
static const int PIXEL_PASSES = 3;
static const int64_t PIXEL_PASS_SAMPLE = 1 << 19;
// One row of the widest picture and the sample stay far below the limit.
static_assert(PIXEL_PASS_SAMPLE + 65535 <= FINE_PIXELS_MAX, "the fine histogram overflows");

// Over the sample's colors (when they were counted), the passes keep the
// palette's places in steps of 1 / PLACE_STEPS of a level and round them
// only at the end. Rounded after each pass, a color whose mean lies less
// than half a level away stays where it is, and so do the pixels nearest
// to it: k-means stops short. COLOR_PASSES passes, the first with the
// search's lists, the others among the PLACE_NEIGHBOURS places nearest to
// the one a color went to before (a color's nearest place moves from one
// to a near one), and only for the colors whose margin is used up (see
// color_pass_task); the moves follow (see MOVE_GAIN). Measured on the 18
// photographs of bench/reduce.sh, mean PSNR over pngquant without
// dithering, before the moves: at 256 colors +0.11 dB with three passes on
// rounded colors, +0.20 with eight on places, +0.23 with sixteen; at 16
// colors +0.31 and +0.32 (three rounded, eight on places). With the moves,
// four passes before them did as well as eight (+0.303 against +0.308 dB
// at 256 colors). A palette of up to SWAP_COLORS_MAX colors gets
// COLOR_PASSES_FEW: its places have further to go. At 16 colors, twelve
// passes instead of four: without dithering, mean +0.33 dB over pngquant
// instead of +0.32 (the least +0.04 instead of +0.02; the 6 MP motorcycle
// +0.19 instead of -0.07); dithered, the least +0.04 instead of -0.06.
static const int PLACE_STEPS = 8;
static const int COLOR_PASSES = 4;
static const int COLOR_PASSES_FEW = 12;
static const int PLACE_NEIGHBOURS = 8;
// A margin is kept no larger than this many levels, so that a pixel is
// looked at again once the places have moved that far.
static const float MARGIN_MAX = 2.0f;
// Added to how far a place moved: float rounding stays on the safe side.
static const float MOVED_ROUNDING = 1e-3f;
// Farther than any two colors in steps: the next place when there is none.
static const float MARGIN_INFINITY = 1e30f;
// Runs of the sample's colors a worker takes in each pass: the colors that
// need a search bunch up in parts of the cube, so that with one run a
// worker one may wait for the other. The whole conversion of the 6 MP
// photograph, -colors 256 -nodither, took 62.6 ms with four and 62.9 with
// one (medians of 30 alternating runs): within the noise.
static const int COLOR_PASS_RUNS = 4;

// K-means settles in the nearest local minimum: a place may serve a few
// colors that its neighbours would serve almost as well while a group
// beside it spans a wide range. After the passes, the places that cost
// least to give up (what their colors lose going to the next nearest) move
// to split the groups that would gain most (weight times variance along
// the main axis), pair by pair while MOVE_GAIN times the gain exceeds the
// cost, at most MOVE_PAIRS_MAX pairs a round; MOVE_PASSES passes follow,
// and a round is kept only when the error falls, up to MOVE_ROUNDS_MAX
// rounds. Places of held fills and seeded details never move. Measured on
// the 18 photographs of bench/reduce.sh, PSNR over pngquant: without
// dithering at 256 colors, mean +0.19 dB without moves, +0.27 with one
// round of 16 pairs taken by error alone, +0.31 with three rounds by the
// gain (two rounds +0.29, three passes a round +0.30); 16 colors +0.32
// before and after. Not for dithering: a place that serves few colors may
// be one that the dithering mixes with others to reach the picture's
// extremes. At 16 colors the dithered coffee lost 1.3 dB of blurred PSNR
// with the moves (the dandelion gained 0.6); at 256 colors the mean over
// pngquant was +1.78 dB with them and +1.72 without, but on the 6 MP
// photograph of bench/reduce_speed.sh they took 8.7 ms more of the palette
// choice and 1.7 ms more of the dithering (bench/reduce_tool -time,
// medians of 12 runs).
static const int MOVE_ROUNDS_MAX = 3;
static const int MOVE_PAIRS_MAX = 16;
static const int MOVE_PASSES = 4;
static const double MOVE_GAIN = 1.2;

// The colors of the passes' sample, counted once beside the fine
// histogram: each pass then looks up each color once instead of each
// pixel, for the same sums. The 512K pixels of a 6 MP photograph's sample
// held 70K colors; of the 18 photographs, 28K to 219K. The table has
// 1 << SAMPLE_COLOR_BITS_MAX slots (2 MB), at most three quarters used: a
// sample of more colors is passed over pixel by pixel. A smaller sample
// gets twice as many slots as it has pixels (a few kilobytes for the
// fuzzers' pictures), never full.
static const int SAMPLE_COLOR_BITS_MAX = 18;

// A slot of the table: a color and its count side by side, so that a
// lookup waits for memory once.
struct SampleSlot {
    uint32_t color; // r << 16 | g << 8 | b
    uint32_t count; // pixels; 0 for an empty slot
};

// The table the colors are counted in, freed once they are listed.
struct SampleColorTable {
    int bits; // 1 << bits slots
    int most; // colors it may hold: three quarters of its slots
    SampleSlot* slots;
};

// The sample's colors listed by search cell, `used` of them, so that a run
// of the list falls in few cells: each worker builds the search lists of
// its own runs.
struct SampleColors {
    int used; // colors, or -1: too many
    uint32_t* listed_color;
    uint32_t* listed_count;
};

// Lists the counted colors by search cell (a counting sort); the table's
// slots are left out of order.
static void list_sample_colors(SampleColorTable* table, SampleColors* colors) {
    colors->listed_color = nullptr;
    colors->listed_count = nullptr;
    if (colors->used <= 0) return;
    colors->listed_color = static_cast<uint32_t*>(img_alloc_row(colors->used, sizeof(uint32_t)));
    colors->listed_count = static_cast<uint32_t*>(img_alloc_row(colors->used, sizeof(uint32_t)));
    int* start = static_cast<int*>(img_alloc_row(NEAREST_CELLS + 1, sizeof(int)));
    memset(start, 0, sizeof(int) * (NEAREST_CELLS + 1));
    auto cell_of = [](uint32_t c) {
        const int shift = 8 - NEAREST_CELL_BITS;
        return static_cast<int>((((c >> 16) >> shift) << (2 * NEAREST_CELL_BITS)) |
                                ((((c >> 8) & 0xFF) >> shift) << NEAREST_CELL_BITS) |
                                ((c & 0xFF) >> shift));
    };
    // The used slots first, moved to the front of the table in their order
    // without a branch: about one slot in four is used, and a test of each
    // would be guessed wrong often. The table's listing took 2.3 ms on the
    // 6 MP photograph of bench/reduce_speed.sh with two passes over all
    // its slots.
    SampleSlot* slots = table->slots;
    int used = 0;
    for (int at = 0; at < 1 << table->bits; at++) {
        slots[used] = slots[at];
        used += slots[at].count != 0;
    }
    for (int at = 0; at < used; at++) start[cell_of(slots[at].color) + 1]++;
    for (int c = 0; c < NEAREST_CELLS; c++) start[c + 1] += start[c];
    for (int at = 0; at < used; at++) {
        const int k = start[cell_of(slots[at].color)]++;
        colors->listed_color[k] = slots[at].color;
        colors->listed_count[k] = slots[at].count;
    }
    img_free_row(start);
}

// The rows of the passes' sample: first, first + step, ...
static void pixel_sample_rows(int cols, int rows, int* first, int* step) {
    const int64_t total = static_cast<int64_t>(cols) * rows;
    *step = static_cast<int>((total + PIXEL_PASS_SAMPLE - 1) / PIXEL_PASS_SAMPLE);
    *first = *step / 2;
}

// How many pixels ahead the count of the sample's colors asks for the
// slots it will look at.
static const int SAMPLE_PREFETCH_AHEAD = 8;

// Counts the colors of the passes' sample into `colors`.
static void count_sample_colors(PixelRows pixels, int cols, int rows, SampleColorTable* table,
                                SampleColors* colors) {
    int first, step;
    pixel_sample_rows(cols, rows, &first, &step);
    const int64_t sampled = static_cast<int64_t>(cols) * ((rows - first - 1) / step + 1);
    table->bits = 1;
    while (table->bits < SAMPLE_COLOR_BITS_MAX && (int64_t{1} << table->bits) < 2 * sampled)
        table->bits++;
    const int slots = 1 << table->bits;
    table->most = slots / 4 * 3;
    table->slots = static_cast<SampleSlot*>(img_alloc_row(slots, sizeof(SampleSlot)));
    memset(table->slots, 0, sizeof(SampleSlot) * static_cast<size_t>(slots));
    colors->used = 0;
    auto home = [&](const Pixel& p) { // the slot a pixel's color is looked for from
        return ((p.r << 16 | p.g << 8 | p.b) * 2654435761u) >> (32 - table->bits);
    };
    // Adds a pixel; false when the table is full.
    auto add = [&](const Pixel& p) {
        const uint32_t color = p.r << 16 | p.g << 8 | p.b;
        uint32_t at = home(p);
        while (table->slots[at].count != 0 && table->slots[at].color != color)
            at = (at + 1) & static_cast<uint32_t>(slots - 1);
        if (table->slots[at].count == 0) {
            if (colors->used == table->most) return false;
            colors->used++;
            table->slots[at].color = color;
        }
        table->slots[at].count++;
        return true;
    };
    // Two rows at a time, as count_fine does and for its reason, with the
    // slots of the pixels SAMPLE_PREFETCH_AHEAD further on asked for ahead.
    // On the same photograph: 5.2 ms instead of 6.35 (medians of 10 runs).
    // The counts are the same whatever the order.
    for (int y = first; y < rows; y += 2 * step) {
        const Pixel* row = pixels[y];
        const Pixel* next = y + step < rows ? pixels[y + step] : row;
        const bool two = y + step < rows;
        for (int x = 0; x < cols; x++) {
            if (x + SAMPLE_PREFETCH_AHEAD < cols) {
                __builtin_prefetch(&table->slots[home(row[x + SAMPLE_PREFETCH_AHEAD])]);
                __builtin_prefetch(&table->slots[home(next[x + SAMPLE_PREFETCH_AHEAD])]);
            }
            if (!add(row[x]) || (two && !add(next[x]))) {
                colors->used = -1;
                return;
            }
        }
    }
}

// Sampled rows a task of a pass on the pixels takes.
static const int PIXEL_TASK_ROWS = 8;
// A sample of fewer pixels is looked at on one thread.
static const int64_t PIXEL_PARALLEL_PIXELS = 1 << 16;

// One worker's state and sums in a pass on the pixels.
struct PixelPassWorker {
    NearestSearch* search;
    NearestCache* cache;
    NearestGroups* groups;
    ColorSums sums;
};

struct PixelPass {
    PixelRows pixels;
    int cols, rows, first, row_step;
    PixelPassWorker* workers;
};

// Adds the sampled rows of task `task` to the worker's sums, each pixel to
// the color nearest to it.
static void pixel_pass_task(void* context, int task, int worker) {
    const PixelPass* pass = static_cast<const PixelPass*>(context);
    PixelPassWorker* w = &pass->workers[worker];
    const int begin = pass->first + task * PIXEL_TASK_ROWS * pass->row_step;
    const int end = std::min(pass->rows, begin + PIXEL_TASK_ROWS * pass->row_step);
    for (int y = begin; y < end; y += pass->row_step) {
        const Pixel* row = pass->pixels[y];
        uint32_t last_r = UINT32_MAX, last_g = 0, last_b = 0;
        int i = 0;
        for (int x = 0; x < pass->cols; x++) {
            const uint32_t r = row[x].r, g = row[x].g, b = row[x].b;
            if (r != last_r || g != last_g || b != last_b) {
                last_r = r;
                last_g = g;
                last_b = b;
                i = nearest_index_cached(w->groups, w->cache, static_cast<int>(r),
                                         static_cast<int>(g), static_cast<int>(b));
            }
            add_to_sums(&w->sums, i, 1, r, g, b);
        }
    }
}

// Passes over the sampled rows' pixels, when their colors could not be
// counted: each color moves to the rounded mean of the pixels nearest to it.
static void refine_on_rows(PixelPass* pass, int workers, int tasks, int count, int held,
                           int32_t* red, int32_t* green, int32_t* blue) {
    PixelPassWorker* states = pass->workers;
    for (int round = 0; round < PIXEL_PASSES; round++) {
        for (int k = 0; k < workers; k++) {
            PixelPassWorker* w = &states[k];
            nearest_init(w->search, red, green, blue, count);
            nearest_init_groups(w->groups, w->search);
            nearest_clear_cache(w->cache);
            clear_sums(&w->sums, count);
        }
        img_run_tasks(tasks, workers, pixel_pass_task, pass);
        ColorSums total;
        total_sums(states, workers, count, &total);
        if (!move_to_means(&total, held, count, red, green, blue)) break;
    }
}

// A place's neighbours: the PLACE_NEIGHBOURS places nearest to it, itself
// first, nearer first; their places side by side, in steps.
struct alignas(16) PlaceNeighbours {
    float red[PLACE_NEIGHBOURS], green[PLACE_NEIGHBOURS], blue[PLACE_NEIGHBOURS];
    uint8_t index[PLACE_NEIGHBOURS];
};

// What a pass over the sample's colors shares with its tasks.
struct ColorPass {
    const SampleColors* colors;
    int tasks;
    PixelPassWorker* workers;
    bool first; // the first pass: every color is searched for with the lists
    // For each place: its neighbours, how far it moved in the pass before
    // (in levels), and the most any of its neighbours moved.
    const PlaceNeighbours* neighbours;
    const float* moved;
    const float* moved_near;
    // For each of the sample's colors: the place it went to in the pass
    // before, and its margin.
    uint8_t* owner;
    float* margin;
    struct GroupMeasure* measures; // one for each worker (see measure_task)
};

// What a measuring pass adds up for each place's group, in whole numbers so
// that the sums do not depend on which worker took which run: the squared
// distances of its colors (in steps), what they would add going to their
// next nearest place, and their second moments (in levels).
struct GroupMeasure {
    int64_t error[PALETTE_SIZE], removal[PALETTE_SIZE];
    int64_t rr[PALETTE_SIZE], gg[PALETTE_SIZE], bb[PALETTE_SIZE];
    int64_t rg[PALETTE_SIZE], rb[PALETTE_SIZE], gb[PALETTE_SIZE];
};

// Of the neighbours `set`, the lane of the one nearest to the color at
// (pr, pg, pb) in steps, the nearer to their place among equals; sets
// *best_out to its squared distance and *next_out to that of the next of
// them (the same for a tie). Distances in steps are whole numbers below
// 2^24, exact as floats.
static inline int nearest_two(const PlaceNeighbours* set, float pr, float pg, float pb,
                              float* best_out, float* next_out) {
    static_assert(PLACE_NEIGHBOURS == 8, "the search takes two vectors of four");
    float best, next;
    int at;
#if defined(__SSE2__)
    // Both halves at once; the least by halving, the first lane holding it
    // from the mask of equals, the next with those lanes set far away.
    __m128 d[2];
    for (int h = 0; h < 2; h++) {
        const __m128 dr = _mm_sub_ps(_mm_set1_ps(pr), _mm_load_ps(set->red + 4 * h));
        const __m128 dg = _mm_sub_ps(_mm_set1_ps(pg), _mm_load_ps(set->green + 4 * h));
        const __m128 db = _mm_sub_ps(_mm_set1_ps(pb), _mm_load_ps(set->blue + 4 * h));
        d[h] = _mm_add_ps(_mm_add_ps(_mm_mul_ps(dr, dr), _mm_mul_ps(dg, dg)), _mm_mul_ps(db, db));
    }
    __m128 m = _mm_min_ps(d[0], d[1]);
    m = _mm_min_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(2, 3, 0, 1)));
    m = _mm_min_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 0, 3, 2)));
    const __m128 equal0 = _mm_cmpeq_ps(d[0], m), equal1 = _mm_cmpeq_ps(d[1], m);
    const int equal = _mm_movemask_ps(equal0) | _mm_movemask_ps(equal1) << 4;
    at = __builtin_ctz(static_cast<unsigned>(equal));
    const __m128 far = _mm_set1_ps(MARGIN_INFINITY);
    __m128 n = _mm_min_ps(_mm_or_ps(_mm_andnot_ps(equal0, d[0]), _mm_and_ps(equal0, far)),
                          _mm_or_ps(_mm_andnot_ps(equal1, d[1]), _mm_and_ps(equal1, far)));
    n = _mm_min_ps(n, _mm_shuffle_ps(n, n, _MM_SHUFFLE(2, 3, 0, 1)));
    n = _mm_min_ps(n, _mm_shuffle_ps(n, n, _MM_SHUFFLE(1, 0, 3, 2)));
    best = _mm_cvtss_f32(m);
    next = (equal & (equal - 1)) != 0 ? best : _mm_cvtss_f32(n);
#else
    float d[PLACE_NEIGHBOURS];
    for (int k = 0; k < PLACE_NEIGHBOURS; k++) {
        const float dr = pr - set->red[k], dg = pg - set->green[k], db = pb - set->blue[k];
        d[k] = dr * dr + dg * dg + db * db;
    }
    best = d[0];
    at = 0;
    for (int k = 1; k < PLACE_NEIGHBOURS; k++) {
        at = d[k] < best ? k : at;
        best = std::min(best, d[k]);
    }
    next = MARGIN_INFINITY;
    for (int k = 0; k < PLACE_NEIGHBOURS; k++)
        if (k != at) next = std::min(next, d[k]);
#endif
    *best_out = best;
    *next_out = next;
    return at;
}

// How much nearer, in levels, a place at squared distance `best` (in steps)
// is than one at `next`; at most MARGIN_MAX.
static inline float margin_of(float best, float next) {
    return std::min((std::sqrt(next) - std::sqrt(best)) / PLACE_STEPS, MARGIN_MAX);
}

// The place of `set` nearest to (pr, pg, pb); sets *margin to how much
// nearer it is than the next of them, in levels (0 for a tie), at most
// MARGIN_MAX.
static inline int nearest_neighbour(const PlaceNeighbours* set, float pr, float pg, float pb,
                                    float* margin) {
    float best, next;
    const int at = nearest_two(set, pr, pg, pb, &best, &next);
    *margin = margin_of(best, next);
    return set->index[at];
}

// Adds the colors of a run of the sample's colors to the worker's sums,
// each to the place nearest to it. In the first pass the places are the
// palette's colors, and the search finds the nearest exactly. Later the
// candidates are the neighbours of the place the color went to before. A
// color keeps that one while its margin, less what that place moved and
// what the farthest moving of its neighbours did, stays above 0: none of
// them can have come nearer. With SQUARES, it also adds up each group's
// squared samples (r^2 + g^2 + b^2, in levels) in the worker's
// GroupMeasure, as its `error`: enough to tell the group's error from its
// sums (see color_passes).
template <bool SQUARES> static void color_pass_run(void* context, int task, int worker) {
    const ColorPass* pass = static_cast<const ColorPass*>(context);
    PixelPassWorker* w = &pass->workers[worker];
    const SampleColors* colors = pass->colors;
    const int64_t used = colors->used;
    const int begin = static_cast<int>(used * task / pass->tasks);
    const int end = static_cast<int>(used * (task + 1) / pass->tasks);
    uint8_t* owner = pass->owner;
    float* margins = pass->margin;
    for (int at = begin; at < end; at++) {
        const int64_t n = colors->listed_count[at];
        const uint32_t c = colors->listed_color[at];
        const int r = static_cast<int>(c >> 16), g = static_cast<int>((c >> 8) & 0xFF),
                  b = static_cast<int>(c & 0xFF);
        int i;
        if (pass->first) {
            i = nearest_index(w->search, r, g, b);
            margins[at] = -1; // looked at again in the next pass
        } else {
            i = owner[at];
            float margin = margins[at] - pass->moved[i] - pass->moved_near[i];
            if (!(margin > 0))
                i = nearest_neighbour(&pass->neighbours[i], static_cast<float>(r * PLACE_STEPS),
                                      static_cast<float>(g * PLACE_STEPS),
                                      static_cast<float>(b * PLACE_STEPS), &margin);
            margins[at] = margin;
        }
        owner[at] = static_cast<uint8_t>(i);
        add_to_sums(&w->sums, i, n, n * r, n * g, n * b);
        if (SQUARES) pass->measures[worker].error[i] += n * (r * r + g * g + b * b);
    }
}

static void color_pass_task(void* context, int task, int worker) {
    color_pass_run<false>(context, task, worker);
}

static void color_squares_task(void* context, int task, int worker) {
    color_pass_run<true>(context, task, worker);
}

// A pass that searches every color among the neighbours of its place,
// whatever its margin, and adds up the worker's GroupMeasure beside its
// sums. The neighbours are distinct (more places than PLACE_NEIGHBOURS).
static void measure_task(void* context, int task, int worker) {
    const ColorPass* pass = static_cast<const ColorPass*>(context);
    PixelPassWorker* w = &pass->workers[worker];
    GroupMeasure* m = &pass->measures[worker];
    const SampleColors* colors = pass->colors;
    const int64_t used = colors->used;
    const int begin = static_cast<int>(used * task / pass->tasks);
    const int end = static_cast<int>(used * (task + 1) / pass->tasks);
    for (int at = begin; at < end; at++) {
        const int64_t n = colors->listed_count[at];
        const uint32_t c = colors->listed_color[at];
        const int64_t r = c >> 16, g = (c >> 8) & 0xFF, b = c & 0xFF;
        const PlaceNeighbours* set = &pass->neighbours[pass->owner[at]];
        float best, next;
        const int lane = nearest_two(set, static_cast<float>(r * PLACE_STEPS),
                                     static_cast<float>(g * PLACE_STEPS),
                                     static_cast<float>(b * PLACE_STEPS), &best, &next);
        const int i = set->index[lane];
        pass->margin[at] = margin_of(best, next);
        pass->owner[at] = static_cast<uint8_t>(i);
        add_to_sums(&w->sums, i, n, n * r, n * g, n * b);
        m->error[i] += n * static_cast<int64_t>(best);
        m->removal[i] += n * static_cast<int64_t>(next - best);
        m->rr[i] += n * r * r;
        m->gg[i] += n * g * g;
        m->bb[i] += n * b * b;
        m->rg[i] += n * r * g;
        m->rb[i] += n * r * b;
        m->gb[i] += n * g * b;
    }
}

// What the search for the places' neighbours shares with its tasks.
struct NeighbourSearch {
    int count;
    bool previous;
    // The places, as floats: whole numbers of steps below 2^24, exact.
    alignas(16) float r[PALETTE_SIZE], g[PALETTE_SIZE], b[PALETTE_SIZE];
    const float* moved;
    PlaceNeighbours* neighbours;
    float* moved_near;
};

// Places of fewer than this many are searched on one thread.
static const int NEIGHBOURS_PARALLEL_PLACES = 64;
// The places' share of a task: the tasks, not the threads, fix it.
static const int NEIGHBOUR_TASKS = 2;

// The neighbours of task `task`'s share of the places (see find_neighbours).
static void neighbours_task(void* context, int task, int) {
    const NeighbourSearch* search = static_cast<const NeighbourSearch*>(context);
    const int count = search->count, n = std::min(count, PLACE_NEIGHBOURS);
    const float *fr = search->r, *fg = search->g, *fb = search->b;
    PlaceNeighbours* neighbours = search->neighbours;
    // Squared distances in steps are whole numbers below 2^24, exact as
    // floats: a row of them is a few vector instructions (the integer
    // products are not, without SSE4.1), and only those that may enter
    // the list are looked at one by one.
    alignas(16) float d[PALETTE_SIZE];
    static_assert(PALETTE_SIZE % 4 == 0, "distances are looked at four at a time");
    // Past the places, distances that no bound lets in.
    for (int j = count; j % 4 != 0; j++) d[j] = std::numeric_limits<float>::infinity();
    const int begin = count * task / NEIGHBOUR_TASKS, end = count * (task + 1) / NEIGHBOUR_TASKS;
    for (int i = begin; i < end; i++) {
        for (int j = 0; j < count; j++) {
            const float dr = fr[i] - fr[j], dg = fg[i] - fg[j], db = fb[i] - fb[j];
            d[j] = dr * dr + dg * dg + db * db;
        }
        // The n least keys so far, in order: distance, then index. Itself
        // comes first (distance 0, and listed before any other at 0).
        int64_t least[PLACE_NEIGHBOURS];
        int have = 0;
        float bound = MARGIN_INFINITY; // no nearest is farther
        if (search->previous) {
            bound = 0;
            for (int k = 0; k < n; k++) bound = std::max(bound, d[neighbours[i].index[k]]);
        }
        const auto consider = [&](int j) {
            if (d[j] > bound) return;
            const int64_t key = static_cast<int64_t>(d[j]) << 9 | (j == i ? 0 : 256) | j;
            if (have == n && key >= least[n - 1]) return;
            int k = have < n ? have++ : n - 1;
            for (; k > 0 && least[k - 1] > key; k--) least[k] = least[k - 1];
            least[k] = key;
            if (have == n) bound = static_cast<float>(least[n - 1] >> 9); // the last of a full list
        };
        for (int j0 = 0; j0 < count; j0 += 4) {
#if defined(__SSE2__)
            unsigned within = static_cast<unsigned>(
                _mm_movemask_ps(_mm_cmple_ps(_mm_load_ps(d + j0), _mm_set1_ps(bound))));
            for (; within != 0; within &= within - 1) consider(j0 + __builtin_ctz(within));
#else
            for (int j = j0; j < j0 + 4; j++) consider(j);
#endif
        }
        PlaceNeighbours* set = &neighbours[i];
        float most = 0;
        for (int k = 0; k < PLACE_NEIGHBOURS; k++) {
            const int j = static_cast<int>(least[k < n ? k : 0] & 0xFF);
            set->index[k] = static_cast<uint8_t>(j);
            set->red[k] = fr[j];
            set->green[k] = fg[j];
            set->blue[k] = fb[j];
            most = std::max(most, search->moved[j]);
        }
        search->moved_near[i] = most;
    }
}

// Finds the neighbours of each of the `count` places (when there are
// fewer than PLACE_NEIGHBOURS, the place itself fills the rest), and the
// most any of them moved. With `previous`, `neighbours` holds sets found
// before, for the same count, which bound the search: the places of an
// old set are as many candidates, so the nearest are no farther than the
// farthest of them now. Most of the others are then passed over four at a
// time. The fifteen searches of -colors 256 -nodither on the 6 MP
// photograph of bench/reduce_speed.sh took 2.85 ms on one thread without
// the bound, 1.35 ms with it; in a slower spell, 1.8 ms on one thread and
// 1.05 ms on two.
static void find_neighbours(int count, const int32_t* r, const int32_t* g, const int32_t* b,
                            const float* moved, bool previous, PlaceNeighbours* neighbours,
                            float* moved_near) {
    NeighbourSearch search;
    search.count = count;
    search.previous = previous;
    for (int j = 0; j < count; j++) {
        search.r[j] = static_cast<float>(r[j]);
        search.g[j] = static_cast<float>(g[j]);
        search.b[j] = static_cast<float>(b[j]);
    }
    search.moved = moved;
    search.neighbours = neighbours;
    search.moved_near = moved_near;
    const int workers = count >= NEIGHBOURS_PARALLEL_PLACES ? img_worker_count() : 1;
    img_run_tasks(NEIGHBOUR_TASKS, workers, neighbours_task, &search);
}

// Places in steps, how far each moved in the pass before (in levels), and
// the passes' search state.
struct Places {
    int32_t r[PALETTE_SIZE], g[PALETTE_SIZE], b[PALETTE_SIZE];
    float moved[PALETTE_SIZE], moved_near[PALETTE_SIZE];
    PlaceNeighbours* neighbours;
    bool found_neighbours; // neighbours holds sets found before
};

// Up to `passes` passes over the sample's colors, the first with the
// search's lists when `lists`; stops early once no place moves. With
// `measure`, the last pass measures (see measure_task): fills *measure and
// *sums with its groups and returns their whole error (else 0). With
// `error_only` as well, the last pass is a plain one that only tells its
// groups' whole error, from their sums and squares, filling *sums but not
// *measure: less than half the time of a measuring pass (0.34 ms against
// 1.0 on the 6 MP photograph of bench/reduce_speed.sh). Its colors keep
// their place while their margin holds, where a measuring pass searches
// every one: the groups can differ a little.
static int64_t color_passes(ColorPass* pass, int workers, int count, int held, int passes,
                            bool lists, Places* places, GroupMeasure* measure, bool error_only,
                            ColorSums* sums) {
    PixelPassWorker* states = pass->workers;
    int64_t error = 0;
    for (int round = 0; round < passes; round++) {
        pass->first = lists && round == 0;
        const bool measuring = measure && round == passes - 1;
        for (int k = 0; k < workers; k++) {
            if (pass->first) {
                int32_t red[PALETTE_SIZE], green[PALETTE_SIZE], blue[PALETTE_SIZE];
                for (int i = 0; i < count; i++) {
                    red[i] = rounded_mean(places->r[i], PLACE_STEPS);
                    green[i] = rounded_mean(places->g[i], PLACE_STEPS);
                    blue[i] = rounded_mean(places->b[i], PLACE_STEPS);
                }
                nearest_init(states[k].search, red, green, blue, count);
            }
            clear_sums(&states[k].sums, count);
            if (measuring) memset(&pass->measures[k], 0, sizeof(GroupMeasure));
        }
        if (!pass->first) {
            find_neighbours(count, places->r, places->g, places->b, places->moved,
                            places->found_neighbours, places->neighbours, places->moved_near);
            places->found_neighbours = true;
        }
        img_run_tasks(pass->tasks, workers,
                      !measuring   ? color_pass_task
                      : error_only ? color_squares_task
                                   : measure_task,
                      pass);
        ColorSums total;
        total_sums(states, workers, count, &total);
        if (measuring && error_only) {
            // The sum over a group's colors of n |8 c - p|^2, for its place p
            // in steps: 64 sum(n c^2) - 16 p . sum(n c) + n p^2.
            *sums = total;
            for (int i = 0; i < count; i++) {
                int64_t squares = 0;
                for (int k = 0; k < workers; k++) squares += pass->measures[k].error[i];
                const int64_t pr = places->r[i], pg = places->g[i], pb = places->b[i];
                error += PLACE_STEPS * PLACE_STEPS * squares -
                         2 * PLACE_STEPS *
                             (pr * total.red[i] + pg * total.green[i] + pb * total.blue[i]) +
                         total.weight[i] * (pr * pr + pg * pg + pb * pb);
            }
        } else if (measuring) {
            *sums = total;
            memset(measure, 0, sizeof(GroupMeasure));
            for (int i = 0; i < count; i++) {
                for (int k = 0; k < workers; k++) {
                    const GroupMeasure* m = &pass->measures[k];
                    measure->error[i] += m->error[i];
                    measure->removal[i] += m->removal[i];
                    measure->rr[i] += m->rr[i];
                    measure->gg[i] += m->gg[i];
                    measure->bb[i] += m->bb[i];
                    measure->rg[i] += m->rg[i];
                    measure->rb[i] += m->rb[i];
                    measure->gb[i] += m->gb[i];
                }
                error += measure->error[i];
            }
        }
        bool any = false;
        for (int i = held; i < count; i++) {
            const int64_t n = total.weight[i];
            places->moved[i] = 0;
            if (n == 0) continue;
            const int32_t r = rounded_mean(total.red[i] * PLACE_STEPS, n),
                          g = rounded_mean(total.green[i] * PLACE_STEPS, n),
                          b = rounded_mean(total.blue[i] * PLACE_STEPS, n);
            const int32_t dr = r - places->r[i], dg = g - places->g[i], db = b - places->b[i];
            if ((dr | dg | db) == 0) continue;
            any = true;
            // A little more than it moved, so that rounding never lets a
            // color keep a place that another passed.
            places->moved[i] =
                std::sqrt(static_cast<float>(dr * dr + dg * dg + db * db)) / PLACE_STEPS +
                MOVED_ROUNDING;
            places->r[i] = r;
            places->g[i] = g;
            places->b[i] = b;
        }
        // Settled: only the measuring pass is left to do.
        if (!any && !measuring) {
            if (!measure) break;
            round = std::max(round, passes - 2);
        }
    }
    return error;
}

// The main axis of group i (power iteration on its covariance, in levels)
// and the variance along it, times its weight, in steps squared: about
// what splitting it in two gains. 0 for a group of one color or none.
static double group_gain(const GroupMeasure* m, const ColorSums* sums, int i, double* mean,
                         double* axis) {
    if (sums->weight[i] <= 1) return 0;
    const double w = static_cast<double>(sums->weight[i]);
    const auto per = [w](int64_t sum) { return static_cast<double>(sum) / w; };
    mean[0] = per(sums->red[i]);
    mean[1] = per(sums->green[i]);
    mean[2] = per(sums->blue[i]);
    const double rg = per(m->rg[i]) - mean[0] * mean[1], rb = per(m->rb[i]) - mean[0] * mean[2],
                 gb = per(m->gb[i]) - mean[1] * mean[2];
    const double cov[3][3] = {{per(m->rr[i]) - mean[0] * mean[0], rg, rb},
                              {rg, per(m->gg[i]) - mean[1] * mean[1], gb},
                              {rb, gb, per(m->bb[i]) - mean[2] * mean[2]}};
    const double length = main_axis(cov, axis);
    if (!(length > 0)) return 0;
    return length * w * PLACE_STEPS * PLACE_STEPS;
}

static int32_t to_steps(double level) {
    return static_cast<int32_t>(std::min(255.0, std::max(0.0, level)) * PLACE_STEPS + 0.5);
}

// Moves places to split other groups (see MOVE_GAIN), from the measure of
// the passes before. Places from `held` on may be split, from `kept` on be
// moved; a place moved is marked used.
static void move_places(ColorPass* pass, int workers, int count, int held, int kept, bool* used,
                        Places* places, int64_t error, GroupMeasure* total, ColorSums* sums) {
    const int64_t used_colors = pass->colors->used;
    for (int round = 0; round < MOVE_ROUNDS_MAX; round++) {
        // Groups by gain, places by cost; lower index first among equals.
        double gain[PALETTE_SIZE], mean[PALETTE_SIZE][3], axis[PALETTE_SIZE][3];
        int by_gain[PALETTE_SIZE], by_cost[PALETTE_SIZE], gains = 0, costs = 0;
        for (int i = held; i < count; i++) {
            gain[i] = group_gain(total, sums, i, mean[i], axis[i]);
            if (gain[i] > 0) by_gain[gains++] = i;
        }
        for (int i = kept; i < count; i++) by_cost[costs++] = i;
        std::sort(by_gain, by_gain + gains,
                  [&](int x, int y) { return gain[x] > gain[y] || (gain[x] == gain[y] && x < y); });
        const int64_t* removal = total->removal;
        std::sort(by_cost, by_cost + costs, [&](int x, int y) {
            return removal[x] < removal[y] || (removal[x] == removal[y] && x < y);
        });
        const Places before = *places;
        bool taken[PALETTE_SIZE] = {}, moved_away[PALETTE_SIZE] = {};
        int moving[MOVE_PAIRS_MAX], pairs = 0;
        for (int at_gain = 0, at_cost = 0; pairs < MOVE_PAIRS_MAX; pairs++) {
            while (at_gain < gains && taken[by_gain[at_gain]]) at_gain++;
            if (at_gain == gains) break;
            const int l = by_gain[at_gain];
            taken[l] = true;
            while (at_cost < costs && taken[by_cost[at_cost]]) at_cost++;
            if (at_cost == costs) break;
            const int c = by_cost[at_cost];
            if (!(MOVE_GAIN * gain[l] > static_cast<double>(removal[c]))) break;
            taken[c] = moved_away[c] = true;
            moving[pairs] = c;
            const double half = SWAP_SPLIT / 2 *
                                std::sqrt(gain[l] / static_cast<double>(sums->weight[l])) /
                                PLACE_STEPS;
            const int32_t lr = to_steps(mean[l][0] - half * axis[l][0]),
                          lg = to_steps(mean[l][1] - half * axis[l][1]),
                          lb = to_steps(mean[l][2] - half * axis[l][2]);
            const int32_t cr = to_steps(mean[l][0] + half * axis[l][0]),
                          cg = to_steps(mean[l][1] + half * axis[l][1]),
                          cb = to_steps(mean[l][2] + half * axis[l][2]);
            const auto jump = [](int32_t dr, int32_t dg, int32_t db) {
                return std::sqrt(static_cast<float>(dr * dr + dg * dg + db * db)) / PLACE_STEPS +
                       MOVED_ROUNDING;
            };
            places->moved[l] += jump(lr - places->r[l], lg - places->g[l], lb - places->b[l]);
            places->moved[c] += jump(cr - places->r[c], cg - places->g[c], cb - places->b[c]);
            places->r[l] = lr, places->g[l] = lg, places->b[l] = lb;
            places->r[c] = cr, places->g[c] = cg, places->b[c] = cb;
        }
        if (pairs == 0) break;
        // The colors of a moved place look again among the neighbours of
        // its nearest neighbour that stayed (a split group's place moved
        // only a little).
        uint8_t heir[PALETTE_SIZE];
        for (int i = 0; i < count; i++) heir[i] = static_cast<uint8_t>(i);
        for (int k = 0; k < pairs; k++) {
            const PlaceNeighbours* set = &places->neighbours[moving[k]];
            int lane = 1;
            while (lane < PLACE_NEIGHBOURS - 1 && moved_away[set->index[lane]]) lane++;
            heir[moving[k]] = set->index[lane];
        }
        for (int64_t at = 0; at < used_colors; at++) {
            const uint8_t o = pass->owner[at];
            if (heir[o] == o) continue;
            pass->owner[at] = heir[o];
            pass->margin[at] = -1;
        }
        // The last round's measure would only tell the error.
        const int64_t after = color_passes(pass, workers, count, held, MOVE_PASSES, false, places,
                                           total, round == MOVE_ROUNDS_MAX - 1, sums);
        if (after >= error) {
            *places = before;
            break;
        }
        error = after;
        for (int i = 0; i < count; i++) used[i] = used[i] || taken[i];
    }
}

// Passes over the sample's colors, on places (see COLOR_PASSES), then the
// moves (see MOVE_GAIN) when wanted, there are more places than neighbours
// and two may move.
static void refine_on_colors(ColorPass* pass, int workers, int count, int held, int kept,
                             bool moves_wanted, bool* used, int32_t* red, int32_t* green,
                             int32_t* blue) {
    const int sample_colors = static_cast<int>(pass->colors->used);
    Places* places = static_cast<Places*>(img_alloc_row(1, sizeof(Places)));
    for (int i = 0; i < count; i++) {
        places->r[i] = red[i] * PLACE_STEPS;
        places->g[i] = green[i] * PLACE_STEPS;
        places->b[i] = blue[i] * PLACE_STEPS;
        places->moved[i] = 0;
    }
    places->neighbours =
        static_cast<PlaceNeighbours*>(img_alloc_row(PALETTE_SIZE, sizeof(PlaceNeighbours)));
    places->found_neighbours = false;
    pass->moved = places->moved;
    pass->moved_near = places->moved_near;
    pass->neighbours = places->neighbours;
    pass->owner = static_cast<uint8_t*>(img_alloc_row(std::max(sample_colors, 1), sizeof(uint8_t)));
    pass->margin = static_cast<float*>(img_alloc_row(std::max(sample_colors, 1), sizeof(float)));
    const bool moves = moves_wanted && count > PLACE_NEIGHBOURS && count - kept >= 2;
    // The workers' measures and their total, last.
    pass->measures =
        moves ? static_cast<GroupMeasure*>(img_alloc_row(workers + 1, sizeof(GroupMeasure)))
              : nullptr;
    GroupMeasure* total = moves ? &pass->measures[workers] : nullptr;
    ColorSums sums;
    const int passes = count <= SWAP_COLORS_MAX ? COLOR_PASSES_FEW : COLOR_PASSES;
    const int64_t error =
        color_passes(pass, workers, count, held, passes, true, places, total, false, &sums);
    if (moves) move_places(pass, workers, count, held, kept, used, places, error, total, &sums);
    img_free_row(pass->measures);
    img_free_row(pass->margin);
    img_free_row(pass->owner);
    img_free_row(places->neighbours);
    for (int i = held; i < count; i++) {
        red[i] = rounded_mean(places->r[i], PLACE_STEPS);
        green[i] = rounded_mean(places->g[i], PLACE_STEPS);
        blue[i] = rounded_mean(places->b[i], PLACE_STEPS);
    }
    img_free_row(places);
}

// K-means passes on the sample's colors when they were counted, else on
// the sampled rows (see PIXEL_PASSES).
static void refine_on_pixels(PixelRows pixels, int cols, int rows, const SampleColors* colors,
                             int count, int held, int kept, bool moves, bool* used, int32_t* red,
                             int32_t* green, int32_t* blue) {
    if (count <= held) return;
    PixelPass pass;
    pass.pixels = pixels;
    pass.cols = cols;
    pass.rows = rows;
    const bool listed = colors->used >= 0;
    pixel_sample_rows(cols, rows, &pass.first, &pass.row_step);
    const int sampled = (rows - pass.first - 1) / pass.row_step + 1;
    const int tasks = listed ? img_worker_count() : (sampled - 1) / PIXEL_TASK_ROWS + 1;
    const int workers = static_cast<int64_t>(sampled) * cols >= PIXEL_PARALLEL_PIXELS
                            ? std::min(img_worker_count(), tasks)
                            : 1;
    PixelPassWorker* states =
        static_cast<PixelPassWorker*>(img_alloc_row(workers, sizeof(PixelPassWorker)));
    // The passes over the listed colors use the search alone.
    for (int k = 0; k < workers; k++) {
        states[k].search = static_cast<NearestSearch*>(img_alloc_row(1, sizeof(NearestSearch)));
        states[k].cache =
            listed ? nullptr : static_cast<NearestCache*>(img_alloc_row(1, sizeof(NearestCache)));
        states[k].groups =
            listed ? nullptr : static_cast<NearestGroups*>(img_alloc_row(1, sizeof(NearestGroups)));
    }
    pass.workers = states;
    if (listed) {
        ColorPass color_pass;
        color_pass.colors = colors;
        color_pass.tasks = COLOR_PASS_RUNS * workers;
        color_pass.workers = states;
        refine_on_colors(&color_pass, workers, count, held, kept, moves, used, red, green, blue);
    } else {
        refine_on_rows(&pass, workers, tasks, count, held, red, green, blue);
    }
    for (int k = 0; k < workers; k++) {
        if (!listed) {
            img_free_row(states[k].groups);
            img_free_row(states[k].cache);
        }
        img_free_row(states[k].search);
    }
    img_free_row(states);
}

// Keeps an image's own colors when they fit (black counted in as the
// color-mapped layouts count it, with two colors); returns false when
// there are too many.
static bool take_exact_colors(PixelRows pixels, int cols, int rows, int max_colors,
                              ReducePalette* palette) {
    int count = 0;
    ColorHistogram histogram = img_compute_histogram(pixels, cols, rows, max_colors, &count);
    if (!histogram) return false;
    const bool black = max_colors < REDUCE_FREE_COLORS_MIN;
    if ((black ? img_colors_with_black(histogram, count) : count) > max_colors) {
        img_free_histogram(histogram);
        return false;
    }
    // Black joins only when there is room: count + 1 <= max_colors entries.
    if (black) img_add_black(histogram, &count);
    palette->count = count;
    for (int i = 0; i < count; i++) palette->colors[i] = histogram[i].color;
    img_free_histogram(histogram);
    return true;
}

// Error diffusion reproduces only the colors inside the palette's hull, and
// the refinement pulls the palette toward the middle of the image's colors:
// for a dithered picture the free colors (not black, nor a held fill) move
// away from their mean by 1 + DITHER_SPREAD / sqrt(count). Measured on 18
// photographs (blurred PSNR of the dithered result, mean over them), 0.3
// against 0.4: +0.03 dB at 16 colors, +0.04 dB at 256; 0.2 and 0.5 did
// worse at both.
static const double DITHER_SPREAD = 0.3;

static void spread_for_dither(int count, int held, int32_t* red, int32_t* green, int32_t* blue,
                              const bool* used) {
    double mean[3] = {0, 0, 0};
    int n = 0;
    for (int i = held; i < count; i++) {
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
        for (int i = held; i < count; i++) {
            const double v = mean[c] + (samples[c][i] - mean[c]) * factor;
            samples[c][i] = v <= 0 ? 0 : v >= 255 ? 255 : static_cast<int32_t>(v + 0.5);
        }
    }
}

// The colors of the sample (see PIXEL_PASS_SAMPLE) and its flat pixels,
// counted side by side: three tasks, the flat pixels on every other
// sampled row apart, on two threads when there are two. The fine
// histogram is then made from the sample's colors, a look-up a color
// instead of a pixel (see fine_task); from the pixels only when there were
// too many colors to count. On the 6 MP photograph of
// bench/reduce_speed.sh the colors took 6.9 ms and the flat pixels 3.9
// (every sixth row then); the fine histogram took 6.5 ms of pixels
// before, on every sixth row.
struct SampleScan {
    PixelRows pixels;
    int cols, rows, first, row_step;
    SampleColors* colors;
    FlatTable* flats[2]; // from the first sampled row, from the second
};

static void scan_task(void* context, int task, int) {
    SampleScan* scan = static_cast<SampleScan*>(context);
    if (task == 0) {
        SampleColorTable table;
        count_sample_colors(scan->pixels, scan->cols, scan->rows, &table, scan->colors);
        list_sample_colors(&table, scan->colors);
        img_free_row(table.slots);
    } else { // every other sampled row, from the first or the second
        const int half = task - 1;
        count_flat_rows(scan->pixels, scan->cols, scan->rows, scan->first + half * scan->row_step,
                        2 * scan->row_step, scan->flats[half]);
    }
}

// The fine histogram is made in FINE_PARTS parts of its cells, a task
// each: a part zeroes its cells (new pages: the histogram is allocated
// once the sample's color table is freed, to keep the peak of memory down)
// and counts the colors that fall in them. The colors are listed by
// search cell, in the order of their red samples' high bits: a part's
// colors are a run of the list. On the 6 MP photograph of
// bench/reduce_speed.sh the zeroing and the count took 1.7 to 2.1 ms on
// one thread, 1.1 to 1.4 in two parts on two.
static const int FINE_PARTS = 2;

struct FineBuild {
    FineCell* fine;
    const SampleColors* colors; // or nullptr: only zeroed
    int runs[FINE_PARTS + 1];   // part k's colors: from runs[k] to runs[k + 1]
};

static void fine_task(void* context, int part, int) {
    const FineBuild* build = static_cast<const FineBuild*>(context);
    memset(build->fine + FINE_CELLS / FINE_PARTS * part, 0,
           sizeof(FineCell) * (FINE_CELLS / FINE_PARTS));
    const SampleColors* colors = build->colors;
    if (!colors) return;
    const int begin = build->runs[part];
    fine_from_colors(colors->listed_color + begin, colors->listed_count + begin,
                     build->runs[part + 1] - begin, build->fine);
}

// A fine histogram of `colors`, when they could be counted; else zeroed.
static FineCell* make_fine(const SampleColors* colors) {
    static_assert(FINE_PARTS == 2 && FINE_CELLS % FINE_PARTS == 0,
                  "the parts are the halves of the red samples");
    FineCell* fine = static_cast<FineCell*>(img_alloc_row(FINE_CELLS, sizeof(FineCell)));
    FineBuild build;
    build.fine = fine;
    build.colors = colors->used >= 0 ? colors : nullptr;
    const int used = std::max(colors->used, 0);
    build.runs[0] = 0;
    build.runs[1] =
        static_cast<int>(std::partition_point(colors->listed_color, colors->listed_color + used,
                                              [](uint32_t c) { return (c >> 16) < 128; }) -
                         colors->listed_color);
    build.runs[2] = used;
    img_run_tasks(FINE_PARTS, img_worker_count(), fine_task, &build);
    return fine;
}

void reduce_choose_palette(PixelRows pixels, int cols, int rows, int max_colors, bool dither,
                           ReducePalette* palette) {
    if (max_colors < REDUCE_COLORS_MIN || max_colors > PALETTE_SIZE)
        img_error("%d colors asked for; the number must be from %d to %d", max_colors,
                  REDUCE_COLORS_MIN, PALETTE_SIZE);
    if (take_exact_colors(pixels, cols, rows, max_colors, palette)) return;

    // The sample's colors and the fills, counted side by side; then the
    // fine histogram.
    Pixel flat[PALETTE_SIZE];
    int64_t flat_count[PALETTE_SIZE];
    SampleScan scan;
    scan.pixels = pixels;
    scan.cols = cols;
    scan.rows = rows;
    pixel_sample_rows(cols, rows, &scan.first, &scan.row_step);
    scan.flats[0] = new_flat_table();
    scan.flats[1] = new_flat_table();
    SampleColors* colors = static_cast<SampleColors*>(img_alloc_row(1, sizeof(SampleColors)));
    scan.colors = colors;
    img_run_tasks(3, img_worker_count(), scan_task, &scan);
    FineCell* fine_cells = make_fine(colors);
    if (colors->used < 0) count_fine(pixels, cols, rows, scan.first, scan.row_step, fine_cells);
    // The lower half's counts join the upper half's.
    for (const FlatEntry& e : scan.flats[1]->entries)
        if (e.color != FLAT_EMPTY) flat_add(scan.flats[0], e.color, e.count);
    const int flats = pick_flat_colors(scan.flats[0], cols, rows, scan.first, scan.row_step,
                                       max_colors, flat, flat_count);
    img_free_row(scan.flats[0]);
    img_free_row(scan.flats[1]);

    // Held colors first: black with two colors, then the fills (as many as
    // there is room for), then the small details. The cut and k-means place the rest.
    int32_t red[PALETTE_SIZE], green[PALETTE_SIZE], blue[PALETTE_SIZE];
    red[0] = green[0] = blue[0] = 0;
    const int black = max_colors < REDUCE_FREE_COLORS_MIN ? 1 : 0;
    int held = black;
    for (int k = 0; k < flats; k++) {
        if ((black && (flat[k].r | flat[k].g | flat[k].b) == 0) || held == max_colors) continue;
        bool near = false;
        for (int i = black; i < held && !near; i++)
            near = distance2(red[i], green[i], blue[i], static_cast<int32_t>(flat[k].r),
                             static_cast<int32_t>(flat[k].g),
                             static_cast<int32_t>(flat[k].b)) < FLAT_NEAR * FLAT_NEAR;
        if (near) continue;
        red[held] = static_cast<int32_t>(flat[k].r);
        green[held] = static_cast<int32_t>(flat[k].g);
        blue[held] = static_cast<int32_t>(flat[k].b);
        held++;
        // Their inner pixels are served exactly: the cut need not see them.
        remove_from_fine(fine_cells, flat[k], flat_count[k]);
    }
    FineList list;
    list.points = static_cast<FinePoint*>(img_alloc_row(FINE_CELLS, sizeof(FinePoint)));
    list_fine(fine_cells, &list);
    img_free_row(fine_cells);
    const FineList* fine = &list;
    int count = held;
    if (held < max_colors)
        count += cut_cube(fine, max_colors - held, red + held, green + held, blue + held);
    bool used[PALETTE_SIZE];
    const int kmeans_passes =
        dither && max_colors <= SWAP_COLORS_MAX ? KMEANS_PASSES_DITHERED_FEW : KMEANS_PASSES_MAX;
    double error = refine(fine, count, held, red, green, blue, used, kmeans_passes);
    int details = 0;
    if (max_colors >= OUTLIER_COLORS_LEAST && count > held) {
        // The details found against the first palette join the held
        // colors as seeds, and the rest is placed again around them.
        int32_t found_r[PALETTE_SIZE], found_g[PALETTE_SIZE], found_b[PALETTE_SIZE];
        std::copy(red, red + count, found_r);
        std::copy(green, green + count, found_g);
        std::copy(blue, blue + count, found_b);
        const int slots = std::min(max_colors / OUTLIER_COLORS_PER, count - held);
        details = find_outliers(fine, count, slots, found_r, found_g, found_b);
        if (details > 0) {
            for (int k = 0; k < details; k++) {
                red[held + k] = found_r[count + k];
                green[held + k] = found_g[count + k];
                blue[held + k] = found_b[count + k];
            }
            // Seeds, not held: k-means may still move them.
            const int seeded = held + details;
            count = seeded;
            if (seeded < max_colors)
                count += cut_cube(fine, max_colors - seeded, red + seeded, green + seeded,
                                  blue + seeded);
            error = refine(fine, count, held, red, green, blue, used, kmeans_passes);
        }
    }
    if (!dither) swap_colors(fine, count, held, held + details, red, green, blue, used, error);
    img_free_row(list.points);
    // The moves are made without dithering only (see MOVE_GAIN).
    refine_on_pixels(pixels, cols, rows, colors, count, held, held + details, !dither, used, red,
                     green, blue);
    img_free_row(colors->listed_count);
    img_free_row(colors->listed_color);
    img_free_row(colors);
    if (dither) spread_for_dither(count, held, red, green, blue, used);

    // Unused colors and repeats go; black stays whatever it serves, and so
    // do the fills and details.
    palette->count = 0;
    for (int i = 0; i < count; i++) {
        if (i >= held && !used[i]) continue;
        const Pixel c = {static_cast<uint32_t>(red[i]), static_cast<uint32_t>(green[i]),
                         static_cast<uint32_t>(blue[i])};
        bool seen = false;
        for (int k = 0; k < palette->count && !seen; k++) seen = same_color(palette->colors[k], c);
        if (!seen) palette->colors[palette->count++] = c;
    }
}
