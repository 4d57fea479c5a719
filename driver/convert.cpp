// The conversion driver and its 24-bit road.
#include "convert.h"

#include "input/input.h"
#include "output.h"
#include "pcx/pcx_writer.h"
#include "reduce/reduce.h"
#include "reduction.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#endif

// How the reduction notices name the mapping.
static const char DITHER_TEXT[] = "Floyd-Steinberg dithering";
static const char ORDERED_TEXT[] = "ordered dithering";
static const char NEAREST_TEXT[] = "nearest colors, no dithering";

// How the command line asks pixels to be mapped: -nodither wins.
static ReduceDither dither_of(const CommandLine* cmdline) {
    return cmdline->nodither ? REDUCE_DITHER_NONE : cmdline->dither;
}

static const char* dither_text(ReduceDither dither) {
    return dither == REDUCE_DITHER_NONE      ? NEAREST_TEXT
           : dither == REDUCE_DITHER_ORDERED ? ORDERED_TEXT
                                             : DITHER_TEXT;
}

// The command line's -transparent, with the mask of the pixels it takes.
static TransparentIndex transparent_index(const CommandLine* cmdline,
                                          const unsigned char* const* mask) {
    return {cmdline->transparent_given ? cmdline->transparent : -1, mask, cmdline->background};
}

// The widest maxval: 16-bit samples. Rescaling from it divides by 257,
// since 65535 = 255 x 257.
static const uint32_t WIDE_MAXVAL = 65535;

#if defined(__SSE2__)
// s / 257, truncated, is (s x 0xFF01) >> 24 for every s up to 65535.
static const int DIVIDE_257_FACTOR = 0xFF01;
static const int DIVIDE_257_SHIFT = 8; // after the 16 of the high product

// The image is read from memory once, by the split: its loads are asked for
// this many bytes ahead, about 170 pixels. The bench's 6 MP photographs'
// 24-bit road took 22.1 and 21.1 ms with it, 22.5 and 22.3 without (coffee
// and synthetic; medians of 60 alternating whole runs).
static const int SPLIT_PREFETCH_AHEAD = 2048;
#endif

// Splits the pixels of `row` into the three plane rows sixteen at a time,
// rescaling samples from 0..65535 when `wide`, else taking them as they are
// (all at most 255 then). Returns how many it split: a multiple of 16, at
// most n; the caller splits the rest. Returns 0 without SSE2.
static inline int split_blocks(const Pixel* row, int n, unsigned char* red, unsigned char* green,
                               unsigned char* blue, bool wide) {
    int x = 0;
#if defined(__SSE2__)
    // Each group of three vectors holds four pixels, whose samples the
    // shuffles gather by plane. The packs narrow four vectors of one plane
    // to 16 bytes: directly when the samples fit a byte; else through 16-bit
    // lanes (shifted up and back so that the signed pack keeps all 16 bits)
    // and the division.
    const int GROUP = 16;
    const __m128i factor = _mm_set1_epi16(static_cast<short>(DIVIDE_257_FACTOR));
    unsigned char* out[3] = {red, green, blue};
    for (; x + GROUP <= n; x += GROUP) {
        const char* ahead = reinterpret_cast<const char*>(row + x) + SPLIT_PREFETCH_AHEAD;
        for (int line = 0; line < 3; line++) _mm_prefetch(ahead + 64 * line, _MM_HINT_T0);
        __m128i planes[3][4];
        for (int q = 0; q < 4; q++) {
            const __m128i* p = reinterpret_cast<const __m128i*>(row + x + 4 * q);
            __m128 a = _mm_castsi128_ps(_mm_loadu_si128(p));
            __m128 b = _mm_castsi128_ps(_mm_loadu_si128(p + 1));
            __m128 c = _mm_castsi128_ps(_mm_loadu_si128(p + 2));
            // a = r0 g0 b0 r1, b = g1 b1 r2 g2, c = b2 r3 g3 b3
            __m128 t = _mm_shuffle_ps(b, c, _MM_SHUFFLE(1, 1, 2, 2)); // b2 b2 c1 c1
            __m128 w = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 1, 1)); // a1 a1 b0 b0
            __m128 u = _mm_shuffle_ps(b, c, _MM_SHUFFLE(2, 2, 3, 3)); // b3 b3 c2 c2
            __m128 v = _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 1, 2, 2)); // a2 a2 b1 b1
            planes[0][q] = _mm_castps_si128(_mm_shuffle_ps(a, t, _MM_SHUFFLE(2, 0, 3, 0)));
            planes[1][q] = _mm_castps_si128(_mm_shuffle_ps(w, u, _MM_SHUFFLE(2, 0, 2, 0)));
            planes[2][q] = _mm_castps_si128(_mm_shuffle_ps(v, c, _MM_SHUFFLE(3, 0, 2, 0)));
        }
        for (int c = 0; c < 3; c++) {
            __m128i* dst = reinterpret_cast<__m128i*>(out[c] + x);
            if (!wide) {
                __m128i lo = _mm_packs_epi32(planes[c][0], planes[c][1]);
                __m128i hi = _mm_packs_epi32(planes[c][2], planes[c][3]);
                _mm_storeu_si128(dst, _mm_packus_epi16(lo, hi));
                continue;
            }
            __m128i s16[2];
            for (int h = 0; h < 2; h++) {
                __m128i p0 = _mm_srai_epi32(_mm_slli_epi32(planes[c][2 * h], 16), 16);
                __m128i p1 = _mm_srai_epi32(_mm_slli_epi32(planes[c][2 * h + 1], 16), 16);
                __m128i product = _mm_mulhi_epu16(_mm_packs_epi32(p0, p1), factor);
                s16[h] = _mm_srli_epi16(product, DIVIDE_257_SHIFT);
            }
            _mm_storeu_si128(dst, _mm_packus_epi16(s16[0], s16[1]));
        }
    }
#else
    (void)row, (void)n, (void)red, (void)green, (void)blue, (void)wide;
#endif
    return x;
}

// Prints "maxval is not 255 - automatically rescaling colors" when the
// maxval is not 255; every road prints it after its own notices.
static void maxval_notice(uint32_t maxval) {
    if (maxval != PCX_MAXVAL)
        img_message("maxval is not %d - automatically rescaling colors",
                    static_cast<int>(PCX_MAXVAL));
}

// The default road's notices for a picture of more than 256 colors, after
// "computing colormap...".
static void too_many_colors_notices(void) {
    img_message("too many colors - writing a 24bit PCX file");
    img_message("if you want a non-24bit file,  a 'huecut %d'", PALETTE_SIZE);
}

// What the 24-bit road's line encoder reads: the image and, unless maxval
// is 255, the table of rescaled samples.
struct TruecolorLines {
    PixelRows pixels;
    int cols;
    uint32_t maxval;
    const unsigned char* scale; // nullptr at maxval 255
};

// Splits one row of pixels into its three plane rows at red, red + cols
// and red + 2 x cols, each sample rescaled to 0..255.
static inline void split_row(const TruecolorLines* image, const Pixel* row, unsigned char* red) {
    int cols = image->cols;
    uint32_t maxval = image->maxval;
    unsigned char* green = red + cols;
    unsigned char* blue = green + cols;
    int x = 0;
    if (maxval == PCX_MAXVAL || maxval == WIDE_MAXVAL)
        x = split_blocks(row, cols, red, green, blue, maxval == WIDE_MAXVAL);
    if (maxval == PCX_MAXVAL) {
        for (; x < cols; x++) {
            red[x] = static_cast<unsigned char>(row[x].r);
            green[x] = static_cast<unsigned char>(row[x].g);
            blue[x] = static_cast<unsigned char>(row[x].b);
        }
    } else {
        const unsigned char* scale = image->scale;
        for (; x < cols; x++) {
            red[x] = scale[row[x].r];
            green[x] = scale[row[x].g];
            blue[x] = scale[row[x].b];
        }
    }
}

// A PcxLineEncoder: scan lines [first, end) as three encoded planes each.
// `scratch` holds the three plane rows of one line.
static int64_t encode_truecolor_lines(const void* context, int first, int end, unsigned char* out,
                                      unsigned char* scratch) {
    const TruecolorLines* image = static_cast<const TruecolorLines*>(context);
    int64_t cols = image->cols;
    int64_t fill = 0;
    for (int y = first; y < end; y++) {
        split_row(image, image->pixels[y], scratch);
        for (int plane = 0; plane < 3; plane++)
            fill += pcx_encode_row(scratch + plane * cols, cols, out + fill);
    }
    return fill;
}

void write_truecolor_image(PixelRows pixels, int cols, int rows, uint32_t maxval, int xpos,
                           int ypos) {
    // Every sample lies in 0..maxval, so a table gives each one's rescaled
    // value. At maxval 255 the samples are copied and no table is needed.
    unsigned char* scale = maxval != PCX_MAXVAL ? pcx_rescale_table(maxval) : nullptr;
    TruecolorLines image = {pixels, cols, maxval, scale};
    write_pcx_header(stdout, cols, rows, 8, 3, nullptr, xpos, ypos);
    // Three planes of one byte per pixel; each encodes to at most twice its
    // length. cols is at most 65535: no overflow.
    int64_t line_bytes = 3 * static_cast<int64_t>(cols);
    write_pcx_lines(stdout, rows, 2 * line_bytes, line_bytes, encode_truecolor_lines, &image);
    img_free_row(scale);
}

// The 24-bit road for a picture read row by row (input_stream_rows): each
// scan line is encoded as soon as its row is decoded, on the other thread,
// and kept in memory; the file is written once the whole input is read, so
// that a refused file still writes nothing. While the picture may have 256
// colors or fewer, which the default road writes color-mapped, its rows are
// kept as pixels and its colors counted; at the 257th the kept rows are
// encoded and the others follow as they come. A picture whose colors fit
// is converted from its kept pixels as any other. The bytes are those of
// write_truecolor_image and convert_image.
struct StreamedLines {
    PixelRows pixels; // the rows kept while the colors may fit
    int cols, channels;
    // Decided: three planes; rows are encoded. Atomic: the commit reads it
    // on the other thread.
    std::atomic<bool> truecolor;
    std::atomic<bool> first_row_fits; // row 0 is kept, its colors at most 256
    int kept;                         // rows kept in `pixels`, not encoded
    int colors;                       // distinct colors seen in them
    // Their set, and each one's position in `listed`.
    struct ColorSlot {
        uint32_t key; // packed 0xRRGGBB, STREAM_SLOT_EMPTY when free
        int position;
    } * color_slots;
    ColorHistogram listed; // the colors as img_list_colors lists them, room for 256
    unsigned char* planes; // one scan line's three plane rows
    unsigned char* out;    // the encoded scan lines, back to back
    int64_t fill;          // bytes in `out`
    bool ssse3;            // the samples are split with SSSE3
};

// The color set holds 257 colors at most, in a table at most a quarter full.
static const int STREAM_SLOTS = 1024;
static const uint32_t STREAM_SLOT_EMPTY = 0xFFFFFFFF;

// Adds the colors of row `y`, kept in the pixels, to the set and to
// `listed` with their pixel counts; returns whether there are more than 256
// now. Neighbours repeat: one probe a run.
static bool count_row_colors(StreamedLines* s, int y) {
    const Pixel* row = s->pixels[y];
    for (int x = 0; x < s->cols;) {
        const Pixel* p = &row[x];
        int start = x;
        do x++;
        while (x < s->cols && img_same_color(&row[x], p));
        uint32_t key = p->r << 16 | p->g << 8 | p->b;
        uint32_t h = (key * 0x9E3779B1u) >> 22; // 10 bits: STREAM_SLOTS
        StreamedLines::ColorSlot* slots = s->color_slots;
        while (slots[h].key != STREAM_SLOT_EMPTY && slots[h].key != key)
            h = (h + 1) & (STREAM_SLOTS - 1);
        if (slots[h].key != key) {
            if (s->colors == PALETTE_SIZE) return true;
            slots[h] = {key, s->colors};
            s->listed[s->colors++] = {*p, 0};
        }
        s->listed[slots[h].position].value += x - start;
    }
    return false;
}

// Encodes the three plane rows of one scan line at s->planes onto `out`.
static void encode_planes(StreamedLines* s) {
    for (int plane = 0; plane < 3; plane++)
        s->fill += pcx_encode_row(s->planes + plane * int64_t{s->cols}, s->cols, s->out + s->fill);
}

#if defined(__x86_64__) || defined(__i386__)
// Splits 16 pixels of samples at a time into the three plane rows, with
// SSSE3's byte shuffles (the processor must have them: img_has_sse41);
// returns how many it split, a multiple of 16. Each plane's 16 bytes come
// from three loads of 48 bytes of samples.
__attribute__((target("ssse3"))) static int split_samples_ssse3(const unsigned char* row, int n,
                                                                unsigned char* red,
                                                                unsigned char* green,
                                                                unsigned char* blue) {
    const char Z = -1; // a lane the shuffle clears
    // For each plane, where its bytes lie in the first, second and third
    // 16 bytes of samples.
    const __m128i masks[3][3] = {
        {_mm_setr_epi8(0, 3, 6, 9, 12, 15, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z),
         _mm_setr_epi8(Z, Z, Z, Z, Z, Z, 2, 5, 8, 11, 14, Z, Z, Z, Z, Z),
         _mm_setr_epi8(Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, 1, 4, 7, 10, 13)},
        {_mm_setr_epi8(1, 4, 7, 10, 13, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z),
         _mm_setr_epi8(Z, Z, Z, Z, Z, 0, 3, 6, 9, 12, 15, Z, Z, Z, Z, Z),
         _mm_setr_epi8(Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, 2, 5, 8, 11, 14)},
        {_mm_setr_epi8(2, 5, 8, 11, 14, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z),
         _mm_setr_epi8(Z, Z, Z, Z, Z, 1, 4, 7, 10, 13, Z, Z, Z, Z, Z, Z),
         _mm_setr_epi8(Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, 0, 3, 6, 9, 12, 15)},
    };
    unsigned char* out[3] = {red, green, blue};
    int x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m128i* p = reinterpret_cast<const __m128i*>(row + 3 * x);
        __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1), c = _mm_loadu_si128(p + 2);
        for (int plane = 0; plane < 3; plane++) {
            __m128i v = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, masks[plane][0]),
                                                  _mm_shuffle_epi8(b, masks[plane][1])),
                                     _mm_shuffle_epi8(c, masks[plane][2]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out[plane] + x), v);
        }
    }
    return x;
}
#else
static int split_samples_ssse3(const unsigned char*, int, unsigned char*, unsigned char*,
                               unsigned char*) {
    return 0;
}
#endif

// Encodes one decoded row of samples as a scan line.
static void encode_samples(StreamedLines* s, const unsigned char* row) {
    int cols = s->cols;
    if (s->channels == 1) {
        // Three equal planes: encoded once, copied twice.
        int64_t length = pcx_encode_row(row, cols, s->out + s->fill);
        memcpy(s->out + s->fill + length, s->out + s->fill, static_cast<size_t>(length));
        memcpy(s->out + s->fill + 2 * length, s->out + s->fill, static_cast<size_t>(length));
        s->fill += 3 * length;
        return;
    }
    unsigned char* red = s->planes;
    unsigned char* green = red + cols;
    unsigned char* blue = green + cols;
    int x = s->ssse3 ? split_samples_ssse3(row, cols, red, green, blue) : 0;
    for (; x < cols; x++) {
        red[x] = row[3 * x];
        green[x] = row[3 * x + 1];
        blue[x] = row[3 * x + 2];
    }
    encode_planes(s);
}

// The InputRowSink of the streamed road.
static void stream_row(void* context, const unsigned char* row, int y) {
    StreamedLines* s = static_cast<StreamedLines*>(context);
    if (s->truecolor.load(std::memory_order_relaxed)) {
        encode_samples(s, row);
        return;
    }
    input_expand_row(row, s->channels, s->cols, s->pixels[y]);
    s->kept = y + 1;
    // A grey picture has 256 colors at most.
    if (s->channels == 1 || !count_row_colors(s, y)) {
        if (y == 0) s->first_row_fits.store(true, std::memory_order_release);
        return;
    }
    s->truecolor.store(true, std::memory_order_relaxed);
    TruecolorLines image = {s->pixels, s->cols, PCX_MAXVAL, nullptr};
    for (int k = 0; k < s->kept; k++) {
        split_row(&image, s->pixels[k], s->planes);
        encode_planes(s);
    }
}

// The InputRowsCommit of the streamed road: the rows' pixels, while they
// may be kept, once the first row showed that they may (a photograph has
// more than 256 colors in it). A commit that comes just before a later
// row's 257th color readies rows that stay unused: a few MiB at most.
static void stream_commit(void* context, int y0, int y1) {
    StreamedLines* s = static_cast<StreamedLines*>(context);
    if (!s->first_row_fits.load(std::memory_order_acquire) ||
        s->truecolor.load(std::memory_order_relaxed))
        return;
    img_commit_rows(s->pixels[y0],
                    static_cast<size_t>(y1 - y0) * static_cast<size_t>(s->cols) * sizeof(Pixel));
}

static void convert_listed(const CommandLine* cmdline, PixelRows pixels, int cols, int rows,
                           uint32_t maxval, const unsigned char* const* transparent_mask,
                           ColorHistogram listed, int listed_count);

// Whether the command line lets a picture read row by row take the
// streamed road: the default road or -24bit, nothing that needs the whole
// picture first.
static bool streams(const CommandLine* cmdline) {
    return !cmdline->map_filespec && !cmdline->mono && !cmdline->colors_given &&
           !cmdline->eight_bit && !cmdline->transparent_given;
}

// The streamed road: the picture from `reader` (input_streams_rows), then
// the whole PCX file on standard output.
static void convert_streamed(const CommandLine* cmdline, InputReader* reader, FILE* input,
                             const InputInfo* info) {
    int cols = info->cols, rows = info->rows;
    StreamedLines s;
    s.channels = input_row_channels(reader);
    s.pixels = input_reserve_pixels(reader);
    s.cols = cols;
    s.truecolor.store(cmdline->truecolor != 0, std::memory_order_relaxed);
    s.ssse3 = img_has_sse41();
    s.kept = 0;
    s.first_row_fits.store(false, std::memory_order_relaxed);
    s.colors = 0;
    s.color_slots = static_cast<StreamedLines::ColorSlot*>(
        img_alloc_row(STREAM_SLOTS, sizeof(StreamedLines::ColorSlot)));
    for (int i = 0; i < STREAM_SLOTS; i++) s.color_slots[i] = {STREAM_SLOT_EMPTY, 0};
    s.listed = img_alloc_histogram(PALETTE_SIZE);
    s.planes = static_cast<unsigned char*>(img_alloc_row(3, static_cast<size_t>(cols)));
    // A scan line encodes to at most twice its three planes, 6 bytes a
    // pixel; the last one may store PCX_ENCODE_SLACK bytes past its end,
    // within the extra rows. At most 65535 rows (check_pcx_dimensions):
    // no overflow.
    const int line_max = 6;
    int slack_rows = static_cast<int>(PCX_ENCODE_SLACK / (line_max * int64_t{cols})) + 1;
    size_t line_bytes;
    s.out = static_cast<unsigned char*>(
        img_reserve_pixels(cols, rows + slack_rows, line_max, &line_bytes));
    s.fill = 0;
    input_stream_rows(reader, stream_row, stream_commit, &s);
    img_close(input);
    img_free_row(s.color_slots);
    img_free_row(s.planes);
    if (!s.truecolor.load(std::memory_order_relaxed)) {
        // A grey picture's colors were not counted.
        if (s.channels == 1) {
            img_free_histogram(s.listed);
            s.listed = nullptr;
        }
        convert_listed(cmdline, s.pixels, cols, rows, info->maxval, nullptr, s.listed, s.colors);
        return;
    }
    img_free_histogram(s.listed);
    if (!cmdline->truecolor) {
        img_message("computing colormap...");
        too_many_colors_notices();
    }
    write_pcx_header(stdout, cols, rows, 8, 3, nullptr, cmdline->xpos, cmdline->ypos);
    size_t bytes = static_cast<size_t>(s.fill);
    if (fwrite(s.out, 1, bytes, stdout) != bytes) img_error("Error writing byte to output file.");
}

// What the command line asks of the color-mapped layouts, beyond the
// color count.
static PcxLayoutRequest layout_request(const CommandLine* cmdline, int colors) {
    return {cmdline->packed, cmdline->eight_bit, colors};
}

// -colors, for an image of more colors than it allows, and -8bit for an
// image of more than 256: reduces the image to `colors` colors and writes
// it in their layout, after the reduction notice and the maxval notice.
static void write_reduced_image(const CommandLine* cmdline, PixelRows pixels, int cols, int rows,
                                uint32_t maxval, int colors, const unsigned char* const* mask) {
    img_message("reducing to %d colors (%s)", colors, dither_text(dither_of(cmdline)));
    maxval_notice(maxval);
    ReducePalette palette;
    const TransparentIndex transparent = transparent_index(cmdline, mask);
    unsigned char** indices = reduce_colors(pixels, cols, rows, maxval, colors, dither_of(cmdline),
                                            &transparent, &palette);
    // The layout of N colors, whatever number the palette has: its entries
    // past them are black.
    const PcxLayoutRequest layout = layout_request(cmdline, colors);
    write_index_image(stdout, indices, cols, rows, palette.colors, palette.count, cmdline->xpos,
                      cmdline->ypos, &layout);
}

// -map and -mono: maps the image onto the fixed palette and writes it with
// exactly that palette, in its order, after the mapping notice and the
// maxval notice.
static void write_mapped_image(const CommandLine* cmdline, PixelRows pixels, int cols, int rows,
                               uint32_t maxval, const unsigned char* const* mask) {
    const char* how = dither_text(dither_of(cmdline));
    int count = 0;
    ColorHistogram colors;
    if (cmdline->mono) {
        colors = mono_palette(&count);
        img_message("mapping to black and white (%s)", how);
    } else {
        colors = read_map_palette(cmdline->map_filespec, cmdline->background,
                                  static_cast<PaletteBits>(cmdline->palette_bits), &count);
        if (cmdline->transparent_given && cmdline->transparent >= count)
            img_error("-transparent value (%d) is beyond the map file's palette",
                      cmdline->transparent);
        img_message(count == 1 ? "mapping to the %d color of the map file (%s)"
                               : "mapping to the %d colors of the map file (%s)",
                    count, how);
    }
    maxval_notice(maxval);
    ReducePalette palette;
    palette.count = count;
    for (int i = 0; i < count; i++) palette.colors[i] = colors[i].color;
    img_free_histogram(colors);
    const TransparentIndex transparent = transparent_index(cmdline, mask);
    unsigned char** indices =
        map_to_palette(pixels, cols, rows, maxval, &palette, dither_of(cmdline), &transparent);
    const PcxLayoutRequest layout = layout_request(cmdline, 0);
    write_index_image(stdout, indices, cols, rows, palette.colors, palette.count, cmdline->xpos,
                      cmdline->ypos, &layout);
}

// convert_image, with the picture's colors listed already, unless `listed`
// is nullptr: in order of first appearance with their pixel counts
// (img_list_colors), `listed_count` of them, at most 256; the histogram is
// taken over. Only for the default road (streams(), without -24bit), which
// uses it.
static void convert_listed(const CommandLine* cmdline, PixelRows pixels, int cols, int rows,
                           uint32_t maxval, const unsigned char* const* transparent_mask,
                           ColorHistogram listed, int listed_count) {
    if (cmdline->map_filespec || cmdline->mono) {
        write_mapped_image(cmdline, pixels, cols, rows, maxval, transparent_mask);
        return;
    }
    if (cmdline->transparent_given && !cmdline->colors_given)
        img_error("-transparent needs a palette: give -map or -colors, or an indexed PNG or GIF "
                  "whose palette is kept");
    // -8bit asks for a palette: an image of more colors is reduced as
    // -colors 256 would reduce it.
    const bool reduce = cmdline->colors_given || cmdline->eight_bit;
    const int colors = cmdline->colors_given ? cmdline->colors : PALETTE_SIZE;
    ColorHistogram histogram = nullptr;
    int count = 0;
    if (!cmdline->truecolor) {
        img_message("computing colormap...");
        if (listed) {
            img_black_first(listed, listed_count);
            histogram = listed;
            count = listed_count;
        } else {
            histogram = img_compute_histogram(pixels, cols, rows, PALETTE_SIZE, &count);
        }
        if (histogram) {
            img_message("%d colors found", count);
            // The transparent index is reserved even in a picture whose
            // colors fit.
            if (reduce &&
                (img_colors_with_black(histogram, count) > colors || cmdline->transparent_given)) {
                img_free_histogram(histogram);
                write_reduced_image(cmdline, pixels, cols, rows, maxval, colors, transparent_mask);
                return;
            }
        } else if (reduce) {
            img_message("more than %d colors found", PALETTE_SIZE);
            write_reduced_image(cmdline, pixels, cols, rows, maxval, colors, transparent_mask);
            return;
        } else {
            too_many_colors_notices();
        }
    }
    maxval_notice(maxval);

    if (!histogram) {
        write_truecolor_image(pixels, cols, rows, maxval, cmdline->xpos, cmdline->ypos);
    } else if (cmdline->eight_bit) {
        img_add_black(histogram, &count);
        const PcxLayoutRequest layout = layout_request(cmdline, 0);
        write_palette_image(stdout, pixels, cols, rows, maxval, cmdline->xpos, cmdline->ypos,
                            histogram, count, &layout);
    } else {
        write_colormapped_image(stdout, pixels, cols, rows, maxval, cmdline->xpos, cmdline->ypos,
                                histogram, count, cmdline->packed);
    }
}

void convert_image(const CommandLine* cmdline, PixelRows pixels, int cols, int rows,
                   uint32_t maxval, const unsigned char* const* transparent_mask) {
    convert_listed(cmdline, pixels, cols, rows, maxval, transparent_mask, nullptr, 0);
}

// Whether a picture is written with its own palette and indices: a
// palette-based one (an indexed PNG, a GIF), when no option asks for other
// colors (-colors, -map, -mono) or for three planes (-24bit).
static bool keeps_palette(const CommandLine* cmdline, const InputInfo* info) {
    return info->palette_count > 0 && !cmdline->colors_given && !cmdline->map_filespec &&
           !cmdline->mono && !cmdline->truecolor;
}

void pcxenc_main(int argc, char** argv) {
    img_init(&argc, argv);
    CommandLine cmdline;
    parse_command_line(argc, argv, &cmdline);
    // After the command line: -help and -version need no output buffer.
    start_output(cmdline.output_path, cmdline.force != 0);

    FILE* input = img_open_input(cmdline.input_filespec);
    // The size is checked before the raster is read: an image the header
    // cannot describe is refused before its pixels cost time and memory.
    InputInfo info;
    InputReader* reader = input_read_header(input, &info);
    check_pcx_dimensions(info.cols, info.rows);
    input_set_background(reader, cmdline.background);
    if (keeps_palette(&cmdline, &info)) {
        // The indexed road: the file's palette and every pixel's index, as
        // they stand. The notice comes once the whole input is read, so that
        // a refused file gives its one error line alone.
        unsigned char** indices = input_read_indices(reader); // lives until the process ends
        img_close(input);
        if (cmdline.transparent_given)
            apply_transparent_index(indices, info.cols, info.rows, &info, cmdline.background,
                                    cmdline.transparent);
        img_message("keeping the %d-entry palette of the input", info.palette_count);
        // -packed and -8bit choose the layout as for any palette.
        const PcxLayoutRequest layout = layout_request(&cmdline, 0);
        write_index_image(stdout, indices, info.cols, info.rows, info.palette, info.palette_count,
                          cmdline.xpos, cmdline.ypos, &layout);
        finish_output();
        exit(0);
    }
    if (input_streams_rows(reader) && streams(&cmdline)) {
        convert_streamed(&cmdline, reader, input, &info);
        finish_output();
        exit(0);
    }
    unsigned char** transparent_mask = nullptr;
    if (cmdline.transparent_given) input_want_transparency(reader, &transparent_mask);
    PixelRows pixels = input_read_pixels(reader); // lives until the process ends
    img_close(input);

    convert_image(&cmdline, pixels, info.cols, info.rows, info.maxval, transparent_mask);
    finish_output();
    exit(0);
}
