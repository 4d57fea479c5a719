// The nearest-color search's cell lists.
#include "nearest.h"

#include <algorithm>

void nearest_init(NearestSearch* search, const int32_t* red, const int32_t* green,
                  const int32_t* blue, int count) {
    if (count < 1 || count > REDUCE_COLORS_MAX)
        img_error("a palette of %d colors; it must have 1 to %d", count, REDUCE_COLORS_MAX);
    search->count = count;
    for (int i = 0; i < count; i++) {
        search->red[i] = red[i];
        search->green[i] = green[i];
        search->blue[i] = blue[i];
        search->pool[i] = {0, static_cast<uint8_t>(i), static_cast<uint8_t>(red[i]),
                           static_cast<uint8_t>(green[i]), static_cast<uint8_t>(blue[i])};
    }
    search->pool_used = count;
    for (int c = 0; c < NEAREST_CELLS; c++) search->list_start[c] = NEAREST_UNBUILT;
}

// Squared distances from `value` to the nearest and the farthest sample of
// the cell [low, low + NEAREST_CELL_SIZE - 1] on one axis.
static void axis_bounds(int value, int low, int* nearest, int* farthest) {
    const int high = low + NEAREST_CELL_SIZE - 1;
    int near = 0;
    if (value < low) near = low - value;
    if (value > high) near = value - high;
    const int to_low = value - low, to_high = high - value;
    const int far = to_low > to_high ? to_low : to_high;
    *nearest = near * near;
    *farthest = far * far;
}

void nearest_build_cell(NearestSearch* search, int cell) {
    const int mask = NEAREST_CELLS_AXIS - 1;
    const int low_r = ((cell >> (2 * NEAREST_CELL_BITS)) & mask) * NEAREST_CELL_SIZE;
    const int low_g = ((cell >> NEAREST_CELL_BITS) & mask) * NEAREST_CELL_SIZE;
    const int low_b = (cell & mask) * NEAREST_CELL_SIZE;
    NearestCandidate list[REDUCE_COLORS_MAX];
    // No color of the cell is farther than `bound` from its nearest palette
    // color, so a palette color whose distance to the cell exceeds it can
    // never be the nearest.
    int bound = 0x7FFFFFFF;
    for (int i = 0; i < search->count; i++) {
        int nr, fr, ng, fg, nb, fb;
        axis_bounds(search->red[i], low_r, &nr, &fr);
        axis_bounds(search->green[i], low_g, &ng, &fg);
        axis_bounds(search->blue[i], low_b, &nb, &fb);
        list[i] = search->pool[i];
        list[i].key = (nr + ng + nb) << 8;
        const int upper = fr + fg + fb;
        if (upper < bound) bound = upper;
    }
    int length = 0;
    for (int i = 0; i < search->count; i++)
        if (list[i].key <= (bound << 8)) list[length++] = list[i];
    // Ties in the bound keep palette order; the search breaks ties by index
    // anyway, so the order only has to be deterministic.
    std::stable_sort(list, list + length, [](const NearestCandidate& a, const NearestCandidate& b) {
        return a.key < b.key;
    });
    if (search->pool_used > NEAREST_POOL_ENTRIES - length) {
        search->list_start[cell] = 0;
        search->list_length[cell] = static_cast<uint16_t>(search->count);
        return;
    }
    std::copy(list, list + length, &search->pool[search->pool_used]);
    search->list_start[cell] = static_cast<uint32_t>(search->pool_used);
    search->list_length[cell] = static_cast<uint16_t>(length);
    search->pool_used += length;
}
