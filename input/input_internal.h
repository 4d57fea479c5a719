// What the input room's decoders share, and what each one offers the
// dispatcher in input.cpp. Private to input/.
#ifndef PCXENC_INPUT_INPUT_INTERNAL_H
#define PCXENC_INPUT_INPUT_INTERNAL_H

#include "input.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The input stream with the bytes read to tell its kind put back in front:
// decoders read the whole file through it, from its first byte.
struct InputSource {
    FILE* stream;
    unsigned char prefix[INPUT_PREFIX_MAX];
    size_t prefix_len, prefix_pos;
};

// Reads up to `want` bytes into `out`: fewer only at the end of the input.
// A read error is fatal.
size_t source_read(InputSource* source, void* out, size_t want);

// The one line a decoder's failure ends with: "premature end of the FORMAT
// file" when the input ran out, else "bad FORMAT file: MESSAGE". Call it
// after releasing the decoder (copy the message first).
[[noreturn]] void input_failed(const char* format, bool truncated, const char* message);

// 8-bit compositing: c over bg with opacity a (all 0..255), rounded.
inline uint32_t composite_8(uint32_t c, uint32_t a, uint32_t bg) {
    return (a * c + (255 - a) * bg + 127) / 255;
}

// 16-bit compositing: c and a 0..65535, bg16 the background scaled to
// 0..65535 (257 x bg). The sum is at most 65535 x 65535 + 32767, below
// 2^32, and the result at most 65535.
inline uint32_t composite_16(uint32_t c, uint32_t a, uint32_t bg16) {
    return (a * c + (65535 - a) * bg16 + 32767) / 65535;
}

// out[i] is palette[i] composited over `background` with palette_alpha[i],
// for i below `count`.
void composite_palette(const Pixel* palette, const unsigned char* palette_alpha, int count,
                       Pixel background, Pixel* out);

// Each decoder: the header read fills *info and returns the decoder's
// state; the pixel and index reads decode the raster and release it; the
// close releases it unread. Every failure is fatal, after the library's
// state is released.
struct PngReader;
PngReader* read_png_header(InputSource* source, InputInfo* info);
// `mask`, when not nullptr: rows of a byte a pixel, set to 1 where the
// pixel is fully transparent and 0 elsewhere.
PixelRows read_png_pixels(PngReader* reader, Pixel background, unsigned char** mask);
unsigned char** read_png_indices(PngReader* reader);
void close_png_reader(PngReader* reader);

struct GifReader;
GifReader* read_gif_header(InputSource* source, InputInfo* info);
PixelRows read_gif_pixels(GifReader* reader, Pixel background, unsigned char** mask);
unsigned char** read_gif_indices(GifReader* reader);
void close_gif_reader(GifReader* reader);

struct JpegReader;
JpegReader* read_jpeg_header(InputSource* source, InputInfo* info);
PixelRows read_jpeg_pixels(JpegReader* reader);
void close_jpeg_reader(JpegReader* reader);

#endif
