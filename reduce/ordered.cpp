// Ordered dithering: each pixel is offset by a threshold fixed by its
// position in an 8 x 8 Bayer matrix, then takes the nearest palette color.
// No error travels from pixel to pixel, so a pixel's color depends on its
// own color and position alone: an unchanged area of an animation keeps
// its pattern from frame to frame, where error diffusion's would crawl.
#include "nearest.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

// The 8 x 8 Bayer matrix: every threshold 0..63 once, each next one as far
// as can be from those before it, so that any level's pattern is spread
// evenly.
static const int BAYER_SIZE = 8;
static const unsigned char BAYER[BAYER_SIZE][BAYER_SIZE] = {
    {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
    {12, 44, 4, 36, 14, 46, 6, 38}, {60, 28, 52, 20, 62, 30, 54, 22},
    {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21},
};
static const int BAYER_LEVELS = BAYER_SIZE * BAYER_SIZE;

// Rows a task maps.
static const int ORDERED_TASK_ROWS = 32;

// A picture of fewer pixels is mapped on one thread.
static const int64_t ORDERED_PARALLEL_PIXELS = 1 << 16;

// The offsets' span: the median distance from a palette color to its
// nearest other one, so that a color between two neighbours takes each in
// proportion, at most 255 (black and white: a grey of g is white at g/255
// of the positions).
static int offset_span(const ReducePalette* palette) {
    const int count = palette->count;
    if (count < 2) return 0;
    std::vector<double> nearest(static_cast<size_t>(count));
    for (int i = 0; i < count; i++) {
        int64_t best = INT64_MAX;
        const Pixel& a = palette->colors[i];
        for (int j = 0; j < count; j++) {
            const Pixel& b = palette->colors[j];
            const int64_t dr = int64_t{a.r} - b.r, dg = int64_t{a.g} - b.g, db = int64_t{a.b} - b.b;
            const int64_t d = dr * dr + dg * dg + db * db;
            if (j != i && d > 0) best = std::min(best, d);
        }
        nearest[static_cast<size_t>(i)] = best == INT64_MAX ? 0.0 : std::sqrt(double(best));
    }
    std::sort(nearest.begin(), nearest.end());
    const double median = nearest[static_cast<size_t>(count - 1) / 2];
    return median > 255.0 ? 255 : static_cast<int>(median + 0.5);
}

struct OrderedWorker {
    NearestSearch* search;
    NearestCache* cache;
    NearestGroups* groups;
    unsigned char* line; // a row of indices
    int bad_row;         // the first row seen with a sample above 255, or INT_MAX
};

struct OrderedJob {
    PixelRows pixels;
    int cols, rows;
    unsigned char* const* indices;
    const ReducePalette* palette;
    int offsets[BAYER_SIZE][BAYER_SIZE]; // added to each sample
    OrderedWorker* workers;
};

static inline int clamp_sample(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

static void ordered_task(void* context, int task, int worker) {
    const OrderedJob* job = static_cast<const OrderedJob*>(context);
    OrderedWorker* w = &job->workers[worker];
    const int first = task * ORDERED_TASK_ROWS;
    const int end = std::min(job->rows, first + ORDERED_TASK_ROWS);
    const Pixel* colors = job->palette->colors;
    for (int y = first; y < end; y++) {
        const Pixel* row = job->pixels[y];
        const int* offsets = job->offsets[y % BAYER_SIZE];
        for (int x = 0; x < job->cols; x++) {
            const uint32_t r = row[x].r, g = row[x].g, b = row[x].b;
            if ((r | g | b) > 255) {
                w->bad_row = std::min(w->bad_row, y);
                return;
            }
            const int ri = static_cast<int>(r), gi = static_cast<int>(g), bi = static_cast<int>(b);
            // A palette color stays itself: flat art keeps its fills.
            int index = nearest_index_cached(w->groups, w->cache, ri, gi, bi);
            const Pixel& c = colors[index];
            if (c.r != r || c.g != g || c.b != b) {
                const int off = offsets[x % BAYER_SIZE];
                index = nearest_index_cached(w->groups, w->cache, clamp_sample(ri + off),
                                             clamp_sample(gi + off), clamp_sample(bi + off));
            }
            w->line[x] = static_cast<unsigned char>(index);
        }
        // Rows of indices may be the pixel rows' own memory: the row is
        // read whole before its indices are stored.
        memcpy(job->indices[y], w->line, static_cast<size_t>(job->cols));
    }
}

void reduce_map_ordered(PixelRows pixels, int cols, int rows, const ReducePalette* palette,
                        unsigned char* const* indices) {
    const int count = palette->count;
    if (count < 1 || count > PALETTE_SIZE)
        img_error("a palette of %d colors; it must have 1 to %d", count, PALETTE_SIZE);
    if (cols <= 0 || rows <= 0) return;
    int32_t red[PALETTE_SIZE], green[PALETTE_SIZE], blue[PALETTE_SIZE];
    palette_channels(palette, red, green, blue);
    OrderedJob job;
    job.pixels = pixels;
    job.cols = cols;
    job.rows = rows;
    job.indices = indices;
    job.palette = palette;
    // Threshold k of 0..63 stands for (k + 1/2) / 64 of the way from one
    // color to the next: offsets from -span/2 to span/2, symmetric.
    const int span = offset_span(palette);
    for (int y = 0; y < BAYER_SIZE; y++)
        for (int x = 0; x < BAYER_SIZE; x++) {
            const int twice = 2 * BAYER[y][x] + 1 - BAYER_LEVELS; // -63..63, odd
            job.offsets[y][x] =
                static_cast<int>(std::lround(double(twice) * span / (2.0 * BAYER_LEVELS)));
        }
    const int tasks = (rows - 1) / ORDERED_TASK_ROWS + 1;
    const int workers = static_cast<int64_t>(cols) * rows >= ORDERED_PARALLEL_PIXELS
                            ? std::min(img_worker_count(), tasks)
                            : 1;
    std::vector<OrderedWorker> states(static_cast<size_t>(workers));
    for (OrderedWorker& w : states) {
        w.search = static_cast<NearestSearch*>(img_alloc_row(1, sizeof(NearestSearch)));
        nearest_init(w.search, red, green, blue, count);
        w.cache = static_cast<NearestCache*>(img_alloc_row(1, sizeof(NearestCache)));
        nearest_clear_cache(w.cache);
        w.groups = static_cast<NearestGroups*>(img_alloc_row(1, sizeof(NearestGroups)));
        nearest_init_groups(w.groups, w.search);
        w.line = static_cast<unsigned char*>(img_alloc_row(cols, 1));
        w.bad_row = INT_MAX;
    }
    job.workers = states.data();
    img_run_tasks(tasks, workers, ordered_task, &job);
    int bad_row = INT_MAX;
    for (OrderedWorker& w : states) {
        bad_row = std::min(bad_row, w.bad_row);
        img_free_row(w.line);
        img_free_row(w.groups);
        img_free_row(w.cache);
        img_free_row(w.search);
    }
    if (bad_row != INT_MAX)
        img_error("a sample in row %d of the image to map is above 255", bad_row + 1);
}
