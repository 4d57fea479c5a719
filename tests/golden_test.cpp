// Output stability: a fixed corpus, converted by the built program, must
// give the bytes of the files in tests/golden/, written by the program when
// the corpus was recorded. Any change to the output, however harmless it
// looks, fails here, and the failure shows where the bytes part and the
// headers of both files.
//
// To rewrite the files after an intended change of output, then review
// them with `git diff --stat tests/golden`:
//   PCXENC_UPDATE_GOLDEN=1 ./pcxenc_tests --gtest_filter='Golden*'
#include "pcx_reader.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

struct GoldenCase {
    const char* name; // also names the file: tests/golden/<name, in dashes>.pcx
    PpmKind kind;
    int cols, rows;
    uint32_t maxval;
    uint32_t colors; // palette size to draw from; 0: every pixel random
    uint64_t seed;
    std::vector<std::string> options;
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
        if (c.kind == PGM_RAW || c.kind == PBM_RAW) p.g = p.b = p.r;
        if (c.kind == PBM_RAW) p.r = p.g = p.b = p.r & 1;
    }
    return to_ppm(c.kind, img, c.kind == PPM_PLAIN ? "plain" : nullptr);
}

const GoldenCase GOLDEN_CASES[] = {
    {"photo, 24-bit road", PPM_RAW, 301, 203, 255, 0, 1, {}},
    {"photo, plain input", PPM_PLAIN, 97, 61, 255, 0, 2, {}},
    {"photo, 16-bit", PPM_RAW, 120, 80, 65535, 0, 3, {}},
    {"photo, maxval 1000, positioned",
     PPM_RAW,
     77,
     33,
     1000,
     0,
     4,
     {"-xpos", "-300", "-ypos", "32768"}},
    {"200 colors, 8-bit road", PPM_RAW, 333, 111, 255, 200, 5, {}},
    {"256 colors, 8-bit road", PPM_RAW, 256, 64, 255, 256, 6, {}},
    {"40 colors, plain, maxval 15", PPM_PLAIN, 63, 40, 15, 40, 7, {}},
    {"2 colors", PPM_RAW, 129, 50, 255, 2, 8, {}},
    {"3 colors", PPM_RAW, 65, 31, 255, 3, 9, {}},
    {"7 colors", PPM_RAW, 66, 31, 255, 7, 10, {}},
    {"12 colors", PPM_RAW, 67, 31, 255, 12, 11, {}},
    {"3 colors, packed", PPM_RAW, 65, 31, 255, 3, 9, {"-packed"}},
    {"7 colors, packed", PPM_RAW, 66, 31, 255, 7, 10, {"-packed"}},
    {"12 colors, packed", PPM_RAW, 67, 31, 255, 12, 11, {"-packed"}},
    {"12 colors, 24-bit", PPM_RAW, 67, 31, 255, 12, 11, {"-24bit"}},
    {"grey, 8-bit", PGM_RAW, 200, 100, 255, 0, 12, {}},
    {"grey, 16-bit, 9 levels", PGM_RAW, 99, 50, 4000, 9, 13, {}},
    {"bitmap", PBM_RAW, 203, 77, 1, 2, 14, {}},
    {"bitmap, packed", PBM_RAW, 203, 77, 1, 2, 14, {"-packed"}},
    {"one pixel", PPM_RAW, 1, 1, 255, 1, 15, {}},
    {"one column, 24-bit", PPM_RAW, 1, 300, 255, 0, 16, {}},
};

// "photo, 24-bit road" -> ".../golden/photo-24-bit-road.pcx"
std::string golden_path(const char* name) {
    std::string file;
    for (const char* p = name; *p; p++) {
        if (isalnum(static_cast<unsigned char>(*p)))
            file += static_cast<char>(tolower(static_cast<unsigned char>(*p)));
        else if (!file.empty() && file.back() != '-')
            file += '-';
    }
    return std::string(PCXENC_GOLDEN_DIR) + "/" + file + ".pcx";
}

// The header fields of a PCX file, as the test decoder reads them.
std::string header_of(const std::string& file) {
    DecodedPcx d = decode_pcx(bytes_of(file));
    std::string s = std::to_string(file.size()) + " bytes";
    if (file.size() < 128) return s + " (no header)";
    s += ", " + std::to_string(d.cols) + "x" + std::to_string(d.rows) + ", " +
         std::to_string(d.bits_per_pixel) + " bits per pixel, " + std::to_string(d.planes) +
         " planes, " + std::to_string(d.bytes_per_line) + " bytes per line, corners (" +
         std::to_string(d.xmin) + ", " + std::to_string(d.ymin) + ") to (" +
         std::to_string(d.xmax) + ", " + std::to_string(d.ymax) + ")";
    if (!d.error.empty()) s += "; the decoder refuses it: " + d.error;
    return s;
}

TEST(Golden, OutputIsByteForByteUnchanged) {
    bool update = getenv("PCXENC_UPDATE_GOLDEN") != nullptr;
    for (const GoldenCase& c : GOLDEN_CASES) {
        std::vector<std::string> args = c.options;
        args.push_back("-quiet");
        RunResult r = run_pcxenc(args, make_input(c));
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(decode_pcx(bytes_of(r.out)).error, "") << c.name;
        std::string path = golden_path(c.name);
        if (update) {
            std::ofstream(path, std::ios::binary) << r.out;
            continue;
        }
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in) << c.name << ": cannot read " << path;
        std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (r.out == want) continue;
        size_t at = 0;
        while (at < r.out.size() && at < want.size() && r.out[at] == want[at]) at++;
        ADD_FAILURE() << c.name << ": the output differs from " << path << " first at byte " << at
                      << "\n  have: " << header_of(r.out) << "\n  want: " << header_of(want);
    }
}

} // namespace
