// Fuzz target: the PPM/PGM/PBM reader alone.
#include "fuzz_support.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    FILE* in = fuzz_open_bytes(data, size);
    if (setjmp(fuzz_fatal_jump) == 0) {
        int cols, rows;
        uint32_t maxval;
        PixelRows pixels = img_read_pixmap(in, &cols, &rows, &maxval);
        // What the reader promises: every sample within maxval.
        if (cols < 1 || rows < 1 || maxval < 1 || maxval > IMG_MAXVAL_MAX) abort();
        for (int y = 0; y < rows; y++)
            for (int x = 0; x < cols; x++) {
                const Pixel& p = pixels[y][x];
                if (p.r > maxval || p.g > maxval || p.b > maxval) abort();
            }
    }
    fclose(in);
    img_release_all();
    return 0;
}
