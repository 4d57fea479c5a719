// The services the decoders share.
#include "input_support.h"

#include <cstdlib>
#include <cstring>

// The bytes of the prefix not yet handed out, up to `want`.
static size_t take_prefix(InputSource* source, unsigned char* dst, size_t want) {
    // prefix_pos never passes prefix_len, because the step is capped at what is buffered, so this
    // subtraction cannot wrap.
    size_t buffered = source->prefix_len - source->prefix_pos;
    size_t have = buffered < want ? buffered : want;
    memcpy(dst, source->prefix + source->prefix_pos, have);
    source->prefix_pos += have;
    return have;
}

size_t source_read(InputSource* source, void* out, size_t want) {
    unsigned char* dst = static_cast<unsigned char*>(out);
    size_t have = take_prefix(source, dst, want);
    // The stream is asked only for what the prefix could not supply; once the prefix is used up,
    // have is 0 and reads go straight to it.
    return have + img_read_bytes(source->stream, dst + have, want - have, "input");
}

size_t source_try_read(InputSource* source, void* out, size_t want, int* error) {
    unsigned char* dst = static_cast<unsigned char*>(out);
    size_t have = take_prefix(source, dst, want);
    return have + img_try_read_bytes(source->stream, dst + have, want - have, error);
}

void input_failed(const char* format, bool truncated, const char* message) {
    // The message is not used in this case, so callers may pass an empty one.
    if (truncated) img_error("premature end of the %s file", format);
    img_error("bad %s file: %s", format, message);
}

void composite_palette(const Pixel* palette, const unsigned char* palette_alpha, int count,
                       Pixel background, Pixel* out) {
    for (int i = 0; i < count; i++) {
        uint32_t a = palette_alpha[i];
        // With alpha 128, a palette red of 200 over a background red of 100 gives (128 * 200 + 127
        // * 100 + 127) / 255 = 150.
        out[i] = {composite_8(palette[i].r, a, background.r),
                  composite_8(palette[i].g, a, background.g),
                  composite_8(palette[i].b, a, background.b)};
    }
}

void byte_reader_open(ByteReader* in, InputSource* source) {
    in->source = source;
    in->buffer = static_cast<unsigned char*>(img_alloc_row(1, BYTE_READER_BUFFER));
    // Equal positions mean an empty buffer, so the first read triggers a fill.
    in->pos = in->len = 0;
}

// Bytes buffered but not yet taken are dropped with the buffer; they do not go back to the source.
void byte_reader_close(ByteReader* in) {
    img_free_row(in->buffer);
    in->buffer = nullptr;
}

// Overwrites the buffer from its start, so call it only when pos has reached len, or unread bytes
// are lost.
bool byte_reader_fill(ByteReader* in) {
    in->pos = 0;
    in->len = source_read(in->source, in->buffer, BYTE_READER_BUFFER);
    return in->len > 0;
}

size_t byte_reader_read(ByteReader* in, void* out, size_t want) {
    unsigned char* dst = static_cast<unsigned char*>(out);
    size_t have = 0;
    while (have < want) {
        if (in->pos == in->len && !byte_reader_fill(in)) break;
        // The smaller of what is buffered and what is still wanted: 100000 bytes from an empty
        // buffer, with enough input, come as 65536 and then 34464.
        size_t take = in->len - in->pos < want - have ? in->len - in->pos : want - have;
        if (dst) memcpy(dst + have, in->buffer + in->pos, take);
        in->pos += take;
        have += take;
    }
    return have;
}

// The first block of source_read_all; it doubles as the input grows.
static const size_t READ_ALL_FIRST_BYTES = size_t{1} << 16;

const unsigned char* source_read_all(InputSource* source, const char* format, size_t* length) {
    const size_t max = INPUT_WHOLE_FILE_MAX;
    size_t capacity = READ_ALL_FIRST_BYTES, have = 0;
    unsigned char* block = static_cast<unsigned char*>(malloc(capacity));
    for (;;) {
        if (!block) img_error("out of memory reading the %s file", format);
        size_t got = source_read(source, block + have, capacity - have);
        have += got;
        // source_read comes up short only at the end of the input, so a block that is not full
        // holds all of it.
        if (have < capacity) break;
        if (capacity >= max) {
            free(block);
            img_error("the %s file is larger than pcxenc reads (4 GiB)", format);
        }
        capacity = capacity > max / 2 ? max : 2 * capacity;
        unsigned char* grown = static_cast<unsigned char*>(realloc(block, capacity));
        // A failed realloc leaves the old block allocated, so it is freed here; the null then
        // reaches the check at the top of the loop, which also covers the first malloc.
        if (!grown) free(block);
        block = grown;
    }
    img_keep_heap(block);
    *length = have;
    return block;
}

void unpack_samples(const unsigned char* src, int n, int depth, unsigned char* out) {
    const unsigned per_byte = 8u / static_cast<unsigned>(depth);
    const unsigned mask = (1u << depth) - 1u;
    for (int x = 0; x < n; x++) {
        unsigned ux = static_cast<unsigned>(x);
        // For depth 2 and x = 5, the sample is the second in byte 1 and the shift is 8 - 2 * 2 =
        // 4: a byte of 0xB4 yields 3.
        unsigned shift = 8u - static_cast<unsigned>(depth) * (ux % per_byte + 1u);
        out[x] = static_cast<unsigned char>((unsigned{src[ux / per_byte]} >> shift) & mask);
    }
}
