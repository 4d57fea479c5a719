// Options and arguments of pcxenc.
#include "command_line.h"

#include "imagelib/imagelib.h"
#include "input/input.h"
#include "reduce/reduce.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns the arguments of pcxenc into a filled CommandLine, or ends the process with the help text,
// the version or an error message. parse_command_line stores defaults, then hands
// img_parse_options a table whose rows point into the CommandLine, so parsed values land directly
// in its fields. Options with a syntax of their own, -background and -dither, arrive as plain text
// and are decoded afterwards by parse_color and by string comparison. Range checks and combination
// checks come last, and some of them rely on what an earlier one has already ruled out.
static const char USAGE[] =
    "usage: pcxenc [options] [in.png|in.gif|in.jpg|in.bmp|in.pcx|...] > out.pcx\n"
    "       pcxenc [options] -o out.pcx [in.png|in.gif|in.jpg|in.bmp|in.pcx|...]\n"
    "Converts a PNG, GIF, JPEG, PPM, PGM, PBM, BMP, TGA, TIFF, WebP or PCX image\n"
    "(standard input without a file) to PCX. A PNG, GIF, BMP, TGA, TIFF or PCX\n"
    "palette is kept as it is, unless one of -24bit, -colors, -map or -mono is\n"
    "given.\n"
    "  -24bit      three 8-bit planes (red, green, blue) whatever the colors\n"
    "  -8bit       8-bit indices and a 256-color palette whatever the colors\n"
    "              (at most 256)\n"
    "  -packed     packed 1-, 2- or 4-bit pixels instead of bit planes\n"
    "              (up to 16 colors)\n"
    "  -colors N   at most N colors (2 to 256) by color reduction; with 2, black\n"
    "              (index 0) and one other color\n"
    "  -map FILE   the palette of FILE, entry by entry: a .pal/.lmp, .act,\n"
    "              JASC-PAL, GIMP .gpl or PCX palette, or the colors of a picture\n"
    "              in their order\n"
    "  -palette-bits 6|8  -map's palette values as 6-bit VGA (0-63) or 8-bit; by\n"
    "              default a raw or .pal palette of values all 63 or less is 6-bit\n"
    "  -mono       black and white: one bit plane, black index 0, white index 1\n"
    "  -dither fs|ordered|none  with -colors, -map or -mono: Floyd-Steinberg\n"
    "              error diffusion (fs, the default), an 8x8 Bayer pattern that\n"
    "              stays in place from frame to frame (ordered), or nearest\n"
    "              colors (none)\n"
    "  -nodither   the same as -dither none\n"
    "  -transparent INDEX  fully transparent pixels get palette index INDEX, no\n"
    "              other pixel does (with -map, -colors or a kept palette)\n"
    "  -background COLOR  what transparent pixels are laid over: #rrggbb or\n"
    "              r,g,b (white)\n"
    "  -xpos N     left edge of the image in the PCX coordinates (-32767 to 32768)\n"
    "  -ypos N     top edge of the image in the PCX coordinates (-32767 to 32768)\n"
    "  -verbose    accepted; changes nothing\n"
    "  -o FILE     write FILE, replacing it only once the whole image is written\n"
    "  -force      write to standard output even when it is a terminal\n"
    "  -quiet      no notices, errors only\n"
    "  -version    print the version and exit\n"
    "  -help, -h   print this help and exit\n";

// Positions are offsets of a 16-bit corner: -32767 through 32768.
static const uint32_t POSITION_BIAS = 32767;
// The width of the accepted range: 32768 + 32767 = 65535, so the largest position lands exactly on
// the limit.
static const uint32_t POSITION_SPAN = 65535;

// Rows of the option table, not counting the end marker that follows them.
static const int OPTION_ROWS = 16;

// -background's samples: 0 to 255, written as #rrggbb or r,g,b.
static const int BACKGROUND_SAMPLE_MAX = 255;
static const size_t HEX_COLOR_LENGTH = 7; // "#rrggbb"

// The cast comes before the addition because a signed sum near INT32_MAX would overflow, which is
// undefined. One step outside on either side fails: 32769 gives 65536, and -32768 wraps to
// 4294967295.
static bool position_in_range(int32_t v) {
    // Wrapping unsigned arithmetic maps -32767 .. 32768 onto 0 .. 65535 and
    // everything else, INT32_MIN and INT32_MAX included, above it.
    return static_cast<uint32_t>(v) + POSITION_BIAS <= POSITION_SPAN;
}

// Returns 0 to 15, or -1 for any other character; callers must test for -1 before they combine
// digits.
static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A decimal sample of 1 to 3 digits at *p, at most 255; advances *p.
static bool decimal_sample(const char** p, uint32_t* out) {
    uint32_t v = 0;
    int digits = 0;
    // Takes up to four digits, one more than is valid, so that the digit count below can refuse
    // "1234" or "0255". Stopping there also keeps v at 9999 or less, so a long run of digits
    // cannot overflow it.
    for (; **p >= '0' && **p <= '9' && digits < 4; (*p)++, digits++)
        v = v * 10 + static_cast<uint32_t>(**p - '0');
    *out = v;
    // Leading zeros are accepted within three digits: "007" is 7. On failure *p and *out have been
    // changed all the same, so the caller must drop both.
    return digits >= 1 && digits <= 3 && v <= BACKGROUND_SAMPLE_MAX;
}

// Reads "#rrggbb" or "r,g,b" into *color; false when the text is neither.
static bool parse_color(const char* text, Pixel* color) {
    uint32_t s[3];
    if (text[0] == '#') {
        // The exact length is checked first because the loop reads text[1] to text[6] without
        // looking for the end of the string.
        if (strlen(text) != HEX_COLOR_LENGTH) return false;
        for (int i = 0; i < 3; i++) {
            int hi = hex_digit(text[1 + 2 * i]), lo = hex_digit(text[2 + 2 * i]);
            if (hi < 0 || lo < 0) return false;
            // For "#ff8000" the three rounds give 15 * 16 + 15 = 255, 8 * 16 + 0 = 128 and 0.
            s[i] = static_cast<uint32_t>(hi * 16 + lo);
        }
    } else {
        const char* p = text;
        for (int i = 0; i < 3; i++) {
            // The comma is required before the second and third samples only. In "1,2" the third
            // round meets the terminating null and returns at once, so p is not read after it has
            // stepped past the end.
            if (i > 0 && *p++ != ',') return false;
            if (!decimal_sample(&p, &s[i])) return false;
        }
        // Refuses anything after the third sample, such as "1,2,3,4" or a trailing space.
        if (*p != '\0') return false;
    }
    *color = {s[0], s[1], s[2]};
    return true;
}

[[noreturn]] static void print_and_exit(const char* text) {
    fputs(text, stdout);
    // Output to a file or pipe is buffered, so a failed write may show only at the flush. Checking
    // here makes a full disk give exit status 1 instead of success.
    if (fflush(stdout) != 0 || ferror(stdout)) exit(1);
    exit(0);
}

void parse_command_line(int argc, char** argv, CommandLine* cmdline) {
    cmdline->xpos = 0;
    cmdline->ypos = 0;
    cmdline->colors = 0;
    // A null pointer means "not given" in the tests below, for this field as for dither_text,
    // output_path and background_text.
    cmdline->map_filespec = nullptr;
    // 0 stands for no choice: both -palette-bits checks below pass over it.
    cmdline->palette_bits = 0;
    cmdline->dither_text = nullptr;
    cmdline->transparent = 0;
    cmdline->output_path = nullptr;
    cmdline->background_text = nullptr;
    // Stays in force unless there is a -background text, since parse_color writes its result only
    // on success.
    cmdline->background = INPUT_DEFAULT_BACKGROUND;

    // Built afresh on each call, on the heap; it lives until the process ends.
    OptionDescriptor* table =
        static_cast<OptionDescriptor*>(calloc(OPTION_ROWS + 1, sizeof(OptionDescriptor)));
    // The rows are written next without another test of table, so this counts on img_error not
    // returning.
    if (!table) img_error("out of memory for the option table");
    img_keep_heap(table);
    table[0] = {0, "24bit", OPT_FLAG, nullptr, &cmdline->truecolor, 0, nullptr};
    table[1] = {0, "packed", OPT_FLAG, nullptr, &cmdline->packed, 0, nullptr};
    table[2] = {0, "verbose", OPT_FLAG, nullptr, &cmdline->verbose, 0, nullptr};
    table[3] = {0, "xpos", OPT_INT, &cmdline->xpos, nullptr, 0, nullptr};
    table[4] = {0, "ypos", OPT_INT, &cmdline->ypos, nullptr, 0, nullptr};
    // colors_given is kept apart from the value so that "-colors 0" is refused as out of range and
    // not taken for a missing option.
    table[5] = {0, "colors", OPT_INT, &cmdline->colors, &cmdline->colors_given, 0, nullptr};
    table[6] = {0, "map", OPT_STRING, nullptr, nullptr, 0, &cmdline->map_filespec};
    table[7] = {0, "mono", OPT_FLAG, nullptr, &cmdline->mono, 0, nullptr};
    table[8] = {0, "nodither", OPT_FLAG, nullptr, &cmdline->nodither, 0, nullptr};
    table[9] = {0, "8bit", OPT_FLAG, nullptr, &cmdline->eight_bit, 0, nullptr};
    table[10] = {0, "background", OPT_STRING, nullptr, nullptr, 0, &cmdline->background_text};
    table[11] = {0, "palette-bits", OPT_INT, &cmdline->palette_bits, nullptr, 0, nullptr};
    table[12] = {0, "dither", OPT_STRING, nullptr, nullptr, 0, &cmdline->dither_text};
    // The separate flag is needed because 0, the default, is also a valid palette index.
    table[13] = {0, "transparent", OPT_INT, &cmdline->transparent, &cmdline->transparent_given,
                 0, nullptr};
    table[14] = {0, "o", OPT_STRING, nullptr, nullptr, 0, &cmdline->output_path};
    table[15] = {0, "force", OPT_FLAG, nullptr, &cmdline->force, 0, nullptr};
    // The end marker sits right after the last row. A new option needs OPTION_ROWS raised with it,
    // or this line would write over the kind of the added row.
    table[OPTION_ROWS].kind = OPT_END;

    OptionSettings settings = {0, 0, table};
    ImgRequest request = img_parse_options(&argc, argv, &settings, 0);
    // Help and version exit here, ahead of the range and combination checks below.
    if (request == IMG_REQUEST_HELP) print_and_exit(USAGE);
    if (request == IMG_REQUEST_VERSION) print_and_exit("pcxenc " PCXENC_VERSION "\n");

    if (!position_in_range(cmdline->xpos))
        img_error("-xpos value (%d) is outside acceptable range (-32767, 32768)", cmdline->xpos);
    if (!position_in_range(cmdline->ypos))
        img_error("-ypos value (%d) is outside acceptable range (-32767, 32768)", cmdline->ypos);

    if (cmdline->background_text && !parse_color(cmdline->background_text, &cmdline->background))
        img_error("-background value '%s' is not a color: give #rrggbb or r,g,b, with values 0 "
                  "to 255",
                  cmdline->background_text);

    // argc was passed by address above, and what it counts now, beyond the program name, is taken
    // as file arguments.
    int n = argc - 1;
    if (n <= 0)
        cmdline->input_filespec = "-";
    else if (n == 1)
        cmdline->input_filespec = argv[1];
    else
        img_error("Program takes at most one argument (input file specification).  You "
                  "specified %d",
                  n);

    // Without a -dither text this choice is final; with one it is replaced below.
    cmdline->dither = cmdline->nodither ? REDUCE_DITHER_NONE : REDUCE_DITHER_FS;
    if (cmdline->dither_text) {
        const char* d = cmdline->dither_text;
        const ReduceDither chosen = strcmp(d, "fs") == 0        ? REDUCE_DITHER_FS
                                    : strcmp(d, "ordered") == 0 ? REDUCE_DITHER_ORDERED
                                    : strcmp(d, "none") == 0    ? REDUCE_DITHER_NONE
                                                                : REDUCE_DITHER_UNKNOWN;
        if (chosen == REDUCE_DITHER_UNKNOWN)
            img_error("-dither value '%s' is not one of fs, ordered, none", d);
        // Must run before nodither is overwritten below, while it still tells whether -nodither
        // was given. "-nodither -dither none" passes because the two agree.
        if (cmdline->nodither && chosen != REDUCE_DITHER_NONE)
            img_error("-nodither and -dither %s cannot be combined; choose one", d);
        cmdline->dither = chosen;
        // Keeps both fields in step: after "-dither none" nodither is true, just as if -nodither
        // had been given.
        cmdline->nodither = chosen == REDUCE_DITHER_NONE;
    }
    // An empty name is not a null pointer, so it would otherwise count as a given output path.
    if (cmdline->output_path && cmdline->output_path[0] == '\0') img_error("-o needs a file name");

    bool colors_given = cmdline->colors_given;
    if (colors_given && (cmdline->colors < REDUCE_COLORS_MIN || cmdline->colors > PALETTE_SIZE))
        img_error("-colors value (%d) is outside acceptable range (%d, %d)", cmdline->colors,
                  REDUCE_COLORS_MIN, PALETTE_SIZE);
    // Counts the palette-making options in use: "-map f.pal -mono" gives 2 and is refused.
    int reductions =
        (colors_given ? 1 : 0) + (cmdline->map_filespec ? 1 : 0) + (cmdline->mono ? 1 : 0);
    if (reductions > 1) img_error("-colors, -map and -mono cannot be combined; choose one");
    // At most one of the three is set by now, so the nested choice in the message names the right
    // option.
    if (reductions == 1 && cmdline->truecolor)
        img_error("-24bit cannot be combined with %s: it keeps every color",
                  colors_given            ? "-colors"
                  : cmdline->map_filespec ? "-map"
                                          : "-mono");
    if (cmdline->palette_bits != 0 && cmdline->palette_bits != 6 && cmdline->palette_bits != 8)
        img_error("-palette-bits value (%d) must be 6 or 8", cmdline->palette_bits);
    if (cmdline->palette_bits != 0 && !cmdline->map_filespec)
        img_error("-palette-bits goes with -map: it says how the map file's values are read");
    if (cmdline->eight_bit && cmdline->truecolor)
        img_error("-8bit and -24bit cannot be combined; choose one");
    if (cmdline->transparent_given) {
        if (cmdline->mono)
            img_error("-transparent cannot be combined with -mono: its two entries are black and "
                      "white");
        if (cmdline->truecolor)
            img_error("-transparent cannot be combined with -24bit: it needs a palette");
        // This bound holds for every palette. For -map only the file name is known here, so the
        // index is not compared with the number of entries in that palette.
        if (cmdline->transparent < 0 || cmdline->transparent >= PALETTE_SIZE)
            img_error("-transparent value (%d) is outside acceptable range (0, 255)",
                      cmdline->transparent);
        // One entry goes to the transparent pixels and the rest must still reach
        // REDUCE_COLORS_MIN, so "-colors 2" is refused here though it passed the range check
        // above.
        if (colors_given && cmdline->colors < REDUCE_COLORS_MIN + 1)
            img_error("-transparent with -colors needs 3 colors at least: the transparent one "
                      "and two");
        // Indices run from 0 to colors - 1: with "-colors 16", 15 is accepted and 16 is not.
        if (colors_given && cmdline->transparent >= cmdline->colors)
            img_error("-transparent value (%d) is not an index of the -colors palette",
                      cmdline->transparent);
    }
    if (cmdline->eight_bit && cmdline->packed)
        img_error("-8bit and -packed cannot be combined: -8bit writes a byte a pixel");
}
