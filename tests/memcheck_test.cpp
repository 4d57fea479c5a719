// One normal run of each road under valgrind's memcheck: no invalid access,
// no use of uninitialised memory, no leak: the blocks kept for the life of the process must stay
// reachable.
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace {

TEST(Memcheck, EachRoadRunsClean) {
#ifdef PCXENC_SANITIZED
    GTEST_SKIP() << "valgrind cannot run a sanitized binary; the release suite runs this test";
#endif
    struct Case {
        const char* name;
        int colors;
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {"bit planes", 6, {}},
        {"packed", 6, {"-packed"}},
        {"8-bit", 90, {}},
        {"24-bit, too many colors", 400, {}},
        {"24-bit on request", 3, {"-24bit"}},
    };
    for (const Case& c : cases) {
        std::string input = write_temp_file(
            "memcheck.ppm", to_ppm_raw(make_image(37, 29, c.colors, false, 1000, 8)));
        std::vector<std::string> argv = {"valgrind",
                                         "-q",
                                         "--error-exitcode=99",
                                         "--leak-check=full",
                                         "--errors-for-leak-kinds=definite",
                                         PCXENC_BINARY,
                                         "-quiet"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back(input);
        RunResult r = run_program(argv);
        EXPECT_EQ(r.status, 0) << c.name << ":\n" << r.err;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_GT(r.out.size(), 128u) << c.name;
    }
}

// Each decoder, read whole and refused part way: the libraries' state must
// be released on the error path too (valgrind's own status, 99, would say
// otherwise).
TEST(Memcheck, EachDecoderRunsClean) {
#ifdef PCXENC_SANITIZED
    GTEST_SKIP() << "valgrind cannot run a sanitized binary; the release suite runs this test";
#endif
    struct Case {
        const char* seed; // in the reader's fuzz corpus
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {"seed_rgba8_adam7.png", {}},
        {"seed_grey16.png", {}},
        {"seed_palette4_trns.png", {}},         // the palette kept
        {"seed_palette4_trns.png", {"-24bit"}}, // treated as colors
        {"seed_gif89a_local_interlaced.gif", {}},
        {"seed_gif87a_offset.gif", {"-colors", "4"}},
        {"seed_baseline.jpg", {}},
        {"seed_progressive_grey.jpg", {}},
    };
    for (const Case& c : cases) {
        std::ifstream f(std::string(PCXENC_SOURCE_DIR "/tests/fuzz/corpus/pixmap/") + c.seed,
                        std::ios::binary);
        std::stringstream bytes;
        bytes << f.rdbuf();
        std::string file = bytes.str();
        ASSERT_FALSE(file.empty()) << c.seed;
        for (bool whole : {true, false}) {
            std::string input =
                write_temp_file("memcheck.in", whole ? file : file.substr(0, file.size() * 2 / 3));
            std::vector<std::string> argv = {"valgrind", "-q", "--error-exitcode=99",
                                             "--leak-check=full",
                                             "--errors-for-leak-kinds=definite",
                                             // A refusal ends the process from inside the
                                             // decoder, its reader held by a pointer past the
                                             // block's header: "possibly lost".
                                             "--show-leak-kinds=definite", PCXENC_BINARY, "-quiet"};
            argv.insert(argv.end(), c.options.begin(), c.options.end());
            argv.push_back(input);
            RunResult r = run_program(argv);
            std::string what = std::string(c.seed) + (whole ? "" : ", cut");
            EXPECT_EQ(r.status, whole ? 0 : 1) << what << ":\n" << r.err;
            // Refused: its one line, and nothing from valgrind.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), whole ? 0 : 1) << what << ":\n"
                                                                                   << r.err;
        }
    }
}

} // namespace
