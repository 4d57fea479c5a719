// -transparent INDEX on each palette road, and -dither ordered.
#include "pcx_reader.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A 24 x 16 RGBA sprite written by Pillow: columns 0-5 fully transparent
// (of several colors, magenta among them), 6-7 half transparent, the rest
// opaque; the opaque part holds magenta (the transparent entry's color)
// and a ramp. Mode "P": a 32-entry palette, entry 0 transparent, the
// opaque pixels of all the others (entry 4 among them). Returns the PNG's bytes; *alpha gets each
// pixel's alpha.
std::string sprite_png(const char* mode, std::vector<int>* alpha) {
    // The file starts out empty just to have a path. The script overwrites it, and Pillow picks
    // the PNG format from the .png ending, since save() is given no format.
    const std::string path = write_temp_file(std::string("sprite-") + mode + ".png", "");
    // After -c, Python puts the path in sys.argv[1] and the mode in sys.argv[2]. In mode "P" an
    // opaque pixel gets 1 + (x * 16 + y) % 31, which stays within 1 .. 31, so entry 0 is left to
    // the transparent columns. Pixel (6, 0) gives 96 % 31 = 3, hence entry 4, the index the
    // kept-palette case asks for.
    RunResult r =
        run_program({"/usr/bin/python3", "-c",
                     "import sys; from PIL import Image\n"
                     "im = Image.new('RGBA', (24, 16))\n"
                     "for y in range(16):\n"
                     "  for x in range(24):\n"
                     "    a = 0 if x < 6 else 128 if x < 8 else 255\n"
                     "    c = (255, 0, 255) if (x + y) % 5 == 0 else (x * 10, y * 15, 90)\n"
                     "    im.putpixel((x, y), c + (a,))\n"
                     "if sys.argv[2] == 'P':\n"
                     "  im = Image.new('P', (24, 16))\n"
                     "  im.putpalette([255, 0, 255] + [v for i in range(1, 32) for v in (i * 8, "
                     "255 - i * 8, i * 3)])\n"
                     "  for y in range(16):\n"
                     "    for x in range(24): im.putpixel((x, y), 0 if x < 6 else 1 + (x * 16 + y) "
                     "% 31)\n"
                     "  im.save(sys.argv[1], transparency=0)\n"
                     "else: im.save(sys.argv[1])\n",
                     path, mode});
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function returning a
    // string cannot do.
    EXPECT_EQ(r.status, 0) << r.err;
    // The same list serves both modes. The "P" sprite has no half transparent pixels, yet columns
    // 6-7 still read 128 here; the callers only tell zero from nonzero, so the list fits either
    // sprite.
    alpha->clear();
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 24; x++) alpha->push_back(x < 6 ? 0 : x < 8 ? 128 : 255);
    return run_program({"cat", path}).out;
}

// Three bytes an entry in the order r, g, b, with no header: seven entries make 21 bytes. The
// casts keep only the low byte, so components must lie in 0 .. 255.
std::string raw_palette(const std::vector<Pixel>& p) {
    std::string out;
    for (const Pixel& c : p)
        out += {static_cast<char>(c.r), static_cast<char>(c.g), static_cast<char>(c.b)};
    return out;
}

// Runs each case through the built program and checks both directions pixel by pixel: alpha 0 must
// give the chosen index, and any other alpha must avoid it, even where an opaque pixel has exactly
// that entry's color.
TEST(Transparent, TransparentPixelsAndOnlyThemGetTheIndex) {
    std::vector<int> alpha;
    const std::string rgba = sprite_png("RGBA", &alpha);
    std::vector<int> indexed_alpha;
    const std::string indexed = sprite_png("P", &indexed_alpha);
    // Entry 1 is the magenta that the sprite also uses in opaque pixels. With -transparent 1 those
    // pixels have an exact match they may not take and must land on another entry.
    const std::vector<Pixel> map = {{0, 0, 0},     {255, 0, 255}, {255, 255, 255}, {200, 40, 40},
                                    {40, 200, 40}, {40, 40, 200}, {128, 128, 128}};
    const std::string map_path = write_temp_file("sprite.pal", raw_palette(map));
    struct Case {
        const char* what;
        std::string input;
        std::vector<std::string> args;
        int index;
        // Not compared for the kept palette, where the value only fills the field.
        Pixel color; // the entry's color in the output
    };
    // The indices cover the first entry, inner ones and the last of a -colors palette (15 of 16).
    // With -colors the entry is expected to hold the -background color, or white when none is
    // given; with -map it keeps the map's own color.
    const Case cases[] = {
        {"-map, dithered", rgba, {"-map", map_path, "-transparent", "1"}, 1, {255, 0, 255}},
        {"-map, nearest",
         rgba,
         {"-map", map_path, "-nodither", "-transparent", "1"},
         1,
         {255, 0, 255}},
        {"-map, ordered",
         rgba,
         {"-map", map_path, "-dither", "ordered", "-transparent", "1"},
         1,
         {255, 0, 255}},
        {"-map, index 0", rgba, {"-map", map_path, "-transparent", "0"}, 0, {0, 0, 0}},
        {"-colors 8",
         rgba,
         {"-colors", "8", "-transparent", "3", "-background", "#ff00ff"},
         3,
         {255, 0, 255}},
        {"-colors 16, ordered",
         rgba,
         {"-colors", "16", "-dither", "ordered", "-transparent", "15"},
         15,
         {255, 255, 255}},
        {"kept palette", indexed, {"-transparent", "4"}, 4, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("-quiet");
        RunResult r = run_pcxenc(args, c.input);
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        DecodedPcx d = decode_pcx(bytes_of(r.out));
        ASSERT_EQ(d.error, "") << c.what;
        // Must be fatal: the loop below indexes both lists with the same k.
        ASSERT_EQ(d.indices.size(), alpha.size()) << c.what;
        for (size_t k = 0; k < alpha.size(); k++) {
            // Half transparent pixels (alpha 128) take the second branch: they count as opaque and
            // must not get the index.
            if (alpha[k] == 0)
                ASSERT_EQ(d.indices[k], c.index) << c.what << ": transparent pixel " << k;
            else
                ASSERT_NE(d.indices[k], c.index) << c.what << ": opaque pixel " << k;
        }
        if (std::string(c.what) != "kept palette") {
            // The palette is flat, three bytes an entry: index 15 starts at byte 45.
            const size_t at = 3 * static_cast<size_t>(c.index);
            EXPECT_EQ(Pixel({d.palette[at], d.palette[at + 1], d.palette[at + 2]}).r, c.color.r)
                << c.what;
            EXPECT_EQ(d.palette[at + 1], c.color.g) << c.what;
            EXPECT_EQ(d.palette[at + 2], c.color.b) << c.what;
        }
    }
}

// Each case must fail before any output is written: status 1, nothing on standard output and
// exactly one line of error. The input is the RGBA sprite, which brings no palette of its own, so
// -transparent alone has none to point into.
TEST(Transparent, RefusedWithoutAPaletteForIt) {
    std::vector<int> alpha;
    const std::string rgba = sprite_png("RGBA", &alpha);
    // Three entries, indices 0 .. 2, so the case asking for 3 is the first value beyond the end.
    // The 256 and the 8 with -colors 8 sit just past their limits in the same way.
    const std::string map_path =
        write_temp_file("three.pal", raw_palette({{0, 0, 0}, {9, 9, 9}, {99, 9, 9}}));
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"-transparent", "0"},
         "-transparent needs a palette: give -map or -colors, or an indexed PNG or GIF whose "
         "palette is kept"},
        {{"-transparent", "3", "-map", map_path},
         "-transparent value (3) is beyond the map file's palette"},
        {{"-transparent", "256", "-colors", "16"},
         "-transparent value (256) is outside acceptable range (0, 255)"},
        {{"-transparent", "8", "-colors", "8"},
         "-transparent value (8) is not an index of the -colors palette"},
        {{"-transparent", "0", "-colors", "2"},
         "-transparent with -colors needs 3 colors at least: the transparent one and two"},
        {{"-transparent", "0", "-mono"},
         "-transparent cannot be combined with -mono: its two entries are black and white"},
        {{"-transparent", "0", "-24bit"},
         "-transparent cannot be combined with -24bit: it needs a palette"},
        {{"-dither", "bayer"}, "-dither value 'bayer' is not one of fs, ordered, none"},
        {{"-dither", "ordered", "-nodither"},
         "-nodither and -dither ordered cannot be combined; choose one"},
    };
    for (const Case& c : cases) {
        RunResult r = run_pcxenc(c.args, rgba);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "pcxenc: " + c.err + "\n");
    }
}

// A ramp of greys and colors, 64 x 32.
TestImage ramp(int variant) {
    // The factors keep every component below 256 without clamping: at most 63 * 4 = 252, 31 * 8 =
    // 248 and (63 + 31) * 2 = 188.
    TestImage img(64, 32, 255);
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 64; x++)
            img.at(x, y) = {static_cast<uint32_t>(x * 4), static_cast<uint32_t>(y * 8),
                            static_cast<uint32_t>((x + y) * 2)};
    // The next frame: only a corner block changes.
    if (variant)
        for (int y = 24; y < 32; y++)
            for (int x = 56; x < 64; x++) img.at(x, y) = {255, 0, 0};
    return img;
}

// Converts the picture with the given options and returns one palette index a pixel, row by row,
// so pixel (x, y) of the ramp is at y * 64 + x. A failed run is recorded without stopping the
// caller, which is why the test below compares sizes before it indexes.
std::vector<uint8_t> indices_of(const std::vector<std::string>& args, const TestImage& img) {
    std::vector<std::string> a = args;
    a.push_back("-quiet");
    RunResult r = run_pcxenc(a, to_ppm_raw(img));
    EXPECT_EQ(r.status, 0) << r.err;
    return decode_pcx(bytes_of(r.out)).indices;
}

// Converts two frames that differ only in the bottom right 8 x 8 block. If an index depended on
// neighboring pixels or on the picture as a whole, some pixel outside that block could change as
// well.
TEST(OrderedDither, APixelsIndexDependsOnItsColorAndPositionAlone) {
    const std::string map_path = write_temp_file("eight.pal", raw_palette({{0, 0, 0},
                                                                           {255, 255, 255},
                                                                           {255, 0, 0},
                                                                           {0, 255, 0},
                                                                           {0, 0, 255},
                                                                           {255, 255, 0},
                                                                           {0, 255, 255},
                                                                           {255, 0, 255}}));
    // Both roads have a fixed palette, so the changed block cannot alter the colors available to
    // the rest of the picture. The list elements spell out their type because the loop must deduce
    // a single one from the braces.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-mono", "-dither", "ordered"},
          std::vector<std::string>{"-map", map_path, "-dither", "ordered"}}) {
        std::vector<uint8_t> a = indices_of(args, ramp(0)), b = indices_of(args, ramp(1));
        ASSERT_EQ(a.size(), b.size());
        // Leaves out the changed block and compares the other 2048 - 64 = 1984 pixels.
        for (int y = 0; y < 32; y++)
            for (int x = 0; x < 64; x++)
                if (y < 24 || x < 56) {
                    ASSERT_EQ(a[y * 64 + x], b[y * 64 + x]) << args[1] << " at " << x << "," << y;
                }
    }
    // Error diffusion, for contrast, carries the change elsewhere.
    std::vector<uint8_t> fa = indices_of({"-map", map_path}, ramp(0)),
                         fb = indices_of({"-map", map_path}, ramp(1));
    EXPECT_NE(fa, fb);
}

TEST(OrderedDither, GreysComeOutInProportionAndPaletteColorsStay) {
    // Flat greys in black and white: the share of white is the grey's
    // level to within one threshold step of 64, and the pattern repeats
    // every 8 pixels.
    for (uint32_t level : {32u, 64u, 128u, 200u}) {
        TestImage img(32, 32, 255);
        for (Pixel& p : img.pixels) p = {level, level, level};
        std::vector<uint8_t> ix = indices_of({"-mono", "-dither", "ordered"}, img);
        int white = 0;
        // With -mono index 0 is black and 1 is white, so the sum of the indices counts the white
        // pixels.
        for (uint8_t i : ix) white += i;
        // 1024 is the 32 x 32 pixels. Level 64 wants a share of 64 / 255, about 257 white pixels,
        // and the tolerance of 1/64 allows 16 either way; the 1e-9 absorbs floating-point rounding
        // at the edge.
        EXPECT_NEAR(white / 1024.0, level / 255.0, 1.0 / 64 + 1e-9) << level;
        // Compares each pixel with the one 8 to the right and 8 down. Stopping at 24 keeps that
        // partner inside the 32 x 32 picture.
        for (int y = 0; y < 24; y++)
            for (int x = 0; x < 24; x++) ASSERT_EQ(ix[y * 32 + x], ix[(y + 8) * 32 + x + 8]);
    }
    // Flat art of the palette's colors comes out exactly.
    TestImage art(16, 16, 255);
    // Every third pixel is black. As 16 % 3 is 1, the pattern shifts by one from row to row, so
    // both colors meet varied positions of the dither pattern.
    for (int k = 0; k < 256; k++) art.pixels[k] = k % 3 ? Pixel{255, 255, 255} : Pixel{0, 0, 0};
    std::vector<uint8_t> ix = indices_of({"-mono", "-dither", "ordered"}, art);
    for (int k = 0; k < 256; k++) ASSERT_EQ(ix[k], k % 3 ? 1 : 0) << k;
}

TEST(OrderedDither, BlockAveragesFollowTheSourceBetterThanNearestColors) {
    // A quality floor: on the ramp, the mean of each 8 x 8 block of the
    // output is nearer the source's than without dithering.
    const TestImage img = ramp(0);
    // Returns the mean distance, in levels of 0 .. 255, between the block averages of output and
    // source, over 4 * 8 blocks of 3 channels. Errors of opposite sign cancel within a block,
    // which is what dithering relies on. The first block's red averages 14 in the source (x * 4
    // for x in 0 .. 7); an all-black output there would add 14 to the total.
    auto block_error = [&](const std::vector<std::string>& args) {
        std::vector<std::string> a = args;
        a.push_back("-quiet");
        RunResult r = run_pcxenc(a, to_ppm_raw(img));
        std::vector<uint8_t> rgb = decode_pcx(bytes_of(r.out)).rgb;
        double total = 0;
        for (int by = 0; by < 4; by++)
            for (int bx = 0; bx < 8; bx++)
                for (int c = 0; c < 3; c++) {
                    double have = 0, want = 0;
                    for (int y = by * 8; y < by * 8 + 8; y++)
                        for (int x = bx * 8; x < bx * 8 + 8; x++) {
                            have += rgb[3 * (y * 64 + x) + c];
                            const Pixel& p = img.at(x, y);
                            want += c == 0 ? p.r : c == 1 ? p.g : p.b;
                        }
                    // have and want are sums over 64 pixels, so the division turns their
                    // difference into one of averages.
                    total += std::abs(have - want) / 64;
                }
        return total / (4 * 8 * 3);
    };
    // The two runs are compared with each other rather than with a fixed limit, so the check does
    // not depend on exact error figures.
    for (const char* colors : {"4", "8", "16"}) {
        const double ordered = block_error({"-colors", colors, "-dither", "ordered"});
        const double none = block_error({"-colors", colors, "-dither", "none"});
        EXPECT_LT(ordered, none) << colors << " colors";
    }
    // Black and white output cannot follow the ramp's hues, so both sides carry an error here;
    // only their order is checked.
    EXPECT_LT(block_error({"-mono", "-dither", "ordered"}), block_error({"-mono", "-nodither"}));
}

} // namespace
