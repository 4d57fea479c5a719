/*
 * One-time library set-up, and streams that read the caller's bytes in place, so the bytes must
 * outlive them.
 */
#include "fuzz_support.h"

#include <cstdlib>

jmp_buf fuzz_fatal_jump;

static void jump_back(void) { longjmp(fuzz_fatal_jump, 1); }

void fuzz_init(void) {
    static bool done = false;
    if (done) return;
    done = true;
    img_set_quiet(true);
    img_track_allocations();
    img_set_fatal_hook(jump_back);
}

FILE* fuzz_open_bytes(const uint8_t* data, size_t size) {
    // Stands in for data, which may be null at size 0.
    static uint8_t empty[1];
    FILE* f = fmemopen(size ? const_cast<uint8_t*>(data) : empty, size, "rb");
    if (!f) abort();
    return f;
}
