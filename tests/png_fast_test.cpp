// The fast PNG road against libpng's: files of every 8-bit form, every row
// filter, many ways of cutting the stream into IDAT chunks, on one thread
// and on two, must give the same pixels (and palette indices) both ways;
// broken files the same refusal. The files are written here, row filters
// applied as the format defines them, so that every filter is met.
#include "input/input.h"
#include "input/png_unfilter.h"
#include "seeded_random.h"
#include "test_support.h"

#include "imagelib/testing.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

std::string chunk(const std::string& type, const std::string& data, bool bad_crc = false) {
    std::string body = type + data;
    uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    return be32(static_cast<uint32_t>(data.size())) + body + be32(bad_crc ? crc ^ 1 : crc);
}

std::string deflate_bytes(const std::string& raw, int level) {
    uLongf n = compressBound(static_cast<uLong>(raw.size()));
    std::string out(n, '\0');
    compress2(reinterpret_cast<Bytef*>(&out[0]), &n, reinterpret_cast<const Bytef*>(raw.data()),
              static_cast<uLong>(raw.size()), level);
    out.resize(n);
    return out;
}

int channels_of(int color_type) {
    switch (color_type) {
    case 0:
    case 3:
        return 1;
    case 4:
        return 2;
    case 2:
        return 3;
    default:
        return 4;
    }
}

int paeth_predictor(int a, int b, int c) {
    int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// The raw rows filtered: row y with filter `filter_of(y)`.
template <typename FilterOf>
std::string filter_rows(const std::vector<std::string>& rows, int bpp, FilterOf filter_of) {
    std::string out;
    std::string zero(rows[0].size(), '\0');
    for (size_t y = 0; y < rows.size(); y++) {
        const std::string& row = rows[y];
        const std::string& above = y ? rows[y - 1] : zero;
        int f = filter_of(static_cast<int>(y));
        out += char(f);
        for (size_t i = 0; i < row.size(); i++) {
            int x = uint8_t(row[i]), b = uint8_t(above[i]);
            int a = i >= size_t(bpp) ? uint8_t(row[i - bpp]) : 0;
            int c = i >= size_t(bpp) ? uint8_t(above[i - bpp]) : 0;
            int pred = f == 1   ? a
                       : f == 2 ? b
                       : f == 3 ? (a + b) / 2
                       : f == 4 ? paeth_predictor(a, b, c)
                                : 0;
            out += char(x - pred);
        }
    }
    return out;
}

struct PngCase {
    int cols, rows, color_type;
    bool trns;
    int split;        // IDAT chunks of this many bytes (0: one chunk)
    bool empty_idats; // a zero-length IDAT between the others
    std::string file;
};

// Rows of random samples with runs and repeats, so that deflate finds
// matches and every filter sees both kinds of neighbour.
std::vector<std::string> random_rows(int cols, int rows, int channels, int palette, SplitMix* rng) {
    std::vector<std::string> out;
    for (int y = 0; y < rows; y++) {
        std::string row;
        for (int x = 0; x < cols * channels; x++) {
            uint64_t r = rng->next();
            int v = (r & 3) == 0 && x >= channels ? uint8_t(row[x - channels]) + int(r >> 8 & 3)
                    : (r & 3) == 1 && y > 0       ? uint8_t(out[y - 1][x])
                                                  : int(r >> 16 & 255);
            if (palette) v %= palette;
            row += char(v);
        }
        out.push_back(row);
    }
    return out;
}

std::string make_png(PngCase* c, int filter_mode, SplitMix* rng) {
    const int channels = channels_of(c->color_type);
    const int palette = c->color_type == 3 ? 1 + int(rng->next() % 256) : 0;
    std::vector<std::string> rows = random_rows(c->cols, c->rows, channels, palette, rng);
    // Modes 0-4 one filter throughout; 5 each row its own in turn.
    std::string raw = filter_rows(
        rows, channels, [&](int y) { return filter_mode < 5 ? filter_mode : (y * 3 + 1) % 5; });
    std::string ihdr = be32(uint32_t(c->cols)) + be32(uint32_t(c->rows)) +
                       std::string{8, char(c->color_type), 0, 0, 0};
    std::string file = "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr);
    file += chunk("gAMA", be32(45455));
    if (palette) {
        std::string plte;
        for (int i = 0; i < 3 * palette; i++) plte += char(rng->next());
        file += chunk("PLTE", plte);
    }
    if (c->trns) {
        if (c->color_type == 3) {
            std::string alpha;
            for (int i = 0; i < palette; i += 2) alpha += char(rng->next());
            file += chunk("tRNS", alpha);
        } else if (c->color_type == 0) {
            file += chunk("tRNS", std::string{0, rows[0][0]});
        } else if (c->color_type == 2) {
            file += chunk("tRNS", std::string{0, rows[0][0], 0, rows[0][1], 0, rows[0][2]});
        }
    }
    std::string z = deflate_bytes(raw, int(rng->next() % 10));
    size_t step = c->split ? size_t(c->split) : z.size();
    for (size_t at = 0; at < z.size(); at += step) {
        file += chunk("IDAT", z.substr(at, step));
        if (c->empty_idats) file += chunk("IDAT", "");
    }
    file += chunk("tEXt", std::string("Comment\0after", 13)) + chunk("IEND", "");
    return file;
}

struct Decoded {
    InputInfo info;
    std::vector<uint32_t> samples;
    std::vector<uint8_t> indices;
};

// What input_stream_rows hands on, expanded to samples, checked to come in
// order, each row once.
struct StreamedRows {
    int cols = 0, channels = 0, next = 0;
    bool in_order = true;
    std::vector<uint32_t>* samples = nullptr;
};

void take_row(void* context, const unsigned char* row, int y) {
    StreamedRows* s = static_cast<StreamedRows*>(context);
    s->in_order = s->in_order && y == s->next++;
    std::vector<Pixel> pixels(static_cast<size_t>(s->cols));
    input_expand_row(row, s->channels, s->cols, pixels.data());
    for (const Pixel& p : pixels) s->samples->insert(s->samples->end(), {p.r, p.g, p.b});
}

// How `decode` reads the file.
enum Road { LIBPNG, FAST, STREAMED };

// Decodes `file` in this process, on the road and thread count given.
Decoded decode(const std::string& file, Road road, int workers, bool as_indices) {
    input_set_png_fast(road != LIBPNG);
    img_set_worker_count(workers);
    FILE* f = fmemopen(const_cast<char*>(file.data()), file.size(), "rb");
    Decoded d;
    InputReader* reader = input_read_header(f, &d.info);
    input_set_background(reader, Pixel{10, 200, 30});
    if (road == STREAMED) {
        EXPECT_TRUE(input_streams_rows(reader));
        StreamedRows s;
        s.cols = d.info.cols;
        s.channels = input_row_channels(reader);
        s.samples = &d.samples;
        input_reserve_pixels(reader);
        input_stream_rows(reader, take_row, nullptr, &s);
        EXPECT_TRUE(s.in_order && s.next == d.info.rows) << "rows out of order or missing";
    } else if (as_indices) {
        unsigned char** idx = input_read_indices(reader);
        for (int y = 0; y < d.info.rows; y++)
            d.indices.insert(d.indices.end(), idx[y], idx[y] + d.info.cols);
    } else {
        PixelRows px = input_read_pixels(reader);
        for (int y = 0; y < d.info.rows; y++)
            for (int x = 0; x < d.info.cols; x++) {
                d.samples.push_back(px[y][x].r);
                d.samples.push_back(px[y][x].g);
                d.samples.push_back(px[y][x].b);
            }
    }
    fclose(f);
    img_release_all();
    input_set_png_fast(true);
    img_set_worker_count(0);
    return d;
}

// The fast road's pixels and indices, and the rows it streams, against
// libpng's.
void expect_same_both_ways(const std::string& file, bool indexed, const std::string& what) {
    for (bool as_indices : {false, true}) {
        if (as_indices && !indexed) continue;
        Decoded want = decode(file, LIBPNG, 1, as_indices);
        for (int workers : {1, 2})
            for (Road road : {FAST, STREAMED}) {
                if (road == STREAMED && as_indices) continue;
                Decoded got = decode(file, road, workers, as_indices);
                std::string how = what + ", " + std::to_string(workers) + " thread(s)" +
                                  (road == STREAMED ? ", streamed" : "") +
                                  (as_indices ? ", indices" : "");
                EXPECT_EQ(got.info.cols, want.info.cols) << how;
                EXPECT_EQ(got.info.has_alpha, want.info.has_alpha) << how;
                EXPECT_TRUE(got.samples == want.samples) << how;
                EXPECT_TRUE(got.indices == want.indices) << how;
            }
    }
}

TEST(PngFastRoad, EveryFormFilterAndChunkingGivesLibpngsPixels) {
    SplitMix rng{30};
    const int forms[] = {0, 2, 3, 4, 6};
    struct Shape {
        int cols, rows, split;
        bool empty_idats;
    };
    // Width 1, odd widths, a row narrower than a SIMD register and wider;
    // the stream whole, in 7-byte and 1-byte chunks, with empty IDATs; and
    // rows so wide that the ring holds three of them and wraps often.
    const Shape shapes[] = {{1, 1, 0, false},       {1, 9, 1, true},      {3, 5, 7, false},
                            {5, 4, 0, true},        {17, 13, 7, true},    {64, 3, 0, false},
                            {257, 21, 1000, false}, {30000, 9, 0, false}, {20001, 6, 4096, true}};
    for (int form : forms)
        for (const Shape& s : shapes)
            for (int filter_mode = 0; filter_mode <= 5; filter_mode++) {
                bool trns = form == 0 || form == 2 || form == 3 ? (filter_mode & 1) != 0 : false;
                PngCase c{s.cols, s.rows, form, trns, s.split, s.empty_idats, ""};
                std::string file = make_png(&c, filter_mode, &rng);
                expect_same_both_ways(file, form == 3,
                                      "color type " + std::to_string(form) + ", " +
                                          std::to_string(s.cols) + "x" + std::to_string(s.rows) +
                                          ", filters " + std::to_string(filter_mode) +
                                          (trns ? ", tRNS" : ""));
            }
}

TEST(PngFastRoad, SimdUnfilteringMatchesPlainC) {
    SplitMix rng{7};
    for (int bpp = 1; bpp <= 4; bpp++)
        for (int filter = 0; filter < PNG_ROW_FILTERS; filter++)
            for (size_t n : {size_t(1), size_t(3), size_t(4), size_t(7), size_t(40), size_t(123)}) {
                if (n % size_t(bpp)) continue;
                std::vector<unsigned char> prior(n), a(n);
                for (auto& v : prior) v = static_cast<unsigned char>(rng.next());
                for (auto& v : a) v = static_cast<unsigned char>(rng.next());
                std::vector<unsigned char> b = a;
                png_unfilter_row(filter, a.data(), prior.data(), n, bpp);
                png_unfilter_row_portable(filter, b.data(), prior.data(), n, bpp);
                EXPECT_EQ(a, b) << "filter " << filter << ", bpp " << bpp << ", " << n << " bytes";
            }
}

// A 4x3 RGB file whose stream is given, cut into IDATs of `split` bytes.
std::string rgb_file(const std::string& z, const std::string& before_iend = "", size_t split = 0) {
    std::string f =
        "\x89PNG\r\n\x1a\n" + chunk("IHDR", be32(4) + be32(3) + std::string{8, 2, 0, 0, 0});
    size_t step = split ? split : z.size();
    for (size_t at = 0; at < z.size(); at += step) f += chunk("IDAT", z.substr(at, step));
    return f + before_iend + chunk("IEND", "");
}

std::string rgb_raw(int filter = 1) {
    std::string raw;
    for (int y = 0; y < 3; y++) raw += char(filter) + std::string(12, char(y * 40 + 1));
    return raw;
}

// Decodes in a child: the refusal ends the process.
void decode_or_die(const std::string& file, Road road) { decode(file, road, 2, false); }

TEST(PngFastRoadDeathTest, BrokenStreamsAreRefusedAlikeBothWays) {
    std::string z = deflate_bytes(rgb_raw(), 9);
    std::string bad_header = z;
    bad_header[1] = char(bad_header[1] ^ 1);
    std::string big_window = z;
    big_window[0] = char(0x88);
    std::string dict = z;
    dict[1] = char((dict[1] | 0x20));
    dict[1] = char(uint8_t(dict[1]) - (((uint8_t(dict[0]) << 8) | uint8_t(dict[1])) % 31));
    std::string bad_adler = z;
    bad_adler.back() = char(bad_adler.back() ^ 1);
    std::string short_raw = rgb_raw().substr(0, 30);
    std::string bad_filter = rgb_raw(5);
    std::string ok = rgb_file(z);
    const struct {
        const char* name;
        std::string file, message;
    } cases[] = {
        {"CRC of an IDAT", std::string(ok).replace(33 + 8 + z.size(), 1, "\x7f"),
         "bad PNG file: IDAT: CRC error"},
        {"Adler-32 of the stream", rgb_file(bad_adler), "bad PNG file: IDAT: incorrect data check"},
        {"zlib header check", rgb_file(bad_header), "bad PNG file: IDAT: incorrect header check"},
        {"window over 32K", rgb_file(big_window),
         "bad PNG file: IDAT: invalid window size \\(libpng\\)"},
        {"preset dictionary", rgb_file(dict), "bad PNG file: IDAT: missing LZ dictionary"},
        {"stream short of the image", rgb_file(deflate_bytes(short_raw, 6)),
         "bad PNG file: Not enough image data"},
        {"stream cut before its end", rgb_file(z.substr(0, z.size() - 6)),
         "bad PNG file: Not enough image data"},
        {"bad filter type", rgb_file(deflate_bytes(bad_filter, 6)),
         "bad PNG file: bad adaptive filter value"},
        {"file cut in the stream", ok.substr(0, ok.size() - 20), "premature end of the PNG file"},
        {"file cut before IEND", ok.substr(0, ok.size() - 6), "premature end of the PNG file"},
        {"CRC after the image", rgb_file(z, chunk("tEXt", "a", true)),
         "bad PNG file: tEXt: CRC error"},
        {"IHDR after the image", rgb_file(z, chunk("IHDR", std::string(13, '\0'))),
         "bad PNG file: IHDR: out of place"},
        {"bad chunk type", rgb_file(z, chunk("a1cd", "")),
         "bad PNG file: a\\[31\\]cd: invalid chunk type"},
    };
    for (const auto& c : cases)
        for (Road road : {LIBPNG, FAST, STREAMED})
            EXPECT_EXIT(decode_or_die(c.file, road), ::testing::ExitedWithCode(1), c.message)
                << c.name
                << (road == LIBPNG ? ", libpng"
                    : road == FAST ? ", fast road"
                                   : ", streamed");
}

// A PNG of RGB rows (3 samples a pixel, filter 0), its stream in IDATs of
// `split` bytes, and a PPM of the same pixels.
std::string rgb_png(int cols, const std::vector<std::string>& rows, size_t split) {
    std::string raw;
    for (const std::string& row : rows) raw += '\0' + row;
    std::string z = deflate_bytes(raw, 6);
    std::string f =
        "\x89PNG\r\n\x1a\n" + chunk("IHDR", be32(uint32_t(cols)) + be32(uint32_t(rows.size())) +
                                                std::string{8, 2, 0, 0, 0});
    for (size_t at = 0; at < z.size(); at += split) f += chunk("IDAT", z.substr(at, split));
    return f + chunk("IEND", "");
}

std::string ppm_of(int cols, const std::vector<std::string>& rows) {
    std::string f = "P6\n" + std::to_string(cols) + " " + std::to_string(rows.size()) + "\n255\n";
    for (const std::string& row : rows) f += row;
    return f;
}

// Rows of `cols` pixels: color (y / 3) from a table of 257 on the left
// half, color 0 on the right; with `extra`, the last row's left half takes
// color 256. Black is color 100: it must still come first in the palette.
std::vector<std::string> slow_rows(int cols, int rows, bool extra) {
    std::vector<std::string> out;
    for (int y = 0; y < rows; y++) {
        std::string row;
        for (int x = 0; x < cols; x++) {
            int c = x >= cols / 2 ? 0 : extra && y == rows - 1 ? 256 : y / 3;
            if (c == 100)
                row += std::string(3, '\0');
            else
                row += {char(c * 7 + 1), char(c * 13 + 2), char(c / 2 + 3)};
        }
        out.push_back(row);
    }
    return out;
}

// The streamed road writes the bytes and notices of the whole-picture road
// (a PPM of the same pixels): colors that fit kept over many rows, the
// 257th only in the last row, and a photograph over 256 in its first row;
// on two threads and on one.
TEST(PngStreamedRoad, ConversionsGiveTheBytesOfThePixels) {
    SplitMix rng{5};
    const struct {
        const char* name;
        int cols;
        std::vector<std::string> rows;
    } cases[] = {
        {"256 colors over 768 rows", 31, slow_rows(31, 768, false)},
        {"257th color in the last row", 31, slow_rows(31, 768, true)},
        {"photograph", 300, random_rows(300, 40, 3, 0, &rng)},
    };
    const std::vector<std::vector<std::string>> option_sets = {
        {}, {"-24bit"}, {"-xpos", "3", "-packed"}};
    for (const auto& c : cases) {
        std::string png = write_temp_file("streamed.png", rgb_png(c.cols, c.rows, 4096));
        std::string ppm = write_temp_file("streamed.ppm", ppm_of(c.cols, c.rows));
        for (const std::vector<std::string>& options : option_sets) {
            std::vector<std::string> from_ppm = options, from_png = options;
            from_ppm.push_back(ppm);
            from_png.push_back(png);
            RunResult want = run_pcxenc(from_ppm);
            ASSERT_EQ(want.status, 0) << c.name << ": " << want.err;
            std::vector<std::string> one = {"taskset", "-c", "0", PCXENC_BINARY};
            one.insert(one.end(), from_png.begin(), from_png.end());
            for (const RunResult& got : {run_pcxenc(from_png), run_program(one)}) {
                EXPECT_EQ(got.status, 0) << c.name << ": " << got.err;
                EXPECT_TRUE(got.out == want.out) << c.name << ": the bytes differ";
                EXPECT_EQ(got.err, want.err) << c.name;
            }
        }
    }
}

// A file refused after the streamed road has encoded rows of it, past the
// 257th color, writes nothing: cut short, a broken CRC in its last IDAT, a
// palette index beyond the palette in a late row (-24bit streams an indexed
// file).
TEST(PngStreamedRoad, FilesRefusedLateWriteNothing) {
    SplitMix rng{9};
    std::string photo = rgb_png(300, random_rows(300, 40, 3, 0, &rng), 4096);
    std::string bad_crc = photo;
    bad_crc[bad_crc.size() - 12 - 1] ^= 1; // the last IDAT's CRC, before IEND's 12 bytes
    std::string indexed = "\x89PNG\r\n\x1a\n" +
                          chunk("IHDR", be32(64) + be32(300) + std::string{8, 3, 0, 0, 0}) +
                          chunk("PLTE", std::string(12, '\x40'));
    std::string raw;
    for (int y = 0; y < 300; y++)
        for (int x = 0; x <= 64; x++) raw += char(x == 0 ? 0 : y == 250 && x == 10 ? 7 : x % 4);
    indexed += chunk("IDAT", deflate_bytes(raw, 6)) + chunk("IEND", "");
    const struct {
        const char* name;
        std::string file, message;
    } cases[] = {
        {"cut short", photo.substr(0, photo.size() * 3 / 5), "premature end of the PNG file"},
        {"CRC of the last IDAT", bad_crc, "bad PNG file: IDAT: CRC error"},
        {"index beyond the palette", indexed,
         "bad PNG file: a pixel in row 251 has index 7, beyond the 4-entry palette"},
    };
    for (const auto& c : cases) {
        std::string path = write_temp_file("refused.png", c.file);
        for (const char* option : {"-24bit", "-verbose"}) {
            RunResult got = run_pcxenc({option, path});
            EXPECT_EQ(got.status, 1) << c.name << " " << option;
            EXPECT_EQ(got.out, "") << c.name << " " << option;
            EXPECT_EQ(got.err, "pcxenc: " + c.message + "\n") << c.name << " " << option;
        }
    }
}

} // namespace
