#include "pcx_reader.h"

#include <cstdlib>

static int le16(const std::vector<uint8_t>& f, size_t at) { return f[at] | f[at + 1] << 8; }

static DecodedPcx fail(DecodedPcx d, const std::string& why) {
    d.error = why;
    return d;
}

DecodedPcx decode_pcx(const std::vector<uint8_t>& f) {
    DecodedPcx d;
    if (f.size() < 128) return fail(d, "shorter than a header");
    if (f[0] != 0x0A || f[1] != 5 || f[2] != 1) return fail(d, "bad manufacturer/version/encoding");
    d.bits_per_pixel = f[3];
    d.xmin = static_cast<int16_t>(le16(f, 4));
    d.ymin = static_cast<int16_t>(le16(f, 6));
    d.xmax = le16(f, 8);
    d.ymax = le16(f, 10);
    d.cols = (d.xmax - static_cast<uint16_t>(d.xmin) + 1) & 0xFFFF;
    d.rows = (d.ymax - static_cast<uint16_t>(d.ymin) + 1) & 0xFFFF;
    if (d.cols == 0) d.cols = 65536;
    if (d.rows == 0) d.rows = 65536;
    if (le16(f, 12) != (d.cols & 0xFFFF) || le16(f, 14) != (d.rows & 0xFFFF))
        return fail(d, "resolution fields differ from the size");
    if (f[64] != 0) return fail(d, "reserved byte not 0");
    d.planes = f[65];
    d.bytes_per_line = le16(f, 66);
    if (le16(f, 68) != 1) return fail(d, "palette info not 1");
    for (size_t i = 70; i < 128; i++)
        if (f[i] != 0) return fail(d, "filler not zero");

    const int bpp = d.bits_per_pixel, planes = d.planes;
    bool planar = bpp == 1 && planes >= 1 && planes <= 4;
    bool packed = (bpp == 2 || bpp == 4) && planes == 1;
    bool indexed = bpp == 8 && planes == 1;
    bool truecolor = bpp == 8 && planes == 3;
    if (!planar && !packed && !indexed && !truecolor) return fail(d, "unknown layout");
    if (d.bytes_per_line != (d.cols * bpp + 7) / 8) return fail(d, "bytes per line is wrong");

    // Decode every plane row on its own: a run that crosses one is an error.
    size_t pos = 128;
    size_t row_bytes = static_cast<size_t>(d.bytes_per_line);
    std::vector<uint8_t> lines(static_cast<size_t>(d.rows) * planes * row_bytes);
    for (size_t r = 0; r < static_cast<size_t>(d.rows) * planes; r++) {
        uint8_t* out = &lines[r * row_bytes];
        size_t n = 0;
        while (n < row_bytes) {
            if (pos >= f.size()) return fail(d, "image data truncated");
            uint8_t b = f[pos++];
            size_t count = 1;
            if ((b & 0xC0) == 0xC0) {
                count = b & 0x3F;
                if (count == 0) return fail(d, "run of length 0");
                if (pos >= f.size()) return fail(d, "image data truncated");
                b = f[pos++];
            }
            if (n + count > row_bytes) return fail(d, "run crosses a plane row");
            for (size_t k = 0; k < count; k++) out[n++] = b;
        }
    }

    std::vector<uint8_t> palette(768, 0);
    if (indexed) {
        if (f.size() != pos + 769) return fail(d, "no trailing palette right after the image");
        if (f[pos] != 0x0C) return fail(d, "trailing palette marker missing");
        palette.assign(f.begin() + static_cast<long>(pos) + 1, f.end());
        d.trailing_palette = true;
    } else {
        if (f.size() != pos) return fail(d, "bytes after the image data");
        if (!truecolor) palette.assign(f.begin() + 16, f.begin() + 64);
    }

    d.rgb.resize(static_cast<size_t>(d.rows) * d.cols * 3);
    if (!truecolor) {
        d.indices.resize(static_cast<size_t>(d.rows) * d.cols);
        d.palette.assign(palette.begin(), palette.begin() + (indexed ? 768 : 48));
    }
    for (size_t y = 0; y < static_cast<size_t>(d.rows); y++) {
        const uint8_t* line = &lines[y * planes * row_bytes];
        // Padding bits past the last pixel must be zero.
        size_t used_bits = static_cast<size_t>(d.cols) * bpp;
        if (used_bits % 8) {
            uint8_t pad_mask = static_cast<uint8_t>(0xFF >> (used_bits % 8));
            for (int p = 0; p < planes; p++)
                if (line[p * row_bytes + row_bytes - 1] & pad_mask)
                    return fail(d, "padding bits not zero");
        }
        for (size_t x = 0; x < static_cast<size_t>(d.cols); x++) {
            uint8_t* px = &d.rgb[(y * d.cols + x) * 3];
            if (truecolor) {
                for (int c = 0; c < 3; c++) px[c] = line[c * row_bytes + x];
                continue;
            }
            unsigned index = 0;
            if (planar) {
                for (int p = 0; p < planes; p++)
                    index |= ((line[p * row_bytes + x / 8] >> (7 - x % 8)) & 1u) << p;
            } else if (packed) {
                size_t bit = x * bpp;
                index = (line[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
            } else {
                index = line[x];
            }
            d.indices[y * d.cols + x] = static_cast<uint8_t>(index);
            for (int c = 0; c < 3; c++) px[c] = palette[index * 3 + c];
        }
    }
    return d;
}

// The layout of each palette size: the colors of the image, black counted
// in while fewer than 256 are present (it is then added to the palette).
struct LayoutRow {
    size_t min_colors, max_colors;
    Layout planar, packed; // without and with -packed
};
static const LayoutRow LAYOUTS[] = {
    {1, 2, {1, 1}, {1, 1}},    // one bit plane; packed 1-bit is the same bytes
    {3, 4, {1, 2}, {2, 1}},    // two bit planes, or two bits a pixel
    {5, 8, {1, 3}, {4, 1}},    // three bit planes, or four bits a pixel
    {9, 16, {1, 4}, {4, 1}},   // four bit planes, or four bits a pixel
    {17, 256, {8, 1}, {8, 1}}, // a byte a pixel, palette after the image
};
// More than 256 colors, or -24bit: a byte a sample, in three planes.
static const Layout TRUECOLOR_LAYOUT = {8, 3};

Layout expected_layout(size_t colors, bool has_black, bool truecolor, bool packed) {
    if (truecolor || colors > 256) return TRUECOLOR_LAYOUT;
    size_t palette = colors < 256 && !has_black ? colors + 1 : colors;
    for (const LayoutRow& row : LAYOUTS)
        if (palette >= row.min_colors && palette <= row.max_colors)
            return packed ? row.packed : row.planar;
    abort(); // no image has 0 colors
}
