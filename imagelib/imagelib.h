// The image library layer: PPM input, color histograms and indexes, option
// parsing, notices, fatal errors, row allocation and 16-bit output.
//
// Every failure in here is fatal: the function that detects it calls
// img_error, which prints one line on standard error and ends the process
// with status 1. No function returns an error code.
#ifndef PCXENC_IMAGELIB_H
#define PCXENC_IMAGELIB_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

// One pixel: red, green and blue samples, each from 0 to the image's maxval.
struct Pixel {
    uint32_t r;
    uint32_t g;
    uint32_t b;
};

// The whole image: `rows` pointers, each to a row of `cols` pixels, top row
// first. The rows of one image lie back to back in a single block.
typedef Pixel** PixelRows;

// The largest maxval a PPM file can carry (two bytes per sample).
constexpr uint32_t IMG_MAXVAL_MAX = 65535;

// One color of a histogram and the number of pixels that have it. The count
// is 64-bit because a 65535 x 65535 image has more pixels than an int holds.
struct HistogramEntry {
    Pixel color;
    int64_t value;
};

// An array with room for as many entries as the limit it was computed with.
// A color's position in it is its palette index.
typedef HistogramEntry* ColorHistogram;

// Opaque lookup from color to histogram position.
struct ColorIndex;

// Option kinds of an OptionDescriptor table.
enum : int {
    OPT_END = 0,  // ends the table
    OPT_FLAG = 1, // no value; records whether it was given
    OPT_INT = 3,  // a signed 32-bit value
};

// One row of an option table. Only `kind` of the end marker is read.
struct OptionDescriptor {
    char short_name;            // 0: no single-letter form
    const char* long_name;      // given with one or two leading hyphens
    int kind;                   // OPT_END, OPT_FLAG or OPT_INT
    int32_t* value_target;      // OPT_INT: receives the value, only when given
    unsigned* specified_target; // OPT_FLAG: set nonzero when given, 0 when not
    unsigned flags;             // no special handling is defined; always 0
};

// How img_parse_options treats the command line.
struct OptionSettings {
    int short_allowed;          // nonzero: single-letter options (unsupported, must be 0)
    int allow_negative_numbers; // nonzero: "-5" is a plain argument (unsupported, must be 0)
    const OptionDescriptor* options;
};

// Starts the library. Takes the library's own options (-quiet, -version,
// -help, -h; one or two hyphens, spelled out in full, never abbreviated) out
// of argv and lowers *argc to match. -version and -help print to standard
// output and end the process with status 0. Call it before anything else.
void img_init(int* argc, char** argv);

// Parses the options of `settings->options` out of argv. Accepts one or two
// leading hyphens, unique prefixes, "-name value" and "-name=value"; an
// integer value may be negative. "--" ends the options. Afterwards argv[1]
// onward holds the remaining arguments in their order and *argc counts them
// plus the program name. Unknown or ambiguous options, a missing or
// malformed value and a value outside the 32-bit range are fatal.
// `flags` must be 0.
void img_parse_options(int* argc, char** argv, const OptionSettings* settings, unsigned flags);

// Opens `name` for binary reading; "-" is standard input. Failure (missing
// file, directory, no permission) is fatal and names the path and reason.
FILE* img_open_input(const char* name);

// Reads the first image of a PPM (P3, P6), PGM (P2, P5) or PBM (P1, P4)
// stream. Grey v becomes (v, v, v); a PBM has maxval 1 and its black (bit 1)
// becomes (0, 0, 0). Sets *cols, *rows (both at least 1) and *maxval
// (1 to 65535). The returned rows live until the process ends; every sample
// is at most *maxval. A malformed or truncated image is fatal.
PixelRows img_read_pixmap(FILE* stream, int* cols, int* rows, uint32_t* maxval);

// Closes a stream from img_open_input (standard input is left open).
void img_close(FILE* stream);

// Counts the distinct colors of the image: black first when the image has
// it, the others in order of first appearance.
// Returns a histogram with room for `limit` entries and sets *count, or
// returns nullptr, with *count undefined, as soon as more than `limit`
// colors are seen. The caller owns the result (img_free_histogram).
ColorHistogram img_compute_histogram(PixelRows pixels, int cols, int rows, int limit, int* count);

// Inserts `color` with pixel count `value` at `position`, moving the later
// entries up, when the color is absent and *count < limit; raises *count.
// A color already present stays where it is and is not added again.
void img_histogram_insert(ColorHistogram histogram, int* count, int limit, const Pixel* color,
                          int64_t value, int position);

// Builds a lookup from each of the first `count` colors to its position.
// The index does not refer to the histogram afterwards. Never released.
ColorIndex* img_histogram_to_index(ColorHistogram histogram, int count);

// Releases a histogram from img_compute_histogram.
void img_free_histogram(ColorHistogram histogram);

// int img_lookup_index(ColorIndex* index, const Pixel* pixel):
// the position of `pixel`'s color in the histogram the index was built
// from, or -1 when the color is not in it. Defined inline in
// color_index.h, included at the end of this header.

// count x size bytes of uninitialised memory. Never returns nullptr: an
// overflowing size or a failed allocation is fatal. Release with
// img_free_row.
void* img_alloc_row(int count, size_t size);

// Releases a block from img_alloc_row; nullptr is ignored.
void img_free_row(void* row);

// Prints "pcxenc: " and the printf-style message on standard error, unless
// -quiet was given.
void img_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints "pcxenc: " and the printf-style message on standard error and ends
// the process with status 1. Never returns.
[[noreturn]] void img_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes `value` as two bytes, low byte first. Returns 0 on success,
// nonzero when the stream reports a write failure.
int img_write_le16(FILE* stream, int16_t value);

#include "color_index.h"

#endif
