// Color reduction on the way to the color-mapped writer.
#include "reduction.h"

#include "input/input.h"
#include "palette/palette_file.h"
#include "pcx/pcx_writer.h"

#include <cstdlib>
#include <cstring>

// Rescales every sample to 0..255 in place: the reduction compares colors
// as the PCX file will hold them.
static void rescale_pixels(PixelRows pixels, int cols, int rows, uint32_t maxval) {
    if (maxval == PCX_MAXVAL) return;
    unsigned char* scale = pcx_rescale_table(maxval);
    for (int y = 0; y < rows; y++) {
        Pixel* row = pixels[y];
        for (int x = 0; x < cols; x++) row[x] = {scale[row[x].r], scale[row[x].g], scale[row[x].b]};
    }
    img_free_row(scale);
}

// Rows of indices in the pixel rows' own memory: a row of pixels is 12
// bytes a pixel, its indices one.
static unsigned char** index_rows(PixelRows pixels, int rows) {
    unsigned char** indices = static_cast<unsigned char**>(img_alloc_row(rows, sizeof(char*)));
    img_keep_row(indices);
    for (int y = 0; y < rows; y++) indices[y] = reinterpret_cast<unsigned char*>(pixels[y]);
    return indices;
}

// Maps every pixel onto `palette` as `dither` says.
static void map_indices(PixelRows pixels, int cols, int rows, const ReducePalette* palette,
                        ReduceDither dither, unsigned char* const* indices) {
    if (dither == REDUCE_DITHER_ORDERED)
        reduce_map_ordered(pixels, cols, rows, palette, indices);
    else
        reduce_map_indices(pixels, cols, rows, palette, dither == REDUCE_DITHER_FS, indices);
}

// Gives each fully transparent pixel the color of the pixel before it (in
// raster order; the first ones keep theirs): the background they were
// composited over then neither takes a place in a chosen palette nor
// bleeds into the opaque pixels' dithering. Their own index is set later.
static void fill_transparent(PixelRows pixels, int cols, int rows,
                             const unsigned char* const* mask) {
    const Pixel* last = nullptr;
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < cols; x++) {
            if (!mask[y][x])
                last = &pixels[y][x];
            else if (last)
                pixels[y][x] = *last;
        }
}

// Maps onto `palette` without entry t->index: the other entries' indices
// are kept; then the fully transparent pixels get t->index.
static void map_around(PixelRows pixels, int cols, int rows, const ReducePalette* palette,
                       ReduceDither dither, const TransparentIndex* t,
                       unsigned char* const* indices) {
    const int skip = t->index;
    ReducePalette rest;
    rest.count = 0;
    for (int i = 0; i < palette->count; i++)
        if (i != skip) rest.colors[rest.count++] = palette->colors[i];
    if (rest.count == 0)
        img_error("-transparent %d leaves no palette entry for the opaque pixels", skip);
    if (t->mask) fill_transparent(pixels, cols, rows, t->mask);
    map_indices(pixels, cols, rows, &rest, dither, indices);
    for (int y = 0; y < rows; y++) {
        unsigned char* row = indices[y];
        const unsigned char* clear = t->mask ? t->mask[y] : nullptr;
        for (int x = 0; x < cols; x++) {
            const int k = row[x];
            row[x] = static_cast<unsigned char>(clear && clear[x] ? skip : k + (k >= skip));
        }
    }
}

unsigned char** reduce_colors(PixelRows pixels, int cols, int rows, uint32_t maxval, int colors,
                              ReduceDither dither, const TransparentIndex* transparent,
                              ReducePalette* palette) {
    rescale_pixels(pixels, cols, rows, maxval);
    unsigned char** indices = index_rows(pixels, rows);
    if (transparent->index < 0) {
        reduce_choose_palette(pixels, cols, rows, colors, dither != REDUCE_DITHER_NONE, palette);
        map_indices(pixels, cols, rows, palette, dither, indices);
        return indices;
    }
    // The chosen colors, then the reserved entry put in between them.
    if (transparent->mask) fill_transparent(pixels, cols, rows, transparent->mask);
    ReducePalette chosen;
    reduce_choose_palette(pixels, cols, rows, colors - 1, dither != REDUCE_DITHER_NONE, &chosen);
    const int at = transparent->index;
    palette->count = colors;
    for (int i = 0, k = 0; i < colors; i++)
        palette->colors[i] = i == at            ? transparent->color
                             : k < chosen.count ? chosen.colors[k++]
                                                : Pixel{0, 0, 0};
    map_around(pixels, cols, rows, palette, dither, transparent, indices);
    return indices;
}

void apply_transparent_index(unsigned char** indices, int cols, int rows, const InputInfo* info,
                             Pixel background, int index) {
    const int count = info->palette_count;
    if (index >= count) img_error("-transparent value (%d) is beyond the input's palette", index);
    Pixel colors[PALETTE_SIZE];
    input_composite_palette(info, background, colors);
    unsigned char remap[PALETTE_SIZE];
    for (int i = 0; i < count; i++) {
        remap[i] = static_cast<unsigned char>(i);
        if (info->palette_alpha[i] == 0) {
            remap[i] = static_cast<unsigned char>(index);
        } else if (i == index || info->palette_alpha[i] < PCX_MAXVAL) {
            int64_t best = INT64_MAX;
            for (int j = 0; j < count; j++) {
                if (j == index) continue;
                const int64_t dr = int64_t{colors[i].r} - info->palette[j].r,
                              dg = int64_t{colors[i].g} - info->palette[j].g,
                              db = int64_t{colors[i].b} - info->palette[j].b;
                const int64_t d = dr * dr + dg * dg + db * db;
                if (d < best) best = d, remap[i] = static_cast<unsigned char>(j);
            }
            if (best == INT64_MAX)
                img_error("-transparent %d leaves no palette entry for the opaque pixels", index);
        }
    }
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < cols; x++) indices[y][x] = remap[indices[y][x]];
}

static_assert(PALETTE_PREFIX_BYTES <= INPUT_PREFIX_MAX, "the input reader takes the bytes back");
static_assert(INPUT_SIGNATURE_BYTES <= PALETTE_PREFIX_BYTES, "the prefix shows the signatures");

// A picture of at most this many pixels is a swatch: its pixels, in
// raster order, are the palette, repeats included.
static const int64_t SWATCH_PIXELS_MAX = PALETTE_SIZE;

// The palette of a map picture: an indexed picture's own palette; a
// swatch's pixels in raster order; else its distinct colors in order of
// first appearance. Samples are rescaled to 0..255 entry by entry, so that
// index i stays the picture's i-th color even where two become equal.
static void read_map_picture(FILE* f, const unsigned char* prefix, size_t n, Pixel background,
                             Pixel* colors, int* count) {
    InputInfo info;
    InputReader* reader = input_read_header_after(f, prefix, n, &info);
    if (info.palette_count > 0) {
        input_close_reader(reader);
        *count = info.palette_count;
        memcpy(colors, info.palette, sizeof(Pixel) * static_cast<size_t>(*count));
        return;
    }
    input_set_background(reader, background);
    PixelRows pixels = input_read_pixels(reader); // lives until the process ends
    if (static_cast<int64_t>(info.cols) * info.rows <= SWATCH_PIXELS_MAX) {
        *count = 0;
        for (int y = 0; y < info.rows; y++)
            for (int x = 0; x < info.cols; x++) colors[(*count)++] = pixels[y][x];
    } else {
        ColorHistogram distinct =
            img_list_colors(pixels, info.cols, info.rows, PALETTE_SIZE, count);
        if (!distinct)
            img_error("it has more than %d colors; a palette holds at most %d", PALETTE_SIZE,
                      PALETTE_SIZE);
        for (int i = 0; i < *count; i++) colors[i] = distinct[i].color;
        img_free_histogram(distinct);
    }
    for (int i = 0; i < *count; i++)
        colors[i] = {pcx_scale_sample(colors[i].r, info.maxval),
                     pcx_scale_sample(colors[i].g, info.maxval),
                     pcx_scale_sample(colors[i].b, info.maxval)};
}

// "-map file 'NAME'": what errors about the map file's contents begin with.
// It lives until the process ends, as the error context must.
static const char* map_file_context(const char* filespec) {
    static const char LEAD[] = "-map file '";
    size_t len = sizeof LEAD - 1 + strlen(filespec) + 2;
    char* context = static_cast<char*>(malloc(len));
    if (!context) img_error("out of memory naming the map file");
    img_keep_heap(context);
    snprintf(context, len, "%s%s'", LEAD, filespec);
    return context;
}

// Whether a map file of whose bytes `prefix` holds the first `n` (all of
// them when `whole`) is a picture: one with a picture's signature, but for
// a raw palette that starts like a PNM header and is none.
static bool map_file_is_picture(const unsigned char* prefix, size_t n, bool whole) {
    InputKind kind;
    if (!input_kind_of(prefix, n < INPUT_SIGNATURE_BYTES ? n : INPUT_SIGNATURE_BYTES, &kind))
        return false;
    // A PCX file's palette is read by the palette reader, which checks the
    // file's whole shape; a raw palette's bytes can read like a TGA header
    // (TGA has no signature), and a file of a raw palette's size is one.
    if (kind == INPUT_PCX) return false;
    if (kind == INPUT_TGA && whole && (n % 3 == 0 || n == ACT_WITH_COUNT_BYTES)) return false;
    return kind != INPUT_PNM || palette_file_is_picture(prefix, n, whole);
}

ColorHistogram read_map_palette(const char* filespec, Pixel background, PaletteBits bits,
                                int* count) {
    // The opening's own message names the file.
    img_set_error_context("-map file");
    FILE* f = img_open_input(filespec);
    img_set_error_context(map_file_context(filespec));
    // Enough of the file to see the whole of a small palette's shape.
    unsigned char prefix[PALETTE_PREFIX_BYTES];
    size_t n = img_read_bytes(f, prefix, sizeof prefix, "it");
    const bool whole = n < sizeof prefix;
    Pixel colors[PALETTE_SIZE];
    if (map_file_is_picture(prefix, n, whole)) {
        read_map_picture(f, prefix, n, background, colors, count);
        if (bits == PALETTE_BITS_6) palette_scale_6bit(colors, *count);
    } else {
        palette_read_file(f, prefix, n, palette_file_kind(prefix, n, whole), bits, colors, count);
    }
    img_close(f);
    img_set_error_context(nullptr);

    ColorHistogram palette =
        static_cast<ColorHistogram>(img_alloc_row(PALETTE_SIZE, sizeof(HistogramEntry)));
    for (int i = 0; i < *count; i++) palette[i] = {colors[i], 0};
    return palette;
}

ColorHistogram mono_palette(int* count) {
    Pixel black_white[2] = {{0, 0, 0}, {PCX_MAXVAL, PCX_MAXVAL, PCX_MAXVAL}};
    Pixel* row = black_white;
    return img_list_colors(&row, 2, 1, PALETTE_SIZE, count);
}

unsigned char** map_to_palette(PixelRows pixels, int cols, int rows, uint32_t maxval,
                               const ReducePalette* palette, ReduceDither dither,
                               const TransparentIndex* transparent) {
    rescale_pixels(pixels, cols, rows, maxval);
    unsigned char** indices = index_rows(pixels, rows);
    if (transparent->index < 0)
        map_indices(pixels, cols, rows, palette, dither, indices);
    else
        map_around(pixels, cols, rows, palette, dither, transparent, indices);
    return indices;
}
