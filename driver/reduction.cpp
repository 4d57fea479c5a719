// Color reduction on the way to the color-mapped writer.
#include "reduction.h"

#include "pcx/pcx_writer.h"
#include "reduce/reduce.h"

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

ColorHistogram reduce_colors(PixelRows pixels, int cols, int rows, uint32_t maxval, int colors,
                             bool dither, int* count) {
    rescale_pixels(pixels, cols, rows, maxval);
    ReducePalette palette;
    reduce_choose_palette(pixels, cols, rows, colors, dither, &palette);
    reduce_map_image(pixels, cols, rows, &palette, dither);

    // The reduced image takes the ordinary road: it has at most `colors`
    // colors, black among them or added.
    ColorHistogram histogram = img_compute_histogram(pixels, cols, rows, PALETTE_SIZE, count);
    if (!histogram || img_colors_with_black(histogram, *count) > colors)
        img_error("internal error: the reduced image has more than %d colors", colors);
    return histogram;
}

ColorHistogram read_map_palette(const char* filespec, int* count) {
    img_set_error_context("-map file");
    FILE* f = img_open_input(filespec);
    int cols, rows;
    uint32_t maxval;
    PixelRows map = img_read_pixmap(f, &cols, &rows, &maxval); // lives until the process ends
    img_close(f);
    ColorHistogram colors = img_list_colors(map, cols, rows, PALETTE_SIZE, count);
    if (!colors)
        img_error("it has more than %d colors; a palette holds at most %d", PALETTE_SIZE,
                  PALETTE_SIZE);
    img_set_error_context(nullptr);
    // Distinct in the file, so that index i is the file's i-th color, even
    // where rescaling makes two of them equal.
    for (int i = 0; i < *count; i++) {
        Pixel* c = &colors[i].color;
        *c = {pcx_scale_sample(c->r, maxval), pcx_scale_sample(c->g, maxval),
              pcx_scale_sample(c->b, maxval)};
    }
    return colors;
}

ColorHistogram mono_palette(int* count) {
    Pixel black_white[2] = {{0, 0, 0}, {PCX_MAXVAL, PCX_MAXVAL, PCX_MAXVAL}};
    Pixel* row = black_white;
    return img_list_colors(&row, 2, 1, PALETTE_SIZE, count);
}

void map_to_palette(PixelRows pixels, int cols, int rows, uint32_t maxval,
                    const HistogramEntry* palette, int count, bool dither) {
    rescale_pixels(pixels, cols, rows, maxval);
    ReducePalette colors;
    colors.count = count;
    for (int i = 0; i < count; i++) colors.colors[i] = palette[i].color;
    reduce_map_image(pixels, cols, rows, &colors, dither);
}
