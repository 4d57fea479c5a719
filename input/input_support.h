// What the input room's decoders share: their input stream and its reads,
// the one line their failures end with, and compositing over the
// background. Private to input/; it calls nothing of the dispatcher's.
#ifndef PCXENC_INPUT_INPUT_SUPPORT_H
#define PCXENC_INPUT_INPUT_SUPPORT_H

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

// source_read for a caller that must not fail (a helper thread): a read
// error sets *error to its errno and ends the bytes read, instead of
// ending the process.
size_t source_try_read(InputSource* source, void* out, size_t want, int* error);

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


#endif
