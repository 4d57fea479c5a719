// Hashing of colors, shared by the histogram and the color index.
#ifndef PCXENC_IMAGELIB_COLOR_HASH_H
#define PCXENC_IMAGELIB_COLOR_HASH_H

#include "imagelib.h"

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

#endif
