// Decodes a PNG row by row with libspng or with libpng, the way pcxenc's
// reader would (samples as the file holds them, one row buffer, read from a
// FILE stream), to choose between the two by time and peak memory; or
// inflates the file's IDAT stream alone, unfiltered, with ISA-L (the fast
// road's inflater, streaming into a buffer of a few rows), libdeflate or
// zlib (the whole stream at once), which is the floor of any PNG decoder;
// or decodes a JPEG with libjpeg-turbo to RGB rows, a batch at a time, with
// the library's default pixels (the floor of pcxenc's JPEG input):
//   png_decoders spng|libpng|isal|libdeflate|zlib in.png
//   png_decoders jpeg in.jpg
// Prints the sum of the decoded bytes, so that the work cannot be skipped.
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <png.h>
#include <spng.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h> // after cstdio: it uses FILE and size_t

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

static uint32_t be32(const unsigned char* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The file's IDAT data, joined, and the size of the image's filtered rows.
static bool idat_stream(FILE* f, std::vector<unsigned char>* z, size_t* raw_bytes) {
    std::vector<unsigned char> file;
    unsigned char buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) file.insert(file.end(), buf, buf + n);
    if (file.size() < 33) return false;
    uint32_t w = be32(&file[16]), h = be32(&file[20]);
    int depth = file[24], type = file[25];
    int channels = type == 0 || type == 3 ? 1 : type == 4 ? 2 : type == 2 ? 3 : 4;
    *raw_bytes = size_t{h} * (1 + (size_t{w} * channels * depth + 7) / 8);
    for (size_t at = 8; at + 12 <= file.size();) {
        uint32_t len = be32(&file[at]);
        if (at + 12 + len > file.size()) return false;
        if (memcmp(&file[at + 4], "IDAT", 4) == 0)
            z->insert(z->end(), &file[at + 8], &file[at + 8 + len]);
        at += 12 + len;
    }
    return true;
}

// The IDAT stream inflated by `how`. The stream is read first, untimed by
// nothing: the file is in the page cache, as it is for every decoder here.
static int inflate_only(FILE* f, const char* how, unsigned long* sum) {
    std::vector<unsigned char> z;
    size_t raw_bytes = 0;
    if (!idat_stream(f, &z, &raw_bytes)) return fail("not a PNG file");
    if (strcmp(how, "isal") == 0) {
        // Streaming into 256 KiB at a time, as the fast road's ring.
        std::vector<unsigned char> out(256 * 1024);
        inflate_state state;
        isal_inflate_init(&state);
        state.crc_flag = ISAL_ZLIB;
        state.next_in = z.data();
        state.avail_in = static_cast<uint32_t>(z.size());
        size_t total = 0;
        while (state.block_state != ISAL_BLOCK_FINISH) {
            state.next_out = out.data();
            state.avail_out = static_cast<uint32_t>(out.size());
            if (isal_inflate(&state) != ISAL_DECOMP_OK) return fail("isal_inflate");
            size_t got = out.size() - state.avail_out;
            if (got == 0 && state.block_state != ISAL_BLOCK_FINISH) return fail("isal stalled");
            total += got;
            *sum += out[0];
        }
        *sum += total;
        return total == raw_bytes ? 0 : fail("isal: wrong size");
    }
    std::vector<unsigned char> out(raw_bytes);
    if (strcmp(how, "libdeflate") == 0) {
        libdeflate_decompressor* d = libdeflate_alloc_decompressor();
        size_t got = 0;
        if (libdeflate_zlib_decompress(d, z.data(), z.size(), out.data(), out.size(), &got) !=
            LIBDEFLATE_SUCCESS)
            return fail("libdeflate");
        libdeflate_free_decompressor(d);
    } else {
        uLongf got = out.size();
        if (uncompress(out.data(), &got, z.data(), z.size()) != Z_OK) return fail("zlib");
    }
    for (size_t i = 0; i < out.size(); i += 4096) *sum += out[i];
    return 0;
}

// The JPEG decoded with the library's default settings (islow DCT, fancy
// upsampling) into RGB rows, as many as the library gives at once.
static int decode_jpeg(FILE* f, unsigned long* sum) {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr error;
    cinfo.err = jpeg_std_error(&error);
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    if (cinfo.jpeg_color_space != JCS_GRAYSCALE) cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    size_t row_bytes = size_t{cinfo.output_width} * cinfo.output_components;
    int batch = cinfo.rec_outbuf_height;
    std::vector<unsigned char> rows(row_bytes * batch);
    std::vector<JSAMPROW> pointers(batch);
    for (int i = 0; i < batch; i++) pointers[i] = rows.data() + i * row_bytes;
    while (cinfo.output_scanline < cinfo.output_height) {
        JDIMENSION got = jpeg_read_scanlines(&cinfo, pointers.data(), batch);
        for (JDIMENSION i = 0; i < got; i++) *sum += pointers[i][0];
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 3)
        return fail("usage: png_decoders spng|libpng|isal|libdeflate|zlib in.png, or jpeg in.jpg");
    FILE* f = fopen(argv[2], "rb");
    if (!f) return fail("cannot open the input");
    unsigned long sum = 0;
    int status = strcmp(argv[1], "spng") == 0     ? decode_spng(f, &sum)
                 : strcmp(argv[1], "libpng") == 0 ? decode_libpng(f, &sum)
                 : strcmp(argv[1], "jpeg") == 0   ? decode_jpeg(f, &sum)
                                                  : inflate_only(f, argv[1], &sum);
    fclose(f);
    if (status == 0) printf("%lu\n", sum);
    return status;
}
