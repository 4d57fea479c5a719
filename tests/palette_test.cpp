// -map from palette files and pictures: every kind of source gives its
// palette entry by entry, repeats included, and each pixel the nearest
// entry with the lowest index among equals; malformed files are refused
// with a line that says what is wrong.
#include "pcx_reader.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace {

typedef std::vector<Pixel> Colors;

// 256 entries the way game palettes have them: repeats (entries 40 to 47
// are entries 0 to 7 again, 255 is 100), black inside, not at 0, and
// unrelated colors scattered.
Colors game_palette() {
    Colors p(256);
    SplitMix rng{2026};
    for (Pixel& c : p) c = {rng.below(256), rng.below(256), rng.below(256)};
    for (int i = 0; i < 8; i++) p[40 + i] = p[i];
    p[255] = p[100];
    p[17] = {0, 0, 0};
    return p;
}

std::string raw_bytes(const Colors& p) {
    std::string out;
    for (const Pixel& c : p) {
        out += static_cast<char>(c.r);
        out += static_cast<char>(c.g);
        out += static_cast<char>(c.b);
    }
    return out;
}

std::string rgb_line(const Pixel& c) {
    return std::to_string(c.r) + " " + std::to_string(c.g) + " " + std::to_string(c.b);
}

std::string jasc(const Colors& p) {
    std::string out = "JASC-PAL\r\n0100\r\n" + std::to_string(p.size()) + "\r\n";
    for (const Pixel& c : p) out += rgb_line(c) + "\r\n";
    return out;
}

std::string gimp(const Colors& p) {
    std::string out = "GIMP Palette\nName: Test palette\nColumns: 16\n#\n# a comment\n\n";
    for (size_t i = 0; i < p.size(); i++)
        out += "  " + rgb_line(p[i]) + (i % 3 ? "\tcolor " + std::to_string(i) : "") + "\n";
    return out;
}

// A PCX file of 2 x 1 pixels in the 8-bit layout with `p` after the 0x0C
// marker, or with 4 bit planes and `p`'s first 16 entries in the header.
std::string pcx_with(const Colors& p, bool eight_bit) {
    std::string h(128, '\0');
    h[0] = 0x0A, h[1] = 5, h[2] = 1, h[3] = eight_bit ? 8 : 1;
    h[8] = 1;                  // Xmax 1: two pixels wide
    h[65] = eight_bit ? 1 : 4; // planes
    h[66] = eight_bit ? 2 : 1; // bytes per line
    h[68] = 1;
    if (!eight_bit)
        for (int i = 0; i < 16; i++) {
            h[16 + 3 * i] = static_cast<char>(p[i].r);
            h[17 + 3 * i] = static_cast<char>(p[i].g);
            h[18 + 3 * i] = static_cast<char>(p[i].b);
        }
    std::string data = eight_bit ? std::string("\x05\x06", 2) : std::string(4, '\0');
    return h + data + (eight_bit ? "\x0C" + raw_bytes(p) : "");
}

// A Microsoft RIFF .pal of `p`: four bytes an entry, the last a flag.
std::string riff(const Colors& p) {
    std::string data = std::string("\x00\x03", 2);
    data += static_cast<char>(p.size() & 0xFF);
    data += static_cast<char>(p.size() >> 8);
    for (const Pixel& c : p) {
        data += static_cast<char>(c.r);
        data += static_cast<char>(c.g);
        data += static_cast<char>(c.b);
        data += '\0';
    }
    auto le32 = [](size_t v) {
        std::string out;
        for (int i = 0; i < 4; i++) out += static_cast<char>((v >> (8 * i)) & 0xFF);
        return out;
    };
    return "RIFF" + le32(4 + 8 + data.size()) + "PAL " + "data" + le32(data.size()) + data;
}

// 6-bit VGA values, and what they read as: v x 255 / 63, rounded.
Colors vga_values(size_t n) {
    Colors p(n);
    SplitMix rng{63};
    for (Pixel& c : p) c = {rng.below(64), rng.below(64), rng.below(64)};
    p[5] = {63, 0, 1};
    return p;
}

Colors scaled_from_6bit(Colors p) {
    for (Pixel& c : p) c = {(c.r * 255 + 31) / 63, (c.g * 255 + 31) / 63, (c.b * 255 + 31) / 63};
    return p;
}

// An indexed PNG or GIF of 16 x 16 pixels, index i at pixel i, with `p` as
// its palette: written by Pillow, an independent encoder.
std::string indexed_picture(const Colors& p, const char* format) {
    std::string path = write_temp_file(std::string("palette.") + format, "");
    std::string raw = write_temp_file("palette.raw", raw_bytes(p));
    RunResult r = run_program(
        {"/usr/bin/python3", "-c",
         "import sys; from PIL import Image\n"
         "im = Image.new('P', (16, 16)); im.putpalette(open(sys.argv[1], 'rb').read())\n"
         "im.putdata(list(range(256))); im.save(sys.argv[2], sys.argv[3], optimize=False)",
         raw, path, format});
    EXPECT_EQ(r.status, 0) << r.err;
    RunResult cat = run_program({"cat", path});
    return cat.out;
}

std::string swatch(const Colors& p) {
    TestImage img(16, 16, 255);
    for (int i = 0; i < 256; i++) img.pixels[static_cast<size_t>(i)] = p[static_cast<size_t>(i)];
    return to_ppm_raw(img);
}

// The nearest entry by brute force: the lowest index among equals.
int brute_nearest(const Colors& p, const uint8_t* rgb) {
    int best = 0, best_d = 1 << 30;
    for (size_t i = 0; i < p.size(); i++) {
        int dr = rgb[0] - static_cast<int>(p[i].r), dg = rgb[1] - static_cast<int>(p[i].g),
            db = rgb[2] - static_cast<int>(p[i].b);
        int d = dr * dr + dg * dg + db * db;
        if (d < best_d) best_d = d, best = static_cast<int>(i);
    }
    return best;
}

TestImage noise_picture() {
    TestImage img(48, 40, 255);
    SplitMix rng{7};
    for (Pixel& c : img.pixels) c = {rng.below(256), rng.below(256), rng.below(256)};
    // Exact copies of repeated entries: they must get the lower index.
    img.at(0, 0) = game_palette()[3];
    img.at(1, 0) = game_palette()[100];
    return img;
}

// Maps the noise picture onto `map` (a file's bytes); checks the palette
// byte for byte against `want` and every pixel's index.
void expect_mapped_exactly(const std::string& what, const std::string& map, const Colors& want) {
    std::string path = write_temp_file("map.bin", map);
    TestImage img = noise_picture();
    std::vector<uint8_t> source = expected_rgb(img);
    for (bool dither : {false, true}) {
        std::vector<std::string> args = {"-quiet", "-map", path};
        if (!dither) args.push_back("-nodither");
        RunResult r = run_pcxenc(args, to_ppm_raw(img));
        ASSERT_EQ(r.status, 0) << what << ": " << r.err;
        DecodedPcx d = decode_pcx(bytes_of(r.out));
        ASSERT_EQ(d.error, "") << what;
        Colors entries = want;
        entries.resize(d.palette.size() / 3, Pixel{0, 0, 0});
        EXPECT_EQ(to_hex(d.palette), to_hex(bytes_of(raw_bytes(entries)))) << what;
        for (size_t k = 0; k < d.indices.size(); k++) {
            const int have = d.indices[k];
            ASSERT_LT(have, static_cast<int>(want.size())) << what << ": pixel " << k;
            if (!dither) {
                ASSERT_EQ(have, brute_nearest(want, &source[3 * k]))
                    << what << ": pixel " << k << " without dithering";
                continue;
            }
            // Dithered: any entry, but never the later of two equal ones.
            for (int i = 0; i < have; i++)
                ASSERT_FALSE(want[static_cast<size_t>(i)].r == want[static_cast<size_t>(have)].r &&
                             want[static_cast<size_t>(i)].g == want[static_cast<size_t>(have)].g &&
                             want[static_cast<size_t>(i)].b == want[static_cast<size_t>(have)].b)
                    << what << ": pixel " << k << " has index " << have << ", repeating " << i;
        }
    }
}

TEST(MapSources, EachKindGivesItsPaletteEntryByEntry) {
    const Colors p = game_palette();
    std::string playpal = raw_bytes(p);
    for (int k = 1; k < 14; k++) { // later palettes of a PLAYPAL: tinted, ignored
        Colors tinted = p;
        for (Pixel& c : tinted) c.r = (c.r + 17u * k) % 256;
        playpal += raw_bytes(tinted);
    }
    std::string act = raw_bytes(p) + std::string("\x00\xC8\xFF\xFF", 4); // 200 colors used
    const Colors first200(p.begin(), p.begin() + 200);
    const Colors first16(p.begin(), p.begin() + 16);
    struct Case {
        const char* what;
        std::string file;
        Colors want;
    };
    const Case cases[] = {
        {"raw 768-byte palette", raw_bytes(p), p},
        {"14 raw palettes (PLAYPAL)", playpal, p},
        {".act of 772 bytes counting 200", act, first200},
        {"JASC-PAL", jasc(p), p},
        {"GIMP palette", gimp(p), p},
        {"8-bit PCX", pcx_with(p, true), p},
        {"4-plane PCX: the header's 16", pcx_with(p, false), first16},
        {"16 x 16 swatch", swatch(p), p},
        {"indexed PNG", indexed_picture(p, "PNG"), p},
        {"GIF", indexed_picture(p, "GIF"), p},
    };
    for (const Case& c : cases) expect_mapped_exactly(c.what, c.file, c.want);
}

// Files told apart by their whole shape, raw palettes of other sizes,
// longer text palettes and 6-bit values.
TEST(MapSources, ShapesSizesAndSixBitValues) {
    const Colors p = game_palette();
    // Raw palettes whose first bytes read like a PNM or a PCX header.
    Colors pnm_like = p, pcx_like = p, pcx_like_8 = p;
    pnm_like[0] = {'P', '6', 0x80};
    Colors pnm_space = p;
    pnm_space[0] = {'P', '6', ' '}, pnm_space[1] = {'1', '6', ' '}, pnm_space[2] = {'#', 1, 2};
    pcx_like[0] = {10, 0, 0}, pcx_like[1] = {4, 200, 3};
    pcx_like_8[0] = {10, 5, 1}, pcx_like_8[1] = {8, 0, 0}; // an 8-bit PCX without its trailer
    const Colors nes(p.begin(), p.begin() + 64), sixty(p.begin() + 7, p.begin() + 67);
    std::string nes_x8; // 8 x 64 colors: the first 256 are taken
    for (int k = 0; k < 8; k++)
        nes_x8 += raw_bytes(Colors(p.begin() + 4 * k, p.begin() + 4 * k + 64));
    Colors nes_x8_first;
    for (int k = 0; k < 4; k++)
        nes_x8_first.insert(nes_x8_first.end(), p.begin() + 4 * k, p.begin() + 4 * k + 64);
    Colors long_gimp = p; // Named_Colors and Visibone have more than 256
    for (int i = 0; i < 60; i++) long_gimp.push_back({1, 2, static_cast<uint32_t>(i)});
    const Colors vga = vga_values(256), vga_scaled = scaled_from_6bit(vga_values(256));
    struct Case {
        const char* what;
        std::string file;
        Colors want;
    };
    const Case cases[] = {
        {"raw palette starting \"P6\" and no space", raw_bytes(pnm_like), pnm_like},
        {"raw palette starting like a PNM header", raw_bytes(pnm_space), pnm_space},
        {"raw palette starting like a 4-bit PCX header", raw_bytes(pcx_like), pcx_like},
        {"raw palette starting like an 8-bit PCX header", raw_bytes(pcx_like_8), pcx_like_8},
        {"NES palette of 192 bytes", raw_bytes(nes), nes},
        {"raw palette of 60 colors", raw_bytes(sixty), sixty},
        {"8 NES palettes of 64 colors", nes_x8, nes_x8_first},
        {"GIMP palette of 316 entries: the first 256", gimp(long_gimp), p},
        {"JASC-PAL of 316 entries: the first 256", jasc(long_gimp), p},
        {"RIFF .pal", riff(p), p},
        {"RIFF .pal of 316 entries", riff(long_gimp), p},
        {"raw 6-bit VGA palette", raw_bytes(vga), vga_scaled},
        {"JASC-PAL of 6-bit values", jasc(vga), vga_scaled},
        {"RIFF .pal of 6-bit values", riff(vga), vga_scaled},
        {"GIMP palette of small values: 8-bit", gimp(vga), vga},
        {".act of small values: 8-bit", raw_bytes(vga) + std::string("\x01\x00\xFF\xFF", 4), vga},
    };
    for (const Case& c : cases) expect_mapped_exactly(c.what, c.file, c.want);
}

TEST(MapSources, NoticesAndPaletteBits) {
    const std::string ppm = to_ppm_raw(make_image(4, 4, 3, true, 255, 7));
    const std::string vga = write_temp_file("vga.pal", raw_bytes(vga_values(256)));
    Colors long_list = game_palette();
    long_list.resize(300, Pixel{9, 9, 9});
    const std::string long_gimp = write_temp_file("long.gpl", gimp(long_list));
    const std::string eight = write_temp_file("eight.pal", raw_bytes(game_palette()));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err; // standard error, whole
        Colors palette;  // the PCX file's first entries, when it is written
    };
    const std::string six_bit_notice =
        "pcxenc: the map file's values are all 63 or less: read as 6-bit VGA values "
        "(-palette-bits 8 takes them as they are)\n";
    const Case cases[] = {
        {{"-map", vga, "-nodither"},
         0,
         six_bit_notice + "pcxenc: mapping to the 256 colors of the map file (nearest colors, no "
                          "dithering)\n",
         scaled_from_6bit(vga_values(256))},
        {{"-map", vga, "-palette-bits", "8", "-quiet"}, 0, "", vga_values(256)},
        {{"-map", vga, "-palette-bits", "6", "-quiet"}, 0, "", scaled_from_6bit(vga_values(256))},
        {{"-map", long_gimp, "-nodither"},
         0,
         "pcxenc: the map file has 300 entries; the first 256 are taken\n"
         "pcxenc: mapping to the 256 colors of the map file (nearest colors, no dithering)\n",
         game_palette()},
        {{"-map", eight, "-palette-bits", "6"},
         1,
         "pcxenc: -map file '" + eight + "': -palette-bits 6: entry 0 has a value above 63\n",
         {}},
        {{"-map", eight, "-palette-bits", "7"},
         1,
         "pcxenc: -palette-bits value (7) must be 6 or 8\n",
         {}},
        {{"-palette-bits", "6"},
         1,
         "pcxenc: -palette-bits goes with -map: it says how the map file's values are read\n",
         {}},
    };
    for (const Case& c : cases) {
        RunResult r = run_pcxenc(c.args, ppm);
        std::string what = c.args[1] + " " + c.args[c.args.size() - 1];
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.err, c.err) << what;
        if (c.status != 0) continue;
        DecodedPcx d = decode_pcx(bytes_of(r.out));
        ASSERT_EQ(d.error, "") << what;
        EXPECT_EQ(to_hex(d.palette), to_hex(bytes_of(raw_bytes(c.palette)))) << what;
    }
}

// A map picture gives its palette when the palette was read whole: damage
// in the raster, after it, does not matter; damage before it (where a GIF
// may still bring the first image's own table, a PNG its tRNS) does.
TEST(MapSources, DamagedPicturesGiveTheirPaletteWhenReadWhole) {
    const Colors p = game_palette();
    const std::string ppm = to_ppm_raw(make_image(4, 4, 3, true, 255, 7));
    for (const char* format : {"PNG", "GIF"}) {
        const std::string file = indexed_picture(p, format);
        // The raster starts past the palette: a PNG's first IDAT, a GIF's
        // image descriptor (after 13 bytes of header and 768 of table).
        const size_t raster = std::string(format) == "PNG" ? file.find("IDAT") + 8 : 13 + 768 + 10;
        struct Cut {
            size_t size;
            int status;
        };
        const Cut cuts[] = {{raster + 20, 0}, {file.size() - 2, 0}, {raster - 12, 1}, {100, 1}};
        for (const Cut& cut : cuts) {
            const std::string path = write_temp_file("cut.pic", file.substr(0, cut.size));
            RunResult r = run_pcxenc({"-quiet", "-map", path}, ppm);
            EXPECT_EQ(r.status, cut.status) << format << " cut at " << cut.size << ": " << r.err;
            if (cut.status == 0) {
                DecodedPcx d = decode_pcx(bytes_of(r.out));
                EXPECT_EQ(to_hex(d.palette), to_hex(bytes_of(raw_bytes(p)))) << format;
            } else {
                EXPECT_NE(r.err.find("premature end of the " + std::string(format) + " file"),
                          std::string::npos)
                    << r.err;
            }
        }
    }
}

TEST(MapSources, MalformedFilesAreRefusedWithWhatIsWrong) {
    const Colors p = game_palette();
    std::string long_jasc = jasc(p);
    long_jasc.replace(long_jasc.find("\r\n256\r\n"), 7, "\r\n255\r\n");
    std::string pcx = pcx_with(p, true);
    struct Case {
        std::string file;
        std::string want; // after "-map file 'PATH': "
    };
    const Case cases[] = {
        {"", "it is empty"},
        {std::string(767, '\x01'), "truncated: 767 bytes without a signature, not a whole "
                                   "number of 3-byte colors"},
        {std::string(1000, '\x01'), "not a palette or a picture: it has no signature, and a raw "
                                    "palette is 3 bytes a color up to 768, or a multiple of 768 "
                                    "bytes long \\(or 772 for an \\.act\\)"},
        {std::string((1 << 20) + 3 * 768, '\0'),
         "more than 1 MiB without a signature: not a palette"},
        {riff(p).substr(0, 600), "truncated: the RIFF palette counts 256 colors, but fewer follow"},
        {riff(p).substr(0, 16), "truncated: a RIFF palette without its \"data\" chunk"},
        // A chunk of odd length whose pad byte the file lacks (found by
        // fuzz_palette: the chunk walk went past the end).
        {std::string("RIFF\x0f\0\0\0PAL info\x03\0\0\0ab,", 23),
         "truncated: a RIFF palette without its \"data\" chunk"},
        {raw_bytes(p) + std::string(4, '\0'),
         "an empty palette: the \\.act file's count of colors is 0"},
        {raw_bytes(p) + std::string("\x01\x01\xFF\xFF", 4),
         "more than 256 entries: the \\.act file's count of colors is 257"},
        {"JASC-PAL\n0100\n0\n", "an empty palette: line 3 counts 0 colors"},
        {"JASC-PAL\n0100\nsixteen\n", "line 3: the count of colors is not a number"},
        {"JASC-PAL\n0100\n2\n1 2 3\n", "truncated: line 3 counts 2 colors, but fewer follow"},
        {"JASC-PAL\n0100\n2\n1 2 3\n4 5 256\n", "line 5: a value above 255"},
        {"JASC-PAL\n0100\n2\n1 2 3\n4 5\n", "line 5: not a color of three numbers \"r g b\""},
        {long_jasc, "line 259: more colors than the count on line 3"},
        {"JASC-PAL", "truncated: no version line after JASC-PAL"},
        {"GIMP Palette\nName: none\n# only comments\n",
         "an empty palette: no color after \"GIMP Palette\""},
        {"GIMP Palette\n1 2 3 a\n4 -5 6 b\n",
         "line 3: not a color \"r g b\" with an optional name"},
        {"GIMP Palette\n1 2 3000 a\n", "line 2: a value above 255"},
        {pcx.substr(0, 100), "truncated: a PCX file shorter than its 128-byte header"},
        {pcx.substr(0, pcx.size() - 1),
         "truncated: an 8-bit PCX file without its 256-color palette at the end"},
        {std::string("\x0A\x05\x01\x08", 4) + std::string(61, '\0') + "\x03\x02" +
             std::string(61, '\0') + "\x01",
         "a 24-bit PCX file has no palette"},
        {std::string("\x0A\x05\x01\x08", 4) + std::string(4, '\0') + "\x10" +
             std::string(56, '\0') + "\x01\x02" + std::string(61, '\0') + "\x01\x01",
         "a PCX header that does not hold together: its bytes per line do not hold a line"},
        {"P6 2 2 255\n\x01\x02", "premature end of file: the image data stops in row 1"},
    };
    std::string ppm = to_ppm_raw(make_image(4, 4, 3, true, 255, 7));
    for (const Case& c : cases) {
        std::string path = write_temp_file("bad.pal", c.file);
        RunResult r = run_pcxenc({"-map", path}, ppm);
        std::string what = "map file: " + c.file.substr(0, 24);
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_EQ(r.out, "") << what;
        // Escape the path for the regex: only '.' can occur in it.
        std::string escaped;
        for (char ch : path) escaped += ch == '.' ? std::string("\\.") : std::string(1, ch);
        EXPECT_TRUE(std::regex_match(
            r.err, std::regex("pcxenc: -map file '" + escaped + "': " + c.want + "\n")))
            << what << "\n  have: " << r.err << "  want: " << c.want;
    }
}

} // namespace
