// Color hashing, and the color index's layout and lookup, inline because
// the writers look up every pixel. Included by imagelib.h after Pixel;
// callers treat ColorIndex as opaque and use img_lookup_index only.
#ifndef PCXENC_IMAGELIB_COLOR_INDEX_H
#define PCXENC_IMAGELIB_COLOR_INDEX_H

// Spreads the three samples over a 64-bit word and keeps the top `bits`
// bits of a Fibonacci multiply: neighbouring colors land far apart.
static inline uint32_t color_hash(const Pixel* p, unsigned bits) {
    uint64_t k = static_cast<uint64_t>(p->r) ^ (static_cast<uint64_t>(p->g) << 21) ^
                 (static_cast<uint64_t>(p->b) << 42);
    return static_cast<uint32_t>((k * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

static inline bool same_color(const Pixel* a, const Pixel* b) {
    return ((a->r ^ b->r) | (a->g ^ b->g) | (a->b ^ b->b)) == 0;
}

// The smallest power of two, as a bit count, with at least twice `n`
// slots: open addressing stays at most half full, so probes stay short and
// every probe sequence meets an empty slot.
static inline unsigned table_bits(int n) {
    unsigned bits = 3;
    while ((1ull << bits) < 2ull * static_cast<unsigned>(n)) bits++;
    return bits;
}

// Marks a free slot of the index's (and the histogram's) hash table.
constexpr int32_t INDEX_EMPTY_SLOT = -1;

struct IndexSlot {
    Pixel color;
    int32_t position; // INDEX_EMPTY_SLOT when the slot is free
};

struct ColorIndex {
    IndexSlot* slots;
    uint32_t mask;
    unsigned bits;
    // The last color looked up and its answer: neighbouring pixels repeat.
    Pixel last_color;
    int last_position;
};

// The position of `pixel`'s color in the histogram the index was built
// from, or -1 when the color is not in it.
inline int img_lookup_index(ColorIndex* index, const Pixel* pixel) {
    if (same_color(pixel, &index->last_color)) return index->last_position;
    uint32_t h = color_hash(pixel, index->bits);
    int position;
    for (;;) {
        const IndexSlot* s = &index->slots[h];
        if (s->position == INDEX_EMPTY_SLOT || same_color(&s->color, pixel)) {
            position = s->position;
            break;
        }
        h = (h + 1) & index->mask;
    }
    index->last_color = *pixel;
    index->last_position = position;
    return position;
}

#endif
