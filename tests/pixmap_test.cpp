// The PPM/PGM/PBM reader on good inputs, as {input, want} rows. Bad inputs
// are in bad_input_test.cpp, run through the whole program.
#include "imagelib/imagelib.h"
#include "imagelib/testing.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

struct Read {
    int cols = 0, rows = 0;
    uint32_t maxval = 0;
    std::string pixels; // "r,g,b r,g,b ..." row by row
};

Read read_string(const std::string& data) {
    FILE* f = fmemopen(const_cast<char*>(data.data()), data.size(), "rb");
    Read r;
    PixelRows px = img_read_pixmap(f, &r.cols, &r.rows, &r.maxval);
    fclose(f);
    for (int y = 0; y < r.rows; y++)
        for (int x = 0; x < r.cols; x++) {
            const Pixel& p = px[y][x];
            if (!r.pixels.empty()) r.pixels += ' ';
            r.pixels += std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b);
        }
    return r;
}

// Sixteen times the reader's input buffer.
const std::string LONG_COMMENT(1 << 20, 'c');

struct GoodCase {
    const char* name;
    std::string input;
    int cols, rows;
    uint32_t maxval;
    const char* pixels;
};

const GoodCase GOOD_CASES[] = {
    {"plain PPM", "P3\n2 1\n255\n1 2 3 4 5 6\n", 2, 1, 255, "1,2,3 4,5,6"},
    {"raw PPM", std::string("P6\n2 1\n255\n\x01\x02\x03\xfa\xfb\xfc", 17), 2, 1, 255,
     "1,2,3 250,251,252"},
    {"raw PPM, 16-bit big-endian", std::string("P6 1 1 65535 \x12\x34\xff\xff\x00\x01", 19), 1, 1,
     65535, "4660,65535,1"},
    {"plain PPM, 16-bit", "P3 1 1 1000 1000 0 999", 1, 1, 1000, "1000,0,999"},
    {"comments and odd whitespace in the header",
     "P3#c1\n# c2\n 2\t#c3\n\r1 # c4\n\f15\n15 0 15 0 0 0", 2, 1, 15, "15,0,15 0,0,0"},
    {"comment right after maxval in a plain file", "P3 1 1 7#x\n1 2 3", 1, 1, 7, "1,2,3"},
    {"comment right after maxval in a raw file; its line end is the separator",
     std::string("P6 1 1 255#c\n\x01\x23\x0a", 16), 1, 1, 255, "1,35,10"},
    {"after the one whitespace byte, '#' is a sample, not a comment",
     std::string("P6 1 1 255 #\n\x01", 14), 1, 1, 255, "35,10,1"},
    {"the same with a carriage return", std::string("P5 1 1 255#\r\x0d", 13), 1, 1, 255,
     "13,13,13"},
    {"plain PGM", "P2 3 1 9 0 5 9", 3, 1, 9, "0,0,0 5,5,5 9,9,9"},
    {"raw PGM", std::string("P5 2 1 255\n\x00\x80", 13), 2, 1, 255, "0,0,0 128,128,128"},
    {"raw PGM, 16-bit", std::string("P5 1 1 300\n\x01\x2c", 13), 1, 1, 300, "300,300,300"},
    {"plain PBM, 1 is black", "P1 3 1 1 0 1", 3, 1, 1, "0,0,0 1,1,1 0,0,0"},
    {"plain PBM without separators", "P1\n4 1\n0110", 4, 1, 1, "1,1,1 0,0,0 0,0,0 1,1,1"},
    {"raw PBM, rows padded to a byte", std::string("P4 9 2\n\x80\x80\xff\x00", 11), 9, 2, 1,
     "0,0,0 1,1,1 1,1,1 1,1,1 1,1,1 1,1,1 1,1,1 1,1,1 0,0,0 "
     "0,0,0 0,0,0 0,0,0 0,0,0 0,0,0 0,0,0 0,0,0 0,0,0 1,1,1"},
    {"maxval 1", std::string("P6 2 1 1\n\x00\x01\x01\x00\x00\x00", 15), 2, 1, 1, "0,1,1 0,0,0"},
    {"first image only; trailing bytes ignored",
     std::string("P6 1 1 255\n\x01\x02\x03P6 1 1 255\n\x09\x09\x09", 28), 1, 1, 255, "1,2,3"},
    {"header at end of input for a plain file", "P3 1 1 255 1 2 3", 1, 1, 255, "1,2,3"},
    {"comments longer than the input buffer",
     "P3\n#" + LONG_COMMENT + "\n2 1\n#" + LONG_COMMENT + "\n255\n1 2 3 4 5 6\n", 2, 1, 255,
     "1,2,3 4,5,6"},
};

TEST(ReadPixmap, GoodInputs) {
    for (const GoodCase& c : GOOD_CASES) {
        Read r = read_string(c.input);
        EXPECT_EQ(r.cols, c.cols) << c.name;
        EXPECT_EQ(r.rows, c.rows) << c.name;
        EXPECT_EQ(r.maxval, c.maxval) << c.name;
        EXPECT_EQ(r.pixels, c.pixels) << c.name;
    }
}

TEST(ReadPixmapDeathTest, SizesBeyondMemoryAreRefusedBeforeAllocating) {
    // No data follows: the claim alone must be refused, not allocated.
    EXPECT_EXIT(
        read_string("P6 2147483647 2147483647 255\n"), testing::ExitedWithCode(1),
        "^pcxenc: the image is too large for this machine's memory \\(2147483647 rows\\)\n");
    EXPECT_EXIT(read_string("P6 2147483647 1048576 255\n"), testing::ExitedWithCode(1),
                "^pcxenc: the image needs [0-9]+ MiB for its pixels, more than this machine's "
                "[0-9]+ MiB of memory\n");
    // The largest a PCX holds, with less memory than its pixels need: the
    // same budget as every other reader's, checked before any reservation.
    EXPECT_EXIT(
        {
            img_set_memory_budget(size_t{1} << 30);
            read_string("P6 65535 65535 255\n\x01\x02\x03");
        },
        testing::ExitedWithCode(1),
        "^pcxenc: the image needs 49151 MiB for its pixels, more than this machine's 1024 MiB "
        "of memory\n");
}

// The tests' own writer, which the seed files and the image tool use too,
// in every kind and sample width: the reader, checked above on fixed bytes,
// must give back the image written.
TEST(ReadPixmap, TestWriterRoundTripsEveryKind) {
    for (int k = PBM_PLAIN; k <= PPM_RAW; k++) {
        PpmKind kind = static_cast<PpmKind>(k);
        bool bitmap = kind == PBM_PLAIN || kind == PBM_RAW;
        bool rgb = kind == PPM_PLAIN || kind == PPM_RAW;
        for (uint32_t maxval : {1u, 255u, 1000u}) {
            if (bitmap && maxval != 1) continue;
            int colors = maxval == 1 ? 2 : 9;
            TestImage img = rgb ? make_image(11, 3, colors, true, maxval, maxval)
                                : make_grey_image(11, 3, colors, true, maxval, maxval);
            Read have = read_string(to_ppm(kind, img, "comment"));
            std::string want;
            for (const Pixel& p : img.pixels)
                want += (want.empty() ? "" : " ") + std::to_string(p.r) + "," +
                        std::to_string(p.g) + "," + std::to_string(p.b);
            std::string what = "P" + std::to_string(k) + ", maxval " + std::to_string(maxval);
            EXPECT_EQ(have.cols, 11) << what;
            EXPECT_EQ(have.rows, 3) << what;
            EXPECT_EQ(have.maxval, maxval) << what;
            EXPECT_EQ(have.pixels, want) << what;
        }
    }
}

TEST(ReadPixmap, LargeImageMatchesItsSource) {
    // Many times the input buffer, so that raw pixels and plain numbers
    // straddle refills, and all rows must land in the one pixel block.
    TestImage img = make_image(1500, 700, 256, true, 65535, 5);
    for (const std::string& data : {to_ppm_raw(img), to_ppm_plain(img)}) {
        FILE* f = fmemopen(const_cast<char*>(data.data()), data.size(), "rb");
        int cols, rows;
        uint32_t maxval;
        PixelRows px = img_read_pixmap(f, &cols, &rows, &maxval);
        fclose(f);
        ASSERT_EQ(cols, 1500);
        ASSERT_EQ(rows, 700);
        ASSERT_EQ(maxval, 65535u);
        for (int y = 0; y < rows; y++)
            for (int x = 0; x < cols; x++) {
                const Pixel& a = px[y][x];
                const Pixel& b = img.at(x, y);
                ASSERT_TRUE(a.r == b.r && a.g == b.g && a.b == b.b) << x << "," << y;
            }
        // One contiguous block under the row pointers.
        EXPECT_EQ(px[rows - 1], px[0] + static_cast<size_t>(rows - 1) * cols);
    }
}

} // namespace
