// Color histograms and the color index built from them.
#include "alloc.h"
#include "imagelib.h"

#include <cstdlib>
#include <cstring>

static void* checked_malloc(size_t count, size_t size, const char* what) {
    void* p = lib_alloc_array(count, size);
    if (!p) img_error("out of memory for the %s", what);
    return p;
}

ColorHistogram img_compute_histogram(PixelRows pixels, int cols, int rows, int limit, int* count) {
    if (limit < 0) limit = 0;
    HistogramEntry* entries = static_cast<HistogramEntry*>(checked_malloc(
        static_cast<size_t>(limit ? limit : 1), sizeof(HistogramEntry), "histogram"));
    unsigned bits = table_bits(limit + 1);
    size_t slots = size_t{1} << bits;
    int32_t* table = static_cast<int32_t*>(checked_malloc(slots, sizeof(int32_t), "histogram"));
    for (size_t i = 0; i < slots; i++) table[i] = INDEX_EMPTY_SLOT;

    int n = 0;
    for (int y = 0; y < rows; y++) {
        const Pixel* row = pixels[y];
        int x = 0;
        while (x < cols) {
            // Neighbours repeat: count a whole run of one color with one probe.
            const Pixel* p = &row[x];
            int run = 1;
            while (x + run < cols && same_color(&row[x + run], p)) run++;
            x += run;

            uint32_t mask = static_cast<uint32_t>(slots - 1);
            uint32_t h = color_hash(p, bits);
            for (;;) {
                int32_t e = table[h];
                if (e == INDEX_EMPTY_SLOT) {
                    if (n == limit) {
                        lib_free(table);
                        lib_free(entries);
                        return nullptr;
                    }
                    entries[n].color = *p;
                    entries[n].value = 0;
                    table[h] = n;
                    e = n++;
                }
                if (same_color(&entries[e].color, p)) {
                    entries[e].value += run;
                    break;
                }
                h = (h + 1) & mask;
            }
        }
    }
    lib_free(table);
    // Black goes first: decoders of the 1-bit layout mostly ignore the palette
    // and show bit 0 as black, so a black-and-white image reads right in them
    // only when black is index 0. The other colors keep their order.
    for (int i = 1; i < n; i++) {
        const Pixel* c = &entries[i].color;
        if ((c->r | c->g | c->b) == 0) {
            HistogramEntry black = entries[i];
            memmove(&entries[1], &entries[0], static_cast<size_t>(i) * sizeof(HistogramEntry));
            entries[0] = black;
            break;
        }
    }
    *count = n;
    return entries;
}

void img_histogram_insert(ColorHistogram histogram, int* count, int limit, const Pixel* color,
                          int64_t value, int position) {
    int n = *count;
    for (int i = 0; i < n; i++)
        if (same_color(&histogram[i].color, color)) return;
    if (n >= limit) return;
    if (position < 0) position = 0;
    if (position > n) position = n;
    memmove(&histogram[position + 1], &histogram[position],
            static_cast<size_t>(n - position) * sizeof(HistogramEntry));
    histogram[position].color = *color;
    histogram[position].value = value;
    *count = n + 1;
}

void img_free_histogram(ColorHistogram histogram) { lib_free(histogram); }

ColorIndex* img_histogram_to_index(ColorHistogram histogram, int count) {
    if (count < 0) count = 0;
    ColorIndex* index =
        static_cast<ColorIndex*>(checked_malloc(1, sizeof(ColorIndex), "color index"));
    index->bits = table_bits(count);
    size_t slots = size_t{1} << index->bits;
    index->mask = static_cast<uint32_t>(slots - 1);
    index->slots = static_cast<IndexSlot*>(checked_malloc(slots, sizeof(IndexSlot), "color index"));
    for (size_t i = 0; i < slots; i++) index->slots[i] = {{0, 0, 0}, INDEX_EMPTY_SLOT};
    for (int i = 0; i < count; i++) {
        const Pixel* c = &histogram[i].color;
        uint32_t h = color_hash(c, index->bits);
        while (index->slots[h].position != INDEX_EMPTY_SLOT &&
               !same_color(&index->slots[h].color, c))
            h = (h + 1) & index->mask;
        // A color listed twice keeps its first position.
        if (index->slots[h].position == INDEX_EMPTY_SLOT) index->slots[h] = {*c, i};
    }
    // No image holds this color (samples stop at 65535), and -1 is the
    // right answer for it anyway: the cache needs no "empty" flag.
    index->last_position = -1;
    index->last_color = {UINT32_MAX, UINT32_MAX, UINT32_MAX};
    return index;
}
