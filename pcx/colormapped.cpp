// The color-mapped layouts: bit planes or packed pixels up to 16 colors,
// 8-bit indices with a trailing palette up to 256.
#include "pcx_writer.h"

#include <cstring>

const unsigned char BIT_MASKS[8] = {1, 2, 4, 8, 16, 32, 64, 128};

// Index rows of the layouts up to 16 colors keep the low four bits only.
static const int PLANAR_INDEX_MASK = 0x0F;

void extract_bit_plane(const unsigned char* indices, int n, unsigned char* out, int plane) {
    const unsigned mask = 1u << plane;
    int j = 0;
    // Whole bytes first: eight pixels, first in the top bit.
    for (; j + 8 <= n; j += 8) {
        unsigned byte = 0;
        for (int k = 0; k < 8; k++) byte |= ((indices[j + k] & mask) ? BIT_MASKS[7 - k] : 0u);
        *out++ = static_cast<unsigned char>(byte);
    }
    if (j < n) {
        unsigned byte = 0;
        for (int k = 0; k < n - j; k++) byte |= ((indices[j + k] & mask) ? BIT_MASKS[7 - k] : 0u);
        *out = static_cast<unsigned char>(byte);
    }
}

void pack_pixels(const unsigned char* indices, int n, unsigned char* out, int bits_per_pixel) {
    const int per_byte = 8 / bits_per_pixel;
    int j = 0;
    while (j < n) {
        unsigned byte = 0;
        int shift = 8 - bits_per_pixel;
        for (int k = 0; k < per_byte && j < n; k++, j++, shift -= bits_per_pixel)
            byte |= static_cast<unsigned>(indices[j]) << shift;
        *out++ = static_cast<unsigned char>(byte);
    }
}

static Palette* build_palette(ColorHistogram histogram, int count, uint32_t maxval) {
    Palette* palette = static_cast<Palette*>(img_alloc_row(PALETTE_SIZE, sizeof(PaletteEntry)));
    for (int i = 0; i < PALETTE_SIZE; i++) {
        if (i < count) {
            const Pixel* c = &histogram[i].color;
            palette->entries[i] = {static_cast<int32_t>(pcx_scale_sample(c->r, maxval)),
                                   static_cast<int32_t>(pcx_scale_sample(c->g, maxval)),
                                   static_cast<int32_t>(pcx_scale_sample(c->b, maxval))};
        } else {
            palette->entries[i] = {0, 0, 0};
        }
    }
    return palette;
}

static void write_8bit_layout(PixelRows pixels, int cols, int rows, int xpos, int ypos,
                              const Palette* palette, ColorIndex* index) {
    unsigned char* indices = static_cast<unsigned char*>(img_alloc_row(cols, 1));
    write_pcx_header(stdout, cols, rows, 8, 1, nullptr, xpos, ypos);
    for (int y = 0; y < rows; y++) {
        img_lookup_row(index, pixels[y], cols, indices);
        write_pcx_row(stdout, indices, cols);
    }
    put_byte(PCX_PALETTE_MARKER, stdout);
    for (int i = 0; i < PALETTE_SIZE; i++) {
        put_byte(palette->entries[i].red, stdout);
        put_byte(palette->entries[i].green, stdout);
        put_byte(palette->entries[i].blue, stdout);
    }
    img_free_row(indices);
}

static void write_planar_layout(PixelRows pixels, int cols, int rows, int xpos, int ypos,
                                const Palette* palette, ColorIndex* index, int count,
                                unsigned packed) {
    int bits_per_pixel, planes;
    if (packed) {
        planes = 1;
        bits_per_pixel = count > 4 ? 4 : count > 2 ? 2 : 1;
    } else {
        bits_per_pixel = 1;
        planes = count > 8 ? 4 : count > 4 ? 3 : count > 2 ? 2 : 1;
    }
    int64_t bytes_per_line = pcx_bytes_per_line(cols, bits_per_pixel);

    unsigned char* indices = static_cast<unsigned char*>(img_alloc_row(cols, 1));
    unsigned char* plane_buf =
        static_cast<unsigned char*>(img_alloc_row(static_cast<int>(bytes_per_line), 1));
    write_pcx_header(stdout, cols, rows, bits_per_pixel, planes, palette, xpos, ypos);
    for (int y = 0; y < rows; y++) {
        img_lookup_row(index, pixels[y], cols, indices);
        for (int x = 0; x < cols; x++) indices[x] &= PLANAR_INDEX_MASK;
        if (packed) {
            pack_pixels(indices, cols, plane_buf, bits_per_pixel);
            write_pcx_row(stdout, plane_buf, bytes_per_line);
        } else {
            for (int p = 0; p < planes; p++) {
                extract_bit_plane(indices, cols, plane_buf, p);
                write_pcx_row(stdout, plane_buf, bytes_per_line);
            }
        }
    }
    img_free_row(plane_buf);
    img_free_row(indices);
}

void write_colormapped_image(PixelRows pixels, int cols, int rows, uint32_t maxval, int xpos,
                             int ypos, ColorHistogram histogram, int count, unsigned packed) {
    img_add_black(histogram, &count);
    write_palette_image(pixels, cols, rows, maxval, xpos, ypos, histogram, count, packed);
}

void write_palette_image(PixelRows pixels, int cols, int rows, uint32_t maxval, int xpos, int ypos,
                         ColorHistogram histogram, int count, unsigned packed) {
    // The palette and the index live until the process ends.
    Palette* palette = build_palette(histogram, count, maxval);
    img_keep_row(palette);
    ColorIndex* index = img_histogram_to_index(histogram, count);
    img_free_histogram(histogram);

    if (count > PLANAR_COLORS_MAX)
        write_8bit_layout(pixels, cols, rows, xpos, ypos, palette, index);
    else
        write_planar_layout(pixels, cols, rows, xpos, ypos, palette, index, count, packed);
}
