// Shared set-up of the fuzz targets: quiet notices, allocation tracking, and
// img_error jumping back into the harness instead of ending the process.
#ifndef PCXENC_TESTS_FUZZ_SUPPORT_H
#define PCXENC_TESTS_FUZZ_SUPPORT_H

#include "imagelib/imagelib.h"
#include "imagelib/testing.h"

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Where img_error returns to. Set it with setjmp before calling the library.
extern jmp_buf fuzz_fatal_jump;

// Once per process: silences notices, tracks allocations, installs the jump.
void fuzz_init(void);

// A read-only stream over the bytes (an empty one at size 0).
FILE* fuzz_open_bytes(const uint8_t* data, size_t size);

#endif
