// Mapping an image onto a palette: nearest color, or Floyd-Steinberg error
// diffusion.
#include "nearest.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

// Diffused errors are kept in sixteenths of a sample: the weights 7, 3, 5
// and 1 of Floyd and Steinberg share that denominator.
static const int ERROR_SHIFT = 4;
static const int ERROR_HALF = 1 << (ERROR_SHIFT - 1);

static inline int clamp_sample(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

static inline int clamp_error(int e, int limit) {
    return e < -limit ? -limit : e > limit ? limit : e;
}

// How far a pixel's inherited error may move each of its samples: the
// median distance from a palette color to its nearest other one. Where the
// image leaves the palette's hull, the error would otherwise grow pass
// after pass until it pins samples at 0 or 255 and streaks the picture;
// capped at about one palette step, it still reaches the next color.
// Measured on photographs: less lowers the blurred PSNR at 16 colors, more
// lowers it at 256.
static int error_limit(const NearestSearch* search) {
    const int count = search->count;
    if (count < 2) return 255;
    double nearest[REDUCE_COLORS_MAX];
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

static void map_nearest(PixelRows pixels, int cols, int rows, NearestSearch* search) {
    for (int y = 0; y < rows; y++) {
        Pixel* row = pixels[y];
        // A repeat of the previous input color maps the same way.
        uint32_t last_r = UINT32_MAX, last_g = 0, last_b = 0;
        Pixel last_out = {0, 0, 0};
        for (int x = 0; x < cols; x++) {
            const uint32_t r = row[x].r, g = row[x].g, b = row[x].b;
            if (r != last_r || g != last_g || b != last_b) {
                last_r = r;
                last_g = g;
                last_b = b;
                const int i = nearest_index(search, static_cast<int>(r), static_cast<int>(g),
                                            static_cast<int>(b));
                last_out = {static_cast<uint32_t>(search->pool[i].red),
                            static_cast<uint32_t>(search->pool[i].green),
                            static_cast<uint32_t>(search->pool[i].blue)};
            }
            row[x] = last_out;
        }
    }
}

// Error rows hold three values a pixel plus one pixel of margin at each end,
// so that no diffusion step tests for the image's edge.
static void map_dithered(PixelRows pixels, int cols, int rows, NearestSearch* search) {
    if (cols > INT_MAX / 3 - 2) img_error("the image is too wide to dither: %d columns", cols);
    const int width = 3 * (cols + 2);
    int32_t* current = static_cast<int32_t*>(img_alloc_row(width, sizeof(int32_t)));
    int32_t* next = static_cast<int32_t*>(img_alloc_row(width, sizeof(int32_t)));
    memset(current, 0, sizeof(int32_t) * static_cast<size_t>(width));
    memset(next, 0, sizeof(int32_t) * static_cast<size_t>(width));
    const int limit = error_limit(search);
    for (int y = 0; y < rows; y++) {
        Pixel* row = pixels[y];
        // Serpentine: even rows run left to right, odd rows back.
        const int step = (y & 1) ? -1 : 1;
        int x = (y & 1) ? cols - 1 : 0;
        for (int n = 0; n < cols; n++, x += step) {
            int32_t* here = &current[3 * (x + 1)];
            const int r = clamp_sample(static_cast<int>(row[x].r) +
                                       clamp_error((here[0] + ERROR_HALF) >> ERROR_SHIFT, limit));
            const int g = clamp_sample(static_cast<int>(row[x].g) +
                                       clamp_error((here[1] + ERROR_HALF) >> ERROR_SHIFT, limit));
            const int b = clamp_sample(static_cast<int>(row[x].b) +
                                       clamp_error((here[2] + ERROR_HALF) >> ERROR_SHIFT, limit));
            const int i = nearest_index(search, r, g, b);
            const int pr = search->pool[i].red, pg = search->pool[i].green,
                      pb = search->pool[i].blue;
            row[x] = {static_cast<uint32_t>(pr), static_cast<uint32_t>(pg),
                      static_cast<uint32_t>(pb)};
            const int error[3] = {r - pr, g - pg, b - pb};
            int32_t* ahead = here + 3 * step;
            int32_t* below = &next[3 * (x + 1)];
            for (int c = 0; c < 3; c++) {
                ahead[c] += 7 * error[c];
                below[c - 3 * step] += 3 * error[c];
                below[c] += 5 * error[c];
                below[c + 3 * step] += error[c];
            }
        }
        int32_t* done = current;
        current = next;
        next = done;
        memset(next, 0, sizeof(int32_t) * static_cast<size_t>(width));
    }
    img_free_row(next);
    img_free_row(current);
}

void reduce_map_image(PixelRows pixels, int cols, int rows, const ReducePalette* palette,
                      bool dither) {
    const int count = palette->count;
    if (count < 1 || count > REDUCE_COLORS_MAX)
        img_error("a palette of %d colors; it must have 1 to %d", count, REDUCE_COLORS_MAX);
    int32_t red[REDUCE_COLORS_MAX], green[REDUCE_COLORS_MAX], blue[REDUCE_COLORS_MAX];
    for (int i = 0; i < count; i++) {
        const Pixel* c = &palette->colors[i];
        if (c->r > 255 || c->g > 255 || c->b > 255)
            img_error("palette color %d has a sample above 255", i);
        red[i] = static_cast<int32_t>(c->r);
        green[i] = static_cast<int32_t>(c->g);
        blue[i] = static_cast<int32_t>(c->b);
    }
    NearestSearch* search = static_cast<NearestSearch*>(img_alloc_row(1, sizeof(NearestSearch)));
    nearest_init(search, red, green, blue, count);
    if (dither)
        map_dithered(pixels, cols, rows, search);
    else
        map_nearest(pixels, cols, rows, search);
    img_free_row(search);
}
