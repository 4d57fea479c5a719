// Seeded test images and the one PPM/PGM/PBM writer of the tests, the fuzz
// seed tool, the image tool for the decoder checks and the benchmark
// workloads. Free of GoogleTest, so that the tools can link it alone.
#ifndef PCXENC_TESTS_TEST_IMAGE_H
#define PCXENC_TESTS_TEST_IMAGE_H

#include "imagelib/imagelib.h"
#include "seeded_random.h"

#include <cstdint>
#include <string>
#include <vector>

// An image held by value, with the PixelRows view the library works on.
struct TestImage {
    int cols = 0, rows = 0;
    uint32_t maxval = 255;
    std::vector<Pixel> pixels; // row-major
    std::vector<Pixel*> row_ptrs;

    TestImage(int c, int r, uint32_t m);
    Pixel& at(int x, int y) { return pixels[static_cast<size_t>(y) * cols + x]; }
    const Pixel& at(int x, int y) const { return pixels[static_cast<size_t>(y) * cols + x]; }
    PixelRows rows_view(); // refreshed pointers into `pixels`
};

// An image of exactly `colors` distinct colors, scattered from `seed`, with
// samples up to maxval: every color once, then the rest in short runs, the
// first pixels shuffled. Black is one of them when `with_black` is set, and
// absent otherwise. Aborts with a message when the colors do not fit
// (colors > cols x rows, or more than the maxval can tell apart).
TestImage make_image(int cols, int rows, int colors, bool with_black, uint32_t maxval,
                     uint32_t seed);

// The same, with grey colors only (r == g == b): what a PGM file holds, or
// at maxval 1 a PBM file (then at most black and white).
TestImage make_grey_image(int cols, int rows, int colors, bool with_black, uint32_t maxval,
                          uint32_t seed);

// The kinds of file, by the digit of their magic number.
enum PpmKind {
    PBM_PLAIN = 1, // P1: 0 white, 1 black, no maxval
    PGM_PLAIN = 2, // P2: decimal grey samples
    PPM_PLAIN = 3, // P3: decimal r g b samples
    PBM_RAW = 4,   // P4: eight pixels a byte, each row padded to a byte
    PGM_RAW = 5,   // P5: one grey sample a pixel
    PPM_RAW = 6,   // P6: r, g, b a pixel
};

// The header of a file of `kind`: magic number, a "# comment" line when
// `comment` is not null, the size, and the maxval (none for bitmaps).
std::string ppm_header(PpmKind kind, int cols, int rows, uint32_t maxval,
                       const char* comment = nullptr);

// Appends one row of `cols` pixels, encoded as `kind` with `maxval`, to
// *out. Samples above 255 take two bytes, high byte first, in raw files
// when maxval > 255. Grey kinds write the red sample; bitmaps write black
// (1) for a red sample of 0 and white (0) otherwise. Plain files put one
// pixel a line, and a bitmap row a line.
void ppm_append_row(PpmKind kind, uint32_t maxval, const Pixel* row, int cols, std::string* out);

// The whole file of `kind` for the image.
std::string to_ppm(PpmKind kind, const TestImage& img, const char* comment = nullptr);

// Raw PPM (P6) bytes of the image; 16-bit samples when maxval > 255.
std::string to_ppm_raw(const TestImage& img);
// Plain PPM (P3) text of the image, with a comment line.
std::string to_ppm_plain(const TestImage& img);

// The image's pixels rescaled to 0..255 (s * 255 / maxval, truncated), as
// RGB bytes: what any decoder must read back from pcxenc's output.
std::vector<uint8_t> expected_rgb(const TestImage& img);

#endif
