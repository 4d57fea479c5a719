// Telling the kind of input and reading it.
#include "input.h"

#include <cstring>

struct InputReader {
    InputKind kind;
    PixmapReader* pixmap;
};

// Reads up to `want` bytes, fewer only at the end of the stream.
static size_t read_prefix(FILE* stream, unsigned char* out, size_t want) {
    size_t have = 0;
    while (have < want) {
        size_t n = fread(out + have, 1, want - have, stream);
        if (n == 0) break;
        have += n;
    }
    return have;
}

bool input_kind_of(const unsigned char* prefix, size_t n, InputKind* kind) {
    if (n >= 2 && prefix[0] == 'P' && prefix[1] >= '1' && prefix[1] <= '6') {
        *kind = INPUT_PNM;
        return true;
    }
    return false;
}

InputReader* input_read_header(FILE* stream, InputInfo* info) {
    unsigned char prefix[INPUT_SIGNATURE_BYTES];
    // A PPM may be shorter than a signature ("P1 1 1 0" and no newline):
    // what was read goes on to its reader whatever its length.
    size_t n = read_prefix(stream, prefix, INPUT_SIGNATURE_BYTES);
    return input_read_header_after(stream, prefix, n, info);
}

InputReader* input_read_header_after(FILE* stream, const unsigned char* prefix, size_t n,
                                     InputInfo* info) {
    if (n > INPUT_PREFIX_MAX)
        img_error("internal error: a prefix of more than %d bytes",
                  static_cast<int>(INPUT_PREFIX_MAX));
    // Anything without another signature goes to the PPM reader, whose
    // messages say what is wrong with it.
    InputReader* reader = static_cast<InputReader*>(img_alloc_row(1, sizeof(InputReader)));
    reader->kind = INPUT_PNM;
    reader->pixmap =
        img_read_pixmap_header_after(stream, prefix, n, &info->cols, &info->rows, &info->maxval);
    info->kind = reader->kind;
    info->palette_count = 0;
    return reader;
}

PixelRows input_read_pixels(InputReader* reader) {
    PixelRows pixels = img_read_pixmap_rows(reader->pixmap);
    img_free_row(reader);
    return pixels;
}

unsigned char** input_read_indices(InputReader* reader) {
    (void)reader;
    img_error("internal error: the input has no palette to keep");
}

void input_close_reader(InputReader* reader) {
    if (!reader) return;
    img_free_pixmap_reader(reader->pixmap);
    img_free_row(reader);
}
