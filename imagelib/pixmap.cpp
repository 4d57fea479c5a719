// PPM, PGM and PBM input, raw and plain.
#include "imagelib.h"
#include "internal.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

// Read-ahead for the whole input: the header, plain numbers and raw rows
// all come through it, so no read is sized by what the header claims.
static const size_t INPUT_BUFFER_SIZE = 1 << 16;

// Plain sample values saturate here while they are scanned, so that any
// number of digits is read without overflow and still compares above any
// maxval.
static const uint32_t PLAIN_SAMPLE_CAP = 1u << 24;

// The byte stored just past the buffered bytes: neither a digit nor
// whitespace, so that the plain-number scanner stops there without a bound
// check of its own.
static const unsigned char INPUT_SENTINEL = 0;

struct Input {
    FILE* f;
    const unsigned char* p;
    const unsigned char* end; // *end is INPUT_SENTINEL
    unsigned char buf[INPUT_BUFFER_SIZE + 1];
};

static inline void set_end(Input* in, size_t have) {
    in->buf[have] = INPUT_SENTINEL;
    in->end = in->buf + have;
}

enum Format { PBM_PLAIN = 1, PGM_PLAIN, PPM_PLAIN, PBM_RAW, PGM_RAW, PPM_RAW };

static bool refill(Input* in) {
    size_t n = fread(in->buf, 1, INPUT_BUFFER_SIZE, in->f);
    if (n == 0 && ferror(in->f)) img_error("error reading input: %s", strerror(errno));
    in->p = in->buf;
    set_end(in, n);
    return n > 0;
}

// The next byte without consuming it, or EOF.
static inline int peek(Input* in) {
    if (in->p == in->end && !refill(in)) return EOF;
    return *in->p;
}

static inline bool is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

static inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Skips whitespace and '#' comments (to the end of their line). Returns the
// first other byte, not consumed, or EOF.
static inline int skip_blanks(Input* in) {
    for (;;) {
        int c = peek(in);
        if (is_space(c)) {
            in->p++;
        } else if (c == '#') {
            do {
                in->p++;
                c = peek(in);
            } while (c != EOF && c != '\n' && c != '\r');
        } else {
            return c;
        }
    }
}

// Makes at least `min` (<= INPUT_BUFFER_SIZE) bytes readable at in->p,
// keeping the unread ones. Returns false when the input ends first.
static bool buffer_at_least(Input* in, size_t min) {
    size_t have = static_cast<size_t>(in->end - in->p);
    if (have >= min) return true;
    memmove(in->buf, in->p, have);
    in->p = in->buf;
    while (have < min) {
        size_t n = fread(in->buf + have, 1, INPUT_BUFFER_SIZE - have, in->f);
        if (n == 0) {
            if (ferror(in->f)) img_error("error reading input: %s", strerror(errno));
            set_end(in, have);
            return false;
        }
        have += n;
    }
    set_end(in, have);
    return true;
}

// A decimal header field: at most INT_MAX, followed by whitespace, a
// comment or the end of the input.
static int read_header_number(Input* in, const char* what) {
    int c = skip_blanks(in);
    if (c == EOF) img_error("premature end of file in the image header, before the %s", what);
    if (c == '-' || c == '+') img_error("the %s in the image header has a sign", what);
    if (!is_digit(c)) img_error("the %s in the image header is not a number", what);
    int v = 0;
    while (is_digit(c = peek(in))) {
        int d = c - '0';
        if (v > (INT_MAX - d) / 10) img_error("the %s in the image header is too large", what);
        v = v * 10 + d;
        in->p++;
    }
    if (c != EOF && !is_space(c) && c != '#')
        img_error("the %s in the image header is not a number", what);
    return v;
}

static Format read_magic(Input* in) {
    bool whole = buffer_at_least(in, 2);
    if (in->p == in->end) img_error("the input is empty");
    if (!whole || in->p[0] != 'P' || in->p[1] < '1' || in->p[1] > '6')
        img_error("the input is not a PPM, PGM or PBM image (bad magic number)");
    Format format = static_cast<Format>(in->p[1] - '0');
    in->p += 2;
    return format;
}

[[noreturn]] static void truncated(int row) {
    img_error("premature end of file: the image data stops in row %d", row + 1);
}

[[noreturn]] static void above_maxval(int row) {
    img_error("a sample in row %d is above the image's maxval", row + 1);
}

static uint32_t scan_sample_slow(Input* in, int row);

// One plain sample: skips blanks, then reads digits. Values above
// PLAIN_SAMPLE_CAP saturate. The usual case, blanks and a number that both
// end inside the buffer, runs on the buffered bytes without a refill check;
// anything else (a comment, the buffer's end) takes the careful path from
// the same place.
static inline uint32_t scan_sample(Input* in, int row) {
    const unsigned char* p = in->p;
    while (is_space(*p)) p++;
    if (is_digit(*p)) {
        uint32_t v = 0;
        do {
            v = v * 10 + static_cast<uint32_t>(*p - '0');
            if (v > PLAIN_SAMPLE_CAP) v = PLAIN_SAMPLE_CAP;
            p++;
        } while (is_digit(*p));
        if (p != in->end) {
            in->p = p;
            return v;
        }
    }
    return scan_sample_slow(in, row);
}

static uint32_t scan_sample_slow(Input* in, int row) {
    int c = skip_blanks(in);
    if (c == EOF) truncated(row);
    if (!is_digit(c))
        img_error("row %d of the image data holds something other than a number", row + 1);
    uint32_t v = 0;
    do {
        v = v * 10 + static_cast<uint32_t>(c - '0');
        if (v > PLAIN_SAMPLE_CAP) v = PLAIN_SAMPLE_CAP;
        in->p++;
    } while (is_digit(c = peek(in)));
    return v;
}

static void read_plain_row(Input* in, Format format, Pixel* out, int cols, uint32_t maxval,
                           int row) {
    for (int x = 0; x < cols; x++) {
        Pixel px;
        if (format == PBM_PLAIN) {
            // Digits need no separation in a plain PBM: "0101" is four pixels.
            int c = skip_blanks(in);
            if (c == EOF) truncated(row);
            if (c != '0' && c != '1')
                img_error("row %d of the bitmap holds something other than 0 or 1", row + 1);
            in->p++;
            uint32_t v = c == '0' ? 1 : 0; // 1 is black
            px = {v, v, v};
        } else if (format == PGM_PLAIN) {
            uint32_t v = scan_sample(in, row);
            if (v > maxval) above_maxval(row);
            px = {v, v, v};
        } else {
            uint32_t r = scan_sample(in, row);
            uint32_t g = scan_sample(in, row);
            uint32_t b = scan_sample(in, row);
            if ((r > maxval) | (g > maxval) | (b > maxval)) above_maxval(row);
            px = {r, g, b};
        }
        out[x] = px;
    }
}

// Expands n pixels of raw PPM or PGM samples into `out`.
static void expand_raw(Format format, const unsigned char* bytes, Pixel* out, size_t n,
                       uint32_t maxval, int row) {
    uint32_t high = 0; // any sample above maxval, OR-ed to keep the loops branch-free
    bool wide = maxval > 255;
    if (format == PPM_RAW && maxval == 255) {
        // The common case: no sample can exceed the maxval; a plain widening
        // copy that the compiler vectorises.
        for (size_t x = 0; x < n; x++) out[x] = {bytes[3 * x], bytes[3 * x + 1], bytes[3 * x + 2]};
    } else if (format == PPM_RAW && !wide) {
        for (size_t x = 0; x < n; x++) {
            uint32_t r = bytes[3 * x], g = bytes[3 * x + 1], b = bytes[3 * x + 2];
            out[x] = {r, g, b};
            high |= (r > maxval) | (g > maxval) | (b > maxval);
        }
    } else if (format == PPM_RAW && maxval == IMG_MAXVAL_MAX) {
        // No 16-bit sample can exceed 65535: a widening copy without checks.
        for (size_t x = 0; x < n; x++) {
            const unsigned char* s = bytes + 6 * x;
            out[x] = {static_cast<uint32_t>(s[0] << 8 | s[1]),
                      static_cast<uint32_t>(s[2] << 8 | s[3]),
                      static_cast<uint32_t>(s[4] << 8 | s[5])};
        }
    } else if (format == PPM_RAW) {
        for (size_t x = 0; x < n; x++) {
            const unsigned char* s = bytes + 6 * x;
            uint32_t r = static_cast<uint32_t>(s[0] << 8 | s[1]);
            uint32_t g = static_cast<uint32_t>(s[2] << 8 | s[3]);
            uint32_t b = static_cast<uint32_t>(s[4] << 8 | s[5]);
            out[x] = {r, g, b};
            high |= (r > maxval) | (g > maxval) | (b > maxval);
        }
    } else if (!wide) {
        for (size_t x = 0; x < n; x++) {
            uint32_t v = bytes[x];
            out[x] = {v, v, v};
            high |= v > maxval;
        }
    } else {
        for (size_t x = 0; x < n; x++) {
            uint32_t v = static_cast<uint32_t>(bytes[2 * x] << 8 | bytes[2 * x + 1]);
            out[x] = {v, v, v};
            high |= v > maxval;
        }
    }
    if (high) above_maxval(row);
}

// Expands n pixels of PBM bits (first pixel in the top bit) into `out`.
static void expand_bits(const unsigned char* bytes, Pixel* out, size_t n) {
    for (size_t x = 0; x < n; x++) {
        uint32_t bit = (static_cast<uint32_t>(bytes[x >> 3]) >> (7 - (x & 7))) & 1u;
        uint32_t v = bit ^ 1u; // 1 is black
        out[x] = {v, v, v};
    }
}

// Reads one raw row into `out`, a buffer's worth at a time.
static void read_raw_row(Input* in, Format format, Pixel* out, int cols, uint32_t maxval, int row) {
    size_t ucols = static_cast<size_t>(cols);
    if (format == PBM_RAW) {
        // Whole bytes of eight pixels; the row's last byte is padded.
        for (size_t x = 0; x < ucols;) {
            if (!buffer_at_least(in, 1)) truncated(row);
            size_t bytes = static_cast<size_t>(in->end - in->p);
            size_t n = bytes < (ucols - x + 7) / 8 ? bytes * 8 : ucols - x;
            expand_bits(in->p, out + x, n);
            in->p += (n + 7) / 8;
            x += n;
        }
        return;
    }
    size_t unit = (format == PPM_RAW ? 3u : 1u) * (maxval > 255 ? 2u : 1u); // bytes per pixel
    for (size_t x = 0; x < ucols;) {
        if (!buffer_at_least(in, unit)) truncated(row);
        size_t avail = static_cast<size_t>(in->end - in->p) / unit;
        size_t n = avail < ucols - x ? avail : ucols - x;
        expand_raw(format, in->p, out + x, n, maxval, row);
        in->p += n * unit;
        x += n;
    }
}

// What the rows read needs from the header read: the header's fields and
// the input, with the bytes already buffered past the header.
struct PixmapReader {
    Format format;
    int cols, rows;
    uint32_t maxval;
    Input in;
};

PixmapReader* img_read_pixmap_header(FILE* stream, int* cols, int* rows, uint32_t* maxval) {
    return img_read_pixmap_header_after(stream, nullptr, 0, cols, rows, maxval);
}

PixmapReader* img_read_pixmap_header_after(FILE* stream, const unsigned char* prefix,
                                           size_t prefix_len, int* cols_out, int* rows_out,
                                           uint32_t* maxval_out) {
    if (prefix_len > INPUT_BUFFER_SIZE)
        img_error("internal error: a prefix longer than %d bytes",
                  static_cast<int>(INPUT_BUFFER_SIZE));
    PixmapReader* reader = static_cast<PixmapReader*>(lib_alloc_array(1, sizeof(PixmapReader)));
    if (!reader) img_error("out of memory for the input buffer");
    Input* in = &reader->in;
    in->f = stream;
    in->p = in->buf;
    if (prefix_len) memcpy(in->buf, prefix, prefix_len);
    set_end(in, prefix_len);

    Format format = read_magic(in);
    int cols = read_header_number(in, "width");
    int rows = read_header_number(in, "height");
    uint32_t maxval = 1;
    if (format != PBM_PLAIN && format != PBM_RAW) {
        int m = read_header_number(in, "maxval");
        if (m == 0) img_error("the maxval is 0; it must be 1 to 65535");
        if (m > static_cast<int>(IMG_MAXVAL_MAX))
            img_error("the maxval (%d) is above 65535, the largest a PPM file can hold", m);
        maxval = static_cast<uint32_t>(m);
    }
    // The choice of the library: an image with no pixels is refused, so that
    // no header-only or malformed file is ever written for it.
    if (cols == 0) img_error("the image has a width of 0");
    if (rows == 0) img_error("the image has a height of 0");

    if (format >= PBM_RAW) {
        // Exactly one whitespace byte separates the header from the raster.
        // A comment may come first, as after any other header field; the
        // line end that closes it is that byte.
        int c = peek(in);
        if (c == '#') {
            do {
                in->p++;
                c = peek(in);
            } while (c != EOF && c != '\n' && c != '\r');
        }
        if (c == EOF) truncated(0);
        if (!is_space(c)) img_error("the image header does not end in whitespace");
        in->p++;
    }
    reader->format = format;
    reader->cols = cols;
    reader->rows = rows;
    reader->maxval = maxval;
    *cols_out = cols;
    *rows_out = rows;
    *maxval_out = maxval;
    return reader;
}

PixelRows img_read_pixmap_rows(PixmapReader* reader) {
    if (!reader) img_error("internal error: no image header was read");
    Input* in = &reader->in;
    Format format = reader->format;
    int cols = reader->cols, rows = reader->rows;
    uint32_t maxval = reader->maxval;
    size_t ucols = static_cast<size_t>(cols), urows = static_cast<size_t>(rows);
    // Checked against the memory budget first, then reserved, not
    // committed: pages cost memory only once a row reaches them, so a
    // header that claims a huge image costs nothing until the file really
    // holds the pixels.
    size_t row_bytes;
    Pixel* block = static_cast<Pixel*>(img_reserve_pixels(cols, rows, sizeof(Pixel), &row_bytes));
    size_t block_bytes = row_bytes * urows;
    lib_prefault_start(block, block_bytes);
    bool raw = format >= PBM_RAW;
    for (int y = 0; y < rows; y++) {
        Pixel* out = block + static_cast<size_t>(y) * ucols;
        lib_prefault_progress(static_cast<size_t>(y) * ucols * sizeof(Pixel));
        if (raw)
            read_raw_row(in, format, out, cols, maxval, y);
        else
            read_plain_row(in, format, out, cols, maxval, y);
    }
    lib_prefault_stop();
    lib_free(reader);

    Pixel** row_ptrs = static_cast<Pixel**>(lib_alloc_array(urows, sizeof(Pixel*)));
    if (!row_ptrs) img_error("out of memory for an image of %d rows", rows);
    lib_keep(row_ptrs);
    for (size_t y = 0; y < urows; y++) row_ptrs[y] = block + y * ucols;
    return row_ptrs;
}

void img_free_pixmap_reader(PixmapReader* reader) { lib_free(reader); }

bool img_pixmap_streams(const PixmapReader* reader) {
    return reader->format == PPM_RAW && reader->maxval == 255;
}

void img_read_pixmap_samples(PixmapReader* reader,
                             void (*sink)(void* context, const unsigned char* row, int y),
                             void* context) {
    if (!reader || !img_pixmap_streams(reader))
        img_error("internal error: the image is not read as samples");
    Input* in = &reader->in;
    // cols is at most INT_MAX: 3 x cols fits a size_t.
    const size_t row_bytes = 3 * static_cast<size_t>(reader->cols);
    // A row that the read-ahead holds whole is handed on where it lies; one
    // that straddles a refill is gathered here first.
    unsigned char* gathered = nullptr;
    for (int y = 0; y < reader->rows; y++) {
        if (static_cast<size_t>(in->end - in->p) >= row_bytes) {
            sink(context, in->p, y);
            in->p += row_bytes;
            continue;
        }
        if (!gathered) {
            gathered = static_cast<unsigned char*>(lib_alloc_array(row_bytes, 1));
            if (!gathered) img_error("out of memory for a row of %d pixels", reader->cols);
        }
        for (size_t have = 0; have < row_bytes;) {
            if (in->p == in->end && !refill(in)) {
                lib_free(gathered);
                truncated(y);
            }
            size_t avail = static_cast<size_t>(in->end - in->p);
            size_t n = avail < row_bytes - have ? avail : row_bytes - have;
            memcpy(gathered + have, in->p, n);
            in->p += n;
            have += n;
        }
        sink(context, gathered, y);
    }
    lib_free(gathered);
    lib_free(reader);
}

PixelRows img_read_pixmap(FILE* stream, int* cols, int* rows, uint32_t* maxval) {
    return img_read_pixmap_rows(img_read_pixmap_header(stream, cols, rows, maxval));
}
