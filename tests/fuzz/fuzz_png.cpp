// Fuzz target: the fast PNG road against libpng's. The same bytes are read
// both ways, as pixels and, for a palette-based picture, as indices; both
// must refuse them, or both give the same picture. The fast road runs on
// one thread or two, by the input's length, so that both shapes of it are
// fuzzed. Inputs of an even length have their chunks' CRCs set right
// first: a mutation then reaches the stream and the rows behind the CRC
// checks.
//
// One difference is allowed, and checked with zlib: libpng meets a fault
// that lies right after the image's last byte in the stream (a bad
// Adler-32, a broken block header) only when zlib reads it in the call
// that gives the last row, which depends on how the input was cut (see
// input/png_fast.cpp); the two roads may then disagree on refusing.
#include "fuzz_support.h"
#include "input/input.h"
#include "pcx/pcx_writer.h"

#include <zlib.h>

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
    img_set_worker_count(fast && size % 4 >= 2 ? 2 : 1);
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

static uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Sets each whole chunk's CRC to the right one.
static void fix_crcs(std::vector<uint8_t>* file) {
    uint8_t* f = file->data();
    for (size_t at = 8; at + 12 <= file->size();) {
        uint32_t length = be32(f + at);
        if (length > file->size() - at - 12) break;
        uint32_t crc = static_cast<uint32_t>(crc32(0, f + at + 4, length + 4));
        uint8_t* out = f + at + 8 + length;
        out[0] = uint8_t(crc >> 24), out[1] = uint8_t(crc >> 16), out[2] = uint8_t(crc >> 8);
        out[3] = uint8_t(crc);
        at += 12 + size_t{length};
    }
}

// Whether zlib, inflating the file's IDAT data joined, gives exactly the
// image's filtered rows and then fails: the fault right after the image.
static bool fault_right_after_image(const std::vector<uint8_t>& file) {
    const uint8_t* f = file.data();
    if (file.size() < 33 || f[24] != 8 || f[28] != 0) return false;
    const int channels[7] = {1, 0, 3, 1, 2, 0, 4};
    int type = f[25];
    if (type > 6 || channels[type] == 0) return false;
    uint64_t raw = uint64_t{be32(f + 20)} * (1 + uint64_t{be32(f + 16)} * channels[type]);
    if (raw > (uint64_t{1} << 28)) return false;
    std::vector<uint8_t> z;
    for (size_t at = 8; at + 12 <= file.size();) {
        uint32_t length = be32(f + at);
        if (length > file.size() - at - 12) break;
        if (memcmp(f + at + 4, "IDAT", 4) == 0) z.insert(z.end(), f + at + 8, f + at + 8 + length);
        at += 12 + size_t{length};
    }
    std::vector<uint8_t> out(raw + 1);
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    if (inflateInit(&zs) != Z_OK) abort();
    zs.next_in = z.data();
    zs.avail_in = static_cast<uInt>(z.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    int ret = inflate(&zs, Z_FINISH);
    bool at_end = zs.total_out == raw;
    inflateEnd(&zs);
    return at_end && ret != Z_STREAM_END;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t size) {
    fuzz_init();
    // Only PNG files: the other readers have fuzz_pixmap.
    if (size < 8 || memcmp(raw, "\x89PNG\r\n\x1a\n", 8) != 0) return 0;
    std::vector<uint8_t> file(raw, raw + size);
    if (size % 2 == 0) fix_crcs(&file);
    const uint8_t* data = file.data();
    for (bool as_indices : {false, true}) {
        Read slow = read_png(data, size, false, as_indices);
        Read fast = read_png(data, size, true, as_indices);
        if (slow.refused != fast.refused) {
            if (fault_right_after_image(file)) return 0;
            abort();
        }
        if (slow.refused) continue;
        if (slow.info.cols != fast.info.cols || slow.info.rows != fast.info.rows ||
            slow.info.maxval != fast.info.maxval || slow.info.has_alpha != fast.info.has_alpha ||
            slow.info.palette_count != fast.info.palette_count || slow.samples != fast.samples)
            abort();
    }
    return 0;
}
