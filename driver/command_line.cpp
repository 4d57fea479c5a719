// Options and arguments of pcxenc.
#include "command_line.h"

#include "imagelib/imagelib.h"
#include "imagelib/program_text.h"

#include <cstdlib>

const char img_program_version[] = "pcxenc 1.0.0";

const char img_program_usage[] =
    "usage: pcxenc [options] [in.ppm] > out.pcx\n"
    "Converts a PPM, PGM or PBM image (standard input without a file) to PCX.\n"
    "  -24bit      three 8-bit planes (red, green, blue) whatever the colors\n"
    "  -packed     packed 1-, 2- or 4-bit pixels instead of bit planes (up to 16 colors)\n"
    "  -xpos N     left edge of the image in the PCX coordinates (-32767 to 32768)\n"
    "  -ypos N     top edge of the image in the PCX coordinates (-32767 to 32768)\n"
    "  -verbose    accepted; changes nothing\n"
    "  -quiet      no notices, errors only\n"
    "  -version    print the version and exit\n"
    "  -help, -h   print this help and exit\n";

// Positions are offsets of a 16-bit corner: -32767 through 32768.
static const uint32_t POSITION_BIAS = 32767;
static const uint32_t POSITION_SPAN = 65535;

static bool position_in_range(int32_t v) {
    // Wrapping unsigned arithmetic maps -32767 .. 32768 onto 0 .. 65535 and
    // everything else, INT32_MIN and INT32_MAX included, above it.
    return static_cast<uint32_t>(v) + POSITION_BIAS <= POSITION_SPAN;
}

void parse_command_line(int argc, char** argv, CommandLine* cmdline) {
    cmdline->xpos = 0;
    cmdline->ypos = 0;

    // Built afresh on each call, on the heap, and never released: it lives
    // for the life of the process, held here so that leak checkers see it.
    __attribute__((used)) static OptionDescriptor* table;
    table = static_cast<OptionDescriptor*>(calloc(6, sizeof(OptionDescriptor)));
    if (!table) img_error("out of memory for the option table");
    table[0] = {0, "24bit", OPT_FLAG, nullptr, &cmdline->truecolor, 0};
    table[1] = {0, "packed", OPT_FLAG, nullptr, &cmdline->packed, 0};
    table[2] = {0, "verbose", OPT_FLAG, nullptr, &cmdline->verbose, 0};
    table[3] = {0, "xpos", OPT_INT, &cmdline->xpos, nullptr, 0};
    table[4] = {0, "ypos", OPT_INT, &cmdline->ypos, nullptr, 0};
    table[5].kind = OPT_END;

    OptionSettings settings = {0, 0, table};
    img_parse_options(&argc, argv, &settings, 0);

    if (!position_in_range(cmdline->xpos))
        img_error("-xpos value (%d) is outside acceptable range (-32767, 32768)", cmdline->xpos);
    if (!position_in_range(cmdline->ypos))
        img_error("-ypos value (%d) is outside acceptable range (-32767, 32768)", cmdline->ypos);

    int n = argc - 1;
    if (n <= 0)
        cmdline->input_filespec = "-";
    else if (n == 1)
        cmdline->input_filespec = argv[1];
    else
        img_error("Program takes at most one argument (input file specification).  You "
                  "specified %d",
                  n);
}
