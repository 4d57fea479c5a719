// Color reduction on the way to the color-mapped writer: -colors, -map and
// -mono. These functions change the image and return its palette; the
// conversion driver prints the notices and writes the file.
#ifndef PCXENC_DRIVER_REDUCTION_H
#define PCXENC_DRIVER_REDUCTION_H

#include "imagelib/imagelib.h"
#include "reduce/reduce.h"

// -colors: rescales the image's samples to 0..255 in place, chooses at most
// `colors` colors for it (2 to 256; with 2, black is entry 0) into
// *palette and maps every pixel onto them, by error diffusion when
// `dither`. Returns the rows of palette indices, `cols` bytes each, stored
// in the pixel rows' own memory: the pixels are gone afterwards. The rows
// live until the process ends.
unsigned char** reduce_colors(PixelRows pixels, int cols, int rows, uint32_t maxval, int colors,
                              bool dither, ReducePalette* palette);

// The palette of a -map file, entry by entry, told by content: a palette
// file (palette/palette_file.h), an indexed picture's palette, a swatch's
// pixels (a picture of at most 256 pixels) in raster order, or a larger
// picture's distinct colors in order of first appearance; samples rescaled
// to 0..255. Index i is the file's entry i, repeats and unused entries
// included. Returns the entries as a histogram (room for PALETTE_SIZE;
// the caller owns it) and sets *count (1 to 256).
// Anything wrong with the file is fatal, with a message that names it.
// A map picture's transparent pixels are composited over `background`.
ColorHistogram read_map_palette(const char* filespec, Pixel background, int* count);

// The -mono palette: black (index 0) and white. Sets *count to 2; the
// caller owns the result.
ColorHistogram mono_palette(int* count);

// -map and -mono: rescales the image's samples to 0..255 in place and maps
// every pixel onto the colors of `palette` (samples 0..255), by error
// diffusion when `dither`. Returns the rows of indices into `palette`, as
// reduce_colors does: the pixels are gone afterwards.
unsigned char** map_to_palette(PixelRows pixels, int cols, int rows, uint32_t maxval,
                               const ReducePalette* palette, bool dither);

#endif
