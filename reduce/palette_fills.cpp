// Fills: the colors of large flat areas (a sprite's body, a logo's
// field, a chart's bars), counted on the sample's rows and held in the
// palette exactly.
#include "palette_stages.h"

#include <algorithm>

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

struct FlatEntry {
    uint32_t color; // r << 16 | g << 8 | b, or FLAT_EMPTY
    uint32_t count; // a picture has at most 65535^2 pixels: fits
};

struct FlatTable {
    int used;
    FlatEntry entries[FLAT_TABLE_SIZE];
};

static void flat_add(FlatTable* table, uint32_t color, uint32_t n) {
    uint32_t at = color_hash(color, FLAT_TABLE_BITS);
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

FlatTable* fills_new_table(void) {
    FlatTable* table = static_cast<FlatTable*>(img_alloc_row(1, sizeof(FlatTable)));
    table->used = 0;
    for (FlatEntry& e : table->entries) e = {FLAT_EMPTY, 0};
    return table;
}

// Row 0 has no row above: looked at from first = 0, it is skipped.
void fills_count_rows(PixelRows pixels, int cols, int rows, int first, int row_step,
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
            if (!img_same_color(&up[x], &p) || !img_same_color(&down[x], &p) ||
                !img_same_color(&up[x - 1], &p) || !img_same_color(&up[x + 1], &p) ||
                !img_same_color(&down[x - 1], &p) || !img_same_color(&down[x + 1], &p))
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

// A fill closer than this to a larger one is a band of a gradient painted
// flat (a dark sky in steps of one level): holding each band would spend
// the palette on near repeats. It is left to the cut. The value was set by
// hand with the fills, not measured against others.
static const int FLAT_NEAR = 12;

void fills_hold(FlatTable* tables[2], int cols, int rows, int first, int row_step, int max_colors,
                FineCell* fine, WorkPalette* palette) {
    // The lower half's counts join the upper half's.
    for (const FlatEntry& e : tables[1]->entries)
        if (e.color != FLAT_EMPTY) flat_add(tables[0], e.color, e.count);
    Pixel flat[PALETTE_SIZE];
    int64_t flat_count[PALETTE_SIZE];
    const int flats =
        pick_flat_colors(tables[0], cols, rows, first, row_step, max_colors, flat, flat_count);
    img_free_row(tables[0]);
    img_free_row(tables[1]);

    int32_t *red = palette->red, *green = palette->green, *blue = palette->blue;
    const int black = palette->held; // 1 when black is held, else 0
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
        fine_remove(fine, flat[k], flat_count[k]);
    }
    palette->count = palette->held = palette->kept = held;
}

// A picture's own colors: a color that covers OWN_SHARE_PERCENT of the
// sample or more, drawn flat, in patterns (a checkered sky, a striped
// body) or along edges. A modder reducing a sprite wants those colors,
// not near ones, and a pattern has no flat pixels for the fills to find.
// Held exactly when all of them fit, since then they cost nothing: their
// pixels map to themselves. At most 100 / OWN_SHARE_PERCENT of them.
static const int OWN_SHARE_PERCENT = 2;
static const int OWN_COLORS_MAX = 100 / OWN_SHARE_PERCENT;
// An own color nearer than this to one with more pixels is a band of a
// gradient in steps of a level or two, not a color drawn: the mouse of
// bench/reduce.sh has a dark backdrop of six such bands, 3 to 4.5% each.
// Holding all six cost it 1.38 dB of PSNR at 16 colors without dithering;
// with the bands left to the cut, 0.05 dB (dithered +0.21 dB, and +0.85
// at 256 colors, against no own colors held). 12, the fills' FLAT_NEAR,
// did about as well (-0.03 and +0.56 dB); 6 leaves more of a sprite's
// close shades exact.
static const int OWN_NEAR = 6;

void own_colors_hold(const SampleColors* colors, int max_colors, FineCell* fine,
                     WorkPalette* palette) {
    // With black held (two colors) the one free color is left to the cut,
    // as the fills' fair share leaves it (see FLAT_SHARE_PERCENT).
    if (colors->used < 0 || max_colors < REDUCE_FREE_COLORS_MIN) return;
    int64_t total = 0;
    for (int at = 0; at < colors->used; at++) total += colors->listed_count[at];
    // The candidates, most pixels first, then the lowest color.
    struct Own {
        uint32_t color;
        int64_t count;
    } own[OWN_COLORS_MAX];
    int found = 0;
    for (int at = 0; at < colors->used && found < OWN_COLORS_MAX; at++)
        if (colors->listed_count[at] * 100 >= total * OWN_SHARE_PERCENT)
            own[found++] = {colors->listed_color[at], colors->listed_count[at]};
    std::sort(own, own + found, [](const Own& x, const Own& y) {
        return x.count > y.count || (x.count == y.count && x.color < y.color);
    });
    int held = palette->held, taken = 0;
    for (int k = 0; k < found; k++) {
        const Pixel p = {own[k].color >> 16, (own[k].color >> 8) & 0xFF, own[k].color & 0xFF};
        const int32_t r = static_cast<int32_t>(p.r), g = static_cast<int32_t>(p.g),
                      b = static_cast<int32_t>(p.b);
        bool skip = false;
        for (int i = 0; i < held && !skip; i++)
            skip =
                (palette->red[i] == r && palette->green[i] == g && palette->blue[i] == b) ||
                (i >= palette->held && distance2(palette->red[i], palette->green[i],
                                                 palette->blue[i], r, g, b) < OWN_NEAR * OWN_NEAR);
        if (skip) continue;
        if (held == max_colors) return; // not all fit: none is held
        palette->red[held] = r;
        palette->green[held] = g;
        palette->blue[held] = b;
        own[taken++] = own[k];
        held++;
    }
    for (int k = 0; k < taken; k++) {
        const Pixel p = {own[k].color >> 16, (own[k].color >> 8) & 0xFF, own[k].color & 0xFF};
        fine_remove(fine, p, own[k].count);
    }
    palette->count = palette->held = palette->kept = held;
}

// A free color whose group's pixels are at least SNAP_SHARE_PERCENT one
// color of the picture takes that color itself: an edge's mixes or a
// pattern's neighbours no longer pull a sprite's color off its own (when
// the own colors do not all fit, or cover less than OWN_SHARE_PERCENT).
// It changed no palette of the 18 training photographs at 16 and 256
// colors but the mouse's, dithered at 256 (+0.002 dB). On a sprite of 10
// own colors in patterns at 8 colors, 75% kept one more of them exact than
// no snapping (PSNR -0.07 dB without dithering, +0.8 dithered); 50% kept
// two more, but cost 0.7 dB dithered at 16 colors, where the free colors'
// spread was undone.
static const int SNAP_SHARE_PERCENT = 75;

int own_colors_snap(const SampleColors* colors, const WorkPalette* palette, Pixel* target,
                    bool* snapped) {
    const int count = palette->count;
    if (colors->used < 0 || count <= palette->held) return 0;
    int64_t weight[PALETTE_SIZE] = {}, top[PALETTE_SIZE] = {};
    uint32_t top_color[PALETTE_SIZE] = {};
    NearestSearch* search = static_cast<NearestSearch*>(img_alloc_row(1, sizeof(NearestSearch)));
    nearest_init(search, palette->red, palette->green, palette->blue, count);
    for (int at = 0; at < colors->used; at++) {
        const uint32_t c = colors->listed_color[at];
        const int64_t n = colors->listed_count[at];
        const int i = nearest_index(search, static_cast<int>(c >> 16),
                                    static_cast<int>((c >> 8) & 0xFF), static_cast<int>(c & 0xFF));
        weight[i] += n;
        if (n > top[i] || (n == top[i] && c < top_color[i])) {
            top[i] = n;
            top_color[i] = c;
        }
    }
    img_free_row(search);
    int moved = 0;
    for (int i = palette->held; i < count; i++) {
        if (weight[i] == 0 || top[i] * 100 < weight[i] * SNAP_SHARE_PERCENT) continue;
        snapped[i] = true;
        target[i] = {top_color[i] >> 16, (top_color[i] >> 8) & 0xFF, top_color[i] & 0xFF};
        moved += static_cast<int32_t>(target[i].r) != palette->red[i] ||
                 static_cast<int32_t>(target[i].g) != palette->green[i] ||
                 static_cast<int32_t>(target[i].b) != palette->blue[i];
    }
    return moved;
}
