// Fuzz target: the fast PNG road against libpng's. The same bytes are read
// both ways, as pixels and, for a palette-based picture, as indices; both
// must refuse them, or both give the same picture. The fast road runs on
// one thread or two, by the input's length, so that both shapes of it are
// fuzzed.
#include "fuzz_support.h"
#include "input/input.h"
#include "pcx/pcx_writer.h"

#include <cstdlib>
#include <cstring>
#include <vector>

// Pictures past this many pixels are not decoded (see fuzz_pixmap.cpp).
static const int64_t FUZZ_PIXELS_MAX = int64_t{1} << 24;

struct Read {
    bool refused;
    InputInfo info;
    std::vector<uint32_t> samples; // or the indices
};

static Read read_png(const uint8_t* data, size_t size, bool fast, bool as_indices) {
    input_set_png_fast(fast);
    img_set_worker_count(fast && size % 2 ? 2 : 1);
    Read out;
    out.refused = true;
    FILE* in = fuzz_open_bytes(data, size);
    if (setjmp(fuzz_fatal_jump) == 0) {
        InputInfo* info = &out.info;
        InputReader* reader = input_read_header(in, info);
        bool fits = info->cols <= PCX_DIMENSION_MAX && info->rows <= PCX_DIMENSION_MAX &&
                    int64_t{info->cols} * info->rows <= FUZZ_PIXELS_MAX;
        if (!fits || (as_indices && info->palette_count == 0)) {
            input_close_reader(reader);
        } else if (as_indices) {
            unsigned char** indices = input_read_indices(reader);
            for (int y = 0; y < info->rows; y++)
                out.samples.insert(out.samples.end(), indices[y], indices[y] + info->cols);
            out.refused = false;
        } else {
            PixelRows pixels = input_read_pixels(reader);
            for (int y = 0; y < info->rows; y++)
                for (int x = 0; x < info->cols; x++) {
                    const Pixel& p = pixels[y][x];
                    out.samples.insert(out.samples.end(), {p.r, p.g, p.b});
                }
            out.refused = false;
        }
    }
    fclose(in);
    img_release_all();
    input_set_png_fast(true);
    img_set_worker_count(0);
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    // Only PNG files: the other readers have fuzz_pixmap.
    if (size < 8 || memcmp(data, "\x89PNG\r\n\x1a\n", 8) != 0) return 0;
    for (bool as_indices : {false, true}) {
        Read slow = read_png(data, size, false, as_indices);
        Read fast = read_png(data, size, true, as_indices);
        if (slow.refused != fast.refused) abort();
        if (slow.refused) continue;
        if (slow.info.cols != fast.info.cols || slow.info.rows != fast.info.rows ||
            slow.info.maxval != fast.info.maxval || slow.info.has_alpha != fast.info.has_alpha ||
            slow.info.palette_count != fast.info.palette_count || slow.samples != fast.samples)
            abort();
    }
    return 0;
}
