// Mapping an image onto a palette: nearest color, or Floyd-Steinberg error
// diffusion.
#include "nearest.h"
#include "palette_stages.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

// Diffused errors are kept in sixteenths of a sample: the weights 7, 3, 5
// and 1 of Floyd and Steinberg share that denominator.
static const int ERROR_SHIFT = 4;
static const int ERROR_HALF = 1 << (ERROR_SHIFT - 1);

[[noreturn]] static void sample_above_255(int y) {
    img_error("a sample in row %d of the image to map is above 255", y + 1);
}

// A wanted value clamped to 0..top (the SSE2 road clamps in its registers).
static inline int clamp_want(int v, int top) { return v < 0 ? 0 : v > top ? top : v; }

// An error passed on, clamped to -limit..limit (the SSE2 road clamps in
// its registers).
static inline int clamp_error(int e, int limit) {
    return e < -limit ? -limit : e > limit ? limit : e;
}

// The most error, in each sample, that a pixel passes on below
// DAMPED_COLORS_MIN colors (in light, see LIGHT_GAMMA, none): the median
// distance from a palette color to its nearest other one. Where the image
// leaves the palette's hull, the error would otherwise grow pixel after
// pixel until it pins samples at 0 or 255 and streaks the picture; capped
// at about one palette step, it still reaches the next color. Measured on
// photographs (blurred PSNR): half the step or twice it does worse, and
// capping the error a pixel receives instead of the one it passes on does
// slightly worse at 16 and 256 colors.
static int error_limit(const int32_t* red, const int32_t* green, const int32_t* blue, int count) {
    const double median = median_spacing(red, green, blue, count);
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
static void dead_zones(const int32_t* red, const int32_t* green, const int32_t* blue, int count,
                       int32_t* dead2) {
    const double f = DEAD_FRACTION;
    int nearest2[PALETTE_SIZE];
    nearest_other(red, green, blue, count, true, nearest2);
    for (int i = 0; i < count; i++) {
        const int best = nearest2[i] == INT_MAX ? 0 : nearest2[i];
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
static bool zones_hold_picture(PixelRows pixels, int cols, int rows, NearestGroups* groups,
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
                &groups->search->pool[nearest_index_cached(groups, cache, r, g, b)];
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

// A pixel of a photograph is almost never a palette color: a bit per hash
// of a color, set for the palette's, turns nearly all of them away with
// one test instead of a probe of the table (32768 bits, 4 KB).
static const int PALETTE_BITS_SHIFT = 17;

struct PaletteSet {
    uint32_t key[PALETTE_SET_SIZE]; // packed color + 1; 0 for an empty slot
    uint8_t index[PALETTE_SET_SIZE];
    uint32_t bits[1u << (32 - PALETTE_BITS_SHIFT - 5)];
};

// The bit of color `color` (packed) in PaletteSet.bits.
static inline uint32_t palette_bit(uint32_t color) {
    return color_hash(color, 32 - PALETTE_BITS_SHIFT);
}

static inline uint32_t set_slot(uint32_t color) { return color_hash(color, PALETTE_SET_BITS); }

// Fills `set` with the palette; a repeated color keeps its lowest index.
static void palette_set(const NearestSearch* search, PaletteSet* set) {
    for (uint32_t& k : set->key) k = 0;
    for (uint32_t& word : set->bits) word = 0;
    for (int i = 0; i < search->count; i++) {
        const NearestCandidate* c = &search->pool[i];
        const uint32_t color =
            static_cast<uint32_t>(c->red) << 16 | static_cast<uint32_t>(c->green) << 8 | c->blue;
        uint32_t at = set_slot(color);
        while (set->key[at] != 0 && set->key[at] != color + 1)
            at = (at + 1) & (PALETTE_SET_SIZE - 1);
        if (set->key[at] != 0) continue;
        set->bits[palette_bit(color) >> 5] |= 1u << (palette_bit(color) & 31);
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

// Error diffusion runs in bands of rows, fixed by the picture whatever the
// number of threads, so that the bytes do not depend on it. A band starts
// DITHER_PRIME_ROWS rows above its first row: it diffuses them without
// keeping their colors, so that its first row inherits errors like any
// other instead of starting from none, and no seam shows. Measured on the
// 18 photographs and the 6 MP one, dithered at 16 and 256 colors (blurred
// PSNR): see docs/performance.md.
static const int DITHER_PRIME_ROWS = 8;
// Bands a task diffuses side by side (see diffuse_row). Dithering the 6 MP
// photograph of bench/reduce_speed.sh at 256 colors, three in six bands
// took 76.3 ms of processor time, two in eight bands of 256 rows 87.6
// (bench/reduce_tool -time, medians of 16 runs side by side); four in
// eight bands did no better than three. Blurred PSNR of the 18
// photographs of bench/reduce.sh: within 0.02 dB of the two in bands of
// 256 rows.
static const int DITHER_CHAINS = 3;
// A picture is cut into a multiple of DITHER_BAND_GROUP bands, the bands
// of two tasks, so that two threads get the same work; as few as keep
// them at most DITHER_BAND_ROWS_MAX rows, and never below
// DITHER_BAND_ROWS_MIN rows (a small picture, fewer bands).
static const int DITHER_BAND_GROUP = 2 * DITHER_CHAINS;
static const int DITHER_BAND_ROWS_MAX = 384;
static const int DITHER_BAND_ROWS_MIN = 64;
static_assert(DITHER_PRIME_ROWS <= DITHER_BAND_ROWS_MIN, "a band primes from one band only");

// The rows of a band for a picture of `rows` rows.
static int dither_band_rows(int rows) {
    const int64_t group_rows = int64_t{DITHER_BAND_GROUP} * DITHER_BAND_ROWS_MAX;
    const int64_t bands = DITHER_BAND_GROUP * ((rows + group_rows - 1) / group_rows);
    const int64_t band_rows = (rows + bands - 1) / bands;
    return static_cast<int>(std::max<int64_t>(band_rows, DITHER_BAND_ROWS_MIN));
}

// A picture of fewer pixels is mapped on one thread: a second one's start
// and tables would cost more than it saves.
static const int64_t MAP_PARALLEL_PIXELS = 1 << 16;

// One worker's own state.
struct MapWorker {
    NearestSearch* search;
    NearestCache* cache;
    NearestGroups* groups; // dithering
    // Dithering with weights (see DITHER_WEIGHT_RED): the search over the
    // palette's weighted colors and its groups; otherwise null and `groups`.
    NearestSearch* weighted_search;
    NearestGroups* weighted_groups;
    unsigned char* line; // a row of indices (a row per band, dithering)
    int16_t* errors;     // dithering: two rows of 4 x (cols + 2) errors per band
    int bad_row;         // the first row seen with a sample above 255, or INT_MAX
};

// What the workers of one mapping share, read-only.
struct MapJob {
    PixelRows pixels;
    int cols, rows;
    unsigned char* const* indices;
    int task_rows; // rows a task maps: a band when dithering
    bool dither;
    bool sse41; // img_has_sse41
    // Dithering only.
    const struct DitherSettings* settings;
    bool zones;     // the dead zones hold the picture
    bool test_dead; // pixels are tested for a dead zone or for a palette color exactly
    const int32_t* dead2;
    const PaletteSet* exact;
    // The last DITHER_PRIME_ROWS rows of each band but the last, kept
    // aside until every band is done: the next band reads their pixels.
    unsigned char* deferred;
    MapWorker* workers;
};

// A row is mapped run by run when at least half of its first
// RUNS_PROBE_PIXELS pixels repeat the one before (flat art, a page), pixel
// by pixel otherwise (a photograph): there, the test for a repeat is a
// branch that goes either way. With this choice the mapping of the 6 MP
// photograph of bench/reduce_speed.sh took 32.1 ms of processor time
// instead of 37.0 run by run (bench/reduce_tool -time, medians of 16 runs
// side by side); -mono -nodither of the bench's 6 MP line art took 23.7
// ms run by run, 26.9 pixel by pixel (whole process, medians of 15).
static const int RUNS_PROBE_PIXELS = 256;

static bool row_of_runs(const Pixel* row, int cols) {
    const int n = std::min(cols, RUNS_PROBE_PIXELS);
    int repeats = 0;
    for (int x = 1; x < n; x++)
        repeats += row[x].r == row[x - 1].r && row[x].g == row[x - 1].g && row[x].b == row[x - 1].b;
    return 2 * repeats >= n;
}

// Maps one row to the nearest colors' indices, into `out`; returns the OR
// of its samples (above 255: the row is bad and `out` meaningless).
template <bool RUNS>
static uint32_t nearest_row(const Pixel* row, int cols, MapWorker* w, unsigned char* out) {
    uint32_t seen = 0;
    // A repeat of the previous color maps the same way.
    uint32_t last_r = UINT32_MAX, last_g = 0, last_b = 0;
    unsigned char last = 0;
    for (int x = 0; x < cols; x++) {
        const uint32_t r = row[x].r, g = row[x].g, b = row[x].b;
        if (RUNS && r == last_r && g == last_g && b == last_b) {
            out[x] = last;
            continue;
        }
        seen |= r | g | b;
        last_r = r;
        last_g = g;
        last_b = b;
        last = static_cast<unsigned char>(
            nearest_index_cached(w->groups, w->cache, static_cast<int>(r & 0xFF),
                                 static_cast<int>(g & 0xFF), static_cast<int>(b & 0xFF)));
        out[x] = last;
    }
    return seen;
}

static inline __attribute__((always_inline)) void map_nearest_rows(const MapJob* job, int task,
                                                                   MapWorker* w) {
    const int first = task * job->task_rows;
    const int end = std::min(job->rows, first + job->task_rows);
    for (int y = first; y < end; y++) {
        // Rows of indices may be the pixel rows' own memory: the row is
        // read whole before its indices are stored.
        const Pixel* row = job->pixels[y];
        const uint32_t seen = row_of_runs(row, job->cols)
                                  ? nearest_row<true>(row, job->cols, w, w->line)
                                  : nearest_row<false>(row, job->cols, w, w->line);
        if (seen > 255) {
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
// tones: a flat grey of 64 came out 60 in black and white. The count is
// the palette's, which may fall short of the colors asked: a dark
// photograph (mouse) asked for 16 got 15, and was dithered with the whole
// error, unweighted, SSIMULACRA 0.210 against pngquant's 0.127. With 12
// here (the damping, DITHER_KEEP and DITHER_WEIGHT_RED then apply) it
// scores 0.122; the 18 training photographs at 12 colors (butteraugli
// 3-norm, SSIMULACRA means; pngquant 6.336, 0.1853): 6.570, 0.2322 with
// 16 here, 6.400, 0.1620 with 12. Fewer colors were not measured.
static const int DAMPED_COLORS_MIN = 12;

// With DAMPED_COLORS_MIN colors or more, a pixel passes on DITHER_KEEP
// sixteenths of its error (capped as above) before the weights share it
// out. With the whole error, small errors gather on dark even backgrounds
// until a pixel jumps to a far color: specks of another hue that the eye
// catches first. Measured on 8 photographs of bench/reduce.sh (coffee,
// motorcycle, fig, dandelion, mouse, brushes, sunset, hubble) against
// pngquant --speed 1, means at 16 colors then 256 (butteraugli 3-norm,
// SSIMULACRA, lower is better; pngquant 5.74, 0.160 and 1.41, 0.027):
// whole error 6.13, 0.209 and 1.42, 0.039; 13/16 5.86, 0.177 and 1.36,
// 0.033; 10/16 5.80, 0.156 and 1.35, 0.029; 8/16 5.88, 0.143 and 1.36,
// 0.027, the first to pass pngquant by SSIMULACRA on most of them. Halving
// the cap instead, or dithering less where the picture's own second
// differences are large (a map of texture), measured worse by both for the
// same smoothness, the map at a cost of a fifth of the mapping's time.
// Those figures are of the diffusion in samples; in light (below), at 16
// colors 8/16 again, 7/16 or the whole error measured worse; above 16
// colors DITHER_KEEP_MANY: the 18 training photographs at 256 colors,
// against pngquant (butteraugli 3-norm mean, SSIMULACRA better on): 6/16
// 1.083, 17 of 18; 7/16 1.067, 17; 8/16 1.054, 16. At 16 colors 7/16 was
// better by SSIMULACRA on all 18 but the wine 3.7% behind by butteraugli;
// 8/16 within 2.9% on each. Sizes between were not measured.
static const int DITHER_KEEP = 8;
static const int DITHER_KEEP_MANY = 7;
static const int DITHER_KEEP_MANY_FROM = 17;

// With DAMPED_COLORS_MIN colors or more, the dithered pixel's color is
// searched with its red and blue samples scaled by DITHER_WEIGHT_RED and
// DITHER_WEIGHT_BLUE 256ths, and the palette's the same way: the squared
// distance weighs red 0.50, green 1 and blue 0.45, nearer the eye, which
// sees a step in green most and one in blue least. The error passed on
// stays in the samples themselves. Plain RGB picks, on dark even
// backgrounds, a color of another hue at the same distance. Measured on
// the 18 training photographs against pngquant --speed 1 (means of
// butteraugli 3-norm, SSIMULACRA, lower is better): at 16 colors 5.636,
// 0.1464 unweighted, 5.523, 0.1451 with 0.75/1/0.70 and 5.493, 0.1442
// with these (pngquant 5.555, 0.1635); at 256, 1.333, 0.0274 unweighted
// and 1.212, 0.0257 with these (pngquant 1.355, 0.0293), SSIMULACRA
// better than pngquant on 12 of 18 instead of 9. Plain PSNR falls 0.1 to
// 0.25 dB: it weighs the channels equally.
static const int DITHER_WEIGHT_RED = 181;
static const int DITHER_WEIGHT_BLUE = 171;
static const int DITHER_WEIGHT_ONE = 256;

// With DAMPED_COLORS_MIN colors or more, the diffusion works in light:
// sample v is held as LIGHT_TOP x ((v / 255 + LIGHT_TOE)^LIGHT_GAMMA -
// LIGHT_TOE^LIGHT_GAMMA) / ((1 + LIGHT_TOE)^LIGHT_GAMMA -
// LIGHT_TOE^LIGHT_GAMMA), in sixteenths of a level, the palette too; the
// error is the wanted value less the color's, and the nearest color is
// found there (weighted as above). A pattern of a light and a dark color
// looks, from a little way off, like the mean of their light rather than
// of their samples: in samples, the mix stood for a lighter tone than the
// error asked for, and on smooth areas the damped diffusion left flat
// patches with contours between them. The toe keeps some steps between
// the darkest samples, which a pure power crushes together. No error cap
// there: the damping bounds the error.
//
// Measured on the 18 training photographs of bench/reduce.sh against
// pngquant --speed 1, dithered (butteraugli 3-norm mean and the worst
// photograph; SSIMULACRA better on; pngquant 5.555 at 16 colors, 1.355 at
// 256): in samples 5.456, +32.1% (the motorcycle), 15 of 18 and 1.141, 14
// of 18. In light, with the palette re-fitted from 12 colors (see
// palette.cpp) and every answer checked (see below): power 1.5 without a
// toe 4.988, +3.1%, 18 of 18 and 1.065, 17 of 18; 1.7 with a toe of 0.1
// 4.959, +2.9%, 18 and 1.067, 17; 2.2 with 0.3 4.960, +2.8%, 18 and 1.065,
// 17; 2.2 with 0.1 4.988, +4.5% and 1.064, 16. A first try with the
// search's whole levels only (no neighbours) lost the night sky by
// SSIMULACRA at 256 colors (0.0081 with a fixed palette, 0.0064 with them).
static const double LIGHT_GAMMA = 1.7;
static const double LIGHT_TOE = 0.1;
static const int LIGHT_TOP = 255 << ERROR_SHIFT;
static_assert(DITHER_KEEP_MANY <= DITHER_KEEP && LIGHT_TOP * DITHER_KEEP < 32768 - ERROR_HALF,
              "an error passed on in light, times 16, fits 16 bits");

// Candidates the search's answer is checked against in light: the nearest
// palette colors to it, itself first (see DitherSettings::neighbours). On
// the night sky at 256 colors with a fixed palette (SSIMULACRA): whole
// levels alone 0.00811, checked against 8 neighbours 0.00642; in a trial
// in floating point, 4 of them 0.00676, 8 0.00643, 16 0.00634.
static const int LIGHT_NEIGHBOUR_BITS = 3;
static const int LIGHT_NEIGHBOURS = 1 << LIGHT_NEIGHBOUR_BITS;
static_assert(3 * (255 << 4) * (255 << 4) < (INT32_MAX >> LIGHT_NEIGHBOUR_BITS),
              "a key of the neighbours' check fits 31 bits");
// The check costs time: only the answers that have another color within
// LIGHT_CLOSE (sixteenths of a level, weighted) are checked, where whole
// levels confuse them most; below LIGHT_CHECK_ALL_BELOW colors, every
// answer. Dithering at 256 colors the 6 MP photographs of
// bench/reduce_speed.sh (processor time of the whole conversion, medians
// of 9 runs in turn), coffee and motorcycle: 0.23 and 0.24 s in samples;
// in light checking the answers within 4 levels 0.27 and 0.28 s, within 2
// levels 0.23 and 0.26 s (four neighbours instead of eight saved less).
// The 18 training photographs at 256 colors (butteraugli 3-norm mean,
// SSIMULACRA better than pngquant on): 1.067, 17 of 18 checking every
// answer; 1.070, 17 within 4 levels; 1.072, 16 within 2 (the stream
// 0.0138 against 0.0135). At 16 colors every answer checked: 18 of 18,
// none 17.
static const int LIGHT_CLOSE = 2 << ERROR_SHIFT;
static const int LIGHT_CHECK_ALL_BELOW = 17;

// What the diffusion does with a palette of `count` colors: the error cap,
// the weight below, the part of the error passed on, the search's weights
// (damped, weighted and in light from DAMPED_COLORS_MIN colors up); the
// largest wanted value and the bits it drops for the search (in light,
// sixteenths of a level: 4); a sample and the palette as the diffusion
// holds them.
struct DitherSettings {
    int limit, five, keep, weight_red, weight_blue;
    int top, shift;
    bool light;
    int16_t source[256];
    int16_t color[PALETTE_SIZE][3];
    // In light: the palette weighted as the search weighs it, in
    // sixteenths (four lanes a color), and for each color the
    // LIGHT_NEIGHBOURS nearest to it so weighted (itself first; repeated
    // when the palette has fewer). The search finds the nearest color
    // among whole weighted levels, which hold several dark colors of a
    // large palette each; the nearest of its neighbours in sixteenths
    // is taken instead.
    alignas(16) int16_t weighted[PALETTE_SIZE][4];
    unsigned char neighbours[PALETTE_SIZE][LIGHT_NEIGHBOURS];
    // The neighbours' weighted colors, in their order: two to a 16-byte
    // load, for the SSE2 road.
    alignas(16) int16_t near_color[PALETTE_SIZE][LIGHT_NEIGHBOURS][4];
    // Whether a color's answer is checked: with few colors, every one;
    // with more, those with another within LIGHT_CLOSE.
    bool close[PALETTE_SIZE];
};

// The squared distance of weighted color (r, g, b) to palette color j, in
// sixteenths of a level, as the SSE2 road finds it.
static inline int32_t light_distance(const DitherSettings* d, int j, int r, int g, int b) {
    const int dr = r - d->weighted[j][0], dg = g - d->weighted[j][1], db = b - d->weighted[j][2];
    return dr * dr + dg * dg + db * db;
}

// Fills `d` for a palette of `count` colors, and the palette as the
// search weighs it, in whole levels, into weighted_red, weighted_green and
// weighted_blue.
static void dither_settings(const int32_t* red, const int32_t* green, const int32_t* blue,
                            int count, DitherSettings* d, int32_t* weighted_red,
                            int32_t* weighted_green, int32_t* weighted_blue) {
    const bool light = count >= DAMPED_COLORS_MIN;
    d->light = light;
    const double low = std::pow(LIGHT_TOE, LIGHT_GAMMA),
                 span = std::pow(1 + LIGHT_TOE, LIGHT_GAMMA) - low;
    for (int v = 0; v < 256; v++)
        d->source[v] = static_cast<int16_t>(
            light ? std::lround(LIGHT_TOP * (std::pow(v / 255.0 + LIGHT_TOE, LIGHT_GAMMA) - low) /
                                span)
                  : v);
    d->shift = light ? ERROR_SHIFT : 0;
    d->top = light ? LIGHT_TOP : 255;
    d->weight_red = light ? DITHER_WEIGHT_RED : DITHER_WEIGHT_ONE;
    d->weight_blue = light ? DITHER_WEIGHT_BLUE : DITHER_WEIGHT_ONE;
    const int half = (1 << d->shift) >> 1;
    for (int i = 0; i < count; i++) {
        const int32_t c[3] = {red[i], green[i], blue[i]};
        for (int k = 0; k < 3; k++) d->color[i][k] = d->source[c[k]];
        d->weighted[i][0] = static_cast<int16_t>(d->color[i][0] * d->weight_red >> 8);
        d->weighted[i][1] = d->color[i][1];
        d->weighted[i][2] = static_cast<int16_t>(d->color[i][2] * d->weight_blue >> 8);
        d->weighted[i][3] = 0;
        weighted_red[i] = (d->weighted[i][0] + half) >> d->shift;
        weighted_green[i] = (d->weighted[i][1] + half) >> d->shift;
        weighted_blue[i] = (d->weighted[i][2] + half) >> d->shift;
    }
    if (light) {
        for (int i = 0; i < count; i++) {
            std::pair<int32_t, int> near[PALETTE_SIZE];
            for (int j = 0; j < count; j++)
                near[j] = {j == i ? -1
                                  : light_distance(d, j, d->weighted[i][0], d->weighted[i][1],
                                                   d->weighted[i][2]),
                           j};
            const int n = std::min(count, LIGHT_NEIGHBOURS);
            std::partial_sort(near, near + n, near + count);
            d->close[i] = n > 1 && (count < LIGHT_CHECK_ALL_BELOW ||
                                    near[1].first < LIGHT_CLOSE * LIGHT_CLOSE);
            for (int k = 0; k < LIGHT_NEIGHBOURS; k++) {
                const int j = near[k < n ? k : 0].second;
                d->neighbours[i][k] = static_cast<unsigned char>(j);
                for (int c = 0; c < 4; c++) d->near_color[i][k][c] = d->weighted[j][c];
            }
        }
    }
    d->five = light ? 4 : 5;
    d->keep = !light                           ? 1 << ERROR_SHIFT
              : count >= DITHER_KEEP_MANY_FROM ? DITHER_KEEP_MANY
                                               : DITHER_KEEP;
    d->limit = light ? LIGHT_TOP : error_limit(red, green, blue, count);
}

// The nearest palette color to the weighted want (r, g, b) (sixteenths of
// a level in light, samples otherwise): the search's, checked in light
// against its neighbours.
static inline int dither_nearest(NearestGroups* groups, const DitherSettings* d, const int* want) {
    const int r = want[0] * d->weight_red >> 8, g = want[1], b = want[2] * d->weight_blue >> 8;
    const int half = (1 << d->shift) >> 1;
    const int found = nearest_index_grouped(groups, (r + half) >> d->shift, (g + half) >> d->shift,
                                            (b + half) >> d->shift);
    if (!d->light || !d->close[found]) return found;
    // Keys d x LIGHT_NEIGHBOURS + k: the least is the nearest, the first
    // among equals. d is below 3 x LIGHT_TOP^2 (2^26), which leaves room
    // for the bits of k in 31.
    int32_t least = INT32_MAX;
    for (int k = 0; k < LIGHT_NEIGHBOURS; k++) {
        const int16_t* c = d->near_color[found][k];
        const int dr = r - c[0], dg = g - c[1], db = b - c[2];
        least = std::min(least, (dr * dr + dg * dg + db * db) << LIGHT_NEIGHBOUR_BITS | k);
    }
    return d->neighbours[found][least & (LIGHT_NEIGHBOURS - 1)];
}

// The state of one band's diffusion: Floyd-Steinberg, serpentine. Even
// rows run left to right, odd rows back. A pixel passes 7/16 of its error
// on to the next pixel of its row and 3/16, 5/16 and 1/16 to the pixels
// below behind, below and below ahead. Errors are kept in sixteenths of
// what the diffusion holds (a sample, or in light a sixteenth of a level),
// four 16-bit lanes a pixel (red, green, blue, unused): those the row
// inherits in `current`, those of the row below in `next`, with one pixel
// of margin at each end. An error passed on is at most 255 in a sample,
// or LIGHT_TOP x DITHER_KEEP / 16 in light, and a pixel inherits at most
// 16/16 of three: every sum fits 16 bits.
struct Chain {
    int band, y, end; // the band, the row being diffused, the band's end
    int x, step;      // the pixel and the direction of the row
    const Pixel* row;
    unsigned char* line; // the row's indices
    int16_t *current, *next;
    uint32_t seen; // the OR of the row's samples
    // The last source color tested for a dead zone, and the answer.
    uint32_t last_r, last_g, last_b;
    bool last_dead;
    int last_index;
#if defined(__SSE2__)
    __m128i ahead, behind, below;
#else
    int ahead[4], behind[4], below[4];
#endif
};

// What every chain of one mapping reads.
struct DitherShared {
    const MapJob* job;
    NearestGroups* groups;
    NearestGroups* weighted_groups; // the dithering's search
    NearestSearch* search;
    NearestCache* cache;
    int16_t colors[PALETTE_SIZE][4]; // the palette in error lanes
};

// Starts row c->y.
static void chain_start_row(const MapJob* job, Chain* c) {
    c->row = job->pixels[c->y];
    c->step = (c->y & 1) ? -1 : 1;
    c->x = (c->y & 1) ? job->cols - 1 : 0;
    c->seen = 0;
    c->last_r = UINT32_MAX;
    c->last_g = c->last_b = 0;
    c->last_dead = false;
    c->last_index = 0;
#if defined(__SSE2__)
    c->ahead = c->behind = c->below = _mm_setzero_si128();
#else
    for (int k = 0; k < 4; k++) c->ahead[k] = c->behind[k] = c->below[k] = 0;
#endif
}

// Whether the source pixel (r, g, b) keeps its palette color untouched;
// sets c->last_index to it when it does.
static inline __attribute__((always_inline)) bool dead_pixel(const DitherShared* sh, Chain* c,
                                                             uint32_t r, uint32_t g, uint32_t b) {
    const MapJob* job = sh->job;
    if (!job->zones) {
        const uint32_t color = r << 16 | g << 8 | b, bit = palette_bit(color);
        if (!((job->exact->bits[bit >> 5] >> (bit & 31)) & 1)) return false;
        c->last_index = exact_index(*job->exact, color);
        return c->last_index >= 0;
    }
    if (r == c->last_r && g == c->last_g && b == c->last_b) return c->last_dead;
    c->last_r = r;
    c->last_g = g;
    c->last_b = b;
    const int i = nearest_index_cached(sh->groups, sh->cache, static_cast<int>(r),
                                       static_cast<int>(g), static_cast<int>(b));
    const NearestCandidate* own = &sh->search->pool[i];
    const int dr = static_cast<int>(r) - own->red, dg = static_cast<int>(g) - own->green,
              db = static_cast<int>(b) - own->blue;
    c->last_index = i;
    c->last_dead = dr * dr + dg * dg + db * db <= job->dead2[i];
    return c->last_dead;
}

// Diffuses pixel c->x of the row and moves on to the next.
static inline __attribute__((always_inline)) void chain_pixel(const DitherShared* sh, Chain* c) {
    const MapJob* job = sh->job;
    const int x = c->x, step = c->step;
    const Pixel* p = &c->row[x];
    const uint32_t pr = p->r & 0xFF, pg = p->g & 0xFF, pb = p->b & 0xFF;
    c->seen |= p->r | p->g | p->b;
    int16_t* done = &c->next[4 * (x + 1 - step)];
    c->x = x + step;
    if (job->test_dead && dead_pixel(sh, c, pr, pg, pb)) {
        c->line[x] = static_cast<unsigned char>(c->last_index);
#if defined(__SSE2__)
        _mm_storel_epi64(reinterpret_cast<__m128i*>(done), c->behind);
        c->behind = c->below;
        c->below = c->ahead = _mm_setzero_si128();
#else
        for (int k = 0; k < 4; k++) {
            done[k] = static_cast<int16_t>(c->behind[k]);
            c->behind[k] = c->below[k];
            c->below[k] = c->ahead[k] = 0;
        }
#endif
        return;
    }
    const int16_t* inherited = &c->current[4 * (x + 1)];
#if defined(__SSE2__)
    // want = clamp(source + (inherited + ahead + 1/2) / 16): the pixel plus
    // its error, made a sample.
    const DitherSettings* settings = job->settings;
    const int16_t* held = settings->source;
    const __m128i source = _mm_setr_epi16(held[pr], held[pg], held[pb], 0, 0, 0, 0, 0);
    __m128i sum =
        _mm_add_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(inherited)), c->ahead);
    sum = _mm_srai_epi16(_mm_add_epi16(sum, _mm_set1_epi16(ERROR_HALF)), ERROR_SHIFT);
    const __m128i want =
        _mm_min_epi16(_mm_max_epi16(_mm_add_epi16(source, sum), _mm_setzero_si128()),
                      _mm_set1_epi16(static_cast<int16_t>(settings->top)));
    // The weighted want: want x weight / 256, the high half of (want x 16)
    // x (weight x 16); then the search among whole levels.
    const __m128i weights =
        _mm_setr_epi16(static_cast<int16_t>(settings->weight_red << 4), DITHER_WEIGHT_ONE << 4,
                       static_cast<int16_t>(settings->weight_blue << 4), 0, 0, 0, 0, 0);
    const __m128i weighted = _mm_mulhi_epu16(_mm_slli_epi16(want, 4), weights);
    const __m128i shift = _mm_cvtsi32_si128(settings->shift);
    const int found = nearest_index_grouped_lanes(
        sh->weighted_groups,
        _mm_srl_epi16(_mm_add_epi16(weighted, _mm_set1_epi16(static_cast<int16_t>(
                                                  (1 << settings->shift) >> 1))),
                      shift));
    int i = found;
    if (settings->light && settings->close[found]) {
        // The neighbours two at a time: (weighted - color) squared, summed
        // in pairs of 32-bit lanes, each total then in both lanes of its
        // pair; keys as in dither_nearest, the least taken.
        const __m128i both = _mm_unpacklo_epi64(weighted, weighted);
        const __m128i* near = reinterpret_cast<const __m128i*>(settings->near_color[found]);
        __m128i least = _mm_set1_epi32(INT32_MAX);
        static_assert(LIGHT_NEIGHBOURS % 2 == 0, "the neighbours are weighed in pairs");
        for (int k = 0; k < LIGHT_NEIGHBOURS / 2; k++) {
            const __m128i diff = _mm_sub_epi16(both, _mm_load_si128(near + k));
            const __m128i squares = _mm_madd_epi16(diff, diff);
            const __m128i dist = _mm_add_epi32(squares, _mm_shuffle_epi32(squares, 0xB1));
            const __m128i key = _mm_or_si128(_mm_slli_epi32(dist, LIGHT_NEIGHBOUR_BITS),
                                             _mm_setr_epi32(2 * k, 2 * k, 2 * k + 1, 2 * k + 1));
            least = nearest_min_lanes(least, key);
        }
        least = nearest_min_lanes(least, _mm_shuffle_epi32(least, 0x4E));
        i = settings->neighbours[found][_mm_cvtsi128_si32(least) & (LIGHT_NEIGHBOURS - 1)];
    }
    c->line[x] = static_cast<unsigned char>(i);
    const __m128i limit = _mm_set1_epi16(static_cast<int16_t>(settings->limit));
    // The capped error times keep / 16, rounded: |error| x 16 fits 16 bits.
    const __m128i capped = _mm_min_epi16(
        _mm_max_epi16(
            _mm_sub_epi16(want, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(sh->colors[i]))),
            _mm_sub_epi16(_mm_setzero_si128(), limit)),
        limit);
    const __m128i error = _mm_srai_epi16(
        _mm_add_epi16(_mm_mullo_epi16(capped, _mm_set1_epi16(static_cast<int16_t>(settings->keep))),
                      _mm_set1_epi16(ERROR_HALF)),
        ERROR_SHIFT);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(done),
                     _mm_add_epi16(c->behind, _mm_mullo_epi16(error, _mm_set1_epi16(3))));
    c->behind = _mm_add_epi16(
        c->below, _mm_mullo_epi16(error, _mm_set1_epi16(static_cast<int16_t>(settings->five))));
    c->below = error;
    c->ahead = _mm_sub_epi16(_mm_slli_epi16(error, 3), error); // 7 x error, soonest
#else
    const DitherSettings* settings = job->settings;
    const int16_t* held = settings->source;
    const int source[3] = {held[pr], held[pg], held[pb]};
    int want[3];
    for (int k = 0; k < 3; k++)
        want[k] = clamp_want(source[k] + ((inherited[k] + c->ahead[k] + ERROR_HALF) >> ERROR_SHIFT),
                             settings->top);
    const int i = dither_nearest(sh->weighted_groups, settings, want);
    c->line[x] = static_cast<unsigned char>(i);
    for (int k = 0; k < 3; k++) {
        const int error =
            (clamp_error(want[k] - sh->colors[i][k], settings->limit) * settings->keep +
             ERROR_HALF) >>
            ERROR_SHIFT;
        done[k] = static_cast<int16_t>(c->behind[k] + 3 * error);
        c->behind[k] = c->below[k] + settings->five * error;
        c->below[k] = error;
        c->ahead[k] = 7 * error;
    }
#endif
}

// Ends row c->y: the last error, the rows of errors swapped, the indices
// stored (or kept aside, or dropped on a priming row). Returns false on a
// row with a sample above 255.
static bool chain_end_row(const MapJob* job, MapWorker* w, Chain* c) {
    int16_t* last = &c->next[4 * (c->x + 1 - c->step)];
#if defined(__SSE2__)
    _mm_storel_epi64(reinterpret_cast<__m128i*>(last), c->behind);
#else
    for (int k = 0; k < 4; k++) last[k] = static_cast<int16_t>(c->behind[k]);
#endif
    std::swap(c->current, c->next);
    if (c->seen > 255) {
        w->bad_row = std::min(w->bad_row, c->y);
        return false;
    }
    const int y = c->y++;
    const int first = c->band * job->task_rows;
    if (y < first) return true;
    unsigned char* out = job->indices[y];
    // The next band primes on this one's last rows: their pixels must stay.
    if (c->end < job->rows && y >= c->end - DITHER_PRIME_ROWS)
        out = job->deferred + (static_cast<size_t>(c->band) * DITHER_PRIME_ROWS +
                               static_cast<size_t>(y - (c->end - DITHER_PRIME_ROWS))) *
                                  static_cast<size_t>(job->cols);
    memcpy(out, c->line, static_cast<size_t>(job->cols));
    return true;
}

// Readies the chain of band `band`, whose rows of errors and indices are at
// `errors` and `line`.
static void chain_init(const MapJob* job, Chain* c, int band, int16_t* errors,
                       unsigned char* line) {
    const int first = band * job->task_rows;
    c->band = band;
    c->y = first - std::min(DITHER_PRIME_ROWS, first);
    c->end = std::min(job->rows, first + job->task_rows);
    const size_t width = 4 * static_cast<size_t>(job->cols + 2);
    c->current = errors;
    c->next = errors + width;
    memset(c->current, 0, sizeof(int16_t) * width);
    c->line = line;
}

// Diffuses a row of each of the first N chains side by side, a pixel of
// each in turn: each pixel waits for the search of the one before it in
// its band, and the other bands' work fills that wait. Named copies, not
// an array, that the compiler keeps in registers.
template <int N>
static inline __attribute__((always_inline)) void diffuse_row(const DitherShared* sh,
                                                              Chain* chains) {
    const MapJob* job = sh->job;
    for (int k = 0; k < N; k++) chain_start_row(job, &chains[k]);
    Chain r0 = chains[0], r1 = chains[N > 1 ? 1 : 0], r2 = chains[N > 2 ? 2 : 0];
    for (int n = 0; n < job->cols; n++) {
        chain_pixel(sh, &r0);
        if (N > 1) chain_pixel(sh, &r1);
        if (N > 2) chain_pixel(sh, &r2);
    }
    chains[0] = r0;
    if (N > 1) chains[1] = r1;
    if (N > 2) chains[2] = r2;
}

// Diffuses bands DITHER_CHAINS x task and the next ones side by side.
static inline __attribute__((always_inline)) void dither_bands(const MapJob* job, int task,
                                                               MapWorker* w) {
    DitherShared sh;
    sh.job = job;
    sh.groups = w->groups;
    sh.weighted_groups = w->weighted_groups;
    sh.search = w->search;
    sh.cache = w->cache;
    for (int i = 0; i < w->search->count; i++) {
        for (int k = 0; k < 3; k++) sh.colors[i][k] = job->settings->color[i][k];
        sh.colors[i][3] = 0;
    }
    const int bands = (job->rows - 1) / job->task_rows + 1;
    const size_t width = 4 * static_cast<size_t>(job->cols + 2);
    Chain chains[DITHER_CHAINS];
    int live = 0;
    for (int k = 0; k < DITHER_CHAINS && DITHER_CHAINS * task + k < bands; k++)
        chain_init(job, &chains[live++], DITHER_CHAINS * task + k,
                   w->errors + 2 * width * static_cast<size_t>(k),
                   w->line + static_cast<size_t>(job->cols) * static_cast<size_t>(k));
    static_assert(DITHER_CHAINS == 3, "dither_bands has a case for each count of chains");
    while (live > 0) {
        if (live == 3)
            diffuse_row<3>(&sh, chains);
        else if (live == 2)
            diffuse_row<2>(&sh, chains);
        else
            diffuse_row<1>(&sh, chains);
        for (int k = 0; k < live; k++)
            if (!chain_end_row(job, w, &chains[k])) return;
        // Chains whose band is done leave; the others keep their order.
        int kept = 0;
        for (int k = 0; k < live; k++)
            if (chains[k].y < chains[k].end) chains[kept++] = chains[k];
        live = kept;
    }
}

static inline __attribute__((always_inline)) void map_rows(const MapJob* job, int task,
                                                           MapWorker* w) {
    if (job->dither)
        dither_bands(job, task, w);
    else
        map_nearest_rows(job, task, w);
}

// The mapping is built twice: for any processor, and where the compiler
// can target x86's SSE4.1, for processors that have it. There the search's
// least of four distances takes one instruction instead of four: dithering
// the 6 MP photograph of bench/reduce_speed.sh at 256 colors took 52.4 ms
// instead of 55.5 (bench/reduce_tool -time, medians of 15 runs side by
// side, two threads). The same bytes either way.
#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#define MAP_SSE41_ROAD 1
#else
#define MAP_SSE41_ROAD 0
#endif

static void map_task_plain(const MapJob* job, int task, MapWorker* w) { map_rows(job, task, w); }

#if MAP_SSE41_ROAD
__attribute__((target("sse4.1"))) static void map_task_sse41(const MapJob* job, int task,
                                                             MapWorker* w) {
    map_rows(job, task, w);
}
#endif

static void map_task(void* context, int task, int worker) {
    const MapJob* job = static_cast<const MapJob*>(context);
    MapWorker* w = &job->workers[worker];
#if MAP_SSE41_ROAD
    if (job->sse41) {
        map_task_sse41(job, task, w);
        return;
    }
#endif
    map_task_plain(job, task, w);
}

void reduce_map_indices(PixelRows pixels, int cols, int rows, const ReducePalette* palette,
                        bool dither, unsigned char* const* indices) {
    const int count = palette->count;
    if (count < 1 || count > PALETTE_SIZE)
        img_error("a palette of %d colors; it must have 1 to %d", count, PALETTE_SIZE);
    if (cols <= 0 || rows <= 0) return;
    if (cols > INT_MAX / 3 - 2) img_error("the image is too wide to map: %d columns", cols);
    int32_t red[PALETTE_SIZE], green[PALETTE_SIZE], blue[PALETTE_SIZE];
    palette_channels(palette, red, green, blue);
    // Dithering only: its settings, and the palette as its search weighs
    // it (DITHER_WEIGHT_RED).
    int32_t weighted_red[PALETTE_SIZE], weighted_green[PALETTE_SIZE], weighted_blue[PALETTE_SIZE];
    DitherSettings* settings = nullptr;
    if (dither) {
        settings = static_cast<DitherSettings*>(img_alloc_row(1, sizeof(DitherSettings)));
        dither_settings(red, green, blue, count, settings, weighted_red, weighted_green,
                        weighted_blue);
    }
    MapJob job;
    job.settings = settings;
    job.pixels = pixels;
    job.cols = cols;
    job.rows = rows;
    job.indices = indices;
    job.dither = dither;
    job.sse41 = img_has_sse41();
    job.task_rows = dither ? dither_band_rows(rows) : NEAREST_TASK_ROWS;
    const int bands = (rows - 1) / job.task_rows + 1;
    const int tasks = dither ? (bands - 1) / DITHER_CHAINS + 1 : bands;
    const int workers = static_cast<int64_t>(cols) * rows >= MAP_PARALLEL_PIXELS
                            ? std::min(img_worker_count(), tasks)
                            : 1;
    std::vector<MapWorker> states(static_cast<size_t>(workers));
    for (MapWorker& w : states) {
        w.search = static_cast<NearestSearch*>(img_alloc_row(1, sizeof(NearestSearch)));
        nearest_init(w.search, red, green, blue, count);
        w.cache = static_cast<NearestCache*>(img_alloc_row(1, sizeof(NearestCache)));
        nearest_clear_cache(w.cache);
        const int lines = dither ? DITHER_CHAINS : 1;
        w.line = static_cast<unsigned char*>(img_alloc_row(lines, static_cast<size_t>(cols)));
        w.groups = static_cast<NearestGroups*>(img_alloc_row(1, sizeof(NearestGroups)));
        nearest_init_groups(w.groups, w.search);
        w.errors = nullptr;
        w.weighted_search = nullptr;
        w.weighted_groups = w.groups;
        if (dither && count >= DAMPED_COLORS_MIN) {
            w.weighted_search =
                static_cast<NearestSearch*>(img_alloc_row(1, sizeof(NearestSearch)));
            nearest_init(w.weighted_search, weighted_red, weighted_green, weighted_blue, count);
            w.weighted_groups =
                static_cast<NearestGroups*>(img_alloc_row(1, sizeof(NearestGroups)));
            nearest_init_groups(w.weighted_groups, w.weighted_search);
        }
        if (dither) {
            w.errors = static_cast<int16_t*>(
                img_alloc_row(2 * DITHER_CHAINS * 4 * (cols + 2), sizeof(int16_t)));
        }
        w.bad_row = INT_MAX;
    }
    job.workers = states.data();
    int32_t dead2[PALETTE_SIZE];
    PaletteSet* exact = nullptr;
    job.deferred = nullptr;
    if (dither) {
        dead_zones(red, green, blue, count, dead2);
        job.dead2 = dead2;
        job.zones = zones_hold_picture(pixels, cols, rows, states[0].groups, states[0].cache, dead2,
                                       &job.test_dead);
        job.test_dead = job.test_dead || job.zones;
        exact = static_cast<PaletteSet*>(img_alloc_row(1, sizeof(PaletteSet)));
        palette_set(states[0].search, exact);
        job.exact = exact;
        if (bands > 1)
            job.deferred = static_cast<unsigned char*>(
                img_alloc_row((bands - 1) * DITHER_PRIME_ROWS, static_cast<size_t>(cols)));
    }
    img_run_tasks(tasks, workers, map_task, &job);
    int bad_row = INT_MAX;
    for (MapWorker& w : states) {
        bad_row = std::min(bad_row, w.bad_row);
        img_free_row(w.errors);
        if (w.weighted_search) {
            img_free_row(w.weighted_groups);
            img_free_row(w.weighted_search);
        }
        img_free_row(w.groups);
        img_free_row(w.line);
        img_free_row(w.cache);
        img_free_row(w.search);
    }
    if (bad_row == INT_MAX && job.deferred)
        for (int band = 0; band + 1 < bands; band++)
            for (int k = 0; k < DITHER_PRIME_ROWS; k++)
                memcpy(indices[(band + 1) * job.task_rows - DITHER_PRIME_ROWS + k],
                       job.deferred + (static_cast<size_t>(band) * DITHER_PRIME_ROWS +
                                       static_cast<size_t>(k)) *
                                          static_cast<size_t>(cols),
                       static_cast<size_t>(cols));
    img_free_row(job.deferred);
    img_free_row(exact);
    img_free_row(settings);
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

// The pixels dither_sums diffuses at most: every row of a picture up to
// this size, else rows spread evenly over it, diffused as if adjacent.
// Measured on the 18 training photographs (two rounds, butteraugli 3-norm
// means at 16, 256 colors): every row 5.372, 1.137; 2^18 pixels 5.383,
// 1.141 and 2^17 5.399, 1.145 with the weights taken from the spread rows
// as if adjacent, 2^17 5.364, 1.141 with each pixel's own neighbours (as
// here). Blocks of 32 adjacent rows spread over the picture instead did
// far worse (2^18: 5.439, 1.205; 2^17: 5.751, 1.502): a color's mean came
// from a few regions. Dithered at 256 colors, 2^17 added 4% to the user
// time of the whole conversion of the 6 MP motorcycle of bench/reduce.sh
// (157 to 164 ms, means of 10 runs) and 8% to that of skimage's coffee
// scaled 5x (151 to 164 ms); 2^18 added 30% to the first.
static const int64_t DITHER_SUMS_SAMPLE = 1 << 17;

// A pixel whose samples differ from those of each of its four neighbours
// by less than SMOOTH_EVEN (sum of the three) counts SMOOTH_WEIGHT times
// in dither_sums, one that differs by less than SMOOTH_SOFT half as many:
// dithering's grain shows on even areas and hides in texture, so the
// colors move toward what even areas ask of them. Measured on the 18
// training photographs with two rounds (butteraugli 3-norm means at 16,
// 256 colors): 5.423, 1.142 with every pixel counted once; 5.375, 1.138
// with weights 4, 2; 5.372, 1.137 with 8, 4. Thresholds set by hand.
static const int SMOOTH_EVEN = 8;
static const int SMOOTH_SOFT = 24;
static const int SMOOTH_WEIGHT = 8;

// The greatest difference (sum of the three samples) between pixel x of
// `row` and its four neighbours, the edges repeated.
static inline int local_contrast(const Pixel* up, const Pixel* row, const Pixel* down, int x,
                                 int cols) {
    const Pixel& p = row[x];
    auto diff = [&p](const Pixel& q) {
        return std::abs(static_cast<int>(q.r) - static_cast<int>(p.r)) +
               std::abs(static_cast<int>(q.g) - static_cast<int>(p.g)) +
               std::abs(static_cast<int>(q.b) - static_cast<int>(p.b));
    };
    const int left = diff(row[x > 0 ? x - 1 : x]), right = diff(row[x + 1 < cols ? x + 1 : x]);
    return std::max(std::max(left, right), std::max(diff(up[x]), diff(down[x])));
}

// What dither_sums's diffusion reads: the palette, its weighted search and
// the mapping's constants for its size.
struct DitherSums {
    NearestGroups* groups; // over the palette weighted as settings->weight_red, weight_blue
    const DitherSettings* settings;
    // A wanted value (0..settings->top) as a sample: the nearest sample's.
    unsigned char sample[LIGHT_TOP + 1];
};

// Diffuses rows first, first + row_step, ... of the image as the mapping
// does adjacent rows (one pixel of margin at each end of `current` and
// `next`, three ints a pixel), adding each dithered color to the sums of
// the color it takes; a pixel's weight looks at its own neighbours.
static void dither_sums_rows(PixelRows pixels, int cols, int rows, int first, int row_step,
                             const DitherSums* d, int* current, int* next, int64_t (*sums)[4]) {
    memset(current, 0, sizeof(int) * 3 * (static_cast<size_t>(cols) + 2));
    for (int y = first, n_row = 0; y < rows; y += row_step, n_row++) {
        const Pixel* row = pixels[y];
        const Pixel* up = pixels[y > 0 ? y - 1 : y];
        const Pixel* down = pixels[y + 1 < rows ? y + 1 : y];
        const int step = (n_row & 1) ? -1 : 1;
        int ahead[3] = {0, 0, 0}, behind[3] = {0, 0, 0}, below[3] = {0, 0, 0};
        int x = (n_row & 1) ? cols - 1 : 0;
        for (int n = 0; n < cols; n++, x += step) {
            const DitherSettings* s = d->settings;
            const int source[3] = {s->source[row[x].r & 0xFF], s->source[row[x].g & 0xFF],
                                   s->source[row[x].b & 0xFF]};
            const int* inherited = &current[3 * (x + 1)];
            int* done = &next[3 * (x + 1 - step)];
            int want[3];
            for (int k = 0; k < 3; k++)
                want[k] = clamp_want(
                    source[k] + ((inherited[k] + ahead[k] + ERROR_HALF) >> ERROR_SHIFT), s->top);
            const int i = dither_nearest(d->groups, s, want);
            const int contrast = local_contrast(up, row, down, x, cols);
            const int w = contrast < SMOOTH_EVEN   ? SMOOTH_WEIGHT
                          : contrast < SMOOTH_SOFT ? SMOOTH_WEIGHT / 2
                                                   : 1;
            sums[i][0] += w;
            for (int k = 0; k < 3; k++) {
                sums[i][k + 1] += w * d->sample[want[k]];
                const int e =
                    (clamp_error(want[k] - s->color[i][k], s->limit) * s->keep + ERROR_HALF) >>
                    ERROR_SHIFT;
                done[k] = behind[k] + 3 * e;
                behind[k] = below[k] + s->five * e;
                below[k] = e;
                ahead[k] = 7 * e;
            }
        }
        int* last = &next[3 * (x + 1 - step)];
        for (int k = 0; k < 3; k++) last[k] = behind[k];
        std::swap(current, next);
    }
}

void dither_sums(PixelRows pixels, int cols, int rows, const int32_t* red, const int32_t* green,
                 const int32_t* blue, int count, int64_t (*sums)[4]) {
    if (cols <= 0 || rows <= 0 || count < 1 || count > PALETTE_SIZE) return;
    if (cols > INT_MAX / 3 - 2) img_error("the image is too wide to map: %d columns", cols);
    DitherSums d;
    int32_t weighted_red[PALETTE_SIZE], weighted_green[PALETTE_SIZE], weighted_blue[PALETTE_SIZE];
    DitherSettings* settings =
        static_cast<DitherSettings*>(img_alloc_row(1, sizeof(DitherSettings)));
    dither_settings(red, green, blue, count, settings, weighted_red, weighted_green, weighted_blue);
    d.settings = settings;
    for (int v = 0, sample = 0; v <= settings->top; v++) {
        while (sample < 255 && settings->source[sample + 1] <= v) sample++;
        const bool next =
            sample < 255 && settings->source[sample + 1] - v < v - settings->source[sample];
        d.sample[v] = static_cast<unsigned char>(sample + next);
    }
    NearestSearch* search = static_cast<NearestSearch*>(img_alloc_row(1, sizeof(NearestSearch)));
    nearest_init(search, weighted_red, weighted_green, weighted_blue, count);
    d.groups = static_cast<NearestGroups*>(img_alloc_row(1, sizeof(NearestGroups)));
    nearest_init_groups(d.groups, search);
    const size_t width = 3 * (static_cast<size_t>(cols) + 2);
    int* errors = static_cast<int*>(img_alloc_row(2, width * sizeof(int)));
    // Rows spread over the picture, diffused as if they were adjacent.
    const int64_t total = static_cast<int64_t>(cols) * rows;
    const int row_step = static_cast<int>((total + DITHER_SUMS_SAMPLE - 1) / DITHER_SUMS_SAMPLE);
    dither_sums_rows(pixels, cols, rows, row_step / 2, row_step, &d, errors, errors + width, sums);
    img_free_row(errors);
    img_free_row(d.groups);
    img_free_row(search);
    img_free_row(settings);
}
