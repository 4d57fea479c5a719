// Hostile and broken input, and broken output, through the whole program.
// A refused input must end with status 1, exactly one message line on
// standard error that names the problem, and not one byte on standard
// output. Nothing may crash, hang or report success after losing output.
// Every refusal of the reader and of the PCX size limits has its row here
// (a refusal ends the process, so the program is the place to see it);
// good inputs are in pixmap_test.cpp, input files that cannot be opened in
// imagelib_test.cpp, command line errors in command_line_test.cpp.
#include "pcx_reader.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

struct BadCase {
    std::string input;
    const char* want; // the message after "pcxenc: ", as a regex of the whole line
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

// A P6 of 300 x 3 pixels, each of a color of its own, cut in its last row:
// the 24-bit road has encoded the first rows when the raster ends.
std::string many_colors_cut() {
    std::string ppm = "P6 300 3 255\n";
    for (int i = 0; i < 300 * 2 + 150; i++) {
        ppm += static_cast<char>(i & 255);
        ppm += static_cast<char>(i >> 8);
        ppm += '\x40';
    }
    return ppm;
}

const BadCase BAD_CASES[] = {
    {"", "the input is empty"},
    {"P", "the input is not a PPM, PGM or PBM image \\(bad magic number\\)"},
    {"P7 1 1 255\n", "the input is not a PPM, PGM or PBM image \\(bad magic number\\)"},
    // A PNG signature alone is a PNG file cut short (PNG, GIF and JPEG
    // files have their own table below).
    {"\x89PNG\r\n\x1a\n", "premature end of the PNG file"},
    // Part of a signature is no signature.
    {"\x89PNG\r\n", "the input is not a PPM, PGM or PBM image \\(bad magic number\\)"},
    {"GIF87", "the input is not a PPM, PGM or PBM image \\(bad magic number\\)"},
    {"\xff\xd8", "the input is not a PPM, PGM or PBM image \\(bad magic number\\)"},
    {"P3", "premature end of file in the image header, before the width"},
    {"P3 2", "premature end of file in the image header, before the height"},
    {"P3 2 2", "premature end of file in the image header, before the maxval"},
    {"P3 x 2 255", "the width in the image header is not a number"},
    {"P3 2x 2 255", "the width in the image header is not a number"},
    {"P3 2 2 2.5 1", "the maxval in the image header is not a number"},
    {"P3 -2 2 255", "the width in the image header has a sign"},
    {"P3 2 +2 255", "the height in the image header has a sign"},
    {"P3 2147483648 1 255", "the width in the image header is too large"},
    {"P3 1 4294967296 255", "the height in the image header is too large"},
    {"P6 99999999999999999999 1 255\n", "the width in the image header is too large"},
    {"P3 1 1 99999999999999999999", "the maxval in the image header is too large"},
    {"P3 1 1 0 0 0 0", "the maxval is 0; it must be 1 to 65535"},
    {"P3 1 1 65536 0 0 0",
     "the maxval \\(65536\\) is above 65535, the largest a PPM file can hold"},
    {"P3 0 1 255", "the image has a width of 0"},
    {"P6 1 0 255\n", "the image has a height of 0"},
    {"P4 0 0\n", "the image has a width of 0"},
    {"P3 1 1 255 1 2 256", "a sample in row 1 is above the image's maxval"},
    {"P3 1 2 9 1 2 3 1 2 1000000000000", "a sample in row 2 is above the image's maxval"},
    {std::string("P6 1 1 200\n\x00\xc9\x00", 14), "a sample in row 1 is above the image's maxval"},
    {std::string("P6 1 1 1000\n\x00\x00\x03\xe9\x00\x00", 18),
     "a sample in row 1 is above the image's maxval"},
    {std::string("P5 1 1 300\n\x01\x2d", 13), "a sample in row 1 is above the image's maxval"},
    {"P2 1 1 1 2", "a sample in row 1 is above the image's maxval"},
    {"P3 1 1 255 1 2 x", "row 1 of the image data holds something other than a number"},
    {"P3 1 1 255 1 2 -3", "row 1 of the image data holds something other than a number"},
    {"P1 2 1 0 2", "row 1 of the bitmap holds something other than 0 or 1"},
    {"P3 2 1 255 1 2 3", "premature end of file: the image data stops in row 1"},
    {std::string("P6 2 2 255\n\x01\x02\x03\x04\x05\x06\x07", 18),
     "premature end of file: the image data stops in row 2"},
    {"P6 1 1 255", "premature end of file: the image data stops in row 1"},
    {"P4 1 1 ", "premature end of file: the image data stops in row 1"},
    {"P6 1 1 255#c\x01\x02\x03", "premature end of file: the image data stops in row 1"},
    {many_colors_cut(), "premature end of file: the image data stops in row 3"},
    // Size claims far beyond the data: refused from the header when the
    // machine has less memory than the pixels need, else for the data; the
    // block is never filled (pixmap_test sees the first on any machine).
    {"P6 65535 65535 255\n\x01\x02\x03",
     "(the image needs 49151 MiB for its pixels, more than this machine's [0-9]+ MiB of "
     "memory|premature end of file: the image data stops in row 1)"},
    // Images the PCX header cannot describe, refused from the header alone.
    {"P6 2147483647 2147483647 255\n",
     "the image is 2147483647 pixels wide; a PCX file holds at most 65535"},
    {"P4 2000000000 1\n\xff",
     "the image is 2000000000 pixels wide; a PCX file holds at most 65535"},
    {"P3 1 1048576 255", "the image is 1048576 pixels high; a PCX file holds at most 65535"},
    {"P5 65536 1 255\n" + repeat('\x10', 65536),
     "the image is 65536 pixels wide; a PCX file holds at most 65535"},
    {"P4 1 65536\n" + repeat('\x00', 65536),
     "the image is 65536 pixels high; a PCX file holds at most 65535"},
};

void expect_refused(const RunResult& r, const std::string& want, const std::string& what) {
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.out.size(), 0u) << what;
    EXPECT_TRUE(std::regex_match(r.err, std::regex("pcxenc: " + want + "\n")))
        << what << "\n  have: " << r.err << "  want: pcxenc: " << want;
}

TEST(BadInput, EachCaseGivesItsMessageAndNoOutput) {
    for (const BadCase& c : BAD_CASES) {
        RunResult r = run_pcxenc({}, c.input);
        expect_refused(r, c.want, "input: " + c.input.substr(0, 40));
    }
}

TEST(BadInput, TruncationAtEveryHeaderByteAndAcrossTheRaster) {
    // Each prefix of the header, then cuts inside the raster.
    TestImage img = make_image(3, 2, 5, true, 65535, 2);
    std::string raw = to_ppm_raw(img);
    std::string plain = to_ppm_plain(img);
    std::string pbm = "P4\n# c\n9 2\n" + std::string("\x80\x00\x7f\x80", 4);
    for (const std::string& file : {raw, plain, pbm}) {
        for (size_t len = 0; len < file.size(); len++) {
            RunResult r = run_pcxenc({}, file.substr(0, len));
            std::string what = "first " + std::to_string(len) + " bytes of " + file.substr(0, 2);
            // A plain file cut after a complete number is still whole when it
            // was the last one; every other cut must be refused.
            if (r.status == 0) {
                EXPECT_EQ(file.substr(0, 2), "P3") << what;
                EXPECT_EQ(decode_pcx(bytes_of(r.out)).error, "") << what;
                continue;
            }
            expect_refused(r,
                           "(the input is empty|the input is not a PPM, PGM or PBM image \\(bad "
                           "magic number\\)|premature end of file.*)",
                           what);
        }
    }
}

// `cases` copies of `base` with one to three bits flipped, through the
// program: each is decoded cleanly or refused with one line and no output,
// never a crash.
void expect_flips_decoded_or_refused(const std::string& base, int cases, SplitMix* rng,
                                     const std::vector<std::string>& args,
                                     const std::string& label) {
    for (int i = 0; i < cases; i++) {
        std::string file = base;
        uint32_t flips = rng->between(1, 3);
        for (uint32_t k = 0; k < flips; k++)
            file[rng->below(static_cast<uint32_t>(file.size()))] ^=
                static_cast<char>(1u << rng->below(8));
        RunResult r = run_pcxenc(args, file);
        std::string what = "flip case " + std::to_string(i) + label;
        ASSERT_TRUE(r.status == 0 || r.status == 1) << what << ": status " << r.status << "\n"
                                                    << r.err;
        if (r.status == 0) {
            EXPECT_EQ(decode_pcx(bytes_of(r.out)).error, "") << what;
        } else {
            EXPECT_EQ(r.out.size(), 0u) << what;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << ": " << r.err;
        }
    }
}

TEST(BadInput, SeededByteFlipsNeverCrash) {
    TestImage img = make_image(6, 5, 9, false, 255, 3);
    SplitMix rng{12345};
    for (const std::string& base : {to_ppm_raw(img), to_ppm_plain(img)})
        expect_flips_decoded_or_refused(base, 150, &rng, {}, "");
}

// PNG, GIF and JPEG files built byte by byte: the broken ones below.
std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string le16(uint32_t v) { return {char(v), char(v >> 8)}; }

const std::string PNG_SIGNATURE = "\x89PNG\r\n\x1a\n";

// A chunk with its checksum; `bad_crc` spoils the checksum.
std::string png_chunk(const std::string& type, const std::string& data, bool bad_crc = false) {
    std::string body = type + data;
    uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    return be32(static_cast<uint32_t>(data.size())) + body + be32(bad_crc ? crc ^ 1 : crc);
}

std::string ihdr(uint32_t w, uint32_t h, int depth, int color_type, int interlace = 0,
                 bool bad_crc = false) {
    return png_chunk("IHDR",
                     be32(w) + be32(h) +
                         std::string{char(depth), char(color_type), 0, 0, char(interlace)},
                     bad_crc);
}

std::string zlib_of(const std::string& raw) {
    uLongf n = compressBound(static_cast<uLong>(raw.size()));
    std::string out(n, '\0');
    compress(reinterpret_cast<Bytef*>(&out[0]), &n, reinterpret_cast<const Bytef*>(raw.data()),
             static_cast<uLong>(raw.size()));
    out.resize(n);
    return out;
}

// A whole PNG file: signature, IHDR, `middle` chunks, one IDAT of `raw`
// (filter bytes included), IEND.
std::string png_file(uint32_t w, uint32_t h, int depth, int color_type, const std::string& middle,
                     const std::string& raw) {
    return PNG_SIGNATURE + ihdr(w, h, depth, color_type) + middle +
           png_chunk("IDAT", zlib_of(raw)) + png_chunk("IEND", "");
}

// A GIF file: screen w x h with a 2-entry global table (unless
// `no_table`), one image at (left, top) of iw x ih whose pixels are all
// `index`, coded one code each.
std::string gif_file(uint32_t w, uint32_t h, uint32_t left, uint32_t top, uint32_t iw, uint32_t ih,
                     int index, bool no_table = false) {
    std::string f = "GIF89a" + le16(w) + le16(h);
    f += no_table ? std::string("\x00\x00\x00", 3) : std::string("\x80\x00\x00", 3);
    if (!no_table) f += std::string("\x00\x00\x00\xff\xff\xff", 6);
    f += "," + le16(left) + le16(top) + le16(iw) + le16(ih) + std::string(1, '\0');
    // Code size 2: clear (4), the index, end (5), three bits each.
    uint32_t codes = 4u | uint32_t(index) << 3 | 5u << 6;
    f += std::string{2, 2, char(codes), char(codes >> 8), 0};
    return f + ";";
}

// What the message for a recognised format that is not read goes on with.
#define READ_FORMATS "pcxenc reads PNG, GIF, JPEG, PPM/PGM/PBM, BMP, TGA, TIFF, WebP and PCX"

std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// A PCX header: `bits` per pixel in `planes` planes, cols x rows, run-length
// coded rows of `bpl` bytes a plane.
std::string pcx_header(int bits, int planes, uint32_t cols, uint32_t rows, uint32_t bpl) {
    std::string h = std::string("\x0A\x05\x01", 3) + char(bits) + le16(0) + le16(0) +
                    le16(cols - 1) + le16(rows - 1);
    h += std::string(65 - h.size(), '\0');
    return h + char(planes) + le16(bpl) + std::string(60, '\0');
}

// The headers of a BMP file with a 40-byte bitmap header, a palette of
// `colors` entries (its count written as colors used), and the pixel data
// `gap` bytes before their end (0: right after them).
std::string bmp_header(int32_t w, int32_t h, int bits, uint32_t compression, uint32_t colors = 0,
                       uint32_t gap = 0) {
    uint32_t data_at = 14 + 40 + 4 * (colors > 256 ? 0 : colors) - gap;
    return "BM" + le32(0) + le32(0) + le32(data_at) + le32(40) + le32(uint32_t(w)) +
           le32(uint32_t(h)) + le16(1) + le16(uint32_t(bits)) + le32(compression) + le32(0) +
           le32(0) + le32(0) + le32(colors) + le32(0);
}

// An 18-byte TGA header with no image ID; a color map of `map_length`
// 24-bit entries when `map_length` > 0.
std::string tga_header(int type, int map_length, int depth, uint32_t cols, uint32_t rows) {
    return std::string{0, char(map_length > 0), char(type)} + le16(0) + le16(uint32_t(map_length)) +
           char(map_length > 0 ? 24 : 0) + le16(0) + le16(0) + le16(cols) + le16(rows) +
           char(depth) + char(0x20);
}

const BadCase BAD_PICTURES[] = {
    // PNG. A hundred bytes that claim 65535 x 65535: refused at once,
    // before the 49151 MiB its pixels would take are reserved when the
    // machine has less memory, else when the data runs out.
    {PNG_SIGNATURE + ihdr(65535, 65535, 8, 2) +
         png_chunk("IDAT", zlib_of(std::string(1 << 20, '\0')).substr(0, 50)),
     "(the image needs 49151 MiB for its pixels, more than this machine's [0-9]+ MiB of "
     "memory|premature end of the PNG file)"},
    // The limits, from the header: the IDAT that follows is never read.
    {PNG_SIGNATURE + ihdr(65536, 1, 8, 2) + png_chunk("IDAT", ""),
     "the image is 65536 pixels wide; a PCX file holds at most 65535"},
    {PNG_SIGNATURE + ihdr(1, 1000000, 1, 0) + png_chunk("IDAT", ""),
     "the image is 1000000 pixels high; a PCX file holds at most 65535"},
    // Beyond libpng's own limit, which stays in force.
    {PNG_SIGNATURE + ihdr(1, 2147483647, 1, 0) + png_chunk("IDAT", ""),
     "bad PNG file: the image is 2147483647 pixels high; pcxenc reads at most 1000000"},
    {PNG_SIGNATURE + ihdr(1000001, 1, 8, 2) + png_chunk("IDAT", ""),
     "bad PNG file: the image is 1000001 pixels wide; pcxenc reads at most 1000000"},
    // libpng says which IHDR field is wrong only in a warning, which is
    // not printed.
    {PNG_SIGNATURE + ihdr(0, 1, 8, 2), "bad PNG file: Invalid IHDR data"},
    {PNG_SIGNATURE + ihdr(1, 0, 8, 2), "bad PNG file: Invalid IHDR data"},
    {PNG_SIGNATURE + ihdr(1, 1, 8, 2, 0, true), "bad PNG file: IHDR: CRC error"},
    {PNG_SIGNATURE + ihdr(1, 1, 4, 2), "bad PNG file: Invalid IHDR data"},
    {PNG_SIGNATURE + ihdr(1, 1, 8, 5), "bad PNG file: Invalid IHDR data"},
    {PNG_SIGNATURE + ihdr(1, 1, 8, 2, 2), "bad PNG file: Invalid IHDR data"},
    {png_file(1, 1, 8, 2, png_chunk("tEXt", "a\0b", true), std::string(4, '\0')),
     "bad PNG file: tEXt: CRC error"},
    {PNG_SIGNATURE + ihdr(1, 1, 8, 2) + png_chunk("IDAT", zlib_of(std::string(4, '\0')), true) +
         png_chunk("IEND", ""),
     "bad PNG file: IDAT: CRC error"},
    {PNG_SIGNATURE + ihdr(1, 1, 8, 2) + png_chunk("IDAT", "garbage") + png_chunk("IEND", ""),
     "bad PNG file: .*"},
    {png_file(2, 2, 8, 2, "", std::string(7, '\0')), "bad PNG file: Not enough image data"},
    {png_file(1, 1, 8, 3, "", std::string(2, '\0')),
     "bad PNG file: IDAT: Missing PLTE before IDAT"},
    {png_file(3, 1, 8, 3, png_chunk("PLTE", std::string(6, '\x10')), std::string("\0\1\5\0", 4)),
     "bad PNG file: a pixel in row 1 has index 5, beyond the 2-entry palette"},
    {png_file(1, 2, 2, 3, png_chunk("PLTE", std::string(3, '\x10')), std::string("\0\0\0\x40", 4)),
     "bad PNG file: a pixel in row 2 has index 1, beyond the 1-entry palette"},
    // GIF.
    {"GIF89a", "premature end of the GIF file"},
    {"GIF87a" + le16(1) + le16(1) + std::string("\0\0\0;", 4),
     "bad GIF file: the file holds no image"},
    {"GIF87a" + le16(1) + le16(1) + std::string("\0\0\0x", 4),
     "bad GIF file: Wrong record type detected"},
    {gif_file(1, 1, 0, 0, 1, 1, 0, true), "bad GIF file: the first image has no color table"},
    {gif_file(1, 1, 0, 0, 0, 1, 0), "bad GIF file: the first image has a width of 0"},
    {gif_file(1, 1, 0, 0, 1, 0, 0), "bad GIF file: the first image has a height of 0"},
    {gif_file(1, 1, 0, 0, 1, 1, 3),
     "bad GIF file: a pixel in row 1 has index 3, beyond the 2-entry color table"},
    {gif_file(1, 1, 0, 0, 2, 1, 0), "bad GIF file: Image EOF detected before image complete"},
    {gif_file(65535, 65535, 0, 0, 65535, 65535, 0).substr(0, 30), "premature end of the GIF file"},
    {gif_file(10, 10, 40000, 0, 40000, 1, 0),
     "the image is 80000 pixels wide; a PCX file holds at most 65535"},
    // JPEG.
    {"\xff\xd8\xff", "premature end of the JPEG file"},
    {"\xff\xd8\xff\xd9", "bad JPEG file: .*"},
    // PCX: 65535 x 65535 in the 8-bit layout, whose raster is decoded with
    // the header, and no data.
    {pcx_header(8, 1, 65535, 65535, 65535), "(premature end of the PCX file|the image needs "
                                            "4096 MiB for its pixels, more than this machine's "
                                            "[0-9]+ MiB of memory)"},
    {pcx_header(8, 3, 2, 2, 2), "premature end of the PCX file"},
    {pcx_header(8, 3, 2, 2, 2) + std::string(11, '\x01'), "premature end of the PCX file"},
    {pcx_header(8, 3, 2, 2, 2) + "\xC5", "premature end of the PCX file"},
    {pcx_header(8, 2, 2, 2, 2), "bad PCX file: 8 bits per pixel in a plane, with the planes it "
                                "has, is not a layout PCX has"},
    {pcx_header(4, 2, 2, 2, 2), "bad PCX file: 4 bits per pixel in a plane, with the planes it "
                                "has, is not a layout PCX has"},
    {pcx_header(8, 1, 9, 1, 8), "bad PCX file: fewer bytes per line than the width needs"},
    {pcx_header(1, 1, 65536, 1, 8192), "the image is 65536 pixels wide; a PCX file holds at most "
                                       "65535"},
    // BMP.
    {"BM" + std::string(12, '\0') + le32(40), "premature end of the BMP file"},
    {bmp_header(0, 1, 24, 0), "bad BMP file: a width of 0 or less"},
    {bmp_header(1, 0, 24, 0), "bad BMP file: a height of 0"},
    {bmp_header(1, 1, 7, 0), "bad BMP file: compression 0 with this bit count is not a layout "
                             "pcxenc reads"},
    {bmp_header(1, 1, 24, 4), "bad BMP file: a BMP file holding a JPEG image, which pcxenc does "
                              "not read"},
    {bmp_header(1, -1, 8, 1), "bad BMP file: a top-down bitmap cannot be run-length coded"},
    {bmp_header(1, 1, 16, 3) + le32(0xF0F0) + le32(0x0F00) + le32(0x000F),
     "bad BMP file: a bit field mask whose bits are not contiguous"},
    {bmp_header(1, 1, 8, 0, 300), "bad BMP file: a palette of more than 256 colors"},
    {bmp_header(1, 1, 24, 0, 0, 20), "bad BMP file: the pixel data starts inside the headers or "
                                     "the palette"},
    {bmp_header(2, 2, 24, 0) + std::string(9, '\x01'), "premature end of the BMP file"},
    {bmp_header(1, 1, 8, 0, 2) + std::string(8, '\x10') + std::string("\x05\0\0\0", 4),
     "bad BMP file: a pixel has index 5, beyond the palette"},
    // 60000 x 60000 run-length coded pixels from an end-of-bitmap code.
    {bmp_header(60000, 60000, 8, 1, 1) + std::string(4, '\x10') + std::string("\0\1", 2),
     "(bad BMP file: a run-length coded picture far larger than its data|the image needs [0-9]+ "
     "MiB for its pixels, more than this machine's [0-9]+ MiB of memory)"},
    // TGA: a color-mapped picture whose index lies beyond its map, and
    // pictures cut short.
    {tga_header(1, 2, 8, 2, 1) + std::string(6, '\x20') + std::string("\x01\x02", 2),
     "bad TGA file: a pixel has index 2, beyond the color map"},
    {tga_header(2, 0, 24, 2, 2) + std::string(11, '\x20'), "premature end of the TGA file"},
    {tga_header(10, 0, 24, 65535, 65535) + std::string("\xFF\x01\x02\x03", 4),
     "(premature end of the TGA file|the image needs 49151 MiB for its pixels, more than this "
     "machine's [0-9]+ MiB of memory)"},
    // TIFF and WebP: the libraries' messages.
    {std::string("II*\0\x08\0\0\0\0\0", 10), "bad TIFF file: .*"},
    {std::string("MM\0*", 4) + std::string(40, '\xFF'),
     "(bad TIFF file|premature end of the TIFF file).*"},
    {"RIFF" + le32(20) + "WEBPVP8 " + le32(8) + std::string(8, '\x11'),
     "(bad WebP file: .*|premature end of the WebP file)"},
    // Formats recognised and not read are named.
    {"<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>",
     "the input is an SVG file; " READ_FORMATS},
    {"<svg width=\"1\"/>", "the input is an SVG file; " READ_FORMATS},
    {std::string("\0\0\0\x0CjP  \r\n\x87\n", 12), "the input is a JPEG 2000 file; " READ_FORMATS},
    {std::string("\0\0\0\x0CJXL \r\n\x87\n", 12), "the input is a JPEG XL file; " READ_FORMATS},
    {std::string("\0\0\0\x1C", 4) + "ftypavif", "the input is an AVIF file; " READ_FORMATS},
    {std::string("\0\0\0\x18", 4) + "ftypheic", "the input is a HEIF file; " READ_FORMATS},
    {"8BPS\0\1", "the input is a Photoshop \\(PSD\\) file; " READ_FORMATS},
    {std::string("\0\0\1\0\1\0", 6), "the input is a Windows icon \\(ICO\\) file; " READ_FORMATS},
    {"qoif\0\0\0\1", "the input is a QOI file; " READ_FORMATS},
    {"P7\nWIDTH 1\n", "the input is a PAM file; " READ_FORMATS},
};

TEST(BadInput, EachBrokenPictureGivesItsMessageAndNoOutput) {
    for (const BadCase& c : BAD_PICTURES) {
        RunResult r = run_pcxenc({}, c.input);
        expect_refused(r, c.want, "picture: " + to_hex(bytes_of(c.input.substr(0, 40))));
    }
}

// The seed files of the reader's fuzz corpus: small PNG, GIF and JPEG files.
std::vector<std::string> seed_pictures() {
    std::vector<std::string> files;
    for (const char* name : {"seed_rgba8_adam7.png",
                             "seed_grey16.png",
                             "seed_palette4_trns.png",
                             "seed_rgb8_filtered.png",
                             "seed_gif89a_local_interlaced.gif",
                             "seed_gif87a_offset.gif",
                             "seed_baseline.jpg",
                             "seed_progressive_grey.jpg",
                             "seed_pcx_8bit.pcx",
                             "seed_pcx_24bit.pcx",
                             "seed_pcxenc_planes4.pcx",
                             "seed_pcxenc_packed2.pcx",
                             "seed_pcxenc_bitmap.pcx",
                             "seed_bmp_rle8.bmp",
                             "seed_bmp_32bit_alpha.bmp",
                             "seed_tga_mapped_rle.tga",
                             "seed_tga_rgba.tga",
                             "seed_tiff_g4.tif",
                             "seed_tiff_palette_tiled.tif",
                             "seed_webp_lossless.webp",
                             "seed_webp_lossy.webp"}) {
        std::ifstream f(std::string(PCXENC_SOURCE_DIR "/tests/fuzz/corpus/pixmap/") + name,
                        std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        EXPECT_FALSE(s.str().empty()) << name;
        files.push_back(s.str());
    }
    return files;
}

TEST(BadInput, PicturesCutAnywhereAreRefused) {
    for (const std::string& file : seed_pictures()) {
        ASSERT_EQ(run_pcxenc({"-quiet"}, file).status, 0);
        // What follows the picture is not always read (a GIF's second
        // image, a TGA file's footer): a cut there gives the picture whole.
        std::string whole = run_pcxenc({"-quiet"}, file).out;
        size_t step = file.size() / 120 + 1;
        for (size_t len = 0; len < file.size(); len += step) {
            RunResult r = run_pcxenc({"-quiet"}, file.substr(0, len));
            std::string what =
                "first " + std::to_string(len) + " bytes of " + to_hex(bytes_of(file.substr(0, 4)));
            // An 8-bit PCX file cut inside its palette is read as grey.
            if (r.status == 0 && file[0] == '\x0A' && file[3] == 8) {
                EXPECT_EQ(decode_pcx(bytes_of(r.out)).error, "") << what;
                continue;
            }
            // A GIF, and a JPEG cut after its last row's data, gives the
            // whole picture or nothing.
            if (r.status == 0 && file.compare(0, 3, "PNG") != 0) {
                EXPECT_EQ(r.out, whole) << what;
                continue;
            }
            // libtiff and libwebp may find the damage before the end.
            expect_refused(r,
                           "(the input is empty|the input is not a PPM, PGM or PBM image \\(bad "
                           "magic number\\)|premature end of the (PNG|GIF|JPEG|PCX|BMP|TGA|TIFF|"
                           "WebP) file|bad (TIFF|WebP) file: .*)",
                           what);
        }
    }
}

// A GIF of a w x 1 image whose data codes one index a pixel (`pixels` of
// them, then the end code) in one data block; `lost` bytes are cut from
// the end, from the trailer on.
std::string gif_of_codes(uint32_t w, int pixels, size_t lost) {
    std::string f = "GIF89a" + le16(w) + le16(1) + std::string("\x80\x00\x00", 3) +
                    std::string("\x00\x00\x00\xff\xff\xff", 6) + "," + le16(0) + le16(0) + le16(w) +
                    le16(1) + std::string(1, '\0');
    // Code size 2: clear (4), then index 1s, then end (5), three bits each
    // until the third index defines code 7, four bits from then on.
    std::vector<std::pair<uint32_t, int>> codes = {{4, 3}};
    for (int i = 0; i < pixels; i++) codes.push_back({1, i < 3 ? 3 : 4});
    codes.push_back({5, pixels < 3 ? 3 : 4});
    std::string data;
    uint32_t bits = 0;
    int count = 0;
    for (auto [code, width] : codes) {
        bits |= code << count;
        count += width;
        for (; count >= 8; count -= 8, bits >>= 8) data += char(bits & 0xFF);
    }
    if (count > 0) data += char(bits);
    f += std::string{2, char(data.size())} + data + std::string(1, '\0') + ";";
    return f.substr(0, f.size() - lost);
}

TEST(DamagedTails, EveryRowReadConvertsWithANoticeElseRefused) {
    std::vector<std::string> seeds = seed_pictures();
    const std::string& baseline = seeds[6];
    const std::string& progressive = seeds[7];
    ASSERT_EQ(baseline.substr(baseline.size() - 2), "\xff\xd9");
    const std::string jpeg_notice = "pcxenc: the JPEG file ends early; every row was read\n";
    const std::string gif_notice = "pcxenc: the GIF file ends early; every row was read\n";
    struct Case {
        const char* name;
        std::string whole, damaged;
        const char* notice; // nullptr: refused as cut short
    };
    const Case cases[] = {
        {"JPEG without its end marker", baseline, baseline.substr(0, baseline.size() - 2),
         jpeg_notice.c_str()},
        {"progressive JPEG without its end marker", progressive,
         progressive.substr(0, progressive.size() - 2), jpeg_notice.c_str()},
        {"JPEG cut in its last rows", baseline, baseline.substr(0, baseline.size() - 40), nullptr},
        // Every row, at a lower precision: still a file cut short.
        {"progressive JPEG without its last scan", progressive,
         progressive.substr(0, progressive.rfind("\xff\xda")), nullptr},
        // Six pixels and the end code in 28 bits, 4 bytes: without the
        // terminator and trailer; the last block shorter than its length
        // byte, with the last pixel's code or without it.
        {"GIF without its terminator and trailer", gif_of_codes(6, 6, 0), gif_of_codes(6, 6, 2),
         gif_notice.c_str()},
        {"GIF whose last block ends after the last pixel", gif_of_codes(6, 6, 0),
         gif_of_codes(6, 6, 3), gif_notice.c_str()},
        {"GIF whose last block lacks the last pixel", gif_of_codes(6, 6, 0), gif_of_codes(6, 6, 4),
         nullptr},
    };
    for (const Case& c : cases) {
        RunResult whole = run_pcxenc({"-24bit"}, c.whole);
        ASSERT_EQ(whole.status, 0) << c.name << ": " << whole.err;
        RunResult r = run_pcxenc({"-24bit"}, c.damaged);
        if (!c.notice) {
            expect_refused(r, "premature end of the (JPEG|GIF) file", c.name);
            continue;
        }
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.err, c.notice) << c.name;
        EXPECT_EQ(r.out, whole.out) << c.name;
        RunResult quiet = run_pcxenc({"-24bit", "-quiet"}, c.damaged);
        EXPECT_EQ(quiet.err, "") << c.name;
        EXPECT_EQ(quiet.out, whole.out) << c.name;
    }
}

// A logical screen far larger than its image (35 bytes declaring 60000 x
// 60000 around one pixel) gives way to the image's frame; one within the
// stated multiple of the image's area (64) stays.
TEST(GifScreen, BeyondSixtyFourTimesTheImageGivesTheImageAlone) {
    const std::string dropped =
        "pcxenc: the GIF file's screen is more than 64 times the area of its image; writing "
        "the image alone\n";
    struct Case {
        uint32_t w, h;
        int want_cols, want_rows;
        bool notice;
    };
    const Case cases[] = {{60000, 60000, 1, 1, true}, {8, 8, 8, 8, false}, {9, 8, 1, 1, true}};
    for (const Case& c : cases) {
        std::string file = gif_file(c.w, c.h, 0, 0, 1, 1, 1);
        if (c.w == 60000) {
            EXPECT_EQ(file.size(), 35u);
        }
        RunResult r = run_pcxenc({"-24bit"}, file);
        ASSERT_EQ(r.status, 0) << c.w << ": " << r.err;
        EXPECT_EQ(r.err, c.notice ? dropped : "") << c.w;
        DecodedPcx d = decode_pcx(bytes_of(r.out));
        ASSERT_EQ(d.error, "") << c.w;
        EXPECT_EQ(d.cols, c.want_cols) << c.w;
        EXPECT_EQ(d.rows, c.want_rows) << c.w;
    }
}

TEST(BadInput, PictureByteFlipsAreRefusedOrDecoded) {
    SplitMix rng{2026};
    for (const std::string& base : seed_pictures())
        expect_flips_decoded_or_refused(base, 60, &rng, {"-quiet"},
                                        " of " + to_hex(bytes_of(base.substr(0, 4))));
}

TEST(OutputFaults, FullDiskAndClosedPipesNeverReportSuccess) {
    std::string tiny = to_ppm_raw(make_image(4, 4, 2, true, 255, 1));
    // 3 MB of output, more than the output buffer: the failure shows mid-stream.
    std::string large = to_ppm_raw(make_image(1000, 1000, 1000, true, 255, 1));
    struct Case {
        const char* name;
        const std::string* input;
        const char* out;
        const char* want_err; // regex of all of standard error; empty: death by SIGPIPE
        bool quiet = true;
    };
    const Case cases[] = {
        // Not quiet: the notices come first, then the one error line.
        {"tiny to /dev/full", &tiny, "/dev/full",
         "pcxenc: computing colormap\\.\\.\\.\npcxenc: 2 colors found\n"
         "pcxenc: Error writing output file: No space left on device\n",
         false},
        {"large to /dev/full", &large, "/dev/full",
         "pcxenc: Error writing byte to output file\\.\n"},
        {"large to a closed pipe, SIGPIPE ignored", &large, OUT_TO_CLOSED_PIPE_NO_SIGPIPE,
         "pcxenc: Error writing byte to output file\\.\n"},
        {"tiny to a closed pipe, SIGPIPE ignored", &tiny, OUT_TO_CLOSED_PIPE_NO_SIGPIPE,
         "pcxenc: Error writing output file: Broken pipe\n"},
        {"large to a closed pipe", &large, OUT_TO_CLOSED_PIPE, ""},
    };
    for (const Case& c : cases) {
        RunOptions options;
        options.out_path = c.out;
        RunResult r =
            run_pcxenc(c.quiet ? std::vector<std::string>{"-quiet"} : std::vector<std::string>{},
                       *c.input, options);
        if (*c.want_err) {
            EXPECT_EQ(r.status, 1) << c.name;
            EXPECT_TRUE(std::regex_match(r.err, std::regex(c.want_err))) << c.name << ": " << r.err;
        } else {
            EXPECT_EQ(r.status, 128 + SIGPIPE) << c.name << ": " << r.err;
        }
    }
}

} // namespace
