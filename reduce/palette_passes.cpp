// The passes on the sample: k-means passes over the sample's colors, each
// color keeping a place in steps of a level and a margin, followed by the
// moves (palette_moves.cpp); or, when the sample had too many colors to
// count, passes over its pixels.
#include "palette_stages.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// K-means passes over the pixels themselves: the fine histogram's cells
// are 4 levels wide, coarse against the spacing of 256 colors. Each pass
// visits the sample's rows (see PIXEL_PASS_SAMPLE). Measured on 17
// photographs: +0.2 dB of PSNR at 256 colors on average, +0.03 dB at 16.
static const int PIXEL_PASSES = 3;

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
static const int COLOR_PASSES = 4;
static const int COLOR_PASSES_FEW = 12;
// A margin is kept no larger than this many levels, so that a color is
// looked at again once the places have moved that far. Set by hand with
// the places; no other value was measured.
static const float MARGIN_MAX = 2.0f;
// Runs of the sample's colors a worker takes in each pass: the colors that
// need a search bunch up in parts of the cube, so that with one run a
// worker one may wait for the other. The whole conversion of the 6 MP
// photograph, -colors 256 -nodither, took 62.6 ms with four and 62.9 with
// one (medians of 30 alternating runs): within the noise.
static const int COLOR_PASS_RUNS = 4;

// Sampled rows a task of a pass on the pixels takes.
static const int PIXEL_TASK_ROWS = 8;
// A sample of fewer pixels is looked at on one thread.
static const int64_t PIXEL_PARALLEL_PIXELS = 1 << 16;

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
static void refine_on_rows(PixelPass* pass, int workers, int tasks, WorkPalette* palette) {
    PixelPassWorker* states = pass->workers;
    const int count = palette->count;
    for (int round = 0; round < PIXEL_PASSES; round++) {
        for (int k = 0; k < workers; k++) {
            PixelPassWorker* w = &states[k];
            nearest_init(w->search, palette->red, palette->green, palette->blue, count);
            nearest_init_groups(w->groups, w->search);
            nearest_clear_cache(w->cache);
            clear_sums(&w->sums, count);
        }
        img_run_tasks(tasks, workers, pixel_pass_task, pass);
        ColorSums total;
        total_sums(states, workers, count, &total);
        if (!move_to_means(&total, palette)) break;
    }
}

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
int64_t color_passes(ColorPass* pass, int workers, int passes, bool lists, Places* places,
                     GroupMeasure* measure, bool error_only, ColorSums* sums) {
    PixelPassWorker* states = pass->workers;
    const int count = places->count, held = places->held;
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
            find_neighbours(places);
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

// Passes over the sample's colors, on places (see COLOR_PASSES), then up
// to `move_rounds` rounds of the moves (see MOVE_GAIN) when there are more
// places than neighbours and two may move.
static void refine_on_colors(ColorPass* pass, int workers, int move_rounds, WorkPalette* palette) {
    const int count = palette->count, held = palette->held;
    const int sample_colors = static_cast<int>(pass->colors->used);
    Places* places = static_cast<Places*>(img_alloc_row(1, sizeof(Places)));
    places->count = count;
    places->held = held;
    for (int i = 0; i < count; i++) {
        places->r[i] = palette->red[i] * PLACE_STEPS;
        places->g[i] = palette->green[i] * PLACE_STEPS;
        places->b[i] = palette->blue[i] * PLACE_STEPS;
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
    const bool moves = move_rounds > 0 && count > PLACE_NEIGHBOURS && count - palette->kept >= 2;
    // The workers' measures and their total, last.
    pass->measures =
        moves ? static_cast<GroupMeasure*>(img_alloc_row(workers + 1, sizeof(GroupMeasure)))
              : nullptr;
    GroupMeasure* total = moves ? &pass->measures[workers] : nullptr;
    ColorSums sums;
    const int passes = count <= SWAP_COLORS_MAX ? COLOR_PASSES_FEW : COLOR_PASSES;
    const int64_t error = color_passes(pass, workers, passes, true, places, total, false, &sums);
    if (moves) moves_make(pass, workers, palette, places, error, total, &sums, move_rounds);
    img_free_row(pass->measures);
    img_free_row(pass->margin);
    img_free_row(pass->owner);
    img_free_row(places->neighbours);
    for (int i = held; i < count; i++) {
        palette->red[i] = rounded_mean(places->r[i], PLACE_STEPS);
        palette->green[i] = rounded_mean(places->g[i], PLACE_STEPS);
        palette->blue[i] = rounded_mean(places->b[i], PLACE_STEPS);
    }
    img_free_row(places);
}

void passes_refine(PixelRows pixels, int cols, int rows, const SampleColors* colors,
                   int move_rounds, WorkPalette* palette) {
    if (palette->count <= palette->held) return;
    PixelPass pass;
    pass.pixels = pixels;
    pass.cols = cols;
    pass.rows = rows;
    const bool listed = colors->used >= 0;
    sample_rows(cols, rows, &pass.first, &pass.row_step);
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
        refine_on_colors(&color_pass, workers, move_rounds, palette);
    } else {
        refine_on_rows(&pass, workers, tasks, palette);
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

void passes_mark_used(PixelRows pixels, int cols, int rows, const SampleColors* colors,
                      WorkPalette* palette) {
    const int count = palette->count;
    for (int i = 0; i < count; i++) palette->used[i] = false;
    if (count <= 0) return;
    NearestSearch* search = static_cast<NearestSearch*>(img_alloc_row(1, sizeof(NearestSearch)));
    nearest_init(search, palette->red, palette->green, palette->blue, count);
    if (colors->used >= 0) {
        for (int at = 0; at < colors->used; at++) {
            const uint32_t c = colors->listed_color[at];
            const int r = static_cast<int>(c >> 16), g = static_cast<int>((c >> 8) & 0xFF),
                      b = static_cast<int>(c & 0xFF);
            palette->used[nearest_index(search, r, g, b)] = true;
        }
    } else {
        int first, step;
        sample_rows(cols, rows, &first, &step);
        for (int y = first; y < rows; y += step) {
            const Pixel* row = pixels[y];
            // A run of one color is looked up once.
            for (int x = 0; x < cols; x++) {
                if (x > 0 && img_same_color(&row[x], &row[x - 1])) continue;
                const int i = nearest_index(search, static_cast<int>(row[x].r),
                                            static_cast<int>(row[x].g), static_cast<int>(row[x].b));
                palette->used[i] = true;
            }
        }
    }
    img_free_row(search);
}
