// TIFF input through libtiff: the first image of the file, in strips or
// tiles, its planes contiguous or separate, with any compression libtiff
// decodes (the G3 and G4 fax codes of 1-bit pages among them).
//
// Samples are taken as the file holds them wherever that keeps them
// exact: palette indices (1, 2, 4, 8 bits) with their palette, kept as
// indexed PNG's are; grey (1, 2, 4, 8, 16 bits, black or white at 0) and
// RGB (8, 16 bits), each with or without an alpha sample. 16-bit samples
// keep maxval 65535, as 16-bit PNG's do; 1-, 2- and 4-bit grey is scaled to
// 0..255 as PNG's is; palette entries are libtiff's 16-bit values >> 8, as
// Pillow and libtiff's own RGBA reader take them. Alpha (unassociated) is
// composited over the background as PNG's is. Everything else (YCbCr,
// JPEG-coded color, CMYK, Lab, floating point) goes through libtiff's RGBA
// reader, which converts it to 8-bit RGBA.
//
// libtiff seeks: the input is read whole into memory first. Its errors end
// the read with one line; its warnings (unknown tags and the like) are
// printed as notices only once the picture has been read, so that a
// refused file still gives its one line.
//
// libtiff is not linked: Debian's brings libzstd, liblzma, libLerc (and
// with it the C++ library), libjbig and libdeflate, whose loading cost
// every run about 3.7 ms, TIFF or not, and libjbig is under the GPL. It is
// opened with dlopen when the first TIFF is read, its functions looked up
// into `tiff`; a machine without it reads every other kind of file.
#include "input_internal.h"

#include <tiffio.h>

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

// libtiff's messages are short; longer ones are cut.
static const size_t MESSAGE_MAX = 200;
// Warnings kept for after the read; more are counted only.
static const int WARNINGS_KEPT = 3;

// Samples a pixel may have on the exact road: RGB and a few extra.
static const int SAMPLES_MAX = 8;

struct TiffReader {
    const unsigned char* data; // the whole file, kept until the process ends
    size_t length;
    uint64_t pos;
    bool truncated; // a read went past the end of the file
    TIFF* tif;
    int cols, rows;
    int bits, samples, photometric;
    bool separate, tiled, alpha, rgba_road;
    int palette_count;
    Pixel palette[PALETTE_SIZE];
    int planes;          // planes of raw rows: 1, or `samples` when separate
    size_t row_bytes;    // one plane's row
    unsigned char** raw; // planes x rows rows, plane by plane
    unsigned char* tile;
    unsigned char* bytes; // one row of unpacked samples
};

// The library the headers describe: a libtiff of another major version may
// differ in its functions' types (CMakeLists.txt checks the one found).
static const char* const TIFF_SONAME = "libtiff.so.6";

// Every libtiff function this reader calls, each a member of TiffLibrary of
// its own name and type.
#define TIFF_FUNCTIONS(X)                                                                          \
    X(TIFFClientOpen)                                                                              \
    X(TIFFClose)                                                                                   \
    X(TIFFSetErrorHandler)                                                                         \
    X(TIFFSetWarningHandler)                                                                       \
    X(TIFFGetField)                                                                                \
    X(TIFFGetFieldDefaulted)                                                                       \
    X(TIFFIsTiled)                                                                                 \
    X(TIFFRGBAImageOK)                                                                             \
    X(TIFFReadScanline)                                                                            \
    X(TIFFTileSize)                                                                                \
    X(TIFFTileRowSize)                                                                             \
    X(TIFFReadTile)                                                                                \
    X(TIFFReadRGBAImageOriented)

struct TiffLibrary {
#define TIFF_MEMBER(name) decltype(&::name) name;
    TIFF_FUNCTIONS(TIFF_MEMBER)
#undef TIFF_MEMBER
};

// Filled by load_tiff once, on the thread that reads the first TIFF (the
// caller's, as all of this reader runs), and never released: libtiff's
// globals stay visible to leak checkers until exit.
static TiffLibrary tiff;
static bool tiff_loaded = false;
// The library load_tiff opens: TIFF_SONAME unless a test says otherwise.
static const char* tiff_soname = TIFF_SONAME;

void input_set_tiff_library(const char* soname) {
    tiff_soname = soname ? soname : TIFF_SONAME;
    tiff_loaded = false;
}

// Opens libtiff and looks up its functions into `tiff`, unless done
// already. A library that is missing, or lacks one of them, is fatal with
// one line naming the library and the loader's reason.
static void load_tiff(void) {
    if (tiff_loaded) return;
    // RTLD_NOW: a missing function of libtiff's own dependencies shows
    // here, not halfway through a picture. RTLD_LOCAL: libtiff's names stay
    // out of the process's global scope.
    void* handle = dlopen(tiff_soname, RTLD_NOW | RTLD_LOCAL);
    bool found = handle != nullptr;
#define TIFF_LOOKUP(name)                                                                          \
    if (found) {                                                                                   \
        void* address = dlsym(handle, #name);                                                      \
        found = address != nullptr;                                                                \
        tiff.name = reinterpret_cast<decltype(tiff.name)>(address);                                \
    }
    TIFF_FUNCTIONS(TIFF_LOOKUP)
#undef TIFF_LOOKUP
    if (!found) {
        const char* why = dlerror();
        char reason[MESSAGE_MAX];
        snprintf(reason, sizeof reason, "%s", why ? why : "not found");
        if (handle) dlclose(handle);
        img_error("reading TIFF needs %s (Debian's libtiff6): %s", TIFF_SONAME, reason);
    }
    tiff_loaded = true;
}

// The last error libtiff reported, and the first warnings.
static char tiff_error[MESSAGE_MAX];
static char tiff_warnings[WARNINGS_KEPT][MESSAGE_MAX];
static int tiff_warning_count = 0;

static void on_tiff_error(const char*, const char* format, va_list args) {
    vsnprintf(tiff_error, sizeof tiff_error, format, args);
}

static void on_tiff_warning(const char*, const char* format, va_list args) {
    if (tiff_warning_count < WARNINGS_KEPT)
        vsnprintf(tiff_warnings[tiff_warning_count], MESSAGE_MAX, format, args);
    tiff_warning_count++;
}

static tmsize_t on_read(thandle_t handle, void* out, tmsize_t size) {
    TiffReader* r = static_cast<TiffReader*>(handle);
    if (size <= 0) return 0;
    uint64_t want = static_cast<uint64_t>(size);
    uint64_t left = r->pos < r->length ? r->length - r->pos : 0;
    uint64_t n = want < left ? want : left;
    if (n < want) r->truncated = true;
    if (n > 0) memcpy(out, r->data + r->pos, static_cast<size_t>(n));
    r->pos += n;
    return static_cast<tmsize_t>(n);
}

static tmsize_t on_write(thandle_t, void*, tmsize_t) { return 0; }

static toff_t on_seek(thandle_t handle, toff_t offset, int whence) {
    TiffReader* r = static_cast<TiffReader*>(handle);
    uint64_t base = whence == SEEK_CUR ? r->pos : whence == SEEK_END ? r->length : 0;
    r->pos = base + offset;
    return r->pos;
}

static int on_close(thandle_t) { return 0; }
static toff_t on_size(thandle_t handle) { return static_cast<TiffReader*>(handle)->length; }

static void release(TiffReader* r) {
    if (r->tif) tiff.TIFFClose(r->tif);
    img_free_row(r->tile);
    img_free_row(r->bytes);
    img_free_row(r);
}

// Ends the process with libtiff's message (or `message`), after releasing
// the decoder.
[[noreturn]] static void fail(TiffReader* r, const char* message) {
    char text[MESSAGE_MAX];
    snprintf(text, sizeof text, "%s",
             message         ? message
             : tiff_error[0] ? tiff_error
                             : "unreadable");
    bool truncated = r->truncated;
    release(r);
    input_failed("TIFF", truncated, text);
}

// Prints the warnings libtiff gave, once the picture is read.
static void print_warnings(void) {
    for (int i = 0; i < tiff_warning_count && i < WARNINGS_KEPT; i++)
        img_message("TIFF warning: %s", tiff_warnings[i]);
    if (tiff_warning_count > WARNINGS_KEPT)
        img_message("%d more TIFF warnings", tiff_warning_count - WARNINGS_KEPT);
}

static uint16_t field16(TIFF* tif, uint32_t tag) {
    uint16_t v = 0;
    tiff.TIFFGetFieldDefaulted(tif, tag, &v);
    return v;
}

TiffReader* read_tiff_header(InputSource* source, InputInfo* info) {
    load_tiff();
    TiffReader* r = static_cast<TiffReader*>(img_alloc_row(1, sizeof(TiffReader)));
    memset(r, 0, sizeof *r);
    r->data = source_read_all(source, "TIFF", &r->length);
    tiff_error[0] = '\0';
    tiff_warning_count = 0;
    tiff.TIFFSetErrorHandler(on_tiff_error);
    tiff.TIFFSetWarningHandler(on_tiff_warning);
    // "m": no memory mapping, so that every read comes through on_read and
    // a short file is told apart from a corrupt one.
    r->tif = tiff.TIFFClientOpen("input", "rm", r, on_read, on_write, on_seek, on_close, on_size,
                                 nullptr, nullptr);
    if (!r->tif) fail(r, nullptr);
    // libtiff reads past a cut in a tag's data with a warning and goes on
    // without the tag (a palette picture then reads as grey): a file cut
    // anywhere is refused instead.
    if (r->truncated) fail(r, nullptr);
    TIFF* tif = r->tif;
    uint32_t width = 0, height = 0;
    if (!tiff.TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || width == 0)
        fail(r, "no width, or a width of 0");
    if (!tiff.TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) || height == 0)
        fail(r, "no height, or a height of 0");
    if (width > INT32_MAX || height > INT32_MAX) fail(r, "a size beyond 2^31 - 1");
    r->cols = static_cast<int>(width);
    r->rows = static_cast<int>(height);
    r->bits = field16(tif, TIFFTAG_BITSPERSAMPLE);
    r->samples = field16(tif, TIFFTAG_SAMPLESPERPIXEL);
    r->separate = field16(tif, TIFFTAG_PLANARCONFIG) == PLANARCONFIG_SEPARATE;
    r->tiled = tiff.TIFFIsTiled(tif) != 0;
    uint16_t photometric = PHOTOMETRIC_MINISWHITE; // Pillow's choice when it is missing
    tiff.TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    r->photometric = photometric;
    uint16_t format = field16(tif, TIFFTAG_SAMPLEFORMAT);
    uint16_t extra_count = 0;
    uint16_t* extra = nullptr;
    tiff.TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
    uint16_t compression = field16(tif, TIFFTAG_COMPRESSION);

    // The exact road, or libtiff's RGBA reader.
    const int b = r->bits, spp = r->samples;
    const int colors = photometric == PHOTOMETRIC_RGB ? 3 : 1;
    bool uint_samples = format == SAMPLEFORMAT_UINT || format == SAMPLEFORMAT_VOID;
    bool alpha = spp > colors && extra_count > 0 && extra && extra[0] == EXTRASAMPLE_UNASSALPHA;
    bool exact = uint_samples && spp >= colors && spp <= SAMPLES_MAX &&
                 compression != COMPRESSION_OJPEG && compression != COMPRESSION_JPEG;
    switch (photometric) {
    case PHOTOMETRIC_PALETTE:
        exact = exact && spp == 1 && (b == 1 || b == 2 || b == 4 || b == 8);
        break;
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
        exact = exact && (b == 8 || b == 16 || (spp == 1 && (b == 1 || b == 2 || b == 4)));
        break;
    case PHOTOMETRIC_RGB:
        exact = exact && (b == 8 || b == 16);
        break;
    default:
        exact = false;
    }
    r->rgba_road = !exact;
    if (r->rgba_road) {
        char message[1024];
        if (!tiff.TIFFRGBAImageOK(tif, message)) fail(r, message);
        alpha = spp > colors && extra_count > 0 && extra &&
                (extra[0] == EXTRASAMPLE_UNASSALPHA || extra[0] == EXTRASAMPLE_ASSOCALPHA);
    }
    r->alpha = alpha;

    if (exact && photometric == PHOTOMETRIC_PALETTE) {
        uint16_t *red, *green, *blue;
        if (!tiff.TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue))
            fail(r, "a palette picture without its color map");
        r->palette_count = 1 << b;
        for (int i = 0; i < r->palette_count; i++)
            r->palette[i] = {static_cast<uint32_t>(red[i] >> 8),
                             static_cast<uint32_t>(green[i] >> 8),
                             static_cast<uint32_t>(blue[i] >> 8)};
    }
    info->cols = r->cols;
    info->rows = r->rows;
    info->maxval = exact && b == 16 ? IMG_MAXVAL_MAX : 255;
    info->has_alpha = alpha;
    info->palette_count = r->palette_count;
    for (int i = 0; i < r->palette_count; i++) {
        info->palette[i] = r->palette[i];
        info->palette_alpha[i] = 255;
    }
    return r;
}

// Every plane's rows as the file holds them, into r->raw: strips row by
// row, tiles cut into rows.
static void read_raw(TiffReader* r) {
    TIFF* tif = r->tif;
    const int spp = r->samples;
    r->planes = r->separate ? spp : 1;
    const int per_row = r->separate ? 1 : spp;
    // At most 2^31 - 1 columns x 8 samples x 16 bits: no overflow in 64 bits.
    uint64_t row_bits = uint64_t(r->cols) * uint64_t(per_row) * uint64_t(r->bits);
    uint64_t row_bytes = (row_bits + 7) / 8;
    if (row_bytes > INT32_MAX || int64_t(r->rows) * r->planes > INT32_MAX)
        fail(r, "a picture too large for this machine's memory");
    r->row_bytes = static_cast<size_t>(row_bytes);
    r->raw = img_alloc_byte_rows(static_cast<int>(row_bytes), r->rows * r->planes);
    if (!r->tiled) {
        for (int p = 0; p < r->planes; p++)
            for (int y = 0; y < r->rows; y++)
                if (tiff.TIFFReadScanline(tif, r->raw[p * r->rows + y], static_cast<uint32_t>(y),
                                          static_cast<uint16_t>(p)) < 0)
                    fail(r, nullptr);
        return;
    }
    uint32_t tile_w = 0, tile_h = 0;
    tiff.TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_w);
    tiff.TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_h);
    tmsize_t tile_bytes = tiff.TIFFTileSize(tif);
    tmsize_t tile_row = tiff.TIFFTileRowSize(tif);
    if (tile_w == 0 || tile_h == 0 || tile_bytes <= 0 || tile_row <= 0 || tile_bytes > INT32_MAX)
        fail(r, nullptr);
    r->tile = static_cast<unsigned char*>(img_alloc_row(static_cast<int>(tile_bytes), 1));
    // Tile widths are multiples of 16, so a tile starts on a whole byte.
    for (int p = 0; p < r->planes; p++)
        for (uint32_t ty = 0; ty < uint32_t(r->rows); ty += tile_h)
            for (uint32_t tx = 0; tx < uint32_t(r->cols); tx += tile_w) {
                if (tiff.TIFFReadTile(tif, r->tile, tx, ty, 0, static_cast<uint16_t>(p)) < 0)
                    fail(r, nullptr);
                size_t at =
                    static_cast<size_t>(uint64_t(tx) * uint64_t(per_row) * uint64_t(r->bits) / 8);
                size_t n =
                    r->row_bytes - at < size_t(tile_row) ? r->row_bytes - at : size_t(tile_row);
                for (uint32_t k = 0; k < tile_h && ty + k < uint32_t(r->rows); k++)
                    memcpy(r->raw[p * r->rows + int(ty + k)] + at,
                           r->tile + size_t(k) * size_t(tile_row), n);
            }
}

// Sample c of pixel x in row y, as the file holds it.
static inline uint32_t sample(const TiffReader* r, int y, int x, int c) {
    if (r->separate) {
        const unsigned char* row = r->raw[c * r->rows + y];
        return r->bits == 8 ? row[x] : reinterpret_cast<const uint16_t*>(row)[x];
    }
    const unsigned char* row = r->raw[y];
    size_t i = size_t(x) * size_t(r->samples) + size_t(c);
    return r->bits == 8 ? row[i] : reinterpret_cast<const uint16_t*>(row)[i];
}

// The picture through libtiff's RGBA reader, top row first.
static void read_rgba(TiffReader* r, PixelRows pixels, Pixel bg) {
    unsigned char** block = img_alloc_byte_rows(4 * r->cols, r->rows);
    uint32_t* raster = reinterpret_cast<uint32_t*>(block[0]);
    if (!tiff.TIFFReadRGBAImageOriented(r->tif, uint32_t(r->cols), uint32_t(r->rows), raster,
                                        ORIENTATION_TOPLEFT, 0))
        fail(r, nullptr);
    for (int y = 0; y < r->rows; y++) {
        const uint32_t* s = raster + size_t(y) * size_t(r->cols);
        for (int x = 0; x < r->cols; x++) {
            uint32_t p = s[x], a = r->alpha ? TIFFGetA(p) : 255;
            pixels[y][x] = {composite_8(TIFFGetR(p), a, bg.r), composite_8(TIFFGetG(p), a, bg.g),
                            composite_8(TIFFGetB(p), a, bg.b)};
        }
    }
}

PixelRows read_tiff_pixels(TiffReader* r, Pixel bg) {
    PixelRows pixels = img_alloc_pixel_rows(r->cols, r->rows);
    if (r->rgba_road) {
        read_rgba(r, pixels, bg);
        if (r->truncated) fail(r, nullptr);
        release(r);
        print_warnings();
        return pixels;
    }
    read_raw(r);
    if (r->truncated) fail(r, nullptr);
    const int cols = r->cols;
    const bool wide = r->bits == 16;
    if (wide) bg = {bg.r * 257, bg.g * 257, bg.b * 257};
    if (r->bits < 8) r->bytes = static_cast<unsigned char*>(img_alloc_row(cols, 1));
    const bool white0 = r->photometric == PHOTOMETRIC_MINISWHITE;
    const uint32_t max = wide ? 65535 : 255;
    for (int y = 0; y < r->rows; y++) {
        Pixel* out = pixels[y];
        if (r->bits < 8) {
            // Palette indices, or grey scaled to 0..255.
            unpack_samples(r->raw[y], cols, r->bits, r->bytes);
            const uint32_t top = (1u << r->bits) - 1, scale = 255 / top;
            for (int x = 0; x < cols; x++) {
                uint32_t v = r->bytes[x];
                if (r->palette_count) {
                    out[x] = r->palette[v];
                } else {
                    v = (white0 ? top - v : v) * scale;
                    out[x] = {v, v, v};
                }
            }
            continue;
        }
        for (int x = 0; x < cols; x++) {
            Pixel p;
            int colors = 1;
            if (r->palette_count) {
                p = r->palette[sample(r, y, x, 0)];
            } else if (r->photometric == PHOTOMETRIC_RGB) {
                p = {sample(r, y, x, 0), sample(r, y, x, 1), sample(r, y, x, 2)};
                colors = 3;
            } else {
                uint32_t v = sample(r, y, x, 0);
                if (white0) v = max - v;
                p = {v, v, v};
            }
            if (r->alpha) {
                uint32_t a = sample(r, y, x, colors);
                p = wide ? Pixel{composite_16(p.r, a, bg.r), composite_16(p.g, a, bg.g),
                                 composite_16(p.b, a, bg.b)}
                         : Pixel{composite_8(p.r, a, bg.r), composite_8(p.g, a, bg.g),
                                 composite_8(p.b, a, bg.b)};
            }
            out[x] = p;
        }
    }
    release(r);
    print_warnings();
    return pixels;
}

unsigned char** read_tiff_indices(TiffReader* r) {
    if (r->palette_count == 0) img_error("internal error: the TIFF file has no palette");
    read_raw(r);
    if (r->truncated) fail(r, nullptr);
    unsigned char** indices = r->raw;
    if (r->bits < 8) {
        indices = img_alloc_byte_rows(r->cols, r->rows);
        for (int y = 0; y < r->rows; y++) unpack_samples(r->raw[y], r->cols, r->bits, indices[y]);
    }
    release(r);
    print_warnings();
    return indices;
}

void close_tiff_reader(TiffReader* reader) { release(reader); }
