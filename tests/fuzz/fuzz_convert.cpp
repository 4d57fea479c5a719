// Fuzz target: the whole conversion, from PPM bytes to PCX bytes, checked
// by decoding the result. The first OPTION_BYTES bytes choose the options.
#include "driver/convert.h"
#include "fuzz_support.h"
#include "pcx/pcx_writer.h"
#include "tests/pcx_reader.h"

#include <cstdlib>
#include <set>
#include <tuple>
#include <vector>

// Byte 0: bit 0 -24bit, bit 1 -packed. Bytes 1-2 and 3-4: xpos and ypos,
// little-endian, as offsets into -32767 .. 32768.
static const size_t OPTION_BYTES = 5;

// Distinct colors, counted up to 257, and whether black is among them.
static size_t count_colors(PixelRows pixels, int cols, int rows, bool* has_black) {
    std::set<std::tuple<uint32_t, uint32_t, uint32_t>> colors;
    for (int y = 0; y < rows && colors.size() <= 256; y++)
        for (int x = 0; x < cols && colors.size() <= 256; x++)
            colors.insert({pixels[y][x].r, pixels[y][x].g, pixels[y][x].b});
    *has_black = colors.count({0, 0, 0}) > 0;
    return colors.size();
}

static void check_output(const std::vector<uint8_t>& file, PixelRows pixels, int cols, int rows,
                         uint32_t maxval, const CommandLine& cl) {
    DecodedPcx d = decode_pcx(file);
    if (!d.error.empty() || d.cols != cols || d.rows != rows ||
        d.xmin != static_cast<int16_t>(cl.xpos) || d.ymin != static_cast<int16_t>(cl.ypos))
        abort();
    bool has_black = false;
    size_t colors = count_colors(pixels, cols, rows, &has_black);
    Layout want = expected_layout(colors, has_black, cl.truecolor, cl.packed);
    if (!(Layout{d.bits_per_pixel, d.planes} == want)) abort();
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
        img_read_pixmap_header(in, &c, &r, &m);
        check_pcx_dimensions(c, r);
        pixels = img_read_pixmap_rows(in);
        cols = c;
        rows = r;
        maxval = m;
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
