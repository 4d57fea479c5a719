// Standard output's buffer.
#include "output.h"

#include "imagelib/imagelib.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>

// Large enough that the output reaches the kernel in big blocks.
static const size_t OUTPUT_BUFFER_SIZE = 1 << 20;

// The buffer itself, ours from start_output to finish_output. The C library
// honours a buffer size only with a buffer supplied: given none, it keeps one
// of its own the size of a disk block (4 KiB).
static char* output_buffer;

void start_output(void) {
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
    if (fclose(stdout) != 0) img_error("Error closing output file: %s", strerror(errno));
    // Standard output is closed: nothing refers to the buffer any more.
    if (output_buffer) munmap(output_buffer, OUTPUT_BUFFER_SIZE);
    output_buffer = nullptr;
}
