// One normal run of each road under valgrind's memcheck: no invalid access,
// no use of uninitialised memory, no leak: the blocks kept for the life of the process must stay
// reachable.
#include "test_support.h"

#include <gtest/gtest.h>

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

} // namespace
