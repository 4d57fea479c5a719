// Exact nearest-color search over a palette of at most 256 colors, shared by
// the palette refinement and the mapping.
//
// The color cube is cut into cells of NEAREST_CELL_SIZE^3 colors. The first
// search that lands in a cell lists the palette colors that can be nearest
// to some color of it: those whose distance to the cell is no more than the
// smallest farthest-corner distance of any palette color. The list is in
// order of that distance to the cell, a lower bound of the distance to any
// color in it, so a search stops at the first candidate whose bound exceeds
// the best distance found.
#ifndef PCXENC_REDUCE_NEAREST_H
#define PCXENC_REDUCE_NEAREST_H

#include "reduce.h"

#include <cstdint>

// Bits of a sample that pick its cell: 16 cells an axis.
constexpr int NEAREST_CELL_BITS = 4;
constexpr int NEAREST_CELL_SIZE = 256 >> NEAREST_CELL_BITS;
constexpr int NEAREST_CELLS_AXIS = 1 << NEAREST_CELL_BITS;
constexpr int NEAREST_CELLS = NEAREST_CELLS_AXIS * NEAREST_CELLS_AXIS * NEAREST_CELLS_AXIS;

// Room for the cells' lists. A photograph's cells take a few tens of
// thousands of entries; once the room is used up, further cells share one
// list of the whole palette, which is slower but as exact.
constexpr int NEAREST_POOL_ENTRIES = 1 << 18;

// Marks a cell whose list has not been built.
constexpr uint32_t NEAREST_UNBUILT = 0xFFFFFFFF;

// A candidate of a cell's list. `key` is its lower bound on the squared
// distance, times 256: comparable with a distance packed as d * 256 + index.
struct NearestCandidate {
    int32_t key;
    uint8_t index, red, green, blue;
};

struct NearestSearch {
    int count;                      // palette colors, 1..256
    int32_t red[REDUCE_COLORS_MAX]; // the palette, one array a channel
    int32_t green[REDUCE_COLORS_MAX];
    int32_t blue[REDUCE_COLORS_MAX];
    int pool_used;                      // entries of `pool` taken
    uint32_t list_start[NEAREST_CELLS]; // NEAREST_UNBUILT until first used
    uint16_t list_length[NEAREST_CELLS];
    NearestCandidate pool[NEAREST_POOL_ENTRIES]; // the whole palette first
};

// Makes `search` ready for `count` (1..256) colors given one array a
// channel, samples 0..255. Lists are built later, as cells are first hit.
// `search` is the caller's (about 2.3 MB: allocate it, never on the stack);
// nothing is allocated. A count outside 1..256 is fatal.
void nearest_init(NearestSearch* search, const int32_t* red, const int32_t* green,
                  const int32_t* blue, int count);

// Builds the candidate list of `cell`. Called by nearest_index only.
void nearest_build_cell(NearestSearch* search, int cell);

// The index of the palette color nearest to (r, g, b), samples 0..255, by
// squared distance; the lowest index among equals.
inline int nearest_index(NearestSearch* search, int r, int g, int b) {
    const int cell = ((r >> (8 - NEAREST_CELL_BITS)) << (2 * NEAREST_CELL_BITS)) |
                     ((g >> (8 - NEAREST_CELL_BITS)) << NEAREST_CELL_BITS) |
                     (b >> (8 - NEAREST_CELL_BITS));
    if (search->list_start[cell] == NEAREST_UNBUILT) nearest_build_cell(search, cell);
    const NearestCandidate* c = &search->pool[search->list_start[cell]];
    const NearestCandidate* end = c + search->list_length[cell];
    // Distances packed as d * 256 + index: the smallest is the nearest
    // color, and among equal distances the lowest index.
    int best = 0x7FFFFFFF;
    for (; c != end && c->key <= best; c++) {
        const int dr = r - c->red, dg = g - c->green, db = b - c->blue;
        const int d = ((dr * dr + dg * dg + db * db) << 8) | c->index;
        if (d < best) best = d;
    }
    return best & 0xFF;
}

#endif
