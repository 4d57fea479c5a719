// The command line of pcxenc.
#ifndef PCXENC_DRIVER_COMMAND_LINE_H
#define PCXENC_DRIVER_COMMAND_LINE_H

#include "imagelib/imagelib.h"
#include "reduce/reduce.h"

#include <cstdint>

struct CommandLine {
    const char* input_filespec; // the input file, or "-" for standard input
    unsigned truecolor;         // -24bit: three 8-bit planes whatever the colors
    unsigned packed;            // -packed: packed pixels instead of bit planes
    unsigned verbose;           // -verbose: accepted for compatibility; changes nothing
    int32_t xpos;               // left edge in the PCX coordinate space
    int32_t ypos;               // top edge
    // Color reduction; at most one of the three.
    unsigned colors_given;    // -colors N was given
    int32_t colors;           // -colors N: at most N colors (2 to 256); 0 when not given
    const char* map_filespec; // -map FILE: the palette is FILE's colors; nullptr when not given
    unsigned mono;            // -mono: the palette black, white
    // -palette-bits 6|8: how -map's palette file values are read; 0 when
    // not given (6-bit guessed for raw and .pal files of values up to 63).
    int32_t palette_bits;
    unsigned nodither; // -nodither: nearest colors, no error diffusion
    // -dither fs|ordered|none: how -colors, -map and -mono map pixels;
    // nodither is set with "none", and wins over `dither` when set.
    const char* dither_text; // as given; nullptr when not given
    ReduceDither dither;     // REDUCE_DITHER_FS (0) unless -dither says otherwise
    // -transparent INDEX: fully transparent pixels get palette index INDEX
    // and no other pixel does.
    unsigned transparent_given;
    int32_t transparent;
    const char* output_path; // -o FILE; nullptr: standard output
    unsigned force;          // -force: write to a terminal all the same
    unsigned eight_bit;      // -8bit: the 8-bit layout, reduced to 256 colors when it has more
    // -background COLOR: what transparent pixels are composited over,
    // samples 0..255; white when not given.
    const char* background_text; // COLOR as given; nullptr when not given
    Pixel background;
};

// Fills `cmdline` from the arguments, which the parser may remove or reorder
// in argv. Prints the usage or the version on standard output and ends the
// process with status 0 when -help or -version asks for it. Returns only when
// every check passes; a malformed -background COLOR, an out-of-range value,
// more than one file argument or options that cannot go together are fatal.
void parse_command_line(int argc, char** argv, CommandLine* cmdline);

#endif
