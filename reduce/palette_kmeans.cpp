// K-means on the fine histogram: each color moves to the mean of the fine
// cells nearest to it, pass after pass; then, for small palettes without
// dithering, swaps that move the color serving least to split the group of
// largest error.
#include "palette_stages.h"

#include <algorithm>
#include <climits>
#include <cmath>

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

int kmeans_passes(bool dither, int max_colors) {
    return dither && max_colors <= SWAP_COLORS_MAX ? KMEANS_PASSES_DITHERED_FEW : KMEANS_PASSES_MAX;
}

// Fewer fine cells than this are assigned on one thread: starting a
// second costs more than it saves.
static const int REFINE_PARALLEL_POINTS = 4096;

bool move_to_means(const ColorSums* total, WorkPalette* palette) {
    bool moved = false;
    for (int i = palette->held; i < palette->count; i++) {
        if (total->weight[i] == 0) continue;
        const int32_t r = rounded_mean(total->red[i], total->weight[i]),
                      g = rounded_mean(total->green[i], total->weight[i]),
                      b = rounded_mean(total->blue[i], total->weight[i]);
        moved = moved || r != palette->red[i] || g != palette->green[i] || b != palette->blue[i];
        palette->red[i] = r;
        palette->green[i] = g;
        palette->blue[i] = b;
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
    const WorkPalette* palette;
    int tasks;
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
    const int32_t *red = pass->palette->red, *green = pass->palette->green,
                  *blue = pass->palette->blue;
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

double kmeans_refine(const FineList* fine, WorkPalette* palette, int passes) {
    const int count = palette->count;
    const int workers = fine->count >= REFINE_PARALLEL_POINTS ? img_worker_count() : 1;
    AssignWorker* states = static_cast<AssignWorker*>(img_alloc_row(workers, sizeof(AssignWorker)));
    for (int k = 0; k < workers; k++)
        states[k].search = static_cast<NearestSearch*>(img_alloc_row(1, sizeof(NearestSearch)));
    // A run of the list for each worker (tasks = workers): runs of cells
    // hold nearby colors, so the workers build few of the same search lists.
    AssignPass pass = {fine, palette, workers, states};
    int64_t error = 0;
    ColorSums total;
    for (int round = 0; round <= passes; round++) {
        for (int k = 0; k < workers; k++) {
            AssignWorker* w = &states[k];
            nearest_init(w->search, palette->red, palette->green, palette->blue, count);
            w->error = 0;
            clear_sums(&w->sums, count);
        }
        img_run_tasks(pass.tasks, workers, assign_task, &pass);
        error = 0;
        for (int k = 0; k < workers; k++) error += states[k].error;
        total_sums(states, workers, count, &total);
        for (int i = 0; i < count; i++) palette->used[i] = total.weight[i] > 0;
        if (round == passes) break;
        if (!move_to_means(&total, palette)) break;
    }
    for (int k = 0; k < workers; k++) img_free_row(states[k].search);
    img_free_row(states);
    return static_cast<double>(error);
}

// The index of the color nearest to (r, g, b) by brute force, and the
// squared distances to it and to the second nearest.
static int two_nearest(const WorkPalette* palette, int32_t r, int32_t g, int32_t b, int* d1,
                       int* d2) {
    int first = 0;
    *d1 = *d2 = INT_MAX;
    for (int i = 0; i < palette->count; i++) {
        const int d = distance2(r, g, b, palette->red[i], palette->green[i], palette->blue[i]);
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

// Each step of the power iteration shrinks the error of the axis by the
// ratio of the two largest eigenvalues. MAIN_AXIS_STEPS was set by hand
// when the swaps came in; neither fewer steps nor the axis's precision
// were measured.
static const int MAIN_AXIS_STEPS = 16;

double main_axis(const double cov[3][3], double* axis) {
    double v[3] = {1, 1, 1}, length = 0;
    for (int step = 0; step < MAIN_AXIS_STEPS; step++) {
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
static bool group_axis(const FineList* fine, const WorkPalette* palette, int group, double* mean,
                       double* axis, double* deviation) {
    double w = 0, sum[3] = {0, 0, 0}, square[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    for (int at = 0; at < fine->count; at++) {
        const FinePoint* p = &fine->points[at];
        const int64_t n = p->n;
        const int32_t m[3] = {p->mr, p->mg, p->mb};
        int d1, d2;
        if (two_nearest(palette, m[0], m[1], m[2], &d1, &d2) != group) continue;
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
// 160 ms more. SWAP_ROUNDS was not measured: rounds stop as soon as a
// swap no longer lowers the error, and how many of the four are taken was
// not counted. SWAP_SPLIT (palette_stages.h) places the two halves.
static const int SWAP_CANDIDATES = 1;
static const int SWAP_ROUNDS = 4;

double kmeans_swap(const FineList* fine, WorkPalette* palette, double error) {
    const int count = palette->count, held = palette->held, kept = palette->kept;
    if (count > SWAP_COLORS_MAX || count - held < 2) return error;
    for (int round = 0; round < SWAP_ROUNDS; round++) {
        double removal[PALETTE_SIZE], cluster[PALETTE_SIZE];
        for (int i = 0; i < count; i++) removal[i] = cluster[i] = 0;
        for (int k = 0; k < fine->count; k++) {
            const FinePoint* p = &fine->points[k];
            const int64_t n = p->n;
            int d1, d2;
            const int first = two_nearest(palette, p->mr, p->mg, p->mb, &d1, &d2);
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
        WorkPalette best_palette = *palette;
        for (int ks = 0; ks < SWAP_CANDIDATES; ks++) {
            double mean[3], axis[3], deviation;
            if (large[ks] < 0 || !group_axis(fine, palette, large[ks], mean, axis, &deviation))
                continue;
            for (int kr = 0; kr < SWAP_CANDIDATES; kr++) {
                if (cheap[kr] < 0 || cheap[kr] == large[ks]) continue;
                WorkPalette trial = *palette;
                const double half = SWAP_SPLIT / 2 * deviation;
                trial.red[large[ks]] = to_sample(mean[0] - half * axis[0]);
                trial.green[large[ks]] = to_sample(mean[1] - half * axis[1]);
                trial.blue[large[ks]] = to_sample(mean[2] - half * axis[2]);
                trial.red[cheap[kr]] = to_sample(mean[0] + half * axis[0]);
                trial.green[cheap[kr]] = to_sample(mean[1] + half * axis[1]);
                trial.blue[cheap[kr]] = to_sample(mean[2] + half * axis[2]);
                const double e = kmeans_refine(fine, &trial, KMEANS_PASSES_MAX);
                if (e < best) {
                    best = e;
                    best_palette = trial;
                }
            }
        }
        if (best >= error) break;
        error = best;
        *palette = best_palette;
    }
    return error;
}
