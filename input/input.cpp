// Telling the kind of input and reading it.
#include "input.h"
#include "input_internal.h"

#include <cerrno>
#include <cstring>

// The signatures, as the formats define them. PNG's eight bytes include a
// line ending of each kind and an end-of-file byte, so that a file mangled
// in transfer is not taken for one.
static const unsigned char PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
static const unsigned char GIF87_SIGNATURE[6] = {'G', 'I', 'F', '8', '7', 'a'};
static const unsigned char GIF89_SIGNATURE[6] = {'G', 'I', 'F', '8', '9', 'a'};
// Start of image, then the first marker's 0xFF.
static const unsigned char JPEG_SIGNATURE[3] = {0xFF, 0xD8, 0xFF};
static_assert(sizeof PNG_SIGNATURE <= INPUT_SIGNATURE_BYTES, "input_kind_of sees the signatures");

struct InputReader {
    InputKind kind;
    InputSource source;
    Pixel background;
    int cols, rows, has_alpha;
    unsigned char*** mask; // input_want_transparency's, or nullptr
    PixmapReader* pixmap;
    PngReader* png;
    GifReader* gif;
    JpegReader* jpeg;
};

// The reader being read. A refused file ends the process from deep in its
// decoder; this keeps its reader reachable, so that a leak checker reports
// only real leaks. Only written, never read through: after a fatal error
// that a test harness survives, it may hold a released block.
static InputReader* reader_in_use = nullptr;

static void release_reader(InputReader* reader) {
    if (reader_in_use == reader) reader_in_use = nullptr;
    img_free_row(reader);
}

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

size_t source_read(InputSource* source, void* out, size_t want) {
    unsigned char* dst = static_cast<unsigned char*>(out);
    size_t have = 0;
    size_t buffered = source->prefix_len - source->prefix_pos;
    if (buffered > 0) {
        have = buffered < want ? buffered : want;
        memcpy(dst, source->prefix + source->prefix_pos, have);
        source->prefix_pos += have;
    }
    while (have < want) {
        size_t n = fread(dst + have, 1, want - have, source->stream);
        if (n == 0) {
            if (ferror(source->stream)) img_error("error reading input: %s", strerror(errno));
            break;
        }
        have += n;
    }
    return have;
}

void input_failed(const char* format, bool truncated, const char* message) {
    if (truncated) img_error("premature end of the %s file", format);
    img_error("bad %s file: %s", format, message);
}

void composite_palette(const Pixel* palette, const unsigned char* palette_alpha, int count,
                       Pixel background, Pixel* out) {
    for (int i = 0; i < count; i++) {
        uint32_t a = palette_alpha[i];
        out[i] = {composite_8(palette[i].r, a, background.r),
                  composite_8(palette[i].g, a, background.g),
                  composite_8(palette[i].b, a, background.b)};
    }
}

static bool starts_with(const unsigned char* bytes, size_t n, const unsigned char* sig,
                        size_t sig_len) {
    return n >= sig_len && memcmp(bytes, sig, sig_len) == 0;
}

// The decoder for a file that starts with `prefix`: PPM's reader for
// anything without the signature of another format, so that its messages
// say what is wrong with it.
static InputKind decoder_for(const unsigned char* prefix, size_t n) {
    if (starts_with(prefix, n, PNG_SIGNATURE, sizeof PNG_SIGNATURE)) return INPUT_PNG;
    if (starts_with(prefix, n, GIF87_SIGNATURE, sizeof GIF87_SIGNATURE) ||
        starts_with(prefix, n, GIF89_SIGNATURE, sizeof GIF89_SIGNATURE))
        return INPUT_GIF;
    if (starts_with(prefix, n, JPEG_SIGNATURE, sizeof JPEG_SIGNATURE)) return INPUT_JPEG;
    return INPUT_PNM;
}

bool input_kind_of(const unsigned char* prefix, size_t n, InputKind* kind) {
    InputKind k = decoder_for(prefix, n);
    bool pnm = n >= 2 && prefix[0] == 'P' && prefix[1] >= '1' && prefix[1] <= '6';
    if (k == INPUT_PNM && !pnm) return false;
    *kind = k;
    return true;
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
    InputReader* reader = static_cast<InputReader*>(img_alloc_row(1, sizeof(InputReader)));
    memset(reader, 0, sizeof *reader);
    reader_in_use = reader;
    reader->background = INPUT_DEFAULT_BACKGROUND;
    InputSource* source = &reader->source;
    source->stream = stream;
    memcpy(source->prefix, prefix, n);
    source->prefix_len = n;
    reader->kind = decoder_for(prefix, n);

    info->kind = reader->kind;
    info->palette_count = 0;
    info->has_alpha = 0;
    switch (reader->kind) {
    case INPUT_PNM:
        reader->pixmap = img_read_pixmap_header_after(stream, prefix, n, &info->cols, &info->rows,
                                                      &info->maxval);
        break;
    case INPUT_PNG:
        reader->png = read_png_header(source, info);
        break;
    case INPUT_GIF:
        reader->gif = read_gif_header(source, info);
        break;
    case INPUT_JPEG:
        reader->jpeg = read_jpeg_header(source, info);
        break;
    }
    reader->cols = info->cols;
    reader->rows = info->rows;
    reader->has_alpha = info->has_alpha;
    return reader;
}

void input_set_background(InputReader* reader, Pixel background) {
    reader->background = background;
}

void input_composite_palette(const InputInfo* info, Pixel background, Pixel* out) {
    composite_palette(info->palette, info->palette_alpha, info->palette_count, background, out);
}

void input_want_transparency(InputReader* reader, unsigned char*** mask) {
    reader->mask = mask;
    *mask = nullptr;
}

PixelRows input_read_pixels(InputReader* reader) {
    PixelRows pixels = nullptr;
    unsigned char** mask = nullptr;
    if (reader->mask && reader->has_alpha) {
        mask = img_alloc_byte_rows(reader->cols, reader->rows);
        *reader->mask = mask;
    }
    switch (reader->kind) {
    case INPUT_PNM:
        pixels = img_read_pixmap_rows(reader->pixmap);
        break;
    case INPUT_PNG:
        pixels = read_png_pixels(reader->png, reader->background, mask);
        break;
    case INPUT_GIF:
        pixels = read_gif_pixels(reader->gif, reader->background, mask);
        break;
    case INPUT_JPEG:
        pixels = read_jpeg_pixels(reader->jpeg);
        break;
    }
    release_reader(reader);
    return pixels;
}

unsigned char** input_read_indices(InputReader* reader) {
    unsigned char** indices = nullptr;
    switch (reader->kind) {
    case INPUT_PNG:
        indices = read_png_indices(reader->png);
        break;
    case INPUT_GIF:
        indices = read_gif_indices(reader->gif);
        break;
    case INPUT_PNM:
    case INPUT_JPEG:
        img_error("internal error: the input has no palette to keep");
    }
    release_reader(reader);
    return indices;
}

void input_close_reader(InputReader* reader) {
    if (!reader) return;
    img_free_pixmap_reader(reader->pixmap);
    if (reader->png) close_png_reader(reader->png);
    if (reader->gif) close_gif_reader(reader->gif);
    if (reader->jpeg) close_jpeg_reader(reader->jpeg);
    release_reader(reader);
}
