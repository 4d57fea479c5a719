// Color reduction on the way to the color-mapped writer: -colors, -map and
// -mono. These functions change the image and return its palette; the
// conversion driver prints the notices and writes the file.
#ifndef PCXENC_DRIVER_REDUCTION_H
#define PCXENC_DRIVER_REDUCTION_H

#include "imagelib/imagelib.h"
#include "input/input.h"
#include "palette/palette_file.h"
#include "reduce/reduce.h"

// -transparent INDEX: the palette entry that fully transparent pixels get
// and no other pixel does.
struct TransparentIndex {
    int index;                        // -1: none
    const unsigned char* const* mask; // rows of 1 at a fully transparent pixel; nullptr: none
    Pixel color;                      // -colors: the reserved entry's color (the background)
};

// -colors: rescales the image's samples to 0..255 in place, chooses at most
// `colors` colors for it (2 to 256; with 2, black is entry 0) into
// *palette and maps every pixel onto them as `dither` says. With a
// transparent index, `colors` - 1 (at least 2) are chosen among the
// opaque pixels, and the index is a reserved entry of the transparent
// color between them. Returns the rows of palette indices, `cols` bytes
// each, stored in the pixel rows' own memory: the pixels are gone
// afterwards. The rows live until the process ends.
unsigned char** reduce_colors(PixelRows pixels, int cols, int rows, uint32_t maxval, int colors,
                              ReduceDither dither, const TransparentIndex* transparent,
                              ReducePalette* palette);

// The palette of a -map file, entry by entry, told by content: a palette
// file (palette/palette_file.h), an indexed picture's palette, a swatch's
// pixels (a picture of at most 256 pixels) in raster order, or a larger
// picture's distinct colors in order of first appearance; samples rescaled
// to 0..255. Index i is the file's entry i, repeats and unused entries
// included. Returns the entries as a histogram (room for PALETTE_SIZE;
// the caller owns it) and sets *count (1 to 256).
// Anything wrong with the file is fatal, with a message that names it.
// A map picture's transparent pixels are composited over `background`.
// `bits` says how a palette file's samples are read (PALETTE_BITS_6
// scales a picture's colors too).
ColorHistogram read_map_palette(const char* filespec, Pixel background, PaletteBits bits,
                                int* count);

// The -mono palette: black (index 0) and white. Sets *count to 2; the
// caller owns the result.
ColorHistogram mono_palette(int* count);

// -map and -mono: rescales the image's samples to 0..255 in place and maps
// every pixel onto the colors of `palette` (samples 0..255) as `dither`
// says; with a transparent index, the opaque pixels onto the others only.
// Returns the rows of indices into `palette`, as reduce_colors does: the
// pixels are gone afterwards.
unsigned char** map_to_palette(PixelRows pixels, int cols, int rows, uint32_t maxval,
                               const ReducePalette* palette, ReduceDither dither,
                               const TransparentIndex* transparent);

// The kept palette's indices with a transparent index: fully transparent
// entries' pixels get it; the pixels of the entry itself and of partly
// transparent entries (composited over `background`) get the nearest
// other entry, the lowest among equals. A palette of the index alone,
// with opaque pixels, is fatal.
void apply_transparent_index(unsigned char** indices, int cols, int rows, const InputInfo* info,
                             Pixel background, int index);

#endif
