// Writes one benchmark workload as PPM on standard output:
//   make_workload KIND WIDTH HEIGHT
// KIND: photo (P6, thousands of colors), photo16 (P6, maxval 65535),
// photo-plain (P3), blocks200 (P6, 200 colors in blocks), bilevel (P6, two
// colors). The images are fixed by the code alone: the same bytes on every
// machine. The noise comes from the tests' seeded generator, and the file
// from their PPM writer.
#include "tests/seeded_random.h"
#include "tests/test_image.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static SplitMix rng{0x243F6A8885A308D3ull};

// A smooth scene with texture: gradients, soft circles and sensor noise.
static void photo_pixel(int x, int y, int w, int h, double out[3]) {
    double u = static_cast<double>(x) / w, v = static_cast<double>(y) / h;
    double d = std::hypot(u - 0.6, v - 0.4);
    double sky = 0.5 + 0.5 * std::cos(9.0 * d);
    out[0] = 0.15 + 0.7 * u * sky + 0.1 * std::sin(40.0 * v);
    out[1] = 0.2 + 0.6 * v * (1.0 - 0.5 * sky);
    out[2] = 0.3 + 0.5 * sky * (1.0 - u);
    for (int c = 0; c < 3; c++) {
        double noise = (static_cast<int>(rng.below(9)) - 4) / 255.0;
        out[c] = std::fmin(1.0, std::fmax(0.0, out[c] + noise));
    }
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: make_workload photo|photo16|photo-plain|blocks200|bilevel W H\n");
        return 2;
    }
    const char* kind = argv[1];
    int w = atoi(argv[2]), h = atoi(argv[3]);
    PpmKind file_kind = strcmp(kind, "photo-plain") == 0 ? PPM_PLAIN : PPM_RAW;
    unsigned maxval = strcmp(kind, "photo16") == 0 ? 65535 : 255;
    std::string header = ppm_header(file_kind, w, h, maxval);
    fwrite(header.data(), 1, header.size(), stdout);

    std::vector<uint32_t> palette;
    if (strcmp(kind, "blocks200") == 0)
        for (int i = 0; i < 200; i++) palette.push_back(rng.below(1u << 24));

    std::vector<Pixel> row(static_cast<size_t>(w));
    std::string bytes;
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            uint32_t s[3];
            if (!palette.empty()) {
                // Blocks of 60 x 40 pixels, colors scattered over the palette.
                uint32_t c =
                    palette[static_cast<size_t>((x / 60) * 7 + (y / 40) * 13) % palette.size()];
                s[0] = c >> 16;
                s[1] = (c >> 8) & 0xFF;
                s[2] = c & 0xFF;
            } else if (strcmp(kind, "bilevel") == 0) {
                // Rings 12 pixels wide and thin stripes, like line art.
                int dx = x - w / 2, dy = y - h / 2;
                int ring = static_cast<int>(std::sqrt(static_cast<double>(dx * dx + dy * dy))) / 12;
                bool ink = ring % 3 == 0 || (x / 7) % 17 == 0;
                s[0] = s[1] = s[2] = ink ? 0 : 255;
            } else {
                double f[3];
                photo_pixel(x, y, w, h, f);
                for (int c = 0; c < 3; c++)
                    s[c] = static_cast<uint32_t>(std::lround(f[c] * maxval));
            }
            row[static_cast<size_t>(x)] = {s[0], s[1], s[2]};
        }
        bytes.clear();
        ppm_append_row(file_kind, maxval, row.data(), w, &bytes);
        fwrite(bytes.data(), 1, bytes.size(), stdout);
    }
    return 0;
}
