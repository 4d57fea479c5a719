// The conversion driver and its 24-bit road.
#include "convert.h"

#include "pcx/pcx_writer.h"
#include "reduction.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// The most colors the color-mapped layouts hold.
static const int COLORMAP_LIMIT = 256;

// Standard output's buffer: large enough that the one-byte writes of the
// encoder reach the kernel in big blocks.
static const size_t OUTPUT_BUFFER_SIZE = 1 << 20;

void write_truecolor_image(PixelRows pixels, int cols, int rows, uint32_t maxval, int xpos,
                           int ypos) {
    // Every sample lies in 0..maxval, so a table of maxval + 1 bytes gives
    // each one's rescaled value: s * 255 / maxval, truncated. At maxval 255
    // the samples are copied and no table is needed.
    unsigned char* scale = nullptr;
    if (maxval != PCX_MAXVAL) {
        scale = static_cast<unsigned char*>(img_alloc_row(static_cast<int>(maxval) + 1, 1));
        for (uint32_t s = 0; s <= maxval; s++)
            scale[s] = static_cast<unsigned char>(pcx_scale_sample(s, maxval));
    }

    unsigned char* red = static_cast<unsigned char*>(img_alloc_row(cols, 1));
    unsigned char* green = static_cast<unsigned char*>(img_alloc_row(cols, 1));
    unsigned char* blue = static_cast<unsigned char*>(img_alloc_row(cols, 1));
    write_pcx_header(stdout, cols, rows, 8, 3, nullptr, xpos, ypos);
    for (int y = 0; y < rows; y++) {
        const Pixel* row = pixels[y];
        if (maxval == PCX_MAXVAL) {
            for (int x = 0; x < cols; x++) {
                red[x] = static_cast<unsigned char>(row[x].r);
                green[x] = static_cast<unsigned char>(row[x].g);
                blue[x] = static_cast<unsigned char>(row[x].b);
            }
        } else {
            for (int x = 0; x < cols; x++) {
                red[x] = scale[row[x].r];
                green[x] = scale[row[x].g];
                blue[x] = scale[row[x].b];
            }
        }
        write_pcx_row(stdout, red, cols);
        write_pcx_row(stdout, green, cols);
        write_pcx_row(stdout, blue, cols);
    }
    img_free_row(blue);
    img_free_row(green);
    img_free_row(red);
    img_free_row(scale);
}

void convert_image(const CommandLine* cmdline, PixelRows pixels, int cols, int rows,
                   uint32_t maxval) {
    if (cmdline->map_filespec || cmdline->mono) {
        write_mapped_image(cmdline, pixels, cols, rows, maxval);
        return;
    }
    ColorHistogram histogram = nullptr;
    int count = 0;
    if (!cmdline->truecolor) {
        img_message("computing colormap...");
        histogram = img_compute_histogram(pixels, cols, rows, COLORMAP_LIMIT, &count);
        if (histogram) {
            img_message("%d colors found", count);
            if (cmdline->colors_given && colors_with_black(histogram, count) > cmdline->colors) {
                img_free_histogram(histogram);
                write_reduced_image(cmdline, pixels, cols, rows, maxval);
                return;
            }
        } else if (cmdline->colors_given) {
            img_message("more than %d colors found", COLORMAP_LIMIT);
            write_reduced_image(cmdline, pixels, cols, rows, maxval);
            return;
        } else {
            img_message("too many colors - writing a 24bit PCX file");
            img_message("if you want a non-24bit file,  a 'huecut %d'", COLORMAP_LIMIT);
        }
    }
    if (maxval != PCX_MAXVAL)
        img_message("maxval is not %d - automatically rescaling colors",
                    static_cast<int>(PCX_MAXVAL));

    if (histogram)
        write_colormapped_image(pixels, cols, rows, maxval, cmdline->xpos, cmdline->ypos, histogram,
                                count, cmdline->packed);
    else
        write_truecolor_image(pixels, cols, rows, maxval, cmdline->xpos, cmdline->ypos);
}

void finish_output(void) {
    if (fflush(stdout) != 0 || ferror(stdout))
        img_error("Error writing output file: %s", strerror(errno));
    if (fclose(stdout) != 0) img_error("Error closing output file: %s", strerror(errno));
}

void pcxenc_main(int argc, char** argv) {
    img_init(&argc, argv);
    setvbuf(stdout, nullptr, _IOFBF, OUTPUT_BUFFER_SIZE);

    CommandLine cmdline;
    parse_command_line(argc, argv, &cmdline);

    FILE* input = img_open_input(cmdline.input_filespec);
    int cols, rows;
    uint32_t maxval;
    // The size is checked before the raster is read: an image the header
    // cannot describe is refused before its pixels cost time and memory.
    img_read_pixmap_header(input, &cols, &rows, &maxval);
    check_pcx_dimensions(cols, rows);
    PixelRows pixels = img_read_pixmap_rows(input); // lives until the process ends
    img_close(input);

    convert_image(&cmdline, pixels, cols, rows, maxval);
    finish_output();
    exit(0);
}
