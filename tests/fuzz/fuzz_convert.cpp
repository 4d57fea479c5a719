// Fuzz targets: the whole conversion, from PPM bytes to PCX bytes, checked
// by decoding the result. The first OPTION_BYTES bytes choose the options.
//
// Built twice. fuzz_convert fuzzes the roads that write a picture with its
// own colors: -mono, and a -colors that would need a palette chosen, are
// dropped. fuzz_reduce (FUZZ_REDUCTION defined) always asks for a
// reduction, -colors N or -mono, on pictures of at most REDUCE_PIXELS_MAX
// pixels. The reduction costs about the same on any picture: the palette
// choice clears and sweeps tables of 262144 and 35937 cells on each call,
// the mapping clears its 512 KB answer cache and 300 KB of search lists. Within
// one target it took most of the time and slowed the fuzzing of
// everything else about tenfold; on its own it is fuzzed as before. Both
// read the same corpus.
#include "driver/convert.h"
#include "fuzz_support.h"
#include "pcx/pcx_writer.h"
#include "tests/pcx_reader.h"

#include <cstdlib>
#include <set>
#include <tuple>
#include <vector>

// Byte 0: bit 0 -24bit, bit 1 -packed, bits 2-3 the reduction (1 -colors,
// 2 -mono; none with -24bit), bit 4 -nodither, bits 5-7 pick N of -colors.
// Bytes 1-2 and 3-4: xpos and ypos, little-endian, as offsets into
// -32767 .. 32768.
static const size_t OPTION_BYTES = 5;
static const int32_t COLORS_CHOICES[8] = {2, 3, 4, 8, 16, 17, 200, 256};

#ifdef FUZZ_REDUCTION
// fuzz_reduce: byte 0 as above, except that bit 0 (-24bit) is ignored and
// bits 2-3 pick -mono at 2, -colors otherwise.
static const bool REDUCTION_ONLY = true;
#else
static const bool REDUCTION_ONLY = false;
#endif
// fuzz_reduce skips larger pictures: dithering them adds time, not paths.
static const int64_t REDUCE_PIXELS_MAX = 4096;

// Distinct colors, counted up to 257, and whether black is among them.
static size_t count_colors(PixelRows pixels, int cols, int rows, bool* has_black) {
    std::set<std::tuple<uint32_t, uint32_t, uint32_t>> colors;
    for (int y = 0; y < rows && colors.size() <= 256; y++)
        for (int x = 0; x < cols && colors.size() <= 256; x++)
            colors.insert({pixels[y][x].r, pixels[y][x].g, pixels[y][x].b});
    *has_black = colors.count({0, 0, 0}) > 0;
    return colors.size();
}

// `pixels` is the image as read; when the conversion reduced it, the rows
// of palette indices that the reduction left in the pixel rows' memory
// (driver/reduction.h), which the file must hold.
static void check_output(const std::vector<uint8_t>& file, PixelRows pixels, int cols, int rows,
                         uint32_t maxval, const CommandLine& cl, bool reduced) {
    DecodedPcx d = decode_pcx(file);
    if (!d.error.empty() || d.cols != cols || d.rows != rows ||
        d.xmin != static_cast<int16_t>(cl.xpos) || d.ymin != static_cast<int16_t>(cl.ypos))
        abort();
    bool has_black = false;
    size_t colors = 0;
    if (reduced) {
        for (int y = 0; y < rows; y++) {
            const unsigned char* chosen = reinterpret_cast<const unsigned char*>(pixels[y]);
            for (int x = 0; x < cols; x++)
                if (d.indices[static_cast<size_t>(y) * cols + x] != chosen[x]) abort();
        }
        // The colors the file shows.
        std::set<std::tuple<uint8_t, uint8_t, uint8_t>> seen;
        for (size_t i = 0; i < d.rgb.size(); i += 3)
            seen.insert({d.rgb[i], d.rgb[i + 1], d.rgb[i + 2]});
        has_black = seen.count({0, 0, 0}) > 0;
        colors = seen.size();
    } else {
        colors = count_colors(pixels, cols, rows, &has_black);
    }
    // A reduced image takes the layout of N, whatever number of colors the
    // mapping used.
    Layout want = reduced && cl.colors_given
                      ? expected_layout(static_cast<size_t>(cl.colors), true, false, cl.packed)
                      : expected_layout(colors, has_black, cl.truecolor, cl.packed);
    if (cl.mono) {
        // Black 0, white 1, whatever the image used.
        want = {1, 1};
        if (file[16] | file[17] | file[18] || (file[19] & file[20] & file[21]) != 255) abort();
    }
    if (!(Layout{d.bits_per_pixel, d.planes} == want)) abort();
    // At most N colors; with N = 2, black among them.
    if (reduced && cl.colors_given &&
        colors + (cl.colors == 2 && !has_black ? 1 : 0) > static_cast<size_t>(cl.colors))
        abort();
    if (reduced) return;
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
    cl.truecolor = !REDUCTION_ONLY && (data[0] & 1u);
    cl.packed = (data[0] >> 1) & 1u;
    int reduction = cl.truecolor ? 0 : (data[0] >> 2) & 3;
    if (REDUCTION_ONLY) reduction = reduction == 2 ? 2 : 1;
    cl.colors_given = reduction == 1;
    cl.colors = COLORS_CHOICES[data[0] >> 5];
    cl.mono = reduction == 2;
    cl.nodither = (data[0] >> 4) & 1u;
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
    volatile bool reduced = false;
    if (setjmp(fuzz_fatal_jump) == 0) {
        int c, r;
        uint32_t m;
        PixmapReader* reader = img_read_pixmap_header(in, &c, &r, &m);
        check_pcx_dimensions(c, r);
        if (REDUCTION_ONLY && static_cast<int64_t>(c) * r > REDUCE_PIXELS_MAX) {
            img_free_pixmap_reader(reader);
        } else {
            pixels = img_read_pixmap_rows(reader);
            cols = c;
            rows = r;
            maxval = m;
            bool has_black = false;
            size_t colors = count_colors(pixels, c, r, &has_black);
            size_t counted = colors < 256 && !has_black ? colors + 1 : colors;
            bool choose = cl.colors_given && counted > static_cast<size_t>(cl.colors);
            // fuzz_convert leaves the reduction to fuzz_reduce.
            if (!REDUCTION_ONLY) {
                cl.colors_given = cl.colors_given && !choose;
                cl.mono = false;
                choose = false;
            }
            // A reduced image is written from the indices the reduction
            // leaves where its pixels were.
            reduced = cl.mono || choose;
            stdout = out;
            convert_image(&cl, pixels, c, r, m, nullptr);
            converted = true;
        }
    }
    stdout = saved_stdout;
    fflush(out);
    if (converted)
        check_output(std::vector<uint8_t>(out_buf, out_buf + out_len), pixels, cols, rows, maxval,
                     cl, reduced);
    fclose(out);
    free(out_buf);
    fclose(in);
    img_release_all();
    return 0;
}
