// Shared entry point of the test-only decoder programs (decode_freeimage,
// decode_sdl2_image, decode_devil, decode_qt5). Each program reads PCX files
// with one third-party library and writes what the library decoded, so that
// compat.py can compare it with the source image.
//
//   decode_X in.pcx             binary P6 (maxval 255) on stdout; when the
//                               library refuses the file, one message line on
//                               stderr and exit status 1.
//   decode_X --batch a.pcx ...  one record per file on stdout, in order:
//                               either a P6 image or a line "refused: <msg>".
//                               Saves starting the library once per file.
#ifndef PCXENC_TESTS_DECODERS_DECODE_MAIN_H
#define PCXENC_TESTS_DECODERS_DECODE_MAIN_H

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/resource.h>

// Largest picture a decoder program passes on, in pixels: far above any
// test case, low enough that cols * rows * 3 never overflows size_t.
constexpr size_t DECODED_PIXELS_MAX = size_t(1) << 28;

// Address space a decoder program may use. Some libraries believe a header
// whose corner fields wrap (a negative -xpos) and try to allocate gigabytes;
// under this cap the allocation fails at once, as it would on a small
// machine, instead of paging the test machine for minutes.
constexpr rlim_t DECODER_ADDRESS_SPACE_MAX = rlim_t(1) << 30;

// One decoded picture: cols * rows pixels of R, G, B bytes, top row first.
struct Decoded {
    size_t cols = 0;
    size_t rows = 0;
    std::vector<unsigned char> rgb;
};

// Reads the file at `path` with the program's library. On success fills
// `out` and returns true; on a refusal sets `message` (one line) and
// returns false. Each program defines it.
bool decode_file(const char* path, Decoded* out, std::string* message);

// Sizes `out` for cols x rows pixels. Returns false with `message` set when
// the library reports a size that is empty or beyond DECODED_PIXELS_MAX.
inline bool size_decoded(size_t cols, size_t rows, Decoded* out, std::string* message) {
    if (cols == 0 || rows == 0 || cols > DECODED_PIXELS_MAX / rows) {
        *message = "decoded size " + std::to_string(cols) + "x" + std::to_string(rows) +
                   " is empty or too large";
        return false;
    }
    out->cols = cols;
    out->rows = rows;
    out->rgb.assign(cols * rows * 3, 0);
    return true;
}

// Writes `image` as a binary P6 with maxval 255 to `out`. Returns false on
// a write error.
inline bool write_p6(FILE* out, const Decoded& image) {
    if (std::fprintf(out, "P6\n%zu %zu\n255\n", image.cols, image.rows) < 0) return false;
    return std::fwrite(image.rgb.data(), 1, image.rgb.size(), out) == image.rgb.size();
}

// Keeps a message to one line, so that a batch record stays one line.
inline std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text.empty() ? std::string("refused without a message") : text;
}

// Runs the program as the comment at the top describes. Returns the exit
// status: 0, or 1 on a refusal (single file), a usage or a write error.
inline int decode_main(int argc, char** argv) {
    const rlimit cap = {DECODER_ADDRESS_SPACE_MAX, DECODER_ADDRESS_SPACE_MAX};
    if (setrlimit(RLIMIT_AS, &cap) != 0) std::perror("setrlimit");
    const bool batch = argc >= 2 && std::strcmp(argv[1], "--batch") == 0;
    if ((!batch && argc != 2) || (batch && argc < 3)) {
        std::fprintf(stderr, "usage: %s in.pcx | --batch in.pcx...\n", argv[0]);
        return 1;
    }
    if (!batch) {
        Decoded image;
        std::string message;
        if (!decode_file(argv[1], &image, &message)) {
            std::fprintf(stderr, "%s\n", one_line(message).c_str());
            return 1;
        }
        return write_p6(stdout, image) && std::fflush(stdout) == 0 ? 0 : 1;
    }
    for (int i = 2; i < argc; ++i) {
        Decoded image;
        std::string message;
        bool ok = decode_file(argv[i], &image, &message)
                      ? write_p6(stdout, image)
                      : std::fprintf(stdout, "refused: %s\n", one_line(message).c_str()) >= 0;
        // Flush each record: if the library crashes on a later file, the
        // records before it are already out.
        if (!ok || std::fflush(stdout) != 0) return 1;
    }
    return 0;
}

#endif
