/*
 * Runs programs as child processes and hands back their exit status, output and error text, with
 * helpers for temporary files, captured stdout and hex text. A run passes its input and collects
 * its output through files in one temporary directory, so that the parent can wait for the child
 * without draining pipes. The directory is made on first use and removed at exit by the process
 * that made it.
 */
#include "test_support.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

std::vector<uint8_t> capture_stdout(const std::function<void()>& fn) {
    fflush(stdout);
    char* buf = nullptr;
    size_t len = 0;
    FILE* mem = open_memstream(&buf, &len);
    FILE* saved = stdout;
    stdout = mem;
    fn();
    fflush(mem);
    stdout = saved;
    // Closing the stream brings buf and len up to date, and leaves buf to be freed here. Bytes
    // written straight to descriptor 1 are not captured.
    fclose(mem);
    std::vector<uint8_t> out(buf, buf + len);
    free(buf);
    return out;
}

static std::string temp_dir_path;
static pid_t temp_dir_owner;

static int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path);
}

// Runs at exit in the process that made the directory (never in a forked
// child that failed to exec): the runs' files of a whole suite of test
// binaries would otherwise pile up under /tmp run after run.
static void remove_temp_dir() {
    if (getpid() != temp_dir_owner) return;
    // A death test's child may have given up its effective user.
    if (geteuid() != getuid() && seteuid(getuid()) != 0) return;
    // FTW_DEPTH visits the contents before their directory, which remove can only delete once
    // empty; FTW_PHYS removes a symbolic link itself and does not follow it.
    nftw(temp_dir_path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

static std::string temp_dir() {
    std::string& dir = temp_dir_path;
    if (dir.empty()) {
        std::string pattern = testing::TempDir() + "pcxenc-test-XXXXXX";
        // mkdtemp writes the final name over the X's, so it needs a writable, zero-terminated
        // copy.
        std::vector<char> p(pattern.begin(), pattern.end());
        p.push_back('\0');
        if (!mkdtemp(p.data())) abort();
        dir = p.data();
        chmod(dir.c_str(), 0755); // open to the unprivileged user of the permission tests
        temp_dir_owner = getpid();
        atexit(remove_temp_dir);
    }
    return dir;
}

std::string write_temp_file(const std::string& name, const std::string& data) {
    std::string path = temp_dir() + "/" + name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
}

static std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

RunResult run_pcxenc(const std::vector<std::string>& args, const std::string& input,
                     const RunOptions& options) {
    std::vector<std::string> argv = {PCXENC_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, input, options);
}

RunResult run_program(const std::vector<std::string>& args, const std::string& input,
                      const RunOptions& options) {
    const char* out_to = options.out_path;
    bool to_pipe = out_to && out_to[0] == '|';
    static int serial = 0;
    std::string base = temp_dir() + "/run" + std::to_string(++serial);
    std::string in_path = base + ".in", err_path = base + ".err";
    std::string out_path = out_to ? out_to : base + ".out";
    std::ofstream(in_path, std::ios::binary) << input;

    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(in_path.c_str(), O_RDONLY);
        int out;
        if (to_pipe) {
            int fds[2];
            if (pipe(fds) != 0) _exit(127);
            // The pipe is made in the child, so this closes its only reading end: a write raises
            // SIGPIPE, or fails with EPIPE when the signal is ignored, a setting that survives
            // exec.
            close(fds[0]);
            out = fds[1];
            if (strcmp(out_to, OUT_TO_CLOSED_PIPE_NO_SIGPIPE) == 0) signal(SIGPIPE, SIG_IGN);
        } else {
            // A path given by the caller is not truncated, so what it already holds stays until
            // overwritten.
            out = open(out_path.c_str(), O_WRONLY | O_CREAT | (out_to ? 0 : O_TRUNC), 0600);
        }
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) _exit(127);
        // The files are opened before the privileges are dropped, and the group changes first,
        // because after setuid the process may no longer change it.
        if (options.unprivileged && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    RunResult r;
    // A child killed by signal 13 gives 141. A status of 127 can also mean that the setup or the
    // exec failed.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    if (!out_to) {
        r.out = slurp(out_path);
        remove(out_path.c_str());
    }
    r.err = slurp(err_path);
    remove(err_path.c_str());
    remove(in_path.c_str());
    return r;
}

std::vector<uint8_t> bytes_of(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

std::vector<uint8_t> from_hex(const std::string& text) {
    std::vector<uint8_t> out;
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        size_t x = word.find('x');
        uint8_t b = static_cast<uint8_t>(std::stoul(word.substr(0, x), nullptr, 16));
        // The count after x is decimal and the byte is hex: "00x3 FF" gives 00 00 00 FF. A 0x
        // prefix is therefore not one: "0x12" means twelve zero bytes.
        size_t n = x == std::string::npos ? 1 : std::stoul(word.substr(x + 1));
        out.insert(out.end(), n, b);
    }
    return out;
}

std::string to_hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : bytes) {
        // Repeats are written out in full, so from_hex reads the text back to the same bytes.
        if (!s.empty()) s += ' ';
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}
