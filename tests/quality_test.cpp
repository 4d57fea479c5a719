// Color reduction's quality through the whole program, read back by the
// test decoder: PSNR floors on a small table of pictures (set about 1 dB
// below what the reduction gave when they were written, so that a loss of
// a dB fails), every level asked for on narrow gamuts, and a picture's own
// colors kept exactly. The goals themselves are measured in bench/.
#include "pcx_reader.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <tuple>

namespace {

typedef std::tuple<int, int, int> Rgb;

// A smooth field of thousands of colors with a little noise.
TestImage gradient(int cols, int rows) {
    TestImage img(cols, rows, 255);
    SplitMix rng{5};
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < cols; x++)
            img.at(x, y) = {static_cast<uint32_t>(x * 247 / (cols - 1)) + rng.below(9),
                            static_cast<uint32_t>(y * 255 / (rows - 1)),
                            static_cast<uint32_t>((x + y) * 255 / (cols + rows - 2))};
    return img;
}

// A horizontal ramp from `from` to `to` over 256 columns (every level of
// the way once a column when they are 255 apart), each row shifted a little
// so that the levels' counts differ. `tint` scales the blue and green
// samples down: 0 gives greys, more a sepia line off the grey diagonal.
TestImage ramp(int from, int to, int tint) {
    TestImage img(256, 40, 255);
    for (int y = 0; y < img.rows; y++)
        for (int x = 0; x < img.cols; x++) {
            const int at = std::min(255, x + (y % 8) * x / 64);
            const uint32_t v = static_cast<uint32_t>(from + (to - from) * at / 255);
            img.at(x, y) = {v, v * static_cast<uint32_t>(100 - tint) / 100,
                            v * static_cast<uint32_t>(100 - 2 * tint) / 100};
        }
    return img;
}

// A sprite drawn in patterns and edges rather than flat fills: a checkered
// sky of two blues, a striped body, a dithered ground, a box of two
// colors in diagonal stripes, a pole and a wire, and a shaded ball, in ten
// colors; the soft edges between the shapes add mixes of two of them.
TestImage pattern_sprite() {
    const std::vector<Pixel> c = {{0x59, 0x59, 0xd6}, {0x4f, 0x4f, 0xbc}, {0x20, 0x18, 0x30},
                                  {0xe8, 0xd0, 0x90}, {0xc0, 0x40, 0x38}, {0x38, 0x90, 0x40},
                                  {0x90, 0x60, 0x30}, {0xf8, 0xf8, 0xf0}, {0x70, 0x70, 0x80},
                                  {0x28, 0x50, 0xa0}};
    const int cols = 160, rows = 120;
    TestImage img(cols, rows, 255);
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < cols; x++) {
            Pixel p = c[2];
            if (y < 60) p = (x + y) % 2 == 0 ? c[0] : c[1];
            if (y >= 90) p = (x / 2 + y) % 3 == 0 ? c[6] : c[5];
            if ((x - 50) * (x - 50) * 4 + (y - 70) * (y - 70) * 9 < 3600) p = y % 2 ? c[3] : c[4];
            if (std::abs(x - 120) <= 1 && y > 20) p = c[7];
            if (y == 30 && x > 90) p = c[8];
            if (x > 95 && x < 140 && y > 65 && y < 88) p = (x + 2 * y) % 4 < 2 ? c[9] : c[8];
            const int d2 = (x - 140) * (x - 140) + (y - 15) * (y - 15);
            if (d2 < 144) {
                const int s =
                    std::clamp(255 - 6 * ((x - 136) * (x - 136) + (y - 11) * (y - 11)) / 5, 0, 255);
                p = {static_cast<uint32_t>(s), static_cast<uint32_t>(s * 4 / 5),
                     static_cast<uint32_t>(s * 3 / 10)};
            }
            img.at(x, y) = p;
        }
    // Soft edges below the sky: where a pixel differs from its upper left
    // neighbour, it takes their mean.
    TestImage soft = img;
    for (int y = 61; y < rows; y++)
        for (int x = 1; x < cols; x++) {
            const Pixel &a = img.at(x, y), &b = img.at(x - 1, y - 1);
            if (a.r != b.r || a.g != b.g || a.b != b.b)
                soft.at(x, y) = {(a.r + b.r) / 2, (a.g + b.g) / 2, (a.b + b.b) / 2};
        }
    return soft;
}

// A scanned page: strokes of dark ink with soft edges on off-white paper
// with grain, the colors near a line from ink to paper.
TestImage page() {
    const int cols = 200, rows = 140;
    TestImage img(cols, rows, 255);
    SplitMix rng{9};
    std::vector<int> ink(static_cast<size_t>(cols) * rows, 0);
    for (int line = 20; line + 14 < rows; line += 20)
        for (int x = 16; x + 12 < cols;) {
            const int w = 5 + static_cast<int>(rng.below(5));
            for (int y = line; y < line + 12; y++)
                for (int u = x; u < x + w; u++)
                    ink[static_cast<size_t>(y) * cols + u] =
                        u < x + 2 || y < line + 2 || (rng.below(3) == 0 && y > line + 9);
            x += w + 3;
        }
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < cols; x++) {
            int cover = 0; // in eighths: the pixel 4, each of its four neighbours 1
            for (int k = 0; k < 5; k++) {
                const int u = std::clamp(x + (k == 1) - (k == 2), 0, cols - 1);
                const int v = std::clamp(y + (k == 3) - (k == 4), 0, rows - 1);
                cover += ink[static_cast<size_t>(v) * cols + u] * (k == 0 ? 4 : 1);
            }
            const int grain = static_cast<int>(rng.below(9)) - 4;
            const int paper[3] = {238, 234, 222}, dark[3] = {35, 32, 38};
            uint32_t s[3];
            for (int k = 0; k < 3; k++)
                s[k] = static_cast<uint32_t>(
                    std::clamp((paper[k] * (8 - cover) + dark[k] * cover) / 8 + grain, 0, 255));
            img.at(x, y) = {s[0], s[1], s[2]};
        }
    return img;
}

// A 128 x 96 P6 file of tests/data.
TestImage data_crop(const std::string& name) {
    std::ifstream in(std::string(PCXENC_SOURCE_DIR) + "/tests/data/" + name, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string header = "P6\n128 96\n255\n";
    TestImage img(128, 96, 255);
    if (data.size() != header.size() + 128 * 96 * 3 || data.compare(0, header.size(), header)) {
        ADD_FAILURE() << "tests/data/" << name << " is missing or not a 128x96 P6 file";
        return img;
    }
    for (size_t i = 0; i < img.pixels.size(); i++) {
        const auto* p = reinterpret_cast<const uint8_t*>(data.data() + header.size() + 3 * i);
        img.pixels[i] = {p[0], p[1], p[2]};
    }
    return img;
}

// Eileen Collins's face, a crop of scikit-image's astronaut (NASA, public
// domain).
TestImage photo_crop() { return data_crop("astronaut_crop.ppm"); }

// A crop of scikit-image's coffee (Rachel Michetti, CC0) toned by
// ImageMagick's -sepia-tone 80%, 635 colors in a narrow slab: dithered
// at 64 colors, one of its palette's colors served no pixel after the
// passes, and was dropped.
TestImage sepia_crop() { return data_crop("coffee_sepia_crop.ppm"); }

// The picture reduced by the program to `colors` colors, decoded.
DecodedPcx reduce(const TestImage& img, int colors, bool dither) {
    std::vector<std::string> args = {"-quiet", "-colors", std::to_string(colors)};
    if (!dither) args.push_back("-nodither");
    RunResult r = run_pcxenc(args, to_ppm_raw(img));
    EXPECT_EQ(r.status, 0) << r.err;
    DecodedPcx d = decode_pcx(bytes_of(r.out));
    EXPECT_EQ(d.error, "");
    return d;
}

double psnr(const TestImage& img, const DecodedPcx& d) {
    if (d.rgb.size() != img.pixels.size() * 3) return 0.0;
    double sum = 0;
    for (size_t i = 0; i < img.pixels.size(); i++) {
        const Pixel& p = img.pixels[i];
        const double e[3] = {static_cast<double>(p.r) - d.rgb[3 * i],
                             static_cast<double>(p.g) - d.rgb[3 * i + 1],
                             static_cast<double>(p.b) - d.rgb[3 * i + 2]};
        sum += e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
    }
    const double mse = sum / (3.0 * static_cast<double>(img.pixels.size()));
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

std::set<Rgb> colors_of(const std::vector<uint8_t>& rgb) {
    std::set<Rgb> s;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) s.emplace(rgb[i], rgb[i + 1], rgb[i + 2]);
    return s;
}

std::set<Rgb> colors_of(const TestImage& img) {
    std::set<Rgb> s;
    for (const Pixel& p : img.pixels)
        s.emplace(static_cast<int>(p.r), static_cast<int>(p.g), static_cast<int>(p.b));
    return s;
}

TEST(ReductionQuality, PsnrFloors) {
    struct Picture {
        const char* name;
        TestImage img;
    };
    const Picture pictures[] = {
        {"gradient", gradient(160, 120)}, {"grey ramp", ramp(0, 255, 0)},
        {"sprite", pattern_sprite()},     {"page", page()},
        {"photo crop", photo_crop()},
    };
    // Floors in dB: picture, colors, dithered. Measured when written (the
    // same less about 1 dB): the gradient 23.73, 21.28, 35.80, 33.64; the
    // ramp 34.68, 32.47, 46.56, 45.74 (before the narrow gamuts' fix 41.08
    // and 38.95 at 64 colors, 33 levels); the sprite 35.24, 33.67, 65.16,
    // 65.02 (before its own colors were held, 27.59 and 41.11 dithered);
    // the page 48.36, 47.80, 70.56, 70.56; the photograph 31.66, 29.87,
    // 41.29, 39.42.
    struct Floor {
        const char* name;
        int colors;
        bool dither;
        double db;
    };
    const Floor floors[] = {
        {"gradient", 16, false, 22.7},    {"gradient", 16, true, 20.3},
        {"gradient", 256, false, 34.8},   {"gradient", 256, true, 32.6},
        {"grey ramp", 16, false, 33.7},   {"grey ramp", 16, true, 31.5},
        {"grey ramp", 64, false, 45.5},   {"grey ramp", 64, true, 44.7},
        {"sprite", 16, false, 34.2},      {"sprite", 16, true, 32.7},
        {"sprite", 64, false, 64.2},      {"sprite", 64, true, 64.0},
        {"page", 16, false, 47.3},        {"page", 16, true, 46.8},
        {"page", 64, false, 69.5},        {"page", 64, true, 69.5},
        {"photo crop", 16, false, 30.7},  {"photo crop", 16, true, 28.9},
        {"photo crop", 256, false, 40.3}, {"photo crop", 256, true, 38.4},
    };
    for (const Floor& f : floors) {
        const Picture* p = std::find_if(std::begin(pictures), std::end(pictures),
                                        [&](const Picture& q) { return f.name == q.name; });
        ASSERT_NE(p, std::end(pictures)) << f.name;
        const double db = psnr(p->img, reduce(p->img, f.colors, f.dither));
        EXPECT_GE(db, f.db) << f.name << ", " << f.colors << " colors"
                            << (f.dither ? ", dithered" : ", no dithering");
    }
}

TEST(ReductionQuality, NarrowGamutsGetEveryLevelAskedFor) {
    // Greys, a grey photograph's narrower range (106 levels), a sepia line
    // off the diagonal, a sepia photograph and a page: N colors asked for,
    // N used.
    struct Case {
        const char* name;
        TestImage img;
    };
    const Case cases[] = {
        {"grey ramp", ramp(0, 255, 0)},
        {"grey ramp of 106 levels", ramp(70, 175, 0)},
        {"sepia ramp", ramp(0, 255, 15)},
        {"sepia photograph", sepia_crop()},
        {"page", page()},
    };
    for (const Case& c : cases) {
        const int levels = static_cast<int>(colors_of(c.img).size());
        for (int n : {16, 64, 200})
            for (bool dither : {false, true}) {
                const DecodedPcx d = reduce(c.img, n, dither);
                const int used = static_cast<int>(colors_of(d.rgb).size());
                EXPECT_EQ(used, std::min(n, levels))
                    << c.name << " (" << levels << " colors), " << n << " asked for"
                    << (dither ? ", dithered" : ", no dithering");
            }
    }
}

TEST(ReductionQuality, APicturesOwnColorsStayExact) {
    // Each color covering 2% of the sprite or more, drawn in patterns and
    // edges, is kept exactly at 16 colors and more.
    const TestImage sprite = pattern_sprite();
    std::map<Rgb, int> count;
    for (const Pixel& p : sprite.pixels)
        count[Rgb(static_cast<int>(p.r), static_cast<int>(p.g), static_cast<int>(p.b))]++;
    std::vector<Rgb> own;
    for (const auto& [color, n] : count)
        if (n * 50 >= static_cast<int>(sprite.pixels.size())) own.push_back(color);
    ASSERT_GE(own.size(), 7u) << "the colors of 2% or more";
    ASSERT_LE(own.size(), 16u) << "the colors of 2% or more";
    for (int n : {16, 32, 256})
        for (bool dither : {false, true}) {
            const std::set<Rgb> have = colors_of(reduce(sprite, n, dither).rgb);
            for (const Rgb& c : own)
                EXPECT_TRUE(have.count(c))
                    << n << " colors" << (dither ? ", dithered" : ", no dithering") << ": ("
                    << std::get<0>(c) << "," << std::get<1>(c) << "," << std::get<2>(c)
                    << ") is not kept";
        }
}

} // namespace
