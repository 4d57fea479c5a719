// Standard output's buffer, and -o FILE written in full or not at all.
#include "output.h"

#include "imagelib/imagelib.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Large enough that the output reaches the kernel in big blocks.
static const size_t OUTPUT_BUFFER_SIZE = 1 << 20;

// The buffer itself, ours from start_output to finish_output. The C library
// honours a buffer size only with a buffer supplied: given none, it keeps one
// of its own the size of a disk block (4 KiB).
static char* output_buffer;

// -o: the file to make, and the temporary one written meanwhile, whose name
// a signal handler reads: a fixed array, set before the handlers are. Empty
// when there is none to remove.
static const char* target_path;
static char temporary_path[4096];

// The temporary file's name after its directory: mkstemp fills the X's. A
// dot hides it from listings while it is written.
static const char TEMPORARY_NAME[] = ".pcxenc-XXXXXX";

// The signals that end a conversion from outside and can be caught; a
// handler removes the temporary file, then lets the signal end the process
// as it would have.
static const int CLEANUP_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGXFSZ};

static void remove_temporary(void) {
    if (temporary_path[0] != '\0') unlink(temporary_path);
    temporary_path[0] = '\0';
}

extern "C" void on_cleanup_signal(int sig) {
    // unlink, signal and raise are safe in a signal handler.
    if (temporary_path[0] != '\0') unlink(temporary_path);
    signal(sig, SIG_DFL);
    raise(sig);
}

// Makes the temporary file for `path` in its directory and puts it on
// standard output.
static void open_temporary(const char* path) {
    const char* slash = strrchr(path, '/');
    const size_t dir_len = slash ? static_cast<size_t>(slash - path) + 1 : 0;
    if (dir_len + sizeof TEMPORARY_NAME > sizeof temporary_path)
        img_error("-o '%s': the name is too long", path);
    char name[sizeof temporary_path];
    memcpy(name, path, dir_len);
    memcpy(name + dir_len, TEMPORARY_NAME, sizeof TEMPORARY_NAME);
    // The handlers come first, with the name they remove set as soon as
    // the file exists; mkstemp creates it with O_EXCL, mode 0600.
    for (int sig : CLEANUP_SIGNALS) signal(sig, on_cleanup_signal);
    img_set_cleanup_hook(remove_temporary);
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : CLEANUP_SIGNALS) sigaddset(&block, sig);
    sigprocmask(SIG_BLOCK, &block, &old);
    int fd = mkstemp(name);
    const int mkstemp_errno = errno;
    if (fd >= 0) memcpy(temporary_path, name, sizeof name);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (fd < 0) {
        img_error("-o '%s': cannot create a file in its directory: %s", path,
                  strerror(mkstemp_errno));
    }
    // The mode a new file gets: 0666 less the umask, which can only be
    // read by setting it.
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0666 & ~mask) != 0)
        img_error("-o '%s': cannot set the new file's mode: %s", path, strerror(errno));
    if (fflush(stdout) != 0 || dup2(fd, STDOUT_FILENO) < 0)
        img_error("-o '%s': cannot write to it: %s", path, strerror(errno));
    close(fd);
    target_path = path;
}

void start_output(const char* path, bool force) {
    if (path && strcmp(path, "-") != 0)
        open_temporary(path);
    else if (!force && isatty(STDOUT_FILENO))
        img_error("refusing to write a PCX file to a terminal; use -o FILE or redirect");
    // The pages are mapped in one call up front: faulting them in one by
    // one as the output grows costs more, and any output over 1 MiB touches
    // them all.
    void* p = mmap(nullptr, OUTPUT_BUFFER_SIZE, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) img_error("out of memory allocating the output buffer");
    output_buffer = static_cast<char*>(p);
    if (setvbuf(stdout, output_buffer, _IOFBF, OUTPUT_BUFFER_SIZE) != 0)
        img_error("cannot set the output buffer");
}

void finish_output(void) {
    if (fflush(stdout) != 0 || ferror(stdout))
        img_error("Error writing output file: %s", strerror(errno));
    // A file replaced by rename must hold its bytes first, or a crash
    // could leave FILE empty where it held the old image.
    if (target_path && fsync(STDOUT_FILENO) != 0)
        img_error("Error writing output file: %s", strerror(errno));
    if (fclose(stdout) != 0) img_error("Error closing output file: %s", strerror(errno));
    // Standard output is closed: nothing refers to the buffer any more.
    if (output_buffer) munmap(output_buffer, OUTPUT_BUFFER_SIZE);
    output_buffer = nullptr;
    if (target_path) {
        if (rename(temporary_path, target_path) != 0)
            img_error("-o '%s': cannot put the file in place: %s", target_path, strerror(errno));
        temporary_path[0] = '\0';
        img_set_cleanup_hook(nullptr);
        target_path = nullptr;
    }
}
