// Color reduction on the way to the color-mapped writer.
#include "reduction.h"

#include "convert.h"
#include "pcx/pcx_writer.h"
#include "reduce/reduce.h"

static const char DITHER_TEXT[] = "Floyd-Steinberg dithering";
static const char NEAREST_TEXT[] = "nearest colors, no dithering";

int colors_with_black(ColorHistogram histogram, int count) {
    for (int i = 0; i < count; i++) {
        const Pixel* c = &histogram[i].color;
        if ((c->r | c->g | c->b) == 0) return count;
    }
    return count < PALETTE_SIZE ? count + 1 : count;
}

// Rescales every sample to 0..255 in place: the reduction compares colors
// as the PCX file will hold them.
static void rescale_pixels(PixelRows pixels, int cols, int rows, uint32_t maxval) {
    if (maxval == PCX_MAXVAL) return;
    unsigned char* scale = make_rescale_table(maxval);
    for (int y = 0; y < rows; y++) {
        Pixel* row = pixels[y];
        for (int x = 0; x < cols; x++) row[x] = {scale[row[x].r], scale[row[x].g], scale[row[x].b]};
    }
    img_free_row(scale);
}

void write_reduced_image(const CommandLine* cmdline, PixelRows pixels, int cols, int rows,
                         uint32_t maxval) {
    img_message("reducing to %d colors (%s)", cmdline->colors,
                cmdline->nodither ? NEAREST_TEXT : DITHER_TEXT);
    maxval_notice(maxval);
    rescale_pixels(pixels, cols, rows, maxval);
    ReducePalette palette;
    reduce_choose_palette(pixels, cols, rows, cmdline->colors, !cmdline->nodither, &palette);
    reduce_map_image(pixels, cols, rows, &palette, !cmdline->nodither);

    // The reduced image takes the ordinary road: it has at most `colors`
    // colors, black among them or added.
    int count = 0;
    ColorHistogram histogram = img_compute_histogram(pixels, cols, rows, PALETTE_SIZE, &count);
    if (!histogram || colors_with_black(histogram, count) > cmdline->colors)
        img_error("internal error: the reduced image has more than %d colors", cmdline->colors);
    write_colormapped_image(pixels, cols, rows, PCX_MAXVAL, cmdline->xpos, cmdline->ypos, histogram,
                            count, cmdline->packed);
}

// The colors of the map file in order of first appearance, rescaled to
// 0..255, as a histogram with room for 256 colors. Errors name the file.
static ColorHistogram read_map_palette(const char* filespec, int* count) {
    img_set_error_context("-map file");
    FILE* f = img_open_input(filespec);
    int cols, rows;
    uint32_t maxval;
    PixelRows map = img_read_pixmap(f, &cols, &rows, &maxval); // lives until the process ends
    img_close(f);
    ColorHistogram colors = img_list_colors(map, cols, rows, PALETTE_SIZE, count);
    if (!colors) img_error("it has more than %d colors; a palette holds at most 256", PALETTE_SIZE);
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

void write_mapped_image(const CommandLine* cmdline, PixelRows pixels, int cols, int rows,
                        uint32_t maxval) {
    const char* how = cmdline->nodither ? NEAREST_TEXT : DITHER_TEXT;
    int count = 0;
    ColorHistogram colors;
    if (cmdline->mono) {
        Pixel black_white[2] = {{0, 0, 0}, {PCX_MAXVAL, PCX_MAXVAL, PCX_MAXVAL}};
        Pixel* row = black_white;
        colors = img_list_colors(&row, 2, 1, PALETTE_SIZE, &count);
        img_message("mapping to black and white (%s)", how);
    } else {
        colors = read_map_palette(cmdline->map_filespec, &count);
        img_message(count == 1 ? "mapping to the %d color of the map file (%s)"
                               : "mapping to the %d colors of the map file (%s)",
                    count, how);
    }
    maxval_notice(maxval);
    rescale_pixels(pixels, cols, rows, maxval);
    ReducePalette palette;
    palette.count = count;
    for (int i = 0; i < count; i++) palette.colors[i] = colors[i].color;
    reduce_map_image(pixels, cols, rows, &palette, !cmdline->nodither);
    write_palette_image(pixels, cols, rows, PCX_MAXVAL, cmdline->xpos, cmdline->ypos, colors, count,
                        cmdline->packed);
}
