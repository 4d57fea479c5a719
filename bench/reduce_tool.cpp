// Reduces a PPM's colors the way `pcxenc -colors N` will, and writes the
// result as a PPM, so that bench/reduce.sh can measure quality and time
// with any decoder.
//
// usage: reduce_tool COLORS [-nodither] [-time] [FILE] > out.ppm
// -time prints the milliseconds of choosing and of mapping on standard
// error: processor time of all threads (on a shared machine it varies less)
// and elapsed time.
#include "pcx/pcx_writer.h"
#include "reduce/reduce.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

// Processor time the process has used (all its threads), or elapsed time,
// in milliseconds.
static double milliseconds(clockid_t clock) {
    timespec t;
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

int main(int argc, char** argv) {
    img_init(&argc, argv);
    int colors = 0;
    bool dither = true, timing = false;
    const char* name = "-";
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-nodither") == 0)
            dither = false;
        else if (strcmp(argv[i], "-time") == 0)
            timing = true;
        else if (colors == 0)
            colors = atoi(argv[i]);
        else
            name = argv[i];
    }
    if (colors == 0) img_error("usage: reduce_tool COLORS [-nodither] [-time] [FILE]");

    FILE* in = img_open_input(name);
    int cols, rows;
    uint32_t maxval;
    PixelRows pixels = img_read_pixmap(in, &cols, &rows, &maxval);
    img_close(in);
    if (maxval != PCX_MAXVAL)
        for (int y = 0; y < rows; y++)
            for (int x = 0; x < cols; x++) {
                Pixel* p = &pixels[y][x];
                *p = {pcx_scale_sample(p->r, maxval), pcx_scale_sample(p->g, maxval),
                      pcx_scale_sample(p->b, maxval)};
            }

    unsigned char** indices = static_cast<unsigned char**>(img_alloc_row(rows, sizeof(char*)));
    unsigned char* block =
        static_cast<unsigned char*>(img_alloc_row(rows, static_cast<size_t>(cols)));
    for (int y = 0; y < rows; y++) indices[y] = block + static_cast<size_t>(y) * cols;
    const double start = milliseconds(CLOCK_PROCESS_CPUTIME_ID);
    const double start_wall = milliseconds(CLOCK_MONOTONIC);
    ReducePalette palette;
    reduce_choose_palette(pixels, cols, rows, colors, dither, &palette);
    const double chosen = milliseconds(CLOCK_PROCESS_CPUTIME_ID);
    const double chosen_wall = milliseconds(CLOCK_MONOTONIC);
    reduce_map_indices(pixels, cols, rows, &palette, dither, indices);
    const double mapped = milliseconds(CLOCK_PROCESS_CPUTIME_ID);
    const double mapped_wall = milliseconds(CLOCK_MONOTONIC);
    if (timing)
        fprintf(stderr,
                "colors %d choose %.1f ms map %.1f ms (processor time); elapsed %.1f and "
                "%.1f ms\n",
                palette.count, chosen - start, mapped - chosen, chosen_wall - start_wall,
                mapped_wall - chosen_wall);
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < cols; x++) pixels[y][x] = palette.colors[indices[y][x]];

    unsigned char* line = static_cast<unsigned char*>(img_alloc_row(cols, 3));
    printf("P6\n%d %d\n255\n", cols, rows);
    for (int y = 0; y < rows; y++) {
        for (int x = 0; x < cols; x++) {
            line[3 * x] = static_cast<unsigned char>(pixels[y][x].r);
            line[3 * x + 1] = static_cast<unsigned char>(pixels[y][x].g);
            line[3 * x + 2] = static_cast<unsigned char>(pixels[y][x].b);
        }
        if (fwrite(line, 3, static_cast<size_t>(cols), stdout) != static_cast<size_t>(cols))
            img_error("cannot write the output");
    }
    img_free_row(line);
    img_free_row(block);
    img_free_row(indices);
    if (fclose(stdout) != 0) img_error("cannot write the output");
    return 0;
}
