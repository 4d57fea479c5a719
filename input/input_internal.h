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
// `mask`, when not nullptr: rows of a byte a pixel, set to 1 where the
// pixel is fully transparent and 0 elsewhere.
PixelRows read_png_pixels(PngReader* reader, Pixel background, unsigned char** mask);
unsigned char** read_png_indices(PngReader* reader);
// input_stream_rows's parts for a PNG file (see input.h): the fast road's
// files (png_fast.h) stream; transparency is composited over `background`.
bool png_streams_rows(const PngReader* reader);
int png_row_channels(const PngReader* reader);
PixelRows reserve_png_pixels(PngReader* reader);
void stream_png_rows(PngReader* reader, Pixel background, InputRowSink sink, InputRowsCommit commit,
                     void* context);
void close_png_reader(PngReader* reader);

struct GifReader;
GifReader* read_gif_header(InputSource* source, InputInfo* info);
PixelRows read_gif_pixels(GifReader* reader, Pixel background, unsigned char** mask);
unsigned char** read_gif_indices(GifReader* reader);
void close_gif_reader(GifReader* reader);

struct JpegReader;
JpegReader* read_jpeg_header(InputSource* source, InputInfo* info);
PixelRows read_jpeg_pixels(JpegReader* reader);
// input_stream_rows's parts for a JPEG file (see input.h).
int jpeg_row_channels(const JpegReader* reader);
PixelRows reserve_jpeg_pixels(JpegReader* reader);
void stream_jpeg_rows(JpegReader* reader, InputRowSink sink, void* context);
void close_jpeg_reader(JpegReader* reader);

// The palette-based decoders of this room (PCX, BMP, TGA) share one shape:
// the raster is decoded into rows of indices, or into pixels through the
// palette composited over the background, or, for a true-color picture,
// into pixels alone. `indices` is nullptr for a true-color picture.
struct PcxReader;
PcxReader* read_pcx_header(InputSource* source, InputInfo* info);
PixelRows read_pcx_pixels(PcxReader* reader, Pixel background);
unsigned char** read_pcx_indices(PcxReader* reader);
void close_pcx_reader(PcxReader* reader);

struct BmpReader;
BmpReader* read_bmp_header(InputSource* source, InputInfo* info);
PixelRows read_bmp_pixels(BmpReader* reader, Pixel background);
unsigned char** read_bmp_indices(BmpReader* reader);
void close_bmp_reader(BmpReader* reader);

// Whether the first n bytes hold a TGA header whose fields agree with one
// another (TGA has no signature): n must be at least its 18 bytes.
bool is_tga_header(const unsigned char* h, size_t n);

struct TgaReader;
TgaReader* read_tga_header(InputSource* source, InputInfo* info);
PixelRows read_tga_pixels(TgaReader* reader, Pixel background);
unsigned char** read_tga_indices(TgaReader* reader);
void close_tga_reader(TgaReader* reader);

struct TiffReader;
TiffReader* read_tiff_header(InputSource* source, InputInfo* info);
PixelRows read_tiff_pixels(TiffReader* reader, Pixel background);
unsigned char** read_tiff_indices(TiffReader* reader);
void close_tiff_reader(TiffReader* reader);

struct WebpReader;
WebpReader* read_webp_header(InputSource* source, InputInfo* info);
PixelRows read_webp_pixels(WebpReader* reader, Pixel background);
void close_webp_reader(WebpReader* reader);

#endif
