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

// Where the layouts take each scan line's palette indices from: the image's
// pixels looked up in a color index, or rows of indices as they stand.
struct IndexSource {
    PixelRows pixels;
    ColorIndex* index;
    unsigned char* const* indices; // when not null, used instead of the two above
};

// The indices of scan line y, into `out` (cols bytes).
static inline void fill_indices(const IndexSource* source, int y, int cols, unsigned char* out) {
    if (source->indices)
        memcpy(out, source->indices[y], static_cast<size_t>(cols));
    else
        img_lookup_row(source->index, source->pixels[y], cols, out);
}

// The palette from the first `count` colors (samples 0..maxval), rescaled
// to 0..255; the entries after them black. It lives until the process ends.
static Palette* build_palette(const Pixel* colors, int count, uint32_t maxval) {
    Palette* palette = static_cast<Palette*>(img_alloc_row(PALETTE_SIZE, sizeof(PaletteEntry)));
    img_keep_row(palette);
    for (int i = 0; i < PALETTE_SIZE; i++) {
        if (i < count) {
            const Pixel* c = &colors[i];
            palette->entries[i] = {static_cast<int32_t>(pcx_scale_sample(c->r, maxval)),
                                   static_cast<int32_t>(pcx_scale_sample(c->g, maxval)),
                                   static_cast<int32_t>(pcx_scale_sample(c->b, maxval))};
        } else {
            palette->entries[i] = {0, 0, 0};
        }
    }
    return palette;
}

// What a layout's line encoder reads: where the indices come from and the
// layout's shape.
struct IndexLines {
    const IndexSource* source;
    int cols;
    int planes;             // bit planes; 1 for packed pixels
    int bits_per_pixel;     // 1, 2 or 4 for packed pixels
    unsigned packed;        // packed pixels instead of bit planes
    int64_t bytes_per_line; // of one plane
};

// A PcxLineEncoder for the 8-bit layout: each line's indices encoded as
// they are. `scratch` holds one line of indices.
static int64_t encode_8bit_lines(const void* context, int first, int end, unsigned char* out,
                                 unsigned char* scratch) {
    const IndexLines* lines = static_cast<const IndexLines*>(context);
    const IndexSource* source = lines->source;
    int64_t fill = 0;
    for (int y = first; y < end; y++) {
        // Rows of indices are encoded as they stand, without a copy.
        const unsigned char* row = source->indices ? source->indices[y] : scratch;
        if (!source->indices) fill_indices(source, y, lines->cols, scratch);
        fill += pcx_encode_row(row, lines->cols, out + fill);
    }
    return fill;
}

// A PcxLineEncoder for bit planes and packed pixels. `scratch` holds one
// line of indices, then one plane row.
static int64_t encode_planar_lines(const void* context, int first, int end, unsigned char* out,
                                   unsigned char* scratch) {
    const IndexLines* lines = static_cast<const IndexLines*>(context);
    const int cols = lines->cols;
    unsigned char* indices = scratch;
    unsigned char* plane_buf = scratch + cols;
    int64_t fill = 0;
    for (int y = first; y < end; y++) {
        fill_indices(lines->source, y, cols, indices);
        for (int x = 0; x < cols; x++) indices[x] &= PLANAR_INDEX_MASK;
        if (lines->packed) {
            pack_pixels(indices, cols, plane_buf, lines->bits_per_pixel);
            fill += pcx_encode_row(plane_buf, lines->bytes_per_line, out + fill);
        } else {
            for (int p = 0; p < lines->planes; p++) {
                extract_bit_plane(indices, cols, plane_buf, p);
                fill += pcx_encode_row(plane_buf, lines->bytes_per_line, out + fill);
            }
        }
    }
    return fill;
}

static void write_8bit_layout(FILE* stream, const IndexSource* source, int cols, int rows, int xpos,
                              int ypos, const Palette* palette) {
    const IndexLines lines = {source, cols, 1, 8, 0, cols};
    write_pcx_header(stream, cols, rows, 8, 1, nullptr, xpos, ypos);
    // A line encodes to at most twice its length.
    write_pcx_lines(stream, rows, 2 * static_cast<int64_t>(cols), cols, encode_8bit_lines, &lines);
    put_byte(PCX_PALETTE_MARKER, stream);
    for (int i = 0; i < PALETTE_SIZE; i++) {
        put_byte(palette->entries[i].red, stream);
        put_byte(palette->entries[i].green, stream);
        put_byte(palette->entries[i].blue, stream);
    }
}

static void write_planar_layout(FILE* stream, const IndexSource* source, int cols, int rows,
                                int xpos, int ypos, const Palette* palette, int colors,
                                unsigned packed) {
    int bits_per_pixel, planes;
    if (packed) {
        planes = 1;
        bits_per_pixel = colors > 4 ? 4 : colors > 2 ? 2 : 1;
    } else {
        bits_per_pixel = 1;
        planes = colors > 8 ? 4 : colors > 4 ? 3 : colors > 2 ? 2 : 1;
    }
    const int64_t bytes_per_line = pcx_bytes_per_line(cols, bits_per_pixel);
    const IndexLines lines = {source, cols, planes, bits_per_pixel, packed, bytes_per_line};
    write_pcx_header(stream, cols, rows, bits_per_pixel, planes, palette, xpos, ypos);
    // Each plane row encodes to at most twice its length; the scratch holds
    // the indices and one plane row. At most 4 x 2 x 65535 bytes a line.
    write_pcx_lines(stream, rows, planes * 2 * bytes_per_line, cols + bytes_per_line,
                    encode_planar_lines, &lines);
}

// The layout of `count` colors, or of more when `layout` asks: 8-bit
// indices above PLANAR_COLORS_MAX colors or with eight_bit, else bit planes
// or packed pixels.
static void write_layout(FILE* stream, const IndexSource* source, int cols, int rows, int xpos,
                         int ypos, const Palette* palette, int count,
                         const PcxLayoutRequest* layout) {
    const int colors = layout->colors > count ? layout->colors : count;
    if (colors > PLANAR_COLORS_MAX || layout->eight_bit)
        write_8bit_layout(stream, source, cols, rows, xpos, ypos, palette);
    else
        write_planar_layout(stream, source, cols, rows, xpos, ypos, palette, colors,
                            layout->packed);
}

void write_colormapped_image(FILE* stream, PixelRows pixels, int cols, int rows, uint32_t maxval,
                             int xpos, int ypos, ColorHistogram histogram, int count,
                             unsigned packed) {
    img_add_black(histogram, &count);
    const PcxLayoutRequest layout = {packed, 0, 0};
    write_palette_image(stream, pixels, cols, rows, maxval, xpos, ypos, histogram, count, &layout);
}

void write_palette_image(FILE* stream, PixelRows pixels, int cols, int rows, uint32_t maxval,
                         int xpos, int ypos, ColorHistogram histogram, int count,
                         const PcxLayoutRequest* layout) {
    // The palette and the index live until the process ends.
    Pixel colors[PALETTE_SIZE];
    for (int i = 0; i < count; i++) colors[i] = histogram[i].color;
    const Palette* palette = build_palette(colors, count, maxval);
    const IndexSource source = {pixels, img_histogram_to_index(histogram, count), nullptr};
    img_free_histogram(histogram);
    write_layout(stream, &source, cols, rows, xpos, ypos, palette, count, layout);
}

void write_index_image(FILE* stream, unsigned char* const* indices, int cols, int rows,
                       const Pixel* colors, int count, int xpos, int ypos,
                       const PcxLayoutRequest* layout) {
    if (count < 1 || count > PALETTE_SIZE)
        img_error("internal error: a palette of %d colors", count);
    const Palette* palette = build_palette(colors, count, PCX_MAXVAL);
    const IndexSource source = {nullptr, nullptr, indices};
    write_layout(stream, &source, cols, rows, xpos, ypos, palette, count, layout);
}
