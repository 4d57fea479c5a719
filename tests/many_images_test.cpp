// Thousands of seeded random images through the whole conversion, read
// back by the test decoder: every pixel, and the layout the color count
// asks for, across every layout boundary.
#include "driver/convert.h"
#include "imagelib/testing.h"
#include "pcx/pcx_writer.h"
#include "pcx_reader.h"
#include "reduce/reduce.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

namespace {

const int IMAGES = 10000;

TEST(ManyImages, RoundTripAcrossEveryLayoutBoundary) {
    // Notices by the thousand would drown the log.
    img_set_quiet(true);

    const int boundaries[] = {1, 2, 3, 4, 5, 8, 9, 16, 17, 256, 257};
    const uint32_t maxvals[] = {1, 2, 3, 15, 100, 255, 256, 1000, 65535};
    SplitMix rng{42};
    std::map<std::pair<int, int>, int> per_layout; // {bits per pixel, planes} -> images
    for (int i = 0; i < IMAGES; i++) {
        int colors = boundaries[rng.below(11)];
        bool with_black = rng.below(2) == 0;
        uint32_t maxval = maxvals[rng.below(9)];
        // Enough distinct colors must exist: (maxval + 1)^3, black among them.
        while (static_cast<uint64_t>(maxval + 1) * (maxval + 1) * (maxval + 1) <
               static_cast<uint64_t>(colors) + (with_black ? 0 : 1))
            maxval = maxval * 2 + 1;
        int cols = rng.below(4) == 0 ? 1 : 1 + static_cast<int>(rng.below(40));
        int rows = 1 + static_cast<int>(rng.below(6));
        if (cols * rows < colors) rows = (colors + cols - 1) / cols;
        CommandLine cl = {};
        cl.input_filespec = "-";
        cl.packed = rng.below(2);
        cl.truecolor = rng.below(10) == 0;
        cl.xpos = static_cast<int32_t>(rng.below(100));
        cl.ypos = static_cast<int32_t>(rng.below(100));
        // One image in eight asks for at most N colors.
        if (!cl.truecolor && rng.below(8) == 0) {
            cl.colors_given = 1;
            cl.colors = std::max(2, boundaries[rng.below(10)]);
            cl.nodither = rng.below(2);
        }

        TestImage img =
            make_image(cols, rows, colors, with_black, maxval, static_cast<uint32_t>(rng.next()));
        int counted = colors < 256 && !with_black ? colors + 1 : colors;
        bool reduced = cl.colors_given && counted > cl.colors;
        // The conversion leaves palette indices where the pixels were. What
        // the file must show of a reduced image: the reduction's own result
        // on a copy, samples rescaled to 0..255 as the conversion does.
        TestImage mapped = img;
        if (reduced) {
            for (Pixel& p : mapped.pixels)
                p = {pcx_scale_sample(p.r, maxval), pcx_scale_sample(p.g, maxval),
                     pcx_scale_sample(p.b, maxval)};
            ReducePalette pal;
            reduce_choose_palette(mapped.rows_view(), cols, rows, cl.colors, !cl.nodither, &pal);
            reduce_map_image(mapped.rows_view(), cols, rows, &pal, !cl.nodither);
        }
        PixelRows px = img.rows_view();
        std::vector<uint8_t> file =
            capture_stdout([&] { convert_image(&cl, px, cols, rows, maxval, nullptr); });

        std::string what = "image " + std::to_string(i) + ": " + std::to_string(colors) +
                           " colors" + (with_black ? " with black, " : ", ") +
                           std::to_string(cols) + "x" + std::to_string(rows) + ", maxval " +
                           std::to_string(maxval) + (cl.packed ? ", packed" : "") +
                           (cl.truecolor ? ", 24bit" : "") +
                           (cl.colors_given ? ", -colors " + std::to_string(cl.colors) : "");
        DecodedPcx d = decode_pcx(file);
        ASSERT_EQ(d.error, "") << what;
        if (reduced) {
            // The file holds the reduced image, with samples 0..255, in
            // the layout of N colors whatever number the mapping used.
            img = mapped;
            img.maxval = 255;
            std::set<std::tuple<uint32_t, uint32_t, uint32_t>> now;
            for (const Pixel& p : img.pixels) now.insert({p.r, p.g, p.b});
            with_black = now.count({0, 0, 0}) > 0;
            colors = static_cast<int>(now.size());
            // At most N colors; with N = 2, black among them.
            ASSERT_LE(cl.colors == 2 && !with_black ? colors + 1 : colors, cl.colors) << what;
        }
        Layout want =
            reduced
                ? expected_layout(static_cast<size_t>(cl.colors), true, false, cl.packed)
                : expected_layout(static_cast<size_t>(colors), with_black, cl.truecolor, cl.packed);
        ASSERT_EQ(d.bits_per_pixel, want.bits_per_pixel) << what;
        ASSERT_EQ(d.planes, want.planes) << what;
        ASSERT_EQ(d.rgb, expected_rgb(img)) << what;
        per_layout[{d.bits_per_pixel, d.planes}]++;
        img_release_all(); // the palette and index each conversion keeps
    }
    // Every layout was reached: 1 to 4 bit planes, packed 2 and 4 bits, 8-bit, 24-bit.
    const std::pair<int, int> layouts[] = {{1, 1}, {1, 2}, {1, 3}, {1, 4},
                                           {2, 1}, {4, 1}, {8, 1}, {8, 3}};
    for (const auto& l : layouts)
        EXPECT_GT(per_layout[l], 20) << l.first << " bits, " << l.second << " planes";
}

} // namespace
