// What the library's own sources share and its callers never see: the heap
// and its size arithmetic, the color hash table.
#ifndef PCXENC_IMAGELIB_INTERNAL_H
#define PCXENC_IMAGELIB_INTERNAL_H

#include "imagelib.h"

#include <cstddef>
#include <cstdint>

// a x b into *product; false when it does not fit a size_t. The one place
// where the library sizes memory by a product.
inline bool checked_mul(size_t a, size_t b, size_t* product) {
    return !__builtin_mul_overflow(a, b, product);
}

// malloc with the library's bookkeeping: nullptr when memory runs out or the
// product count x size overflows.
void* lib_alloc_array(size_t count, size_t size);

// Releases a block from lib_alloc_array; nullptr is ignored.
void lib_free(void* block);

// Keeps a block from lib_alloc_array until the process ends.
void lib_keep(void* block);

// Reserves `bytes` of zeroed address space for one large block that lives
// until the process ends. Pages are committed as they are first touched,
// and in huge pages where the system allows. Returns nullptr when the
// address space cannot be had.
void* lib_reserve(size_t bytes);

// Commits the pages of a block from lib_reserve on a helper thread, a
// bounded distance ahead of the code that fills it front to back, so that
// the kernel clears them on the other core. Start it after lib_reserve;
// report how far the filling got (bytes from the start) as it goes; stop
// it when the block is filled. Stopping waits for the helper: none runs
// afterwards. Does nothing for a small block, on one worker, or on a
// kernel without MADV_POPULATE_WRITE; never fails. One block at a time;
// img_error and img_release_all stop it too.
void lib_prefault_start(void* block, size_t bytes);
void lib_prefault_progress(size_t filled);
void lib_prefault_stop(void);

// An open-addressing hash table from color to a position: the histogram
// counts into one, the color index is one.
struct ColorSlot {
    Pixel color;
    int32_t position; // COLOR_SLOT_EMPTY when the slot is free
};

// Marks a free slot.
constexpr int32_t COLOR_SLOT_EMPTY = -1;

struct ColorTable {
    ColorSlot* slots;
    uint32_t mask; // slots - 1; the slot count is a power of two
    unsigned bits;
};

// Allocates an empty table for up to `colors` colors. It stays at most half
// full, so probes stay short and every probe sequence meets a free slot.
// Fatal when memory runs out. Release with lib_free(table->slots).
void color_table_init(ColorTable* table, int colors);

// The slot that holds `color`, or the free slot where it belongs. Spreads
// the three samples over a 64-bit word and keeps the top bits of a
// Fibonacci multiply: neighbouring colors land far apart.
inline ColorSlot* color_table_find(const ColorTable* table, const Pixel* color) {
    uint64_t k = static_cast<uint64_t>(color->r) ^ (static_cast<uint64_t>(color->g) << 21) ^
                 (static_cast<uint64_t>(color->b) << 42);
    uint32_t h = static_cast<uint32_t>((k * 0x9E3779B97F4A7C15ull) >> (64 - table->bits));
    for (;;) {
        ColorSlot* s = &table->slots[h];
        if (s->position == COLOR_SLOT_EMPTY || img_same_color(&s->color, color)) return s;
        h = (h + 1) & table->mask;
    }
}

#endif
