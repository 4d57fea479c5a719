// The command line of pcxenc.
#ifndef PCXENC_DRIVER_COMMAND_LINE_H
#define PCXENC_DRIVER_COMMAND_LINE_H

#include <cstdint>

struct CommandLine {
    const char* input_filespec; // the input file, or "-" for standard input
    unsigned truecolor;         // -24bit: three 8-bit planes whatever the colors
    unsigned packed;            // -packed: packed pixels instead of bit planes
    unsigned verbose;           // -verbose: accepted for compatibility; changes nothing
    int32_t xpos;               // left edge in the PCX coordinate space
    int32_t ypos;               // top edge
};

// Fills `cmdline` from the arguments, which the parser may remove or reorder
// in argv. Returns only when every check passes; an out-of-range position
// or more than one file argument is fatal.
void parse_command_line(int argc, char** argv, CommandLine* cmdline);

#endif
