// Row allocation, the library's heap, and what lives until the process ends.
#include "imagelib.h"
#include "internal.h"
#include "testing.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <thread>

// Huge pages are this large and must start at a multiple of it; the kernel
// then fills a large block with a few dozen faults instead of thousands.
static const size_t HUGE_PAGE_SIZE = size_t{2} << 20;

// Every block carries this header. A tracked block is on the `tracked`
// list; an untracked one has null links.
struct alignas(16) BlockHeader {
    BlockHeader* prev;
    BlockHeader* next;
};

static BlockHeader tracked = {&tracked, &tracked};
static bool tracking = false;
// The reduction's workers allocate and free blocks too: the list is linked
// and unlinked under this lock. Only tracked blocks take it, and tracking is
// for tests and fuzzing.
static std::mutex tracked_lock;

void img_track_allocations(void) { tracking = true; }

void* lib_alloc_array(size_t count, size_t size) {
    size_t bytes;
    if (!checked_mul(count, size, &bytes) || bytes > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
    BlockHeader* h = static_cast<BlockHeader*>(malloc(sizeof(BlockHeader) + bytes));
    if (!h) return nullptr;
    h->prev = h->next = nullptr;
    if (tracking) {
        std::lock_guard<std::mutex> hold(tracked_lock);
        h->next = tracked.next;
        h->prev = &tracked;
        tracked.next->prev = h;
        tracked.next = h;
    }
    return h + 1;
}

void lib_free(void* block) {
    if (!block) return;
    BlockHeader* h = static_cast<BlockHeader*>(block) - 1;
    if (h->next) {
        std::lock_guard<std::mutex> hold(tracked_lock);
        h->prev->next = h->next;
        h->next->prev = h->prev;
    }
    free(h);
}

// What lives until the process ends: the image, the palette, the color
// index, the option table. Holding them here keeps them reachable, so that
// a leak checker reports only real leaks, and lets img_release_all free
// them. Each entry holds the start of its block (for a library block, the
// header), as leak checkers want it.
enum KeptKind { KEPT_LIBRARY, KEPT_HEAP, KEPT_MAPPING };
struct KeptBlock {
    KeptBlock* next;
    void* start;
    size_t length; // KEPT_MAPPING only
    KeptKind kind;
};
static KeptBlock* kept = nullptr;

static void keep(void* start, size_t length, KeptKind kind) {
    if (!start) return;
    KeptBlock* k = static_cast<KeptBlock*>(malloc(sizeof(KeptBlock)));
    if (!k) img_error("out of memory keeping a block");
    *k = {kept, start, length, kind};
    kept = k;
}

void lib_keep(void* block) {
    if (block) keep(static_cast<BlockHeader*>(block) - 1, 0, KEPT_LIBRARY);
}
void img_keep_row(void* row) { lib_keep(row); }
void img_keep_heap(void* block) { keep(block, 0, KEPT_HEAP); }

void* lib_reserve(size_t bytes) {
    // Rounded up to whole huge pages, and one more to align the start.
    if (bytes > SIZE_MAX - 2 * HUGE_PAGE_SIZE) return nullptr;
    size_t len = (bytes + HUGE_PAGE_SIZE - 1) / HUGE_PAGE_SIZE * HUGE_PAGE_SIZE;
    void* p = mmap(nullptr, len + HUGE_PAGE_SIZE, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    keep(p, len + HUGE_PAGE_SIZE, KEPT_MAPPING);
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
    return aligned;
}

// Blocks smaller than this are filled before a thread would help.
static const size_t PREFAULT_MIN_BYTES = size_t{16} << 20;

// The prefault thread commits this much at a time (a huge page), and stays
// at most this far ahead of the filling: a header that claims a huge image
// costs no more than that until the file really holds the pixels.
static const size_t PREFAULT_STEP = HUGE_PAGE_SIZE;
static const size_t PREFAULT_AHEAD = size_t{8} * HUGE_PAGE_SIZE;

// How long the thread sleeps when it is that far ahead.
static const std::chrono::microseconds PREFAULT_WAIT(100);

struct Prefault {
    char* block;
    size_t bytes;
    std::atomic<size_t> filled;
    std::atomic<bool> stop;
    ImgHelpers helper;
};

// The one block being prefaulted, or nullptr. Only the thread that fills
// the block starts and stops it; the prefault thread reads the atomics.
static Prefault* prefault = nullptr;

// The prefault job, on a helper thread.
static void prefault_main(void* context, int) {
    Prefault* p = static_cast<Prefault*>(context);
    size_t done = 0;
    while (done < p->bytes && !p->stop.load(std::memory_order_relaxed)) {
        size_t filled = p->filled.load(std::memory_order_relaxed);
        // Pages the filling reached are committed already.
        if (done < filled) done = filled / PREFAULT_STEP * PREFAULT_STEP;
        if (done >= filled + PREFAULT_AHEAD) {
            std::this_thread::sleep_for(PREFAULT_WAIT);
            continue;
        }
        size_t length = p->bytes - done < PREFAULT_STEP ? p->bytes - done : PREFAULT_STEP;
#ifdef MADV_POPULATE_WRITE
        // Faults the pages in as a write would, without writing to them:
        // the filling thread may be storing into the same page.
        if (madvise(p->block + done, length, MADV_POPULATE_WRITE) != 0) return;
#else
        return;
#endif
        done += length;
    }
}

// A child of fork() has no prefault thread: it fills its block alone. The
// parent's record, whose thread the child must never join, is kept aside.
static Prefault* parents_prefault = nullptr;
static void forget_prefault_in_child(void) {
    parents_prefault = prefault;
    prefault = nullptr;
}

void img_commit_rows(void* start, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    // madvise takes whole pages: the range is widened to them; the pages
    // around it belong to the same block or to its rounding.
    const uintptr_t page = 4096;
    uintptr_t from = reinterpret_cast<uintptr_t>(start) & ~(page - 1);
    uintptr_t to = reinterpret_cast<uintptr_t>(start) + bytes;
    madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)start;
    (void)bytes;
#endif
}

void lib_prefault_start(void* block, size_t bytes) {
    lib_prefault_stop();
    if (bytes < PREFAULT_MIN_BYTES || img_worker_count() < 2) return;
    Prefault* p = new Prefault;
    p->block = static_cast<char*>(block);
    p->bytes = bytes;
    p->filled.store(0);
    p->stop.store(false);
    // Without a helper the filling goes on alone, as on one worker.
    if (img_start_helpers(&p->helper, 1, prefault_main, p) == 0) {
        delete p;
        return;
    }
    static bool watching_forks = false;
    if (!watching_forks) {
        pthread_atfork(nullptr, nullptr, forget_prefault_in_child);
        watching_forks = true;
    }
    prefault = p;
}

void lib_prefault_progress(size_t filled) {
    if (prefault) prefault->filled.store(filled, std::memory_order_relaxed);
}

void lib_prefault_stop(void) {
    if (!prefault) return;
    prefault->stop.store(true);
    img_wait_helpers(&prefault->helper);
    delete prefault;
    prefault = nullptr;
}

void img_release_all(void) {
    lib_prefault_stop();
    while (kept) {
        KeptBlock* k = kept;
        kept = k->next;
        if (k->kind == KEPT_LIBRARY) lib_free(static_cast<BlockHeader*>(k->start) + 1);
        if (k->kind == KEPT_HEAP) free(k->start);
        if (k->kind == KEPT_MAPPING) munmap(k->start, k->length);
        free(k);
    }
    while (tracked.next != &tracked) lib_free(tracked.next + 1);
}

void* img_alloc_row(int count, size_t size) {
    if (count < 0) img_error("internal error: negative allocation count %d", count);
    size_t bytes;
    if (!checked_mul(static_cast<size_t>(count), size, &bytes))
        img_error("allocation of %d elements overflows", count);
    void* p = lib_alloc_array(static_cast<size_t>(count), size);
    if (!p) img_error("out of memory allocating a row of %d elements", count);
    return p;
}

void img_free_row(void* row) { lib_free(row); }

// Bytes in a mebibyte, for messages.
static const size_t MEBIBYTE = size_t{1} << 20;

// The memory this machine has: its RAM and swap. SIZE_MAX when it cannot
// be told, or does not fit a size_t.
static size_t machine_memory(void) {
    struct sysinfo si;
    if (sysinfo(&si) != 0) return SIZE_MAX;
    size_t total;
    if (!checked_mul(static_cast<size_t>(si.totalram) + static_cast<size_t>(si.totalswap),
                     static_cast<size_t>(si.mem_unit), &total))
        return SIZE_MAX;
    return total;
}

// Set by img_set_memory_budget; 0: the machine's memory.
static size_t budget_override = 0;

void img_set_memory_budget(size_t bytes) { budget_override = bytes; }

size_t img_memory_budget(void) { return budget_override ? budget_override : machine_memory(); }

void img_check_budget(size_t bytes, const char* what) {
    size_t budget = img_memory_budget();
    if (bytes > budget)
        img_error("the image needs %zu MiB for %s, more than this machine's %zu MiB of memory",
                  (bytes + MEBIBYTE - 1) / MEBIBYTE, what, budget / MEBIBYTE);
}

void* img_reserve_pixels(int cols, int rows, size_t size, size_t* row_bytes) {
    if (cols < 1 || rows < 1) img_error("internal error: an image of %d x %d", cols, rows);
    size_t block_bytes;
    if (!checked_mul(static_cast<size_t>(cols), size, row_bytes) ||
        !checked_mul(*row_bytes, static_cast<size_t>(rows), &block_bytes))
        img_error("the image is too large for this machine's memory (%d rows)", rows);
    img_check_budget(block_bytes, "its pixels");
    void* block = lib_reserve(block_bytes);
    if (!block) img_error("the image is too large for this machine's memory (%d rows)", rows);
    return block;
}

// Row pointers of `rows` rows of T, kept until the process ends.
template <typename T> static T** row_pointers(int cols, int rows) {
    size_t row_bytes;
    char* block = static_cast<char*>(img_reserve_pixels(cols, rows, sizeof(T), &row_bytes));
    size_t urows = static_cast<size_t>(rows);
    T** row_ptrs = static_cast<T**>(lib_alloc_array(urows, sizeof(T*)));
    if (!row_ptrs) img_error("out of memory for an image of %d rows", rows);
    lib_keep(row_ptrs);
    for (size_t y = 0; y < urows; y++) row_ptrs[y] = reinterpret_cast<T*>(block + y * row_bytes);
    return row_ptrs;
}

PixelRows img_alloc_pixel_rows(int cols, int rows) { return row_pointers<Pixel>(cols, rows); }

unsigned char** img_alloc_byte_rows(int cols, int rows) {
    return row_pointers<unsigned char>(cols, rows);
}
