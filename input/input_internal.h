// What each of the input room's decoders offers the dispatcher in
// input.cpp. Private to input/. The services the decoders share are in
// input_support.h.
#ifndef PCXENC_INPUT_INPUT_INTERNAL_H
#define PCXENC_INPUT_INPUT_INTERNAL_H

#include "input.h"
#include "input_support.h"

// Each decoder: the header read fills *info and returns the decoder's
// state; the pixel and index reads decode the raster and release it; the
// close releases it unread. Every failure is fatal, after the library's
// state is released.
// The widest and tallest PNG read: libpng's own default limit, kept, so
// that no header makes its row buffers larger than this allows.
constexpr uint32_t PNG_DIMENSION_MAX = 1000000;

// The limits of a PNG header, for every PNG decoder to call with the
// IHDR's width and height before it allocates anything: above
// PNG_DIMENSION_MAX, "bad PNG file: the image is N pixels wide; pcxenc
// reads at most 1000000" (or high). The pixels' memory is checked where
// they are allocated (img_alloc_pixel_rows).
void png_check_size(uint32_t width, uint32_t height);

struct PngReader;
PngReader* read_png_header(InputSource* source, InputInfo* info);
PixelRows read_png_pixels(PngReader* reader, Pixel background);
unsigned char** read_png_indices(PngReader* reader);
void close_png_reader(PngReader* reader);

struct GifReader;
GifReader* read_gif_header(InputSource* source, InputInfo* info);
PixelRows read_gif_pixels(GifReader* reader, Pixel background);
unsigned char** read_gif_indices(GifReader* reader);
void close_gif_reader(GifReader* reader);

struct JpegReader;
JpegReader* read_jpeg_header(InputSource* source, InputInfo* info);
PixelRows read_jpeg_pixels(JpegReader* reader);
void close_jpeg_reader(JpegReader* reader);

#endif
