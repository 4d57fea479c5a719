// The nearest-color search's lists.
#include "nearest.h"

#include <algorithm>
#include <climits>
#include <cmath>

void nearest_init(NearestSearch* search, const int32_t* red, const int32_t* green,
                  const int32_t* blue, int count) {
    if (count < 1 || count > PALETTE_SIZE)
        img_error("a palette of %d colors; it must have 1 to %d", count, PALETTE_SIZE);
    search->count = count;
    for (int i = 0; i < count; i++)
        search->pool[i] = {0, static_cast<uint8_t>(i), static_cast<uint8_t>(red[i]),
                           static_cast<uint8_t>(green[i]), static_cast<uint8_t>(blue[i])};
    search->pool_used = count;
    for (int c = 0; c < NEAREST_CELLS; c++) search->cells[c].start = NEAREST_UNBUILT;
    for (int b = 0; b < NEAREST_BLOCKS; b++) search->blocks[b].start = NEAREST_UNBUILT;
    for (int r = 0; r < NEAREST_REGIONS; r++) search->regions[r].start = NEAREST_UNBUILT;
}

void nearest_clear_cache(NearestCache* cache) {
    for (uint32_t& entry : cache->entries) entry = NEAREST_CACHE_EMPTY;
}

// Squared distances from `value` to the nearest and the farthest sample of
// [low, low + size - 1] on one axis.
static void axis_bounds(int value, int low, int size, int* nearest, int* farthest) {
    const int high = low + size - 1;
    int near = 0;
    if (value < low) near = low - value;
    if (value > high) near = value - high;
    const int to_low = value - low, to_high = high - value;
    const int far = to_low > to_high ? to_low : to_high;
    *nearest = near * near;
    *farthest = far * far;
}

// Lists, in order of their bound when `sorted`, the candidates of `from` that can be
// nearest to a color of the cube of side `size` at (low_r, low_g, low_b),
// and stores the list in the pool. Every color nearest to some point of
// the cube must be among `from`.
static NearestList build_list(NearestSearch* search, const NearestCandidate* from, int length,
                              int bits, int index, bool sorted) {
    const int size = 256 >> bits, mask = (1 << bits) - 1;
    const int low_r = ((index >> (2 * bits)) & mask) * size;
    const int low_g = ((index >> bits) & mask) * size;
    const int low_b = (index & mask) * size;
    NearestCandidate list[PALETTE_SIZE];
    // No color of the cube is farther than `bound` from its nearest palette
    // color, so a palette color whose distance to the cube exceeds it can
    // never be the nearest.
    int bound = 0x7FFFFFFF;
    for (int i = 0; i < length; i++) {
        int nr, fr, ng, fg, nb, fb;
        axis_bounds(from[i].red, low_r, size, &nr, &fr);
        axis_bounds(from[i].green, low_g, size, &ng, &fg);
        axis_bounds(from[i].blue, low_b, size, &nb, &fb);
        list[i] = from[i];
        list[i].key = (nr + ng + nb) << 8;
        const int upper = fr + fg + fb;
        if (upper < bound) bound = upper;
    }
    // Without a branch: whether a candidate stays is a coin toss that a
    // branch would guess wrong half the time. The first k-means passes on
    // the 6 MP photograph of bench/reduce_speed.sh took 6.1 ms instead of
    // 6.65 (medians of 10 runs, 256 colors).
    int kept = 0;
    for (int i = 0; i < length; i++) {
        list[kept] = list[i];
        kept += list[i].key <= (bound << 8);
    }
    // A cell's list goes in order of the bound, for the search to stop
    // early; a block's is only read whole to make its cells' lists. The
    // lists are short: insertion sort, which also keeps equal bounds in
    // palette order.
    if (sorted)
        for (int i = 1; i < kept; i++) {
            const NearestCandidate moving = list[i];
            int j = i;
            for (; j > 0 && list[j - 1].key > moving.key; j--) list[j] = list[j - 1];
            list[j] = moving;
        }
    if (search->pool_used > NEAREST_POOL_ENTRIES - kept)
        return {0, static_cast<uint32_t>(search->count)};
    std::copy(list, list + kept, &search->pool[search->pool_used]);
    const NearestList made = {static_cast<uint32_t>(search->pool_used),
                              static_cast<uint32_t>(kept)};
    search->pool_used += kept;
    return made;
}

// The index, at `bits` bits an axis, of the cube holding the one of index
// `index` at `fine_bits` bits an axis.
static int coarser(int index, int fine_bits, int bits) {
    const int shift = fine_bits - bits, mask = (1 << fine_bits) - 1;
    return (((index >> (2 * fine_bits)) >> shift) << (2 * bits)) |
           ((((index >> fine_bits) & mask) >> shift) << bits) | ((index & mask) >> shift);
}

void nearest_build_cell(NearestSearch* search, int cell) {
    const int block = coarser(cell, NEAREST_CELL_BITS, NEAREST_BLOCK_BITS);
    NearestList* from = &search->blocks[block];
    if (from->start == NEAREST_UNBUILT) {
        const int region = coarser(block, NEAREST_BLOCK_BITS, NEAREST_REGION_BITS);
        NearestList* outer = &search->regions[region];
        if (outer->start == NEAREST_UNBUILT)
            *outer =
                build_list(search, search->pool, search->count, NEAREST_REGION_BITS, region, false);
        *from = build_list(search, &search->pool[outer->start], static_cast<int>(outer->length),
                           NEAREST_BLOCK_BITS, block, false);
    }
    search->cells[cell] = build_list(search, &search->pool[from->start],
                                     static_cast<int>(from->length), NEAREST_CELL_BITS, cell, true);
}

void nearest_init_groups(NearestGroups* groups, NearestSearch* search) {
    groups->search = search;
    groups->used = 0;
    for (uint32_t& cell : groups->cells) cell = NEAREST_UNBUILT;
}

// Whether candidate `i` beats candidate `j` at every color of the cube of
// side `size` at `low`: d(p, i)^2 - d(p, j)^2, linear in p, is below 0 at
// its largest corner (or 0 there, i the lower index).
static bool dominates(const NearestCandidate* i, const NearestCandidate* j, const int* low,
                      int size) {
    const int ci[3] = {i->red, i->green, i->blue}, cj[3] = {j->red, j->green, j->blue};
    int most = 0;
    for (int k = 0; k < 3; k++) {
        // d_i^2 - d_j^2 on this axis: -2 p (ci - cj) + ci^2 - cj^2.
        const int slope = -2 * (ci[k] - cj[k]);
        const int p = slope > 0 ? low[k] + size - 1 : low[k];
        most += slope * p + ci[k] * ci[k] - cj[k] * cj[k];
    }
    return most < 0 || (most == 0 && i->index < j->index);
}

// Longer lists are grouped whole: the filter costs the square of the
// length, and a long list (a palette of greys seen from a saturated color)
// is built for many cells that few pixels reach. 48 was set by hand when
// the groups came in; no other bound was measured.
static const int GROUPS_FILTER_MAX = 48;

void nearest_build_groups(NearestGroups* groups, int cell) {
    NearestSearch* search = groups->search;
    if (search->cells[cell].start == NEAREST_UNBUILT) nearest_build_cell(search, cell);
    const NearestCandidate* all = &search->pool[search->cells[cell].start];
    const int listed = static_cast<int>(search->cells[cell].length);
    // The cell's list keeps every color near enough to be nearest somewhere
    // by a bound; a color that another beats all over the cell never is,
    // and goes. What one color beats, any color that beats it beats too:
    // the one nearest at each point of the cell is never dropped. Dithering
    // the 6 MP photograph of bench/reduce_speed.sh, the lists built held
    // 7.45 colors on average at 256 colors, 2.63 after; 1.86 and 1.34 at
    // 16 colors. The mapping took 103 ms of processor time instead of 126.
    const int size = 1 << (8 - NEAREST_CELL_BITS), mask = (1 << NEAREST_CELL_BITS) - 1;
    const int low[3] = {((cell >> (2 * NEAREST_CELL_BITS)) & mask) * size,
                        ((cell >> NEAREST_CELL_BITS) & mask) * size, (cell & mask) * size};
    NearestCandidate list[PALETTE_SIZE];
    int length = 0;
    if (listed > GROUPS_FILTER_MAX) { // not worth its square cost: searched whole
        std::copy(all, all + listed, list);
        length = listed;
    } else {
        for (int j = 0; j < listed; j++) {
            bool beaten = false;
            for (int i = 0; i < listed && !beaten; i++)
                beaten = i != j && dominates(&all[i], &all[j], low, size);
            if (!beaten) list[length++] = all[j];
        }
    }
    const int count = std::max(NEAREST_GROUPS_LEAST, (length + 3) / 4);
    if (groups->used > NEAREST_GROUP_POOL - count) return; // searched one by one
    for (int k = 0; k < count; k++) {
        NearestGroup* group = &groups->pool[groups->used + k];
        for (int lane = 0; lane < 4; lane++) {
            const NearestCandidate* c = &list[std::min(length - 1, 4 * k + lane)];
            group->red_green[2 * lane] = c->red;
            group->red_green[2 * lane + 1] = c->green;
            group->blue_zero[2 * lane] = c->blue;
            group->blue_zero[2 * lane + 1] = 0;
            group->index[lane] = c->index;
        }
    }
    groups->cells[cell] = static_cast<uint32_t>(groups->used) << 8 | static_cast<uint32_t>(count);
    groups->used += count;
}

void nearest_other(const int32_t* red, const int32_t* green, const int32_t* blue, int count,
                   bool distinct, int* nearest2) {
    for (int i = 0; i < count; i++) {
        int best = INT_MAX;
        for (int j = 0; j < count; j++) {
            const int dr = red[i] - red[j], dg = green[i] - green[j], db = blue[i] - blue[j];
            const int d = dr * dr + dg * dg + db * db;
            if (distinct ? d > 0 : j != i) best = std::min(best, d);
        }
        nearest2[i] = best;
    }
}

double median_spacing(const int32_t* red, const int32_t* green, const int32_t* blue, int count) {
    if (count < 2) return 255.0;
    int nearest2[PALETTE_SIZE];
    nearest_other(red, green, blue, count, false, nearest2);
    double nearest[PALETTE_SIZE];
    for (int i = 0; i < count; i++) nearest[i] = std::sqrt(static_cast<double>(nearest2[i]));
    std::sort(nearest, nearest + count);
    return nearest[(count - 1) / 2];
}

void palette_channels(const ReducePalette* palette, int32_t* red, int32_t* green, int32_t* blue) {
    for (int i = 0; i < palette->count; i++) {
        const Pixel* c = &palette->colors[i];
        if (c->r > 255 || c->g > 255 || c->b > 255)
            img_error("palette color %d has a sample above 255", i);
        red[i] = static_cast<int32_t>(c->r);
        green[i] = static_cast<int32_t>(c->g);
        blue[i] = static_cast<int32_t>(c->b);
    }
}
