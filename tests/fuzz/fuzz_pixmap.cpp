// Fuzz target: the input reader alone, every format it tells by content
// (PPM, PGM, PBM, PNG, GIF, JPEG). A palette-based picture is read twice,
// as indices and as pixels, and the two must agree.
#include "fuzz_support.h"
#include "input/input.h"
#include "pcx/pcx_writer.h"

#include <cstdlib>

// Pictures past this many pixels are not decoded: libFuzzer's memory limit
// (2 GB) would end the run, and a few bytes can claim far more pixels (a
// GIF's uncovered screen, a run of compressed data).
static const int64_t FUZZ_PIXELS_MAX = int64_t{1} << 24;

// The caller's limit, as the program applies it after the header, and the
// fuzzer's own.
static bool fits_pcx(const InputInfo& info) {
    return info.cols <= PCX_DIMENSION_MAX && info.rows <= PCX_DIMENSION_MAX &&
           int64_t{info.cols} * info.rows <= FUZZ_PIXELS_MAX;
}

// The pixels of the picture in `data`; nullptr when it is refused.
static PixelRows read_pixels(const uint8_t* data, size_t size, InputInfo* info) {
    FILE* in = fuzz_open_bytes(data, size);
    PixelRows volatile pixels = nullptr;
    if (setjmp(fuzz_fatal_jump) == 0) {
        InputReader* reader = input_read_header(in, info);
        // What the header promises.
        if (info->cols < 1 || info->rows < 1 || info->maxval < 1 || info->maxval > IMG_MAXVAL_MAX ||
            info->palette_count < 0 || info->palette_count > PALETTE_SIZE)
            abort();
        if (fits_pcx(*info)) {
            pixels = input_read_pixels(reader);
        } else {
            input_close_reader(reader);
        }
    }
    fclose(in);
    return pixels;
}

// The indices of a palette-based picture; nullptr when it is refused.
static unsigned char** read_indices(const uint8_t* data, size_t size) {
    FILE* in = fuzz_open_bytes(data, size);
    unsigned char** volatile indices = nullptr;
    if (setjmp(fuzz_fatal_jump) == 0) {
        InputInfo info;
        InputReader* reader = input_read_header(in, &info);
        indices = input_read_indices(reader);
    }
    fclose(in);
    return indices;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    InputInfo info;
    PixelRows pixels = read_pixels(data, size, &info);
    if (pixels) {
        // What the reader promises: every sample within maxval.
        for (int y = 0; y < info.rows; y++)
            for (int x = 0; x < info.cols; x++) {
                const Pixel& p = pixels[y][x];
                if (p.r > info.maxval || p.g > info.maxval || p.b > info.maxval) abort();
            }
        // A palette-based picture: each pixel is its index's entry (over
        // white where the entry is transparent), read the other way.
        if (info.palette_count > 0) {
            unsigned char** indices = read_indices(data, size);
            if (!indices) abort();
            for (int y = 0; y < info.rows; y++)
                for (int x = 0; x < info.cols; x++) {
                    int i = indices[y][x];
                    if (i >= info.palette_count) abort();
                    const Pixel& p = pixels[y][x];
                    const Pixel& c = info.palette[i];
                    if (info.palette_alpha[i] == 255 && (p.r != c.r || p.g != c.g || p.b != c.b))
                        abort();
                    if (info.palette_alpha[i] == 0 && (p.r != 255 || p.g != 255 || p.b != 255))
                        abort();
                }
        }
    }
    img_release_all();
    return 0;
}
