// Micro-benchmarks of the hot paths: run-length output, bit planes and
// packing, the histogram, the color lookup, and reading plain and raw input.
#include "imagelib/imagelib.h"
#include "imagelib/testing.h"
#include "pcx/pcx_writer.h"
#include "tests/seeded_random.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The tests' seeded generator: the same benchmark data on every machine.
SplitMix rng{0x9E3779B97F4A7C15ull};
uint32_t next_random() { return static_cast<uint32_t>(rng.next() >> 32); }

// A sink like the real output: fully buffered in 1 MiB, discarding. The
// buffer is given: with a null one, the C library keeps its own 4 KiB.
FILE* null_output() {
    static char buffer[1 << 20];
    static FILE* f = [] {
        FILE* s = fopen("/dev/null", "wb");
        setvbuf(s, buffer, _IOFBF, sizeof buffer);
        return s;
    }();
    return f;
}

const int ROW = 3000;

// Rows as the roads produce them: noisy photo samples (few runs), flat
// areas with edges, and one value throughout. Made once per kind, so that
// every benchmark of a kind encodes the same bytes.
std::vector<unsigned char> sample_row(int kind) {
    static std::vector<unsigned char> made[3];
    std::vector<unsigned char>& row = made[kind];
    if (!row.empty()) return row;
    row.resize(ROW);
    unsigned v = 100;
    for (int x = 0; x < ROW; x++) {
        if (kind == 0) v = 40 + (x * 200 / ROW) + next_random() % 9;
        if (kind == 1 && x % 60 == 0) v = next_random() & 0xFF;
        if (kind == 2) v = 0xD7;
        row[x] = static_cast<unsigned char>(v);
    }
    return row;
}

void BM_RunLengthRow(benchmark::State& state) {
    std::vector<unsigned char> row = sample_row(static_cast<int>(state.range(0)));
    for (auto _ : state) write_pcx_row(null_output(), row.data(), ROW);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * ROW);
}
BENCHMARK(BM_RunLengthRow)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"photo0_flat1_same2"});

// The encoder write_pcx_row replaced, kept as the yardstick of its gain: a
// byte at a time, a compare and a branch per byte, each output byte through
// putc and checked, as put_byte does.
void bytewise_row(FILE* stream, const unsigned char* bytes, int64_t length) {
    auto put = [stream](int value) {
        if (putc_unlocked(value & 0xFF, stream) == EOF) abort();
    };
    auto emit = [put](int value, int run) {
        if (run > 1 || value >= 0xC0) put(0xC0 | run);
        put(value);
    };
    int value = bytes[0];
    int run = 1;
    for (int64_t i = 1; i < length; i++) {
        if (bytes[i] == value && run < PCX_RUN_MAX) {
            run++;
        } else {
            emit(value, run);
            value = bytes[i];
            run = 1;
        }
    }
    emit(value, run);
}

void BM_RunLengthRowBytewise(benchmark::State& state) {
    std::vector<unsigned char> row = sample_row(static_cast<int>(state.range(0)));
    for (auto _ : state) bytewise_row(null_output(), row.data(), ROW);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * ROW);
}
BENCHMARK(BM_RunLengthRowBytewise)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"photo0_flat1_same2"});

void BM_ExtractBitPlane(benchmark::State& state) {
    std::vector<unsigned char> idx(ROW), out(ROW / 8 + 1);
    for (unsigned char& i : idx) i = next_random() & 15;
    for (auto _ : state) {
        for (int p = 0; p < 4; p++) extract_bit_plane(idx.data(), ROW, out.data(), p);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * ROW * 4);
}
BENCHMARK(BM_ExtractBitPlane);

void BM_PackPixels(benchmark::State& state) {
    int bits = static_cast<int>(state.range(0));
    std::vector<unsigned char> idx(ROW), out(ROW);
    for (unsigned char& i : idx) i = static_cast<unsigned char>(next_random() & ((1u << bits) - 1));
    for (auto _ : state) {
        pack_pixels(idx.data(), ROW, out.data(), bits);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * ROW);
}
BENCHMARK(BM_PackPixels)->Arg(1)->Arg(2)->Arg(4);

// An image of 1000 x 600 with `colors` colors in runs of `run` pixels.
struct Image {
    std::vector<Pixel> pixels;
    std::vector<Pixel*> rows;
    int cols = 1000, nrows = 600;
};

Image make_image(int colors, int run) {
    Image img;
    img.pixels.resize(static_cast<size_t>(img.cols) * img.nrows);
    std::vector<Pixel> palette(static_cast<size_t>(colors));
    for (Pixel& p : palette) p = {next_random() & 0xFF, next_random() & 0xFF, next_random() & 0xFF};
    Pixel cur = palette[0];
    for (size_t i = 0; i < img.pixels.size(); i++) {
        if (i % static_cast<size_t>(run) == 0) cur = palette[next_random() % palette.size()];
        img.pixels[i] = cur;
    }
    for (int y = 0; y < img.nrows; y++)
        img.rows.push_back(&img.pixels[static_cast<size_t>(y) * img.cols]);
    return img;
}

void BM_Histogram(benchmark::State& state) {
    Image img = make_image(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        int count = 0;
        ColorHistogram h = img_compute_histogram(img.rows.data(), img.cols, img.nrows, 256, &count);
        benchmark::DoNotOptimize(h);
        if (h) img_free_histogram(h);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * img.cols * img.nrows);
}
// Few colors in short runs, 200 colors in runs, 256 colors scattered, and
// many colors (gives up at the 257th).
BENCHMARK(BM_Histogram)
    ->Args({2, 3})
    ->Args({200, 60})
    ->Args({256, 1})
    ->Args({5000, 1})
    ->ArgNames({"colors", "run"});

void BM_Lookup(benchmark::State& state) {
    Image img = make_image(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    int count = 0;
    ColorHistogram h = img_compute_histogram(img.rows.data(), img.cols, img.nrows, 256, &count);
    ColorIndex* index = img_histogram_to_index(h, count);
    std::vector<unsigned char> out(static_cast<size_t>(img.cols));
    for (auto _ : state) {
        for (int y = 0; y < img.nrows; y++)
            img_lookup_row(index, img.rows[static_cast<size_t>(y)], img.cols, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * img.cols * img.nrows);
}
BENCHMARK(BM_Lookup)->Args({200, 60})->Args({256, 1})->ArgNames({"colors", "run"});

// Reading from memory: the parser's own speed, without the disk. Each
// iteration maps a fresh block, page faults included, as a real run does.
void read_benchmark(benchmark::State& state, const std::string& data) {
    for (auto _ : state) {
        FILE* f = fmemopen(const_cast<char*>(data.data()), data.size(), "rb");
        int cols, rows;
        uint32_t maxval;
        PixelRows px = img_read_pixmap(f, &cols, &rows, &maxval);
        benchmark::DoNotOptimize(px);
        fclose(f);
        img_release_all(); // the image would otherwise live until exit
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

std::string photo_ppm(bool plain) {
    const int w = 1000, h = 600;
    std::string s = std::string(plain ? "P3\n" : "P6\n") + std::to_string(w) + " " +
                    std::to_string(h) + "\n255\n";
    for (int i = 0; i < w * h * 3; i++) {
        unsigned v = (i * 7 / 3 + next_random() % 9) & 0xFF;
        if (plain)
            s += std::to_string(v) + ((i % 3 == 2) ? "\n" : " ");
        else
            s += static_cast<char>(v);
    }
    return s;
}

void BM_ReadPlain(benchmark::State& state) {
    static const std::string data = photo_ppm(true);
    read_benchmark(state, data);
}
BENCHMARK(BM_ReadPlain)->Unit(benchmark::kMillisecond);

void BM_ReadRaw(benchmark::State& state) {
    static const std::string data = photo_ppm(false);
    read_benchmark(state, data);
}
BENCHMARK(BM_ReadRaw)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
