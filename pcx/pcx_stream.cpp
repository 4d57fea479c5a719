// The PCX header, run-length rows, and byte and 16-bit output.
#include "pcx_writer.h"

// PCX header constants.
static const int PCX_MANUFACTURER = 0x0A; // every PCX file starts with it
static const int PCX_VERSION = 5;         // 3.0 with palettes: 256-color capable
static const int PCX_ENCODING_RLE = 1;
static const int PCX_PALETTE_INFO = 1; // color or black-and-white, not greyscale

// A count byte has both top bits set; so must a lone data byte that would
// otherwise be taken for one.
static const int PCX_COUNT_FLAG = 0xC0;

// Bytes of filler after the last header field, up to the 128 bytes.
static const int PCX_FILLER_BYTES = 58;

void put_byte(int value, FILE* stream) {
    if (putc_unlocked(value & 0xFF, stream) == EOF) img_error("Error writing byte to output file.");
}

void put_le16(int value, FILE* stream) {
    int16_t v = static_cast<int16_t>(static_cast<uint16_t>(value & 0xFFFF));
    if (img_write_le16(stream, v) != 0) img_error("Error writing integer to output file");
}

void check_pcx_dimensions(int cols, int rows) {
    if (cols > PCX_DIMENSION_MAX)
        img_error("the image is %d pixels wide; a PCX file holds at most 65535", cols);
    if (rows > PCX_DIMENSION_MAX)
        img_error("the image is %d pixels high; a PCX file holds at most 65535", rows);
}

int64_t pcx_bytes_per_line(int cols, int bits_per_pixel) {
    return (static_cast<int64_t>(cols) * bits_per_pixel + 7) / 8;
}

void write_pcx_header(FILE* stream, int cols, int rows, int bits_per_pixel, int planes,
                      const Palette* palette, int xpos, int ypos) {
    put_byte(PCX_MANUFACTURER, stream);
    put_byte(PCX_VERSION, stream);
    put_byte(PCX_ENCODING_RLE, stream);
    put_byte(bits_per_pixel, stream);
    // The corner sums may leave the 16-bit range; they wrap, as decoders
    // read them modulo 2^16. Unsigned arithmetic keeps that defined.
    put_le16(xpos, stream);
    put_le16(ypos, stream);
    put_le16(static_cast<int>(static_cast<uint32_t>(xpos) + static_cast<uint32_t>(cols) - 1u),
             stream);
    put_le16(static_cast<int>(static_cast<uint32_t>(ypos) + static_cast<uint32_t>(rows) - 1u),
             stream);
    // The resolution fields carry the size in pixels, not dots per inch.
    put_le16(cols, stream);
    put_le16(rows, stream);
    for (int i = 0; i < HEADER_PALETTE_SIZE; i++) {
        const PaletteEntry* e = palette ? &palette->entries[i] : nullptr;
        put_byte(e ? e->red : 0, stream);
        put_byte(e ? e->green : 0, stream);
        put_byte(e ? e->blue : 0, stream);
    }
    put_byte(0, stream); // reserved
    put_byte(planes, stream);
    put_le16(static_cast<int>(pcx_bytes_per_line(cols, bits_per_pixel)), stream);
    put_le16(PCX_PALETTE_INFO, stream);
    for (int i = 0; i < PCX_FILLER_BYTES; i++) put_byte(0, stream);
}

static inline void emit_run(FILE* stream, int value, int run) {
    if (run > 1 || value >= PCX_COUNT_FLAG) put_byte(PCX_COUNT_FLAG | run, stream);
    put_byte(value, stream);
}

void write_pcx_row(FILE* stream, const unsigned char* bytes, int64_t length) {
    if (length <= 0) return;
    int value = bytes[0];
    int run = 1;
    for (int64_t i = 1; i < length; i++) {
        if (bytes[i] == value && run < PCX_RUN_MAX) {
            run++;
        } else {
            emit_run(stream, value, run);
            value = bytes[i];
            run = 1;
        }
    }
    emit_run(stream, value, run);
}
