/* Leptonica's quantizers, for comparison in bench/reduce.sh only: pcxenc
 * does not link Leptonica.
 *
 * usage: lept_quant mediancut|octree COLORS DITHER(0|1) in.ppm out.ppm
 * Prints the processor milliseconds of the quantizer call on stderr.
 * octree is pixOctreeColorQuant, which makes 128 to 240 colors. */
#include <leptonica/allheaders.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double cpu_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: lept_quant mediancut|octree COLORS DITHER in.ppm out.ppm\n");
        return 2;
    }
    int colors = atoi(argv[2]), dither = atoi(argv[3]);
    setLeptDebugOK(0);
    PIX* pixs = pixRead(argv[4]);
    if (!pixs) return 1;
    double start = cpu_ms();
    PIX* pixd;
    if (strcmp(argv[1], "octree") == 0)
        pixd = pixOctreeColorQuant(pixs, colors < 128 ? 128 : colors > 240 ? 240 : colors, dither);
    else
        pixd = pixMedianCutQuantGeneral(pixs, dither, 0, colors, 0, 1, 0);
    double quant = cpu_ms() - start;
    if (!pixd) return 1;
    fprintf(stderr, "quantize %.1f ms\n", quant);
    PIX* full = pixRemoveColormap(pixd, REMOVE_CMAP_TO_FULL_COLOR);
    if (!full || pixWrite(argv[5], full, IFF_PNM)) return 1;
    return 0;
}
