// Runs of the built program: output bytes, notices, errors and exit status.
#include "pcx_reader.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// These strings are compared with the whole of standard error, so the double space and the final
// newlines count. Tests join them in the order in which the program must print them.
const char NOTICE_COUNTING[] = "pcxenc: computing colormap...\n";
const char NOTICE_TOO_MANY[] = "pcxenc: too many colors - writing a 24bit PCX file\n"
                               "pcxenc: if you want a non-24bit file,  a 'huecut 256'\n";
const char NOTICE_MAXVAL[] = "pcxenc: maxval is not 255 - automatically rescaling colors\n";

// Only the middle row is painted; the other ten pixels keep the black a new TestImage starts with.
// That makes exactly two colors, the count the first test expects in its notice.
TestImage two_colors() {
    TestImage img(5, 3, 255);
    for (int x = 0; x < 5; x++) img.at(x, 1) = {200, 10, 10};
    return img;
}

TEST(Cli, FileStdinAndDashGiveTheSameBytes) {
    TestImage img = two_colors();
    std::string ppm = to_ppm_raw(img);
    std::string path = write_temp_file("two.ppm", ppm);
    RunResult from_file = run_pcxenc({path});
    RunResult from_stdin = run_pcxenc({}, ppm);
    RunResult from_dash = run_pcxenc({"-"}, ppm);
    // Only the file run is decoded. The other two are then compared with it byte for byte, so its
    // decoded pixels vouch for all three ways of input.
    for (const RunResult* r : {&from_file, &from_stdin, &from_dash}) {
        EXPECT_EQ(r->status, 0);
        EXPECT_EQ(r->err, std::string(NOTICE_COUNTING) + "pcxenc: 2 colors found\n");
    }
    DecodedPcx d = decode_pcx(bytes_of(from_file.out));
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.rgb, expected_rgb(img));
    EXPECT_EQ(from_stdin.out, from_file.out);
    EXPECT_EQ(from_dash.out, from_file.out);
}

// want_bpp and want_planes together tell the road taken: 8 and 1 is one plane of palette indices,
// 8 and 3 is a red, a green and a blue plane without a palette.
struct NoticeCase {
    const char* name;
    int colors;
    uint32_t maxval;
    std::vector<std::string> options;
    std::string want_err;
    int want_bpp, want_planes;
};

TEST(Cli, NoticesAndRoadByColorCount) {
    // The limit lies between 256 and 257 colors, hence the first two cases. Past it the "colors
    // found" line gives way to NOTICE_TOO_MANY, and a maxval other than 255 adds its own notice at
    // the end.
    const NoticeCase cases[] = {
        {"256 colors stay color-mapped",
         256,
         255,
         {},
         std::string(NOTICE_COUNTING) + "pcxenc: 256 colors found\n",
         8,
         1},
        {"257 colors take the 24-bit road",
         257,
         255,
         {},
         std::string(NOTICE_COUNTING) + NOTICE_TOO_MANY,
         8,
         3},
        {"maxval notice comes last",
         257,
         1023,
         {},
         std::string(NOTICE_COUNTING) + NOTICE_TOO_MANY + NOTICE_MAXVAL,
         8,
         3},
        {"-24bit skips the counting", 2, 255, {"-24bit"}, "", 8, 3},
        {"-24bit still reports the maxval", 2, 7, {"-24bit"}, NOTICE_MAXVAL, 8, 3},
        {"-packed has no effect above 16 colors",
         40,
         255,
         {"-packed"},
         std::string(NOTICE_COUNTING) + "pcxenc: 40 colors found\n",
         8,
         1},
        {"-packed has no effect on the 24-bit road",
         300,
         255,
         {"-packed"},
         std::string(NOTICE_COUNTING) + NOTICE_TOO_MANY,
         8,
         3},
        {"-quiet silences notices", 300, 7, {"-quiet"}, "", 8, 3},
    };
    for (const NoticeCase& c : cases) {
        // 23 x 17 gives 391 pixels, room for the 300 colors of the largest case. Maxval 7 is
        // enough for them too: eight levels per sample make 512 possible colors.
        TestImage img = make_image(23, 17, c.colors, true, c.maxval, 1);
        RunResult r = run_pcxenc(c.options, to_ppm_raw(img));
        EXPECT_EQ(r.status, 0) << c.name;
        // The whole text is compared, so an extra notice fails as surely as a lost one. In the
        // -quiet case, 300 colors at maxval 7 would otherwise bring the counting, too-many and
        // maxval notices.
        EXPECT_EQ(r.err, c.want_err) << c.name;
        DecodedPcx d = decode_pcx(bytes_of(r.out));
        ASSERT_EQ(d.error, "") << c.name;
        EXPECT_EQ(d.bits_per_pixel, c.want_bpp) << c.name;
        EXPECT_EQ(d.planes, c.want_planes) << c.name;
        EXPECT_EQ(d.rgb, expected_rgb(img)) << c.name;
    }
}

TEST(Cli, VerboseChangesNothing) {
    std::string ppm = to_ppm_raw(make_image(9, 9, 12, false, 255, 4));
    // The run without options is the reference, so this test holds no notice text of its own and
    // need not change when the wording does.
    RunResult plain = run_pcxenc({}, ppm);
    RunResult verbose = run_pcxenc({"-verbose"}, ppm);
    EXPECT_EQ(verbose.status, 0);
    EXPECT_EQ(verbose.out, plain.out);
    EXPECT_EQ(verbose.err, plain.err);
}

TEST(Cli, RescalesSamples) {
    struct Case {
        std::string ppm;
        const char* want; // the three planes of the one scan line, encoded
    };
    // Scaling cuts off the fraction: 32768 * 255 / 65535 is 127.5 and must give 7F, not 80. The
    // first string needs its explicit length, 13 header bytes plus 6 sample bytes, because a plain
    // C string would end at the first zero sample. In the last case 192 is C0, the smallest value
    // that cannot stand alone and needs a count byte before it.
    const Case cases[] = {
        // 65535 -> 255 (C1 FF: a lone byte >= C0), 32768 -> 127, 0 -> 0.
        {std::string("P6 1 1 65535\n\xff\xff\x80\x00\x00\x00", 19), "C1 FF 7F 00"},
        // maxval 1: 1 -> 255, 0 stays 0.
        {"P3 1 1 1 1 0 1", "C1 FF 00 C1 FF"},
        // maxval 255: copied unchanged.
        {"P3 1 1 255 1 254 192", "01 C1 FE C1 C0"},
    };
    for (const Case& c : cases) {
        RunResult r = run_pcxenc({"-24bit"}, c.ppm);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<uint8_t> out = bytes_of(r.out);
        // The PCX header takes 128 bytes. A 24-bit file has no palette at its end, so everything
        // after the header is the encoded scan line.
        EXPECT_EQ(to_hex({out.begin() + 128, out.end()}), c.want) << c.ppm;
    }
}

TEST(Cli, PositionGoesIntoTheHeader) {
    // One value is a separate argument and one is joined with "=", so both spellings are covered.
    // The -5 must be read as the value of -xpos although it begins like an option.
    RunResult r = run_pcxenc({"-xpos", "-5", "-ypos=300"}, to_ppm_raw(two_colors()));
    ASSERT_EQ(r.status, 0);
    DecodedPcx d = decode_pcx(bytes_of(r.out));
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.xmin, -5);
    EXPECT_EQ(d.ymin, 300);
    // The size has to survive the shift: PCX stores the first and last column and row, so five
    // columns from -5 end at -1 and three rows from 300 end at 302.
    EXPECT_EQ(d.cols, 5);
    EXPECT_EQ(d.rows, 3);
}

// Every layout, through the whole program, from plain and raw files.
TEST(Cli, RoundTripsAcrossLayoutsAndInputKinds) {
    struct Case {
        int colors;
        bool with_black;
        std::vector<std::string> options;
    };
    // With black among them, 2, 4, 8 and 16 colors fill one to four bit planes exactly, and 2, 4
    // and 16 fill 1, 2 and 4 packed bits. 200 colors need the 8-bit palette, 900 go to 24 bits,
    // and the last case forces 24 bits on a small count.
    const Case cases[] = {
        {2, true, {}},          {4, true, {}},          {8, true, {}},           {16, true, {}},
        {2, true, {"-packed"}}, {4, true, {"-packed"}}, {16, true, {"-packed"}}, {200, false, {}},
        {900, false, {}},       {3, false, {"-24bit"}},
    };
    for (const Case& c : cases)
        for (int cols : {1, 2, 7, 13})
            for (uint32_t maxval : {1u, 15u, 255u, 65535u}) {
                // At maxval 1 each sample is 0 or 1, so only 8 colors exist, 7 of them not black.
                // The 16-color case shrinks to 8 there and the 900-color case to 7, so these runs
                // use smaller layouts than the table suggests.
                int colors =
                    maxval == 1 ? std::min(c.colors, 7 + (c.with_black ? 1 : 0)) : c.colors;
                // The division rounds down, but the three extra rows more than make up for it: 16
                // colors at 7 wide give 5 rows, 35 pixels. Every color therefore has a pixel to go
                // to.
                int rows = colors / cols + 3;
                TestImage img =
                    make_image(cols, rows, colors, c.with_black, maxval, 17u * cols + maxval);
                for (bool plain : {false, true}) {
                    RunResult r =
                        run_pcxenc(c.options, plain ? to_ppm_plain(img) : to_ppm_raw(img));
                    std::string what = std::to_string(colors) + " colors, " + std::to_string(cols) +
                                       " wide, maxval " + std::to_string(maxval) +
                                       (plain ? ", plain" : ", raw");
                    ASSERT_EQ(r.status, 0) << what << ": " << r.err;
                    DecodedPcx d = decode_pcx(bytes_of(r.out));
                    ASSERT_EQ(d.error, "") << what;
                    EXPECT_EQ(d.rgb, expected_rgb(img)) << what;
                }
            }
}

struct FailureCase {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    const char* want_err;
};

TEST(Cli, FailuresExitOneWithOneMessageAndNoOutput) {
    // The program's own wiring of errors. The messages of each refusal are
    // in command_line_test.cpp and bad_input_test.cpp.
    std::string ppm = to_ppm_raw(two_colors());
    // The second input ends right after the width, so the height is the first thing missing. It
    // runs with -quiet to show that the option drops notices but not errors.
    const FailureCase cases[] = {
        {"unknown option",
         {"-frobnicate"},
         ppm,
         "pcxenc: unrecognized option '-frobnicate'; try -help\n"},
        {"-quiet keeps errors",
         {"-quiet"},
         "P3 1",
         "pcxenc: premature end of file in the image header, before the height\n"},
    };
    for (const FailureCase& c : cases) {
        RunResult r = run_pcxenc(c.args, c.input);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, c.want_err) << c.name;
        // Output is often redirected into a file, so a refused input must not leave the start of
        // an image there.
        EXPECT_EQ(r.out, "") << c.name;
    }
}

TEST(Cli, LargestImageConverts) {
    // P5 holds one byte per pixel, so 65535 bytes fill the single row exactly. The last column is
    // 65534, which still fits the 16-bit fields of the header.
    std::string wide = "P5 65535 1 255\n" + std::string(65535, '\x10');
    RunResult r = run_pcxenc({"-quiet"}, wide);
    ASSERT_EQ(r.status, 0) << r.err;
    DecodedPcx d = decode_pcx(bytes_of(r.out));
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.cols, 65535);
}

TEST(Cli, VersionAndHelp) {
    RunResult v = run_pcxenc({"-version"});
    EXPECT_EQ(v.status, 0);
    // PCXENC_VERSION is joined to the literals at compile time, so it must be a string macro, and
    // the test must be built with the same value as the program.
    EXPECT_EQ(v.out, "pcxenc " PCXENC_VERSION "\n");
    for (const char* opt : {"-help", "--help", "-h"}) {
        RunResult h = run_pcxenc({opt});
        EXPECT_EQ(h.status, 0) << opt;
        EXPECT_EQ(h.err, "");
        // rfind with position 0 can only match at the very start, which makes it a test for a
        // prefix.
        EXPECT_EQ(h.out.rfind("usage: pcxenc ", 0), 0u) << opt; // the options: docs_test
    }
    // Each option's entry, its line and the indented ones after it, fits 80
    // columns and is whole: it does not stop on a word that needs more.
    std::istringstream lines(run_pcxenc({"-help"}).out);
    std::vector<std::string> entries;
    // A line that starts with two spaces and a dash opens an entry, and one indented by five or
    // more spaces is joined to the entry before it. Other lines, such as headings, are checked for
    // width only.
    for (std::string l; std::getline(lines, l);) {
        EXPECT_LE(l.size(), 80u) << l;
        if (l.rfind("  -", 0) == 0)
            entries.push_back(l);
        else if (l.rfind("     ", 0) == 0 && !entries.empty())
            entries.back() += " " + l.substr(l.find_first_not_of(' '));
    }
    // Adding or removing an option entry means changing this number. It also keeps the loop below
    // from passing on an empty list when the indentation of the help text changes.
    EXPECT_EQ(entries.size(), 19u);
    // The first half catches an entry that ends in a connecting word. The space or punctuation
    // required before that word lets "command" pass although it ends in "and". The second half
    // catches an entry that ends in an opening bracket, comma, colon or semicolon.
    std::regex dangling(R"(.*[ ,;:(](and|or|one|with|the|a|of|to|by)$|.*[,;:(]$)");
    for (const std::string& e : entries) EXPECT_FALSE(std::regex_match(e, dangling)) << e;
    // The library's own options are never abbreviated: "-qui" is not -quiet.
    RunResult q = run_pcxenc({"-qui"}, to_ppm_raw(two_colors()));
    EXPECT_EQ(q.status, 1);
    EXPECT_EQ(q.err, "pcxenc: unrecognized option '-qui'; try -help\n");
}

// The program starts without libtiff and what it brings (libjbig is under
// the GPL; the others cost start-up time): libtiff is opened only when a
// TIFF is read (input_test sees a machine without it).
TEST(Cli, StartsWithoutLibtiffAndItsDependencies) {
    // ldd also lists what the libraries themselves load, so an indirect dependency shows up too. A
    // library opened while the program runs is not listed.
    RunResult r = run_program({"ldd", PCXENC_BINARY});
    ASSERT_EQ(r.status, 0) << r.err;
    // Finding libc proves that ldd printed a real list. Without this check, empty or unrelated
    // output would pass the loop below.
    EXPECT_NE(r.out.find("libc.so"), std::string::npos) << r.out;
    for (const char* lib : {"libtiff", "libjbig", "libLerc", "libzstd", "liblzma"})
        EXPECT_EQ(r.out.find(lib), std::string::npos) << lib << " in:\n" << r.out;
}

// run.sh, in a copy beside a built pcxenc and with a stand-in for cmake
// that prints what a build printed: a build with nothing to do leaves
// standard error empty; real build output and a failed build still show.
TEST(RunScript, QuietWhenNothingIsBuilt) {
    // The helper is used only to get a path: the file it made is removed and a directory takes its
    // name.
    std::string dir = write_temp_file("run-script", "");
    ASSERT_EQ(remove(dir.c_str()), 0);
    // mkdir makes one level at a time, so parents come first. The empty string stands for the
    // directory itself.
    for (const char* sub : {"", "/scripts", "/build", "/build/release", "/bin"})
        ASSERT_EQ(mkdir((dir + sub).c_str(), 0755), 0) << sub;
    auto copy = [](const std::string& from, const std::string& to) {
        std::ifstream in(from, std::ios::binary);
        // The stream is a temporary, so the file is written out and closed before chmod runs. The
        // mode has to be set because a newly created file is not executable.
        std::ofstream(to, std::ios::binary) << in.rdbuf();
        return chmod(to.c_str(), 0755) == 0;
    };
    ASSERT_TRUE(copy(PCXENC_SOURCE_DIR "/run.sh", dir + "/run.sh"));
    ASSERT_TRUE(
        copy(PCXENC_SOURCE_DIR "/scripts/install_missing.sh", dir + "/scripts/install_missing.sh"));
    ASSERT_TRUE(copy(PCXENC_BINARY, dir + "/build/release/pcxenc"));
    std::ofstream(dir + "/build/release/CMakeCache.txt") << "";
    struct Case {
        // This text is placed between single quotes in a shell script, so it must not contain a
        // single quote itself.
        const char* build_says;
        int build_status;
        const char* want_err;
    };
    const Case cases[] = {
        {"ninja: no work to do.", 0, ""},
        {"[100%] Built target pcxenc", 0, ""},
        {"[1/2] Building CXX object main.cpp.o\n[2/2] Linking CXX executable pcxenc", 0,
         "[1/2] Building CXX object main.cpp.o\n[2/2] Linking CXX executable pcxenc\n"},
        {"main.cpp:1:1: error: expected declaration", 1,
         "main.cpp:1:1: error: expected declaration\n"},
    };
    std::string image = to_ppm_raw(two_colors());
    // The expected bytes come from running the program directly on the same image, so the script
    // must pass input and output through unchanged.
    std::string want_out = run_pcxenc({"-quiet"}, image).out;
    for (const Case& c : cases) {
        // The text is an argument of printf and not its format, so the percent sign in "[100%]" is
        // printed as it is. printf adds the last newline, which is why want_err ends in one and
        // build_says does not.
        std::ofstream(dir + "/bin/cmake") << "#!/bin/sh\nprintf '%s\\n' '" << c.build_says
                                          << "'\nexit " << c.build_status << "\n";
        ASSERT_EQ(chmod((dir + "/bin/cmake").c_str(), 0755), 0);
        RunResult r = run_program(
            {"env", "PATH=" + dir + "/bin:" + getenv("PATH"), dir + "/run.sh", "-quiet"}, image);
        EXPECT_EQ(r.err, c.want_err) << c.build_says;
        if (c.build_status == 0) {
            EXPECT_EQ(r.status, 0) << c.build_says;
            EXPECT_EQ(r.out, want_out) << c.build_says;
        } else {
            // A working pcxenc from before still lies in build/release. After a failed build the
            // script must not fall back on it, hence the empty output.
            EXPECT_NE(r.status, 0) << c.build_says;
            EXPECT_EQ(r.out, "") << c.build_says;
        }
    }
}

} // namespace
