// The conversion driver: road choice, the 24-bit road and the process entry.
#ifndef PCXENC_DRIVER_CONVERT_H
#define PCXENC_DRIVER_CONVERT_H

#include "command_line.h"
#include "imagelib/imagelib.h"

// Writes the image as three 8-bit planes (red, green, blue) per scan line
// on standard output, rescaling samples to 0..255 when maxval is not 255.
void write_truecolor_image(PixelRows pixels, int cols, int rows, uint32_t maxval, int xpos,
                           int ypos);

// Chooses the road (color-mapped unless -24bit or more than 256 colors,
// reduced or mapped with -colors, -map or -mono), prints its notices and
// writes the whole PCX file on standard output.
// `transparent_mask`: with -transparent, rows of 1 at each fully
// transparent pixel (nullptr: there is none).
void convert_image(const CommandLine* cmdline, PixelRows pixels, int cols, int rows,
                   uint32_t maxval, const unsigned char* const* transparent_mask);

// The whole program: start-up, command line, input, conversion, output.
// Ends the process with status 0, or 1 through img_error.
[[noreturn]] void pcxenc_main(int argc, char** argv);

#endif
