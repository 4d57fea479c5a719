// Reading palette files.
#include "palette_file.h"

#include <cstring>

// A text palette of 256 entries, with a name on every line, stays far
// below this; a larger file is not a palette.
static const size_t TEXT_PALETTE_BYTES_MAX = size_t{1} << 20;

// A file of raw palettes in a row stays far below this too: a PLAYPAL of
// 14 palettes has 10,752 bytes. A stream without end (-map /dev/zero) is
// refused once it passes it.
static const size_t RAW_PALETTE_FILE_BYTES_MAX = size_t{1} << 20;

// read_whole's first room past the bytes already read: more than any
// palette file of 256 entries takes.
static const size_t READ_WHOLE_FIRST_BYTES = 16384;

// A RIFF .pal: "RIFF", the size of the rest, "PAL ", then chunks of a
// four-letter name and a size; the "data" chunk holds a version (0x0300),
// the count of entries and four bytes an entry (red, green, blue, flags).
static const size_t RIFF_HEADER_BYTES = 12;
static const size_t RIFF_CHUNK_HEADER_BYTES = 8;
static const size_t RIFF_DATA_HEADER_BYTES = 4;
static const size_t RIFF_ENTRY_BYTES = 4;

// The PCX header, and where its fields lie.
static const size_t PCX_HEADER_BYTES = 128;
static const size_t PCX_VERSION_AT = 1;
static const size_t PCX_ENCODING_AT = 2;
static const size_t PCX_BITS_AT = 3;
static const size_t PCX_WINDOW_AT = 4; // Xmin, Ymin, Xmax, Ymax: 16-bit each
static const size_t PCX_HEADER_PALETTE_AT = 16;
static const size_t PCX_PLANES_AT = 65;
static const size_t PCX_BYTES_PER_LINE_AT = 66;
static const unsigned char PCX_MANUFACTURER = 0x0A;
// A run-length pair stands for at most 63 bytes: no file is shorter than
// a 63rd of its raster. Nor longer than twice it: every byte, at worst,
// takes a pair.
static const int64_t PCX_RUN_MAX = 63;

// The 8-bit layout's palette: a marker byte, then 256 colors, at the end.
static const unsigned char PCX_TRAILER_MARKER = 0x0C;
static const size_t PCX_TRAILER_BYTES = 1 + RAW_PALETTE_BYTES;

static const char JASC_SIGNATURE[] = "JASC-PAL";
static const char GIMP_SIGNATURE[] = "GIMP Palette";

// The largest 6-bit VGA value, and 255 / 63 applied with rounding.
static const uint32_t VGA_SAMPLE_MAX = 63;

static bool is_riff_palette(const unsigned char* bytes, size_t n) {
    return n >= RIFF_HEADER_BYTES && memcmp(bytes, "RIFF", 4) == 0 &&
           memcmp(bytes + 8, "PAL ", 4) == 0;
}

static unsigned le16(const unsigned char* p) { return p[0] | unsigned{p[1]} << 8; }

static uint32_t le32(const unsigned char* p) {
    return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Whether a file of `size` bytes, all known, has the size of a raw
// palette or an .act.
static bool raw_palette_size(size_t size, bool whole) {
    return whole && size > 0 &&
           ((size % 3 == 0 && size <= RAW_PALETTE_BYTES) || size == ACT_WITH_COUNT_BYTES);
}

// Manufacturer 10, a version PCX has had (0, 2, 3, 4, 5), run-length
// encoding (1) or none (0), and a bit depth it has (1, 2, 4, 8): the first
// four bytes of a PCX file.
static bool pcx_signature(const unsigned char* b, size_t n) {
    return n >= 4 && b[0] == PCX_MANUFACTURER &&
           (b[PCX_VERSION_AT] == 0 || (b[PCX_VERSION_AT] >= 2 && b[PCX_VERSION_AT] <= 5)) &&
           b[PCX_ENCODING_AT] <= 1 &&
           (b[PCX_BITS_AT] == 1 || b[PCX_BITS_AT] == 2 || b[PCX_BITS_AT] == 4 ||
            b[PCX_BITS_AT] == 8);
}

// The bytes of a PCX raster, uncompressed, as its header gives them.
static int64_t pcx_raster_bytes(const unsigned char* h) {
    const int64_t rows = int64_t{le16(h + PCX_WINDOW_AT + 6)} - le16(h + PCX_WINDOW_AT + 2) + 1;
    return int64_t{le16(h + PCX_BYTES_PER_LINE_AT)} * h[PCX_PLANES_AT] * rows;
}

// What is wrong with the PCX header at `h` (128 bytes, past the signature)
// and, when `whole`, with a file of `size` bytes for it; nullptr when it
// holds together.
static const char* pcx_header_problem(const unsigned char* h, size_t size, bool whole) {
    const int bits = h[PCX_BITS_AT], planes = h[PCX_PLANES_AT];
    const unsigned xmin = le16(h + PCX_WINDOW_AT), ymin = le16(h + PCX_WINDOW_AT + 2);
    const unsigned xmax = le16(h + PCX_WINDOW_AT + 4), ymax = le16(h + PCX_WINDOW_AT + 6);
    if (xmax < xmin || ymax < ymin)
        return "its window's right or bottom edge lies before the left or top";
    // The layouts PCX has: bit planes of 1 bit, one plane of 2, 4 or 8
    // bits, three or four planes of 8 (RGB, RGBA).
    const bool layout = (bits == 1 && planes >= 1 && planes <= 4) ||
                        ((bits == 2 || bits == 4) && planes == 1) ||
                        (bits == 8 && (planes == 1 || planes == 3 || planes == 4));
    if (!layout) return "no PCX layout has its bits and planes";
    // Both at most 65536 x 8: no overflow.
    const int64_t line_bits = (int64_t{xmax} - xmin + 1) * bits;
    if (int64_t{le16(h + PCX_BYTES_PER_LINE_AT)} * 8 < line_bits)
        return "its bytes per line do not hold a line";
    if (!whole) return nullptr;
    const int64_t data = static_cast<int64_t>(size) - static_cast<int64_t>(PCX_HEADER_BYTES);
    const int64_t raster = pcx_raster_bytes(h);
    if (data < (h[PCX_ENCODING_AT] ? (raster + PCX_RUN_MAX - 1) / PCX_RUN_MAX : raster))
        return "the file is too short for its raster";
    return nullptr;
}

PaletteFileKind palette_file_kind(const unsigned char* prefix, size_t n, bool whole) {
    if (img_starts_with(prefix, n, JASC_SIGNATURE, strlen(JASC_SIGNATURE)))
        return PALETTE_FILE_JASC;
    if (img_starts_with(prefix, n, GIMP_SIGNATURE, strlen(GIMP_SIGNATURE)))
        return PALETTE_FILE_GIMP;
    if (is_riff_palette(prefix, n)) return PALETTE_FILE_RIFF;
    if (!pcx_signature(prefix, n)) return PALETTE_FILE_RAW;
    // A raw palette may start like a PCX file; the raw reading wins when
    // the header does not hold together and the size is a raw palette's.
    // Otherwise the PCX reader says what is wrong.
    const bool holds = n >= PCX_HEADER_BYTES && !pcx_header_problem(prefix, n, whole);
    if (holds && whole && prefix[PCX_BITS_AT] == 8 && prefix[PCX_PLANES_AT] == 1 &&
        (n < PCX_HEADER_BYTES + PCX_TRAILER_BYTES ||
         prefix[n - PCX_TRAILER_BYTES] != PCX_TRAILER_MARKER))
        return raw_palette_size(n, whole) ? PALETTE_FILE_RAW : PALETTE_FILE_PCX;
    if (holds) return PALETTE_FILE_PCX;
    return raw_palette_size(n, whole) || (!whole && n >= PCX_HEADER_BYTES) ? PALETTE_FILE_RAW
                                                                           : PALETTE_FILE_PCX;
}

static bool pnm_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Skips whitespace and '#' comments in [*p, end).
static void pnm_skip(const unsigned char** p, const unsigned char* end) {
    while (*p < end) {
        if (pnm_space(**p)) {
            (*p)++;
        } else if (**p == '#') {
            while (*p < end && **p != '\n' && **p != '\r') (*p)++;
        } else {
            break;
        }
    }
}

// The largest width, height or maxval read from a header: beyond it the
// header is not a picture's.
static const uint32_t PNM_NUMBER_MAX = 1u << 30;

// The outcome of reading a PNM header from bytes that may end early.
enum PnmHeader { PNM_HOLDS, PNM_BROKEN, PNM_UNFINISHED };

// Reads a decimal number at *p; PNM_UNFINISHED when the bytes end in it.
static PnmHeader pnm_number(const unsigned char** p, const unsigned char* end, uint32_t* value) {
    pnm_skip(p, end);
    if (*p == end) return PNM_UNFINISHED;
    const unsigned char* start = *p;
    uint32_t v = 0;
    while (*p < end && **p >= '0' && **p <= '9') {
        v = v * 10 + static_cast<uint32_t>(**p - '0');
        if (v > PNM_NUMBER_MAX) return PNM_BROKEN;
        (*p)++;
    }
    if (*p == start) return PNM_BROKEN;
    if (*p == end) return PNM_UNFINISHED;
    if (!pnm_space(**p) && **p != '#') return PNM_BROKEN;
    *value = v;
    return PNM_HOLDS;
}

// Whether the bytes hold a PNM header and, when `whole`, a raster for it.
static PnmHeader pnm_header(const unsigned char* b, size_t n, bool whole) {
    if (n < 3) return whole ? PNM_BROKEN : PNM_UNFINISHED;
    const int format = b[1] - '0';
    if (!pnm_space(b[2]) && b[2] != '#') return PNM_BROKEN;
    const unsigned char *p = b + 2, *end = b + n;
    const bool bitmap = format == 1 || format == 4;
    uint32_t number[3] = {0, 0, 1};
    for (int k = 0; k < (bitmap ? 2 : 3); k++) {
        PnmHeader h = pnm_number(&p, end, &number[k]);
        if (h != PNM_HOLDS) return h == PNM_UNFINISHED && whole ? PNM_BROKEN : h;
        if (number[k] == 0 || number[k] > (k == 2 ? IMG_MAXVAL_MAX : PNM_NUMBER_MAX))
            return PNM_BROKEN;
    }
    if (!whole) return PNM_HOLDS;
    p++; // the one whitespace byte before the raster
    const uint64_t pixels = uint64_t{number[0]} * number[1];
    const uint64_t rest = static_cast<uint64_t>(end - p);
    switch (format) {
    case 4:
        return (uint64_t{number[0]} + 7) / 8 * number[1] <= rest ? PNM_HOLDS : PNM_BROKEN;
    case 5:
    case 6:
        return pixels * (format == 6 ? 3 : 1) * (number[2] > 255 ? 2 : 1) <= rest ? PNM_HOLDS
                                                                                  : PNM_BROKEN;
    default:
        // Plain PNM is text: digits, whitespace and comments.
        for (; p < end; p++)
            if (*p > '~' || (*p < ' ' && !pnm_space(*p))) return PNM_BROKEN;
        return PNM_HOLDS;
    }
}

bool palette_file_is_picture(const unsigned char* prefix, size_t n, bool whole) {
    return pnm_header(prefix, n, whole) != PNM_BROKEN || !raw_palette_size(n, whole);
}

// Reads the rest of the stream, up to `cap` bytes, and returns how many
// it held; more than `cap` is fatal with `too_long`.
static size_t skip_to_end(FILE* stream, size_t cap, const char* too_long) {
    unsigned char chunk[1 << 14];
    size_t total = 0, got;
    while ((got = img_read_bytes(stream, chunk, sizeof chunk, "it")) > 0) {
        total += got;
        if (total > cap) img_error("%s", too_long);
    }
    return total;
}

// Entry i from three bytes at rgb + 3i.
static void take_rgb(const unsigned char* rgb, int count, Pixel* colors) {
    for (int i = 0; i < count; i++) colors[i] = {rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]};
}

// The notice for a text or RIFF palette of more entries than a palette
// holds.
static void first_256_notice(int entries) {
    img_message("the map file has %d entries; the first 256 are taken", entries);
}

// Raw palettes and .act files, told apart by their size. Sets *act for
// an .act.
static void read_raw(FILE* stream, const unsigned char* prefix, size_t n, Pixel* colors, int* count,
                     bool* act) {
    unsigned char bytes[ACT_WITH_COUNT_BYTES];
    size_t have = n < sizeof bytes ? n : sizeof bytes;
    memcpy(bytes, prefix, have);
    size_t size = n;
    if (n == PALETTE_PREFIX_BYTES)
        size += skip_to_end(stream, RAW_PALETTE_FILE_BYTES_MAX - n,
                            "more than 1 MiB without a signature: not a palette");
    *act = size == ACT_WITH_COUNT_BYTES;
    if (size == 0) img_error("it is empty");
    if (*act) {
        int used = bytes[RAW_PALETTE_BYTES] << 8 | bytes[RAW_PALETTE_BYTES + 1];
        if (used == 0) img_error("an empty palette: the .act file's count of colors is 0");
        if (used > PALETTE_SIZE)
            img_error("more than 256 entries: the .act file's count of colors is %d", used);
        take_rgb(bytes, used, colors);
        *count = used;
        return;
    }
    if (size < RAW_PALETTE_BYTES && size % 3 != 0)
        img_error("truncated: %d bytes without a signature, not a whole number of 3-byte colors",
                  static_cast<int>(size));
    if (size > RAW_PALETTE_BYTES && size % RAW_PALETTE_BYTES != 0)
        img_error("not a palette or a picture: it has no signature, and a raw palette is 3 bytes "
                  "a color up to 768, or a multiple of 768 bytes long (or 772 for an .act)");
    *count = size < RAW_PALETTE_BYTES ? static_cast<int>(size / 3) : PALETTE_SIZE;
    take_rgb(bytes, *count, colors);
}

// The palette of a PCX file: the trailing 256 colors of the 8-bit layout,
// else the header's, as many as the bits of a pixel address.
static void read_pcx(FILE* stream, const unsigned char* prefix, size_t n, Pixel* colors,
                     int* count) {
    if (n < PCX_HEADER_BYTES) img_error("truncated: a PCX file shorter than its 128-byte header");
    const unsigned char* header = prefix;
    const char* problem = pcx_header_problem(header, n, n < PALETTE_PREFIX_BYTES);
    if (problem) img_error("a PCX header that does not hold together: %s", problem);
    const int bits = header[PCX_BITS_AT], planes = header[PCX_PLANES_AT];
    if (bits == 8 && planes == 1) {
        // The palette is the file's last 769 bytes: keep the last ones
        // read. The file holds no more than its raster, every byte a pair
        // at worst, and the palette: a stream that goes on is refused.
        const int64_t most = static_cast<int64_t>(PCX_HEADER_BYTES + PCX_TRAILER_BYTES) +
                             2 * pcx_raster_bytes(header);
        unsigned char tail[2 * PCX_TRAILER_BYTES];
        size_t kept = n - PCX_HEADER_BYTES, got;
        static_assert(PALETTE_PREFIX_BYTES - PCX_HEADER_BYTES <= sizeof tail, "the tail holds it");
        memcpy(tail, prefix + PCX_HEADER_BYTES, kept);
        int64_t total = static_cast<int64_t>(n);
        while ((got = img_read_bytes(stream, tail + kept, sizeof tail - kept, "it")) > 0) {
            kept += got;
            total += static_cast<int64_t>(got);
            if (total > most) img_error("more bytes than a PCX file of its header's size can hold");
            if (kept == sizeof tail) {
                memmove(tail, tail + PCX_TRAILER_BYTES, PCX_TRAILER_BYTES);
                kept = PCX_TRAILER_BYTES;
            }
        }
        if (kept < PCX_TRAILER_BYTES || tail[kept - PCX_TRAILER_BYTES] != PCX_TRAILER_MARKER)
            img_error("truncated: an 8-bit PCX file without its 256-color palette at the end");
        take_rgb(tail + kept - RAW_PALETTE_BYTES, PALETTE_SIZE, colors);
        *count = PALETTE_SIZE;
        return;
    }
    const int depth = bits * planes;
    if (bits == 8) img_error("a %d-bit PCX file has no palette", depth);
    *count = 1 << depth; // at most the header's 16
    take_rgb(header + PCX_HEADER_PALETTE_AT, *count, colors);
}

// A text palette held whole, NUL-terminated, and the line being read.
struct TextPalette {
    const char* next; // the start of the next line
    int line;         // the number of the line last taken
};

// Takes the next line: [*begin, *end) without its line end. Returns false
// at the end of the text.
static bool next_line(TextPalette* text, const char** begin, const char** end) {
    if (*text->next == '\0') return false;
    const char* p = text->next;
    *begin = p;
    while (*p != '\0' && *p != '\n') p++;
    *end = p > *begin && p[-1] == '\r' ? p - 1 : p;
    text->next = *p == '\n' ? p + 1 : p;
    text->line++;
    return true;
}

static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

static const char* skip_blanks(const char* p, const char* end) {
    while (p < end && is_blank(*p)) p++;
    return p;
}

// A decimal number of at most 255 at *p (moved past it). Returns false,
// moving nothing, when no digit is there; a larger value is fatal.
static bool read_sample(const char** p, const char* end, int line, uint32_t* value) {
    const char* q = *p;
    uint32_t v = 0;
    while (q < end && *q >= '0' && *q <= '9') {
        v = v * 10 + static_cast<uint32_t>(*q - '0');
        if (v > 255) img_error("line %d: a value above 255", line);
        q++;
    }
    if (q == *p) return false;
    *p = q;
    *value = v;
    return true;
}

// "r g b" and what may follow it, on [p, end). Returns false when the line
// does not start so.
static bool read_color(const char* p, const char* end, int line, Pixel* color, const char** rest) {
    uint32_t rgb[3];
    for (int c = 0; c < 3; c++) {
        p = skip_blanks(p, end);
        if (!read_sample(&p, end, line, &rgb[c])) return false;
        if (p < end && !is_blank(*p)) return false;
    }
    *color = {rgb[0], rgb[1], rgb[2]};
    *rest = skip_blanks(p, end);
    return true;
}

[[noreturn]] static void malformed(int line, const char* what) {
    img_error("line %d: %s", line, what);
}

// Takes entry number *entries (from 0) when the palette has room for it;
// counts it either way.
static void add_entry(Pixel* colors, int* entries, const Pixel* color) {
    if (*entries < PALETTE_SIZE) colors[*entries] = *color;
    (*entries)++;
}

// JASC-PAL: the signature, a version line, the count, then one "r g b"
// line per entry. Sets *entries to the count, which may exceed 256.
static void read_jasc(TextPalette* text, Pixel* colors, int* entries) {
    const char *begin, *end, *rest;
    next_line(text, &begin, &end); // the signature
    if (!next_line(text, &begin, &end)) img_error("truncated: no version line after JASC-PAL");
    if (!next_line(text, &begin, &end)) img_error("truncated: no count of colors on line 3");
    const char* p = skip_blanks(begin, end);
    const char* digits = p;
    // A text of at most 1 MiB holds fewer lines than this: a larger count
    // is refused as more colors than follow.
    const int declared_max = static_cast<int>(TEXT_PALETTE_BYTES_MAX);
    int declared = 0; // saturates above declared_max
    for (; p < end && *p >= '0' && *p <= '9'; p++)
        if (declared <= declared_max) declared = declared * 10 + (*p - '0');
    if (p == digits || skip_blanks(p, end) != end)
        malformed(text->line, "the count of colors is not a number");
    if (declared == 0) img_error("an empty palette: line 3 counts 0 colors");
    *entries = 0;
    while (next_line(text, &begin, &end)) {
        if (skip_blanks(begin, end) == end) continue;
        if (*entries == declared) malformed(text->line, "more colors than the count on line 3");
        Pixel color;
        if (!read_color(begin, end, text->line, &color, &rest) || rest != end)
            malformed(text->line, "not a color of three numbers \"r g b\"");
        add_entry(colors, entries, &color);
    }
    if (declared > declared_max)
        img_error("truncated: line 3 counts more colors than 1 MiB of text holds");
    if (*entries < declared)
        img_error("truncated: line 3 counts %d colors, but fewer follow", declared);
}

// GIMP: the signature, then "Name:" and "Columns:" lines, # comments,
// blank lines and "r g b name" lines, the name optional.
static void read_gimp(TextPalette* text, Pixel* colors, int* entries) {
    const char *begin, *end, *rest;
    next_line(text, &begin, &end); // the signature
    *entries = 0;
    while (next_line(text, &begin, &end)) {
        const char* p = skip_blanks(begin, end);
        if (p == end || *p == '#') continue;
        if (end - p >= 5 && memcmp(p, "Name:", 5) == 0) continue;
        if (end - p >= 8 && memcmp(p, "Columns:", 8) == 0) continue;
        Pixel color;
        if (!read_color(p, end, text->line, &color, &rest))
            malformed(text->line, "not a color \"r g b\" with an optional name");
        add_entry(colors, entries, &color);
    }
    if (*entries == 0) img_error("an empty palette: no color after \"GIMP Palette\"");
}

// Reads the whole file, up to `cap` bytes, into a block of at least
// *size + 1 bytes (the caller releases it), NUL-terminated; sets *size.
// More is fatal.
static unsigned char* read_whole(FILE* stream, const unsigned char* prefix, size_t n, size_t cap,
                                 const char* too_long, size_t* size) {
    // The room grows by doubling from what a palette file needs: a block of
    // `cap` for every file, zeroed, cost the palette fuzz target most of
    // its time.
    size_t room = n + READ_WHOLE_FIRST_BYTES < cap ? n + READ_WHOLE_FIRST_BYTES : cap;
    unsigned char* bytes =
        static_cast<unsigned char*>(img_alloc_row(static_cast<int>(room) + 1, 1));
    memcpy(bytes, prefix, n);
    *size = n;
    for (;;) {
        *size += img_read_bytes(stream, bytes + *size, room - *size, "it");
        if (*size < room) break; // the end of the file
        if (room == cap) {
            if (fgetc(stream) != EOF) img_error("%s", too_long);
            break;
        }
        const size_t larger = room < cap / 2 ? 2 * room : cap;
        unsigned char* grown =
            static_cast<unsigned char*>(img_alloc_row(static_cast<int>(larger) + 1, 1));
        memcpy(grown, bytes, *size);
        img_free_row(bytes);
        bytes = grown;
        room = larger;
    }
    bytes[*size] = '\0';
    return bytes;
}

// Sets *entries to the text palette's count of entries, which may exceed
// 256; fills the first 256 at most.
static void read_text(FILE* stream, const unsigned char* prefix, size_t n, PaletteFileKind kind,
                      Pixel* colors, int* entries) {
    size_t size = 0;
    char* bytes =
        reinterpret_cast<char*>(read_whole(stream, prefix, n, TEXT_PALETTE_BYTES_MAX,
                                           "more than 1 MiB of text: not a palette", &size));
    if (memchr(bytes, '\0', size)) img_error("a NUL byte: not a text palette");
    TextPalette text = {bytes, 0};
    if (kind == PALETTE_FILE_JASC)
        read_jasc(&text, colors, entries);
    else
        read_gimp(&text, colors, entries);
    img_free_row(bytes);
}

// A RIFF .pal's entries; sets *entries to their count, which may exceed
// 256, and fills the first 256 at most.
static void read_riff(FILE* stream, const unsigned char* prefix, size_t n, Pixel* colors,
                      int* entries) {
    size_t size = 0;
    unsigned char* bytes = read_whole(stream, prefix, n, RAW_PALETTE_FILE_BYTES_MAX,
                                      "more than 1 MiB: not a RIFF palette", &size);
    // The chunks, each padded to an even size, until "data".
    size_t at = RIFF_HEADER_BYTES;
    for (;;) {
        // An odd chunk's pad byte may be the one the file lacks: at > size.
        if (at > size || size - at < RIFF_CHUNK_HEADER_BYTES)
            img_error("truncated: a RIFF palette without its \"data\" chunk");
        const uint32_t length = le32(bytes + at + 4);
        if (memcmp(bytes + at, "data", 4) == 0) break;
        if (length > size - at - RIFF_CHUNK_HEADER_BYTES)
            img_error("truncated: a RIFF palette's chunk runs past its end");
        at += RIFF_CHUNK_HEADER_BYTES + length + (length & 1);
    }
    at += RIFF_CHUNK_HEADER_BYTES;
    if (size - at < RIFF_DATA_HEADER_BYTES)
        img_error("truncated: a RIFF palette's \"data\" chunk without its count");
    const int declared = static_cast<int>(le16(bytes + at + 2));
    at += RIFF_DATA_HEADER_BYTES;
    if (declared == 0) img_error("an empty palette: the RIFF palette counts 0 colors");
    if (static_cast<size_t>(declared) > (size - at) / RIFF_ENTRY_BYTES)
        img_error("truncated: the RIFF palette counts %d colors, but fewer follow", declared);
    const int taken = declared < PALETTE_SIZE ? declared : PALETTE_SIZE;
    for (int i = 0; i < taken; i++) {
        const unsigned char* e = bytes + at + RIFF_ENTRY_BYTES * static_cast<size_t>(i);
        colors[i] = {e[0], e[1], e[2]};
    }
    *entries = declared;
    img_free_row(bytes);
}

void palette_scale_6bit(Pixel* colors, int count) {
    for (int i = 0; i < count; i++) {
        Pixel* c = &colors[i];
        if (c->r > VGA_SAMPLE_MAX || c->g > VGA_SAMPLE_MAX || c->b > VGA_SAMPLE_MAX)
            img_error("-palette-bits 6: entry %d has a value above 63", i);
        c->r = (c->r * 255 + VGA_SAMPLE_MAX / 2) / VGA_SAMPLE_MAX;
        c->g = (c->g * 255 + VGA_SAMPLE_MAX / 2) / VGA_SAMPLE_MAX;
        c->b = (c->b * 255 + VGA_SAMPLE_MAX / 2) / VGA_SAMPLE_MAX;
    }
}

// The largest sample of the colors.
static uint32_t largest_sample(const Pixel* colors, int count) {
    uint32_t most = 0;
    for (int i = 0; i < count; i++) {
        const Pixel& c = colors[i];
        most = c.r > most ? c.r : most;
        most = c.g > most ? c.g : most;
        most = c.b > most ? c.b : most;
    }
    return most;
}

void palette_read_file(FILE* stream, const unsigned char* prefix, size_t n, PaletteFileKind kind,
                       PaletteBits bits, Pixel* colors, int* count) {
    if (n > PALETTE_PREFIX_BYTES)
        img_error("internal error: a prefix of more than %d bytes",
                  static_cast<int>(PALETTE_PREFIX_BYTES));
    // Whether the kind is one that DOS tools write with 6-bit values.
    bool vga_kind = kind != PALETTE_FILE_GIMP && kind != PALETTE_FILE_PCX;
    int entries = 0;
    switch (kind) {
    case PALETTE_FILE_JASC:
    case PALETTE_FILE_GIMP:
        read_text(stream, prefix, n, kind, colors, &entries);
        break;
    case PALETTE_FILE_RIFF:
        read_riff(stream, prefix, n, colors, &entries);
        break;
    case PALETTE_FILE_PCX:
        read_pcx(stream, prefix, n, colors, &entries);
        break;
    case PALETTE_FILE_RAW: {
        bool act = false;
        read_raw(stream, prefix, n, colors, &entries, &act);
        vga_kind = !act; // Photoshop writes 8-bit values
        break;
    }
    }
    if (entries > PALETTE_SIZE) first_256_notice(entries);
    *count = entries < PALETTE_SIZE ? entries : PALETTE_SIZE;
    const uint32_t most = largest_sample(colors, *count);
    if (bits == PALETTE_BITS_6 ||
        (bits == PALETTE_BITS_GUESS && vga_kind && most > 0 && most <= VGA_SAMPLE_MAX)) {
        if (bits == PALETTE_BITS_GUESS)
            img_message("the map file's values are all %d or less: read as 6-bit VGA values "
                        "(-palette-bits 8 takes them as they are)",
                        static_cast<int>(VGA_SAMPLE_MAX));
        palette_scale_6bit(colors, *count);
    }
}
