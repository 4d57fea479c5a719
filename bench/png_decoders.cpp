// Decodes a PNG row by row with libspng or with libpng, the way pcxenc's
// reader would (samples as the file holds them, one row buffer, read from a
// FILE stream), to choose between the two by time and peak memory:
//   png_decoders spng|libpng in.png
// Prints the sum of the decoded bytes, so that the work cannot be skipped.
#include <png.h>
#include <spng.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static int fail(const char* what) {
    fprintf(stderr, "png_decoders: %s\n", what);
    return 1;
}

static int read_stream(spng_ctx*, void* user, void* dest, size_t length) {
    FILE* f = static_cast<FILE*>(user);
    return fread(dest, 1, length, f) == length ? 0 : SPNG_IO_EOF;
}

static int decode_spng(FILE* f, unsigned long* sum) {
    spng_ctx* ctx = spng_ctx_new(0);
    if (!ctx || spng_set_png_stream(ctx, read_stream, f)) return fail("spng set-up");
    spng_ihdr ihdr;
    if (spng_get_ihdr(ctx, &ihdr)) return fail("spng header");
    size_t row_bytes;
    if (spng_decoded_image_size(ctx, SPNG_FMT_PNG, &row_bytes)) return fail("spng size");
    row_bytes /= ihdr.height;
    std::vector<unsigned char> row(row_bytes);
    if (spng_decode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE))
        return fail("spng decode");
    int r;
    do {
        r = spng_decode_row(ctx, row.data(), row.size());
        if (r != 0 && r != SPNG_EOI) return fail(spng_strerror(r));
        for (unsigned char b : row) *sum += b;
    } while (r != SPNG_EOI);
    spng_ctx_free(ctx);
    return 0;
}

static int decode_libpng(FILE* f, unsigned long* sum) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (!png || !info) return fail("libpng set-up");
    if (setjmp(png_jmpbuf(png))) return fail("libpng decode");
    png_init_io(png, f);
    png_read_info(png, info);
    png_uint_32 h = png_get_image_height(png, info);
    std::vector<unsigned char> row(png_get_rowbytes(png, info));
    for (png_uint_32 y = 0; y < h; y++) {
        png_read_row(png, row.data(), nullptr);
        for (unsigned char b : row) *sum += b;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 3) return fail("usage: png_decoders spng|libpng in.png");
    FILE* f = fopen(argv[2], "rb");
    if (!f) return fail("cannot open the input");
    unsigned long sum = 0;
    int status = strcmp(argv[1], "spng") == 0     ? decode_spng(f, &sum)
                 : strcmp(argv[1], "libpng") == 0 ? decode_libpng(f, &sum)
                                                  : fail("unknown decoder");
    fclose(f);
    if (status == 0) printf("%lu\n", sum);
    return status;
}
