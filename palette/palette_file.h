// Palette files, as games and devices keep them: raw binary palettes (.pal,
// .lmp: three bytes a color, 256 colors or fewer, such as a NES palette's
// 64, and files of several 256-color palettes in a row, like a PLAYPAL),
// Photoshop .act, JASC-PAL, Microsoft RIFF .pal and GIMP .gpl, and the
// palette of a PCX file. Every entry is kept in its position, repeats and
// unused entries included: entry i of the file is palette index i.
//
// A file is told by its whole shape, not its first bytes alone: a raw
// palette may start with bytes that read "P6" or like a PCX header, and
// is taken as raw when the rest does not hold together as that.
#ifndef PCXENC_PALETTE_PALETTE_FILE_H
#define PCXENC_PALETTE_PALETTE_FILE_H

#include "imagelib/imagelib.h"

#include <cstddef>
#include <cstdio>

// The bytes read before a map file's kind is told: a whole 256-color raw
// palette, an .act with its count and a RIFF .pal of 256 colors (1,048
// bytes) fit, so that such files are told apart with all their bytes seen.
constexpr size_t PALETTE_PREFIX_BYTES = 1280;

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
    PALETTE_FILE_RIFF, // "RIFF", a size, "PAL ": Microsoft's .pal
    PALETTE_FILE_PCX,  // a PCX header that holds together
    PALETTE_FILE_RAW,  // none of those: a raw palette or an .act, told by size
};

// How a palette file's samples are read (-palette-bits).
enum PaletteBits {
    // 8-bit, except that a raw palette, a JASC-PAL or a RIFF .pal whose
    // values are all 63 or less (and not all 0) is read as 6-bit VGA
    // values, with a notice: DOS games and their tools write them so.
    PALETTE_BITS_GUESS = 0,
    PALETTE_BITS_6 = 6, // every value 0..63, scaled to 0..255 (v x 255 / 63, rounded)
    PALETTE_BITS_8 = 8, // every value as it stands
};

// The kind of palette file whose first `n` bytes are `prefix`: all of the
// file when `whole`, else its first PALETTE_PREFIX_BYTES. A PCX header is
// taken as one only when its fields hold together (and, in a whole file,
// the file is long enough for them and an 8-bit one ends in its palette)
// or when the file cannot be a raw palette; anything else without a
// signature is PALETTE_FILE_RAW.
PaletteFileKind palette_file_kind(const unsigned char* prefix, size_t n, bool whole);

// Whether a file that starts with a PNM magic number ("P1" to "P6") is a
// picture rather than a raw palette: true unless its header does not hold
// together (no whitespace after the magic, a missing or malformed number)
// or, when `whole`, its raster cannot be there; and then only when the
// file has a raw palette's size (a multiple of 3 up to 768, or 772).
// A picture's reader then says what is wrong with it.
bool palette_file_is_picture(const unsigned char* prefix, size_t n, bool whole);

// Reads the palette file on `stream`, whose first `n` bytes (at most
// PALETTE_PREFIX_BYTES) were already read into `prefix`, as its kind says:
// fills colors[0 .. *count - 1] (room for PALETTE_SIZE; samples 0..255)
// and sets *count (1 to 256).
//   A file without a signature is a raw palette of size / 3 colors when
// its size is a multiple of 3 up to 768 bytes, an .act when it has 772
// (the count it ends with is taken), and the first 256 colors of a file
// of several palettes when its size is a multiple of 768. A text or RIFF
// palette of more than 256 entries gives its first 256, with a notice.
// `bits` says how samples are read.
//   A file that never ends is read up to a stated cap and refused there.
// Anything wrong is fatal through img_error, with a message saying what:
// an empty palette, a value above 255 (or above 63 as 6-bit), a malformed
// line of a text palette (with its number), a truncated file, a PCX
// header that does not hold together. The caller names the file
// (img_set_error_context).
void palette_read_file(FILE* stream, const unsigned char* prefix, size_t n, PaletteFileKind kind,
                       PaletteBits bits, Pixel* colors, int* count);

// Scales `count` colors of 6-bit values (0..63) to 0..255, each v to
// (v x 255 + 31) / 63. A value above 63 is fatal.
void palette_scale_6bit(Pixel* colors, int count);

#endif
