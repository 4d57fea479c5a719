// Output stability: a fixed corpus, converted by the built program, must
// give the same bytes as when the checksums below were recorded. Any
// change to the output, however harmless it looks, fails here.
//
// To print the current checksums after an intended change of output:
//   PCXENC_PRINT_CHECKSUMS=1 ./pcxenc_tests --gtest_filter='Golden*'
#include "pcx_reader.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

enum Kind { P3, P6, P5, P4 };

struct GoldenCase {
    const char* name;
    Kind kind;
    int cols, rows;
    uint32_t maxval;
    uint32_t colors; // palette size to draw from; 0: every pixel random
    uint64_t seed;
    std::vector<std::string> options;
    const char* checksum; // FNV-1a 64 of the output, hex
};

std::string make_input(const GoldenCase& c) {
    SplitMix rng{c.seed};
    std::vector<Pixel> palette;
    for (uint32_t i = 0; i < c.colors; i++)
        palette.push_back(
            {rng.below(c.maxval + 1), rng.below(c.maxval + 1), rng.below(c.maxval + 1)});
    TestImage img(c.cols, c.rows, c.maxval);
    Pixel current = {0, 0, 0};
    bool first = true;
    for (Pixel& p : img.pixels) {
        if (c.colors == 0) {
            p = {rng.below(c.maxval + 1), rng.below(c.maxval + 1), rng.below(c.maxval + 1)};
        } else {
            // Runs of one color, as in drawings, so that the encoder's runs get exercised.
            if (first || rng.below(4) == 0) current = palette[rng.below(c.colors)];
            first = false;
            p = current;
        }
        if (c.kind == P5 || c.kind == P4) p.g = p.b = p.r;
        if (c.kind == P4) p.r = p.g = p.b = p.r & 1;
    }
    if (c.kind == P3) return to_ppm_plain(img);
    if (c.kind == P6) return to_ppm_raw(img);
    std::string s = std::string(c.kind == P5 ? "P5\n" : "P4\n") + std::to_string(c.cols) + " " +
                    std::to_string(c.rows) + "\n";
    if (c.kind == P5) s += std::to_string(c.maxval) + "\n";
    for (int y = 0; y < c.rows; y++) {
        if (c.kind == P5) {
            for (int x = 0; x < c.cols; x++) {
                uint32_t v = img.at(x, y).r;
                if (c.maxval > 255) s += static_cast<char>(v >> 8);
                s += static_cast<char>(v & 0xFF);
            }
        } else {
            for (int x = 0; x < c.cols; x += 8) {
                unsigned byte = 0;
                for (int k = 0; k < 8 && x + k < c.cols; k++)
                    byte |= (img.at(x + k, y).r ? 0u : 1u) << (7 - k); // 1 is black
                s += static_cast<char>(byte);
            }
        }
    }
    return s;
}

std::string fnv1a(const std::string& data) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char ch : data) h = (h ^ ch) * 0x100000001B3ull;
    char buf[17];
    snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

const GoldenCase GOLDEN_CASES[] = {
    {"photo, 24-bit road", P6, 301, 203, 255, 0, 1, {}, "f0d283914af4a340"},
    {"photo, plain input", P3, 97, 61, 255, 0, 2, {}, "f8b83db83431d218"},
    {"photo, 16-bit", P6, 120, 80, 65535, 0, 3, {}, "13cc46ae5730deae"},
    {"photo, maxval 1000, positioned",
     P6,
     77,
     33,
     1000,
     0,
     4,
     {"-xpos", "-300", "-ypos", "32768"},
     "cb410114d38bc20a"},
    {"200 colors, 8-bit road", P6, 333, 111, 255, 200, 5, {}, "e0ffc492e111a38e"},
    {"256 colors, 8-bit road", P6, 256, 64, 255, 256, 6, {}, "ba56c9c240454da4"},
    {"40 colors, plain, maxval 15", P3, 63, 40, 15, 40, 7, {}, "44f40f4ac99ded78"},
    {"2 colors", P6, 129, 50, 255, 2, 8, {}, "6b1035cb6cd4f931"},
    {"3 colors", P6, 65, 31, 255, 3, 9, {}, "89b38296cba8a63e"},
    {"7 colors", P6, 66, 31, 255, 7, 10, {}, "e43911a1b4c1aa9e"},
    {"12 colors", P6, 67, 31, 255, 12, 11, {}, "2828e2d8df6e83a0"},
    {"3 colors, packed", P6, 65, 31, 255, 3, 9, {"-packed"}, "f4aa00b6286febfd"},
    {"7 colors, packed", P6, 66, 31, 255, 7, 10, {"-packed"}, "2a8fbd2a6b0c6bfc"},
    {"12 colors, packed", P6, 67, 31, 255, 12, 11, {"-packed"}, "e04201ce9b1e730b"},
    {"12 colors, 24-bit", P6, 67, 31, 255, 12, 11, {"-24bit"}, "9d00de8702760cc3"},
    {"grey, 8-bit", P5, 200, 100, 255, 0, 12, {}, "8dd07f417f8f1f05"},
    {"grey, 16-bit, 9 levels", P5, 99, 50, 4000, 9, 13, {}, "18c76b9dcebd4329"},
    {"bitmap", P4, 203, 77, 1, 2, 14, {}, "5d65fa9c0f07adc0"},
    {"bitmap, packed", P4, 203, 77, 1, 2, 14, {"-packed"}, "5d65fa9c0f07adc0"},
    {"one pixel", P6, 1, 1, 255, 1, 15, {}, "b34b9b442219f7c5"},
    {"one column, 24-bit", P6, 1, 300, 255, 0, 16, {}, "b5cc33bf4538dcf0"},
};

TEST(Golden, OutputIsByteForByteUnchanged) {
    bool print = getenv("PCXENC_PRINT_CHECKSUMS") != nullptr;
    for (const GoldenCase& c : GOLDEN_CASES) {
        std::vector<std::string> args = c.options;
        args.push_back("-quiet");
        RunResult r = run_pcxenc(args, make_input(c));
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(decode_pcx(bytes_of(r.out)).error, "") << c.name;
        std::string have = fnv1a(r.out);
        if (print) printf("%-32s %s\n", c.name, have.c_str());
        EXPECT_EQ(have, c.checksum) << c.name;
    }
}

} // namespace
