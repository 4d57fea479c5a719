// Writes one seeded random image on standard output, for scripts that need
// the same images as the C++ tests (the decoder checks, for one):
//   make_test_image KIND WIDTH HEIGHT COLORS MAXVAL SEED [--no-black]
// KIND is P1 to P6. The image has exactly COLORS distinct colors, black
// among them unless --no-black is given; grey for P2 and P5, black and
// white for P1 and P4 (whose maxval is always 1). The same arguments give
// the same bytes on every machine.
#include "test_image.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static void usage() {
    fprintf(stderr, "usage: make_test_image P1..P6 WIDTH HEIGHT COLORS MAXVAL SEED [--no-black]\n");
    exit(2);
}

// A whole decimal number in lo .. hi, or the usage message.
static uint32_t number(const char* text, uint32_t lo, uint32_t hi) {
    char* end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text, &end, 10);
    if (errno || end == text || *end || text[0] == '-' || v < lo || v > hi) usage();
    return static_cast<uint32_t>(v);
}

int main(int argc, char** argv) {
    if (argc < 7 || argc > 8) usage();
    if (strlen(argv[1]) != 2 || argv[1][0] != 'P' || argv[1][1] < '1' || argv[1][1] > '6') usage();
    PpmKind kind = static_cast<PpmKind>(argv[1][1] - '0');
    int cols = static_cast<int>(number(argv[2], 1, 65535));
    int rows = static_cast<int>(number(argv[3], 1, 65535));
    int colors = static_cast<int>(number(argv[4], 1, 1u << 24));
    uint32_t maxval = number(argv[5], 1, 65535);
    uint32_t seed = number(argv[6], 0, UINT32_MAX);
    bool with_black = true;
    if (argc == 8) {
        if (strcmp(argv[7], "--no-black") != 0) usage();
        with_black = false;
    }
    bool bitmap = kind == PBM_PLAIN || kind == PBM_RAW;
    bool grey = bitmap || kind == PGM_PLAIN || kind == PGM_RAW;
    if (bitmap) maxval = 1;
    TestImage img = grey ? make_grey_image(cols, rows, colors, with_black, maxval, seed)
                         : make_image(cols, rows, colors, with_black, maxval, seed);
    std::string file = to_ppm(kind, img);
    if (fwrite(file.data(), 1, file.size(), stdout) != file.size() || fflush(stdout) != 0) {
        perror("make_test_image: writing the image");
        return 1;
    }
    return 0;
}
