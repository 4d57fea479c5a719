// Fuzz target: the palette file reader of -map, on files that are not
// pictures (pictures are the reader target's): the shape tests that tell
// them apart, then the reading, in each way of reading samples.
#include "fuzz_support.h"
#include "input/input.h"
#include "palette/palette_file.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    InputKind kind;
    size_t n = size < PALETTE_PREFIX_BYTES ? size : PALETTE_PREFIX_BYTES;
    bool whole = n < PALETTE_PREFIX_BYTES;
    if (input_kind_of(data, n < INPUT_SIGNATURE_BYTES ? n : INPUT_SIGNATURE_BYTES, &kind) &&
        (kind != INPUT_PNM || palette_file_is_picture(data, n, whole)))
        return 0;
    // The way of reading samples from the size, leaving the bytes alone.
    const PaletteBits ways[3] = {PALETTE_BITS_GUESS, PALETTE_BITS_6, PALETTE_BITS_8};
    FILE* in = fuzz_open_bytes(data + n, size - n);
    if (setjmp(fuzz_fatal_jump) == 0) {
        Pixel colors[PALETTE_SIZE];
        int count = 0;
        palette_read_file(in, data, n, palette_file_kind(data, n, whole), ways[size % 3], colors,
                          &count);
        // What the reader promises: 1 to 256 entries, samples 0..255.
        if (count < 1 || count > PALETTE_SIZE) abort();
        for (int i = 0; i < count; i++)
            if (colors[i].r > 255 || colors[i].g > 255 || colors[i].b > 255) abort();
    }
    fclose(in);
    img_release_all();
    return 0;
}
