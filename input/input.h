// Reading the input picture: the kind of file is told by its first bytes,
// never by its name, and standard input is never sought.
//
// PPM, PGM and PBM come through the image library's reader; PNG through
// libpng, GIF through giflib (the first image), JPEG through libjpeg-turbo,
// TIFF through libtiff (the first image; the library is loaded only when a
// TIFF is read), WebP through libwebp; PCX, BMP and TGA through readers of
// this room (see pcx_input.cpp, bmp_input.cpp).
// A picture is read in two steps, so that its size can be checked before
// any pixel is decoded: input_read_header, then input_read_pixels or
// input_read_indices (or input_close_reader).
#ifndef PCXENC_INPUT_INPUT_H
#define PCXENC_INPUT_INPUT_H

#include "imagelib/imagelib.h"

#include <cstdio>

// The kinds of file, by their signature.
enum InputKind {
    INPUT_PNM, // PPM, PGM or PBM (and anything without another signature)
    INPUT_PNG,
    INPUT_GIF,
    INPUT_JPEG,
    INPUT_PCX,
    INPUT_BMP,
    INPUT_TGA, // no signature: told by a consistent header, after the others
    INPUT_TIFF,
    INPUT_WEBP,
};

// What the header of a picture says.
struct InputInfo {
    InputKind kind;
    int cols, rows;  // both at least 1
    uint32_t maxval; // of the samples input_read_pixels delivers: 1 to 65535
    // Palette-based pictures (an indexed PNG, a GIF, a PCX, BMP, TGA or TIFF
    // of palette indices): the file's palette in
    // order, every entry kept, duplicates and unused ones included; samples
    // 0..255. palette_count is 0 for every other picture.
    int palette_count;
    Pixel palette[PALETTE_SIZE];
    // Each palette entry's opacity, 0 (transparent) to 255 (opaque): from a
    // PNG's tRNS chunk, 0 at a GIF's transparent index, a TGA color map's
    // alpha; 255 elsewhere.
    unsigned char palette_alpha[PALETTE_SIZE];
    // Nonzero when the picture has transparency: an alpha channel, a tRNS
    // chunk, or a GIF's transparent index. input_read_pixels composites it
    // over the background; input_read_indices leaves it as it is.
    int has_alpha;
};

// The background that transparent pixels are composited over, unless
// input_set_background says otherwise.
constexpr Pixel INPUT_DEFAULT_BACKGROUND = {255, 255, 255};

struct InputReader;

// The most bytes input_kind_of looks at: a PCX header (128 bytes), which
// holds a TGA header (18) and an SVG's XML declaration before its "<svg".
constexpr size_t INPUT_SIGNATURE_BYTES = 128;

// Tells from the first `n` bytes of a file (up to INPUT_SIGNATURE_BYTES;
// fewer only when the file is shorter) whether it has the signature of a
// picture pcxenc reads: sets *kind and returns true, or returns false.
bool input_kind_of(const unsigned char* prefix, size_t n, InputKind* kind);

// Reads the header of the picture on `stream` into *info. Nothing but the
// header is decoded: a size the caller refuses costs no pixel. A stream
// that holds no picture pcxenc reads, or a malformed header, is fatal.
// Returns the reader that input_read_pixels or input_read_indices takes.
InputReader* input_read_header(FILE* stream, InputInfo* info);

// The most bytes input_read_header_after takes back: enough for what a
// -map file's kind is told by, a whole small palette file.
constexpr size_t INPUT_PREFIX_MAX = 2048;

// input_read_header for a stream whose first `n` bytes (at most
// INPUT_PREFIX_MAX) were already read into `prefix`, to tell what kind of
// file it is: the header is read from those bytes and then the stream.
InputReader* input_read_header_after(FILE* stream, const unsigned char* prefix, size_t n,
                                     InputInfo* info);

// Sets the background, samples 0..255, that input_read_pixels composites
// transparent pixels over: out = (a x c + (255 - a) x bg + 127) / 255 for
// 8-bit samples, (a x c + (65535 - a) x 257 bg + 32767) / 65535 for 16-bit
// ones. A picture without transparency is unchanged by it.
void input_set_background(InputReader* reader, Pixel background);

// For tests that compare the two roads: input_set_png_fast(false) sends
// every PNG file through libpng alone from the next header read on; true
// (the default) lets 8-bit non-interlaced files take the fast road, which
// gives the same pixels.
void input_set_png_fast(bool allowed);

// For tests of a machine without libtiff, or with one that lacks a
// function: from the next TIFF read on, libtiff is looked for as `soname`
// (a file name dlopen takes) instead of libtiff.so.6, and a TIFF is refused
// with one line when that library does not hold libtiff's functions.
// nullptr restores libtiff.so.6. Call it before reading, on the thread
// that reads.
void input_set_tiff_library(const char* soname);

// info->palette (palette_count entries) composited over `background`
// with info->palette_alpha, as input_read_pixels draws them, into `out`.
void input_composite_palette(const InputInfo* info, Pixel background, Pixel* out);

// Asks input_read_pixels to record which pixels are fully transparent
// (opacity 0; a pixel partly transparent is composited and counts as
// opaque): afterwards *mask holds `rows` rows of `cols` bytes, 1 at such a
// pixel and 0 elsewhere, living until the process ends; or nullptr when
// the picture has no transparency. Without this call no mask costs time
// or memory.
void input_want_transparency(InputReader* reader, unsigned char*** mask);

// The picture as pixels of maxval info->maxval: a palette-based picture
// through its palette (transparent entries composited over the
// background), grey as r = g = b, 1-, 2- and 4-bit grey scaled to 0..255.
// The rows live until the process ends. Releases the reader. A truncated
// or corrupt raster is fatal.
PixelRows input_read_pixels(InputReader* reader);

// A palette-based picture (info->palette_count > 0) as its palette indices,
// one byte a pixel: `rows` pointers to rows of `cols` bytes, top row first,
// each below info->palette_count. They live until the process ends.
// Releases the reader. A truncated or corrupt raster is fatal.
unsigned char** input_read_indices(InputReader* reader);

// Reading a picture row by row, for a caller that works on each row while
// the next ones are decoded: input_streams_rows, then input_reserve_pixels
// and input_stream_rows, instead of input_read_pixels.

// Whether input_stream_rows reads this picture: a JPEG file, or a PNG file
// of 8-bit samples, not interlaced (the fast road's files; not after
// input_set_png_fast(false)).
bool input_streams_rows(const InputReader* reader);

// The samples of each row input_stream_rows hands on: 3 (red, green, blue,
// 8 bits each) or 1 (grey). A PNG file's transparency and palette are
// applied as input_read_pixels applies them: those rows come as 3.
int input_row_channels(const InputReader* reader);

// The block input_read_pixels would fill, reserved with the same limits
// and messages, its rows not written: the caller of input_stream_rows
// keeps there the rows it wants to (input_expand_row). Lives until the
// process ends. Call it once, before input_stream_rows.
PixelRows input_reserve_pixels(InputReader* reader);

// Takes row y of the picture (from 0, in order, each once, one call at a
// time): `row` holds its samples, input_row_channels of them a pixel, and
// is valid during the call only. It may run on a helper thread, beside
// the decoding of later rows, or on the calling one: it must not fail.
typedef void (*InputRowSink)(void* context, const unsigned char* row, int y);

// Readies rows y0 to y1 - 1 of the block from input_reserve_pixels for
// writing (img_commit_rows), if the sink still keeps rows there, on a
// thread that has nothing else to do, while the sink may be taking rows
// before y0. Must not fail.
typedef void (*InputRowsCommit)(void* context, int y0, int y1);

// Decodes the picture's rows, the pixels input_read_pixels gives, and
// hands each to `sink` as it comes: on a helper thread, while the next rows
// are decoded, when there are two workers. `commit`, unless nullptr, is
// called with the same context ahead of the sink, by the PNG road only. A
// truncated or corrupt raster is fatal, once the sink has returned for the
// last time; so is a read error. The notice of a damaged tail comes after
// the last row. Releases the reader.
void input_stream_rows(InputReader* reader, InputRowSink sink, InputRowsCommit commit,
                       void* context);

// The n pixels of a row of input_row_channels `channels` samples into `out`:
// grey v becomes (v, v, v).
void input_expand_row(const unsigned char* row, int channels, int n, Pixel* out);

// Releases a reader whose raster is not wanted (a map file whose palette is
// all that is needed); nullptr is ignored. The stream stays open: the caller
// closes it.
void input_close_reader(InputReader* reader);

#endif
