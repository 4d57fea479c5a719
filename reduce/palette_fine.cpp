// The fine histogram: the sample's colors (or its pixels) counted in cells
// of FINE_BITS bits a sample, with the sums of their offsets inside each
// cell, and the list of the cells that hold pixels that the cut, k-means and
// the details work on.
#include "palette_stages.h"

#include <algorithm>
#include <cstring>

static inline void add_to_fine(FineCell* fine, const Pixel& p) {
    FineCell* cell = &fine[((p.r >> FINE_SHIFT) << (2 * FINE_BITS)) |
                           ((p.g >> FINE_SHIFT) << FINE_BITS) | (p.b >> FINE_SHIFT)];
    cell->count++;
    cell->red += p.r & FINE_OFFSET_MASK;
    cell->green += p.g & FINE_OFFSET_MASK;
    cell->blue += p.b & FINE_OFFSET_MASK;
}

// Zeroed by the caller. Two rows at a time, a pixel of each in
// turn: neighbours in a row often fall in one cell, and each count would
// wait for the one before it. On the 6 MP photograph of
// bench/reduce_speed.sh the count took 4.7 ms instead of 5.8 (medians of
// 10 runs).
void fine_count_rows(PixelRows pixels, int cols, int rows, int first, int row_step,
                     FineCell* fine) {
    for (int y = first; y < rows; y += 2 * row_step) {
        const Pixel* row = pixels[y];
        if (y + row_step >= rows) {
            for (int x = 0; x < cols; x++) add_to_fine(fine, row[x]);
            break;
        }
        const Pixel* next = pixels[y + row_step];
        for (int x = 0; x < cols; x++) {
            add_to_fine(fine, row[x]);
            add_to_fine(fine, next[x]);
        }
    }
}

// The fine histogram, zeroed by the caller, of colors counted with their
// pixels: `used` colors packed r << 16 | g << 8 | b, with their counts.
static void fine_from_colors(const uint32_t* color, const uint32_t* count, int used,
                             FineCell* fine) {
    for (int at = 0; at < used; at++) {
        const uint32_t c = color[at], n = count[at];
        const uint32_t r = c >> 16, g = (c >> 8) & 0xFF, b = c & 0xFF;
        FineCell* cell = &fine[((r >> FINE_SHIFT) << (2 * FINE_BITS)) |
                               ((g >> FINE_SHIFT) << FINE_BITS) | (b >> FINE_SHIFT)];
        cell->count += n;
        cell->red += n * (r & FINE_OFFSET_MASK);
        cell->green += n * (g & FINE_OFFSET_MASK);
        cell->blue += n * (b & FINE_OFFSET_MASK);
    }
}

// Exact sums of a fine cell's samples, from its index and offset sums.
static void fine_sums(const FineCell* cell, int index, int64_t* r, int64_t* g, int64_t* b) {
    const int64_t n = cell->count;
    const int64_t base_r = static_cast<int64_t>(index >> (2 * FINE_BITS)) << FINE_SHIFT;
    const int64_t base_g = static_cast<int64_t>((index >> FINE_BITS) & (FINE_AXIS - 1))
                           << FINE_SHIFT;
    const int64_t base_b = static_cast<int64_t>(index & (FINE_AXIS - 1)) << FINE_SHIFT;
    *r = n * base_r + cell->red;
    *g = n * base_g + cell->green;
    *b = n * base_b + cell->blue;
}

void fine_list(const FineCell* fine, FineList* list) {
    list->count = 0;
    list->exact = false;
    for (int c = 0; c < FINE_CELLS; c++) {
        if (fine[c].count == 0) continue;
        FinePoint* p = &list->points[list->count++];
        fine_sums(&fine[c], c, &p->r, &p->g, &p->b);
        p->n = fine[c].count;
        p->mr = rounded_mean(p->r, p->n);
        p->mg = rounded_mean(p->g, p->n);
        p->mb = rounded_mean(p->b, p->n);
        p->cell = c;
    }
}

void fine_list_colors(const SampleColors* colors, const WorkPalette* palette, FineList* list) {
    static_assert(SAMPLE_COLORS_MAX <= FINE_CELLS, "the list has room for every color");
    uint32_t held[PALETTE_SIZE];
    for (int i = 0; i < palette->held; i++)
        held[i] = static_cast<uint32_t>(palette->red[i] << 16 | palette->green[i] << 8 |
                                        palette->blue[i]);
    std::sort(held, held + palette->held);
    list->count = 0;
    list->exact = true;
    for (int at = 0; at < colors->used; at++) {
        const uint32_t c = colors->listed_color[at];
        if (std::binary_search(held, held + palette->held, c)) continue;
        const int32_t r = static_cast<int32_t>(c >> 16), g = static_cast<int32_t>((c >> 8) & 0xFF),
                      b = static_cast<int32_t>(c & 0xFF);
        FinePoint* p = &list->points[list->count++];
        p->n = colors->listed_count[at];
        p->r = p->n * r;
        p->g = p->n * g;
        p->b = p->n * b;
        p->mr = r;
        p->mg = g;
        p->mb = b;
        p->cell = -1;
    }
}

void fine_remove(FineCell* fine, const Pixel& c, int64_t n) {
    FineCell* cell = &fine[((c.r >> FINE_SHIFT) << (2 * FINE_BITS)) |
                           ((c.g >> FINE_SHIFT) << FINE_BITS) | (c.b >> FINE_SHIFT)];
    const uint32_t k = static_cast<uint32_t>(std::min<int64_t>(n, cell->count));
    cell->count -= k;
    cell->red -= k * (c.r & FINE_OFFSET_MASK);
    cell->green -= k * (c.g & FINE_OFFSET_MASK);
    cell->blue -= k * (c.b & FINE_OFFSET_MASK);
}

// The fine histogram is made in FINE_PARTS parts of its cells, a task
// each: a part zeroes its cells (new pages: the histogram is allocated
// once the sample's color table is freed, to keep the peak of memory down)
// and counts the colors that fall in them. The colors are listed by
// search cell, in the order of their red samples' high bits: a part's
// colors are a run of the list. On the 6 MP photograph of
// bench/reduce_speed.sh the zeroing and the count took 1.7 to 2.1 ms on
// one thread, 1.1 to 1.4 in two parts on two.
static const int FINE_PARTS = 2;

struct FineBuild {
    FineCell* fine;
    const SampleColors* colors; // or nullptr: only zeroed
    int runs[FINE_PARTS + 1];   // part k's colors: from runs[k] to runs[k + 1]
};

static void fine_task(void* context, int part, int) {
    const FineBuild* build = static_cast<const FineBuild*>(context);
    memset(build->fine + FINE_CELLS / FINE_PARTS * part, 0,
           sizeof(FineCell) * (FINE_CELLS / FINE_PARTS));
    const SampleColors* colors = build->colors;
    if (!colors) return;
    const int begin = build->runs[part];
    fine_from_colors(colors->listed_color + begin, colors->listed_count + begin,
                     build->runs[part + 1] - begin, build->fine);
}

FineCell* fine_from_sample(const SampleColors* colors) {
    static_assert(FINE_PARTS == 2 && FINE_CELLS % FINE_PARTS == 0,
                  "the parts are the halves of the red samples");
    FineCell* fine = static_cast<FineCell*>(img_alloc_row(FINE_CELLS, sizeof(FineCell)));
    FineBuild build;
    build.fine = fine;
    build.colors = colors->used >= 0 ? colors : nullptr;
    const int used = std::max(colors->used, 0);
    build.runs[0] = 0;
    build.runs[1] =
        static_cast<int>(std::partition_point(colors->listed_color, colors->listed_color + used,
                                              [](uint32_t c) { return (c >> 16) < 128; }) -
                         colors->listed_color);
    build.runs[2] = used;
    img_run_tasks(FINE_PARTS, img_worker_count(), fine_task, &build);
    return fine;
}
