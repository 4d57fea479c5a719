/*
 * Builds images with an exact number of distinct colors in memory and encodes them as PBM, PGM or
 * PPM bytes. Both image builders go through scatter, which draws everything from one generator, so
 * equal arguments give equal pixels. The writer works a row at a time: to_ppm makes the header,
 * then appends the rows to the same string. A caller can use those two steps without a TestImage.
 */
#include "test_image.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <tuple>

TestImage::TestImage(int c, int r, uint32_t m)
    : cols(c), rows(r), maxval(m), pixels(static_cast<size_t>(c) * r, Pixel{0, 0, 0}) {}

PixelRows TestImage::rows_view() {
    // The pointers lead into this object's own pixels: they go stale when pixels is reallocated,
    // and a copied image holds its source's pointers until rows_view is called on the copy.
    row_ptrs.resize(static_cast<size_t>(rows));
    for (int y = 0; y < rows; y++) row_ptrs[y] = &pixels[static_cast<size_t>(y) * cols];
    return row_ptrs.data();
}

// The longest run of one color after each color's first pixel.
static const uint32_t LONGEST_RUN = 6;

static TestImage scatter(int cols, int rows, int colors, bool with_black, uint32_t maxval,
                         uint32_t seed, bool grey) {
    // Colors the maxval can tell apart, black left out when it must be absent.
    double levels = static_cast<double>(maxval) + 1;
    // Counted in double, so that the cube cannot overflow an integer. At maxval 1 there are 8
    // colors, or 7 without black; in grey there are 2, or 1 without black.
    double available = (grey ? levels : levels * levels * levels) - (with_black ? 0 : 1);
    if (colors < 1 || colors > static_cast<int64_t>(cols) * rows || colors > available) {
        fprintf(stderr, "make_image: %d colors do not fit a %dx%d image at maxval %u\n", colors,
                cols, rows, maxval);
        abort();
    }
    TestImage img(cols, rows, maxval);
    SplitMix rng{seed};
    // Distinct colors: black first when wanted, then random non-black ones.
    std::vector<Pixel> palette;
    std::set<std::tuple<uint32_t, uint32_t, uint32_t>> seen;
    if (with_black) {
        palette.push_back({0, 0, 0});
        seen.insert({0, 0, 0});
    }
    // Repeated draws are thrown away until enough distinct colors are found, so the check above
    // must come first: 9 colors at maxval 1 would keep this loop running forever.
    while (static_cast<int>(palette.size()) < colors) {
        Pixel p;
        p.r = rng.below(maxval + 1);
        p.g = grey ? p.r : rng.below(maxval + 1);
        p.b = grey ? p.r : rng.below(maxval + 1);
        if (p.r == 0 && p.g == 0 && p.b == 0) continue;
        if (seen.insert({p.r, p.g, p.b}).second) palette.push_back(p);
    }
    // Every color at least once, then the rest at random, in short runs.
    size_t n = img.pixels.size();
    // The first palette.size() pixels take one color each. The inner loop also stops at n, so the
    // last run may be cut short.
    for (size_t i = 0; i < n;) {
        bool first = i < palette.size();
        Pixel p = first ? palette[i] : palette[rng.below(static_cast<uint32_t>(palette.size()))];
        size_t run = first ? 1 : rng.between(1, LONGEST_RUN);
        for (size_t k = 0; k < run && i < n; k++) img.pixels[i++] = p;
    }
    // Shuffle the first pixels, so that the palette order is not the raster order.
    size_t mixed = std::min(n, palette.size() * 2);
    // Swaps only move pixels, so no color is lost. With 5 colors the first 10 pixels are mixed, or
    // the whole image if it is smaller.
    for (size_t i = mixed; i > 1; i--)
        std::swap(img.pixels[i - 1], img.pixels[rng.below(static_cast<uint32_t>(i))]);
    return img;
}

TestImage make_image(int cols, int rows, int colors, bool with_black, uint32_t maxval,
                     uint32_t seed) {
    return scatter(cols, rows, colors, with_black, maxval, seed, false);
}

TestImage make_grey_image(int cols, int rows, int colors, bool with_black, uint32_t maxval,
                          uint32_t seed) {
    return scatter(cols, rows, colors, with_black, maxval, seed, true);
}

std::string ppm_header(PpmKind kind, int cols, int rows, uint32_t maxval, const char* comment) {
    std::string s = "P" + std::to_string(static_cast<int>(kind)) + "\n";
    if (comment) s += std::string("# ") + comment + "\n";
    s += std::to_string(cols) + " " + std::to_string(rows) + "\n";
    if (kind != PBM_PLAIN && kind != PBM_RAW) s += std::to_string(maxval) + "\n";
    return s;
}

// Decimal digits of v, then `end`.
static void append_number(uint32_t v, char end, std::string* out) {
    // Ten digits for 4294967295, the end character and the terminating zero fill the 12 bytes
    // exactly.
    char buf[12];
    int n = snprintf(buf, sizeof buf, "%u%c", v, end);
    out->append(buf, static_cast<size_t>(n));
}

static void append_sample(uint32_t v, uint32_t maxval, std::string* out) {
    // The width follows maxval and not v, so that it is the same for a whole file: at maxval 65535
    // the value 5 becomes 00 05.
    if (maxval > 255) out->push_back(static_cast<char>(v >> 8));
    out->push_back(static_cast<char>(v & 0xFF));
}

void ppm_append_row(PpmKind kind, uint32_t maxval, const Pixel* row, int cols, std::string* out) {
    size_t n = static_cast<size_t>(cols);
    switch (kind) {
    case PBM_PLAIN:
        for (size_t x = 0; x < n; x++) {
            out->push_back(row[x].r == 0 ? '1' : '0');
            out->push_back(x + 1 < n ? ' ' : '\n');
        }
        break;
    case PGM_PLAIN:
        for (size_t x = 0; x < n; x++) append_number(row[x].r, '\n', out);
        break;
    case PPM_PLAIN:
        for (size_t x = 0; x < n; x++) {
            append_number(row[x].r, ' ', out);
            append_number(row[x].g, ' ', out);
            append_number(row[x].b, '\n', out);
        }
        break;
    case PBM_RAW:
        // The leftmost pixel takes the highest bit. Ten black pixels give FF C0: the second byte
        // holds two pixels and its low six bits stay 0.
        for (size_t x = 0; x < n; x += 8) {
            unsigned byte = 0;
            for (size_t k = 0; k < 8 && x + k < n; k++)
                byte |= (row[x + k].r == 0 ? 1u : 0u) << (7 - k);
            out->push_back(static_cast<char>(byte));
        }
        break;
    case PGM_RAW:
        for (size_t x = 0; x < n; x++) append_sample(row[x].r, maxval, out);
        break;
    case PPM_RAW:
        for (size_t x = 0; x < n; x++) {
            append_sample(row[x].r, maxval, out);
            append_sample(row[x].g, maxval, out);
            append_sample(row[x].b, maxval, out);
        }
        break;
    }
}

std::string to_ppm(PpmKind kind, const TestImage& img, const char* comment) {
    std::string s = ppm_header(kind, img.cols, img.rows, img.maxval, comment);
    for (int y = 0; y < img.rows; y++)
        ppm_append_row(kind, img.maxval, &img.at(0, y), img.cols, &s);
    return s;
}

std::string to_ppm_raw(const TestImage& img) { return to_ppm(PPM_RAW, img); }

std::string to_ppm_plain(const TestImage& img) { return to_ppm(PPM_PLAIN, img, "plain"); }

std::vector<uint8_t> expected_rgb(const TestImage& img) {
    std::vector<uint8_t> out;
    out.reserve(img.pixels.size() * 3);
    // Multiplying before dividing truncates only once: 7 at maxval 15 gives 1785 / 15 = 119. Up to
    // maxval 65535 the product fits 32 bits.
    for (const Pixel& p : img.pixels)
        for (uint32_t v : {p.r, p.g, p.b})
            out.push_back(static_cast<uint8_t>(v * 255u / img.maxval));
    return out;
}
