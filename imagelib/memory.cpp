// Row allocation.
#include "imagelib.h"

#include <cstdint>
#include <cstdlib>

void* img_alloc_row(int count, size_t size) {
    if (count < 0) img_error("internal error: negative allocation count %d", count);
    size_t n = static_cast<size_t>(count);
    if (size != 0 && n > SIZE_MAX / size) img_error("allocation of %d elements overflows", count);
    // malloc(0) may return nullptr; a zero-length row still needs a pointer.
    size_t bytes = n * size;
    void* p = malloc(bytes ? bytes : 1);
    if (!p) img_error("out of memory allocating a row of %d elements", count);
    return p;
}

void img_free_row(void* row) { free(row); }
