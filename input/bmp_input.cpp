// BMP input, read here: 1-, 2-, 4- and 8-bit palette indices (plain,
// RLE8, RLE4), 16- and 32-bit pixels (5-5-5 by default, or the bit fields
// of the header), 24-bit BGR; bottom-up or top-down; the Windows headers
// of versions 3 to 5 (and the 52- and 56-byte variants of 3) and those of
// OS/2 1.x and 2.x.
//
// Why not stb_image, the one BMP and TGA reader Debian packages
// (libstb-dev): its authors do not claim it is safe on hostile files, and
// it hands over RGBA pixels only, losing the palette and indices that an
// indexed picture must keep. These formats are small enough to read here,
// under the same limits, tests and fuzzing as the other readers.
//
// A bit field's sample of k bits is scaled to 0..255 as pcxenc rescales
// any sample, v x 255 / (2^k - 1) truncated; Pillow reads 5- and 6-bit
// fields alike. The fourth byte of a 32-bit pixel is alpha only where an
// alpha mask says so (as Windows and Pillow read it); alpha is composited
// over the background like PNG's.
//
// Run-length coded bitmaps may skip pixels (the delta, end-of-line and
// end-of-bitmap codes): those are index 0, as Pillow and GraphicsMagick
// leave them. Since a few bytes can skip a whole picture, the area of a
// run-length coded picture is bounded by its coded bytes
// (RLE_PIXELS_PER_BYTE) beyond RLE_FREE_PIXELS: such a bomb is refused
// before any pixel is composed.
#include "input_internal.h"

#include <cstring>

static const size_t FILE_HEADER_BYTES = 14;
static const uint32_t OS2_V1_HEADER_BYTES = 12; // 16-bit sizes, 3-byte palette entries
static const uint32_t WINDOWS_V3_HEADER_BYTES = 40;
static const uint32_t HEADER_BYTES_MAX = 124; // version 5

enum BmpCompression : uint32_t {
    BI_RGB = 0,
    BI_RLE8 = 1,
    BI_RLE4 = 2,
    BI_BITFIELDS = 3,
    BI_JPEG = 4,
    BI_PNG = 5,
    BI_ALPHABITFIELDS = 6,
};

// A run-length coded picture may have this many pixels whatever its data,
// and this many more for each byte of its coded data: an end-of-line code
// (two bytes) skips at most a row of 65535 pixels; real files stay far
// below.
static const int64_t RLE_FREE_PIXELS = int64_t{1} << 24;
static const int64_t RLE_PIXELS_PER_BYTE = 4096;

// Red, green, blue, alpha.
static const int CHANNELS = 4;

struct BmpReader {
    ByteReader in;
    int cols, rows;
    bool top_down;
    int bits;
    uint32_t compression;
    uint32_t masks[CHANNELS]; // for 16 and 32 bits
    int shifts[CHANNELS];
    uint32_t maxes[CHANNELS]; // a mask's largest value once shifted
    bool alpha;
    int palette_count; // 0: true color
    Pixel palette[PALETTE_SIZE];
    size_t row_bytes; // a stored row, padded to 4 bytes
    unsigned char* row;
};

static void release(BmpReader* r) {
    byte_reader_close(&r->in);
    img_free_row(r->row);
    img_free_row(r);
}

[[noreturn]] static void fail(BmpReader* r, const char* message) {
    release(r);
    img_error("bad BMP file: %s", message);
}

[[noreturn]] static void truncated(BmpReader* r) {
    release(r);
    input_failed("BMP", true, "");
}

static void read_exact(BmpReader* r, void* out, size_t n) {
    if (byte_reader_read(&r->in, out, n) != n) truncated(r);
}

static inline int32_t signed32(uint32_t v) {
    return v > 0x7FFFFFFFu ? -static_cast<int32_t>(~v) - 1 : static_cast<int32_t>(v);
}

// Takes a channel's mask: where its bits start and their largest value.
// The bits must be contiguous and at most 16.
static void take_mask(BmpReader* r, int channel, uint32_t mask) {
    r->masks[channel] = mask;
    r->shifts[channel] = 0;
    r->maxes[channel] = 0;
    if (mask == 0) return;
    int shift = 0;
    while (!((mask >> shift) & 1u)) shift++;
    uint32_t max = mask >> shift;
    if ((max & (max + 1)) != 0) fail(r, "a bit field mask whose bits are not contiguous");
    if (max > 0xFFFF) fail(r, "a bit field of more than 16 bits");
    r->shifts[channel] = shift;
    r->maxes[channel] = max;
}

BmpReader* read_bmp_header(InputSource* source, InputInfo* info) {
    BmpReader* r = static_cast<BmpReader*>(img_alloc_row(1, sizeof(BmpReader)));
    memset(r, 0, sizeof *r);
    byte_reader_open(&r->in, source);
    unsigned char h[FILE_HEADER_BYTES + HEADER_BYTES_MAX];
    read_exact(r, h, FILE_HEADER_BYTES + 4);
    const uint32_t data_at = le32_at(h + 10);
    const uint32_t header_bytes = le32_at(h + 14);
    if (header_bytes < OS2_V1_HEADER_BYTES || header_bytes > HEADER_BYTES_MAX)
        fail(r, "a bitmap header of a size no version has");
    read_exact(r, h + FILE_HEADER_BYTES + 4, header_bytes - 4);
    const unsigned char* b = h + FILE_HEADER_BYTES;
    int64_t width, height;
    uint32_t colors_used = 0;
    const bool os2_v1 = header_bytes == OS2_V1_HEADER_BYTES;
    if (os2_v1) {
        width = le16_at(b + 4);
        height = le16_at(b + 6);
        r->bits = static_cast<int>(le16_at(b + 10));
    } else {
        width = signed32(le32_at(b + 4));
        height = signed32(le32_at(b + 8));
        r->bits = static_cast<int>(le16_at(b + 14));
        // OS/2 2.x headers may stop after the bit count.
        r->compression = header_bytes >= 20 ? le32_at(b + 16) : BI_RGB;
        colors_used = header_bytes >= 36 ? le32_at(b + 32) : 0;
    }
    r->top_down = height < 0;
    if (height < 0) height = -height;
    if (width <= 0) fail(r, "a width of 0 or less");
    if (height == 0) fail(r, "a height of 0");
    if (width > INT32_MAX || height > INT32_MAX) fail(r, "a size beyond 2^31 - 1");
    r->cols = static_cast<int>(width);
    r->rows = static_cast<int>(height);

    const int bits = r->bits;
    const uint32_t c = r->compression;
    if (c == BI_JPEG) fail(r, "a BMP file holding a JPEG image, which pcxenc does not read");
    if (c == BI_PNG) fail(r, "a BMP file holding a PNG image, which pcxenc does not read");
    bool ok = (c == BI_RGB && (bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 ||
                               bits == 24 || bits == 32)) ||
              (c == BI_RLE8 && bits == 8) || (c == BI_RLE4 && bits == 4) ||
              ((c == BI_BITFIELDS || c == BI_ALPHABITFIELDS) && (bits == 16 || bits == 32));
    if (!ok) {
        release(r);
        img_error("bad BMP file: compression %d with this bit count is not a layout pcxenc reads",
                  static_cast<int>(c > 255 ? 255 : c));
    }
    if ((c == BI_RLE8 || c == BI_RLE4) && r->top_down)
        fail(r, "a top-down bitmap cannot be run-length coded");

    // The masks: in a header of 52 bytes or more, else after a 40-byte one.
    size_t at = FILE_HEADER_BYTES + header_bytes;
    uint32_t masks[CHANNELS] = {0, 0, 0, 0};
    if (c == BI_BITFIELDS || c == BI_ALPHABITFIELDS) {
        int count = c == BI_ALPHABITFIELDS ? 4 : 3;
        unsigned char m[16];
        const unsigned char* from = b + WINDOWS_V3_HEADER_BYTES;
        if (header_bytes == WINDOWS_V3_HEADER_BYTES) {
            read_exact(r, m, static_cast<size_t>(count) * 4);
            at += static_cast<size_t>(count) * 4;
            from = m;
        } else if (header_bytes < WINDOWS_V3_HEADER_BYTES + 12) {
            fail(r, "bit fields without their masks");
        } else if (header_bytes >= WINDOWS_V3_HEADER_BYTES + 16) {
            count = 4; // versions 4 and 5, and the 56-byte variant, hold alpha's
        }
        for (int i = 0; i < count; i++) masks[i] = le32_at(from + 4 * i);
    } else if (bits == 16) {
        masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
    } else if (bits == 32) {
        masks[0] = 0x00FF0000, masks[1] = 0x0000FF00, masks[2] = 0x000000FF;
    }
    for (int i = 0; i < CHANNELS; i++) take_mask(r, i, masks[i]);
    if (bits == 16 && (masks[0] | masks[1] | masks[2] | masks[3]) > 0xFFFF)
        fail(r, "a bit field mask beyond the 16 bits of a pixel");
    if ((bits == 16 || bits == 32) && (masks[0] == 0 || masks[1] == 0 || masks[2] == 0))
        fail(r, "a color without a bit field mask");
    r->alpha = masks[3] != 0;

    if (bits <= 8) {
        const int most = 1 << bits;
        if (colors_used > static_cast<uint32_t>(PALETTE_SIZE))
            fail(r, "a palette of more than 256 colors");
        int stored = colors_used == 0 ? most : static_cast<int>(colors_used);
        const size_t entry = os2_v1 ? 3 : 4; // blue, green, red (and a spare byte)
        unsigned char pal[4 * PALETTE_SIZE];
        read_exact(r, pal, entry * static_cast<size_t>(stored));
        at += entry * static_cast<size_t>(stored);
        r->palette_count = stored < most ? stored : most;
        for (int i = 0; i < r->palette_count; i++) {
            const unsigned char* e = pal + entry * static_cast<size_t>(i);
            r->palette[i] = {e[2], e[1], e[0]};
        }
    }
    if (data_at < at) fail(r, "the pixel data starts inside the headers or the palette");
    if (byte_reader_read(&r->in, nullptr, data_at - at) != data_at - at) truncated(r);

    // 4-byte rows: at most (2^31 - 1) x 32 bits, which fits a size_t.
    r->row_bytes = (static_cast<size_t>(r->cols) * static_cast<size_t>(bits) + 31) / 32 * 4;
    info->cols = r->cols;
    info->rows = r->rows;
    info->maxval = 255;
    info->has_alpha = r->alpha;
    info->palette_count = r->palette_count;
    for (int i = 0; i < r->palette_count; i++) {
        info->palette[i] = r->palette[i];
        info->palette_alpha[i] = 255;
    }
    return r;
}

// The row of the picture that the i-th stored row is.
static inline int picture_row(const BmpReader* r, int i) {
    return r->top_down ? i : r->rows - 1 - i;
}

[[noreturn]] static void bad_index(BmpReader* r, int index) {
    release(r);
    img_error("bad BMP file: a pixel has index %d, beyond the palette", index);
}

// Decodes the run-length coded indices into `indices` (rows of zeros).
// Runs past a row's end are cut there; what comes after the last row, or
// after the end-of-bitmap code, is not read. Returns the coded bytes read.
static int64_t decode_rle(BmpReader* r, unsigned char** indices) {
    const bool four = r->compression == BI_RLE4;
    const int cols = r->cols, count_max = r->palette_count;
    int64_t used = 0;
    int x = 0, i = 0; // the column, and the stored row (from the bottom)
    while (i < r->rows) {
        int count = next_byte(&r->in), value = next_byte(&r->in);
        if (count < 0 || value < 0) truncated(r);
        used += 2;
        unsigned char* out = indices[picture_row(r, i)];
        if (count > 0) {
            // A run: RLE4 alternates the byte's two nibbles.
            int hi = four ? value >> 4 : value, lo = four ? value & 15 : value;
            int end = x + count < cols ? x + count : cols;
            if (x < end && (hi >= count_max || (end - x > 1 && lo >= count_max)))
                bad_index(r, hi >= count_max ? hi : lo);
            for (int k = 0; x < end; k++, x++) out[x] = static_cast<unsigned char>(k & 1 ? lo : hi);
        } else if (value == 0) { // end of line
            x = 0;
            i++;
        } else if (value == 1) { // end of bitmap
            break;
        } else if (value == 2) { // delta: right, then up
            int dx = next_byte(&r->in), dy = next_byte(&r->in);
            if (dx < 0 || dy < 0) truncated(r);
            used += 2;
            x = x + dx < cols ? x + dx : cols;
            i += dy;
        } else { // absolute: `value` pixels in whole bytes, padded to 16 bits
            int bytes = four ? (value + 1) / 2 : value;
            size_t padded = static_cast<size_t>(bytes + (bytes & 1));
            unsigned char data[256];
            if (byte_reader_read(&r->in, data, padded) != padded) truncated(r);
            used += static_cast<int64_t>(padded);
            for (int k = 0; k < value && x < cols; k++, x++) {
                int v = four ? (k & 1 ? data[k / 2] & 15 : data[k / 2] >> 4) : data[k];
                if (v >= count_max) bad_index(r, v);
                out[x] = static_cast<unsigned char>(v);
            }
        }
    }
    return used;
}

// Every row of an indexed picture into `indices`; then releases the reader.
static void decode_indices(BmpReader* r, unsigned char** indices) {
    if (r->compression == BI_RLE8 || r->compression == BI_RLE4) {
        int64_t used = decode_rle(r, indices);
        int64_t area = int64_t{r->cols} * r->rows;
        if (area > RLE_FREE_PIXELS && area / RLE_PIXELS_PER_BYTE > used)
            fail(r, "a run-length coded picture far larger than its data");
        release(r);
        return;
    }
    r->row = static_cast<unsigned char*>(img_alloc_row(1, r->row_bytes));
    for (int i = 0; i < r->rows; i++) {
        read_exact(r, r->row, r->row_bytes);
        unsigned char* out = indices[picture_row(r, i)];
        if (r->bits == 8)
            memcpy(out, r->row, static_cast<size_t>(r->cols));
        else
            unpack_samples(r->row, r->cols, r->bits, out);
        int bad = first_bad_index(out, r->cols, r->palette_count);
        if (bad >= 0) bad_index(r, out[bad]);
    }
    release(r);
}

unsigned char** read_bmp_indices(BmpReader* r) {
    if (r->palette_count == 0) img_error("internal error: the BMP file has no palette");
    unsigned char** indices = img_alloc_byte_rows(r->cols, r->rows);
    decode_indices(r, indices);
    return indices;
}

// A bit field's sample scaled to 0..255.
static inline uint32_t field(const BmpReader* r, uint32_t pixel, int channel) {
    uint32_t v = (pixel & r->masks[channel]) >> r->shifts[channel];
    return r->maxes[channel] == 255 ? v : v * 255 / r->maxes[channel];
}

PixelRows read_bmp_pixels(BmpReader* r, Pixel background) {
    if (r->palette_count > 0) {
        // Indices first (they live until the process ends), then colors.
        unsigned char** indices = img_alloc_byte_rows(r->cols, r->rows);
        const int cols = r->cols, rows = r->rows;
        Pixel palette[PALETTE_SIZE];
        memcpy(palette, r->palette, sizeof palette);
        decode_indices(r, indices);
        PixelRows pixels = img_alloc_pixel_rows(cols, rows);
        for (int y = 0; y < rows; y++)
            for (int x = 0; x < cols; x++) pixels[y][x] = palette[indices[y][x]];
        return pixels;
    }
    PixelRows pixels = img_alloc_pixel_rows(r->cols, r->rows);
    r->row = static_cast<unsigned char*>(img_alloc_row(1, r->row_bytes));
    for (int i = 0; i < r->rows; i++) {
        read_exact(r, r->row, r->row_bytes);
        const unsigned char* s = r->row;
        Pixel* out = pixels[picture_row(r, i)];
        if (r->bits == 24) {
            for (int x = 0; x < r->cols; x++, s += 3) out[x] = {s[2], s[1], s[0]};
            continue;
        }
        for (int x = 0; x < r->cols; x++) {
            uint32_t v = r->bits == 16 ? le16_at(s + 2 * x) : le32_at(s + 4 * x);
            Pixel p = {field(r, v, 0), field(r, v, 1), field(r, v, 2)};
            if (r->alpha) {
                uint32_t a = field(r, v, 3);
                p = {composite_8(p.r, a, background.r), composite_8(p.g, a, background.g),
                     composite_8(p.b, a, background.b)};
            }
            out[x] = p;
        }
    }
    release(r);
    return pixels;
}

void close_bmp_reader(BmpReader* reader) { release(reader); }
