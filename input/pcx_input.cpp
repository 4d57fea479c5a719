// PCX input, read here (no Debian library reads PCX): every layout pcxenc
// writes and the other common ones.
//
//   bits x planes   layout
//   1 x 1           two colors: the header's first two entries, or black
//                   and white when those two are alike (an empty header
//                   palette) or the EGA default's, or the version has
//                   none (0 and 3)
//   2 x 1, 4 x 1    packed indices, the header's palette
//   1 x 2..4        bit planes (EGA), the header's palette; versions 0 and
//                   3 carry none and get the EGA default palette
//   8 x 1           indices; the palette is the file's last 769 bytes, the
//                   0x0C marker and 256 colors. A file without that marker
//                   is read as grey (index i is (i, i, i)), with a notice,
//                   as Pillow reads it.
//   8 x 3, 8 x 4    red, green, blue (and alpha) planes, line by line
//
// The run-length code is decoded as one stream over the whole raster, as
// the common decoders do: a run that crosses the end of a plane or a scan
// line (old encoders wrote them) goes on into the next. Bytes per line may
// exceed what the width needs (odd or even padding); the padding is
// skipped. A raster cut short is refused.
//
// The 8-bit layout's palette ends the file, after the raster: that raster
// is decoded into its indices while the header is read, once the size is
// known to fit a PCX file, so that the palette is known before the caller
// asks for the pixels.
#include "input_internal.h"

#include <cstring>

static const int PCX_MANUFACTURER = 0x0A;
static const size_t PCX_HEADER_BYTES = 128;
static const size_t PCX_HEADER_PALETTE_AT = 16;
static const int PCX_HEADER_PALETTE_SIZE = 16;

// The 8-bit layout's palette: the marker byte, then 256 colors.
static const int PCX_TRAILER_MARKER = 0x0C;
static const size_t PCX_TRAILER_BYTES = 1 + 3 * PALETTE_SIZE;

// A count byte has its top two bits set; the low six are the count.
static const int PCX_RUN_FLAG = 0xC0;
static const int PCX_RUN_COUNT = 0x3F;

// The widest and tallest picture pcxenc writes: a larger one is refused by
// the caller after the header, so its raster is never decoded here.
static const int PCX_SIZE_MAX = 65535;

// The EGA's default palette, for versions 0 and 3, which carry none.
static const unsigned char EGA_PALETTE[PCX_HEADER_PALETTE_SIZE][3] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF}};

struct PcxReader {
    ByteReader in;
    int cols, rows;
    int bits, planes, bytes_per_line;
    bool rle;
    int run_left, run_value; // the run being decoded
    int palette_count;       // 0: true color
    Pixel palette[PALETTE_SIZE];
    unsigned char* line;     // one scan line: planes x bytes_per_line
    unsigned char** decoded; // the 8-bit layout's indices, decoded early
    unsigned char* row;      // one row of indices
};

static void release(PcxReader* r) {
    byte_reader_close(&r->in);
    img_free_row(r->line);
    img_free_row(r->row);
    img_free_row(r);
}

[[noreturn]] static void fail(PcxReader* r, const char* message) {
    release(r);
    img_error("bad PCX file: %s", message);
}

[[noreturn]] static void truncated(PcxReader* r) {
    release(r);
    input_failed("PCX", true, "");
}

// The next scan line, all its planes, into r->line.
static void decode_line(PcxReader* r) {
    unsigned char* out = r->line;
    size_t n = static_cast<size_t>(r->planes) * static_cast<size_t>(r->bytes_per_line);
    if (!r->rle) {
        if (byte_reader_read(&r->in, out, n) != n) truncated(r);
        return;
    }
    size_t i = 0;
    while (i < n) {
        if (r->run_left > 0) {
            size_t take =
                static_cast<size_t>(r->run_left) < n - i ? static_cast<size_t>(r->run_left) : n - i;
            memset(out + i, r->run_value, take);
            i += take;
            r->run_left -= static_cast<int>(take);
            continue;
        }
        int c = next_byte(&r->in);
        if (c < 0) truncated(r);
        if ((c & PCX_RUN_FLAG) == PCX_RUN_FLAG) {
            r->run_value = next_byte(&r->in);
            if (r->run_value < 0) truncated(r);
            r->run_left = c & PCX_RUN_COUNT;
        } else {
            out[i++] = static_cast<unsigned char>(c);
        }
    }
}

// The indices of the scan line in r->line, into out[0 .. cols - 1].
static void line_indices(const PcxReader* r, unsigned char* out) {
    const unsigned char* line = r->line;
    const int n = r->cols;
    if (r->bits == 8) {
        memcpy(out, line, static_cast<size_t>(n));
    } else if (r->planes == 1) {
        unpack_samples(line, n, r->bits, out);
    } else {
        // Bit planes: plane p holds bit p of every index.
        memset(out, 0, static_cast<size_t>(n));
        for (int p = 0; p < r->planes; p++) {
            const unsigned char* plane =
                line + static_cast<size_t>(p) * static_cast<size_t>(r->bytes_per_line);
            for (int x = 0; x < n; x++)
                out[x] |= static_cast<unsigned char>(((plane[x >> 3] >> (7 - (x & 7))) & 1) << p);
        }
    }
}

// Reads what follows the raster and takes the palette from the file's last
// 769 bytes; grey when they do not start with the marker.
static void read_trailing_palette(PcxReader* r) {
    unsigned char tail[2 * PCX_TRAILER_BYTES];
    size_t kept = 0, got;
    while ((got = byte_reader_read(&r->in, tail + kept, sizeof tail - kept)) > 0) {
        kept += got;
        if (kept == sizeof tail) {
            memmove(tail, tail + PCX_TRAILER_BYTES, PCX_TRAILER_BYTES);
            kept = PCX_TRAILER_BYTES;
        }
    }
    const unsigned char* pal = tail + kept - (PCX_TRAILER_BYTES - 1);
    bool marked = kept >= PCX_TRAILER_BYTES && pal[-1] == PCX_TRAILER_MARKER;
    if (!marked) img_message("the 8-bit PCX file has no palette at its end: read as grey");
    for (int i = 0; i < PALETTE_SIZE; i++) {
        uint32_t v = static_cast<uint32_t>(i);
        r->palette[i] = marked ? Pixel{pal[3 * i], pal[3 * i + 1], pal[3 * i + 2]} : Pixel{v, v, v};
    }
}

// The palette of a layout of at most 16 colors.
static void header_palette(PcxReader* r, const unsigned char* header, int version) {
    const int count = r->palette_count;
    const unsigned char* entries = header + PCX_HEADER_PALETTE_AT;
    // Versions 0 (2.5) and 3 (2.8 without a palette) carry no palette.
    bool none = version == 0 || version == 3;
    if (r->bits * r->planes == 1) {
        // Pillow, GraphicsMagick and ImageMagick ignore a 1-bit file's
        // palette; pcxenc writes its two colors there and keeps them, but
        // takes black and white where the header holds no real pair: two
        // alike entries (an empty palette), or the EGA default palette's
        // black and dark blue, which some writers fill in for any layout.
        bool alike = memcmp(entries, entries + 3, 3) == 0;
        bool ega =
            memcmp(entries, EGA_PALETTE[0], 3) == 0 && memcmp(entries + 3, EGA_PALETTE[1], 3) == 0;
        if (none || alike || ega) {
            r->palette[0] = {0, 0, 0};
            r->palette[1] = {255, 255, 255};
            return;
        }
    }
    for (int i = 0; i < count; i++) {
        const unsigned char* c = none ? EGA_PALETTE[i] : entries + 3 * i;
        r->palette[i] = {c[0], c[1], c[2]};
    }
}

PcxReader* read_pcx_header(InputSource* source, InputInfo* info) {
    PcxReader* r = static_cast<PcxReader*>(img_alloc_row(1, sizeof(PcxReader)));
    memset(r, 0, sizeof *r);
    byte_reader_open(&r->in, source);
    unsigned char h[PCX_HEADER_BYTES];
    if (byte_reader_read(&r->in, h, sizeof h) != sizeof h) truncated(r);
    if (h[0] != PCX_MANUFACTURER) fail(r, "not a PCX header");
    const int version = h[1];
    if (h[2] > 1) fail(r, "an encoding other than run-length (1) or none (0)");
    r->rle = h[2] == 1;
    r->bits = h[3];
    r->planes = h[65];
    r->bytes_per_line = static_cast<int>(le16_at(h + 66));
    // The window's corners; the size is taken modulo 2^16, as pcxenc
    // writes a window that crosses 65535 (-xpos, -ypos).
    r->cols = static_cast<int>((le16_at(h + 8) - le16_at(h + 4)) & 0xFFFF) + 1;
    r->rows = static_cast<int>((le16_at(h + 10) - le16_at(h + 6)) & 0xFFFF) + 1;

    const int b = r->bits, p = r->planes;
    bool indexed = (b == 1 && p >= 1 && p <= 4) || ((b == 2 || b == 4 || b == 8) && p == 1);
    bool truecolor = b == 8 && (p == 3 || p == 4);
    if (p < 1 || p > 4) {
        release(r);
        img_error("bad PCX file: %d color planes; PCX has 1 to 4", p);
    }
    if (!indexed && !truecolor) {
        release(r);
        img_error("bad PCX file: %d bits per pixel in a plane, with the planes it has, is not a "
                  "layout PCX has",
                  b);
    }
    int64_t needed = (int64_t{r->cols} * b + 7) / 8;
    if (r->bytes_per_line < needed) fail(r, "fewer bytes per line than the width needs");
    r->palette_count = indexed ? 1 << (b * p) : 0;
    if (indexed && b * p <= 4) header_palette(r, h, version);

    info->cols = r->cols;
    info->rows = r->rows;
    info->maxval = 255;
    info->has_alpha = p == 4 && b == 8;
    r->line = static_cast<unsigned char*>(
        img_alloc_row(r->planes, static_cast<size_t>(r->bytes_per_line)));
    if (b == 8 && p == 1 && r->cols <= PCX_SIZE_MAX && r->rows <= PCX_SIZE_MAX) {
        r->decoded = img_alloc_byte_rows(r->cols, r->rows);
        for (int y = 0; y < r->rows; y++) {
            decode_line(r);
            memcpy(r->decoded[y], r->line, static_cast<size_t>(r->cols));
        }
        read_trailing_palette(r);
    }
    info->palette_count = r->palette_count;
    for (int i = 0; i < r->palette_count; i++) {
        info->palette[i] = r->palette[i];
        info->palette_alpha[i] = 255;
    }
    return r;
}

// Every row of the picture as indices into `indices`, or as pixels into
// `pixels` through `colors`; then releases the reader.
static void decode_indexed(PcxReader* r, unsigned char** indices, PixelRows pixels,
                           const Pixel* colors) {
    if (pixels) r->row = static_cast<unsigned char*>(img_alloc_row(r->cols, 1));
    for (int y = 0; y < r->rows; y++) {
        unsigned char* row = indices ? indices[y] : r->row;
        if (r->decoded) {
            row = r->decoded[y];
        } else {
            decode_line(r);
            line_indices(r, row);
        }
        if (pixels)
            for (int x = 0; x < r->cols; x++) pixels[y][x] = colors[row[x]];
    }
    release(r);
}

PixelRows read_pcx_pixels(PcxReader* r, Pixel background) {
    PixelRows pixels = img_alloc_pixel_rows(r->cols, r->rows);
    if (r->palette_count > 0) {
        decode_indexed(r, nullptr, pixels, r->palette);
        return pixels;
    }
    // Red, green, blue and alpha planes, bytes_per_line apart.
    const size_t bpl = static_cast<size_t>(r->bytes_per_line);
    for (int y = 0; y < r->rows; y++) {
        decode_line(r);
        const unsigned char* red = r->line;
        const unsigned char* green = red + bpl;
        const unsigned char* blue = green + bpl;
        Pixel* out = pixels[y];
        if (r->planes == 3) {
            for (int x = 0; x < r->cols; x++) out[x] = {red[x], green[x], blue[x]};
        } else {
            const unsigned char* alpha = blue + bpl;
            for (int x = 0; x < r->cols; x++) {
                uint32_t a = alpha[x];
                out[x] = {composite_8(red[x], a, background.r),
                          composite_8(green[x], a, background.g),
                          composite_8(blue[x], a, background.b)};
            }
        }
    }
    release(r);
    return pixels;
}

unsigned char** read_pcx_indices(PcxReader* r) {
    if (r->palette_count == 0) img_error("internal error: the PCX file has no palette");
    if (r->decoded) {
        unsigned char** indices = r->decoded;
        release(r);
        return indices;
    }
    unsigned char** indices = img_alloc_byte_rows(r->cols, r->rows);
    decode_indexed(r, indices, nullptr, nullptr);
    return indices;
}

void close_pcx_reader(PcxReader* reader) { release(reader); }
