// Every input format through the whole program, from files and from
// standard input, checked against independent decoders: the fixtures and
// their expected pixels, palettes and indices come from
// tests/tools/input_fixtures.py (files made at test time) and
// tests/tools/debian_fixtures.py (real files from Debian packages);
// GraphicsMagick, Pillow and the packages' own reference pictures decode
// them. Refusals of broken files are in bad_input_test.cpp.
#include "imagelib/testing.h"
#include "input/input.h"
#include "pcx_reader.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

struct Fixture {
    std::string name, path;
    int cols = 0, rows = 0;
    bool wide = false, indexed = false, alpha = false;
    std::vector<uint8_t> rgba16;           // decoded: 4 samples a pixel, 16-bit big-endian
    std::vector<uint8_t> palette, indices; // indexed fixtures: 3 bytes an entry; a byte a pixel
};

std::string read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<uint8_t> read_vector(const std::string& path) { return bytes_of(read_bytes(path)); }

struct Rgb {
    uint32_t r, g, b;
};

// The PCX samples the decoded fixture must give over `bg`: composited as
// the alpha rule says, at the file's own depth, then rescaled to 0..255.
std::vector<uint8_t> expected_rgb(const Fixture& f, Rgb bg) {
    std::vector<uint8_t> out;
    const uint32_t bgs[3] = {bg.r, bg.g, bg.b};
    for (size_t i = 0; i + 8 <= f.rgba16.size(); i += 8) {
        auto sample = [&](size_t k) {
            return uint32_t(f.rgba16[i + 2 * k] << 8 | f.rgba16[i + 2 * k + 1]);
        };
        uint32_t a = sample(3);
        for (size_t c = 0; c < 3; c++) {
            uint32_t v = sample(c);
            if (f.wide) {
                uint64_t mixed =
                    (uint64_t(a) * v + uint64_t(65535 - a) * bgs[c] * 257 + 32767) / 65535;
                out.push_back(static_cast<uint8_t>(mixed * 255 / 65535));
            } else {
                uint32_t a8 = a / 257, v8 = v / 257;
                out.push_back(static_cast<uint8_t>((a8 * v8 + (255 - a8) * bgs[c] + 127) / 255));
            }
        }
    }
    return out;
}

// Runs a fixture script, `command` followed by a fresh folder, and reads
// the manifest it leaves there into `fixtures`. Returns the script's run;
// the folder is left in *dir for the caller to remove.
RunResult load_fixtures(std::vector<std::string> command, std::string* dir,
                        std::vector<Fixture>* fixtures) {
    char dir_template[] = "/tmp/pcxenc_input_XXXXXX";
    if (!mkdtemp(dir_template)) return RunResult();
    *dir = dir_template;
    command.push_back(*dir);
    RunResult made = run_program(command);
    if (made.status != 0) return made;
    std::istringstream manifest(read_bytes(*dir + "/manifest.txt"));
    Fixture f;
    int wide, indexed, alpha;
    while (manifest >> f.name >> f.path >> f.cols >> f.rows >> wide >> indexed >> alpha) {
        f.wide = wide, f.indexed = indexed, f.alpha = alpha;
        f.rgba16 = read_vector(*dir + "/" + f.name + ".rgba");
        if (f.indexed) {
            f.palette = read_vector(*dir + "/" + f.name + ".pal");
            f.indices = read_vector(*dir + "/" + f.name + ".idx");
        }
        fixtures->push_back(f);
    }
    return made;
}

// A run that must succeed and decode cleanly.
DecodedPcx converted(const RunResult& r, const std::string& what) {
    EXPECT_EQ(r.status, 0) << what << ": " << r.err;
    DecodedPcx d = decode_pcx(bytes_of(r.out));
    EXPECT_EQ(d.error, "") << what;
    return d;
}

// A picture of its own colors: the decoders' pixels over white, from the
// file and from standard input alike.
void expect_pixels(const Fixture& f) {
    RunResult r = run_pcxenc({f.path});
    DecodedPcx d = converted(r, f.name);
    EXPECT_EQ(d.cols, f.cols) << f.name;
    EXPECT_EQ(d.rows, f.rows) << f.name;
    EXPECT_EQ(d.rgb, expected_rgb(f, {255, 255, 255})) << f.name;
    // 16-bit samples take the maxval notice, as a PPM of maxval 65535.
    bool maxval_notice = r.err.find("maxval is not 255") != std::string::npos;
    EXPECT_EQ(maxval_notice, f.wide) << f.name << ": " << r.err;

    RunResult piped = run_pcxenc({}, read_bytes(f.path));
    EXPECT_EQ(piped.status, 0) << f.name;
    EXPECT_TRUE(piped.out == r.out) << f.name << ": standard input differs from the file";
}

// An indexed picture: the decoders' palette and indices, in the layout of
// the entry count; its pixels when treated as colors.
void expect_palette_kept(const Fixture& f) {
    RunResult r = run_pcxenc({f.path});
    DecodedPcx d = converted(r, f.name);
    size_t count = f.palette.size() / 3;
    // An 8-bit PCX file without its palette is read as grey, with a notice.
    std::string grey = f.name == "pcx_8bit_no_palette"
                           ? "pcxenc: the 8-bit PCX file has no palette at its end: read as grey\n"
                           : "";
    EXPECT_EQ(r.err, grey + "pcxenc: keeping the " + std::to_string(count) +
                         "-entry palette of the input\n")
        << f.name;
    // The layout follows the entry count; no black is added.
    Layout want = expected_layout(count, true, false, false);
    EXPECT_EQ(d.bits_per_pixel, want.bits_per_pixel) << f.name;
    EXPECT_EQ(d.planes, want.planes) << f.name;
    EXPECT_EQ(d.indices, f.indices) << f.name;
    ASSERT_GE(d.palette.size(), f.palette.size()) << f.name;
    EXPECT_TRUE(std::equal(f.palette.begin(), f.palette.end(), d.palette.begin()))
        << f.name << ": palette\n  have: " << to_hex(d.palette)
        << "\n  want: " << to_hex(f.palette);

    RunResult piped = run_pcxenc({"-quiet"}, read_bytes(f.path));
    EXPECT_TRUE(piped.status == 0 && piped.out == r.out) << f.name << ": standard input";
    // Up to 16 entries, -packed packs the same indices.
    if (count <= 16) {
        DecodedPcx p = converted(run_pcxenc({"-packed", f.path}), f.name + " -packed");
        Layout packed = expected_layout(count, true, false, true);
        EXPECT_EQ(p.bits_per_pixel, packed.bits_per_pixel) << f.name;
        EXPECT_EQ(p.indices, f.indices) << f.name;
    }
    // Treated as colors: the pixels, transparent entries over white.
    for (const char* option : {"-24bit", "-colors=256"}) {
        DecodedPcx c = converted(run_pcxenc({option, f.path}), f.name + " " + option);
        EXPECT_EQ(c.rgb, expected_rgb(f, {255, 255, 255})) << f.name << " " << option;
    }
}

// -background, given either way, is what transparent pixels are mixed
// with; it changes nothing on an opaque picture or a kept palette.
void expect_background(const Fixture& f) {
    RunResult plain = run_pcxenc({"-quiet", f.path});
    for (const char* color : {"10,200,30", "#0AC81E"}) {
        std::vector<std::string> args = {"-quiet", "-background", color, f.path};
        if (f.indexed) args.insert(args.begin(), "-24bit");
        RunResult r = run_pcxenc(args);
        DecodedPcx d = converted(r, f.name + " -background");
        EXPECT_EQ(d.rgb, expected_rgb(f, {10, 200, 30})) << f.name << " " << color;
        if (!f.alpha || f.indexed) {
            RunResult same = run_pcxenc({"-quiet", "-background", color, f.path});
            EXPECT_TRUE(same.out == plain.out) << f.name;
        }
    }
}

class InputFormats : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        RunResult made =
            load_fixtures({"/usr/bin/python3", PCXENC_SOURCE_DIR "/tests/tools/input_fixtures.py"},
                          &dir, &fixtures);
        ASSERT_EQ(made.status, 0) << made.err;
        ASSERT_GE(fixtures.size(), 50u);
    }
    static void TearDownTestSuite() { run_program({"rm", "-rf", dir}); }

    static std::string dir;
    static std::vector<Fixture> fixtures;
};

std::string InputFormats::dir;
std::vector<Fixture> InputFormats::fixtures;

TEST_F(InputFormats, PixelsMatchTheIndependentDecoders) {
    for (const Fixture& f : fixtures)
        if (!f.indexed) expect_pixels(f);
}

TEST_F(InputFormats, IndexedPicturesKeepPaletteAndIndices) {
    for (const Fixture& f : fixtures)
        if (f.indexed) expect_palette_kept(f);
}

TEST_F(InputFormats, AlphaIsCompositedOverTheBackground) {
    int with_alpha = 0;
    for (const Fixture& f : fixtures) {
        expect_background(f);
        with_alpha += f.alpha;
    }
    EXPECT_GE(with_alpha, 15);
}

// Real files from Debian packages (tests/tools/debian_fixtures.py names
// them, the decoder of each, and why): BMP, TGA, TIFF with fax pages, WebP
// lossy and lossless, PCX. The packages are downloaded once into the build
// tree; where Debian's registry is out of reach the tests are skipped,
// saying so.
class DebianFiles : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        RunResult made =
            load_fixtures({"/usr/bin/python3", PCXENC_SOURCE_DIR "/tests/tools/debian_fixtures.py",
                           PCXENC_DEBIAN_FILES},
                          &dir, &fixtures);
        if (made.status == 77)
            skipped = made.err;
        else
            ASSERT_EQ(made.status, 0) << made.err;
    }
    static void TearDownTestSuite() { run_program({"rm", "-rf", dir}); }
    void SetUp() override {
        if (!skipped.empty()) GTEST_SKIP() << skipped;
        ASSERT_GE(fixtures.size(), 40u);
    }

    static std::string dir, skipped;
    static std::vector<Fixture> fixtures;
};

std::string DebianFiles::dir, DebianFiles::skipped;
std::vector<Fixture> DebianFiles::fixtures;

TEST_F(DebianFiles, ConvertExactlyAsTheIndependentDecodersRead) {
    int indexed = 0, with_alpha = 0;
    for (const Fixture& f : fixtures) {
        if (f.indexed)
            expect_palette_kept(f);
        else
            expect_pixels(f);
        expect_background(f);
        indexed += f.indexed, with_alpha += f.alpha;
    }
    EXPECT_GE(indexed, 9);
    EXPECT_GE(with_alpha, 10);
}

// Files that gdk-pixbuf keeps as crashers and overflows: each refused with
// its one line, and nothing on standard output.
TEST_F(DebianFiles, HostileFilesAreRefusedInOneLine) {
    std::istringstream list(read_bytes(dir + "/refused.txt"));
    std::string path, message;
    int count = 0;
    while (std::getline(list, path, '\t') && std::getline(list, message)) {
        RunResult r = run_pcxenc({path});
        EXPECT_EQ(r.status, 1) << path;
        EXPECT_EQ(r.out, "") << path;
        EXPECT_EQ(r.err, "pcxenc: " + message + "\n") << path;
        count++;
    }
    EXPECT_GE(count, 10);
}

// Reads the picture in `file` through the input room, in this process.
void read_picture(const std::string& file) {
    FILE* f = fmemopen(const_cast<char*>(file.data()), file.size(), "rb");
    InputInfo info;
    InputReader* reader = input_read_header(f, &info);
    input_read_pixels(reader);
    fclose(f);
}

// One memory budget covers a JPEG's pixels and the library's coefficient
// arrays, which a progressive file needs for its whole picture: 16 x 16
// grey is 3072 bytes of pixels and 512 of coefficients. A baseline file of
// the same size needs no such arrays.
TEST(JpegBudgetDeathTest, CoefficientsCountWithThePixels) {
    std::string dir = PCXENC_SOURCE_DIR "/tests/fuzz/corpus/pixmap/";
    std::string progressive = read_bytes(dir + "seed_progressive_grey.jpg");
    std::string baseline = read_bytes(dir + "seed_baseline.jpg");
    img_set_memory_budget(3072 + 256);
    EXPECT_EXIT(read_picture(progressive), testing::ExitedWithCode(1),
                "^pcxenc: the image needs 1 MiB for its pixels and the JPEG decoder's "
                "coefficients, more than this machine's 0 MiB of memory\n");
    EXPECT_EXIT(
        {
            read_picture(baseline);
            exit(0);
        },
        testing::ExitedWithCode(0), "");
    img_set_memory_budget(0);
}

// libtiff is opened only when a TIFF is read. Where it is missing, or the
// library of its name lacks its functions, a TIFF is refused with one line
// naming it, and every other kind of file still reads; with libtiff there
// the same TIFF reads.
TEST(TiffLibraryDeathTest, AMissingLibraryRefusesTiffAlone) {
    std::string dir = PCXENC_SOURCE_DIR "/tests/fuzz/corpus/pixmap/";
    std::string tiff = read_bytes(dir + "seed_tiff_palette_tiled.tif");
    std::string png = read_bytes(dir + "seed_rgb8_filtered.png");
    const struct {
        const char* soname;
        const char* reason; // what the loader says, as a regex
    } cases[] = {
        {"libtiff-absent.so.6", "libtiff-absent\\.so\\.6: cannot open shared object file: [^\n]*"},
        {"libz.so.1", "[^\n]*libz\\.so\\.1: undefined symbol: TIFF[A-Za-z]+"},
    };
    for (const auto& c : cases) {
        input_set_tiff_library(c.soname);
        EXPECT_EXIT(read_picture(tiff), testing::ExitedWithCode(1),
                    std::string("^pcxenc: reading TIFF needs libtiff\\.so\\.6 \\(Debian's "
                                "libtiff6\\): ") +
                        c.reason + "\n$")
            << c.soname;
        EXPECT_EXIT(
            {
                read_picture(png);
                exit(0);
            },
            testing::ExitedWithCode(0), "^$")
            << c.soname;
    }
    input_set_tiff_library(nullptr);
    EXPECT_EXIT(
        {
            read_picture(tiff);
            exit(0);
        },
        testing::ExitedWithCode(0), "^$");
}

} // namespace

// pcxenc's own files read back: every layout of tests/golden (1-bit,
// packed, planar, 8-bit with the trailing palette, 24-bit, a window moved
// by -xpos and -ypos) gives the same pixels, and a paletted one the same
// palette and indices, written again in the same layout.
TEST(PcxInput, PcxencsOwnFilesReadBackUnchanged) {
    const char* names[] = {"12-colors-24-bit",
                           "12-colors-packed",
                           "12-colors",
                           "2-colors",
                           "200-colors-8-bit-road",
                           "256-colors-8-bit-road",
                           "3-colors-packed",
                           "3-colors",
                           "7-colors-packed",
                           "7-colors",
                           "bitmap-packed",
                           "bitmap",
                           "grey-8-bit",
                           "one-column-24-bit",
                           "one-pixel",
                           "photo-maxval-1000-positioned"};
    for (const char* name : names) {
        std::string path = std::string(PCXENC_GOLDEN_DIR "/") + name + ".pcx";
        DecodedPcx source = decode_pcx(read_vector(path));
        ASSERT_EQ(source.error, "") << name;
        bool packed = std::string(name).find("packed") != std::string::npos;
        std::vector<std::string> args = {"-quiet", path};
        if (packed) args.insert(args.begin(), "-packed");
        DecodedPcx back = converted(run_pcxenc(args), name);
        EXPECT_EQ(back.cols, source.cols) << name;
        EXPECT_EQ(back.rows, source.rows) << name;
        EXPECT_EQ(back.rgb, source.rgb) << name;
        if (source.indices.empty()) continue;
        EXPECT_EQ(back.bits_per_pixel, source.bits_per_pixel) << name;
        EXPECT_EQ(back.planes, source.planes) << name;
        EXPECT_EQ(back.indices, source.indices) << name;
        // A bitmap's header palette is blank: black and white, which the
        // kept palette then spells out.
        std::vector<uint8_t> palette = source.palette;
        if (source.bits_per_pixel * source.planes == 1 &&
            std::all_of(palette.begin(), palette.end(), [](uint8_t v) { return v == 0; }))
            std::fill(palette.begin() + 3, palette.begin() + 6, 255);
        EXPECT_EQ(back.palette, palette) << name;
    }
}
