// Writes the seed files of the fuzz corpora: small valid images of every
// kind (P1 to P6, 8- and 16-bit samples, comments, every layout's color
// count), into CORPUS/pixmap/<name>, and into CORPUS/convert/<name><suffix>
// behind the five option bytes that target reads first; and palette files
// of every kind into CORPUS/palette/<name>. The other files of the
// corpora, inputs the fuzzers found, are left alone.
//   make_fuzz_seeds tests/fuzz/corpus
#include "test_image.h"

#include <cstdio>
#include <string>

namespace {

struct Seed {
    const char* name;
    PpmKind kind;
    int cols, rows;
    uint32_t maxval;
    int colors; // black among them
    const char* comment;
};

const Seed SEEDS[] = {
    {"p1", PBM_PLAIN, 9, 3, 1, 2, nullptr},
    {"p2", PGM_PLAIN, 5, 4, 255, 9, nullptr},
    {"p2_16bit", PGM_PLAIN, 3, 3, 4095, 5, nullptr},
    {"p3", PPM_PLAIN, 4, 4, 255, 16, "seed"},
    {"p3_16bit", PPM_PLAIN, 3, 2, 65535, 4, nullptr},
    {"p4", PBM_RAW, 13, 3, 1, 2, nullptr},
    {"p5", PGM_RAW, 6, 5, 255, 12, nullptr},
    {"p5_16bit", PGM_RAW, 4, 3, 1000, 3, nullptr},
    {"p6_2colors", PPM_RAW, 17, 3, 255, 2, nullptr},
    {"p6_4colors", PPM_RAW, 7, 4, 255, 4, nullptr},
    {"p6_8colors", PPM_RAW, 9, 5, 255, 8, nullptr},
    {"p6_16colors", PPM_RAW, 8, 8, 255, 16, nullptr},
    {"p6_40colors", PPM_RAW, 10, 10, 255, 40, nullptr},
    {"p6_many", PPM_RAW, 20, 20, 255, 300, nullptr},
    {"p6_16bit", PPM_RAW, 5, 5, 65535, 25, nullptr},
    {"p6_maxval15", PPM_RAW, 6, 2, 15, 6, "seed"},
};

// Suffix of the convert seed, and its option bytes: byte 0 as the
// conversion target reads it (bit 0 -24bit, bit 1 -packed, bits 2-3 the
// reduction, bit 4 -nodither, bits 5-7 N of -colors); then xpos and ypos,
// little-endian, offset by 32767.
struct Options {
    const char* suffix;
    const char bytes[5];
};
const Options OPTIONS[] = {
    {"", {'\x00', '\xff', '\x7f', '\xff', '\x7f'}},                  // at (0, 0)
    {"_24bit", {'\x01', '\xff', '\x7f', '\xff', '\x7f'}},            // -24bit
    {"_packed", {'\x02', '\x00', '\x00', '\xff', '\xff'}},           // -packed, at (-32767, 32768)
    {"_colors16", {'\x84', '\xff', '\x7f', '\xff', '\x7f'}},         // -colors 16
    {"_colors2_nodither", {'\x14', '\xff', '\x7f', '\xff', '\x7f'}}, // -colors 2 -nodither
    {"_mono", {'\x0a', '\xff', '\x7f', '\xff', '\x7f'}},             // -mono -packed
};

const uint32_t FIRST_SEED = 20261215;

// Palette files of each kind, for the palette target.
std::string raw_palette(int colors) {
    std::string out;
    for (int i = 0; i < colors; i++) {
        out += static_cast<char>(i);
        out += static_cast<char>(255 - i);
        out += static_cast<char>(i * 7);
    }
    return out;
}

// A 6-bit VGA palette, as DOS games keep it: every value 0..63.
std::string vga_palette(int colors) {
    std::string out;
    for (int i = 0; i < colors; i++) {
        out += static_cast<char>(i % 64);
        out += static_cast<char>(63 - i % 64);
        out += static_cast<char>(i * 5 % 64);
    }
    return out;
}

// A little-endian 32-bit field.
std::string le32(uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
            static_cast<char>(v >> 24)};
}

// A Microsoft RIFF .pal: "RIFF", the size, "PAL ", an unknown chunk to skip,
// then "data": version 0x300, the count, and 4 bytes an entry.
std::string riff_palette(int colors, bool six_bit) {
    std::string entries;
    std::string samples = six_bit ? vga_palette(colors) : raw_palette(colors);
    for (int i = 0; i < colors; i++)
        entries += samples.substr(static_cast<size_t>(3 * i), 3) + std::string(1, '\0');
    std::string data = std::string("\x00\x03", 2) + static_cast<char>(colors & 0xFF) +
                       static_cast<char>(colors >> 8) + entries;
    std::string body = "PAL " + std::string("info") + le32(3) + "abc" + std::string(1, '\0') +
                       "data" + le32(static_cast<uint32_t>(data.size())) + data;
    return "RIFF" + le32(static_cast<uint32_t>(body.size())) + body;
}

// A GIMP palette of `colors` entries, more than a PCX palette holds.
std::string gimp_palette(int colors) {
    std::string out = "GIMP Palette\nName: long\n#\n";
    for (int i = 0; i < colors; i++)
        out += std::to_string(i % 256) + " " + std::to_string(255 - i % 256) + " " +
               std::to_string(i * 3 % 256) + "\tcolor " + std::to_string(i) + "\n";
    return out;
}

struct PaletteSeed {
    const char* name;
    std::string (*make)(void);
};
const PaletteSeed PALETTE_SEEDS[] = {
    {"raw", [] { return raw_palette(256); }},
    {"raw_twice", [] { return raw_palette(256) + raw_palette(256); }},
    {"act_count", [] { return raw_palette(256) + std::string("\x00\x10\xff\xff", 4); }},
    {"raw_nes_64", [] { return raw_palette(64); }}, // 192 bytes
    {"raw_short_5", [] { return raw_palette(5); }},
    {"raw_vga_6bit", [] { return vga_palette(256); }},
    {"raw_vga_6bit_short", [] { return vga_palette(16); }},
    {"riff", [] { return riff_palette(256, false); }},
    {"riff_vga_6bit", [] { return riff_palette(20, true); }},
    {"riff_300", [] { return riff_palette(300, false); }},
    {"gimp_300", [] { return gimp_palette(300); }},
    {"jasc_vga_6bit", [] { return std::string("JASC-PAL\r\n0100\r\n2\r\n0 0 0\r\n63 21 7\r\n"); }},
    {"jasc", [] { return std::string("JASC-PAL\r\n0100\r\n3\r\n0 0 0\r\n255 0 9\r\n7 7 7\r\n"); }},
    {"gimp",
     [] {
         return std::string("GIMP Palette\nName: seed\nColumns: 4\n# comment\n"
                            "  0   0   0\tBlack\n255 255 255 White\n 12  34  56\n");
     }},
    {"pcx_8bit",
     [] {
         std::string h(128, '\0');
         h[0] = 0x0A, h[1] = 5, h[2] = 1, h[3] = 8, h[65] = 1, h[66] = 1, h[68] = 1;
         return h + "\x07\x0C" + raw_palette(256);
     }},
    {"pcx_4planes",
     [] {
         std::string h(128, '\0');
         h[0] = 0x0A, h[1] = 5, h[2] = 1, h[3] = 1, h[65] = 4, h[66] = 1, h[68] = 1;
         for (int i = 16; i < 64; i++) h[static_cast<size_t>(i)] = static_cast<char>(i * 5);
         return h + std::string(4, '\0');
     }},
};

bool write_file(const std::string& path, const std::string& data) {
    FILE* f = fopen(path.c_str(), "wb");
    bool ok = f && fwrite(data.data(), 1, data.size(), f) == data.size();
    if (f && fclose(f) != 0) ok = false;
    if (!ok) perror(path.c_str());
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr,
                "usage: make_fuzz_seeds CORPUS_DIR (holding pixmap/, convert/ and palette/)\n");
        return 2;
    }
    std::string dir = argv[1];
    uint32_t seed = FIRST_SEED;
    for (const Seed& s : SEEDS) {
        bool grey = s.kind != PPM_PLAIN && s.kind != PPM_RAW;
        TestImage img = grey ? make_grey_image(s.cols, s.rows, s.colors, true, s.maxval, seed)
                             : make_image(s.cols, s.rows, s.colors, true, s.maxval, seed);
        seed++;
        std::string data = to_ppm(s.kind, img, s.comment);
        if (!write_file(dir + "/pixmap/" + s.name, data)) return 1;
        for (const Options& o : OPTIONS)
            if (!write_file(dir + "/convert/" + s.name + o.suffix,
                            std::string(o.bytes, sizeof o.bytes) + data))
                return 1;
    }
    for (const PaletteSeed& p : PALETTE_SEEDS)
        if (!write_file(dir + "/palette/" + p.name, p.make())) return 1;
    return 0;
}
