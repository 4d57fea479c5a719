// -o FILE: written in full or not at all; and standard output refused when
// it is a terminal.
#include "pcx_reader.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

namespace {

// Binary mode keeps each byte as it is on disk. A file that cannot be opened reads as an empty
// string, so the old contents the failure cases look for are not empty.
std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Hidden names count too, so a leftover temporary file shows up as an extra element. A directory
// that cannot be opened gives an empty set, which fails the comparisons with {"out.pcx"}.
std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.insert(e->d_name);
    closedir(d);
    return names;
}

// A fresh directory holding only out.pcx, with `old` in it.
std::string directory_with(const std::string& name, const std::string& old) {
    std::string marker = write_temp_file(name + "-marker", "");
    std::string dir = marker + ".d";
    mkdir(dir.c_str(), 0777);
    // The stream is a temporary object: it is flushed and closed at the end of this statement,
    // before any program sees the file.
    std::ofstream(dir + "/out.pcx", std::ios::binary) << old;
    return dir;
}

TEST(OutputFile, SuccessReplacesTheFileWithTheSameBytesAsStandardOutput) {
    const std::string ppm = to_ppm_raw(make_image(20, 10, 40, true, 255, 3));
    const std::string dir = directory_with("ok", "the old contents");
    RunResult to_stdout = run_pcxenc({"-quiet"}, ppm);
    RunResult to_file = run_pcxenc({"-quiet", "-o", dir + "/out.pcx"}, ppm);
    ASSERT_EQ(to_file.status, 0) << to_file.err;
    EXPECT_EQ(to_file.out, "");
    EXPECT_EQ(file_text(dir + "/out.pcx"), to_stdout.out);
    EXPECT_EQ(names_in(dir), std::set<std::string>{"out.pcx"});
    // The mode of a new file under the umask the test runs with.
    const mode_t mask = umask(0);
    // umask can only be read by setting it, so the old value goes back at once. Both runs above
    // have already inherited it.
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat((dir + "/out.pcx").c_str(), &st), 0);
    // With a umask of 022 this expects 0644. A temporary file left at the 0600 that mkstemp gives
    // would fail here.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    // "-o -" is standard output.
    RunResult dash = run_pcxenc({"-quiet", "-o", "-"}, ppm);
    EXPECT_EQ(dash.out, to_stdout.out);
}

TEST(OutputFile, FailuresLeaveNothingBehindAndTheOldFileIntact) {
    const std::string ppm = to_ppm_raw(make_image(20, 10, 40, true, 255, 3));
    struct Case {
        const char* what;
        std::vector<std::string> args; // before -o
        std::string input;
        std::string err; // the message after "pcxenc: "
    };
    const Case cases[] = {
        {"truncated input", {}, "P6 4 4 255\n\x01\x02", "premature end of file"},
        {"not a picture", {}, "hello", "the input is not a PPM"},
        {"a bad map file", {"-map", "/nonexistent.pal"}, ppm, "-map file: cannot open"},
    };
    for (const Case& c : cases) {
        const std::string dir = directory_with("fail", "the old contents");
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", dir + "/out.pcx"});
        RunResult r = run_pcxenc(args, c.input);
        EXPECT_EQ(r.status, 1) << c.what;
        // A search, not an equality: the listed text is only the start of the message.
        EXPECT_NE(r.err.find("pcxenc: " + c.err), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(file_text(dir + "/out.pcx"), "the old contents") << c.what;
        EXPECT_EQ(names_in(dir), std::set<std::string>{"out.pcx"}) << c.what;
    }
    // A directory that does not exist, and a file that cannot be written
    // over (a directory of that name).
    const std::string dir = directory_with("missing", "");
    // Without -quiet, and compared with the whole of standard error: no notice may come before
    // this refusal.
    RunResult r = run_pcxenc({"-o", dir + "/no/out.pcx"}, ppm);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pcxenc: -o '" + dir +
                         "/no/out.pcx': cannot create a file in its directory: No such file or "
                         "directory\n");
    mkdir((dir + "/sub").c_str(), 0777);
    // A file cannot be renamed over a directory, so the run gets as far as its last step and fails
    // there. The temporary file must be gone even then.
    mkdir((dir + "/sub/out.pcx").c_str(), 0777);
    r = run_pcxenc({"-quiet", "-o", dir + "/sub/out.pcx"}, ppm);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pcxenc: -o '" + dir +
                         "/sub/out.pcx': cannot put the file in place: Is a directory\n");
    EXPECT_EQ(names_in(dir + "/sub"), std::set<std::string>{"out.pcx"});
}

TEST(OutputFile, ASignalRemovesTheTemporaryFile) {
    // pcxenc waits for its input from a pipe that stays open; it is ended
    // by SIGTERM once its temporary file exists.
    const std::string dir = directory_with("signal", "the old contents");
    // The sleep holds the pipe open and writes nothing. $! is the pid of the pipeline's last
    // command, pcxenc. The loop polls up to 50 times, 0.1 s apart, and the count is printed before
    // the kill, which proves there was a file to remove.
    const std::string script = "(sleep 5) | " + std::string(PCXENC_BINARY) + " -o '" + dir +
                               "/out.pcx' & pid=$!; "
                               "for i in $(seq 50); do ls -a '" +
                               dir +
                               "' | grep -q pcxenc- && break; sleep 0.1; done; "
                               "ls -a '" +
                               dir + "' | grep -c pcxenc-; kill -TERM $pid; wait $pid; echo $?";
    RunResult r = run_program({"sh", "-c", script});
    // One temporary file seen, then the shell's status for a death by SIGTERM: 128 + 15 = 143.
    EXPECT_EQ(r.out, "1\n143\n") << r.err;
    EXPECT_EQ(file_text(dir + "/out.pcx"), "the old contents");
    EXPECT_EQ(names_in(dir), std::set<std::string>{"out.pcx"});
}

TEST(OutputFile, ATerminalIsRefusedUnlessForced) {
    // Nothing reads the master end of the pseudo-terminal, so the picture stays tiny: output
    // beyond the terminal's buffer would block pcxenc and hang the test.
    const std::string path =
        write_temp_file("tty.ppm", to_ppm_raw(make_image(4, 4, 2, true, 255, 3)));
    // Standard output on a pseudo-terminal.
    const std::string script =
        "import os, pty, subprocess, sys\n"
        "m, s = pty.openpty()\n"
        "r = subprocess.run(sys.argv[1:], stdout=s, stderr=subprocess.PIPE)\n"
        "sys.stdout.write('%d %s' % (r.returncode, r.stderr.decode()))\n";
    RunResult refused = run_program({"/usr/bin/python3", "-c", script, PCXENC_BINARY, path});
    EXPECT_EQ(refused.out, "1 pcxenc: refusing to write a PCX file to a terminal; use -o FILE or "
                           "redirect\n");
    RunResult forced =
        run_program({"/usr/bin/python3", "-c", script, PCXENC_BINARY, "-quiet", "-force", path});
    // The script prints the status, a space and standard error: "0 " is success with no message at
    // all.
    EXPECT_EQ(forced.out, "0 ");
}

} // namespace
