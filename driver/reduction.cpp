// Color reduction on the way to the color-mapped writer.
#include "reduction.h"

#include "input/input.h"
#include "palette/palette_file.h"
#include "pcx/pcx_writer.h"

#include <cstdlib>
#include <cstring>

// Rescales every sample to 0..255 in place: the reduction compares colors
// as the PCX file will hold them.
static void rescale_pixels(PixelRows pixels, int cols, int rows, uint32_t maxval) {
    if (maxval == PCX_MAXVAL) return;
    unsigned char* scale = pcx_rescale_table(maxval);
    for (int y = 0; y < rows; y++) {
        Pixel* row = pixels[y];
        for (int x = 0; x < cols; x++) row[x] = {scale[row[x].r], scale[row[x].g], scale[row[x].b]};
    }
    img_free_row(scale);
}

// Rows of indices in the pixel rows' own memory: a row of pixels is 12
// bytes a pixel, its indices one.
static unsigned char** index_rows(PixelRows pixels, int rows) {
    unsigned char** indices = static_cast<unsigned char**>(img_alloc_row(rows, sizeof(char*)));
    img_keep_row(indices);
    for (int y = 0; y < rows; y++) indices[y] = reinterpret_cast<unsigned char*>(pixels[y]);
    return indices;
}

unsigned char** reduce_colors(PixelRows pixels, int cols, int rows, uint32_t maxval, int colors,
                              bool dither, ReducePalette* palette) {
    rescale_pixels(pixels, cols, rows, maxval);
    reduce_choose_palette(pixels, cols, rows, colors, dither, palette);
    unsigned char** indices = index_rows(pixels, rows);
    reduce_map_indices(pixels, cols, rows, palette, dither, indices);
    return indices;
}

// The bytes read to tell a map file's kind: the longest signature of a
// palette file or a picture.
static const size_t MAP_SIGNATURE_BYTES = PALETTE_SIGNATURE_BYTES > INPUT_SIGNATURE_BYTES
                                              ? PALETTE_SIGNATURE_BYTES
                                              : INPUT_SIGNATURE_BYTES;
static_assert(MAP_SIGNATURE_BYTES <= INPUT_PREFIX_MAX && MAP_SIGNATURE_BYTES <= PALETTE_PREFIX_MAX,
              "the readers take the bytes back");

// A picture of at most this many pixels is a swatch: its pixels, in
// raster order, are the palette, repeats included.
static const int64_t SWATCH_PIXELS_MAX = PALETTE_SIZE;

// The palette of a map picture: an indexed picture's own palette; a
// swatch's pixels in raster order; else its distinct colors in order of
// first appearance. Samples are rescaled to 0..255 entry by entry, so that
// index i stays the picture's i-th color even where two become equal.
static void read_map_picture(FILE* f, const unsigned char* prefix, size_t n, Pixel background,
                             Pixel* colors, int* count) {
    InputInfo info;
    InputReader* reader = input_read_header_after(f, prefix, n, &info);
    if (info.palette_count > 0) {
        input_close_reader(reader);
        *count = info.palette_count;
        memcpy(colors, info.palette, sizeof(Pixel) * static_cast<size_t>(*count));
        return;
    }
    input_set_background(reader, background);
    PixelRows pixels = input_read_pixels(reader); // lives until the process ends
    if (static_cast<int64_t>(info.cols) * info.rows <= SWATCH_PIXELS_MAX) {
        *count = 0;
        for (int y = 0; y < info.rows; y++)
            for (int x = 0; x < info.cols; x++) colors[(*count)++] = pixels[y][x];
    } else {
        ColorHistogram distinct =
            img_list_colors(pixels, info.cols, info.rows, PALETTE_SIZE, count);
        if (!distinct)
            img_error("it has more than %d colors; a palette holds at most %d", PALETTE_SIZE,
                      PALETTE_SIZE);
        for (int i = 0; i < *count; i++) colors[i] = distinct[i].color;
        img_free_histogram(distinct);
    }
    for (int i = 0; i < *count; i++)
        colors[i] = {pcx_scale_sample(colors[i].r, info.maxval),
                     pcx_scale_sample(colors[i].g, info.maxval),
                     pcx_scale_sample(colors[i].b, info.maxval)};
}

// "-map file 'NAME'": what errors about the map file's contents begin with.
// It lives until the process ends, as the error context must.
static const char* map_file_context(const char* filespec) {
    static const char LEAD[] = "-map file '";
    size_t len = sizeof LEAD - 1 + strlen(filespec) + 2;
    char* context = static_cast<char*>(malloc(len));
    if (!context) img_error("out of memory naming the map file");
    img_keep_heap(context);
    snprintf(context, len, "%s%s'", LEAD, filespec);
    return context;
}

ColorHistogram read_map_palette(const char* filespec, Pixel background, int* count) {
    // The opening's own message names the file.
    img_set_error_context("-map file");
    FILE* f = img_open_input(filespec);
    img_set_error_context(map_file_context(filespec));
    unsigned char prefix[MAP_SIGNATURE_BYTES];
    size_t n = img_read_bytes(f, prefix, sizeof prefix, "it");
    Pixel colors[PALETTE_SIZE];
    InputKind kind;
    if (input_kind_of(prefix, n, &kind))
        read_map_picture(f, prefix, n, background, colors, count);
    else
        palette_read_file(f, prefix, n, palette_file_kind(prefix, n), colors, count);
    img_close(f);
    img_set_error_context(nullptr);

    ColorHistogram palette =
        static_cast<ColorHistogram>(img_alloc_row(PALETTE_SIZE, sizeof(HistogramEntry)));
    for (int i = 0; i < *count; i++) palette[i] = {colors[i], 0};
    return palette;
}

ColorHistogram mono_palette(int* count) {
    Pixel black_white[2] = {{0, 0, 0}, {PCX_MAXVAL, PCX_MAXVAL, PCX_MAXVAL}};
    Pixel* row = black_white;
    return img_list_colors(&row, 2, 1, PALETTE_SIZE, count);
}

unsigned char** map_to_palette(PixelRows pixels, int cols, int rows, uint32_t maxval,
                               const ReducePalette* palette, bool dither) {
    rescale_pixels(pixels, cols, rows, maxval);
    unsigned char** indices = index_rows(pixels, rows);
    reduce_map_indices(pixels, cols, rows, palette, dither, indices);
    return indices;
}
