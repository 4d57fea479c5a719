// The PCX header, the run-length encoder and the write-failure paths.
#include "imagelib/testing.h"
#include "pcx/pcx_writer.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

struct HeaderCase {
    const char* name;
    int cols, rows, bpp, planes, xpos, ypos;
    bool with_palette;
    const char* want; // hex, see from_hex
};

const HeaderCase HEADER_CASES[] = {
    {"100x50 truecolor", 100, 50, 8, 3, 0, 0, false,
     "0A 05 01 08 00 00 00 00 63 00 31 00 64 00 32 00 00x48 00 03 64 00 01 00 00x58"},
    {"9 wide at 1 bit", 9, 1, 1, 1, 0, 0, false,
     "0A 05 01 01 00 00 00 00 08 00 00 00 09 00 01 00 00x48 00 01 02 00 01 00 00x58"},
    {"9 wide at 4 bits: 5 bytes, not rounded to even", 9, 1, 4, 1, 0, 0, false,
     "0A 05 01 04 00 00 00 00 08 00 00 00 09 00 01 00 00x48 00 01 05 00 01 00 00x58"},
    {"negative xpos", 10, 2, 8, 1, -1, 7, false,
     "0A 05 01 08 FF FF 07 00 08 00 08 00 0A 00 02 00 00x48 00 01 0A 00 01 00 00x58"},
    {"corner wraps past 16 bits", 2, 1, 8, 1, 32768, -32767, false,
     "0A 05 01 08 00 80 01 80 01 80 01 80 02 00 01 00 00x48 00 01 02 00 01 00 00x58"},
    {"widest image: 65535 reads back as FF FF", 65535, 1, 8, 1, 0, 0, false,
     "0A 05 01 08 00 00 00 00 FE FF 00 00 FF FF 01 00 00x48 00 01 FF FF 01 00 00x58"},
    {"header palette, entries 0 to 15", 3, 1, 1, 2, 0, 0, true,
     "0A 05 01 01 00 00 00 00 02 00 00 00 03 00 01 00 "
     "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 "
     "18 19 1A 1B 1C 1D 1E 1F 20 21 22 23 24 25 26 27 28 29 2A 2B 2C 2D 2E 2F "
     "00 02 01 00 01 00 00x58"},
};

TEST(PcxHeader, BytesForEachCase) {
    Palette palette;
    for (int i = 0; i < PALETTE_SIZE; i++)
        palette.entries[i] = {3 * i, 3 * i + 1, 3 * i + 2}; // entries past 15 must not appear
    for (const HeaderCase& c : HEADER_CASES) {
        std::vector<uint8_t> have = capture_stdout([&] {
            write_pcx_header(stdout, c.cols, c.rows, c.bpp, c.planes,
                             c.with_palette ? &palette : nullptr, c.xpos, c.ypos);
        });
        std::vector<uint8_t> want = from_hex(c.want);
        ASSERT_EQ(want.size(), 128u) << c.name;
        EXPECT_EQ(to_hex(have), to_hex(want)) << c.name;
    }
}

struct RowCase {
    const char* input;
    const char* want;
};

const RowCase ROW_CASES[] = {
    {"05 05 05", "C3 05"},
    {"05", "05"},
    {"BF", "BF"},
    {"C0", "C1 C0"},
    {"C0 C0", "C2 C0"},
    {"FF", "C1 FF"},
    {"05 06", "05 06"},
    {"05 05 06 06 06", "C2 05 C3 06"},
    {"07x63", "FF 07"},
    {"07x64", "FF 07 07"},
    {"D0x64", "FF D0 C1 D0"},
    {"00x126", "FF 00 FF 00"},
    {"00x127", "FF 00 FF 00 00"},
    {"01 C5 01", "01 C1 C5 01"},
};

TEST(PcxRow, RunLengthTable) {
    for (const RowCase& c : ROW_CASES) {
        std::vector<uint8_t> in = from_hex(c.input);
        std::vector<uint8_t> have = capture_stdout(
            [&] { write_pcx_row(stdout, in.data(), static_cast<int64_t>(in.size())); });
        EXPECT_EQ(to_hex(have), to_hex(from_hex(c.want))) << "input " << c.input;
    }
}

TEST(PcxRow, RunsStopAtTheGivenLength) {
    // The bytes past `length` equal the last one; a run must not take them.
    std::vector<uint8_t> in = from_hex("09 09 09 09");
    std::vector<uint8_t> have = capture_stdout([&] { write_pcx_row(stdout, in.data(), 2); });
    EXPECT_EQ(to_hex(have), "C2 09");
    have = capture_stdout([&] { write_pcx_row(stdout, in.data(), 0); });
    EXPECT_TRUE(have.empty());
}

// The encoding written from the format's rules alone: each run is the
// longest stretch of one value from here, at most 63 bytes and never past
// the row's end; it takes a count byte 0xC0 + length and the value, except a
// single byte below 0xC0, which stands for itself.
std::vector<uint8_t> reference_rle(const uint8_t* row, size_t n) {
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < n) {
        size_t len = 1;
        while (i + len < n && row[i + len] == row[i] && len < 63) len++;
        if (len > 1 || row[i] >= 0xC0) out.push_back(static_cast<uint8_t>(0xC0 + len));
        out.push_back(row[i]);
        i += len;
    }
    return out;
}

// A row of `n` bytes made of runs: lengths mostly short, some around the
// 63-byte limit and some long; values from a few near the 0xC0 boundary or
// any byte. `style` picks all-literal, all-count-byte or mixed rows.
std::vector<uint8_t> random_row(SplitMix& rng, size_t n, int style) {
    static const uint8_t EDGE_VALUES[] = {0x00, 0x3F, 0xBF, 0xC0, 0xC1, 0xFF};
    std::vector<uint8_t> row;
    while (row.size() < n) {
        size_t len;
        switch (rng.below(6)) {
        case 0:
            len = 1;
            break;
        case 1:
            len = 2 + rng.below(3);
            break;
        case 2:
            len = 60 + rng.below(8);
            break; // around one count byte's limit
        case 3:
            len = 124 + rng.below(6);
            break; // around two
        case 4:
            len = 1 + rng.below(20);
            break;
        default:
            len = 1 + rng.below(400);
            break;
        }
        uint8_t v = rng.below(2) ? EDGE_VALUES[rng.below(6)] : static_cast<uint8_t>(rng.below(256));
        if (style == 0) len = 1, v = static_cast<uint8_t>(rng.below(0xC0));        // literals
        if (style == 1) len = 1, v = static_cast<uint8_t>(0xC0 + rng.below(0x40)); // all counted
        // Runs of one byte may still merge with their neighbours; that is
        // part of the test.
        for (size_t k = 0; k < len && row.size() < n; k++) row.push_back(v);
    }
    return row;
}

TEST(PcxRow, MatchesTheRulesOnRandomRows) {
    SplitMix rng{20261215};
    for (int t = 0; t < 1500; t++) {
        size_t n = t < 300 ? 1 + t / 6 : 1 + rng.below(10000);
        int style = static_cast<int>(rng.below(8)); // 0 and 1 special, the rest mixed
        std::vector<uint8_t> row = random_row(rng, n, style);
        // Bytes past the end repeat the last one, which no run may take;
        // or there are none, so that a read past the end shows under the
        // sanitizers and memcheck. The row starts at a varied offset from
        // the block's alignment.
        size_t offset = rng.below(16);
        size_t guard = t % 2 ? 40 : 0;
        std::vector<uint8_t> block(offset + n + guard, row.back());
        std::copy(row.begin(), row.end(), block.begin() + static_cast<long>(offset));
        std::vector<uint8_t> have = capture_stdout(
            [&] { write_pcx_row(stdout, block.data() + offset, static_cast<int64_t>(n)); });
        std::vector<uint8_t> want = reference_rle(row.data(), n);
        ASSERT_EQ(to_hex(have), to_hex(want))
            << "row " << t << ", " << n << " bytes, style " << style;
        // The encoder into memory, on both of its roads where the processor
        // has the AVX-512 byte instructions (else twice on the one road).
        for (bool wide : {true, false}) {
            pcx_set_avx512_bytes(wide);
            std::vector<uint8_t> out(2 * n + PCX_ENCODE_SLACK);
            int64_t stored =
                pcx_encode_row(block.data() + offset, static_cast<int64_t>(n), out.data());
            out.resize(static_cast<size_t>(stored));
            ASSERT_EQ(to_hex(out), to_hex(want)) << "row " << t << ", " << n << " bytes, style "
                                                 << style << (wide ? "" : ", narrow road");
        }
        pcx_set_avx512_bytes(true);
    }
}

// A stream that takes `budget` bytes and then reports a failure on each
// write. Unbuffered, so the failure shows at the byte that crosses it.
FILE* failing_stream(size_t budget) {
    static size_t left;
    left = budget;
    cookie_io_functions_t io = {};
    io.write = [](void*, const char*, size_t size) -> ssize_t {
        if (left == 0) return 0;
        size_t n = size < left ? size : left;
        left -= n;
        return static_cast<ssize_t>(n);
    };
    FILE* f = fopencookie(nullptr, "w", io);
    setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

struct FailureCase {
    size_t budget; // header bytes that go through before the failure
    const char* want;
};

const FailureCase FAILURE_CASES[] = {
    {0, "pcxenc: Error writing byte to output file\\.\n"},
    {3, "pcxenc: Error writing byte to output file\\.\n"},
    {4, "pcxenc: Error writing integer to output file\n"},   // Xmin, low byte
    {5, "pcxenc: Error writing integer to output file\n"},   // Xmin, high byte
    {16, "pcxenc: Error writing byte to output file\\.\n"},  // first palette byte
    {66, "pcxenc: Error writing integer to output file\n"},  // bytes per line
    {127, "pcxenc: Error writing byte to output file\\.\n"}, // last filler byte
};

TEST(PcxOutputDeathTest, HeaderWriteFailureIsFatalAtTheFailingByte) {
    for (const FailureCase& c : FAILURE_CASES) {
        EXPECT_EXIT(write_pcx_header(failing_stream(c.budget), 4, 4, 8, 3, nullptr, 0, 0),
                    testing::ExitedWithCode(1), c.want)
            << "budget " << c.budget;
    }
}

TEST(PcxOutputDeathTest, RowWriteFailureIsFatal) {
    const unsigned char row[] = {1, 2, 3};
    EXPECT_EXIT(write_pcx_row(failing_stream(2), row, 3), testing::ExitedWithCode(1),
                "Error writing byte to output file\\.");
}

} // namespace
