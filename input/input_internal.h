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

// Buffered reading for the decoders of this room, which take the file a
// byte or a row at a time.
struct ByteReader {
    InputSource* source;
    unsigned char* buffer; // BYTE_READER_BUFFER bytes
    size_t pos, len;
};
constexpr size_t BYTE_READER_BUFFER = size_t{1} << 16;

// Starts reading `source` through `in`; byte_reader_close releases it.
void byte_reader_open(ByteReader* in, InputSource* source);
void byte_reader_close(ByteReader* in);

// Refills the buffer; false at the end of the input.
bool byte_reader_fill(ByteReader* in);

// The next byte, or -1 at the end of the input.
inline int next_byte(ByteReader* in) {
    if (in->pos == in->len && !byte_reader_fill(in)) return -1;
    return in->buffer[in->pos++];
}

// Reads up to `want` bytes into `out` (nullptr: skips them); returns how
// many, fewer only at the end of the input.
size_t byte_reader_read(ByteReader* in, void* out, size_t want);

// The rest of the input, read whole for a library that wants it in memory
// (libtiff seeks, libwebp decodes from a buffer): the block grows with what
// the input really holds, up to INPUT_WHOLE_FILE_MAX bytes; more is fatal,
// naming `format`. The block lives until the process ends; sets *length.
const unsigned char* source_read_all(InputSource* source, const char* format, size_t* length);

// 4 GiB: the most a classic TIFF file or a WebP file (32-bit offsets and
// sizes) can hold.
constexpr size_t INPUT_WHOLE_FILE_MAX = size_t{1} << 32;

// Unpacks n samples of 1, 2 or 4 bits, first in the top bits, one a byte.
void unpack_samples(const unsigned char* src, int n, int depth, unsigned char* out);

// The first of n indices at or above `count`, or -1.
inline int first_bad_index(const unsigned char* indices, int n, int count) {
    for (int x = 0; x < n; x++)
        if (indices[x] >= count) return x;
    return -1;
}

// Little-endian fields of the formats read here.
inline uint32_t le16_at(const unsigned char* p) { return static_cast<uint32_t>(p[0] | p[1] << 8); }
inline uint32_t le32_at(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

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
