// GIF input through giflib: the first image of a GIF87a or GIF89a file,
// with its local color table or else the global one, line by line.
//
// The picture is the logical screen, grown where the first image reaches
// past it; what the image does not cover is the transparent index of the
// image when it has one, else the screen's background index (0 when that
// lies beyond the color table).
#include "input_internal.h"

#include <gif_lib.h>

#include <cstring>

// The extension that carries the transparent index.
static const int GRAPHICS_CONTROL_EXTENSION = 0xF9;

// An interlaced image's lines come in four passes: every 8th line from 0,
// every 8th from 4, every 4th from 2, every 2nd from 1.
static const int INTERLACE_PASSES = 4;
static const int INTERLACE_START[INTERLACE_PASSES] = {0, 4, 2, 1};
static const int INTERLACE_STEP[INTERLACE_PASSES] = {8, 8, 4, 2};

struct GifReader {
    InputSource* source;
    GifFileType* gif;
    bool truncated;               // the input ended before giflib was done
    int cols, rows;               // the picture
    int left, top, width, height; // the first image within it
    bool interlaced;
    int fill;          // the index of what the image does not cover
    int palette_count; // the color table's entries
    Pixel palette[PALETTE_SIZE];
    unsigned char palette_alpha[PALETTE_SIZE];
    unsigned char* line; // one line of the image
};

static int on_gif_read(GifFileType* gif, GifByteType* out, int length) {
    GifReader* r = static_cast<GifReader*>(gif->UserData);
    size_t want = length > 0 ? static_cast<size_t>(length) : 0;
    size_t have = source_read(r->source, out, want);
    if (have < want) r->truncated = true;
    return static_cast<int>(have);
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

    r->left = image.Left;
    r->top = image.Top;
    r->width = image.Width;
    r->height = image.Height;
    r->interlaced = image.Interlace;
    // All of these are 16-bit fields of the file: the sums fit an int.
    r->cols = gif->SWidth > r->left + r->width ? gif->SWidth : r->left + r->width;
    r->rows = gif->SHeight > r->top + r->height ? gif->SHeight : r->top + r->height;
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
