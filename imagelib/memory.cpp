// Row allocation and the library's heap.
#include "alloc.h"
#include "imagelib.h"
#include "testing.h"

#include <cstdint>
#include <cstdlib>

#ifndef PCXENC_TEST_HOOKS

void* lib_realloc(void* block, size_t bytes) { return realloc(block, bytes ? bytes : 1); }

void lib_free(void* block) { free(block); }

#else

// Every live block sits on a list behind a header, so that
// img_release_all can find it. The header keeps the block's alignment.
struct alignas(16) BlockHeader {
    BlockHeader* prev;
    BlockHeader* next;
};

static BlockHeader live = {&live, &live};

static void unlink_block(BlockHeader* h) {
    h->prev->next = h->next;
    h->next->prev = h->prev;
}

static void link_block(BlockHeader* h) {
    h->next = live.next;
    h->prev = &live;
    live.next->prev = h;
    live.next = h;
}

void* lib_realloc(void* block, size_t bytes) {
    if (bytes > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
    BlockHeader* old = block ? static_cast<BlockHeader*>(block) - 1 : nullptr;
    if (old) unlink_block(old);
    BlockHeader* h = static_cast<BlockHeader*>(realloc(old, sizeof(BlockHeader) + bytes));
    if (!h) {
        if (old) link_block(old);
        return nullptr;
    }
    link_block(h);
    return h + 1;
}

void lib_free(void* block) {
    if (!block) return;
    BlockHeader* h = static_cast<BlockHeader*>(block) - 1;
    unlink_block(h);
    free(h);
}

void img_release_all(void) {
    while (live.next != &live) {
        BlockHeader* h = live.next;
        unlink_block(h);
        free(h);
    }
}

#endif

void* img_alloc_row(int count, size_t size) {
    if (count < 0) img_error("internal error: negative allocation count %d", count);
    size_t n = static_cast<size_t>(count);
    if (size != 0 && n > SIZE_MAX / size) img_error("allocation of %d elements overflows", count);
    void* p = lib_realloc(nullptr, n * size);
    if (!p) img_error("out of memory allocating a row of %d elements", count);
    return p;
}

void img_free_row(void* row) { lib_free(row); }
