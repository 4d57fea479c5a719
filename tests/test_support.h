// Shared helpers of the test suite: building images, capturing standard
// output, and running the built program.
#ifndef PCXENC_TESTS_TEST_SUPPORT_H
#define PCXENC_TESTS_TEST_SUPPORT_H

#include "imagelib/imagelib.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A random generator whose sequence is fixed by its code alone (the
// standard library's distributions differ between implementations), for
// corpora that must be the same on every machine.
struct SplitMix {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
};

// An image held by value, with the PixelRows view the library works on.
struct TestImage {
    int cols = 0, rows = 0;
    uint32_t maxval = 255;
    std::vector<Pixel> pixels; // row-major
    std::vector<Pixel*> row_ptrs;

    TestImage(int c, int r, uint32_t m);
    Pixel& at(int x, int y) { return pixels[static_cast<size_t>(y) * cols + x]; }
    PixelRows rows_view(); // refreshed pointers into `pixels`
};

// An image of exactly `colors` distinct colors (colors <= cols x rows),
// scattered from `seed`, with samples up to maxval. Black is one of them
// when `with_black` is set, and absent otherwise.
TestImage make_image(int cols, int rows, int colors, bool with_black, uint32_t maxval,
                     uint32_t seed);

// Raw PPM (P6) bytes of the image; 16-bit samples when maxval > 255.
std::string to_ppm_raw(const TestImage& img);
// Plain PPM (P3) text of the image.
std::string to_ppm_plain(const TestImage& img);

// The image's pixels rescaled to 0..255 (s * 255 / maxval, truncated), as
// RGB bytes: what any decoder must read back from pcxenc's output.
std::vector<uint8_t> expected_rgb(const TestImage& img);

// Runs `fn` with stdout redirected to memory; returns the bytes written.
std::vector<uint8_t> capture_stdout(const std::function<void()>& fn);

struct RunResult {
    int status = -1;      // exit status, or 128 + signal
    std::string out, err; // standard output and standard error
};

// Where run_pcxenc sends standard output instead of capturing it.
constexpr const char* OUT_TO_CLOSED_PIPE = "|closed";                  // a pipe nobody reads
constexpr const char* OUT_TO_CLOSED_PIPE_NO_SIGPIPE = "|closed-nosig"; // same, SIGPIPE ignored

struct RunOptions {
    const char* out_path = nullptr; // a file, or one of the pipes above; `out` then stays empty
    bool unprivileged = false;      // run as user 65534 when started as root
};

// Runs argv[0] (searched on PATH) with the rest of argv as its arguments,
// feeding `input` on standard input.
RunResult run_program(const std::vector<std::string>& argv, const std::string& input = "",
                      const RunOptions& options = RunOptions());

// run_program for the built pcxenc.
RunResult run_pcxenc(const std::vector<std::string>& args, const std::string& input = "",
                     const RunOptions& options = RunOptions());

// Writes `data` to a fresh file under the test's temporary directory and
// returns its path.
std::string write_temp_file(const std::string& name, const std::string& data);

std::vector<uint8_t> bytes_of(const std::string& s);

// Bytes from hex text such as "0A 05 01"; "x3" after a byte repeats it
// ("00x48" is 48 zero bytes).
std::vector<uint8_t> from_hex(const std::string& text);

// Upper-case hex of the bytes, space-separated: readable have/want messages.
std::string to_hex(const std::vector<uint8_t>& bytes);

#endif
