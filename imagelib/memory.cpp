// Row allocation and the library's heap.
#include "alloc.h"
#include "imagelib.h"
#include "testing.h"

#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>

// Huge pages are this large and must start at a multiple of it; the kernel
// then fills a large block with a few dozen faults instead of thousands.
static const size_t HUGE_PAGE_SIZE = size_t{2} << 20;

// Maps `bytes` rounded up to whole huge pages, aligned to one. Returns the
// aligned start; *map and *map_len receive the mapping to unmap.
static void* reserve_aligned(size_t bytes, void** map, size_t* map_len) {
    if (bytes > SIZE_MAX - 2 * HUGE_PAGE_SIZE) return nullptr;
    size_t len = (bytes + HUGE_PAGE_SIZE - 1) / HUGE_PAGE_SIZE * HUGE_PAGE_SIZE;
    void* p = mmap(nullptr, len + HUGE_PAGE_SIZE, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    uintptr_t start = (reinterpret_cast<uintptr_t>(p) + HUGE_PAGE_SIZE - 1) & ~(HUGE_PAGE_SIZE - 1);
    void* aligned = reinterpret_cast<void*>(start);
#ifdef MADV_HUGEPAGE
    // Advice only: without it, small pages. A huge page is faulted in whole,
    // so the last, partly used one would cost up to 2 MiB that the block
    // never touches; that part keeps small pages.
    size_t whole = bytes / HUGE_PAGE_SIZE * HUGE_PAGE_SIZE;
    if (whole > 0) madvise(aligned, whole, MADV_HUGEPAGE);
    if (whole < len) madvise(static_cast<char*>(aligned) + whole, len - whole, MADV_NOHUGEPAGE);
#endif
    *map = p;
    *map_len = len + HUGE_PAGE_SIZE;
    return aligned;
}

#ifndef PCXENC_TEST_HOOKS

void* lib_realloc(void* block, size_t bytes) { return realloc(block, bytes ? bytes : 1); }

void lib_free(void* block) { free(block); }

void* lib_reserve(size_t bytes) {
    void* map;
    size_t map_len;
    return reserve_aligned(bytes, &map, &map_len);
}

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

// Reserved blocks: few per run, so a small fixed table.
static const int RESERVED_MAX = 16;
static struct {
    void* map;
    size_t len;
} reserved[RESERVED_MAX];
static int reserved_count = 0;

void* lib_reserve(size_t bytes) {
    if (reserved_count == RESERVED_MAX) abort(); // a harness that forgot img_release_all
    void* map;
    size_t map_len;
    void* p = reserve_aligned(bytes, &map, &map_len);
    if (p) reserved[reserved_count++] = {map, map_len};
    return p;
}

void img_release_all(void) {
    while (live.next != &live) {
        BlockHeader* h = live.next;
        unlink_block(h);
        free(h);
    }
    while (reserved_count > 0) {
        reserved_count--;
        munmap(reserved[reserved_count].map, reserved[reserved_count].len);
    }
}

#endif

void* lib_alloc_array(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    return lib_realloc(nullptr, count * size);
}

void* img_alloc_row(int count, size_t size) {
    if (count < 0) img_error("internal error: negative allocation count %d", count);
    size_t n = static_cast<size_t>(count);
    if (size != 0 && n > SIZE_MAX / size) img_error("allocation of %d elements overflows", count);
    void* p = lib_alloc_array(n, size);
    if (!p) img_error("out of memory allocating a row of %d elements", count);
    return p;
}

void img_free_row(void* row) { lib_free(row); }
