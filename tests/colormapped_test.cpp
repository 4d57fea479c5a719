// Bit planes, packing, and the color-mapped layouts read back by the test
// decoder.
#include "pcx/pcx_writer.h"
#include "pcx_reader.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

// Each index stands for one pixel, and plane is the number of the bit taken from it, counted from
// the lowest.
struct PlaneCase {
    std::vector<uint8_t> indices;
    int plane;
    const char* want;
};

TEST(BitPlanes, ExtractTable) {
    const std::vector<uint8_t> nine = {5, 0, 7, 2, 1, 1, 1, 1, 3};
    const std::vector<uint8_t> sixteen = {1, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // The first pixel goes to the highest bit of the first byte. The lowest bits of nine are 1 0 1
    // 0 1 1 1 1 and then 1, which gives AF and 80; unused bits at the end are zero.
    const PlaneCase cases[] = {
        {nine, 0, "AF 80"},    {nine, 1, "30 80"}, {nine, 2, "A0 00"}, {nine, 3, "00 00"},
        {sixteen, 0, "AA 01"}, {{1}, 0, "80"},     {{0, 8}, 3, "40"},  {{15, 15, 15}, 3, "E0"},
    };
    for (const PlaneCase& c : cases) {
        // One byte more than needed serves as a guard against writing too far. The EE filling also
        // shows whether clear bits are really written: plane 3 of nine must turn it into 00 00.
        std::vector<uint8_t> out((c.indices.size() + 7) / 8 + 1, 0xEE);
        extract_bit_plane(c.indices.data(), static_cast<int>(c.indices.size()), out.data(),
                          c.plane);
        EXPECT_EQ(out.back(), 0xEE) << "wrote past (n + 7) / 8 bytes";
        out.pop_back();
        EXPECT_EQ(to_hex(out), to_hex(from_hex(c.want)))
            << "plane " << c.plane << " of " << c.indices.size() << " indices";
    }
}

// Each index must fit in the given number of bits, as 15 does in 4.
struct PackCase {
    std::vector<uint8_t> indices;
    int bits;
    const char* want;
};

TEST(PackedPixels, PackTable) {
    // The first pixel takes the highest bits here too. At 2 bits, 0 1 2 3 is 00 01 10 11, or 1B,
    // and the fifth pixel, 01, starts a new byte padded with zeros to 40.
    const PackCase cases[] = {
        {{0, 1, 2, 3, 1}, 2, "1B 40"},
        {{0, 1, 2, 3}, 2, "1B"},
        {{1, 0, 1, 1, 0, 0, 0, 1, 1}, 1, "B1 80"},
        {{15, 0, 9}, 4, "F0 90"},
        {{1, 2, 3, 4, 5, 6, 7, 8}, 4, "12 34 56 78"},
        {{3}, 2, "C0"},
    };
    for (const PackCase& c : cases) {
        // Rounds up to whole bytes: five pixels of 2 bits are 10 bits, and (10 + 7) / 8 is 2. The
        // extra byte allocated next is a guard, as in the bit plane test.
        size_t want_len = (c.indices.size() * static_cast<size_t>(c.bits) + 7) / 8;
        std::vector<uint8_t> out(want_len + 1, 0xEE);
        pack_pixels(c.indices.data(), static_cast<int>(c.indices.size()), out.data(), c.bits);
        EXPECT_EQ(out.back(), 0xEE) << "wrote past the packed length";
        out.pop_back();
        EXPECT_EQ(to_hex(out), to_hex(from_hex(c.want))) << c.bits << " bits";
    }
}

// Counts the colors first, because the writer needs both the histogram and the count. Images
// passed in here must have at most 256 colors, the limit given to the histogram call. Only the
// writer runs under the capture, so the result is exactly the bytes of the file.
std::vector<uint8_t> write_colormapped(TestImage& img, bool packed) {
    int count = 0;
    PixelRows rows = img.rows_view();
    ColorHistogram h = img_compute_histogram(rows, img.cols, img.rows, 256, &count);
    EXPECT_NE(h, nullptr);
    return capture_stdout([&] {
        write_colormapped_image(stdout, rows, img.cols, img.rows, img.maxval, 0, 0, h, count,
                                packed ? 1u : 0u);
    });
}

TEST(ColormappedImage, OneWhiteColorGetsBlackAddedAndOneBitPlane) {
    TestImage img(3, 1, 255);
    for (Pixel& p : img.pixels) p = {255, 255, 255};
    std::vector<uint8_t> f = write_colormapped(img, false);
    // 128 bytes of header and 2 of data: a layout this small keeps its palette in the header, from
    // byte 16, and has none at the end.
    ASSERT_EQ(f.size(), 130u);
    EXPECT_EQ(f[3], 1);  // bits per pixel
    EXPECT_EQ(f[65], 1); // planes
    EXPECT_EQ(to_hex({f.begin() + 16, f.begin() + 22}), "00 00 00 FF FF FF");
    // Black took index 0, so the three white pixels have index 1. Their bits 111 fill the top of
    // the byte, E0, which needs the count byte C1 because it is not below C0.
    EXPECT_EQ(to_hex({f.begin() + 128, f.end()}), "C1 E0");
}

TEST(ColormappedImage, BlackOnWhitePageGetsBlackAtIndexZero) {
    // A page whose first pixel is white: black must still be index 0, so
    // that decoders which ignore the 1-bit palette show bit 0 as black.
    TestImage img(4, 1, 255);
    // The third pixel is left black, so white is met first and black only later in the row.
    img.at(0, 0) = img.at(1, 0) = img.at(3, 0) = {255, 255, 255};
    std::vector<uint8_t> f = write_colormapped(img, false);
    EXPECT_EQ(to_hex({f.begin() + 16, f.begin() + 22}), "00 00 00 FF FF FF");
    // Bits 1101 (white, white, black, white): D0, a lone byte >= C0.
    EXPECT_EQ(to_hex({f.begin() + 128, f.end()}), "C1 D0");
}

TEST(ColormappedImage, AllBlackStaysOneColorWithAZeroPalette) {
    TestImage img(5, 2, 255);
    std::vector<uint8_t> f = write_colormapped(img, false);
    EXPECT_EQ(f[3], 1);
    EXPECT_EQ(f[65], 1);
    // The header palette has 16 entries of 3 bytes. All 48 bytes are checked, so unused entries
    // must be zero as well.
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 16, f.begin() + 64), std::vector<uint8_t>(48, 0));
    EXPECT_EQ(to_hex({f.begin() + 128, f.end()}), "00 00"); // one 00 per row, a lone byte
}

TEST(ColormappedImage, RescalesThePaletteButMatchesUnscaledPixels) {
    TestImage img(2, 1, 15);
    // The histogram is built from samples of 0 to 15, while the palette is written in the range 0
    // to 255. Pixels must be looked up by their unscaled values: 15 0 15 has to be found as it is
    // and come back as FF 00 FF.
    img.at(0, 0) = {15, 0, 15};
    img.at(1, 0) = {0, 0, 0};
    std::vector<uint8_t> f = write_colormapped(img, false);
    DecodedPcx d = decode_pcx(f);
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(to_hex(d.rgb), "FF 00 FF 00 00 00");
}

TEST(ColormappedImage, EightBitLayoutWritesAll256PaletteEntries) {
    // 17 is the smallest count, black included, that no longer fits the 16 entries of the header
    // palette.
    TestImage img = make_image(20, 3, 17, true, 255, 7);
    std::vector<uint8_t> f = write_colormapped(img, false);
    // The palette is the last 768 bytes of the file. With 17 entries in use, the 239 unused ones
    // are its last 717 bytes, which are compared with zeros below.
    DecodedPcx d = decode_pcx(f);
    ASSERT_EQ(d.error, "");
    EXPECT_TRUE(d.trailing_palette);
    // Entries from the color count (17) up to 255 are black.
    EXPECT_EQ(std::vector<uint8_t>(f.end() - (256 - 17) * 3, f.end()),
              std::vector<uint8_t>((256 - 17) * 3, 0));
}

// The layout each color count asks for, black counted in.
struct LayoutCase {
    int colors;      // distinct colors in the image
    bool with_black; // black among them
    bool packed;
    int want_bpp, want_planes;
};

// Black is added when it is missing and there is room, and the new total picks the layout: 4
// colors without black become 5 and need three planes, and 16 become 17 and need 8 bits. 256
// colors have no room for it and stay at 8 bits. Packed pixels use 1, 2, 4 or 8 bits, so 5 colors
// already take 4.
const LayoutCase LAYOUT_CASES[] = {
    {1, false, false, 1, 1},   {1, true, false, 1, 1},   {2, true, false, 1, 1},
    {2, false, false, 1, 2},   {3, false, false, 1, 2},  {4, true, false, 1, 2},
    {4, false, false, 1, 3},   {8, true, false, 1, 3},   {8, false, false, 1, 4},
    {16, true, false, 1, 4},   {16, false, false, 8, 1}, {17, true, false, 8, 1},
    {256, false, false, 8, 1}, {256, true, false, 8, 1}, {2, true, true, 1, 1},
    {3, true, true, 2, 1},     {4, true, true, 2, 1},    {4, false, true, 4, 1},
    {5, true, true, 4, 1},     {16, true, true, 4, 1},   {16, false, true, 8, 1},
    {100, true, true, 8, 1},
};

TEST(ColormappedImage, LayoutByColorCountRoundTrips) {
    for (const LayoutCase& c : LAYOUT_CASES) {
        // The widths lie around a byte boundary: 7 leaves one bit of a plane's byte unused, 8
        // fills it and 9 starts a second byte.
        for (int cols : {1, 7, 8, 9, 31}) {
            // The two extra rows make up for the division rounding down: 256 colors at 31 wide get
            // 10 rows, 310 pixels.
            int rows = c.colors / cols + 2;
            TestImage img = make_image(cols, rows, c.colors, c.with_black, 255, 11u * cols);
            std::vector<uint8_t> f = write_colormapped(img, c.packed);
            DecodedPcx d = decode_pcx(f);
            std::string what = std::to_string(c.colors) + (c.with_black ? " with" : " without") +
                               " black" + (c.packed ? ", packed" : "") + ", " +
                               std::to_string(cols) + " wide";
            ASSERT_EQ(d.error, "") << what;
            EXPECT_EQ(d.bits_per_pixel, c.want_bpp) << what;
            EXPECT_EQ(d.planes, c.want_planes) << what;
            EXPECT_EQ(d.rgb, expected_rgb(img)) << what;
        }
    }
}

TEST(ColormappedImage, TwoHundredFiftySixColorsWithoutBlackKeepTheirOwnPalette) {
    // 16 x 16 is exactly 256 pixels, so each color appears once. Giving up any palette entry for
    // black would change a pixel and fail the comparison of the decoded image.
    TestImage img = make_image(16, 16, 256, false, 255, 3);
    std::vector<uint8_t> f = write_colormapped(img, false);
    DecodedPcx d = decode_pcx(f);
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.rgb, expected_rgb(img));
    // No palette entry is black: black was not added in place of a color.
    for (size_t i = f.size() - 768; i < f.size(); i += 3)
        EXPECT_FALSE(f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 0)
            << "entry " << (i - (f.size() - 768)) / 3;
}

} // namespace
