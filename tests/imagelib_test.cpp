// Histogram, color index, allocation, input opening and 16-bit output.
#include "imagelib/imagelib.h"
#include "test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Spells the first `count` entries in table order as "r,g,bxN", separated by spaces, so that one
// string comparison checks the colors, their counts and their order together.
std::string colors_of(ColorHistogram h, int count) {
    std::string s;
    for (int i = 0; i < count; i++) {
        const HistogramEntry& e = h[i];
        if (!s.empty()) s += ' ';
        s += std::to_string(e.color.r) + "," + std::to_string(e.color.g) + "," +
             std::to_string(e.color.b) + "x" + std::to_string(e.value);
    }
    return s;
}

// Black first appears at the fifth pixel, after (9,9,9) and (1,2,3), yet must lead the table; the
// other colors keep the order of their first pixel. The counts 2+3+2+1 add up to the 8 pixels.
TEST(Histogram, CountsColorsBlackFirstThenInOrderOfFirstAppearance) {
    TestImage img(4, 2, 255);
    img.at(0, 0) = {9, 9, 9};
    img.at(1, 0) = {9, 9, 9};
    img.at(2, 0) = {1, 2, 3};
    img.at(3, 0) = {9, 9, 9};
    img.at(0, 1) = {0, 0, 0};
    img.at(1, 1) = {3, 2, 1}; // anagram of (1, 2, 3): must not collide
    img.at(2, 1) = {0, 0, 0};
    img.at(3, 1) = {1, 2, 3};
    int count = -1;
    ColorHistogram h = img_compute_histogram(img.rows_view(), 4, 2, 256, &count);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(colors_of(h, count), "0,0,0x2 9,9,9x3 1,2,3x2 3,2,1x1");
    img_free_histogram(h);
}

// With a limit of 256, a picture of exactly 256 colors still gives a table, while 257 gives null,
// which leaves nothing to free.
TEST(Histogram, GivesUpAboveTheLimitAndNotAtIt) {
    for (int colors : {255, 256, 257, 1000}) {
        TestImage img = make_image(40, 40, colors, true, 65535, static_cast<uint32_t>(colors));
        int count = -1;
        ColorHistogram h = img_compute_histogram(img.rows_view(), 40, 40, 256, &count);
        if (colors <= 256) {
            ASSERT_NE(h, nullptr) << colors;
            EXPECT_EQ(count, colors);
            // Each pixel must be counted once, so the entries add up to 40 x 40 = 1600.
            int64_t total = 0;
            for (int i = 0; i < count; i++) total += h[i].value;
            EXPECT_EQ(total, 1600);
            img_free_histogram(h);
        } else {
            EXPECT_EQ(h, nullptr) << colors;
        }
    }
}

// An absent black goes in at the front with a count of 0; a black already there keeps its place
// and its count, as the second case shows.
TEST(Histogram, InsertAddsAbsentColorsOnlyWhileThereIsRoom) {
    struct Case {
        std::vector<Pixel> colors;
        const char* want;
    };
    const Pixel black = {0, 0, 0};
    const Case cases[] = {
        {{{5, 5, 5}, {6, 6, 6}}, "0,0,0x0 5,5,5x1 6,6,6x1"}, // inserted first, rest moved up
        {{{5, 5, 5}, {0, 0, 0}}, "5,5,5x1 0,0,0x1"},         // present: not added again
        {{}, "0,0,0x0"},
    };
    for (const Case& c : cases) {
        // The table has its full 256 slots from the start, because the insert moves entries up in
        // place; `count` says how many are in use.
        std::vector<HistogramEntry> h(256);
        int count = 0;
        for (const Pixel& p : c.colors) h[static_cast<size_t>(count++)] = {p, 1};
        img_histogram_insert(h.data(), &count, 256, &black, 0, 0);
        EXPECT_EQ(colors_of(h.data(), count), c.want);
    }
    // Full: nothing changes.
    std::vector<HistogramEntry> full(256);
    // The colors run from (1,0,0) to (256,0,0), so black is absent and only the lack of room can
    // stop the insert. A first entry still at red 1 shows that nothing moved.
    for (uint32_t i = 0; i < 256; i++) full[i] = {{i + 1, 0, 0}, 1};
    int count = 256;
    img_histogram_insert(full.data(), &count, 256, &black, 0, 0);
    EXPECT_EQ(count, 256);
    EXPECT_EQ(full[0].color.r, 1u);
}

TEST(ColorIndex, FindsEveryPositionAndMissesAbsentColors) {
    TestImage img = make_image(64, 64, 256, false, 65535, 99);
    int count = 0;
    ColorHistogram h = img_compute_histogram(img.rows_view(), 64, 64, 256, &count);
    ASSERT_EQ(count, 256);
    // The lookups below need the colors after the histogram is freed, so they are copied out
    // first.
    std::vector<HistogramEntry> copy(h, h + count);
    ColorIndex* index = img_histogram_to_index(h, count);
    img_free_histogram(h); // the index must not need it
    for (int i = 0; i < count; i++)
        EXPECT_EQ(img_lookup_index(index, &copy[static_cast<size_t>(i)].color), i);
    Pixel absent = {0, 0, 0};
    EXPECT_EQ(img_lookup_index(index, &absent), -1);
}

// 0x1234 comes out as 34 12; the negative values as their two's complement, -1 as FF FF and -32768
// (0x8000) as 00 80.
TEST(WriteLe16, LowByteFirst) {
    std::vector<uint8_t> have = capture_stdout([] {
        EXPECT_EQ(img_write_le16(stdout, 0x1234), 0);
        EXPECT_EQ(img_write_le16(stdout, -1), 0);
        EXPECT_EQ(img_write_le16(stdout, INT16_MIN), 0);
    });
    EXPECT_EQ(to_hex(have), "34 12 FF FF 00 80");
}

// Each call ends the process, so it runs in a child, whose exit code and standard error are
// checked.
TEST(AllocRowDeathTest, OverflowAndExhaustionAreFatal) {
    // The byte size, count times element size, does not fit in size_t, so this must be caught
    // before anything is allocated.
    EXPECT_EXIT(img_alloc_row(INT32_MAX, SIZE_MAX / 2), testing::ExitedWithCode(1),
                "^pcxenc: allocation of 2147483647 elements overflows\n");
    // About 2^61 bytes fit in a 64-bit size_t, so the overflow check passes and the allocation
    // itself has to fail.
    EXPECT_EXIT(img_alloc_row(INT32_MAX, size_t{1} << 30), testing::ExitedWithCode(1),
                "pcxenc: out of memory allocating a row of 2147483647 elements\n");
}

TEST(OpenInputDeathTest, FailuresNameThePathAndTheReason) {
    std::string dir = write_temp_file("probe", "");
    // Cutting off the file name leaves the temporary directory, used below both as the parent of a
    // missing file and as a path that is no regular file.
    dir = dir.substr(0, dir.rfind('/'));
    EXPECT_EXIT(img_open_input((dir + "/no-such-file.ppm").c_str()), testing::ExitedWithCode(1),
                "^pcxenc: cannot open '.*/no-such-file.ppm': No such file or directory\n");
    // On Linux fopen can open a directory for reading and only the reads fail, so the refusal has
    // to come from an explicit check at opening.
    EXPECT_EXIT(img_open_input(dir.c_str()), testing::ExitedWithCode(1),
                "^pcxenc: cannot open '.*': Is a directory\n");
    // The content is a complete one-pixel PPM, so only the permissions can cause the refusal.
    std::string locked = write_temp_file("locked.ppm", "P3 1 1 1 0 0 0");
    chmod(locked.c_str(), 0);
    // Root reads any file: drop to an unprivileged user inside the child
    // (the effective user only, so that the child can remove its temporary
    // directory at exit as root again).
    EXPECT_EXIT(
        {
            if (geteuid() == 0 && seteuid(65534) != 0) abort();
            img_open_input(locked.c_str());
        },
        testing::ExitedWithCode(1), "^pcxenc: cannot open '.*locked.ppm': Permission denied\n");
}

TEST(OpenInput, DashIsStandardInput) { EXPECT_EQ(img_open_input("-"), stdin); }

} // namespace
