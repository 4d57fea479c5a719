// Color reduction: the chosen palette's shape, nearest-color mapping
// against a brute-force search, and what dithering must preserve.
#include "reduce/nearest.h"
#include "reduce/reduce.h"
#include "test_support.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A smooth, photograph-like field of many colors, with noise from `seed`.
TestImage gradient_image(int cols, int rows, uint32_t seed) {
    TestImage img(cols, rows, 255);
    SplitMix rng{seed};
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < cols; x++) {
            const uint32_t noise = rng.below(16);
            img.at(x, y) = {(static_cast<uint32_t>(x * 239 / (cols > 1 ? cols - 1 : 1)) + noise),
                            static_cast<uint32_t>(y * 255 / (rows > 1 ? rows - 1 : 1)),
                            static_cast<uint32_t>((x + y) * 255 / (cols + rows))};
        }
    return img;
}

TestImage noise_image(int cols, int rows, uint32_t seed) {
    TestImage img(cols, rows, 255);
    SplitMix rng{seed};
    for (Pixel& p : img.pixels) p = {rng.below(256), rng.below(256), rng.below(256)};
    return img;
}

// Pixels in up to 41 clusters of random centres, each pixel a random
// cluster's centre moved up to half a random spread on each axis: the
// picture's size, the clusters and the spread all come from `seed`.
TestImage cluster_image(uint32_t seed) {
    SplitMix rng{seed};
    const int cols = 20 + static_cast<int>(rng.below(120)),
              rows = 20 + static_cast<int>(rng.below(90));
    TestImage img(cols, rows, 255);
    const uint32_t clusters = 2 + rng.below(40);
    std::vector<Pixel> centre;
    for (uint32_t i = 0; i < clusters; i++)
        centre.push_back({rng.below(256), rng.below(256), rng.below(256)});
    const uint32_t spread = 1 + rng.below(40);
    auto jitter = [&](uint32_t v) {
        const int w = static_cast<int>(v) + static_cast<int>(rng.below(spread)) -
                      static_cast<int>(spread / 2);
        return static_cast<uint32_t>(std::min(255, std::max(0, w)));
    };
    for (Pixel& p : img.pixels) {
        const Pixel& c = centre[rng.below(clusters)];
        const uint32_t r = jitter(c.r), g = jitter(c.g), b = jitter(c.b);
        p = {r, g, b};
    }
    return img;
}

ReducePalette random_palette(int count, uint32_t seed) {
    ReducePalette pal;
    pal.count = count;
    SplitMix rng{seed};
    for (int i = 0; i < count; i++)
        pal.colors[i] = {rng.below(256), rng.below(256), rng.below(256)};
    return pal;
}

std::tuple<uint32_t, uint32_t, uint32_t> key(const Pixel& p) { return {p.r, p.g, p.b}; }

// The nearest palette color by brute force: lowest index among equals.
int brute_nearest(const ReducePalette& pal, const Pixel& p) {
    int best = 0;
    int64_t best_d = INT64_MAX;
    for (int i = 0; i < pal.count; i++) {
        const int64_t dr = int64_t{p.r} - pal.colors[i].r, dg = int64_t{p.g} - pal.colors[i].g,
                      db = int64_t{p.b} - pal.colors[i].b;
        const int64_t d = dr * dr + dg * dg + db * db;
        if (d < best_d) {
            best_d = d;
            best = i;
        }
    }
    return best;
}

void expect_only_palette_colors(const TestImage& img, const ReducePalette& pal,
                                const std::string& what) {
    std::set<std::tuple<uint32_t, uint32_t, uint32_t>> allowed;
    for (int i = 0; i < pal.count; i++) allowed.insert(key(pal.colors[i]));
    for (const Pixel& p : img.pixels) {
        ASSERT_TRUE(allowed.count(key(p)))
            << what << ": (" << p.r << "," << p.g << "," << p.b << ") is not in the palette";
    }
}

TEST(ReducePalette, HasAtMostNDistinctColorsBlackFirstOfTwo) {
    struct Case {
        const char* name;
        TestImage img;
    };
    const Case cases[] = {
        {"gradient", gradient_image(97, 61, 1)},
        {"noise", noise_image(64, 64, 2)},
        {"1x1 white", TestImage(1, 1, 255)},
        {"300 colors", make_image(30, 30, 300, false, 255, 3)},
    };
    for (const Case& c : cases) {
        for (int n : {2, 3, 16, 255, 256}) {
            TestImage img = c.img;
            if (img.cols == 1 && img.rows == 1) img.at(0, 0) = {255, 255, 255};
            ReducePalette pal;
            reduce_choose_palette(img.rows_view(), img.cols, img.rows, n, true, &pal);
            const std::string what = std::string(c.name) + ", N=" + std::to_string(n);
            ASSERT_GE(pal.count, 1) << what;
            EXPECT_LE(pal.count, n) << what;
            if (n == 2) {
                EXPECT_EQ(key(pal.colors[0]), key(Pixel{0, 0, 0})) << what << ": colors[0]";
            }
            std::set<std::tuple<uint32_t, uint32_t, uint32_t>> seen;
            for (int i = 0; i < pal.count; i++) {
                const Pixel& p = pal.colors[i];
                EXPECT_TRUE(p.r <= 255 && p.g <= 255 && p.b <= 255) << what << ": color " << i;
                EXPECT_TRUE(seen.insert(key(p)).second) << what << ": color " << i << " repeats";
            }
            // The pixels' own colors are not wasted: the image is not left
            // with black alone unless it is black.
            if (n >= 16 && c.img.pixels.size() > 1) {
                EXPECT_GE(pal.count, n / 2) << what;
            }
        }
    }
}

TEST(ReducePalette, ASmallFarDetailKeepsANearColor) {
    // Grainy pinks and purples everywhere, and 72 pixels of yellow (0.02%
    // of the picture): an eye ring, which the cut alone gives up.
    const int cols = 640, rows = 480;
    TestImage img(cols, rows, 255);
    SplitMix rng{11};
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < cols; x++)
            img.at(x, y) = {130 + static_cast<uint32_t>(x * 120 / (cols - 1)),
                            static_cast<uint32_t>(y * 50 / (rows - 1)) + rng.below(40),
                            200 - static_cast<uint32_t>(x * 100 / (cols - 1)) + rng.below(40)};
    for (int y = 240; y < 248; y++)
        for (int x = 400; x < 409; x++) img.at(x, y) = {250, 220, 20};
    auto from_yellow = [&](const Pixel& p) {
        const int dr = static_cast<int>(p.r) - 250, dg = static_cast<int>(p.g) - 220,
                  db = static_cast<int>(p.b) - 20;
        return std::sqrt(static_cast<double>(dr * dr + dg * dg + db * db));
    };
    // At 256 colors the palette is full when the details are looked for:
    // they must find room past it, not past the palette's arrays.
    for (int n : {16, 256})
        for (bool dither : {false, true}) {
            TestImage out = img;
            ReducePalette pal;
            reduce_choose_palette(out.rows_view(), cols, rows, n, dither, &pal);
            double nearest = 1e9;
            for (int i = 0; i < pal.count; i++)
                nearest = std::min(nearest, from_yellow(pal.colors[i]));
            EXPECT_LT(nearest, 40.0)
                << n << " colors, dither " << dither << ": the palette's color nearest yellow";
            reduce_map_image(out.rows_view(), cols, rows, &pal, dither);
            int kept = 0;
            for (int y = 240; y < 248; y++)
                for (int x = 400; x < 409; x++) kept += from_yellow(out.at(x, y)) < 60.0;
            EXPECT_GE(kept, 65) << n << " colors, dither " << dither
                                << ": patch pixels near yellow, of 72";
        }
}

// Every color the palette keeps is the nearest of some pixel (its colors
// are the picture's own or moved to serve its pixels: none from black held
// with two colors here), and none that serves pixels is dropped: the
// pixels' nearest colors in the palette chosen are all of it. The pictures
// are small enough for every pixel to be sampled.
TEST(ReducePalette, EveryColorKeptServesSomePixel) {
    struct Case {
        const char* name;
        TestImage img;
    };
    TestImage grey = gradient_image(200, 150, 7);
    for (Pixel& p : grey.pixels) p.g = p.b = p.r;
    const Case cases[] = {
        {"gradient", gradient_image(240, 180, 5)},
        {"noise", noise_image(128, 96, 6)},
        {"grey", grey},
        {"300 colors", make_image(40, 40, 300, false, 255, 8)},
        {"clusters 616", cluster_image(616)},
        {"clusters 77", cluster_image(77)},
    };
    for (const Case& c : cases)
        for (int n : {3, 8, 12, 16, 32, 64, 256})
            for (bool dither : {false, true}) {
                ReducePalette pal;
                TestImage img = c.img;
                reduce_choose_palette(img.rows_view(), img.cols, img.rows, n, dither, &pal);
                std::vector<bool> serves(static_cast<size_t>(pal.count), false);
                for (const Pixel& p : img.pixels)
                    serves[static_cast<size_t>(brute_nearest(pal, p))] = true;
                for (int i = 0; i < pal.count; i++)
                    EXPECT_TRUE(serves[static_cast<size_t>(i)])
                        << c.name << ", N=" << n << ", dither " << dither << ": color " << i << " ("
                        << pal.colors[i].r << "," << pal.colors[i].g << "," << pal.colors[i].b
                        << ") is nearest to no pixel";
            }
}

TEST(ReducePalette, KeepsFewColorsExactly) {
    struct Case {
        int colors;
        bool with_black;
        int n;
        bool exact;
    };
    // From 3 colors up the palette need not hold black: N colors of the
    // image fit N. With 2, black is one of them.
    const Case cases[] = {
        {5, false, 16, true},   {16, false, 16, true}, {16, true, 16, true}, {17, false, 16, false},
        {256, true, 256, true}, {2, true, 2, true},    {1, false, 2, true},  {2, false, 2, false},
    };
    for (const Case& c : cases) {
        TestImage img = make_image(20, 20, c.colors, c.with_black, 255, 7);
        ReducePalette pal;
        reduce_choose_palette(img.rows_view(), 20, 20, c.n, true, &pal);
        // Want: black first when the image has it (or, with two colors,
        // lacks it), then the image's colors in order of first appearance.
        std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> want;
        if (c.with_black || c.n == 2) want.push_back({0, 0, 0});
        for (const Pixel& p : img.pixels)
            if (std::find(want.begin(), want.end(), key(p)) == want.end()) want.push_back(key(p));
        std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> have;
        for (int i = 0; i < pal.count; i++) have.push_back(key(pal.colors[i]));
        const std::string what = std::to_string(c.colors) + " colors" +
                                 (c.with_black ? " with black" : "") + ", N=" + std::to_string(c.n);
        if (c.exact) {
            EXPECT_EQ(have, want) << what;
        } else {
            // One color too many: at most N colors, so at most N of the
            // image's own (N - 1 with black held) can be kept exactly.
            EXPECT_LE(static_cast<int>(have.size()), c.n) << what;
            int kept = 0;
            for (size_t i = 0; i < want.size(); i++)
                kept += want[i] != std::make_tuple(0u, 0u, 0u) &&
                        std::find(have.begin(), have.end(), want[i]) != have.end();
            EXPECT_LE(kept, c.n == 2 ? 1 : c.n) << what << ": image colors kept";
            EXPECT_LT(kept, c.colors) << what << ": not all of them";
        }
    }
}

// The least squared error (of one sample) of `levels` (a count for each
// level) served by their nearest of `n` greys, the `forced` ones among
// them, the others from lo .. hi: every set of them is tried.
int64_t brute_grey_error(const std::vector<int64_t>& levels, int lo, int hi, int n,
                         std::vector<int> chosen) {
    if (static_cast<int>(chosen.size()) == n) {
        int64_t error = 0;
        for (int v = 0; v < 256; v++) {
            if (levels[static_cast<size_t>(v)] == 0) continue;
            int64_t least = INT64_MAX;
            for (int c : chosen) least = std::min<int64_t>(least, int64_t{v - c} * (v - c));
            error += least * levels[static_cast<size_t>(v)];
        }
        return error;
    }
    int64_t best = INT64_MAX;
    const int from = chosen.empty() ? lo : std::max(lo, chosen.back() + 1);
    for (int c = from; c <= hi; c++) {
        if (std::find(chosen.begin(), chosen.end(), c) != chosen.end()) continue;
        chosen.push_back(c);
        best = std::min(best, brute_grey_error(levels, lo, hi, n, chosen));
        chosen.pop_back();
    }
    return best;
}

TEST(ReducePalette, GreyPicturesGetTheBestGreysWithoutDither) {
    // Twelve greys scattered at random with uneven shares (no fills, no
    // color of its own held when they do not all fit), with and without a
    // flat block of a thirteenth, which is then held.
    const int levels_of[12] = {10, 13, 14, 20, 27, 28, 33, 41, 44, 50, 55, 60};
    const uint32_t weight[12] = {9, 2, 5, 1, 7, 3, 8, 2, 6, 4, 1, 5};
    struct Case {
        int n;
        bool block; // a 40 x 40 block of grey 36
    };
    const Case cases[] = {{2, false}, {3, false}, {4, false}, {4, true}, {3, true}};
    for (const Case& c : cases) {
        TestImage img(96, 64, 255);
        SplitMix rng{11};
        for (Pixel& p : img.pixels) {
            uint32_t pick = rng.below(53), k = 0;
            while (pick >= weight[k]) pick -= weight[k++];
            const uint32_t v = static_cast<uint32_t>(levels_of[k]);
            p = {v, v, v};
        }
        if (c.block)
            for (int y = 10; y < 50; y++)
                for (int x = 30; x < 70; x++) img.at(x, y) = {36, 36, 36};
        std::vector<int64_t> levels(256, 0);
        for (const Pixel& p : img.pixels) levels[p.r]++;
        std::vector<int> forced;
        if (c.n == 2) forced.push_back(0); // black, with two colors
        if (c.block) forced.push_back(36);
        std::sort(forced.begin(), forced.end());
        int64_t want = INT64_MAX;
        if (forced.empty()) {
            want = brute_grey_error(levels, 10, 60, c.n, {});
        } else {
            // Free greys anywhere in 10 .. 60 besides the forced ones.
            std::vector<int> free_levels;
            std::function<void(int)> pick = [&](int from) {
                if (static_cast<int>(free_levels.size() + forced.size()) == c.n) {
                    std::vector<int> all = forced;
                    all.insert(all.end(), free_levels.begin(), free_levels.end());
                    want = std::min(want, brute_grey_error(levels, 0, -1, c.n, all));
                    return;
                }
                for (int v = from; v <= 60; v++) {
                    free_levels.push_back(v);
                    pick(v + 1);
                    free_levels.pop_back();
                }
            };
            pick(10);
        }
        const TestImage src = img;
        ReducePalette pal;
        reduce_choose_palette(img.rows_view(), 96, 64, c.n, false, &pal);
        reduce_map_image(img.rows_view(), 96, 64, &pal, false);
        int64_t have = 0;
        for (size_t i = 0; i < img.pixels.size(); i++) {
            const int64_t d = int64_t{img.pixels[i].r} - src.pixels[i].r;
            have += d * d;
        }
        const std::string what =
            "N=" + std::to_string(c.n) + (c.block ? ", a block of grey 36" : "");
        EXPECT_EQ(have, want) << what << ": squared error (one sample)";
        for (int f : forced) {
            bool found = false;
            for (int i = 0; i < pal.count; i++)
                found = found || (pal.colors[i].r == static_cast<uint32_t>(f) &&
                                  pal.colors[i].g == static_cast<uint32_t>(f));
            EXPECT_TRUE(found) << what << ": grey " << f << " held";
        }
    }
}

TEST(ReduceMap, WithoutDitherEachPixelGetsItsNearestColor) {
    struct Case {
        const char* name;
        ReducePalette pal;
    };
    ReducePalette ties = {4, {{10, 10, 10}, {20, 20, 20}, {10, 10, 10}, {30, 0, 0}}};
    ReducePalette one = {1, {{200, 100, 50}}};
    ReducePalette greys = {0, {}};
    for (int i = 0; i < 256; i++)
        greys.colors[greys.count++] = {static_cast<uint32_t>(i), static_cast<uint32_t>(i),
                                       static_cast<uint32_t>(i)};
    const Case cases[] = {
        {"random 256", random_palette(256, 11)},
        {"random 16", random_palette(16, 12)},
        {"random 2", random_palette(2, 13)},
        {"equal distances", ties},
        {"one color", one},
        {"256 greys", greys},
    };
    for (const Case& c : cases) {
        TestImage img = noise_image(128, 64, 21);
        // Colors equally far from two palette entries: the lowest index wins.
        img.at(0, 0) = {15, 15, 15};
        img.at(1, 0) = {0, 0, 0};
        img.at(2, 0) = {255, 255, 255};
        const TestImage src = img;
        reduce_map_image(img.rows_view(), img.cols, img.rows, &c.pal, false);
        for (size_t k = 0; k < img.pixels.size(); k++) {
            const Pixel& s = src.pixels[k];
            const int want = brute_nearest(c.pal, s);
            ASSERT_EQ(key(img.pixels[k]), key(c.pal.colors[want]))
                << c.name << ": pixel " << k << " (" << s.r << "," << s.g << "," << s.b
                << ") want index " << want;
        }
    }
}

// The mapping's searches against brute force, index for index: the
// lists, the lists in groups of four (without the colors that another
// beats all over a cell), and the cache in front of the groups. Colors on
// a grid through the whole cube and next to every palette color; palettes
// with repeats and ties, where the lowest index must win.
TEST(ReduceMap, SearchesGiveTheLowestIndexAmongTheNearest) {
    ReducePalette repeats = random_palette(256, 31);
    for (int i = 200; i < 256; i++) repeats.colors[i] = repeats.colors[i * 7 % 200];
    ReducePalette ties = {4, {{10, 10, 10}, {20, 20, 20}, {10, 10, 10}, {30, 0, 0}}};
    ReducePalette greys = {0, {}};
    for (int i = 0; i < 256; i++)
        greys.colors[greys.count++] = {static_cast<uint32_t>(i), static_cast<uint32_t>(i),
                                       static_cast<uint32_t>(i)};
    const struct {
        const char* name;
        ReducePalette pal;
    } cases[] = {{"random 256", random_palette(256, 32)},
                 {"random 16", random_palette(16, 33)},
                 {"256 with repeats", repeats},
                 {"equal distances", ties},
                 {"256 greys", greys},
                 {"one color", {1, {{9, 99, 199}}}}};
    NearestSearch* search = new NearestSearch;
    NearestGroups* groups = new NearestGroups;
    NearestCache* cache = new NearestCache;
    for (const auto& c : cases) {
        int32_t red[PALETTE_SIZE], green[PALETTE_SIZE], blue[PALETTE_SIZE];
        for (int i = 0; i < c.pal.count; i++) {
            red[i] = static_cast<int32_t>(c.pal.colors[i].r);
            green[i] = static_cast<int32_t>(c.pal.colors[i].g);
            blue[i] = static_cast<int32_t>(c.pal.colors[i].b);
        }
        nearest_init(search, red, green, blue, c.pal.count);
        nearest_init_groups(groups, search);
        nearest_clear_cache(cache);
        std::vector<Pixel> colors;
        for (uint32_t r = 0; r < 256; r += 9)
            for (uint32_t g = 0; g < 256; g += 9)
                for (uint32_t b = 0; b < 256; b += 9) colors.push_back({r, g, b});
        for (int i = 0; i < c.pal.count; i++)
            for (int d = -2; d <= 2; d++) {
                const Pixel& p = c.pal.colors[i];
                colors.push_back({std::clamp<uint32_t>(p.r + d, 0, 255), p.g,
                                  std::clamp<uint32_t>(p.b - d, 0, 255)});
            }
        for (const Pixel& p : colors) {
            const int want = brute_nearest(c.pal, p);
            const int r = static_cast<int>(p.r), g = static_cast<int>(p.g),
                      b = static_cast<int>(p.b);
            ASSERT_EQ(nearest_index(search, r, g, b), want)
                << c.name << ": lists, (" << r << "," << g << "," << b << ")";
            ASSERT_EQ(nearest_index_grouped(groups, r, g, b), want)
                << c.name << ": groups, (" << r << "," << g << "," << b << ")";
            ASSERT_EQ(nearest_index_cached(groups, cache, r, g, b), want)
                << c.name << ": cache, (" << r << "," << g << "," << b << ")";
        }
    }
    delete cache;
    delete groups;
    delete search;
}

TEST(ReduceMap, DitherKeepsFlatGreysOnBlackAndWhite) {
    const ReducePalette mono = {2, {{0, 0, 0}, {255, 255, 255}}};
    for (uint32_t grey : {0u, 1u, 64u, 128u, 200u, 254u, 255u}) {
        TestImage img(64, 64, 255);
        for (Pixel& p : img.pixels) p = {grey, grey, grey};
        reduce_map_image(img.rows_view(), 64, 64, &mono, true);
        expect_only_palette_colors(img, mono, "grey " + std::to_string(grey));
        double sum = 0;
        for (const Pixel& p : img.pixels) sum += p.r;
        EXPECT_NEAR(sum / 4096.0, grey, 1.5) << "mean of grey " << grey;
    }
}

TEST(ReduceMap, DitherKeepsLocalMeansInsideThePalettesHull) {
    // The cube's eight corners: every color is a mix of them.
    ReducePalette corners = {0, {}};
    for (uint32_t i = 0; i < 8; i++)
        corners.colors[corners.count++] = {(i & 4) ? 255u : 0u, (i & 2) ? 255u : 0u,
                                           (i & 1) ? 255u : 0u};
    TestImage img = gradient_image(128, 128, 5);
    const TestImage src = img;
    reduce_map_image(img.rows_view(), 128, 128, &corners, true);
    expect_only_palette_colors(img, corners, "corners");
    // 16x16 blocks: their mean may not drift far from the source's.
    double worst = 0;
    for (int by = 0; by < 128; by += 16)
        for (int bx = 0; bx < 128; bx += 16) {
            double have[3] = {0, 0, 0}, want[3] = {0, 0, 0};
            for (int y = by; y < by + 16; y++)
                for (int x = bx; x < bx + 16; x++) {
                    const Pixel &h = img.at(x, y), &w = src.pixels[y * 128 + x];
                    have[0] += h.r, have[1] += h.g, have[2] += h.b;
                    want[0] += w.r, want[1] += w.g, want[2] += w.b;
                }
            for (int c = 0; c < 3; c++) worst = std::max(worst, std::abs(have[c] - want[c]) / 256);
        }
    EXPECT_LT(worst, 8.0) << "largest drift of a 16x16 block's mean sample";
}

TEST(Reduce, TinyImagesAndTwoColors) {
    const std::pair<int, int> sizes[] = {{1, 1}, {1, 7}, {7, 1}, {2, 2}};
    for (auto [cols, rows] : sizes)
        for (bool dither : {false, true}) {
            TestImage img = noise_image(cols, rows, static_cast<uint32_t>(cols * 10 + rows));
            ReducePalette pal;
            reduce_choose_palette(img.rows_view(), cols, rows, 2, true, &pal);
            ASSERT_LE(pal.count, 2);
            reduce_map_image(img.rows_view(), cols, rows, &pal, dither);
            expect_only_palette_colors(img, pal,
                                       std::to_string(cols) + "x" + std::to_string(rows) +
                                           (dither ? " dithered" : ""));
        }
}

TEST(Reduce, RefusesCountsAndSamplesOutOfRange) {
    TestImage img = noise_image(4, 4, 1);
    ReducePalette pal;
    for (int n : {-1, 0, 1, 257})
        EXPECT_EXIT(reduce_choose_palette(img.rows_view(), 4, 4, n, false, &pal),
                    testing::ExitedWithCode(1), "^pcxenc: .*colors")
            << n;
    for (int n : {0, 257}) {
        pal.count = n;
        EXPECT_EXIT(reduce_map_image(img.rows_view(), 4, 4, &pal, false),
                    testing::ExitedWithCode(1), "^pcxenc: a palette of")
            << n;
    }
    // A sample the caller forgot to rescale, in the last row.
    img.at(3, 3) = {0, 60000, 0};
    pal = random_palette(16, 3);
    for (bool dither : {false, true})
        EXPECT_EXIT(reduce_map_image(img.rows_view(), 4, 4, &pal, dither),
                    testing::ExitedWithCode(1), "^pcxenc: a sample in row 4 .* above 255")
            << dither;
}

} // namespace
