// Color reduction: choosing a palette of at most 256 colors for an image and
// mapping every pixel onto it, with or without Floyd-Steinberg dithering.
//
// Samples reaching these functions are 0..255: the caller rescales them.
// The image is changed in place; the working memory is O(cols) rows and
// fixed-size tables, never a buffer per pixel. Results depend on the input
// alone.
#ifndef PCXENC_REDUCE_REDUCE_H
#define PCXENC_REDUCE_REDUCE_H

#include "imagelib/imagelib.h"

// The fewest colors a chosen palette may be asked for: black and one more.
constexpr int REDUCE_COLORS_MIN = 2;

// A palette: `count` colors, samples 0..255, in palette order.
struct ReducePalette {
    int count;
    Pixel colors[PALETTE_SIZE];
};

// Chooses at most `max_colors` (2..256) distinct colors for the image, all
// samples 0..255. An image whose colors fit, black counted in as the
// color-mapped layouts count it (img_colors_with_black), keeps them
// exactly: black first when it has it or black joins, then its other colors
// in order of first appearance. Otherwise black (0, 0, 0) is colors[0] and
// the other colors minimise the squared RGB error of
// the nearest-color mapping: a variance-splitting cut of the color cube
// refined by a few k-means passes with black held. For a picture that
// will be dithered (`dither`), the colors other than black are then spread
// a little away from their mean, so that error diffusion reaches the
// image's extremes. Reads `pixels` only; fills *palette, which the caller
// owns. A `max_colors` outside 2..256 is fatal.
void reduce_choose_palette(PixelRows pixels, int cols, int rows, int max_colors, bool dither,
                           ReducePalette* palette);

// Replaces every pixel of the image (samples 0..255) by a color of
// `palette` (1..256 colors, samples 0..255, repeats allowed). Without
// `dither`, each pixel gets the nearest color by squared RGB distance, the
// lowest index among equals. With it, serpentine Floyd-Steinberg error
// diffusion in integer arithmetic gives each pixel the nearest color to it
// plus its inherited error; the error a pixel passes on is capped, in each
// sample, at the median distance between a palette color and its nearest
// other one (255 for one or two colors far apart). Same input, same output.
// Works in place; allocates about 5 MB of tables and two rows of errors.
// A palette count outside 1..256, or a sample above 255 in the palette or
// the image, is fatal.
void reduce_map_image(PixelRows pixels, int cols, int rows, const ReducePalette* palette,
                      bool dither);

#endif
