// The sample's colors: the rows the passes look at, their colors counted
// once in a hash table and listed by search cell, each with its pixels.
// Counted beside the flat pixels of the same rows (see sample_scan).
#include "palette_stages.h"

#include <algorithm>
#include <climits>
#include <cstring>

// The colors of the passes' sample, counted once beside the fine
// histogram: each pass then looks up each color once instead of each
// pixel, for the same sums. The 512K pixels of a 6 MP photograph's sample
// held 70K colors; of the 18 photographs, 28K to 219K. The table has
// 1 << SAMPLE_COLOR_BITS_MAX slots (2 MB), at most three quarters used: a
// sample of more colors is passed over pixel by pixel. A smaller sample
// gets twice as many slots as it has pixels (a few kilobytes for the
// fuzzers' pictures), never full. (SAMPLE_COLOR_BITS_MAX is in
// palette_stages.h.)

// A slot of the table: a color and its count side by side, so that a
// lookup waits for memory once.
struct SampleSlot {
    uint32_t color; // r << 16 | g << 8 | b
    uint32_t count; // pixels; 0 for an empty slot
};

// The table the colors are counted in, freed once they are listed.
struct SampleColorTable {
    int bits; // 1 << bits slots
    int most; // colors it may hold: three quarters of its slots
    SampleSlot* slots;
};

// Lists the counted colors by search cell (a counting sort) into the
// colors' lists, which have room for table->most; `start` has room for
// NEAREST_CELLS + 1. The table's slots are left out of order.
static void list_sample_colors(SampleColorTable* table, int* start, SampleColors* colors) {
    if (colors->used <= 0) return;
    memset(start, 0, sizeof(int) * (NEAREST_CELLS + 1));
    auto cell_of = [](uint32_t c) {
        const int shift = 8 - NEAREST_CELL_BITS;
        return static_cast<int>((((c >> 16) >> shift) << (2 * NEAREST_CELL_BITS)) |
                                ((((c >> 8) & 0xFF) >> shift) << NEAREST_CELL_BITS) |
                                ((c & 0xFF) >> shift));
    };
    // The used slots first, moved to the front of the table in their order
    // without a branch: about one slot in four is used, and a test of each
    // would be guessed wrong often. The table's listing took 2.3 ms on the
    // 6 MP photograph of bench/reduce_speed.sh with two passes over all
    // its slots.
    SampleSlot* slots = table->slots;
    int used = 0;
    for (int at = 0; at < 1 << table->bits; at++) {
        slots[used] = slots[at];
        used += slots[at].count != 0;
    }
    for (int at = 0; at < used; at++) start[cell_of(slots[at].color) + 1]++;
    for (int c = 0; c < NEAREST_CELLS; c++) start[c + 1] += start[c];
    for (int at = 0; at < used; at++) {
        const int k = start[cell_of(slots[at].color)]++;
        colors->listed_color[k] = slots[at].color;
        colors->listed_count[k] = slots[at].count;
    }
}

void sample_rows(int cols, int rows, int* first, int* step) {
    const int64_t total = static_cast<int64_t>(cols) * rows;
    *step = static_cast<int>((total + PIXEL_PASS_SAMPLE - 1) / PIXEL_PASS_SAMPLE);
    *first = *step / 2;
}

// How many pixels ahead the count of the sample's colors asks for the
// slots it will look at.
static const int SAMPLE_PREFETCH_AHEAD = 8;

// Sizes `table` for the passes' sample and allocates its slots, cleared.
static void new_sample_table(int cols, int rows, SampleColorTable* table) {
    int first, step;
    sample_rows(cols, rows, &first, &step);
    const int64_t sampled = static_cast<int64_t>(cols) * ((rows - first - 1) / step + 1);
    table->bits = 1;
    while (table->bits < SAMPLE_COLOR_BITS_MAX && (int64_t{1} << table->bits) < 2 * sampled)
        table->bits++;
    const int slots = 1 << table->bits;
    table->most = slots / 4 * 3;
    table->slots = static_cast<SampleSlot*>(img_alloc_row(slots, sizeof(SampleSlot)));
    memset(table->slots, 0, sizeof(SampleSlot) * static_cast<size_t>(slots));
}

// Counts rows first, first + step, ... into `table` and `colors`; false
// when their colors do not fit.
static bool count_sample_rows(PixelRows pixels, int cols, int rows, int first, int step,
                              SampleColorTable* table, SampleColors* colors) {
    const int slots = 1 << table->bits;
    colors->used = 0;
    auto home = [&](const Pixel& p) { // the slot a pixel's color is looked for from
        return color_hash(pack(p), table->bits);
    };
    // Adds a pixel; false when the table is full.
    auto add = [&](const Pixel& p) {
        const uint32_t color = pack(p);
        uint32_t at = home(p);
        while (table->slots[at].count != 0 && table->slots[at].color != color)
            at = (at + 1) & static_cast<uint32_t>(slots - 1);
        if (table->slots[at].count == 0) {
            if (colors->used == table->most) return false;
            colors->used++;
            table->slots[at].color = color;
        }
        table->slots[at].count++;
        return true;
    };
    // Two rows at a time, as count_fine does and for its reason, with the
    // slots of the pixels SAMPLE_PREFETCH_AHEAD further on asked for ahead.
    // On the same photograph: 5.2 ms instead of 6.35 (medians of 10 runs).
    // The counts are the same whatever the order.
    for (int y = first; y < rows; y += 2 * step) {
        const Pixel* row = pixels[y];
        const Pixel* next = y + step < rows ? pixels[y + step] : row;
        const bool two = y + step < rows;
        for (int x = 0; x < cols; x++) {
            if (x + SAMPLE_PREFETCH_AHEAD < cols) {
                __builtin_prefetch(&table->slots[home(row[x + SAMPLE_PREFETCH_AHEAD])]);
                __builtin_prefetch(&table->slots[home(next[x + SAMPLE_PREFETCH_AHEAD])]);
            }
            if (!add(row[x]) || (two && !add(next[x]))) return false;
        }
    }
    return true;
}

// A sample of more colors than the table holds is counted again on every
// other of its rows (SAMPLE_THINNINGS times) before the passes fall back
// on its pixels: the passes on colors are the ones the moves follow
// (palette_moves.cpp). Only once: every fourth row of the largest sample,
// 2^17 pixels and a row of at most 65,535 (PCX's widest), would always
// fit the table's 196,608 colors, and the passes on the pixels would be
// left for no picture. Of the 31 photographs of bench/reduce.sh, three
// overflowed the table, 219K to 331K colors in their 426K to 503K pixels,
// and fit on every other row (132K to 187K colors). At 256 colors,
// dithered (butteraugli 3-norm, SSIMULACRA; pngquant --speed 1 on the
// stream 0.853, 0.0135): the stream 0.619, 0.0138 on its pixels, 0.615,
// 0.0133 on the colors of every other row, 0.605, 0.0131 with the moves
// after them; SSIMULACRA of the brushes 0.0545, 0.0567 and 0.0557, of the
// dragonfly 0.0310, 0.0296 and 0.0282. Without dithering, PSNR over
// pngquant's on the 18 training photographs went from +0.30 to +0.32 dB
// at 256 colors, +0.32 to +0.33 at 16. A table twice the size, holding
// all of the stream's colors, made the 6 MP photographs of
// bench/reduce_speed.sh peak 2.8 MB higher (14.3 bytes a pixel).
static const int SAMPLE_THINNINGS = 1;

// Counts the colors of the passes' sample into `table` (made by
// new_sample_table) and `colors`; on every other row when they do not
// fit.
static void count_sample_colors(PixelRows pixels, int cols, int rows, SampleColorTable* table,
                                SampleColors* colors) {
    int first, sample_step;
    sample_rows(cols, rows, &first, &sample_step);
    const int slots = 1 << table->bits;
    for (int thinning = 0; thinning <= SAMPLE_THINNINGS; thinning++) {
        if (thinning > 0) memset(table->slots, 0, sizeof(SampleSlot) * static_cast<size_t>(slots));
        if (sample_step > INT_MAX >> thinning) break;
        if (count_sample_rows(pixels, cols, rows, first, sample_step << thinning, table, colors))
            return;
    }
    colors->used = -1;
}

// The colors of the sample (see PIXEL_PASS_SAMPLE) and its flat pixels,
// counted side by side: three tasks, the flat pixels on every other
// sampled row apart, on two threads when there are two. The fine
// histogram is then made from the sample's colors, a look-up a color
// instead of a pixel (see palette_fine.cpp); from the pixels only when there were
// too many colors to count. On the 6 MP photograph of
// bench/reduce_speed.sh the colors took 6.9 ms and the flat pixels 3.9
// (every sixth row then); the fine histogram took 6.5 ms of pixels
// before, on every sixth row.
// Everything the tasks need is allocated before they start (see
// img_run_tasks): a task must not fail.
struct SampleScan {
    PixelRows pixels;
    int cols, rows, first, row_step;
    SampleColorTable table;
    int* start; // NEAREST_CELLS + 1, for list_sample_colors
    SampleColors* colors;
    FlatTable* flats[2]; // from the first sampled row, from the second
};

static void scan_task(void* context, int task, int) {
    SampleScan* scan = static_cast<SampleScan*>(context);
    if (task == 0) {
        count_sample_colors(scan->pixels, scan->cols, scan->rows, &scan->table, scan->colors);
        list_sample_colors(&scan->table, scan->start, scan->colors);
    } else { // every other sampled row, from the first or the second
        const int half = task - 1;
        fills_count_rows(scan->pixels, scan->cols, scan->rows, scan->first + half * scan->row_step,
                         2 * scan->row_step, scan->flats[half]);
    }
}

SampleColors* sample_scan(PixelRows pixels, int cols, int rows, FlatTable* flats[2]) {
    SampleScan scan;
    scan.pixels = pixels;
    scan.cols = cols;
    scan.rows = rows;
    sample_rows(cols, rows, &scan.first, &scan.row_step);
    scan.flats[0] = flats[0];
    scan.flats[1] = flats[1];
    // The table, and lists with room for as many colors as it may hold (one
    // at least: no allocation of nothing).
    new_sample_table(cols, rows, &scan.table);
    const int room = std::max(scan.table.most, 1);
    scan.start = static_cast<int*>(img_alloc_row(NEAREST_CELLS + 1, sizeof(int)));
    SampleColors* colors = static_cast<SampleColors*>(img_alloc_row(1, sizeof(SampleColors)));
    colors->listed_color = static_cast<uint32_t*>(img_alloc_row(room, sizeof(uint32_t)));
    colors->listed_count = static_cast<uint32_t*>(img_alloc_row(room, sizeof(uint32_t)));
    scan.colors = colors;
    img_run_tasks(3, img_worker_count(), scan_task, &scan);
    img_free_row(scan.start);
    img_free_row(scan.table.slots);
    if (colors->used <= 0) { // nothing listed
        img_free_row(colors->listed_count);
        img_free_row(colors->listed_color);
        colors->listed_color = colors->listed_count = nullptr;
    }
    return colors;
}

void sample_free(SampleColors* colors) {
    img_free_row(colors->listed_count);
    img_free_row(colors->listed_color);
    img_free_row(colors);
}
