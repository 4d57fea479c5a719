// The fast road for the commonest PNG files: non-interlaced, 8-bit samples
// (grey, grey and alpha, RGB, RGBA, palette). libpng reads the chunks up to
// the first IDAT, so that the header's checks and messages stay its own;
// from there on this reader takes the stream: every chunk's CRC checked,
// the image data inflated by ISA-L, rows unfiltered with SIMD, on two
// threads when there are two (one inflates while the other unfilters and
// hands the rows on). Private to input/.
#ifndef PCXENC_INPUT_PNG_FAST_H
#define PCXENC_INPUT_PNG_FAST_H

#include "input_internal.h"

#include <cstdint>

// What the fast reader needs from the header libpng read.
struct PngFastImage {
    InputSource* source;  // positioned at the first IDAT's data
    uint32_t idat_length; // of that first IDAT, whose length and type were read
    int cols, rows;
    int bpp;                      // bytes of a pixel, 1 to 4 (one byte a sample)
    bool has_plte;                // a PLTE chunk came before the image data
    size_t destination_row_bytes; // of a row where the sink puts it
};

// Takes row y (from 0, in order, one call at a time, never two at once),
// unfiltered: cols x bpp bytes. Returns -1, or the x of a pixel whose
// palette index is out of range, which ends the decoding. It must not fail:
// it may run on a helper thread.
typedef int (*PngRowSink)(void* context, const unsigned char* row, int y);

// Readies rows y0 to y1 - 1 of the sink's destination for writing
// (img_commit_rows), on a thread that has nothing else to do, while the
// sink may be writing rows before y0. Must not fail.
typedef void (*PngRowsCommit)(void* context, int y0, int y1);

// How a decoding ended.
enum PngFastStatus {
    PNG_FAST_OK,
    PNG_FAST_TRUNCATED,  // the input ended early
    PNG_FAST_BAD,        // a malformed file: `message`
    PNG_FAST_BAD_INDEX,  // the sink refused pixel `x` of row `row`
    PNG_FAST_READ_ERROR, // reading failed with errno `error`
};

// The longest message, with its chunk name in front.
constexpr int PNG_FAST_MESSAGE_MAX = 200;

struct PngFastOutcome {
    PngFastStatus status;
    int row, x, error;
    char message[PNG_FAST_MESSAGE_MAX];
};

// Decodes the image data and reads the chunks that follow, up to IEND, as
// libpng would, handing each row to `sink`. Fails nowhere: the outcome says
// how it ended, and the caller reports it. `commit`, unless nullptr, is
// called ahead of the sink, at most PNG_FAST_COMMIT_AHEAD bytes of rows
// past the last one inflated (the sink's first refusal before
// a later fault of the stream). Memory: a ring of rows of at most
// PNG_FAST_RING_BYTES (at least 3 rows), the inflater's state and a read
// buffer, released on return.
void png_fast_decode(const PngFastImage* image, PngRowSink sink, PngRowsCommit commit,
                     void* context, PngFastOutcome* outcome);

// The bytes of the ring of rows between the two threads, unless rows are
// wider: 28 rows of a 3000-pixel RGB picture, enough that neither thread
// waits for the other on a photograph, and small beside the memory budget
// of a byte or so a pixel over the image.
constexpr size_t PNG_FAST_RING_BYTES = 256 * 1024;

// How far the idle thread readies the destination ahead of the inflated
// rows, and how much at a time: two huge pages each, so that a file cut
// short costs no more, and the kernel fills a huge page at once.
constexpr size_t PNG_FAST_COMMIT_AHEAD = size_t{4} << 20;
constexpr size_t PNG_FAST_COMMIT_STEP = size_t{2} << 20;

#endif
