// Color histograms and the color index built from them.
#include "imagelib.h"
#include "internal.h"

#include <cstring>

static const Pixel BLACK = {0, 0, 0};

// Sizes the table so that at least half its slots stay free, with a minimum of 8: 4 colors get 8
// slots, 5 get 16, and 257 need 514 and so get 1024 (bits 10, mask 1023). A negative count is
// taken as 0.
void color_table_init(ColorTable* table, int colors) {
    // The smallest power of two with at least twice `colors` slots.
    unsigned bits = 3;
    while ((size_t{1} << bits) < 2 * static_cast<size_t>(colors > 0 ? colors : 0)) bits++;
    size_t slots = size_t{1} << bits;
    table->slots = static_cast<ColorSlot*>(lib_alloc_array(slots, sizeof(ColorSlot)));
    if (!table->slots) img_error("out of memory for a color table of %d colors", colors);
    table->bits = bits;
    table->mask = static_cast<uint32_t>(slots - 1);
    // Only the position marks a free slot; the zeroed color alone would read as black.
    for (size_t i = 0; i < slots; i++) table->slots[i] = {{0, 0, 0}, COLOR_SLOT_EMPTY};
}

// A limit of 0 still gets one entry, so an empty histogram is a real block, distinct from the
// nullptr that img_list_colors returns for too many colors.
ColorHistogram img_alloc_histogram(int limit) {
    HistogramEntry* entries = static_cast<HistogramEntry*>(
        lib_alloc_array(static_cast<size_t>(limit > 0 ? limit : 1), sizeof(HistogramEntry)));
    if (!entries) img_error("out of memory for a histogram of %d colors", limit);
    return entries;
}

// Lists the distinct colors in raster order of first appearance, each with its pixel count. The
// table maps a color to its entry, so known colors need no search of the list. With a limit of 2,
// the third distinct color ends the scan with nullptr and leaves *count untouched.
ColorHistogram img_list_colors(PixelRows pixels, int cols, int rows, int limit, int* count) {
    if (limit < 0) limit = 0;
    HistogramEntry* entries = img_alloc_histogram(limit);
    ColorTable table;
    color_table_init(&table, limit + 1);

    int n = 0;
    for (int y = 0; y < rows; y++) {
        const Pixel* row = pixels[y];
        int x = 0;
        while (x < cols) {
            // Neighbours repeat: count a whole run of one color with one probe.
            const Pixel* p = &row[x];
            int run = 1;
            while (x + run < cols && img_same_color(&row[x + run], p)) run++;
            x += run;

            ColorSlot* s = color_table_find(&table, p);
            if (s->position == COLOR_SLOT_EMPTY) {
                if (n == limit) {
                    lib_free(table.slots);
                    lib_free(entries);
                    return nullptr;
                }
                *s = {*p, n};
                // The slot now holds the new entry's position, so the addition below serves new
                // and known colors alike.
                entries[n++] = {*p, 0};
            }
            entries[s->position].value += run;
        }
    }
    lib_free(table.slots);
    *count = n;
    return entries;
}

// Moving black changes positions, so an index must be built from the result, after the move.
ColorHistogram img_compute_histogram(PixelRows pixels, int cols, int rows, int limit, int* count) {
    int n = 0;
    HistogramEntry* entries = img_list_colors(pixels, cols, rows, limit, &n);
    if (!entries) return nullptr;
    img_black_first(entries, n);
    *count = n;
    return entries;
}

void img_black_first(ColorHistogram entries, int count) {
    // Black goes first: decoders of the 1-bit layout mostly ignore the palette
    // and show bit 0 as black, so a black-and-white image reads right in them
    // only when black is index 0. The other colors keep their order.
    for (int i = 1; i < count; i++) {
        if (img_same_color(&entries[i].color, &BLACK)) {
            // Saved first, because the shift overwrites entry i: red, blue, black, green becomes
            // black, red, blue, green.
            HistogramEntry e = entries[i];
            memmove(&entries[1], &entries[0], static_cast<size_t>(i) * sizeof(HistogramEntry));
            entries[0] = e;
            break;
        }
    }
}

// A color already listed keeps its place and value, and a full histogram stays as it is; *count
// grows only on a real insertion. The block needs room for one more entry, since the tail moves up
// by one. Out-of-range positions are clamped to the front or the end.
void img_histogram_insert(ColorHistogram histogram, int* count, int limit, const Pixel* color,
                          int64_t value, int position) {
    int n = *count;
    for (int i = 0; i < n; i++)
        if (img_same_color(&histogram[i].color, color)) return;
    if (n >= limit) return;
    if (position < 0) position = 0;
    if (position > n) position = n;
    memmove(&histogram[position + 1], &histogram[position],
            static_cast<size_t>(n - position) * sizeof(HistogramEntry));
    histogram[position].color = *color;
    histogram[position].value = value;
    *count = n + 1;
}

// Predicts the count after img_add_black without changing anything: 255 colors without black give
// 256, but 256 stay 256, as no entry is left for it.
int img_colors_with_black(const HistogramEntry* histogram, int count) {
    if (count >= PALETTE_SIZE) return count;
    for (int i = 0; i < count; i++)
        if (img_same_color(&histogram[i].color, &BLACK)) return count;
    return count + 1;
}

// Black enters at index 0 with a value of 0, as no pixel was counted for it, and every other entry
// moves up by one.
void img_add_black(ColorHistogram histogram, int* count) {
    if (img_colors_with_black(histogram, *count) > *count)
        img_histogram_insert(histogram, count, PALETTE_SIZE, &BLACK, 0, 0);
}

void img_free_histogram(ColorHistogram histogram) { lib_free(histogram); }

struct ColorIndex {
    ColorTable table;
};

// Colors and positions are copied into the table, so later insertions or reordering in the
// histogram do not reach the index.
ColorIndex* img_histogram_to_index(ColorHistogram histogram, int count) {
    if (count < 0) count = 0;
    ColorIndex* index = static_cast<ColorIndex*>(lib_alloc_array(1, sizeof(ColorIndex)));
    if (!index) img_error("out of memory for the color index");
    color_table_init(&index->table, count);
    for (int i = 0; i < count; i++) {
        ColorSlot* s = color_table_find(&index->table, &histogram[i].color);
        // A color listed twice keeps its first position.
        if (s->position == COLOR_SLOT_EMPTY) *s = {histogram[i].color, i};
    }
    lib_keep(index->table.slots);
    lib_keep(index);
    return index;
}

// A color that is not in the index yields COLOR_SLOT_EMPTY, the position of the free slot where
// the probe ended.
int img_lookup_index(ColorIndex* index, const Pixel* pixel) {
    return color_table_find(&index->table, pixel)->position;
}

// Each color of the row must be in the index at a position of 0 to 255, since a byte has no room
// for a not-found mark. `out` must not overlap `row`: p is still compared with later pixels after
// bytes are written.
void img_lookup_row(ColorIndex* index, const Pixel* row, int n, unsigned char* out) {
    // Neighbours repeat: one probe for each run of one color.
    int x = 0;
    while (x < n) {
        const Pixel* p = &row[x];
        unsigned char position =
            static_cast<unsigned char>(color_table_find(&index->table, p)->position);
        do out[x++] = position;
        while (x < n && img_same_color(&row[x], p));
    }
}
