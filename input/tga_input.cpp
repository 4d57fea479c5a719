// TGA input, read here (see bmp_input.cpp for why not stb_image): color-
// mapped (8-bit indices into a map of 15-, 16-, 24- or 32-bit entries),
// true color (15, 16, 24, 32 bits) and grey (8 bits, or 16 with alpha),
// uncompressed or run-length coded, from either origin and either side;
// and uncompressed 1-bit grey, eight pixels a byte from the top bit, each
// row padded to a whole byte, 1 white: no TGA version defines it, but
// Pillow and GraphicsMagick write every black-and-white picture so.
//
// As Pillow reads them: a color map that starts at entry k is entry k of
// the palette, and the entries below it are black; 15- and 16-bit colors
// are five bits a sample, scaled v x 255 / 31 truncated, and their top bit
// is not alpha. Where the header counts alpha bits, a 32-bit pixel's (or
// color map entry's) fourth byte is alpha, composited over the background
// as PNG's is; grey with alpha always is. Run-length packets may cross the
// end of a row (older encoders wrote them): the code is one stream over
// the whole picture.
#include "input_internal.h"

#include <cstring>

static const size_t TGA_HEADER_BYTES = 18;

enum TgaType {
    TGA_MAPPED = 1,
    TGA_TRUECOLOR = 2,
    TGA_GREY = 3,
    TGA_RLE = 8, // added to the types above
};

// The descriptor byte: alpha bits, then the origin.
static const int TGA_ALPHA_BITS = 0x0F;
static const int TGA_RIGHT_TO_LEFT = 0x10;
static const int TGA_TOP_DOWN = 0x20;
static const int TGA_INTERLEAVE = 0xC0; // obsolete; never set in files read here

// A packet header: the top bit marks a run, the low seven count less one.
static const int TGA_RUN_FLAG = 0x80;
static const int TGA_COUNT_MASK = 0x7F;

static bool is_color_depth(int bits) {
    return bits == 15 || bits == 16 || bits == 24 || bits == 32;
}

bool is_tga_header(const unsigned char* h, size_t n) {
    if (n < TGA_HEADER_BYTES) return false;
    const int map_type = h[1], type = h[2], map_bits = h[7], depth = h[16], desc = h[17];
    const uint32_t map_first = le16_at(h + 3), map_length = le16_at(h + 5);
    if (map_type > 1 || le16_at(h + 12) == 0 || le16_at(h + 14) == 0) return false;
    if ((desc & TGA_INTERLEAVE) != 0 || (desc & TGA_ALPHA_BITS) > 8) return false;
    if (map_type == 1 ? !is_color_depth(map_bits) || map_length == 0
                      : map_first != 0 || map_length != 0)
        return false;
    if (type != TGA_MAPPED && type != TGA_TRUECOLOR && type != TGA_GREY &&
        type != TGA_MAPPED + TGA_RLE && type != TGA_TRUECOLOR + TGA_RLE &&
        type != TGA_GREY + TGA_RLE)
        return false;
    switch (type & ~TGA_RLE) {
    case TGA_MAPPED:
        return map_type == 1 && depth == 8;
    case TGA_TRUECOLOR:
        return is_color_depth(depth);
    default: // TGA_GREY
        return depth == 8 || depth == 16 || (depth == 1 && type == TGA_GREY);
    }
}

struct TgaReader {
    ByteReader in;
    int cols, rows;
    int type; // without TGA_RLE
    bool rle, top_down, right_to_left, alpha;
    int depth, bytes; // bits and bytes of a pixel
    int palette_count;
    Pixel palette[PALETTE_SIZE];
    unsigned char palette_alpha[PALETTE_SIZE];
    int run_left;     // pixels left in the current packet
    bool run_repeats; // whether it repeats one pixel
    unsigned char run_pixel[4];
    unsigned char* row;     // one row as stored: cols x bytes
    unsigned char* indices; // one row of indices
};

static void release(TgaReader* r) {
    byte_reader_close(&r->in);
    img_free_row(r->row);
    img_free_row(r->indices);
    img_free_row(r);
}

[[noreturn]] static void fail(TgaReader* r, const char* message) {
    release(r);
    img_error("bad TGA file: %s", message);
}

[[noreturn]] static void truncated(TgaReader* r) {
    release(r);
    input_failed("TGA", true, "");
}

static void read_exact(TgaReader* r, void* out, size_t n) {
    if (byte_reader_read(&r->in, out, n) != n) truncated(r);
}

// A 15- or 16-bit color: five bits each of red, green and blue, blue low.
static inline Pixel color15(uint32_t v) {
    return {((v >> 10) & 31) * 255 / 31, ((v >> 5) & 31) * 255 / 31, (v & 31) * 255 / 31};
}

TgaReader* read_tga_header(InputSource* source, InputInfo* info) {
    TgaReader* r = static_cast<TgaReader*>(img_alloc_row(1, sizeof(TgaReader)));
    memset(r, 0, sizeof *r);
    byte_reader_open(&r->in, source);
    unsigned char h[TGA_HEADER_BYTES];
    read_exact(r, h, sizeof h);
    if (!is_tga_header(h, sizeof h)) fail(r, "a header whose fields do not agree");
    r->type = h[2] & ~TGA_RLE;
    r->rle = (h[2] & TGA_RLE) != 0;
    r->cols = static_cast<int>(le16_at(h + 12));
    r->rows = static_cast<int>(le16_at(h + 14));
    r->depth = h[16];
    r->bytes = (r->depth + 7) / 8;
    r->top_down = (h[17] & TGA_TOP_DOWN) != 0;
    r->right_to_left = (h[17] & TGA_RIGHT_TO_LEFT) != 0;
    const bool alpha_bits = (h[17] & TGA_ALPHA_BITS) != 0;
    r->alpha = (r->depth == 32 && alpha_bits) || (r->type == TGA_GREY && r->depth == 16);
    read_exact(r, nullptr, h[0]); // the image ID

    if (h[1] == 1) {
        // The color map, kept for color-mapped pictures: entry `first + i`
        // is the map's i-th; indices beyond 255 cannot be addressed.
        const int first = static_cast<int>(le16_at(h + 3));
        const int length = static_cast<int>(le16_at(h + 5));
        const int entry_bytes = (h[7] + 7) / 8;
        const bool map_alpha = h[7] == 32 && alpha_bits;
        r->palette_count = first + length < PALETTE_SIZE ? first + length : PALETTE_SIZE;
        for (int i = 0; i < first && i < PALETTE_SIZE; i++) {
            r->palette[i] = {0, 0, 0};
            r->palette_alpha[i] = 255;
        }
        for (int i = 0; i < length; i++) {
            unsigned char e[4];
            read_exact(r, e, static_cast<size_t>(entry_bytes));
            int k = first + i;
            if (k >= PALETTE_SIZE) continue;
            r->palette[k] = entry_bytes == 2 ? color15(le16_at(e)) : Pixel{e[2], e[1], e[0]};
            r->palette_alpha[k] = map_alpha ? e[3] : 255;
            if (map_alpha && e[3] != 255) info->has_alpha = 1;
        }
        if (r->type != TGA_MAPPED) r->palette_count = 0; // a map a true-color picture ignores
    }

    info->cols = r->cols;
    info->rows = r->rows;
    info->maxval = 255;
    info->has_alpha = info->has_alpha || r->alpha;
    info->palette_count = r->palette_count;
    for (int i = 0; i < r->palette_count; i++) {
        info->palette[i] = r->palette[i];
        info->palette_alpha[i] = r->palette_alpha[i];
    }
    return r;
}

// The next stored row, as stored, into r->row.
static void decode_row(TgaReader* r) {
    const size_t bytes = static_cast<size_t>(r->bytes);
    const size_t n = static_cast<size_t>(r->cols);
    if (!r->rle) {
        read_exact(r, r->row, r->depth == 1 ? (n + 7) / 8 : n * bytes);
        return;
    }
    size_t x = 0;
    while (x < n) {
        if (r->run_left == 0) {
            int head = next_byte(&r->in);
            if (head < 0) truncated(r);
            r->run_left = (head & TGA_COUNT_MASK) + 1;
            r->run_repeats = (head & TGA_RUN_FLAG) != 0;
            if (r->run_repeats) read_exact(r, r->run_pixel, bytes);
        }
        size_t take =
            static_cast<size_t>(r->run_left) < n - x ? static_cast<size_t>(r->run_left) : n - x;
        unsigned char* out = r->row + x * bytes;
        if (r->run_repeats) {
            for (size_t k = 0; k < take; k++) memcpy(out + k * bytes, r->run_pixel, bytes);
        } else {
            read_exact(r, out, take * bytes);
        }
        x += take;
        r->run_left -= static_cast<int>(take);
    }
}

// The row of the picture that the i-th stored row is.
static inline int picture_row(const TgaReader* r, int i) {
    return r->top_down ? i : r->rows - 1 - i;
}

// Decodes every row into `indices`, or into `pixels` (through `colors`, the
// palette composited over the background, for a color-mapped picture);
// then releases the reader.
static void decode(TgaReader* r, unsigned char** indices, PixelRows pixels, const Pixel* colors,
                   Pixel bg) {
    const int cols = r->cols;
    r->row = static_cast<unsigned char*>(img_alloc_row(cols, static_cast<size_t>(r->bytes)));
    if (!indices) r->indices = static_cast<unsigned char*>(img_alloc_row(cols, 1));
    for (int i = 0; i < r->rows; i++) {
        decode_row(r);
        const int y = picture_row(r, i);
        const unsigned char* s = r->row;
        if (r->type == TGA_MAPPED) {
            unsigned char* idx = indices ? indices[y] : r->indices;
            for (int x = 0; x < cols; x++) idx[r->right_to_left ? cols - 1 - x : x] = s[x];
            int bad = first_bad_index(idx, cols, r->palette_count);
            if (bad >= 0) {
                int index = idx[bad];
                release(r);
                img_error("bad TGA file: a pixel has index %d, beyond the color map", index);
            }
            if (pixels)
                for (int x = 0; x < cols; x++) pixels[y][x] = colors[idx[x]];
            continue;
        }
        Pixel* out = pixels[y];
        if (r->depth == 1) {
            for (int x = 0; x < cols; x++) {
                const uint32_t v = (s[x >> 3] >> (7 - (x & 7)) & 1) ? 255 : 0;
                out[r->right_to_left ? cols - 1 - x : x] = {v, v, v};
            }
            continue;
        }
        for (int x = 0; x < cols; x++, s += r->bytes) {
            Pixel p;
            uint32_t a = 255;
            if (r->type == TGA_GREY) {
                p = {s[0], s[0], s[0]};
                if (r->depth == 16) a = s[1];
            } else if (r->bytes == 2) {
                p = color15(le16_at(s));
            } else {
                p = {s[2], s[1], s[0]};
                if (r->alpha) a = s[3];
            }
            if (a != 255)
                p = {composite_8(p.r, a, bg.r), composite_8(p.g, a, bg.g),
                     composite_8(p.b, a, bg.b)};
            out[r->right_to_left ? cols - 1 - x : x] = p;
        }
    }
    release(r);
}

PixelRows read_tga_pixels(TgaReader* r, Pixel background) {
    Pixel colors[PALETTE_SIZE];
    composite_palette(r->palette, r->palette_alpha, r->palette_count, background, colors);
    PixelRows pixels = img_alloc_pixel_rows(r->cols, r->rows);
    decode(r, nullptr, pixels, colors, background);
    return pixels;
}

unsigned char** read_tga_indices(TgaReader* r) {
    if (r->palette_count == 0) img_error("internal error: the TGA file has no color map");
    unsigned char** indices = img_alloc_byte_rows(r->cols, r->rows);
    decode(r, indices, nullptr, nullptr, INPUT_DEFAULT_BACKGROUND);
    return indices;
}

void close_tga_reader(TgaReader* reader) { release(reader); }
