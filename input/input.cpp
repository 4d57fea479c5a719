// Telling the kind of input and handing it to its decoder.
#include "input.h"
#include "input_internal.h"

#include <cstring>

// The signatures, as the formats define them. PNG's eight bytes include a
// line ending of each kind and an end-of-file byte, so that a file mangled
// in transfer is not taken for one.
static const unsigned char PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
static const unsigned char GIF87_SIGNATURE[6] = {'G', 'I', 'F', '8', '7', 'a'};
static const unsigned char GIF89_SIGNATURE[6] = {'G', 'I', 'F', '8', '9', 'a'};
// Start of image, then the first marker's 0xFF.
static const unsigned char JPEG_SIGNATURE[3] = {0xFF, 0xD8, 0xFF};
static const unsigned char TIFF_LE_SIGNATURE[4] = {'I', 'I', 42, 0};
static const unsigned char TIFF_BE_SIGNATURE[4] = {'M', 'M', 0, 42};
static const unsigned char BIGTIFF_LE_SIGNATURE[4] = {'I', 'I', 43, 0};
static const unsigned char BIGTIFF_BE_SIGNATURE[4] = {'M', 'M', 0, 43};
static_assert(sizeof PNG_SIGNATURE <= INPUT_SIGNATURE_BYTES, "input_kind_of sees the signatures");

// A PCX header starts with the manufacturer byte 10, a version PCX has had
// (0, 2, 3, 4, 5), run-length encoding (1) or none (0) and a bit depth it
// has (1, 2, 4, 8); its planes (1 to 4) and bytes per line (not 0) follow
// at 65.
static bool is_pcx_header(const unsigned char* h, size_t n) {
    if (n < 4 || h[0] != 0x0A || h[1] == 1 || h[1] > 5 || h[2] > 1) return false;
    if (h[3] != 1 && h[3] != 2 && h[3] != 4 && h[3] != 8) return false;
    return n < 68 || (h[65] >= 1 && h[65] <= 4 && (h[66] | h[67]) != 0);
}

// A BMP file starts with "BM", and its bitmap header with its own size,
// one of the sizes its versions have had (OS/2 1.x and 2.x, Windows 3 to
// 5, and the Adobe variants of 3).
static bool is_bmp_header(const unsigned char* h, size_t n) {
    if (n < 2 || h[0] != 'B' || h[1] != 'M') return false;
    if (n < 18) return true;
    uint32_t size = le32_at(h + 14);
    return size == 12 || size == 16 || size == 40 || size == 52 || size == 56 || size == 64 ||
           size == 108 || size == 124;
}

// "RIFF", the chunk's length, "WEBP".
static bool is_webp_header(const unsigned char* h, size_t n) {
    return n >= 12 && memcmp(h, "RIFF", 4) == 0 && memcmp(h + 8, "WEBP", 4) == 0;
}

// Formats that are recognised but not read, by their signatures, for the
// message that names them.
struct KnownFormat {
    const char* name; // "an SVG file"
    size_t at;        // where the signature lies
    const char* signature;
    size_t length;
};
static const KnownFormat UNREAD_FORMATS[] = {
    {"a JPEG 2000 file", 0, "\0\0\0\x0CjP  \r\n\x87\n", 12},
    {"a JPEG 2000 codestream", 0, "\xFF\x4F\xFF\x51", 4},
    {"a JPEG XL file", 0, "\0\0\0\x0CJXL \r\n\x87\n", 12},
    {"a JPEG XL codestream", 0, "\xFF\x0A", 2},
    {"an AVIF file", 4, "ftypavif", 8},
    {"an AVIF file", 4, "ftypavis", 8},
    {"a HEIF file", 4, "ftypheic", 8},
    {"a HEIF file", 4, "ftypheix", 8},
    {"a HEIF file", 4, "ftypmif1", 8},
    {"a HEIF file", 4, "ftypmsf1", 8},
    {"a Photoshop (PSD) file", 0, "8BPS", 4},
    {"a QOI file", 0, "qoif", 4},
    {"an OpenEXR file", 0, "\x76\x2F\x31\x01", 4},
    {"a GIMP (XCF) file", 0, "gimp xcf", 8},
    {"a DirectDraw Surface (DDS) file", 0, "DDS ", 4},
    {"a Radiance HDR file", 0, "#?RADIANCE", 10},
    {"a Radiance HDR file", 0, "#?RGBE", 6},
    {"a farbfeld file", 0, "farbfeld", 8},
    {"an IFF ILBM file", 8, "ILBM", 4},
    {"a PAM file", 0, "P7\n", 3},
    {"a PDF file", 0, "%PDF", 4},
    {"a PostScript file", 0, "%!PS", 4},
    {"an XPM file", 0, "/* XPM */", 9},
};

// What to call a file with no signature of a picture pcxenc reads, or
// nullptr when it has none known either.
static const char* unread_format(const unsigned char* prefix, size_t n) {
    for (const KnownFormat& f : UNREAD_FORMATS)
        if (n >= f.at + f.length && memcmp(prefix + f.at, f.signature, f.length) == 0)
            return f.name;
    // Icons and cursors: 0, the type (1 or 2), and a count of at least one
    // image, which a TGA header of the same first bytes does not have.
    if (n >= 6 && prefix[0] == 0 && prefix[1] == 0 && (prefix[2] == 1 || prefix[2] == 2) &&
        prefix[3] == 0 && le16_at(prefix + 4) >= 1)
        return prefix[2] == 1 ? "a Windows icon (ICO) file" : "a Windows cursor (CUR) file";
    // SVG: "<svg", perhaps after a byte order mark, an XML declaration,
    // comments or a doctype, within the bytes seen.
    size_t start = n >= 3 && memcmp(prefix, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
    while (start < n && (prefix[start] == ' ' || prefix[start] == '\t' || prefix[start] == '\r' ||
                         prefix[start] == '\n'))
        start++;
    if (start < n && prefix[start] == '<')
        for (size_t i = start; i + 4 <= n; i++)
            if (memcmp(prefix + i, "<svg", 4) == 0) return "an SVG file";
    return nullptr;
}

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
    PcxReader* pcx;
    BmpReader* bmp;
    TgaReader* tga;
    TiffReader* tiff;
    WebpReader* webp;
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

// The decoder for a file that starts with `prefix`: PPM's reader for
// anything without the signature of another format, so that its messages
// say what is wrong with it.
static InputKind decoder_for(const unsigned char* prefix, size_t n) {
    if (img_starts_with(prefix, n, PNG_SIGNATURE, sizeof PNG_SIGNATURE)) return INPUT_PNG;
    if (img_starts_with(prefix, n, GIF87_SIGNATURE, sizeof GIF87_SIGNATURE) ||
        img_starts_with(prefix, n, GIF89_SIGNATURE, sizeof GIF89_SIGNATURE))
        return INPUT_GIF;
    if (img_starts_with(prefix, n, JPEG_SIGNATURE, sizeof JPEG_SIGNATURE)) return INPUT_JPEG;
    if (img_starts_with(prefix, n, TIFF_LE_SIGNATURE, 4) ||
        img_starts_with(prefix, n, TIFF_BE_SIGNATURE, 4) ||
        img_starts_with(prefix, n, BIGTIFF_LE_SIGNATURE, 4) ||
        img_starts_with(prefix, n, BIGTIFF_BE_SIGNATURE, 4))
        return INPUT_TIFF;
    if (is_webp_header(prefix, n)) return INPUT_WEBP;
    if (is_bmp_header(prefix, n)) return INPUT_BMP;
    if (is_pcx_header(prefix, n)) return INPUT_PCX;
    // TGA has no signature: last, and only where no other format's is.
    if (!unread_format(prefix, n) && is_tga_header(prefix, n)) return INPUT_TGA;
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
    size_t n = img_read_bytes(stream, prefix, INPUT_SIGNATURE_BYTES, "input");
    return input_read_header_after(stream, prefix, n, info);
}

InputReader* input_read_header_after(FILE* stream, const unsigned char* prefix, size_t n,
                                     InputInfo* info) {
    if (n > INPUT_PREFIX_MAX)
        img_error("internal error: a prefix of more than %d bytes",
                  static_cast<int>(INPUT_PREFIX_MAX));
    InputKind kind = decoder_for(prefix, n);
    const char* unread = kind == INPUT_PNM ? unread_format(prefix, n) : nullptr;
    if (unread)
        img_error("the input is %s; pcxenc reads PNG, GIF, JPEG, PPM/PGM/PBM, BMP, TGA, TIFF, "
                  "WebP and PCX",
                  unread);
    InputReader* reader = static_cast<InputReader*>(img_alloc_row(1, sizeof(InputReader)));
    memset(reader, 0, sizeof *reader);
    reader_in_use = reader;
    reader->background = INPUT_DEFAULT_BACKGROUND;
    InputSource* source = &reader->source;
    source->stream = stream;
    memcpy(source->prefix, prefix, n);
    source->prefix_len = n;
    reader->kind = kind;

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
    case INPUT_PCX:
        reader->pcx = read_pcx_header(source, info);
        break;
    case INPUT_BMP:
        reader->bmp = read_bmp_header(source, info);
        break;
    case INPUT_TGA:
        reader->tga = read_tga_header(source, info);
        break;
    case INPUT_TIFF:
        reader->tiff = read_tiff_header(source, info);
        break;
    case INPUT_WEBP:
        reader->webp = read_webp_header(source, info);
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
    case INPUT_PCX:
        pixels = read_pcx_pixels(reader->pcx, reader->background);
        break;
    case INPUT_BMP:
        pixels = read_bmp_pixels(reader->bmp, reader->background);
        break;
    case INPUT_TGA:
        pixels = read_tga_pixels(reader->tga, reader->background);
        break;
    case INPUT_TIFF:
        pixels = read_tiff_pixels(reader->tiff, reader->background);
        break;
    case INPUT_WEBP:
        pixels = read_webp_pixels(reader->webp, reader->background);
        break;
    }
    release_reader(reader);
    return pixels;
}

bool input_streams_rows(const InputReader* reader) {
    return reader->kind == INPUT_JPEG ||
           (reader->kind == INPUT_PNG && png_streams_rows(reader->png)) ||
           (reader->kind == INPUT_PNM && img_pixmap_streams(reader->pixmap));
}

static void check_streams(const InputReader* reader) {
    if (!input_streams_rows(reader)) img_error("internal error: the input is not read row by row");
}

int input_row_channels(const InputReader* reader) {
    check_streams(reader);
    if (reader->kind == INPUT_PNM) return 3;
    return reader->kind == INPUT_PNG ? png_row_channels(reader->png)
                                     : jpeg_row_channels(reader->jpeg);
}

PixelRows input_reserve_pixels(InputReader* reader) {
    check_streams(reader);
    if (reader->kind == INPUT_PNM) return img_alloc_pixel_rows(reader->cols, reader->rows);
    return reader->kind == INPUT_PNG ? reserve_png_pixels(reader->png)
                                     : reserve_jpeg_pixels(reader->jpeg);
}

void input_stream_rows(InputReader* reader, InputRowSink sink, InputRowsCommit commit,
                       void* context) {
    check_streams(reader);
    if (reader->kind == INPUT_PNM) {
        img_read_pixmap_samples(reader->pixmap, sink, context);
        reader->pixmap = nullptr;
    } else if (reader->kind == INPUT_PNG)
        stream_png_rows(reader->png, reader->background, sink, commit, context);
    else
        stream_jpeg_rows(reader->jpeg, sink, context);
    release_reader(reader);
}

void input_expand_row(const unsigned char* row, int channels, int n, Pixel* out) {
    if (channels == 1) {
        for (int x = 0; x < n; x++) out[x] = {row[x], row[x], row[x]};
    } else {
        for (int x = 0; x < n; x++) out[x] = {row[3 * x], row[3 * x + 1], row[3 * x + 2]};
    }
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
    case INPUT_PCX:
        indices = read_pcx_indices(reader->pcx);
        break;
    case INPUT_BMP:
        indices = read_bmp_indices(reader->bmp);
        break;
    case INPUT_TGA:
        indices = read_tga_indices(reader->tga);
        break;
    case INPUT_TIFF:
        indices = read_tiff_indices(reader->tiff);
        break;
    case INPUT_PNM:
    case INPUT_JPEG:
    case INPUT_WEBP:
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
    if (reader->pcx) close_pcx_reader(reader->pcx);
    if (reader->bmp) close_bmp_reader(reader->bmp);
    if (reader->tga) close_tga_reader(reader->tga);
    if (reader->tiff) close_tiff_reader(reader->tiff);
    if (reader->webp) close_webp_reader(reader->webp);
    release_reader(reader);
}
