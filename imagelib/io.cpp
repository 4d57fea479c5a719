// Opening and reading input, and writing 16-bit integers.
#include "imagelib.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

FILE* img_open_input(const char* name) {
    if (strcmp(name, "-") == 0) return stdin;
    FILE* f = fopen(name, "rb");
    if (!f) img_error("cannot open '%s': %s", name, strerror(errno));
    // fopen succeeds on a directory; the read would then fail with EISDIR
    // deep in the reader. Say it here, by name.
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode))
        img_error("cannot open '%s': %s", name, strerror(EISDIR));
    return f;
}

void img_close(FILE* stream) {
    if (stream != stdin) fclose(stream);
}

size_t img_try_read_bytes(FILE* stream, void* out, size_t want, int* error) {
    unsigned char* bytes = static_cast<unsigned char*>(out);
    size_t have = 0;
    while (have < want) {
        size_t got = fread(bytes + have, 1, want - have, stream);
        if (got == 0) {
            if (ferror(stream)) *error = errno != 0 ? errno : EIO;
            break;
        }
        have += got;
    }
    return have;
}

size_t img_read_bytes(FILE* stream, void* out, size_t want, const char* what) {
    int error = 0;
    size_t have = img_try_read_bytes(stream, out, want, &error);
    if (error) img_error("error reading %s: %s", what, strerror(error));
    return have;
}

int img_write_le16(FILE* stream, int16_t value) {
    uint16_t v = static_cast<uint16_t>(value);
    if (putc_unlocked(v & 0xFF, stream) == EOF) return 1;
    if (putc_unlocked(v >> 8, stream) == EOF) return 1;
    return 0;
}
