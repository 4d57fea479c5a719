// The command line: what it accepts, and what it refuses with which message.
#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Parses a copy of `args` (program name added) as pcxenc would.
CommandLine parse(std::vector<std::string> args) {
    // The vector is taken by value, so the insertion leaves the caller's table row unchanged. It
    // has to come before argv is filled, because inserting moves the strings and pointers taken
    // earlier would no longer match.
    args.insert(args.begin(), "pcxenc");
    std::vector<char*> argv;
    // argv borrows the buffers of the strings in args, so args must not change or go away while
    // the parser reads argv.
    for (std::string& a : args) argv.push_back(a.data());
    // main's argv ends in a null pointer too. It is not part of the count: for {"-xpos", "5"},
    // args.size() is 3 and argv holds 4 entries.
    argv.push_back(nullptr);
    CommandLine c;
    // Flags start as garbage: the parser must set each one, given or not.
    c.truecolor = c.packed = c.verbose = c.mono = c.nodither = c.colors_given = c.eight_bit = 77;
    c.xpos = c.ypos = c.colors = 77;
    // Non-null text here means a map_filespec that the parser leaves alone shows up as "garbage"
    // in the rows that expect nullptr.
    c.input_filespec = c.map_filespec = "garbage";
    parse_command_line(static_cast<int>(args.size()), argv.data(), &c);
    // There is one pair of buffers for all calls, so the strings in a returned CommandLine are
    // good only until the next parse. Check one result before parsing again.
    static std::string file, map; // outlive the local argv copy
    // Building a string from a null pointer is undefined, so this relies on the parser setting a
    // file name even when none is given; the tables expect "-" then.
    file = c.input_filespec;
    c.input_filespec = file.c_str();
    // A null map_filespec means that -map was not given, so it is passed on as null and not turned
    // into an empty string.
    if (c.map_filespec) {
        map = c.map_filespec;
        c.map_filespec = map.c_str();
    }
    return c;
}

// What a command line sets; every field is checked in every case.
struct AcceptCase {
    // Without the program name, which parse adds.
    std::vector<std::string> args;
    const char* file;
    unsigned truecolor, packed, verbose;
    int32_t xpos, ypos;
    unsigned colors_given;
    int32_t colors;  // checked only when given
    const char* map; // nullptr: not given
    unsigned mono, nodither;
    // Last and with a default, so rows that don't use -8bit can leave it out.
    unsigned eight_bit = 0;
};

// Rows are filled by position, so a new field anywhere but at the end shifts the values after it.
// Unique prefixes count as the full option: in the row with "-x", "1", "-y", "2", "-v", "-2", the
// last argument is short for -24bit and not a number, which is why truecolor is 1 there.
const AcceptCase ACCEPT_CASES[] = {
    {{}, "-", 0, 0, 0, 0, 0, 0, 0, nullptr, 0, 0},
    {{"-"}, "-", 0, 0, 0, 0, 0, 0, 0, nullptr, 0, 0},
    {{"in.ppm"}, "in.ppm", 0, 0, 0, 0, 0, 0, 0, nullptr, 0, 0},
    {{"-24bit", "-packed", "-verbose", "in.ppm"}, "in.ppm", 1, 1, 1, 0, 0, 0, 0, nullptr, 0, 0},
    {{"--24bit", "--packed"}, "-", 1, 1, 0, 0, 0, 0, 0, nullptr, 0, 0},
    // Options after the file; a prefix.
    {{"in.ppm", "-pack"}, "in.ppm", 0, 1, 0, 0, 0, 0, 0, nullptr, 0, 0},
    {{"-xpos", "5", "-ypos", "-7"}, "-", 0, 0, 0, 5, -7, 0, 0, nullptr, 0, 0},
    {{"-xpos=-5", "--ypos=6"}, "-", 0, 0, 0, -5, 6, 0, 0, nullptr, 0, 0},
    {{"-xpos", "32768", "-ypos", "-32767"}, "-", 0, 0, 0, 32768, -32767, 0, 0, nullptr, 0, 0},
    {{"-x", "1", "-y", "2", "-v", "-2"}, "-", 1, 0, 1, 1, 2, 0, 0, nullptr, 0, 0},
    // "--" ends the options.
    {{"--", "-packed"}, "-packed", 0, 0, 0, 0, 0, 0, 0, nullptr, 0, 0},
    {{"-xpos", "+12"}, "-", 0, 0, 0, 12, 0, 0, 0, nullptr, 0, 0},
    {{"-colors", "16"}, "-", 0, 0, 0, 0, 0, 1, 16, nullptr, 0, 0},
    {{"-colors=2", "-nodither"}, "-", 0, 0, 0, 0, 0, 1, 2, nullptr, 0, 1},
    {{"--col", "256", "-packed"}, "-", 0, 1, 0, 0, 0, 1, 256, nullptr, 0, 0},
    {{"-map", "game.ppm"}, "-", 0, 0, 0, 0, 0, 0, 0, "game.ppm", 0, 0},
    // A value is never taken for an option.
    {{"-map=-", "-nod"}, "-", 0, 0, 0, 0, 0, 0, 0, "-", 0, 1},
    {{"-mono"}, "-", 0, 0, 0, 0, 0, 0, 0, nullptr, 1, 0},
    // Alone it changes nothing.
    {{"-nodither"}, "-", 0, 0, 0, 0, 0, 0, 0, nullptr, 0, 1},
    {{"-8bit", "-mono"}, "-", 0, 0, 0, 0, 0, 0, 0, nullptr, 1, 0, 1},
    {{"-8", "-colors", "4"}, "-", 0, 0, 0, 0, 0, 1, 4, nullptr, 0, 0, 1},
};

TEST(CommandLine, Accepts) {
    for (const AcceptCase& c : ACCEPT_CASES) {
        std::string what;
        // Joins the arguments into a label, so that a failure names its row.
        for (const std::string& a : c.args) what += a + " ";
        CommandLine have = parse(c.args);
        EXPECT_STREQ(have.input_filespec, c.file) << what;
        EXPECT_EQ(have.truecolor, c.truecolor) << what;
        EXPECT_EQ(have.packed, c.packed) << what;
        EXPECT_EQ(have.verbose, c.verbose) << what;
        EXPECT_EQ(have.xpos, c.xpos) << what;
        EXPECT_EQ(have.ypos, c.ypos) << what;
        EXPECT_EQ(have.colors_given, c.colors_given) << what;
        // Rows without -colors hold a filler 0, while parse puts 77 in the field beforehand;
        // comparing the two would fail if the parser leaves colors alone when it is not given.
        if (c.colors_given) {
            EXPECT_EQ(have.colors, c.colors) << what;
        }
        // EXPECT_STREQ takes null pointers: two nulls are equal, and null differs from any string.
        // This keeps "no map" apart from a map named "-".
        EXPECT_STREQ(have.map_filespec, c.map) << what;
        EXPECT_EQ(have.mono, c.mono) << what;
        EXPECT_EQ(have.nodither, c.nodither) << what;
        EXPECT_EQ(have.eight_bit, c.eight_bit) << what;
    }
}

// The background has a table of its own, as AcceptCase has no columns for it.
TEST(CommandLine, BackgroundColor) {
    struct Case {
        std::vector<std::string> args;
        uint32_t r, g, b;
    };
    // Both notations must give the same color: #0aC81e is 0a = 10, C8 = 200 and 1e = 30, in either
    // letter case. Leading zeros are fine up to three digits, so 000 is accepted here and 0000 is
    // in REJECT_CASES.
    const Case cases[] = {
        {{}, 255, 255, 255}, // white when not given
        {{"-background", "#000000"}, 0, 0, 0},
        {{"-background", "#0aC81e"}, 10, 200, 30},
        {{"-back=10,200,30"}, 10, 200, 30},
        {{"-b", "0,255,7"}, 0, 255, 7},
        {{"-background", "255,0,000"}, 255, 0, 0},
    };
    for (const Case& c : cases) {
        CommandLine have = parse(c.args);
        // back() on an empty vector is undefined, so the row without arguments gets a fixed label.
        std::string what = c.args.empty() ? "none" : c.args.back();
        EXPECT_EQ(have.background.r, c.r) << what;
        EXPECT_EQ(have.background.g, c.g) << what;
        EXPECT_EQ(have.background.b, c.b) << what;
    }
}

struct RejectCase {
    std::vector<std::string> args;
    // Parentheses and literal dots need a double backslash, one for C++ and one for the regex.
    const char* want; // the whole message line, as a regex
};

// The limits are tested one step outside, next to the accepted edges in ACCEPT_CASES: -32768 and
// 32769 against -32767 and 32768, 1 and 257 against 2 and 256. Numbers that fit 32 bits, such as
// 2147483647, get the range message of the option; 99999999999 fails earlier, as an integer. Rows
// with several mistakes pin down which one is reported first.
const RejectCase REJECT_CASES[] = {
    {{"-xpos", "-32768"},
     "-xpos value \\(-32768\\) is outside acceptable range \\(-32767, 32768\\)"},
    {{"-xpos", "32769"}, "-xpos value \\(32769\\) is outside acceptable range \\(-32767, 32768\\)"},
    {{"-xpos", "2147483647"}, "-xpos value \\(2147483647\\) is outside acceptable range"},
    {{"-xpos", "-2147483648"}, "-xpos value \\(-2147483648\\) is outside acceptable range"},
    {{"-ypos", "40000"}, "-ypos value \\(40000\\) is outside acceptable range \\(-32767, 32768\\)"},
    // xpos before ypos, both before the argument count.
    {{"-ypos", "40000", "-xpos", "40000", "a", "b"}, "-xpos value \\(40000\\)"},
    {{"-ypos", "40000", "a", "b"}, "-ypos value \\(40000\\)"},
    {{"a", "b"},
     "Program takes at most one argument \\(input file specification\\)\\.  You specified 2"},
    {{"a", "-", "c"}, "Program takes at most one argument .*  You specified 3"},
    {{"-bogus"}, "unrecognized option '-bogus'; try -help"},
    {{"--x-pos"}, "unrecognized option '--x-pos'; try -help"},
    {{"-24bits"}, "unrecognized option '-24bits'; try -help"},
    {{"-xpos"}, "option '-xpos' needs a value"},
    {{"-xpos", "abc"}, "option -xpos needs an integer value, not 'abc'"},
    {{"-xpos=5x"}, "option -xpos needs an integer value, not '5x'"},
    {{"-xpos", ""}, "option -xpos needs an integer value, not ''"},
    {{"-ypos", "99999999999"},
     "value '99999999999' of option -ypos is outside the 32-bit integer range"},
    {{"-packed=1"}, "option -packed takes no value"},
    {{"-5"}, "unrecognized option '-5'"}, // negative numbers are not plain arguments
    // The value of an option is never taken for an option, not even -h.
    {{"-xpos", "-h"}, "option -xpos needs an integer value, not '-h'"},
    {{"-quiet=1"}, "option -quiet takes no value"},
    {{"-colors", "1"}, "-colors value \\(1\\) is outside acceptable range \\(2, 256\\)"},
    {{"-colors", "257"}, "-colors value \\(257\\) is outside acceptable range \\(2, 256\\)"},
    {{"-colors", "0"}, "-colors value \\(0\\) is outside acceptable range"},
    {{"-colors", "16x"}, "option -colors needs an integer value, not '16x'"},
    {{"-map"}, "option '-map' needs a value"},
    {{"-m", "x"}, "option '-m' is ambiguous; try -help"},
    {{"-24bit", "-colors", "16"}, "-24bit cannot be combined with -colors: it keeps every color"},
    {{"-map", "p.ppm", "-24bit"}, "-24bit cannot be combined with -map: it keeps every color"},
    {{"-24bit", "-mono"}, "-24bit cannot be combined with -mono: it keeps every color"},
    {{"-colors", "16", "-mono"}, "-colors, -map and -mono cannot be combined; choose one"},
    {{"-map", "p.ppm", "-colors", "4"}, "-colors, -map and -mono cannot be combined; choose one"},
    {{"-8bit", "-24bit"}, "-8bit and -24bit cannot be combined; choose one"},
    {{"-packed", "-8bit", "-mono"},
     "-8bit and -packed cannot be combined: -8bit writes a byte a pixel"},
    {{"-background"}, "option '-background' needs a value"},
    {{"-background", "red"},
     "-background value 'red' is not a color: give #rrggbb or r,g,b, with values 0 to 255"},
    {{"-background", "#12345"}, "-background value '#12345' is not a color"},
    {{"-background", "#1234567"}, "-background value '#1234567' is not a color"},
    {{"-background", "#12345g"}, "-background value '#12345g' is not a color"},
    {{"-background", "256,0,0"}, "-background value '256,0,0' is not a color"},
    {{"-background", "0,0"}, "-background value '0,0' is not a color"},
    {{"-background", "0,0,0,"}, "-background value '0,0,0,' is not a color"},
    {{"-background", "0,,0"}, "-background value '0,,0' is not a color"},
    {{"-background", "-1,0,0"}, "-background value '-1,0,0' is not a color"},
    {{"-background", "0, 0, 0"}, "-background value '0, 0, 0' is not a color"},
    {{"-background", "0000,0,0"}, "-background value '0000,0,0' is not a color"},
    {{"-background", ""}, "-background value '' is not a color"},
};

// GoogleTest runs suites whose names end in DeathTest before the others, so that their child
// processes start before other tests can create threads.
TEST(CommandLineDeathTest, Rejects) {
    for (const RejectCase& c : REJECT_CASES) {
        std::string what;
        for (const std::string& a : c.args) what += a + " ";
        // The parser ends the process on an error, so parse runs in a child process here. The row
        // passes only if that child exits with status 1 and its stderr starts with "pcxenc: " and
        // the pattern; a parse that returns is a failure. The pattern is tied to the start only,
        // so a row may stop early, as the one for '-5' does before "; try -help".
        EXPECT_EXIT(parse(c.args), testing::ExitedWithCode(1), std::string("^pcxenc: ") + c.want)
            << what;
    }
}

} // namespace
