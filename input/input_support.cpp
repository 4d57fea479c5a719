// The services the decoders share.
#include "input_support.h"

#include <cstring>

// The bytes of the prefix not yet handed out, up to `want`.
static size_t take_prefix(InputSource* source, unsigned char* dst, size_t want) {
    size_t buffered = source->prefix_len - source->prefix_pos;
    size_t have = buffered < want ? buffered : want;
    memcpy(dst, source->prefix + source->prefix_pos, have);
    source->prefix_pos += have;
    return have;
}

size_t source_read(InputSource* source, void* out, size_t want) {
    unsigned char* dst = static_cast<unsigned char*>(out);
    size_t have = take_prefix(source, dst, want);
    return have + img_read_bytes(source->stream, dst + have, want - have, "input");
}

size_t source_try_read(InputSource* source, void* out, size_t want, int* error) {
    unsigned char* dst = static_cast<unsigned char*>(out);
    size_t have = take_prefix(source, dst, want);
    return have + img_try_read_bytes(source->stream, dst + have, want - have, error);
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
