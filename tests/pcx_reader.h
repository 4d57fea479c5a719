// A strict PCX decoder for the tests: it reads back what pcxenc writes and
// refuses anything that a careful decoder would stumble over.
#ifndef PCXENC_TESTS_PCX_READER_H
#define PCXENC_TESTS_PCX_READER_H

#include <cstdint>
#include <string>
#include <vector>

struct DecodedPcx {
    std::string error; // empty when the file decoded cleanly
    int cols = 0, rows = 0;
    int bits_per_pixel = 0, planes = 0;
    int xmin = 0, ymin = 0; // as written, read back as signed 16-bit
    int xmax = 0, ymax = 0; // as written, unsigned 16-bit
    int bytes_per_line = 0;
    bool trailing_palette = false;
    std::vector<uint8_t> rgb; // rows x cols x 3, top row first
    // The color-mapped layouts: each pixel's palette index (rows x cols, top
    // row first), and the palette (the header's 48 bytes, or the 768
    // trailing ones). Empty for the 24-bit layout.
    std::vector<uint8_t> indices;
    std::vector<uint8_t> palette;
};

// Decodes a whole PCX file. Checks the fixed header bytes, the size fields,
// that no run crosses a plane row, that nothing follows the image (but the
// trailing palette), and that the padding bits of each plane row are zero.
DecodedPcx decode_pcx(const std::vector<uint8_t>& file);

// The layout, {bits per pixel, planes}, that an image of `colors` distinct
// colors (`has_black` among them) must be written in, looked up in a table
// of palette sizes (pcx_reader.cpp): the oracle the round-trip tests and the
// conversion fuzzer check the header against. `colors` above 256 means the
// 24-bit road, as does `truecolor`.
struct Layout {
    int bits_per_pixel, planes;
    bool operator==(const Layout& o) const {
        return bits_per_pixel == o.bits_per_pixel && planes == o.planes;
    }
};
Layout expected_layout(size_t colors, bool has_black, bool truecolor, bool packed);

#endif
