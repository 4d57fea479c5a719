// Color reduction on the way to the color-mapped writer: -colors, -map and
// -mono.
#ifndef PCXENC_DRIVER_REDUCTION_H
#define PCXENC_DRIVER_REDUCTION_H

#include "command_line.h"
#include "imagelib/imagelib.h"

// Number of colors the layout table counts for a histogram of `count`
// colors: black is added while fewer than 256 colors are present.
int colors_with_black(ColorHistogram histogram, int count);

// -colors, for an image of more colors than cmdline->colors: reduces it in
// place to at most that many, black among them, and writes it through the
// color-mapped writer. Prints the reduction notice, then the maxval notice.
void write_reduced_image(const CommandLine* cmdline, PixelRows pixels, int cols, int rows,
                         uint32_t maxval);

// -map and -mono: maps the image in place onto the fixed palette (the map
// file's colors, or black and white) and writes it with exactly that
// palette, in its order. Prints its notice and then the maxval notice.
void write_mapped_image(const CommandLine* cmdline, PixelRows pixels, int cols, int rows,
                        uint32_t maxval);

#endif
