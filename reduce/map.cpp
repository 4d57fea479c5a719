// Mapping an image onto a palette: nearest color, or Floyd-Steinberg error
// diffusion.
#include "nearest.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

// Diffused errors are kept in sixteenths of a sample: the weights 7, 3, 5
// and 1 of Floyd and Steinberg share that denominator.
static const int ERROR_SHIFT = 4;
static const int ERROR_HALF = 1 << (ERROR_SHIFT - 1);

static inline int clamp_sample(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

[[noreturn]] static void sample_above_255(int y) {
    img_error("a sample in row %d of the image to map is above 255", y + 1);
}

static inline int clamp_error(int e, int limit) {
    return e < -limit ? -limit : e > limit ? limit : e;
}

// The most error, in each sample, that a pixel passes on: the median
// distance from a palette color to its nearest other one. Where the image
// leaves the palette's hull, the error would otherwise grow pixel after
// pixel until it pins samples at 0 or 255 and streaks the picture; capped
// at about one palette step, it still reaches the next color. Measured on
// photographs (blurred PSNR): half the step or twice it does worse, and
// capping the error a pixel receives instead of the one it passes on does
// slightly worse at 16 and 256 colors.
static int error_limit(const NearestSearch* search) {
    const int count = search->count;
    if (count < 2) return 255;
    double nearest[PALETTE_SIZE];
    for (int i = 0; i < count; i++) {
        int best = INT_MAX;
        for (int j = 0; j < count; j++) {
            if (j == i) continue;
            const int dr = search->pool[i].red - search->pool[j].red,
                      dg = search->pool[i].green - search->pool[j].green,
                      db = search->pool[i].blue - search->pool[j].blue;
            best = std::min(best, dr * dr + dg * dg + db * db);
        }
        nearest[i] = std::sqrt(static_cast<double>(best));
    }
    std::sort(nearest, nearest + count);
    const double median = nearest[(count - 1) / 2];
    return median < 1.0 ? 1 : median > 255.0 ? 255 : static_cast<int>(median);
}

// A pixel whose own color lies within DEAD_FRACTION of the distance from
// its nearest palette color to that color's nearest other one takes that
// color, and neither passes nor takes error. A fill of a palette color
// stays untouched by its neighbours' error, and off-white noisy paper stays
// white, ink black, instead of their small errors gathering into dots.
// Measured (blurred PSNR of dithered results; pages as in the tests, ink
// 52 from black, paper 28 from white): 0.1 left 18% of the ink of a
// 2-color page white, 0.15 none; on 17 photographs, applied everywhere,
// 0.15 gained 0.04 dB at 16 and at 256 colors over no zone, but cost
// 0.25 dB on average in black and white, where it gives up the lightest
// and darkest tones: hence the share below.
static const double DEAD_FRACTION = 0.15;

// The squared radius of each palette color's dead zone.
static void dead_zones(const NearestSearch* search, int32_t* dead2) {
    const int count = search->count;
    const double f = DEAD_FRACTION;
    for (int i = 0; i < count; i++) {
        int best = INT_MAX;
        for (int j = 0; j < count; j++) {
            const int dr = search->pool[i].red - search->pool[j].red,
                      dg = search->pool[i].green - search->pool[j].green,
                      db = search->pool[i].blue - search->pool[j].blue;
            const int d = dr * dr + dg * dg + db * db;
            if (d > 0) best = std::min(best, d);
        }
        if (best == INT_MAX) best = 0;
        dead2[i] = static_cast<int32_t>(f * f * best);
    }
}

// The zones apply only to a picture drawn in the palette's colors, where
// they hold at least DEAD_ZONES_SHARE of the pixels (a page: paper and
// ink; flat art); elsewhere only a pixel of exactly a palette color is
// left alone, and dithering keeps the tones of a photograph's shadows and
// highlights. Measured with -mono: a scanned page's zones hold 0.81 of it;
// of 17 photographs, 15 held 0 to 0.43, a night sky 0.93 and a dark
// drawing 0.80; 0.85 left the page's margin 6% dotted. The share is counted
// on rows spread over the picture, about DEAD_SAMPLE pixels.
static const double DEAD_ZONES_SHARE = 0.75;
static const int64_t DEAD_SAMPLE = 1 << 16;

// Whether the dead zones hold the picture; sets *any_exact when a pixel of
// the sample is exactly a palette color. Where none is, a photograph's,
// the mapping skips the test of exact colors: a fill large enough to be
// held in the palette crosses the sampled rows.
static bool zones_hold_picture(PixelRows pixels, int cols, int rows, NearestSearch* search,
                               NearestCache* cache, const int32_t* dead2, bool* any_exact) {
    const int64_t total = static_cast<int64_t>(cols) * rows;
    const int row_step = static_cast<int>((total + DEAD_SAMPLE - 1) / DEAD_SAMPLE);
    int64_t seen = 0, held = 0, exact = 0;
    for (int y = row_step / 2; y < rows; y += row_step) {
        const Pixel* row = pixels[y];
        for (int x = 0; x < cols; x++) {
            const int r = static_cast<int>(row[x].r), g = static_cast<int>(row[x].g),
                      b = static_cast<int>(row[x].b);
            if ((r | g | b) > 255) sample_above_255(y);
            const NearestCandidate* own =
                &search->pool[nearest_index_cached(search, cache, r, g, b)];
            const int dr = r - own->red, dg = g - own->green, db = b - own->blue;
            const int d = dr * dr + dg * dg + db * db;
            held += d <= dead2[own->index];
            exact += d == 0;
        }
        seen += cols;
    }
    *any_exact = exact > 0;
    return static_cast<double>(held) >= DEAD_ZONES_SHARE * static_cast<double>(seen);
}

// The palette's colors by value, for the test of a pixel of exactly a
// palette color: an open-addressing table four times the largest palette.
static const int PALETTE_SET_BITS = 10;
static const int PALETTE_SET_SIZE = 1 << PALETTE_SET_BITS;

struct PaletteSet {
    uint32_t key[PALETTE_SET_SIZE]; // packed color + 1; 0 for an empty slot
    uint8_t index[PALETTE_SET_SIZE];
};

static inline uint32_t set_slot(uint32_t color) {
    return (color * 2654435761u) >> (32 - PALETTE_SET_BITS);
}

// Fills `set` with the palette; a repeated color keeps its lowest index.
static void palette_set(const NearestSearch* search, PaletteSet* set) {
    for (uint32_t& k : set->key) k = 0;
    for (int i = 0; i < search->count; i++) {
        const NearestCandidate* c = &search->pool[i];
        const uint32_t color =
            static_cast<uint32_t>(c->red) << 16 | static_cast<uint32_t>(c->green) << 8 | c->blue;
        uint32_t at = set_slot(color);
        while (set->key[at] != 0 && set->key[at] != color + 1)
            at = (at + 1) & (PALETTE_SET_SIZE - 1);
        if (set->key[at] != 0) continue;
        set->key[at] = color + 1;
        set->index[at] = static_cast<uint8_t>(i);
    }
}

// The index of palette color `color` (packed), or -1.
static inline int exact_index(const PaletteSet& set, uint32_t color) {
    for (uint32_t at = set_slot(color);; at = (at + 1) & (PALETTE_SET_SIZE - 1)) {
        if (set.key[at] == color + 1) return set.index[at];
        if (set.key[at] == 0) return -1;
    }
}

// Rows a task of the mapping without dithering takes: a few hundred
// kilobytes of pixels, many tasks for two threads to share evenly.
static const int NEAREST_TASK_ROWS = 32;

// Error diffusion runs in bands of DITHER_BAND_ROWS rows, fixed by the
// picture whatever the number of threads, so that the bytes do not depend
// on it. A band starts DITHER_PRIME_ROWS rows above its first row: it
// diffuses them without keeping their colors, so that its first row
// inherits errors like any other instead of starting from none, and no
// seam shows. Measured on the 18 photographs and the 6 MP one, dithered at
// 16 and 256 colors (blurred PSNR): see the README's color reduction
// figures.
static const int DITHER_BAND_ROWS = 256;
static const int DITHER_PRIME_ROWS = 8;
static_assert(DITHER_PRIME_ROWS <= DITHER_BAND_ROWS, "a band primes from one band only");

// A picture of fewer pixels is mapped on one thread: a second one's start
// and tables would cost more than it saves.
static const int64_t MAP_PARALLEL_PIXELS = 1 << 16;

// One worker's own state.
struct MapWorker {
    NearestSearch* search;
    NearestCache* cache;
    unsigned char* line; // one row of indices
    int32_t* errors;     // dithering: two rows of 3 x (cols + 2) errors
    int bad_row;         // the first row seen with a sample above 255, or INT_MAX
};

// What the workers of one mapping share, read-only.
struct MapJob {
    PixelRows pixels;
    int cols, rows;
    unsigned char* const* indices;
    int task_rows; // rows a task maps: a band when dithering
    bool dither;
    // Dithering only.
    int limit;      // error_limit
    int five;       // weight of the pixel below, in sixteenths
    bool zones;     // the dead zones hold the picture
    bool any_exact; // pixels of exactly a palette color are left alone
    const int32_t* dead2;
    const PaletteSet* exact;
    // The last DITHER_PRIME_ROWS rows of each band but the last, kept
    // aside until every band is done: the next band reads their pixels.
    unsigned char* deferred;
    MapWorker* workers;
};

// Maps one row to the nearest colors' indices, into `out`; returns the OR
// of its samples (above 255: the row is bad and `out` meaningless).
static uint32_t nearest_row(const Pixel* row, int cols, MapWorker* w, unsigned char* out) {
    uint32_t seen = 0;
    // A repeat of the previous input color maps the same way.
    uint32_t last_r = UINT32_MAX, last_g = 0, last_b = 0;
    unsigned char last = 0;
    for (int x = 0; x < cols; x++) {
        const uint32_t r = row[x].r, g = row[x].g, b = row[x].b;
        if (r != last_r || g != last_g || b != last_b) {
            seen |= r | g | b;
            last_r = r;
            last_g = g;
            last_b = b;
            last = static_cast<unsigned char>(
                nearest_index_cached(w->search, w->cache, static_cast<int>(r & 0xFF),
                                     static_cast<int>(g & 0xFF), static_cast<int>(b & 0xFF)));
        }
        out[x] = last;
    }
    return seen;
}

static void map_nearest_task(const MapJob* job, int task, MapWorker* w) {
    const int first = task * job->task_rows;
    const int end = std::min(job->rows, first + job->task_rows);
    for (int y = first; y < end; y++) {
        // Rows of indices may be the pixel rows' own memory: the row is
        // read whole before its indices are stored.
        if (nearest_row(job->pixels[y], job->cols, w, w->line) > 255) {
            w->bad_row = std::min(w->bad_row, y);
            return;
        }
        memcpy(job->indices[y], w->line, static_cast<size_t>(job->cols));
    }
}

// With DAMPED_COLORS_MIN colors or more, the weight of the pixel below is
// 4/16 instead of 5/16: a pixel passes on 15/16 of its error, and the
// noise of dithering is a little finer. Measured on 18 photographs (blurred
// PSNR): +0.12 dB on average at 16 colors and +0.08 dB at 256, with no
// photograph losing more than 0.03 dB. With few colors it drifts the
// tones: a flat grey of 64 came out 60 in black and white.
static const int DAMPED_COLORS_MIN = 16;

// Floyd-Steinberg over one row, serpentine: even rows run left to right,
// odd rows back. A pixel passes 7/16 of its error on to the next pixel of
// its row and 3/16, 5/16 and 1/16 to the pixels below behind, below and
// below ahead. `current` holds the errors the row inherits, `next` gets
// those of the row below, in sixteenths of a sample, with one pixel of
// margin at each end. Returns the OR of the row's samples.
static uint32_t dither_row(const MapJob* job, MapWorker* w, int y, const int32_t* current,
                           int32_t* next, const unsigned char* clamp) {
    const int cols = job->cols;
    const Pixel* row = job->pixels[y];
    const NearestCandidate* pool = w->search->pool;
    unsigned char* out = w->line;
    const int limit = job->limit, five = job->five;
    const bool test_dead = job->zones || job->any_exact;
    const int step = (y & 1) ? -1 : 1;
    int x = (y & 1) ? cols - 1 : 0;
    int ahead[3] = {0, 0, 0};  // for the next pixel of this row
    int behind[3] = {0, 0, 0}; // for the pixel below the previous one
    int below[3] = {0, 0, 0};  // for the pixel below this one
    uint32_t seen = 0;
    uint32_t last_r = UINT32_MAX, last_g = 0, last_b = 0;
    bool last_dead = false;
    int last_index = 0;
    for (int n = 0; n < cols; n++, x += step) {
        const int32_t* inherited = &current[3 * (x + 1)];
        const uint32_t pr = row[x].r, pg = row[x].g, pb = row[x].b;
        seen |= pr | pg | pb;
        const int source[3] = {static_cast<int>(pr & 0xFF), static_cast<int>(pg & 0xFF),
                               static_cast<int>(pb & 0xFF)};
        if (test_dead && (pr != last_r || pg != last_g || pb != last_b)) {
            last_r = pr;
            last_g = pg;
            last_b = pb;
            if (job->zones) {
                last_index =
                    nearest_index_cached(w->search, w->cache, source[0], source[1], source[2]);
                const NearestCandidate* own = &pool[last_index];
                const int dr = source[0] - own->red, dg = source[1] - own->green,
                          db = source[2] - own->blue;
                last_dead = dr * dr + dg * dg + db * db <= job->dead2[last_index];
            } else {
                last_index =
                    exact_index(*job->exact, static_cast<uint32_t>(source[0] << 16 |
                                                                   source[1] << 8 | source[2]));
                last_dead = last_index >= 0;
            }
        }
        int32_t* done = &next[3 * (x + 1 - step)];
        if (last_dead) {
            out[x] = static_cast<unsigned char>(pool[last_index].index);
            for (int c = 0; c < 3; c++) {
                done[c] = behind[c];
                behind[c] = below[c];
                below[c] = 0;
                ahead[c] = 0;
            }
            continue;
        }
        int want[3];
        for (int c = 0; c < 3; c++)
            want[c] = clamp[source[c] + ((inherited[c] + ahead[c] + ERROR_HALF) >> ERROR_SHIFT)];
        const int i = nearest_index_cached(w->search, w->cache, want[0], want[1], want[2]);
        out[x] = static_cast<unsigned char>(i);
        const int have[3] = {pool[i].red, pool[i].green, pool[i].blue};
        for (int c = 0; c < 3; c++) {
            const int error = clamp_error(want[c] - have[c], limit);
            done[c] = behind[c] + 3 * error;
            behind[c] = below[c] + five * error;
            below[c] = error;
            ahead[c] = 7 * error;
        }
    }
    int32_t* last = &next[3 * (x + 1 - step)];
    for (int c = 0; c < 3; c++) last[c] = behind[c];
    return seen;
}

// Diffuses band `band`, after priming on the rows above it.
static void dither_band(const MapJob* job, int band, MapWorker* w) {
    const int cols = job->cols;
    const int first = band * job->task_rows;
    const int end = std::min(job->rows, first + job->task_rows);
    const bool defer = end < job->rows; // the next band primes on this one's last rows
    const int prime = std::min(DITHER_PRIME_ROWS, first);
    // A sample plus its inherited error, -255..510, made a sample.
    unsigned char clamp_table[3 * 256];
    for (int v = -256; v < 2 * 256; v++)
        clamp_table[v + 256] = static_cast<unsigned char>(clamp_sample(v));
    const size_t width = 3 * static_cast<size_t>(cols + 2);
    int32_t* current = w->errors;
    int32_t* next = w->errors + width;
    memset(current, 0, sizeof(int32_t) * width);
    for (int y = first - prime; y < end; y++) {
        if (dither_row(job, w, y, current, next, clamp_table + 256) > 255) {
            w->bad_row = std::min(w->bad_row, y);
            return;
        }
        std::swap(current, next);
        if (y < first) continue;
        unsigned char* out = job->indices[y];
        if (defer && y >= end - DITHER_PRIME_ROWS)
            out = job->deferred + (static_cast<size_t>(band) * DITHER_PRIME_ROWS +
                                   static_cast<size_t>(y - (end - DITHER_PRIME_ROWS))) *
                                      static_cast<size_t>(cols);
        memcpy(out, w->line, static_cast<size_t>(cols));
    }
}

static void map_task(void* context, int task, int worker) {
    const MapJob* job = static_cast<const MapJob*>(context);
    MapWorker* w = &job->workers[worker];
    if (job->dither)
        dither_band(job, task, w);
    else
        map_nearest_task(job, task, w);
}

void reduce_map_indices(PixelRows pixels, int cols, int rows, const ReducePalette* palette,
                        bool dither, unsigned char* const* indices) {
    const int count = palette->count;
    if (count < 1 || count > PALETTE_SIZE)
        img_error("a palette of %d colors; it must have 1 to %d", count, PALETTE_SIZE);
    if (cols <= 0 || rows <= 0) return;
    if (cols > INT_MAX / 3 - 2) img_error("the image is too wide to map: %d columns", cols);
    int32_t red[PALETTE_SIZE], green[PALETTE_SIZE], blue[PALETTE_SIZE];
    for (int i = 0; i < count; i++) {
        const Pixel* c = &palette->colors[i];
        if (c->r > 255 || c->g > 255 || c->b > 255)
            img_error("palette color %d has a sample above 255", i);
        red[i] = static_cast<int32_t>(c->r);
        green[i] = static_cast<int32_t>(c->g);
        blue[i] = static_cast<int32_t>(c->b);
    }
    MapJob job;
    job.pixels = pixels;
    job.cols = cols;
    job.rows = rows;
    job.indices = indices;
    job.dither = dither;
    job.task_rows = dither ? DITHER_BAND_ROWS : NEAREST_TASK_ROWS;
    const int tasks = (rows - 1) / job.task_rows + 1;
    const int workers = static_cast<int64_t>(cols) * rows >= MAP_PARALLEL_PIXELS
                            ? std::min(img_worker_count(), tasks)
                            : 1;
    std::vector<MapWorker> states(static_cast<size_t>(workers));
    for (MapWorker& w : states) {
        w.search = static_cast<NearestSearch*>(img_alloc_row(1, sizeof(NearestSearch)));
        nearest_init(w.search, red, green, blue, count);
        w.cache = static_cast<NearestCache*>(img_alloc_row(1, sizeof(NearestCache)));
        nearest_clear_cache(w.cache);
        w.line = static_cast<unsigned char*>(img_alloc_row(cols, 1));
        w.errors = dither ? static_cast<int32_t*>(img_alloc_row(6 * (cols + 2), sizeof(int32_t)))
                          : nullptr;
        w.bad_row = INT_MAX;
    }
    job.workers = states.data();
    int32_t dead2[PALETTE_SIZE];
    PaletteSet* exact = nullptr;
    job.deferred = nullptr;
    if (dither) {
        job.limit = error_limit(states[0].search);
        job.five = count >= DAMPED_COLORS_MIN ? 4 : 5;
        dead_zones(states[0].search, dead2);
        job.dead2 = dead2;
        job.zones = zones_hold_picture(pixels, cols, rows, states[0].search, states[0].cache, dead2,
                                       &job.any_exact);
        exact = static_cast<PaletteSet*>(img_alloc_row(1, sizeof(PaletteSet)));
        palette_set(states[0].search, exact);
        job.exact = exact;
        if (tasks > 1)
            job.deferred = static_cast<unsigned char*>(
                img_alloc_row((tasks - 1) * DITHER_PRIME_ROWS, static_cast<size_t>(cols)));
    }
    img_run_tasks(tasks, workers, map_task, &job);
    int bad_row = INT_MAX;
    for (MapWorker& w : states) {
        bad_row = std::min(bad_row, w.bad_row);
        img_free_row(w.errors);
        img_free_row(w.line);
        img_free_row(w.cache);
        img_free_row(w.search);
    }
    if (bad_row == INT_MAX && job.deferred)
        for (int band = 0; band + 1 < tasks; band++)
            for (int k = 0; k < DITHER_PRIME_ROWS; k++)
                memcpy(indices[(band + 1) * DITHER_BAND_ROWS - DITHER_PRIME_ROWS + k],
                       job.deferred + (static_cast<size_t>(band) * DITHER_PRIME_ROWS +
                                       static_cast<size_t>(k)) *
                                          static_cast<size_t>(cols),
                       static_cast<size_t>(cols));
    img_free_row(job.deferred);
    img_free_row(exact);
    if (bad_row != INT_MAX) sample_above_255(bad_row);
}

void reduce_map_image(PixelRows pixels, int cols, int rows, const ReducePalette* palette,
                      bool dither) {
    if (cols <= 0 || rows <= 0) {
        reduce_map_indices(pixels, cols, rows, palette, dither, nullptr);
        return;
    }
    unsigned char** indices = static_cast<unsigned char**>(img_alloc_row(rows, sizeof(char*)));
    unsigned char* block =
        static_cast<unsigned char*>(img_alloc_row(rows, static_cast<size_t>(cols)));
    for (int y = 0; y < rows; y++)
        indices[y] = block + static_cast<size_t>(y) * static_cast<size_t>(cols);
    reduce_map_indices(pixels, cols, rows, palette, dither, indices);
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < cols; x++) pixels[y][x] = palette->colors[indices[y][x]];
    img_free_row(block);
    img_free_row(indices);
}
