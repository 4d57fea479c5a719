// PNG input through libpng: every color type and bit depth, interlaced or
// not, row by row into the picture's block.
//
// libpng hands over the samples as the file holds them (no transformation
// is set); the conversion to pixels is done here, so that each rule is
// written once: 1-, 2- and 4-bit grey scaled to 0..255, 16-bit samples kept
// at maxval 65535, alpha and tRNS composited over the background, palette
// indices checked against the palette.
#include "input_internal.h"
#include "png_fast.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

// libpng's messages are short; longer ones are cut.
static const size_t MESSAGE_MAX = 200;

// Where a PNG file's first chunk, its IHDR, holds its type (4 bytes) and
// then its width and height (4 bytes each, big-endian): after the 8-byte
// signature and the chunk's length.
static const size_t IHDR_TYPE_AT = 12;
static const size_t IHDR_SIZE_END = 24;

// Adam7's seven passes: each takes every step-th pixel from a start, in
// both directions.
static const int ADAM7_PASSES = 7;
static const int ADAM7_START_COL[ADAM7_PASSES] = {0, 4, 0, 2, 0, 1, 0};
static const int ADAM7_COL_STEP[ADAM7_PASSES] = {8, 8, 4, 4, 2, 2, 1};
static const int ADAM7_START_ROW[ADAM7_PASSES] = {0, 0, 4, 0, 2, 0, 1};
static const int ADAM7_ROW_STEP[ADAM7_PASSES] = {8, 8, 8, 4, 4, 2, 2};

// How many of `size` pixels a pass takes, from `start`, every `step`.
static inline int pass_size(int size, int start, int step) {
    return size > start ? (size - start + step - 1) / step : 0;
}

// The largest sample of a bit depth below 8, by depth; 255 divided by it
// scales the sample to 0..255 exactly (bit replication).
static inline uint32_t sub_byte_scale(int depth) { return 255u / ((1u << depth) - 1u); }

struct PngReader {
    InputSource* source;
    png_structp png;
    png_infop info;
    int cols, rows;
    int depth, color_type;
    bool interlaced;
    int palette_count;
    Pixel palette[PALETTE_SIZE];
    unsigned char palette_alpha[PALETTE_SIZE];
    bool has_trns_color;         // a tRNS chunk for a grey or truecolor picture
    png_color_16 trns;           // its sample values, as the file holds them
    bool truncated;              // the input ended before libpng was done
    size_t offset;               // bytes of the file libpng has read
    unsigned char ihdr[IHDR_SIZE_END - IHDR_TYPE_AT]; // "IHDR", width, height
    bool fast;                   // the raster goes the fast road (png_fast.h)
    bool has_plte;               // a PLTE chunk came before the image data
    uint32_t idat_length;        // of the first IDAT (fast road)
    unsigned char chunk_head[8]; // the last chunk length and type libpng read
    unsigned char* row;          // one row as the file holds it
    unsigned char* bytes;        // one row of 1-byte samples or indices
    Pixel* pixels;               // one row of pixels (interlaced pictures, some streamed ones)
    unsigned char* samples;      // one row of 3 samples a pixel (streamed)
    unsigned char* clear;        // one row of transparency marks (interlaced, when asked)
    char message[MESSAGE_MAX];
};

static void on_png_error(png_structp png, png_const_charp message) {
    PngReader* r = static_cast<PngReader*>(png_get_error_ptr(png));
    snprintf(r->message, sizeof r->message, "%s", message);
    png_longjmp(png, 1);
}

// Warnings (an iCCP profile libpng distrusts, and the like) concern data
// pcxenc does not use; they are not printed.
static void on_png_warning(png_structp, png_const_charp) {}

static void on_png_read(png_structp png, png_bytep data, size_t length) {
    PngReader* r = static_cast<PngReader*>(png_get_io_ptr(png));
    size_t have = source_read(r->source, data, length);
    // The size fields as they pass, so that a size libpng refuses gets
    // png_check_size's message.
    for (size_t i = 0; i < have && r->offset + i < IHDR_SIZE_END; i++)
        if (r->offset + i >= IHDR_TYPE_AT) r->ihdr[r->offset + i - IHDR_TYPE_AT] = data[i];
    r->offset += have;
    if (have != length) {
        r->truncated = true;
        png_error(png, "premature end of file");
    }
    // libpng reads each chunk's length and type in one read of 8 bytes.
    if (length == sizeof r->chunk_head) memcpy(r->chunk_head, data, length);
}

static png_uint_32 ihdr_field(const unsigned char* b) {
    return png_uint_32{b[0]} << 24 | png_uint_32{b[1]} << 16 | png_uint_32{b[2]} << 8 | b[3];
}

void png_check_size(uint32_t width, uint32_t height) {
    // Both below 2^31 in a valid header; larger ones are shown as the most.
    const uint32_t shown_max = 0x7FFFFFFF;
    if (width > PNG_DIMENSION_MAX)
        img_error("bad PNG file: the image is %d pixels wide; pcxenc reads at most 1000000",
                  static_cast<int>(width < shown_max ? width : shown_max));
    if (height > PNG_DIMENSION_MAX)
        img_error("bad PNG file: the image is %d pixels high; pcxenc reads at most 1000000",
                  static_cast<int>(height < shown_max ? height : shown_max));
}

// Cleared by input_set_png_fast(false).
static bool png_fast_allowed = true;

void input_set_png_fast(bool allowed) { png_fast_allowed = allowed; }

static void release(PngReader* r) {
    png_destroy_read_struct(&r->png, &r->info, nullptr);
    img_free_row(r->row);
    img_free_row(r->bytes);
    img_free_row(r->pixels);
    img_free_row(r->samples);
    img_free_row(r->clear);
    img_free_row(r);
}

// Ends the process with libpng's message, after releasing the decoder.
[[noreturn]] static void fail(PngReader* r) {
    char message[MESSAGE_MAX];
    snprintf(message, sizeof message, "%s", r->message);
    bool truncated = r->truncated;
    bool has_size = r->offset >= IHDR_SIZE_END && memcmp(r->ihdr, "IHDR", 4) == 0;
    png_uint_32 width = ihdr_field(r->ihdr + 4), height = ihdr_field(r->ihdr + 8);
    release(r);
    if (has_size) png_check_size(width, height);
    input_failed("PNG", truncated, message);
}

[[noreturn]] static void bad_index(PngReader* r, int row, int index) {
    int count = r->palette_count;
    release(r);
    img_error("bad PNG file: a pixel in row %d has index %d, beyond the %d-entry palette", row + 1,
              index, count);
}

PngReader* read_png_header(InputSource* source, InputInfo* info) {
    PngReader* r = static_cast<PngReader*>(img_alloc_row(1, sizeof(PngReader)));
    memset(r, 0, sizeof *r);
    r->source = source;
    r->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, r, on_png_error, on_png_warning);
    if (r->png) r->info = png_create_info_struct(r->png);
    if (!r->info) {
        release(r);
        img_error("out of memory for the PNG decoder");
    }
    if (setjmp(png_jmpbuf(r->png))) fail(r);
    png_set_read_fn(r->png, r, on_png_read);
    // libpng's own default, stated: a header beyond it is refused by
    // libpng, with png_check_size's message (see fail).
    png_set_user_limits(r->png, PNG_DIMENSION_MAX, PNG_DIMENSION_MAX);
    // A checksum error is fatal in every chunk, not only in critical ones.
    png_set_crc_action(r->png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
    png_read_info(r->png, r->info);

    png_uint_32 width, height;
    int interlace;
    png_get_IHDR(r->png, r->info, &width, &height, &r->depth, &r->color_type, &interlace, nullptr,
                 nullptr);
    r->cols = static_cast<int>(width);
    r->rows = static_cast<int>(height);
    r->interlaced = interlace != PNG_INTERLACE_NONE;
    // png_read_info stops after the first IDAT's length and type: the fast
    // road takes the stream from there.
    r->fast = png_fast_allowed && !r->interlaced && r->depth == 8 &&
              memcmp(r->chunk_head + 4, "IDAT", 4) == 0;
    r->idat_length = static_cast<uint32_t>(r->chunk_head[0]) << 24 |
                     static_cast<uint32_t>(r->chunk_head[1]) << 16 |
                     static_cast<uint32_t>(r->chunk_head[2]) << 8 | r->chunk_head[3];
    r->has_plte = png_get_valid(r->png, r->info, PNG_INFO_PLTE) != 0;

    png_bytep trns_alpha = nullptr;
    int trns_count = 0;
    png_color_16p trns_color = nullptr;
    bool has_trns = png_get_tRNS(r->png, r->info, &trns_alpha, &trns_count, &trns_color) != 0;
    if (r->color_type == PNG_COLOR_TYPE_PALETTE) {
        png_colorp plte = nullptr;
        int count = 0;
        png_get_PLTE(r->png, r->info, &plte, &count);
        if (count < 1 || count > PALETTE_SIZE) {
            snprintf(r->message, sizeof r->message, "a palette of %d entries", count);
            fail(r);
        }
        r->palette_count = count;
        for (int i = 0; i < count; i++) {
            r->palette[i] = {plte[i].red, plte[i].green, plte[i].blue};
            r->palette_alpha[i] = has_trns && i < trns_count ? trns_alpha[i] : 255;
        }
    } else if (has_trns && trns_color) {
        r->has_trns_color = true;
        r->trns = *trns_color;
    }

    info->cols = r->cols;
    info->rows = r->rows;
    info->maxval = r->depth == 16 ? IMG_MAXVAL_MAX : 255;
    info->palette_count = r->palette_count;
    for (int i = 0; i < r->palette_count; i++) {
        info->palette[i] = r->palette[i];
        info->palette_alpha[i] = r->palette_alpha[i];
    }
    info->has_alpha = has_trns || (r->color_type & PNG_COLOR_MASK_ALPHA) != 0;
    return r;
}

static inline uint32_t be16(const unsigned char* s) {
    return static_cast<uint32_t>(s[0] << 8 | s[1]);
}

// The n samples of one row of a palette-based picture as indices, one a
// byte, into `out`; returns the first out-of-range pixel, or -1.
static int row_indices(const PngReader* r, const unsigned char* src, int n, unsigned char* out) {
    if (r->depth == 8)
        memcpy(out, src, static_cast<size_t>(n));
    else
        unpack_samples(src, n, r->depth, out);
    return first_bad_index(out, n, r->palette_count);
}

// Converts n pixels of one row, as the file holds them, into `out`.
// `colors` is the palette composited over the background; `bg` the
// background at the picture's maxval. Returns the first pixel whose palette
// index is out of range, or -1.
static int row_pixels(PngReader* r, const unsigned char* src, int n, Pixel* out,
                      const Pixel* colors, Pixel bg) {
    const bool wide = r->depth == 16;
    const png_color_16& t = r->trns;
    switch (r->color_type) {
    case PNG_COLOR_TYPE_PALETTE: {
        int bad = row_indices(r, src, n, r->bytes);
        if (bad >= 0) return bad;
        for (int x = 0; x < n; x++) out[x] = colors[r->bytes[x]];
        return -1;
    }
    case PNG_COLOR_TYPE_GRAY:
        if (r->depth < 8) {
            unpack_samples(src, n, r->depth, r->bytes);
            uint32_t scale = sub_byte_scale(r->depth);
            for (int x = 0; x < n; x++) {
                uint32_t v = r->bytes[x];
                out[x] =
                    r->has_trns_color && v == t.gray ? bg : Pixel{v * scale, v * scale, v * scale};
            }
        } else if (!wide) {
            for (int x = 0; x < n; x++) {
                uint32_t v = src[x];
                out[x] = r->has_trns_color && v == t.gray ? bg : Pixel{v, v, v};
            }
        } else {
            for (int x = 0; x < n; x++) {
                uint32_t v = be16(src + 2 * x);
                out[x] = r->has_trns_color && v == t.gray ? bg : Pixel{v, v, v};
            }
        }
        return -1;
    case PNG_COLOR_TYPE_RGB:
        if (!wide) {
            if (!r->has_trns_color) {
                for (int x = 0; x < n; x++) out[x] = {src[3 * x], src[3 * x + 1], src[3 * x + 2]};
                return -1;
            }
            for (int x = 0; x < n; x++) {
                Pixel p = {src[3 * x], src[3 * x + 1], src[3 * x + 2]};
                out[x] = p.r == t.red && p.g == t.green && p.b == t.blue ? bg : p;
            }
        } else {
            for (int x = 0; x < n; x++) {
                const unsigned char* s = src + 6 * x;
                Pixel p = {be16(s), be16(s + 2), be16(s + 4)};
                out[x] =
                    r->has_trns_color && p.r == t.red && p.g == t.green && p.b == t.blue ? bg : p;
            }
        }
        return -1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        if (!wide) {
            for (int x = 0; x < n; x++) {
                uint32_t v = src[2 * x], a = src[2 * x + 1];
                out[x] = {composite_8(v, a, bg.r), composite_8(v, a, bg.g),
                          composite_8(v, a, bg.b)};
            }
        } else {
            for (int x = 0; x < n; x++) {
                uint32_t v = be16(src + 4 * x), a = be16(src + 4 * x + 2);
                out[x] = {composite_16(v, a, bg.r), composite_16(v, a, bg.g),
                          composite_16(v, a, bg.b)};
            }
        }
        return -1;
    default: // PNG_COLOR_TYPE_RGB_ALPHA
        if (!wide) {
            for (int x = 0; x < n; x++) {
                const unsigned char* s = src + 4 * x;
                uint32_t a = s[3];
                out[x] = {composite_8(s[0], a, bg.r), composite_8(s[1], a, bg.g),
                          composite_8(s[2], a, bg.b)};
            }
        } else {
            for (int x = 0; x < n; x++) {
                const unsigned char* s = src + 8 * x;
                uint32_t a = be16(s + 6);
                out[x] = {composite_16(be16(s), a, bg.r), composite_16(be16(s + 2), a, bg.g),
                          composite_16(be16(s + 4), a, bg.b)};
            }
        }
        return -1;
    }
}

// The fast road's sink: one unfiltered row into the block.
struct FastRows {
    PngReader* reader;
    PixelRows pixels;
    unsigned char** indices;
    const Pixel* colors;
    Pixel bg;
};

static int fast_row(void* context, const unsigned char* row, int y) {
    FastRows* f = static_cast<FastRows*>(context);
    PngReader* r = f->reader;
    return f->pixels ? row_pixels(r, row, r->cols, f->pixels[y], f->colors, f->bg)
                     : row_indices(r, row, r->cols, f->indices[y]);
}

static void fast_commit(void* context, int y0, int y1) {
    FastRows* f = static_cast<FastRows*>(context);
    int cols = f->reader->cols;
    if (f->pixels)
        img_commit_rows(f->pixels[y0],
                        static_cast<size_t>(y1 - y0) * static_cast<size_t>(cols) * sizeof(Pixel));
    else
        img_commit_rows(f->indices[y0], static_cast<size_t>(y1 - y0) * static_cast<size_t>(cols));
}

// The fast road (png_fast.h) with `sink`, for decode_raster and
// stream_png_rows: libpng is done with once the header is read; the
// outcome is reported as libpng's road reports it, the index of a refused
// pixel read from `indices` or else from r->bytes. Releases the reader.
static void run_fast(PngReader* r, PngRowSink sink, PngRowsCommit commit, void* context,
                     size_t destination_row_bytes, unsigned char** indices) {
    PngFastImage image;
    image.source = r->source;
    image.idat_length = r->idat_length;
    image.cols = r->cols;
    image.rows = r->rows;
    image.bpp = png_get_channels(r->png, r->info);
    image.has_plte = r->has_plte;
    image.destination_row_bytes = destination_row_bytes;
    PngFastOutcome outcome;
    png_fast_decode(&image, sink, commit, context, &outcome);
    switch (outcome.status) {
    case PNG_FAST_OK:
        release(r);
        return;
    case PNG_FAST_BAD_INDEX:
        bad_index(r, outcome.row, indices ? indices[outcome.row][outcome.x] : r->bytes[outcome.x]);
    case PNG_FAST_READ_ERROR:
        release(r);
        img_error("error reading input: %s", strerror(outcome.error));
    case PNG_FAST_TRUNCATED:
    case PNG_FAST_BAD:
        r->truncated = outcome.status == PNG_FAST_TRUNCATED;
        snprintf(r->message, sizeof r->message, "%s", outcome.message);
        fail(r);
    }
}

// decode_raster's fast road.
static void decode_fast(PngReader* r, PixelRows pixels, unsigned char** indices,
                        const Pixel* colors, Pixel bg) {
    FastRows rows = {r, pixels, indices, colors, bg};
    run_fast(r, fast_row, fast_commit, &rows,
             static_cast<size_t>(r->cols) * (pixels ? sizeof(Pixel) : 1), indices);
}

// Marks in out[0..n-1] which of the n pixels of one row, as the file holds
// them, are fully transparent (1) or not (0). Runs after row_pixels on the
// same row, whose unpacked samples or indices it reads.
static void row_transparency(const PngReader* r, const unsigned char* src, int n,
                             unsigned char* out) {
    const bool wide = r->depth == 16;
    const png_color_16& t = r->trns;
    for (int x = 0; x < n; x++) {
        bool clear = false;
        switch (r->color_type) {
        case PNG_COLOR_TYPE_PALETTE:
            clear = r->palette_alpha[r->bytes[x]] == 0;
            break;
        case PNG_COLOR_TYPE_GRAY: {
            const uint32_t v = r->depth < 8 ? r->bytes[x] : wide ? be16(src + 2 * x) : src[x];
            clear = r->has_trns_color && v == t.gray;
            break;
        }
        case PNG_COLOR_TYPE_RGB: {
            const unsigned char* s = src + (wide ? 6 : 3) * x;
            const Pixel p =
                wide ? Pixel{be16(s), be16(s + 2), be16(s + 4)} : Pixel{s[0], s[1], s[2]};
            clear = r->has_trns_color && p.r == t.red && p.g == t.green && p.b == t.blue;
            break;
        }
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            clear = wide ? be16(src + 4 * x + 2) == 0 : src[2 * x + 1] == 0;
            break;
        default: // PNG_COLOR_TYPE_RGB_ALPHA
            clear = wide ? be16(src + 8 * x + 6) == 0 : src[4 * x + 3] == 0;
            break;
        }
        out[x] = clear;
    }
}

// The palette composited over `bg` into `colors`; returns the background
// at the picture's maxval.
static Pixel raster_colors(const PngReader* r, Pixel bg, Pixel* colors) {
    composite_palette(r->palette, r->palette_alpha, r->palette_count, bg, colors);
    return r->depth == 16 ? Pixel{bg.r * 257, bg.g * 257, bg.b * 257} : bg;
}

// Decodes the raster into `pixels` or, for a palette-based picture read as
// indices, into `indices` (the other is nullptr), row by row: an interlaced
// picture pass by pass, each pass row's pixels put in place in the block,
// so that no second copy of the picture is needed. Finishes the file (its
// chunks up to IEND, whose checksums are checked too) and releases the
// decoder.
static void decode_raster(PngReader* r, PixelRows pixels, unsigned char** indices, Pixel bg,
                          unsigned char** mask) {
    // Channels x bits of a pixel; a row's bytes need no check beyond the
    // caller's: at most 65535 pixels of 8 bytes.
    int channels = png_get_channels(r->png, r->info);
    size_t row_bytes = (static_cast<size_t>(r->cols) * static_cast<size_t>(channels) *
                            static_cast<size_t>(r->depth) +
                        7) /
                       8;
    r->row = static_cast<unsigned char*>(img_alloc_row(1, row_bytes));
    r->bytes = static_cast<unsigned char*>(img_alloc_row(r->cols, 1));
    if (r->interlaced && pixels)
        r->pixels = static_cast<Pixel*>(img_alloc_row(r->cols, sizeof(Pixel)));
    if (r->interlaced && mask) r->clear = static_cast<unsigned char*>(img_alloc_row(r->cols, 1));

    Pixel colors[PALETTE_SIZE];
    bg = raster_colors(r, bg, colors);

    // The fast road marks no transparency: a mask is libpng's road's.
    if (r->fast && !mask) {
        decode_fast(r, pixels, indices, colors, bg);
        return;
    }
    if (setjmp(png_jmpbuf(r->png))) fail(r);
    if (!r->interlaced) {
        for (int y = 0; y < r->rows; y++) {
            png_read_row(r->png, r->row, nullptr);
            int bad = pixels ? row_pixels(r, r->row, r->cols, pixels[y], colors, bg)
                             : row_indices(r, r->row, r->cols, indices[y]);
            if (bad >= 0) bad_index(r, y, pixels ? r->bytes[bad] : indices[y][bad]);
            if (mask) row_transparency(r, r->row, r->cols, mask[y]);
        }
    } else {
        // Without libpng's interlace handling, each pass comes as the rows
        // of its own smaller picture.
        for (int pass = 0; pass < ADAM7_PASSES; pass++) {
            int x0 = ADAM7_START_COL[pass], dx = ADAM7_COL_STEP[pass];
            int y0 = ADAM7_START_ROW[pass], dy = ADAM7_ROW_STEP[pass];
            int n = pass_size(r->cols, x0, dx), pass_rows = pass_size(r->rows, y0, dy);
            // libpng skips an empty pass too.
            if (n == 0 || pass_rows == 0) continue;
            for (int i = 0; i < pass_rows; i++) {
                int y = y0 + i * dy;
                png_read_row(r->png, r->row, nullptr);
                int bad = pixels ? row_pixels(r, r->row, n, r->pixels, colors, bg)
                                 : row_indices(r, r->row, n, r->bytes);
                if (bad >= 0) bad_index(r, y, r->bytes[bad]);
                if (mask) {
                    row_transparency(r, r->row, n, r->clear);
                    for (int k = 0; k < n; k++) mask[y][x0 + k * dx] = r->clear[k];
                }
                if (pixels) {
                    Pixel* out = pixels[y];
                    for (int k = 0; k < n; k++) out[x0 + k * dx] = r->pixels[k];
                } else {
                    unsigned char* out = indices[y];
                    for (int k = 0; k < n; k++) out[x0 + k * dx] = r->bytes[k];
                }
            }
        }
    }
    png_read_end(r->png, nullptr);
    release(r);
}

PixelRows read_png_pixels(PngReader* reader, Pixel background, unsigned char** mask) {
    PixelRows pixels = img_alloc_pixel_rows(reader->cols, reader->rows);
    decode_raster(reader, pixels, nullptr, background, mask);
    return pixels;
}

unsigned char** read_png_indices(PngReader* reader) {
    if (reader->palette_count == 0) img_error("internal error: the PNG file has no palette");
    unsigned char** indices = img_alloc_byte_rows(reader->cols, reader->rows);
    decode_raster(reader, nullptr, indices, INPUT_DEFAULT_BACKGROUND, nullptr);
    return indices;
}

// Whether the rows stream as the file holds them: grey or RGB without a
// tRNS chunk. Every other form of the fast road is composited or looked up
// in the palette (row_pixels) and handed on as RGB.
static bool streams_as_held(const PngReader* r) {
    return !r->has_trns_color &&
           (r->color_type == PNG_COLOR_TYPE_GRAY || r->color_type == PNG_COLOR_TYPE_RGB);
}

bool png_streams_rows(const PngReader* reader) { return reader->fast; }

int png_row_channels(const PngReader* reader) {
    return streams_as_held(reader) && reader->color_type == PNG_COLOR_TYPE_GRAY ? 1 : 3;
}

PixelRows reserve_png_pixels(PngReader* reader) {
    return img_alloc_pixel_rows(reader->cols, reader->rows);
}

// stream_png_rows's sink around the caller's: rows of another form pass
// through row_pixels into `pixels`, then as samples into `samples`.
struct StreamRows {
    PngReader* reader;
    InputRowSink sink;
    InputRowsCommit commit;
    void* context;
    bool as_held;
    const Pixel* colors;
    Pixel bg;
    Pixel* pixels;          // one row, when not as_held
    unsigned char* samples; // one row of 3 samples a pixel, when not as_held
};

static int stream_row(void* context, const unsigned char* row, int y) {
    StreamRows* s = static_cast<StreamRows*>(context);
    if (s->as_held) {
        s->sink(s->context, row, y);
        return -1;
    }
    PngReader* r = s->reader;
    int bad = row_pixels(r, row, r->cols, s->pixels, s->colors, s->bg);
    if (bad >= 0) return bad;
    // 8-bit samples: every value fits a byte.
    for (int x = 0; x < r->cols; x++) {
        s->samples[3 * x] = static_cast<unsigned char>(s->pixels[x].r);
        s->samples[3 * x + 1] = static_cast<unsigned char>(s->pixels[x].g);
        s->samples[3 * x + 2] = static_cast<unsigned char>(s->pixels[x].b);
    }
    s->sink(s->context, s->samples, y);
    return -1;
}

static void stream_commit(void* context, int y0, int y1) {
    StreamRows* s = static_cast<StreamRows*>(context);
    s->commit(s->context, y0, y1);
}

void stream_png_rows(PngReader* r, Pixel background, InputRowSink sink, InputRowsCommit commit,
                     void* context) {
    if (!r->fast) img_error("internal error: the PNG file is not read row by row");
    r->bytes = static_cast<unsigned char*>(img_alloc_row(r->cols, 1));
    Pixel colors[PALETTE_SIZE];
    StreamRows s;
    s.reader = r;
    s.sink = sink;
    s.commit = commit;
    s.context = context;
    s.as_held = streams_as_held(r);
    s.colors = colors;
    s.bg = raster_colors(r, background, colors);
    s.pixels = nullptr;
    s.samples = nullptr;
    if (!s.as_held) {
        // Released with the reader.
        r->pixels = static_cast<Pixel*>(img_alloc_row(r->cols, sizeof(Pixel)));
        r->samples = static_cast<unsigned char*>(img_alloc_row(r->cols, 3));
        s.pixels = r->pixels;
        s.samples = r->samples;
    }
    run_fast(r, stream_row, commit ? stream_commit : nullptr, &s,
             static_cast<size_t>(r->cols) * sizeof(Pixel), nullptr);
}

void close_png_reader(PngReader* reader) { release(reader); }
