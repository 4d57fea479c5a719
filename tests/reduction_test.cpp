// Color reduction through the whole program: -colors, -map, -mono and
// -nodither, read back by the test decoder and by independent decoders.
#include "pcx_reader.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <set>
#include <tuple>

namespace {

// An 8-bit color as (red, green, blue). A tuple brings the ordering that std::set needs and the
// equality that std::count and EXPECT_EQ need.
typedef std::tuple<int, int, int> Rgb;

// The palette a file declares, in index order: the header's 16 entries up
// to 4 bits per pixel, the trailing 256 entries for 8 bits, cut to `n`.
std::vector<Rgb> palette_of(const std::string& file, size_t n) {
    // Read as unsigned bytes: with a signed char, a component above 127 would come out negative
    // and match no expected color.
    const uint8_t* f = reinterpret_cast<const uint8_t*>(file.data());
    // Byte 3 of a PCX header holds the bits per pixel, byte 65 the number of planes. Only 8 bits
    // in a single plane means a 256-color palette at the end of the file.
    bool trailing = f[3] == 8 && f[65] == 1;
    // 256 entries of 3 bytes are the last 768 bytes; the header's own palette starts at byte 16.
    // Nothing here checks `n`, so callers must keep to 16 entries for the header palette and 256
    // for the trailing one.
    size_t at = trailing ? file.size() - 768 : 16;
    std::vector<Rgb> out;
    for (size_t i = 0; i < n; i++)
        out.emplace_back(f[at + 3 * i], f[at + 3 * i + 1], f[at + 3 * i + 2]);
    return out;
}

std::set<Rgb> colors_of(const std::vector<uint8_t>& rgb) {
    std::set<Rgb> s;
    // The bound i + 2 drops an incomplete last triple instead of reading past the end; an empty
    // buffer gives an empty set.
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) s.emplace(rgb[i], rgb[i + 1], rgb[i + 2]);
    return s;
}

// A smooth picture of thousands of colors: what reduction is for.
TestImage gradient(int cols, int rows, uint32_t maxval) {
    TestImage img(cols, rows, maxval);
    // Red grows with x, green with y and blue along the diagonal. Multiplying before dividing
    // keeps the steps fine: at 61 x 47 and maxval 255, pixel (30, 23) is (127, 127, 127). Both
    // sides must be at least 2, since cols - 1 and rows - 1 are divisors.
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < cols; x++)
            img.at(x, y) = {maxval * static_cast<uint32_t>(x) / static_cast<uint32_t>(cols - 1),
                            maxval * static_cast<uint32_t>(y) / static_cast<uint32_t>(rows - 1),
                            maxval * static_cast<uint32_t>(x + y) /
                                static_cast<uint32_t>(cols + rows - 2)};
    return img;
}

// One run of -colors: the count asked for, the options that go before it, and the layout the
// header must then declare.
struct ReduceCase {
    int colors;
    std::vector<std::string> options;
    int want_bpp, want_planes;
};

// A line drawing of 47 colors: six inks, each in eight shades too close to
// tell apart. A palette of N > 7 colors has no use for more than the inks
// and black, yet the file must have the layout of N.
TestImage line_drawing(uint32_t maxval) {
    // Inks on a 0 to 255 scale, brought to `maxval` when the pixel is written. The highest red is
    // 250 plus a shade step of 3, so no sample exceeds maxval.
    const Pixel inks[6] = {{250, 250, 245}, {200, 30, 30}, {30, 30, 190},
                           {20, 160, 40},   {230, 200, 0}, {120, 60, 150}};
    TestImage img(61, 47, maxval);
    for (int y = 0; y < img.rows; y++)
        for (int x = 0; x < img.cols; x++) {
            // The ink changes every 8 columns and every 6 rows, the shade with each pixel: (9, 6)
            // has ink (1 + 1) % 6 = 2 and shade (9 + 18) % 8 = 3.
            int k = (x / 8 + y / 6) % 6, shade = (x + 3 * y) % 8;
            if (k == 5 && shade > 0) shade = 0; // 6 x 8 - 1 = 47 colors
            // The shade splits into 0 to 3 steps of red (shade / 2) and 0 or 1 of green (shade %
            // 2), a different pair for each of the eight: shade 5 adds 2 to red and 1 to green.
            const Pixel& c = inks[k];
            img.at(x, y) = {(c.r + static_cast<uint32_t>(shade) / 2) * maxval / 255,
                            (c.g + static_cast<uint32_t>(shade) % 2) * maxval / 255,
                            c.b * maxval / 255};
        }
    return img;
}

// Ten cases on two pictures at two maxvals. The line drawing is the hard one for the layout: the
// bit depth has to follow N even when the picture would do with fewer palette entries.
TEST(Reduction, ColorsGivesAtMostNColorsInTheLayoutOfN) {
    // By default the index bits go into planes of 1 bit, so 8 colors need 3 planes. -packed puts
    // them in one plane, where 3 colors take 2 bits and 16 take 4. 17 colors no longer fit 4 bits
    // and go to 8, and -8bit forces 8 for any count.
    const ReduceCase cases[] = {
        {2, {}, 1, 1},           {4, {}, 1, 2},          {8, {"-nodither"}, 1, 3},  {16, {}, 1, 4},
        {16, {"-packed"}, 4, 1}, {3, {"-packed"}, 2, 1}, {17, {"-nodither"}, 8, 1}, {256, {}, 8, 1},
        {16, {"-8bit"}, 8, 1},   {2, {"-8bit"}, 8, 1},
    };
    for (uint32_t maxval : {255u, 1000u})
        for (bool drawing : {false, true}) {
            TestImage img = drawing ? line_drawing(maxval) : gradient(61, 47, maxval);
            for (const ReduceCase& c : cases) {
                std::vector<std::string> args = c.options;
                args.insert(args.end(), {"-quiet", "-colors", std::to_string(c.colors)});
                RunResult r = run_pcxenc(args, to_ppm_raw(img));
                std::string what = "-colors " + std::to_string(c.colors) + ", maxval " +
                                   std::to_string(maxval) +
                                   (c.options.empty() ? "" : " " + c.options[0]) +
                                   (drawing ? ", line drawing" : ", gradient");
                ASSERT_EQ(r.status, 0) << what << ": " << r.err;
                // The checks on status and decoder error end the test when they fail, because what
                // follows indexes into the decoded picture.
                DecodedPcx d = decode_pcx(bytes_of(r.out));
                ASSERT_EQ(d.error, "") << what;
                EXPECT_EQ(d.bits_per_pixel, c.want_bpp) << what;
                EXPECT_EQ(d.planes, c.want_planes) << what;
                // Counts the colors that pixels really show, not the palette's entries, which may
                // include unused ones.
                std::set<Rgb> used = colors_of(d.rgb);
                EXPECT_LE(used.size(), static_cast<size_t>(c.colors)) << what;
                // Stays within the palette in each case: counts of up to 16 exist in both
                // palettes, and the cases of 17 and 256 are 8-bit files with a trailing one.
                std::vector<Rgb> palette = palette_of(r.out, static_cast<size_t>(c.colors));
                if (c.colors == 2) {
                    EXPECT_EQ(palette[0], Rgb(0, 0, 0))
                        << what << ": with two colors, black is entry 0";
                }
                // A sanity bound, not a quality goal (that is the benchmark's):
                // far better than all black at 16 colors and more, better at
                // fewer.
                std::vector<uint8_t> want = expected_rgb(img);
                // Both sums become means per sample. `all_black` is the error a wholly black
                // picture would have, which is simply the mean of the source.
                double error = 0, all_black = 0;
                for (size_t i = 0; i < want.size(); i++) {
                    error += std::abs(want[i] - d.rgb[i]);
                    all_black += want[i];
                }
                error /= static_cast<double>(want.size());
                all_black /= static_cast<double>(want.size());
                // With few colors the bound follows the picture's brightness: a source averaging
                // 120 must come out with a mean error under 96.
                EXPECT_LT(error, c.colors >= 16 ? 25.0 : 0.8 * all_black) << what << ": mean error";
            }
        }
}

// Takes each way a palette can arise (few colors, -mono, -map, -colors, too many colors, an
// indexed input) and checks that -8bit ends in one 8-bit plane with a trailing palette, without
// disturbing the palette's order.
TEST(Reduction, EightBitWritesTheEightBitLayoutInEachCase) {
    TestImage few = make_image(23, 17, 3, false, 255, 3);
    TestImage many = gradient(61, 47, 255);
    TestImage page(64, 16, 255);
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 64; x++)
            page.at(x, y) = (y > 4 && x % 9 < 3) ? Pixel{10, 10, 10} : Pixel{250, 250, 250};
    // Six colors would fit in 3 bits, so an 8-bit file here can only come from -8bit.
    std::string ega = write_temp_file("ega.gpl", "GIMP Palette\n0 0 0\n0 0 170\n0 170 0\n"
                                                 "0 170 170\n170 0 0\n255 255 255\n");
    // An empty `palette` leaves the used entries open and checks only the black ones after them.
    // `img` points at the pictures above, which outlive the table.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const TestImage* img;
        std::vector<Rgb> palette; // the first entries; the rest must be black
        bool exact;               // the pixels come out as they went in
    };
    const Case cases[] = {
        {"3 colors, black added", {"-8bit"}, &few, {}, true},
        {"-mono", {"-8bit", "-mono", "-nodither"}, &page, {{0, 0, 0}, {255, 255, 255}}, false},
        {"-map of 6 colors",
         {"-8bit", "-map", ega},
         &page,
         {{0, 0, 0}, {0, 0, 170}, {0, 170, 0}, {0, 170, 170}, {170, 0, 0}, {255, 255, 255}},
         false},
        {"-colors 4", {"-8bit", "-colors", "4"}, &many, {}, false},
        {"more than 256 colors", {"-8bit"}, &many, {}, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("-quiet");
        RunResult r = run_pcxenc(args, to_ppm_raw(*c.img));
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        DecodedPcx d = decode_pcx(bytes_of(r.out));
        ASSERT_EQ(d.error, "") << c.what;
        EXPECT_EQ(d.bits_per_pixel, 8) << c.what;
        EXPECT_EQ(d.planes, 1) << c.what;
        ASSERT_TRUE(d.trailing_palette) << c.what;
        std::set<uint8_t> used(d.indices.begin(), d.indices.end());
        // One past the highest index used, or the size of the expected palette if that is larger.
        // For the map, all 6 entries count even if pixels use fewer. The 1u also lets index 255
        // give 256.
        size_t entries = std::max<size_t>(c.palette.size(), *used.rbegin() + 1u);
        for (size_t i = 0; i < 256; i++) {
            // Entries from the expected palette must match in place, and entries past the last
            // color must be black. Those in between belong to a palette the program chose and are
            // not compared.
            Rgb have(d.palette[3 * i], d.palette[3 * i + 1], d.palette[3 * i + 2]);
            if (i < c.palette.size()) {
                EXPECT_EQ(have, c.palette[i]) << c.what << ": entry " << i;
            } else if (i >= entries) {
                EXPECT_EQ(have, Rgb(0, 0, 0)) << c.what << ": entry " << i << " past the colors";
            }
        }
        // Only a picture that needs no reduction can come back unchanged; -mono, the map and the
        // reduced cases change colors by design.
        if (c.exact) {
            EXPECT_EQ(d.rgb, expected_rgb(*c.img)) << c.what;
        }
    }
    // An indexed picture keeps its palette and indices, in 8 bits.
    std::string png = write_temp_file("five.png", "");
    // The palette has (9, 9, 9) at both 0 and 3, and the 21 pixels run through indices 0 to 4 in
    // turn. Merging equal colors or sorting the entries would therefore show up in the indices.
    RunResult made = run_program({"/usr/bin/python3", "-c",
                                  "import sys; from PIL import Image\n"
                                  "im = Image.new('P', (7, 3)); im.putpalette([9, 9, 9, 200, 0, 0, "
                                  "0, 0, 0, 9, 9, 9, 5, 6, 7])\n"
                                  "im.putdata([i % 5 for i in range(21)]); im.save(sys.argv[1])",
                                  png});
    ASSERT_EQ(made.status, 0) << made.err;
    RunResult indexed = run_pcxenc({"-8bit", png});
    ASSERT_EQ(indexed.status, 0) << indexed.err;
    EXPECT_EQ(indexed.err, "pcxenc: keeping the 5-entry palette of the input\n");
    DecodedPcx d = decode_pcx(bytes_of(indexed.out));
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.bits_per_pixel, 8);
    // 18 bytes are the five entries, with the repeated 09 09 09 still at index 3, and a sixth that
    // must be black.
    EXPECT_EQ(to_hex({d.palette.begin(), d.palette.begin() + 18}),
              "09 09 09 C8 00 00 00 00 00 09 09 09 05 06 07 00 00 00");
    // The color alone cannot tell index 0 from index 3 here, so the indices are compared rather
    // than the pixels.
    for (size_t k = 0; k < d.indices.size(); k++) EXPECT_EQ(d.indices[k], k % 5) << "pixel " << k;

    // Alone on more than 256 colors, -8bit is -colors 256: the same notices
    // and bytes.
    std::string ppm = to_ppm_raw(many);
    RunResult eight = run_pcxenc({"-8bit"}, ppm), colors = run_pcxenc({"-colors", "256"}, ppm);
    EXPECT_EQ(eight.err, "pcxenc: computing colormap...\npcxenc: more than 256 colors found\n"
                         "pcxenc: reducing to 256 colors (Floyd-Steinberg dithering)\n");
    EXPECT_EQ(eight.err, colors.err);
    EXPECT_EQ(eight.out, colors.out);
}

// When the colors fit into N, black included, -colors must have no effect: output and notices
// equal those of a plain run, with dithering allowed or not.
TEST(Reduction, AnImageThatFitsIsUnchangedByteForByte) {
    // 12 colors with black, 12 without (13 once black is added), 300.
    struct Case {
        TestImage img;
        // Kept as text because it goes straight onto the command line.
        const char* colors;
    };
    // The second case sits on the limit: 12 colors without black need exactly 13 entries. Its
    // maxval of 1000 also brings rescaling into the comparison.
    const Case cases[] = {
        {make_image(20, 9, 12, true, 255, 1), "12"},
        {make_image(20, 9, 12, false, 1000, 2), "13"},
        {make_image(20, 9, 12, false, 255, 3), "256"},
        {make_image(20, 20, 256, true, 255, 4), "256"},
    };
    for (const Case& c : cases) {
        std::string ppm = to_ppm_raw(c.img);
        RunResult plain = run_pcxenc({}, ppm);
        // "-verbose" fills the slot of the option when dithering stays on. The plain run passes
        // neither, so stderr must not change because of it.
        for (const char* dither : {"-nodither", "-verbose"}) {
            RunResult reduced = run_pcxenc({"-colors", c.colors, dither}, ppm);
            EXPECT_EQ(reduced.status, 0) << c.colors;
            EXPECT_EQ(reduced.out, plain.out) << "-colors " << c.colors;
            EXPECT_EQ(reduced.err, plain.err) << "-colors " << c.colors;
        }
    }
    // One color too many for N: reduced, and a notice says so.
    RunResult r = run_pcxenc({"-colors", "12"}, to_ppm_raw(make_image(20, 9, 12, false, 255, 5)));
    // 12 colors found and 12 allowed still means a reduction: the picture has no black, and adding
    // it would take a 13th entry.
    EXPECT_EQ(r.err, "pcxenc: computing colormap...\npcxenc: 12 colors found\n"
                     "pcxenc: reducing to 12 colors (Floyd-Steinberg dithering)\n");
}

// A sprite: fills with soft edges, and a shaded ball of many colors, more
// than 16 in all. Returns the image; `fills` gets the fill colors.
TestImage flat_sprite(std::vector<Pixel>* fills) {
    const Pixel navy = {20, 30, 70}, yellow = {255, 195, 0}, red = {200, 40, 40},
                green = {60, 170, 80};
    *fills = {navy, yellow, red, green};
    TestImage img(96, 80, 255);
    for (int y = 0; y < 80; y++)
        for (int x = 0; x < 96; x++) {
            // Shapes are laid over the navy ground in order, a later one replacing an earlier: a
            // yellow disc of radius 22 around (30, 40), a red box, a green bar, then the ball.
            Pixel p = navy;
            const int dx = x - 30, dy = y - 40;
            if (dx * dx + dy * dy < 22 * 22) p = yellow;
            if (x >= 56 && x < 90 && y >= 8 && y < 30) p = red;
            if (y >= 66 && x >= 8 && x < 88) p = green;
            const int bx = x - 72, by = y - 48, d2 = bx * bx + by * by;
            if (d2 < 12 * 12) { // shaded: one color per ring and side
                // The ball darkens from its center outward, and its right side is 20 darker. d2 is
                // at most 143, so the value stays at or above 250 - 214 - 20 = 16 and the cast to
                // unsigned cannot wrap.
                const uint32_t v = static_cast<uint32_t>(250 - d2 * 3 / 2 - (bx > 0 ? 20 : 0));
                p = {v / 3, v / 2, v};
            }
            img.at(x, y) = p;
        }
    // Soft edges: a pixel next to another fill takes the mean of the two.
    TestImage soft = img;
    // Compares with the neighbour up and to the left, hence the start at 1. Reading from `img` and
    // writing to `soft` keeps the edge one pixel wide; in place, each mean would feed the next.
    for (int y = 1; y < 80; y++)
        for (int x = 1; x < 96; x++) {
            const Pixel &a = img.at(x, y), &b = img.at(x - 1, y - 1);
            // Navy (20, 30, 70) beside yellow (255, 195, 0) gives (137, 112, 35), a color that
            // belongs to neither fill.
            if (a.r != b.r || a.g != b.g || a.b != b.b)
                soft.at(x, y) = {(a.r + b.r) / 2, (a.g + b.g) / 2, (a.b + b.b) / 2};
        }
    return soft;
}

// Large flat areas show reduction errors most clearly, so each fill must get its own exact palette
// entry, and error diffused from the ball or the soft edges must not reach the inside of a fill.
TEST(Reduction, FillsStayExactInsideTheirAreasWhenDithered) {
    std::vector<Pixel> fills;
    TestImage img = flat_sprite(&fills);
    std::vector<uint8_t> source = expected_rgb(img);
    // With 16 colors or fewer nothing would be reduced and the checks below would pass without
    // testing anything.
    ASSERT_GT(colors_of(source).size(), 16u);
    for (const char* nodither : {"-verbose", "-nodither"}) {
        RunResult r = run_pcxenc({"-quiet", "-colors", "16", nodither}, to_ppm_raw(img));
        ASSERT_EQ(r.status, 0) << r.err;
        DecodedPcx d = decode_pcx(bytes_of(r.out));
        ASSERT_EQ(d.error, "");
        std::vector<Rgb> palette = palette_of(r.out, 16);
        // Exactly one: zero means the fill was averaged with other colors, two means a wasted
        // entry.
        for (const Pixel& f : fills)
            EXPECT_EQ(std::count(palette.begin(), palette.end(), Rgb(f.r, f.g, f.b)), 1)
                << nodither << ": fill (" << f.r << "," << f.g << "," << f.b << ") in the palette";
        // Inside: the pixel and its eight neighbours have the fill's color.
        int inside = 0, changed = 0;
        // Leaves out the outermost rows and columns so that the neighbours read below all lie in
        // the picture.
        for (int y = 1; y < img.rows - 1; y++)
            for (int x = 1; x < img.cols - 1; x++) {
                const Pixel& p = img.at(x, y);
                bool flat = std::any_of(fills.begin(), fills.end(), [&](const Pixel& f) {
                    return f.r == p.r && f.g == p.g && f.b == p.b;
                });
                // k walks the 3 x 3 block row by row, with k % 3 - 1 across and k / 3 - 1 down: k
                // = 5 is the right neighbour, k = 4 the pixel itself. The walk ends at the first
                // differing color.
                for (int k = 0; k < 9 && flat; k++) {
                    const Pixel& q = img.at(x + k % 3 - 1, y + k / 3 - 1);
                    flat = q.r == p.r && q.g == p.g && q.b == p.b;
                }
                if (!flat) continue;
                inside++;
                const size_t at = 3 * (static_cast<size_t>(y) * img.cols + x);
                if (d.rgb[at] != p.r || d.rgb[at + 1] != p.g || d.rgb[at + 2] != p.b) changed++;
            }
        // Guards the next check: zero changed pixels proves something only if many were looked at.
        EXPECT_GT(inside, 3000);
        EXPECT_EQ(changed, 0) << nodither << ": pixels changed inside the fills, of " << inside;
    }
}

// A text page as a scanner gives it: off-white paper (246, 242, 232) and
// dark grey ink, both with noise, glyph strokes 3 pixels wide with soft
// edges, a blank margin of 20 pixels. `ink` is set on the strokes' inner
// pixels (their four neighbours are strokes too), `margin` on the margin.
TestImage scanned_page(uint32_t seed, std::vector<bool>* ink, std::vector<bool>* margin) {
    const int cols = 240, rows = 160;
    // 1 where a stroke lies, 0 on paper. The glyphs are drawn here first, so that the soft edges
    // can be worked out from complete shapes.
    std::vector<int> cover(static_cast<size_t>(cols) * rows, 0);
    // The glyph shapes and the noise come from this one generator, so adding, dropping or moving a
    // draw changes the rest of the page for a given seed.
    SplitMix rng{seed};
    // Has no bounds check; the loops below keep the glyphs inside the page and clear of the
    // 20-pixel margin.
    auto fill = [&](int x0, int y0, int w, int h) {
        for (int y = y0; y < y0 + h; y++)
            for (int x = x0; x < x0 + w; x++) cover[static_cast<size_t>(y) * cols + x] = 1;
    };
    for (int line = 30; line < rows - 30; line += 18)
        for (int x = 30; x < cols - 40;) {
            const int w = 6 + static_cast<int>(rng.below(4));
            fill(x, line, 3, 12); // stem
            if (rng.below(2)) fill(x, line, w, 3);
            if (rng.below(2)) fill(x, line + 9, w, 3);
            fill(x + w - 3, line + 4, 3, 3);
            x += w + 4;
        }
    TestImage img(cols, rows, 255);
    // Sizes the caller's vectors to one flag per pixel, whatever they held before.
    ink->assign(cover.size(), false);
    margin->assign(cover.size(), false);
    const int paper[3] = {246, 242, 232}, dark[3] = {30, 28, 32};
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < cols; x++) {
            const size_t at = static_cast<size_t>(y) * cols + x;
            // Coordinates are clamped, so a pixel on the border uses itself in place of the
            // neighbour it lacks.
            auto c = [&](int dx, int dy) {
                const int u = std::clamp(x + dx, 0, cols - 1), v = std::clamp(y + dy, 0, rows - 1);
                return cover[static_cast<size_t>(v) * cols + u];
            };
            // Eighths of ink: the pixel counts 4, its four neighbours 1 each.
            const int soft = 4 * c(0, 0) + c(1, 0) + c(-1, 0) + c(0, 1) + c(0, -1);
            (*ink)[at] = soft == 8;
            (*margin)[at] = x < 20 || y < 20 || x >= cols - 20 || y >= rows - 20;
            // Grain is drawn once per pixel and shifts the three channels together; a smaller draw
            // per channel below adds a slight color cast.
            const int grain = static_cast<int>(rng.below(11)) - 5;
            int s[3];
            // Mixes paper and ink in eighths. A paper pixel beside a straight stroke has soft = 1,
            // so its red is (246 * 7 + 30) / 8 = 219 before noise. The clamp keeps the sum in
            // range for the unsigned casts.
            for (int k = 0; k < 3; k++)
                s[k] = std::clamp((paper[k] * (8 - soft) + dark[k] * soft) / 8 + grain +
                                      static_cast<int>(rng.below(5)) - 2,
                                  0, 255);
            img.at(x, y) = {static_cast<uint32_t>(s[0]), static_cast<uint32_t>(s[1]),
                            static_cast<uint32_t>(s[2])};
        }
    return img;
}

// Neither paper nor ink is pure, so both must snap to white and black in spite of noise. Diffused
// error would otherwise build up on the off-white paper and leave specks in the margin.
TEST(Reduction, AScannedPageStaysCleanInTwoColors) {
    for (uint32_t seed : {1u, 2u})
        for (const char* how : {"-mono", "-colors=2"})
            for (const char* nodither : {"-verbose", "-nodither"}) {
                std::vector<bool> ink, margin;
                TestImage page = scanned_page(seed, &ink, &margin);
                RunResult r = run_pcxenc({"-quiet", how, nodither}, to_ppm_raw(page));
                ASSERT_EQ(r.status, 0) << r.err;
                DecodedPcx d = decode_pcx(bytes_of(r.out));
                ASSERT_EQ(d.error, "");
                int paper = 0, white = 0, strokes = 0, black = 0;
                for (size_t i = 0; i < ink.size(); i++) {
                    // The samples are not negative, so a sum of 0 means exact black; any other
                    // color counts as light.
                    const bool dark = d.rgb[3 * i] + d.rgb[3 * i + 1] + d.rgb[3 * i + 2] == 0;
                    paper += margin[i];
                    white += margin[i] && !dark;
                    strokes += ink[i];
                    black += ink[i] && dark;
                }
                // Too few stroke pixels would make the percentage below meaningless.
                ASSERT_GT(strokes, 500);
                const std::string what =
                    std::string(how) + " " + nodither + ", seed " + std::to_string(seed);
                // 99.9 percent in whole numbers. The margin has 240 * 160 - 200 * 120 = 14400
                // pixels, so at most 14 may be dark.
                EXPECT_GE(white * 1000, paper * 999)
                    << what << ": " << paper - white << " dark pixels in a margin of " << paper;
                // 95 percent of the inner stroke pixels must be black, a looser demand than the
                // margin's.
                EXPECT_GE(black * 100, strokes * 95)
                    << what << ": " << strokes - black << " light pixels of " << strokes
                    << " in the strokes";
            }
}

// Two separate processes must agree to the byte, so no choice of palette or dither may depend on
// anything that differs between runs, such as addresses or uninitialized memory.
TEST(Reduction, SameInputSameBytes) {
    std::string ppm = to_ppm_raw(gradient(97, 33, 255));
    const std::vector<std::string> cases[] = {
        {"-colors=7"}, {"-colors=64"}, {"-colors=64", "-nodither"}, {"-mono"}};
    for (const std::vector<std::string>& options : cases) {
        RunResult a = run_pcxenc(options, ppm), b = run_pcxenc(options, ppm);
        EXPECT_EQ(a.status, 0);
        // The number of options tells the two -colors=64 cases apart in a failure message.
        EXPECT_EQ(a.out, b.out) << options[0] << " " << options.size();
    }
}

// A map picture whose colors, in order of first appearance, are `colors`:
// larger than a swatch (256 pixels), so that its distinct colors are the
// palette and the repeats after them add nothing.
std::string map_file(const std::vector<Pixel>& colors, uint32_t maxval) {
    // 17 x 16 is 272 pixels, just over 256. `colors` must not be empty, as its first entry fills
    // the rest, and only the first 272 would find a place.
    TestImage map(17, 16, maxval);
    for (size_t i = 0; i < map.pixels.size(); i++)
        map.pixels[i] = i < colors.size() ? colors[i] : colors[0];
    return write_temp_file("map.ppm", to_ppm_plain(map));
}

TEST(Reduction, MapKeepsThePaletteOrderAndGivesNearestColorsWithoutDither) {
    // No black, and an order no sort would give: indices must survive.
    const std::vector<Pixel> map = {{250, 250, 250}, {200, 30, 30}, {30, 200, 30},
                                    {30, 30, 200},   {128, 128, 0}, {255, 0, 255}};
    std::string map_path = map_file(map, 255);
    // A maxval of 1000 differs from the map's 255, so the picture has to be rescaled before its
    // colors can be compared with the map. `source` holds the 8-bit values that distances are
    // measured from.
    TestImage img = gradient(40, 30, 1000);
    std::vector<uint8_t> source = expected_rgb(img);
    for (bool dither : {false, true}) {
        std::vector<std::string> args = {"-map", map_path};
        if (!dither) args.push_back("-nodither");
        RunResult r = run_pcxenc(args, to_ppm_raw(img));
        ASSERT_EQ(r.status, 0) << r.err;
        // The whole text is compared, so the order of the two notices counts as well.
        EXPECT_EQ(r.err,
                  std::string("pcxenc: mapping to the 6 colors of the map file (") +
                      (dither ? "Floyd-Steinberg dithering" : "nearest colors, no dithering") +
                      ")\npcxenc: maxval is not 255 - automatically rescaling colors\n");
        DecodedPcx d = decode_pcx(bytes_of(r.out));
        ASSERT_EQ(d.error, "");
        EXPECT_EQ(d.planes, 3) << "6 colors, no black added: 3 bit planes";
        std::vector<Rgb> palette = palette_of(r.out, map.size());
        for (size_t i = 0; i < map.size(); i++)
            EXPECT_EQ(palette[i], Rgb(map[i].r, map[i].g, map[i].b)) << "entry " << i;
        // Holds with and without dithering: diffusion may choose another entry, but not a color
        // outside the map.
        std::set<Rgb> allowed(palette.begin(), palette.end());
        for (const Rgb& c : colors_of(d.rgb)) EXPECT_TRUE(allowed.count(c)) << "not in the map";
        // Dithering departs from the nearest color on purpose, so only the undithered run is held
        // to it.
        if (dither) continue;
        for (size_t i = 0; i < source.size(); i += 3) {
            // Squared distance over the three channels; at most 3 * 255 * 255 = 195075, well
            // within an int.
            auto dist = [&](int red, int green, int blue) {
                int dr = red - source[i], dg = green - source[i + 1], db = blue - source[i + 2];
                return dr * dr + dg * dg + db * db;
            };
            int best = INT32_MAX;
            for (const Pixel& m : map)
                best = std::min(best, dist(static_cast<int>(m.r), static_cast<int>(m.g),
                                           static_cast<int>(m.b)));
            // Compares distances instead of colors, so either of two equally near map colors is
            // accepted.
            ASSERT_EQ(dist(d.rgb[i], d.rgb[i + 1], d.rgb[i + 2]), best) << "pixel " << i / 3;
        }
    }
}

// A map fixes the meaning of each index, so blue and red must keep entries 0 and 1 although no
// pixel uses them. Dropping them would turn the green pixels into index 0.
TEST(Reduction, MapColorsThatNoPixelUsesKeepTheirIndex) {
    // Rescaled map (maxval 15): 15 -> 255. The image uses the last color only.
    std::string map_path = map_file({{0, 0, 15}, {15, 0, 0}, {0, 15, 0}}, 15);
    TestImage img(3, 2, 255);
    for (Pixel& p : img.pixels) p = {0, 255, 0};
    RunResult r = run_pcxenc({"-quiet", "-packed", "-map", map_path}, to_ppm_raw(img));
    ASSERT_EQ(r.status, 0) << r.err;
    // Three entries need 2 bits; if the unused ones were dropped, 1 bit would do.
    EXPECT_EQ(r.out[3], 2) << "3 colors, packed: 2 bits per pixel";
    EXPECT_EQ(to_hex(bytes_of(r.out.substr(16, 9))), "00 00 FF FF 00 00 00 FF 00");
    // The data follows the 128-byte header. Three pixels of index 2 are the bits 10 10 10, padded
    // with 00 to A8, one byte for each of the two rows. Its top two bits are not both set, so the
    // run-length coding stores it as it is.
    EXPECT_EQ(to_hex(bytes_of(r.out.substr(128))), "A8 A8") << "index 2 for each pixel";
}

TEST(Reduction, MonoIsBlackZeroWhiteOneAndReadsRightInOtherDecoders) {
    // A black-on-white page whose first pixel is white.
    TestImage page(64, 16, 255);
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 64; x++) {
            // Blocks 6 pixels wide in every 16 columns, and a line one pixel high in row 2. The
            // top left pixel stays white, so numbering colors by first appearance would make white
            // entry 0 and fail.
            bool ink = (y >= 4 && y < 12 && x % 16 < 6) || (x > 40 && y == 2);
            page.at(x, y) = ink ? Pixel{20, 20, 30} : Pixel{245, 240, 250};
        }
    // Written to a named file rather than stdout because the other decoders open it by path; cat
    // then brings the same bytes back for the test decoder.
    std::string out_path = write_temp_file("page.pcx", "");
    RunResult r =
        run_pcxenc({"-mono", "-nodither", "-quiet"}, to_ppm_raw(page), {out_path.c_str()});
    ASSERT_EQ(r.status, 0) << r.err;
    RunResult cat = run_program({"cat", out_path});
    std::vector<uint8_t> file = bytes_of(cat.out);
    EXPECT_EQ(file[3], 1);
    EXPECT_EQ(file[65], 1);
    // Black at 0 and white at 1 also suits a reader that takes 1-bit data as black and white
    // without looking at the palette.
    EXPECT_EQ(to_hex({file.begin() + 16, file.begin() + 22}), "00 00 00 FF FF FF");
    std::vector<uint8_t> want;
    // The expected picture is pure black and white, not the source's near tones. Red alone
    // separates them: 20 for ink, 245 for paper.
    for (const Pixel& p : page.pixels) want.insert(want.end(), 3, p.r < 128 ? 0 : 255);
    EXPECT_EQ(decode_pcx(file).rgb, want);

    RunResult gm = run_program({"gm", "convert", out_path, "-depth", "8", "rgb:-"});
    EXPECT_EQ(bytes_of(gm.out), want) << "GraphicsMagick";
    RunResult pil =
        run_program({"/usr/bin/python3", "-c",
                     "import sys; from PIL import Image; "
                     "sys.stdout.buffer.write(Image.open(sys.argv[1]).convert('RGB').tobytes())",
                     out_path});
    EXPECT_EQ(bytes_of(pil.out), want) << "Pillow: " << pil.err;
}

TEST(Reduction, BadMapFilesAreRefusedWithTheirReason) {
    // The probe file serves only to learn the temporary directory, where absent.ppm can then be
    // named without being created.
    std::string dir = write_temp_file("probe", "");
    dir = dir.substr(0, dir.rfind('/'));
    // 257 colors is one more than a palette holds, the smallest count to be refused.
    std::string many =
        write_temp_file("many.ppm", to_ppm_raw(make_image(20, 20, 257, true, 255, 6)));
    // A 2 x 2 picture needs 12 samples; three make a single pixel, so the data ends within the
    // first row.
    std::string bad = write_temp_file("bad.ppm", "P3 2 2 255 1 2 3");
    const std::pair<std::string, std::string> cases[] = {
        {dir + "/absent.ppm",
         "pcxenc: -map file: cannot open '" + dir + "/absent.ppm': No such file or directory\n"},
        {bad,
         "pcxenc: -map file '" + bad + "': premature end of file: the image data stops in row 1\n"},
        {many, "pcxenc: -map file '" + many +
                   "': it has more than 256 colors; a palette holds at most 256\n"},
    };
    // The input picture itself is well formed, so each failure comes from the map.
    std::string ppm = to_ppm_raw(make_image(4, 4, 3, true, 255, 7));
    for (const auto& c : cases) {
        RunResult r = run_pcxenc({"-map", c.first}, ppm);
        EXPECT_EQ(r.status, 1) << c.first;
        EXPECT_EQ(r.err, c.second);
        // A refused map must leave stdout empty, with no header or partial picture.
        EXPECT_EQ(r.out, "") << c.first;
    }
}

// A photograph's hard parts for error diffusion, 160 x 96: the left half a
// smooth gradient (which bands without dithering), the right half a dark,
// even background with sensor noise (where a dither's stray pixels of a
// far color show first), with a bright, saturated disc on it that pulls
// palette colors away from the dark tones.
TestImage dither_fixture() {
    const int cols = 160, rows = 96;
    TestImage img(cols, rows, 255);
    // The fixed seed matters: the dB floors of the quality test were measured on exactly this
    // picture. A change to the seed, the size or the order of draws means measuring them again.
    SplitMix rng{7};
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < cols; x++) {
            int s[3];
            // Red rises and blue falls across the half while green rises down it: (40, 48) is
            // (120, 115, 140).
            if (x < cols / 2) {
                s[0] = 20 + 200 * x / (cols / 2);
                s[1] = 40 + 150 * y / rows;
                s[2] = 200 - 120 * x / (cols / 2);
            } else {
                // The disc has radius 18 around (120, 48), the middle of the right half.
                const int dx = x - 3 * cols / 4, dy = y - rows / 2;
                const bool disc = dx * dx + dy * dy < 18 * 18;
                const int base[3] = {disc ? 230 : 42, disc ? 120 : 34, disc ? 30 : 30};
                // Each channel gets its own draw, so the noise varies in hue as well as
                // brightness.
                for (int k = 0; k < 3; k++) s[k] = base[k] + static_cast<int>(rng.below(7)) - 3;
            }
            for (int& v : s) v = std::clamp(v, 0, 255);
            img.at(x, y) = {static_cast<uint32_t>(s[0]), static_cast<uint32_t>(s[1]),
                            static_cast<uint32_t>(s[2])};
        }
    return img;
}

// PSNR (dB) of `got` against `want` over the columns [x0, x1), optionally
// after a 3 x 3 box blur of both (what the eye sees of a dither's texture).
double psnr_of(const std::vector<uint8_t>& want, const std::vector<uint8_t>& got, int cols,
               int rows, int x0, int x1, bool blurred) {
    // One sample of a picture, or the mean of the 3 x 3 block around it when blurred.
    auto at = [&](const std::vector<uint8_t>& v, int x, int y, int k) {
        if (!blurred) return static_cast<double>(v[3 * (static_cast<size_t>(y) * cols + x) + k]);
        double sum = 0;
        for (int j = -1; j <= 1; j++)
            for (int i = -1; i <= 1; i++) {
                // Clamped to the whole picture, not to [x0, x1): border pixels repeat, and a
                // blurred column next to x1 still takes in its neighbour beyond.
                const int u = std::clamp(x + i, 0, cols - 1), w = std::clamp(y + j, 0, rows - 1);
                sum += v[3 * (static_cast<size_t>(w) * cols + u) + k];
            }
        return sum / 9;
    };
    double squares = 0;
    int n = 0;
    for (int y = 0; y < rows; y++)
        for (int x = x0; x < x1; x++)
            for (int k = 0; k < 3; k++, n++) {
                const double d = at(want, x, y, k) - at(got, x, y, k);
                squares += d * d;
            }
    // squares / n is the mean squared error, so a mean of 65.025 gives 30 dB. The small minimum
    // avoids a division by zero when the pictures are equal.
    return 10 * std::log10(255.0 * 255.0 * n / std::max(squares, 1e-9));
}

TEST(Reduction, DitheringKeepsItsQualityOnGradientsAndDarkBackgrounds) {
    TestImage img = dither_fixture();
    const std::vector<uint8_t> source = expected_rgb(img);
    const int half = img.cols / 2;
    // One quality demand: a color count, the columns [x0, x1) to measure, and the least PSNR
    // accepted there.
    struct Floor {
        int colors;
        bool blurred;
        int x0, x1;
        double least_db;
        const char* what;
    };
    // Floors against regressions, 1 dB under what the reduction gives
    // (31.66, 32.01, 46.16 and 43.65 dB). The whole error passed on, as
    // before, gave 34.31, 22.95, 49.23 and 42.92: its specks of the disc's
    // orange on the dark half cost 9 dB at 16 colors.
    const Floor floors[] = {
        {16, true, 0, half, 30.6, "gradient, blurred"},
        {16, false, half, img.cols, 31.0, "dark background"},
        {256, true, 0, half, 45.1, "gradient, blurred"},
        {256, false, half, img.cols, 42.6, "dark background"},
    };
    for (const Floor& f : floors) {
        // Without -nodither the program dithers, which is what the floors measure.
        RunResult r = run_pcxenc({"-quiet", "-colors", std::to_string(f.colors)}, to_ppm_raw(img));
        ASSERT_EQ(r.status, 0) << r.err;
        DecodedPcx d = decode_pcx(bytes_of(r.out));
        ASSERT_EQ(d.error, "");
        // The gradient is judged after blurring, since dithering trades noise in single pixels for
        // a right local mean. The right half, disc included, is judged unblurred so that a stray
        // pixel counts in full.
        const double db = psnr_of(source, d.rgb, img.cols, img.rows, f.x0, f.x1, f.blurred);
        EXPECT_GE(db, f.least_db) << f.colors << " colors, " << f.what;
    }
}

} // namespace
