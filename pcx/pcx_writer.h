// PCX output: the 128-byte header, run-length encoded plane rows, the byte
// and 16-bit primitives that end the program on a write failure, and the
// color-mapped layouts.
#ifndef PCXENC_PCX_WRITER_H
#define PCXENC_PCX_WRITER_H

#include "imagelib/imagelib.h"

#include <cstdint>
#include <cstdio>

// The maxval of PCX samples; images with any other maxval are rescaled.
constexpr uint32_t PCX_MAXVAL = 255;

// A sample of an image with the given maxval (at most 65535, the sample no
// higher) rescaled to 0..255: s x 255 / maxval, truncated. The one rule of
// rescaling; pcx_rescale_table tabulates it.
inline uint32_t pcx_scale_sample(uint32_t s, uint32_t maxval) {
    return maxval == PCX_MAXVAL ? s : s * PCX_MAXVAL / maxval;
}

// A table of maxval + 1 bytes: entry s is pcx_scale_sample(s, maxval).
// Release it with img_free_row.
unsigned char* pcx_rescale_table(uint32_t maxval);

// Colors the header's own palette holds: enough for the layouts of at most
// 16 colors.
constexpr int HEADER_PALETTE_SIZE = 16;

// Above this many colors the color-mapped writer uses 8-bit indices.
constexpr int PLANAR_COLORS_MAX = 16;

// The byte that announces the trailing palette of the 8-bit layout.
constexpr int PCX_PALETTE_MARKER = 0x0C;

// The longest run one count byte can describe (six bits).
constexpr int PCX_RUN_MAX = 63;

// The widest and tallest image whose size the PCX header's 16-bit fields
// can describe.
constexpr int PCX_DIMENSION_MAX = 65535;

// A palette color, each sample 0 to 255.
struct PaletteEntry {
    int32_t red;
    int32_t green;
    int32_t blue;
};

// The full color map (PALETTE_SIZE entries, the trailing palette of the
// 8-bit layout): entry i is the color at histogram position i.
struct Palette {
    PaletteEntry entries[PALETTE_SIZE];
};

// Single-bit masks, indexed by bit number: BIT_MASKS[k] is 1 << k. A name
// of the writer's design, kept for callers outside it; within the tree
// only extract_bit_plane uses it.
extern const unsigned char BIT_MASKS[8];

// Writes the low 8 bits of `value`. A failed write is fatal:
// "Error writing byte to output file."
void put_byte(int value, FILE* stream);

// Writes `value` reduced to 16 bits, low byte first. A failed write is
// fatal: "Error writing integer to output file"
void put_le16(int value, FILE* stream);

// Bytes in one plane row of a scan line: (cols x bits + 7) / 8, computed
// without overflow for any int width.
int64_t pcx_bytes_per_line(int cols, int bits_per_pixel);

// Refuses, through img_error, an image that the PCX header cannot describe.
// Call it with the size from the image header, before the raster is read.
void check_pcx_dimensions(int cols, int rows);

// Writes the 128-byte version-5 header. `palette` supplies entries 0 to 15
// for the header's palette; nullptr writes 48 zero bytes instead. Fields
// that do not fit 16 bits (offsets beyond the 16-bit range) wrap.
void write_pcx_header(FILE* stream, int cols, int rows, int bits_per_pixel, int planes,
                      const Palette* palette, int xpos, int ypos);

// Run-length encodes the first `length` bytes of `bytes` as one plane row
// and writes the result: in one fwrite for rows up to 8000 bytes, in
// pieces of about 16 KiB for wider ones. No run reaches past `length`, and no
// byte past it is read. A length of 0 writes nothing. A failed write is
// fatal: "Error writing byte to output file." Kept as a seam for tests and
// the bench: the writers encode through pcx_encode_row and write_pcx_lines;
// pcx_stream_test checks the encoding against a reference through this
// one, and bench/micro times it.
void write_pcx_row(FILE* stream, const unsigned char* bytes, int64_t length);

// Bytes past its result that pcx_encode_row may overwrite (its block
// stores run ahead of the bytes they keep).
constexpr int64_t PCX_ENCODE_SLACK = 64;

// The run-length encoding of write_pcx_row, into memory: encodes the first
// `length` bytes of `bytes` as one plane row into `out` and returns the
// bytes stored, at most 2 x length. `out` must have room for 2 x length +
// PCX_ENCODE_SLACK bytes; those past the result are left undefined. Writes
// nothing, never fails, touches no shared state: safe on any thread.
int64_t pcx_encode_row(const unsigned char* bytes, int64_t length, unsigned char* out);

// pcx_set_avx512_bytes(false): from now on pcx_encode_row takes its narrow
// road even where the processor runs the AVX-512 byte instructions of its
// wide one, so that a test compares the two roads on any machine;
// pcx_set_avx512_bytes(true) asks the processor again. Either road gives
// the same bytes. A hook for tests: the program never calls it.
void pcx_set_avx512_bytes(bool allowed);

// Encodes scan lines [first, end) of an image, back to back, into `out` and
// returns the bytes stored. `scratch` is the calling thread's own buffer of
// the size given to write_pcx_lines; `context` is the caller's, read-only.
// It runs on any of the threads and must neither fail nor write.
typedef int64_t (*PcxLineEncoder)(const void* context, int first, int end, unsigned char* out,
                                  unsigned char* scratch);

// Writes the `rows` scan lines of an image to `stream`, in order, encoded
// by `encode` in chunks of lines on img_worker_count() threads (this one
// and helpers); the bytes are the same for any thread count. A scan line's
// encoding takes at most `line_bytes_max` bytes, plus PCX_ENCODE_SLACK
// past the end of a chunk; each thread gets `scratch_bytes` of scratch.
// Memory beyond the image stays bounded: a few chunks of about 64 KiB
// (one scan line when it is longer) per thread. Only this thread writes. A
// failed write is fatal, "Error writing byte to output file.", once the
// helpers have stopped; a closed pipe raises SIGPIPE here, as on any write.
void write_pcx_lines(FILE* stream, int rows, int64_t line_bytes_max, int64_t scratch_bytes,
                     PcxLineEncoder encode, const void* context);

// Writes bit `plane` of each of the n indices into `out`, eight pixels to a
// byte, first pixel in the top bit: (n + 7) / 8 bytes, unused low bits 0.
void extract_bit_plane(const unsigned char* indices, int n, unsigned char* out, int plane);

// Packs the n indices into `out` at 1, 2 or 4 bits each, first pixel in the
// top bits: (n x bits_per_pixel + 7) / 8 bytes, unused low bits 0. Each
// index must be below 2 to the power bits_per_pixel.
void pack_pixels(const unsigned char* indices, int n, unsigned char* out, int bits_per_pixel);

// Writes an image of at most 256 distinct colors to `stream`: adds
// black to the histogram, builds the palette and the color index, and picks
// the layout by the color count (bit planes or, with `packed`, packed pixels
// up to 16 colors; 8-bit indices and a trailing palette above). Takes over
// `histogram` (of `count` colors, room for 256) and releases it. The
// stream stays open; a failed write is fatal, as for write_pcx_lines.
void write_colormapped_image(FILE* stream, PixelRows pixels, int cols, int rows, uint32_t maxval,
                             int xpos, int ypos, ColorHistogram histogram, int count,
                             unsigned packed);

// What the color-mapped layouts may be asked for beyond the color count.
struct PcxLayoutRequest {
    unsigned packed;    // packed pixels instead of bit planes, up to 16 colors
    unsigned eight_bit; // the 8-bit layout whatever the count (-8bit)
    int colors;         // the layout of at least this many colors (-colors N); 0: the count's
};

// write_colormapped_image without adding black: the palette is exactly the
// `count` (1 to 256) colors of `histogram`, in its order, repeats included,
// so that a palette given by the user keeps every index. Every pixel's
// color must be among them; a color listed twice is written with its lower
// index. The layout is that of `count` colors, or what `layout` asks for.
// Takes over `histogram` and releases it.
void write_palette_image(FILE* stream, PixelRows pixels, int cols, int rows, uint32_t maxval,
                         int xpos, int ypos, ColorHistogram histogram, int count,
                         const PcxLayoutRequest* layout);

// Writes a palette-based picture as it stands to `stream`: `indices`, `rows` pointers
// to rows of `cols` bytes, each below `count`, with the `count` (1 to 256)
// colors of `colors` (samples 0..255) as its palette, in their order. No
// black is added and nothing is reordered; the layout is chosen as for
// write_palette_image.
void write_index_image(FILE* stream, unsigned char* const* indices, int cols, int rows,
                       const Pixel* colors, int count, int xpos, int ypos,
                       const PcxLayoutRequest* layout);

#endif
