// Reading palette files.
#include "palette_file.h"

#include <cstring>

// A text palette of 256 entries, with a name on every line, stays far
// below this; a larger file is not a palette.
static const size_t TEXT_PALETTE_BYTES_MAX = size_t{1} << 20;

static const char JASC_SIGNATURE[] = "JASC-PAL";
static const char GIMP_SIGNATURE[] = "GIMP Palette";

PaletteFileKind palette_file_kind(const unsigned char* prefix, size_t n) {
    if (img_starts_with(prefix, n, JASC_SIGNATURE, strlen(JASC_SIGNATURE)))
        return PALETTE_FILE_JASC;
    if (img_starts_with(prefix, n, GIMP_SIGNATURE, strlen(GIMP_SIGNATURE)))
        return PALETTE_FILE_GIMP;
    return PALETTE_FILE_RAW;
}

// Reads the rest of the stream and returns how many bytes it held.
static size_t skip_to_end(FILE* stream) {
    unsigned char chunk[1 << 14];
    size_t total = 0, got;
    while ((got = img_read_bytes(stream, chunk, sizeof chunk, "it")) > 0) total += got;
    return total;
}

// Entry i from three bytes at rgb + 3i.
static void take_rgb(const unsigned char* rgb, int count, Pixel* colors) {
    for (int i = 0; i < count; i++) colors[i] = {rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]};
}

// Raw palettes and .act files, told apart by their size.
static void read_raw(FILE* stream, const unsigned char* prefix, size_t n, Pixel* colors,
                     int* count) {
    unsigned char bytes[ACT_WITH_COUNT_BYTES];
    memcpy(bytes, prefix, n);
    size_t have = n + img_read_bytes(stream, bytes + n, sizeof bytes - n, "it");
    size_t size = have == sizeof bytes ? have + skip_to_end(stream) : have;
    if (size == 0) img_error("it is empty");
    if (size == ACT_WITH_COUNT_BYTES) {
        int used = bytes[RAW_PALETTE_BYTES] << 8 | bytes[RAW_PALETTE_BYTES + 1];
        if (used == 0) img_error("an empty palette: the .act file's count of colors is 0");
        if (used > PALETTE_SIZE)
            img_error("more than 256 entries: the .act file's count of colors is %d", used);
        take_rgb(bytes, used, colors);
        *count = used;
        return;
    }
    if (size < RAW_PALETTE_BYTES)
        img_error("truncated: %d bytes without a signature, where a raw palette has 768",
                  static_cast<int>(size));
    if (size % RAW_PALETTE_BYTES != 0)
        img_error("not a palette or a picture: it has no signature, and a raw palette is a "
                  "multiple of 768 bytes long (or 772 for an .act)");
    take_rgb(bytes, PALETTE_SIZE, colors);
    *count = PALETTE_SIZE;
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

static void add_entry(Pixel* colors, int* count, const Pixel* color) {
    if (*count == PALETTE_SIZE) img_error("more than 256 entries");
    colors[(*count)++] = *color;
}

// JASC-PAL: the signature, a version line, the count, then one "r g b"
// line per entry.
static void read_jasc(TextPalette* text, Pixel* colors, int* count) {
    const char *begin, *end, *rest;
    next_line(text, &begin, &end); // the signature
    if (!next_line(text, &begin, &end)) img_error("truncated: no version line after JASC-PAL");
    if (!next_line(text, &begin, &end)) img_error("truncated: no count of colors on line 3");
    const char* p = skip_blanks(begin, end);
    const char* digits = p;
    int declared = 0; // saturates above PALETTE_SIZE
    for (; p < end && *p >= '0' && *p <= '9'; p++)
        if (declared <= PALETTE_SIZE) declared = declared * 10 + (*p - '0');
    if (p == digits || skip_blanks(p, end) != end)
        malformed(text->line, "the count of colors is not a number");
    if (declared == 0) img_error("an empty palette: line 3 counts 0 colors");
    if (declared > PALETTE_SIZE) img_error("more than 256 entries: line 3 counts more colors");
    *count = 0;
    while (next_line(text, &begin, &end)) {
        if (skip_blanks(begin, end) == end) continue;
        if (*count == declared) malformed(text->line, "more colors than the count on line 3");
        Pixel color;
        if (!read_color(begin, end, text->line, &color, &rest) || rest != end)
            malformed(text->line, "not a color of three numbers \"r g b\"");
        colors[(*count)++] = color;
    }
    if (*count < declared)
        img_error("truncated: line 3 counts %d colors, but fewer follow", declared);
}

// GIMP: the signature, then "Name:" and "Columns:" lines, # comments,
// blank lines and "r g b name" lines, the name optional.
static void read_gimp(TextPalette* text, Pixel* colors, int* count) {
    const char *begin, *end, *rest;
    next_line(text, &begin, &end); // the signature
    *count = 0;
    while (next_line(text, &begin, &end)) {
        const char* p = skip_blanks(begin, end);
        if (p == end || *p == '#') continue;
        if (end - p >= 5 && memcmp(p, "Name:", 5) == 0) continue;
        if (end - p >= 8 && memcmp(p, "Columns:", 8) == 0) continue;
        Pixel color;
        if (!read_color(p, end, text->line, &color, &rest))
            malformed(text->line, "not a color \"r g b\" with an optional name");
        add_entry(colors, count, &color);
    }
    if (*count == 0) img_error("an empty palette: no color after \"GIMP Palette\"");
}

static void read_text(FILE* stream, const unsigned char* prefix, size_t n, PaletteFileKind kind,
                      Pixel* colors, int* count) {
    char* bytes =
        static_cast<char*>(img_alloc_row(static_cast<int>(TEXT_PALETTE_BYTES_MAX) + 1, 1));
    memcpy(bytes, prefix, n);
    size_t size = n + img_read_bytes(stream, bytes + n, TEXT_PALETTE_BYTES_MAX - n, "it");
    if (size == TEXT_PALETTE_BYTES_MAX && fgetc(stream) != EOF)
        img_error("more than 1 MiB of text: not a palette");
    bytes[size] = '\0';
    if (memchr(bytes, '\0', size)) img_error("a NUL byte: not a text palette");
    TextPalette text = {bytes, 0};
    if (kind == PALETTE_FILE_JASC)
        read_jasc(&text, colors, count);
    else
        read_gimp(&text, colors, count);
    img_free_row(bytes);
}

void palette_read_file(FILE* stream, const unsigned char* prefix, size_t n, PaletteFileKind kind,
                       Pixel* colors, int* count) {
    if (n > PALETTE_PREFIX_MAX)
        img_error("internal error: a prefix of more than %d bytes",
                  static_cast<int>(PALETTE_PREFIX_MAX));
    switch (kind) {
    case PALETTE_FILE_JASC:
    case PALETTE_FILE_GIMP:
        read_text(stream, prefix, n, kind, colors, count);
        return;
    case PALETTE_FILE_RAW:
        read_raw(stream, prefix, n, colors, count);
        return;
    }
}
