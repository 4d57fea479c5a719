// Palette files, as games and devices keep them: raw binary palettes (.pal,
// .lmp: 256 colors of three bytes, and files of several such palettes in a
// row, like a PLAYPAL), Photoshop .act, JASC-PAL and GIMP .gpl text. (A
// picture's palette, a PCX file's among them, is the input reader's.) Every
// entry is kept in its position, repeats and
// unused entries included: entry i of the file is palette index i.
#ifndef PCXENC_PALETTE_PALETTE_FILE_H
#define PCXENC_PALETTE_PALETTE_FILE_H

#include "imagelib/imagelib.h"

#include <cstddef>
#include <cstdio>

// The bytes palette_file_kind looks at: "GIMP Palette" is the longest
// signature.
constexpr size_t PALETTE_SIGNATURE_BYTES = 12;

// The most bytes palette_read_file takes back: what the caller read to
// tell a palette from a picture.
constexpr size_t PALETTE_PREFIX_MAX = 128;

// The bytes of one raw palette: 256 colors of red, green and blue.
constexpr size_t RAW_PALETTE_BYTES = 3 * PALETTE_SIZE;

// A Photoshop .act may end, after its 768 bytes, in a big-endian count of
// the colors used and the index of the transparent one.
constexpr size_t ACT_WITH_COUNT_BYTES = RAW_PALETTE_BYTES + 4;

enum PaletteFileKind {
    PALETTE_FILE_JASC, // "JASC-PAL"
    PALETTE_FILE_GIMP, // "GIMP Palette"
    PALETTE_FILE_RAW,  // no signature: a raw palette or an .act, told by size
};

// The kind of palette file whose first `n` bytes are `prefix` (up to
// PALETTE_SIGNATURE_BYTES; fewer only when the file is shorter), by its
// signature; PALETTE_FILE_RAW when it has none.
PaletteFileKind palette_file_kind(const unsigned char* prefix, size_t n);

// Reads the palette file on `stream`, whose first `n` bytes (at most
// PALETTE_PREFIX_MAX) were already read into `prefix`, as its kind
// says: fills colors[0 .. *count - 1] (room for PALETTE_SIZE; samples
// 0..255) and sets *count (1 to 256). A file without a signature is a raw
// palette when its size is a multiple of 768 bytes (the first 256 colors
// are taken), and an .act when it has 772 (the count it ends with is
// taken). Anything wrong is fatal through img_error, with a message saying
// what: more than 256 entries, an empty palette, a value above 255, a
// malformed line of a text palette (with its number), a truncated file.
// The caller names the file (img_set_error_context).
void palette_read_file(FILE* stream, const unsigned char* prefix, size_t n, PaletteFileKind kind,
                       Pixel* colors, int* count);

#endif
