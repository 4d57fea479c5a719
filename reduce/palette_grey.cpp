// The best grey palette for a grey picture.
#include "palette_stages.h"

#include <limits>

// Greys form a line, on which the best palette for the nearest-color
// mapping is known exactly: the palette splits the levels into runs, each
// served by its own mean. The best split into N runs comes from dynamic
// programming over the 256 levels (about N x 256 x 256 / 2 steps), where
// the cut and the k-means passes only approach it. Without dithering at
// 16 colors: scikit-image's grass 37.51 dB before, 37.60 (the optimum);
// the hold-out set's grey photograph 36.18 before, 36.35 (36.42 without
// its held colors). Dithered too: the grass at 16 colors, against
// pngquant --speed 1 (butteraugli 3-norm, SSIMULACRA), 0.643, 0.0077
// before and 0.681, 0.0070 with these greys (pngquant 0.666, 0.0071); at
// 64 colors 0.182, 0.00107 before and 0.167, 0.00104. The held colors
// stay: a run that holds one takes it as its color and costs no color
// asked for; no run holds two.
bool grey_optimum(const SampleColors* colors, int max_colors, WorkPalette* palette) {
    const int free_colors = max_colors - palette->count;
    if (colors->used < 0 || free_colors < 1) return false;
    for (int i = 0; i < palette->count; i++)
        if (palette->red[i] != palette->green[i] || palette->green[i] != palette->blue[i])
            return false;
    // Sums over levels below each level: pixels, samples, squared samples.
    int64_t count[257] = {}, sum[257] = {};
    double square[257] = {};
    int64_t at_level[256] = {};
    for (int k = 0; k < colors->used; k++) {
        const uint32_t c = colors->listed_color[k];
        const uint32_t v = c & 0xFF;
        if ((c >> 16) != v || ((c >> 8) & 0xFF) != v) return false;
        at_level[v] += colors->listed_count[k];
    }
    int held_below[257] = {}; // held levels below each level
    bool held[256] = {};
    for (int i = 0; i < palette->count; i++) held[palette->red[i]] = true;
    int held_from[257]; // the lowest held level from each level up, or 256
    held_from[256] = 256;
    for (int v = 255; v >= 0; v--) held_from[v] = held[v] ? v : held_from[v + 1];
    for (int v = 0; v < 256; v++) {
        const int64_t n = at_level[v];
        count[v + 1] = count[v] + n;
        sum[v + 1] = sum[v] + n * v;
        square[v + 1] = square[v] + static_cast<double>(n) * v * v;
        held_below[v + 1] = held_below[v] + held[v];
    }

    // best[k][j]: the least error of levels 0 .. j - 1 in runs using k
    // colors asked for; from[k][j]: where the last of those runs starts.
    const int levels = 256;
    const double none = std::numeric_limits<double>::infinity();
    const int cells = (free_colors + 1) * (levels + 1);
    double* best = static_cast<double*>(img_alloc_row(cells, sizeof(double)));
    int16_t* from = static_cast<int16_t*>(img_alloc_row(cells, sizeof(int16_t)));
    for (int i = 0; i < cells; i++) best[i] = none;
    auto at = [](int k, int j) {
        return static_cast<size_t>(k) * (levels + 1) + static_cast<size_t>(j);
    };
    // The run of levels i .. j - 1: its color, its error, the colors
    // asked for it takes (none when empty or held), or -1 when it holds
    // two held levels.
    auto run = [&](int i, int j, int32_t* color, double* error) {
        const int held_in = held_below[j] - held_below[i];
        const int64_t n = count[j] - count[i], s = sum[j] - sum[i];
        if (held_in > 1) return -1;
        const int32_t c = held_in == 1 ? held_from[i] : n > 0 ? rounded_mean(s, n) : 0;
        *color = c;
        *error = (square[j] - square[i]) - 2.0 * c * static_cast<double>(s) +
                 static_cast<double>(c) * c * static_cast<double>(n);
        return held_in == 0 && n > 0 ? 1 : 0;
    };
    best[0] = 0;
    for (int j = 1; j <= levels; j++)
        for (int i = 0; i < j; i++) {
            int32_t color;
            double error;
            const int takes = run(i, j, &color, &error);
            if (takes < 0) continue;
            for (int k = takes; k <= free_colors; k++) {
                const double before = best[at(k - takes, i)];
                double* here = &best[at(k, j)];
                if (before + error < *here) {
                    *here = before + error;
                    from[at(k, j)] = static_cast<int16_t>(i);
                }
            }
        }
    int k = 0;
    for (int c = 1; c <= free_colors; c++)
        if (best[at(c, levels)] < best[at(k, levels)]) k = c;
    const bool found = best[at(k, levels)] != none;
    for (int j = found ? levels : 0; j > 0;) {
        const int i = from[at(k, j)];
        int32_t color;
        double error;
        const int takes = run(i, j, &color, &error);
        if (takes == 1) {
            const int n = palette->count++;
            palette->red[n] = palette->green[n] = palette->blue[n] = color;
        }
        k -= takes;
        j = i;
    }
    img_free_row(from);
    img_free_row(best);
    return found;
}
