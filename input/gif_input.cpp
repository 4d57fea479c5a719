// GIF input through giflib: the first image of a GIF87a or GIF89a file,
// with its local color table or else the global one, line by line.
//
// The picture is the logical screen, grown where the first image reaches
// past it; what the image does not cover is the transparent index of the
// image when it has one, else the screen's background index (0 when that
// lies beyond the color table). A screen more than GIF_SCREEN_AREA_FACTOR
// times the image's area is not what the file holds: the picture is then
// the image alone.
//
// A file that ends inside the image's data (a damaged tail: the last data
// block shorter than its length byte says, no trailer) is read with a
// notice when the bytes that did arrive hold every pixel: the pixels are
// counted from the LZW codes as the bytes pass (LzwCount), and giflib,
// which reads a data block whole or not at all, gets the missing bytes as
// zeros. Had a pixel needed them, the file is refused as cut short.
#include "input_internal.h"

#include <gif_lib.h>

#include <cstdint>
#include <cstring>

// The most a logical screen's area may exceed its first image's, as a
// multiple: 35 bytes can declare a 60000 x 60000 screen around one pixel,
// 43 GB of pixels the file holds nothing of. Screens that frame an image
// (a margin, an icon offset in a larger canvas) stay well below it; a
// screen beyond it gives way to the image's own frame, as other tools
// read such a file.
static const int64_t GIF_SCREEN_AREA_FACTOR = 64;

// The extension that carries the transparent index.
static const int GRAPHICS_CONTROL_EXTENSION = 0xF9;

// An interlaced image's lines come in four passes: every 8th line from 0,
// every 8th from 4, every 4th from 2, every 2nd from 1.
static const int INTERLACE_PASSES = 4;
static const int INTERLACE_START[INTERLACE_PASSES] = {0, 4, 2, 1};
static const int INTERLACE_STEP[INTERLACE_PASSES] = {8, 8, 4, 2};

// The longest LZW code, in bits, and the codes it numbers.
static const int LZW_BITS_MAX = 12;
static const int LZW_CODES = 1 << LZW_BITS_MAX;

// The pixels an image's LZW data holds, counted as its bytes arrive: each
// code's string length, without the strings. Counting stops at the end
// code, at a code that is not yet defined, or once `wanted` pixels are
// counted.
struct LzwCount {
    int min_bits;   // the data's minimum code size, 2 to 8; 0: not counting
    int block_left; // bytes left in the current data block; 0: a length byte is next
    bool done;      // the data block terminator, the end code or a bad code was met
    uint32_t bits;  // bits not yet taken, low first
    int bit_count;  // how many
    int width;      // the current code width
    int next;       // the next code to define
    int previous;   // the code before, or -1 after a clear code
    int64_t pixels; // counted so far
    int64_t wanted; // the image's pixels
    uint16_t length[LZW_CODES];
};

static void lzw_clear(LzwCount* c) {
    c->width = c->min_bits + 1;
    c->next = (1 << c->min_bits) + 2;
    c->previous = -1;
}

// One code of the data.
static void lzw_code(LzwCount* c, int code) {
    int clear = 1 << c->min_bits;
    if (code == clear) {
        lzw_clear(c);
        return;
    }
    int length;
    if (code < clear) {
        length = 1;
    } else if (code < c->next && code > clear + 1) {
        length = c->length[code];
    } else if (code == c->next && c->previous >= 0) {
        length = (c->previous < clear ? 1 : c->length[c->previous]) + 1;
    } else {
        c->done = true; // the end code, or one the data has not defined
        return;
    }
    if (c->previous >= 0 && c->next < LZW_CODES) {
        int before = c->previous < clear ? 1 : c->length[c->previous];
        // A string is at most LZW_CODES + 1 pixels long.
        c->length[c->next++] = static_cast<uint16_t>(before + 1);
        if (c->next == 1 << c->width && c->width < LZW_BITS_MAX) c->width++;
    }
    c->previous = code;
    c->pixels += length;
    if (c->pixels >= c->wanted) c->done = true;
}

// Counts the pixels of n bytes of the image's data blocks.
static void lzw_count(LzwCount* c, const unsigned char* bytes, size_t n) {
    for (size_t i = 0; i < n && !c->done; i++) {
        if (c->block_left == 0) {
            c->block_left = bytes[i];
            if (c->block_left == 0) c->done = true;
            continue;
        }
        c->block_left--;
        c->bits |= uint32_t{bytes[i]} << c->bit_count;
        c->bit_count += 8;
        while (c->bit_count >= c->width && !c->done) {
            int code = static_cast<int>(c->bits & ((1u << c->width) - 1));
            c->bits >>= c->width;
            c->bit_count -= c->width;
            lzw_code(c, code);
        }
    }
}

struct GifReader {
    InputSource* source;
    GifFileType* gif;
    bool truncated;               // the input ended before giflib was done
    bool in_raster;               // giflib is reading the first image's data blocks
    unsigned char last_byte;      // the last byte giflib read
    LzwCount count;               // the pixels of the data that arrived
    int cols, rows;               // the picture
    int left, top, width, height; // the first image within it
    bool interlaced;
    bool screen_dropped; // the screen gave way to the image's frame
    int fill;            // the index of what the image does not cover
    int palette_count;   // the color table's entries
    Pixel palette[PALETTE_SIZE];
    unsigned char palette_alpha[PALETTE_SIZE];
    unsigned char* line; // one line of the image
};

static int on_gif_read(GifFileType* gif, GifByteType* out, int length) {
    GifReader* r = static_cast<GifReader*>(gif->UserData);
    size_t want = length > 0 ? static_cast<size_t>(length) : 0;
    size_t have = r->truncated ? 0 : source_read(r->source, out, want);
    if (have > 0) r->last_byte = out[have - 1];
    if (r->in_raster && r->count.min_bits) lzw_count(&r->count, out, have);
    if (have == want) return static_cast<int>(have);
    r->truncated = true;
    if (!r->in_raster) return static_cast<int>(have);
    // Zeros for the rest: a block's missing bytes, then the terminator.
    memset(out + have, 0, want - have);
    return static_cast<int>(want);
}

static void release(GifReader* r) {
    if (r->gif) DGifCloseFile(r->gif, nullptr);
    img_free_row(r->line);
    img_free_row(r);
}

// Ends the process with giflib's message for `code`, after releasing the
// decoder.
[[noreturn]] static void fail(GifReader* r, int code) {
    bool truncated = r->truncated;
    release(r);
    const char* text = GifErrorString(code);
    input_failed("GIF", truncated, text ? text : "unknown error");
}

[[noreturn]] static void fail_with(GifReader* r, const char* message) {
    release(r);
    img_error("bad GIF file: %s", message);
}

// Reads records up to the first image's descriptor; the transparent index
// of a graphic control extension before it is kept in *transparent.
static void find_first_image(GifReader* r, int* transparent) {
    GifFileType* gif = r->gif;
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) fail(r, gif->Error);
        if (type == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(gif) == GIF_ERROR) fail(r, gif->Error);
            return;
        }
        if (type == TERMINATE_RECORD_TYPE) fail_with(r, "the file holds no image");
        if (type != EXTENSION_RECORD_TYPE) fail(r, D_GIF_ERR_WRONG_RECORD);
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) fail(r, gif->Error);
        if (code == GRAPHICS_CONTROL_EXTENSION && block) {
            GraphicsControlBlock gcb;
            if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_ERROR)
                fail_with(r, "a graphic control extension of the wrong length");
            *transparent = gcb.TransparentColor;
        }
        while (block) {
            if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) fail(r, gif->Error);
        }
    }
}

GifReader* read_gif_header(InputSource* source, InputInfo* info) {
    GifReader* r = static_cast<GifReader*>(img_alloc_row(1, sizeof(GifReader)));
    memset(r, 0, sizeof *r);
    r->source = source;
    int error = 0;
    r->gif = DGifOpen(r, on_gif_read, &error);
    if (!r->gif) fail(r, error);
    int transparent = NO_TRANSPARENT_COLOR;
    find_first_image(r, &transparent);

    GifFileType* gif = r->gif;
    const GifImageDesc& image = gif->Image;
    if (image.Width <= 0) fail_with(r, "the first image has a width of 0");
    if (image.Height <= 0) fail_with(r, "the first image has a height of 0");
    const ColorMapObject* map = image.ColorMap ? image.ColorMap : gif->SColorMap;
    if (!map) fail_with(r, "the first image has no color table");
    if (map->ColorCount < 1 || map->ColorCount > PALETTE_SIZE)
        fail_with(r, "a color table of the wrong size");

    // giflib has read the minimum code size last; the data blocks follow.
    if (r->last_byte >= 2 && r->last_byte <= 8) {
        r->count.min_bits = r->last_byte;
        r->count.wanted = int64_t{image.Width} * image.Height;
        lzw_clear(&r->count);
    }
    r->in_raster = true;
    r->left = image.Left;
    r->top = image.Top;
    r->width = image.Width;
    r->height = image.Height;
    r->interlaced = image.Interlace;
    // All of these are 16-bit fields of the file: the sums fit an int, the
    // areas an int64_t.
    r->cols = gif->SWidth > r->left + r->width ? gif->SWidth : r->left + r->width;
    r->rows = gif->SHeight > r->top + r->height ? gif->SHeight : r->top + r->height;
    if (int64_t{r->cols} * r->rows > GIF_SCREEN_AREA_FACTOR * r->width * r->height) {
        r->screen_dropped = true;
        r->cols = r->width;
        r->rows = r->height;
        r->left = r->top = 0;
    }
    r->palette_count = map->ColorCount;
    for (int i = 0; i < r->palette_count; i++) {
        const GifColorType& c = map->Colors[i];
        r->palette[i] = {c.Red, c.Green, c.Blue};
        r->palette_alpha[i] = i == transparent ? 0 : 255;
    }
    bool has_transparent = transparent >= 0 && transparent < r->palette_count;
    int background = gif->SBackGroundColor;
    r->fill = has_transparent                                    ? transparent
              : background >= 0 && background < r->palette_count ? background
                                                                 : 0;

    info->cols = r->cols;
    info->rows = r->rows;
    info->maxval = 255;
    info->palette_count = r->palette_count;
    for (int i = 0; i < r->palette_count; i++) {
        info->palette[i] = r->palette[i];
        info->palette_alpha[i] = r->palette_alpha[i];
    }
    info->has_alpha = has_transparent;
    return r;
}

// Decodes the first image into `pixels` (through `colors`, the palette
// composited over the background) or into `indices` (the other is nullptr),
// then fills what it does not cover. Releases the decoder.
static void decode_raster(GifReader* r, PixelRows pixels, unsigned char** indices,
                          const Pixel* colors, unsigned char** mask) {
    r->line = static_cast<unsigned char*>(img_alloc_row(r->width, 1));
    int passes = r->interlaced ? INTERLACE_PASSES : 1;
    for (int pass = 0; pass < passes; pass++) {
        int start = r->interlaced ? INTERLACE_START[pass] : 0;
        int step = r->interlaced ? INTERLACE_STEP[pass] : 1;
        for (int i = start; i < r->height; i += step) {
            if (DGifGetLine(r->gif, r->line, r->width) == GIF_ERROR) fail(r, r->gif->Error);
            int y = r->top + i;
            for (int x = 0; x < r->width; x++) {
                if (r->line[x] >= r->palette_count) {
                    if (r->truncated) fail(r, D_GIF_ERR_READ_FAILED); // a pixel of the zeros
                    int index = r->line[x], count = r->palette_count;
                    release(r);
                    img_error("bad GIF file: a pixel in row %d has index %d, beyond the %d-entry "
                              "color table",
                              y + 1, index, count);
                }
            }
            if (mask)
                for (int x = 0; x < r->width; x++)
                    mask[y][r->left + x] = r->palette_alpha[r->line[x]] == 0;
            if (pixels) {
                Pixel* out = pixels[y] + r->left;
                for (int x = 0; x < r->width; x++) out[x] = colors[r->line[x]];
            } else {
                memcpy(indices[y] + r->left, r->line, static_cast<size_t>(r->width));
            }
        }
    }
    // Cut short where the data that arrived lacks a pixel.
    if (r->truncated && r->count.pixels < r->count.wanted) fail(r, D_GIF_ERR_READ_FAILED);
    // The uncovered part last, once the image has decoded whole, so that a
    // broken file costs no fill of a large screen: whole rows above and
    // below the image, and the columns beside it.
    const unsigned char fill = static_cast<unsigned char>(r->fill);
    for (int y = 0; y < r->rows; y++) {
        bool covered = y >= r->top && y < r->top + r->height;
        for (int x = 0; x < r->cols; x++) {
            if (covered && x == r->left) x += r->width;
            if (x >= r->cols) break;
            if (mask) mask[y][x] = r->palette_alpha[fill] == 0;
            if (pixels)
                pixels[y][x] = colors[fill];
            else
                indices[y][x] = fill;
        }
    }
    // Once the image is read, so that a refused file gives one line.
    if (r->truncated) img_message("the GIF file ends early; every row was read");
    if (r->screen_dropped)
        img_message("the GIF file's screen is more than %d times the area of its image; "
                    "writing the image alone",
                    static_cast<int>(GIF_SCREEN_AREA_FACTOR));
    release(r);
}

PixelRows read_gif_pixels(GifReader* reader, Pixel background, unsigned char** mask) {
    Pixel colors[PALETTE_SIZE];
    composite_palette(reader->palette, reader->palette_alpha, reader->palette_count, background,
                      colors);
    PixelRows pixels = img_alloc_pixel_rows(reader->cols, reader->rows);
    decode_raster(reader, pixels, nullptr, colors, mask);
    return pixels;
}

unsigned char** read_gif_indices(GifReader* reader) {
    unsigned char** indices = img_alloc_byte_rows(reader->cols, reader->rows);
    decode_raster(reader, nullptr, indices, nullptr, nullptr);
    return indices;
}

void close_gif_reader(GifReader* reader) { release(reader); }
