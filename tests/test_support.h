// Shared helpers of the test suite: images and their files (test_image.h),
// capturing standard output, and running the built program.
#ifndef PCXENC_TESTS_TEST_SUPPORT_H
#define PCXENC_TESTS_TEST_SUPPORT_H

#include "imagelib/imagelib.h"
#include "test_image.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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
