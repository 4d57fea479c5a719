// The library's own heap. Every block the library hands out or keeps comes
// from here, so that a test harness can take them all back at once.
#ifndef PCXENC_IMAGELIB_ALLOC_H
#define PCXENC_IMAGELIB_ALLOC_H

#include <cstddef>

// realloc: nullptr `block` allocates; returns nullptr when memory runs out,
// leaving `block` as it was.
void* lib_realloc(void* block, size_t bytes);

// count x size bytes, or nullptr when the product overflows or memory
// runs out.
void* lib_alloc_array(size_t count, size_t size);

// free: nullptr is ignored.
void lib_free(void* block);

// Reserves `bytes` of zeroed address space for one large block that lives
// until the process ends. Pages are committed as they are first touched,
// and in huge pages where the system allows. Returns nullptr when the
// address space cannot be had.
void* lib_reserve(size_t bytes);

#endif
