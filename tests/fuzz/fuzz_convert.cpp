// Fuzz target: the whole conversion, from PPM bytes to PCX bytes, checked
// by decoding the result. The first OPTION_BYTES bytes choose the options.
#include "driver/convert.h"
#include "fuzz_support.h"
#include "tests/pcx_reader.h"

#include <cstdlib>
#include <set>
#include <tuple>
#include <vector>

// Byte 0: bit 0 -24bit, bit 1 -packed. Bytes 1-2 and 3-4: xpos and ypos,
// little-endian, as offsets into -32767 .. 32768.
static const size_t OPTION_BYTES = 5;

// The layout the color count asks for: {bits per pixel, planes}.
static std::pair<int, int> expected_layout(PixelRows pixels, int cols, int rows, bool truecolor,
                                           bool packed) {
    if (truecolor) return {8, 3};
    std::set<std::tuple<uint32_t, uint32_t, uint32_t>> colors;
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < cols; x++) {
            colors.insert({pixels[y][x].r, pixels[y][x].g, pixels[y][x].b});
            if (colors.size() > 256) return {8, 3};
        }
    size_t n = colors.size();
    if (n < 256 && !colors.count({0, 0, 0})) n++;
    if (n > 16) return {8, 1};
    if (packed) return {n > 4 ? 4 : n > 2 ? 2 : 1, 1};
    return {1, n > 8 ? 4 : n > 4 ? 3 : n > 2 ? 2 : 1};
}

static void check_output(const std::vector<uint8_t>& file, PixelRows pixels, int cols, int rows,
                         uint32_t maxval, const CommandLine& cl) {
    DecodedPcx d = decode_pcx(file);
    if (!d.error.empty() || d.cols != cols || d.rows != rows || d.xmin != static_cast<int16_t>(cl.xpos) ||
        d.ymin != static_cast<int16_t>(cl.ypos))
        abort();
    std::pair<int, int> layout = expected_layout(pixels, cols, rows, cl.truecolor, cl.packed);
    if (d.bits_per_pixel != layout.first || d.planes != layout.second) abort();
    size_t i = 0;
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < cols; x++)
            for (uint32_t s : {pixels[y][x].r, pixels[y][x].g, pixels[y][x].b})
                if (d.rgb[i++] != static_cast<uint8_t>(s * 255u / maxval)) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size < OPTION_BYTES) return 0;
    CommandLine cl = {};
    cl.input_filespec = "-";
    cl.truecolor = data[0] & 1u;
    cl.packed = (data[0] >> 1) & 1u;
    cl.xpos = static_cast<int32_t>(data[1] | data[2] << 8) - 32767;
    cl.ypos = static_cast<int32_t>(data[3] | data[4] << 8) - 32767;

    FILE* in = fuzz_open_bytes(data + OPTION_BYTES, size - OPTION_BYTES);
    char* out_buf = nullptr;
    size_t out_len = 0;
    FILE* out = open_memstream(&out_buf, &out_len);
    FILE* saved_stdout = stdout;
    // Written between setjmp and a possible longjmp: volatile.
    PixelRows volatile pixels = nullptr;
    volatile bool converted = false;
    volatile int cols = 0, rows = 0;
    volatile uint32_t maxval = 0;
    if (setjmp(fuzz_fatal_jump) == 0) {
        int c, r;
        uint32_t m;
        pixels = img_read_pixmap(in, &c, &r, &m);
        cols = c;
        rows = r;
        maxval = m;
        check_pcx_dimensions(c, r);
        stdout = out;
        convert_image(&cl, pixels, c, r, m);
        converted = true;
    }
    stdout = saved_stdout;
    fflush(out);
    if (converted)
        check_output(std::vector<uint8_t>(out_buf, out_buf + out_len), pixels, cols, rows, maxval,
                     cl);
    fclose(out);
    free(out_buf);
    fclose(in);
    img_release_all();
    return 0;
}
