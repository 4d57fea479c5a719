// Color reduction: choosing a palette of at most 256 colors for an image and
// mapping every pixel onto it, with or without Floyd-Steinberg dithering.
//
// Samples reaching these functions are 0..255: the caller rescales them.
// The working memory is O(cols) rows and fixed-size tables per thread,
// never a buffer per pixel (but for reduce_map_image's indices). Results
// depend on the input alone, whatever the number of threads.
#ifndef PCXENC_REDUCE_REDUCE_H
#define PCXENC_REDUCE_REDUCE_H

#include "imagelib/imagelib.h"

// The fewest colors a chosen palette may be asked for: black and one more.
constexpr int REDUCE_COLORS_MIN = 2;

// From this many colors up, a chosen palette need not hold black: with two,
// black is one of them, so that decoders which ignore a 1-bit file's
// palette show it right.
constexpr int REDUCE_FREE_COLORS_MIN = 3;

// How pixels are mapped onto a palette.
enum ReduceDither {
    REDUCE_DITHER_FS,      // Floyd-Steinberg error diffusion (0: the default)
    REDUCE_DITHER_NONE,    // the nearest color
    REDUCE_DITHER_ORDERED, // an ordered (Bayer) pattern, fixed by the pixel's position
    REDUCE_DITHER_UNKNOWN, // none of these: a command line's unknown name
};

// A palette: `count` colors, samples 0..255, in palette order.
struct ReducePalette {
    int count;
    Pixel colors[PALETTE_SIZE];
};

// Chooses at most `max_colors` (2..256) distinct colors for the image, all
// samples 0..255. With two colors, black is one of them, colors[0]; from
// REDUCE_FREE_COLORS_MIN up, every color is free. An image whose colors fit
// (black counted in, with two) keeps them exactly: black first when it has
// it or black joins, then its other colors in order of first appearance.
// Otherwise the palette holds black with two colors, then the picture's
// fills, exactly: colors whose flat pixels (eight
// neighbours of the same color) cover at least 2% of the picture, and
// 1/(2 max_colors) of it, largest first, none within 12 of a larger one.
// The other colors minimise the squared RGB error of the nearest-color
// mapping: a variance-splitting cut of the color cube, with a color seeded
// for each small group of pixels far from the first palette (one per 16
// colors asked), refined by k-means passes on a fine histogram and then on
// the pixels, black and the fills held. For a picture that will be
// dithered (`dither`), the colors other than the held ones are then
// spread a little away from their mean, so that error diffusion reaches
// the image's extremes; above 16 colors (but for a narrow gamut, as
// greys) they then move, twice, to the mean of the colors that
// Floyd-Steinberg diffusion of the image's rows (or of rows spread over
// it) gives them, even areas weighing more. Reads `pixels` only; fills
// *palette, which the caller owns. A `max_colors` outside 2..256 is fatal.
void reduce_choose_palette(PixelRows pixels, int cols, int rows, int max_colors, bool dither,
                           ReducePalette* palette);

// Maps every pixel of the image (samples 0..255) to the index of a color of
// `palette` (1..256 colors, samples 0..255, repeats allowed), into
// `indices`: `rows` rows of `cols` bytes, which may be the pixel rows' own
// memory (indices[y] at the start of pixels[y]; each row is read whole
// before its indices are stored, and no other row's). Without `dither`,
// each pixel gets the nearest color by squared RGB distance, the lowest
// index among equals. With it, serpentine Floyd-Steinberg error diffusion
// in integer arithmetic gives each pixel the nearest color to it plus its
// inherited error; the error a pixel passes on is capped, in each sample,
// at the median distance between a palette color and its nearest other one
// (255 for one or two colors far apart), and from 16 colors up about half
// of it is passed on, so that small errors do not gather into specks of a
// far color on even backgrounds. The diffusion runs in bands of
// rows fixed by the image, each primed on the rows above it. A pixel whose
// own color lies within 0.15 of the distance from its nearest palette
// color to that color's nearest other one takes that color and neither
// takes nor passes error: fills of a palette color stay exact, near-white
// paper white. The work is shared by img_worker_count() threads; the
// result depends on the input alone, not on their number.
// Allocates per thread about 5 MB of tables (touched as needed) and two
// rows of errors. A palette count outside 1..256, or a sample above 255 in
// the palette or the image, is fatal.
void reduce_map_indices(PixelRows pixels, int cols, int rows, const ReducePalette* palette,
                        bool dither, unsigned char* const* indices);

// reduce_map_indices's contract, by ordered dithering instead: each
// pixel's samples are offset alike by a threshold of an 8 x 8 Bayer matrix
// at (x mod 8, y mod 8), spanning the median distance from a palette color
// to its nearest other one (at most 255), and the pixel takes the nearest
// color to that; a pixel of a palette color exactly keeps it. A pixel's
// index depends on its color and position alone, so an area that stays
// the same from frame to frame keeps its pattern. Shares the work among
// img_worker_count() threads, with the same result for any number.
void reduce_map_ordered(PixelRows pixels, int cols, int rows, const ReducePalette* palette,
                        unsigned char* const* indices);

// reduce_map_indices, then every pixel replaced by its color: the image is
// changed in place. Allocates the indices, a byte a pixel, meanwhile. Kept
// as a seam for tests: the program writes the indices themselves;
// reduce_test and many_images_test compare mapped pictures through it.
void reduce_map_image(PixelRows pixels, int cols, int rows, const ReducePalette* palette,
                      bool dither);

#endif
