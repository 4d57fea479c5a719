// Choosing the palette: the orchestration of the stages, in order (see
// reduce/README.md for the pipeline and its terms).
//   1. The picture's own colors, when they fit, and nothing else.
//   2. The sample (palette_sample.cpp): its colors counted, beside the flat
//      pixels of its rows; the fine histogram made from those colors
//      (palette_fine.cpp), or from the sampled pixels when there were too
//      many colors to count.
//   3. Held colors: black with two colors, then the fills and the colors
//      that cover 2% of the picture (palette_fills.cpp), taken out of the
//      fine histogram. A grey picture then takes its best greys
//      (palette_grey.cpp) and goes to step 9. When the histogram's cells
//      are too few for the colors asked for (a narrow gamut), the sample's
//      colors themselves are listed instead of its cells.
//   4. The variance cut (palette_cut.cpp) for the other colors, refined by
//      k-means passes on the fine histogram (palette_kmeans.cpp).
//   5. Seeded details (palette_details.cpp): small far groups of pixels get
//      a color each, and the cut and k-means place the rest again.
//   6. Without dithering, swaps out of local minima for small palettes
//      (palette_kmeans.cpp).
//   7. K-means passes on the sample's colors, on places in steps of a level
//      (palette_passes.cpp, palette_neighbours.cpp), then the moves
//      (palette_moves.cpp), with dithering from 17 colors only; passes on
//      the sampled pixels instead when the colors were not counted.
//   8. Free colors snap to a color of the picture that holds three
//      quarters of their group (palette_fills.cpp); with dithering, the
//      other free colors spread away from their mean, then (from 12
//      colors) move to the means of the colors that dithering gives
//      them (dither_sums, map.cpp).
//   9. Unused colors and repeats dropped.
#include "palette_stages.h"

#include <cmath>

// Keeps an image's own colors when they fit (black counted in as the
// color-mapped layouts count it, with two colors); returns false when
// there are too many.
static bool take_exact_colors(PixelRows pixels, int cols, int rows, int max_colors,
                              ReducePalette* palette) {
    int count = 0;
    ColorHistogram histogram = img_compute_histogram(pixels, cols, rows, max_colors, &count);
    if (!histogram) return false;
    const bool black = max_colors < REDUCE_FREE_COLORS_MIN;
    if ((black ? img_colors_with_black(histogram, count) : count) > max_colors) {
        img_free_histogram(histogram);
        return false;
    }
    // Black joins only when there is room: count + 1 <= max_colors entries.
    if (black) img_add_black(histogram, &count);
    palette->count = count;
    for (int i = 0; i < count; i++) palette->colors[i] = histogram[i].color;
    img_free_histogram(histogram);
    return true;
}

// Error diffusion reproduces only the colors inside the palette's hull, and
// the refinement pulls the palette toward the middle of the image's colors:
// for a dithered picture the free colors (not black, nor a held fill) move
// away from their mean by 1 + DITHER_SPREAD / sqrt(n + 1), n the free
// colors in use. Measured on 18 photographs (blurred PSNR of the dithered
// result, mean over them), 0.3 against 0.4: +0.03 dB at 16 colors, +0.04
// dB at 256; 0.2 and 0.5 did worse at both. Not when the k-means passes
// worked on the sample's colors themselves (a narrow gamut, see
// FINE_CELLS_PER_COLOR_MIN): along a line the colors are close, the end
// ones went past 0 or 255 and merged (196 levels of 200 on a grey
// photograph), and the grey astronaut at 16 colors lost 0.6 dB of PSNR.
static const double DITHER_SPREAD = 0.3;

static void spread_for_dither(WorkPalette* palette) {
    const int count = palette->count, held = palette->held;
    double mean[3] = {0, 0, 0};
    int n = 0;
    for (int i = held; i < count; i++) {
        if (!palette->used[i]) continue;
        mean[0] += palette->red[i];
        mean[1] += palette->green[i];
        mean[2] += palette->blue[i];
        n++;
    }
    if (n < 2) return;
    const double factor = 1.0 + DITHER_SPREAD / std::sqrt(static_cast<double>(n + 1));
    int32_t* samples[3] = {palette->red, palette->green, palette->blue};
    for (int c = 0; c < 3; c++) {
        mean[c] /= n;
        for (int i = held; i < count; i++) {
            const double v = mean[c] + (samples[c][i] - mean[c]) * factor;
            samples[c][i] = v <= 0 ? 0 : v >= 255 ? 255 : static_cast<int32_t>(v + 0.5);
        }
    }
}

// The spread's rounding and its bounds at 0 and 255 can bring a color onto
// another, spread or snapped, and the palette then loses one: a free color
// in use, not snapped, that repeats another color in use goes back to
// where it was before the spread (`before`), until none does (each goes
// back once at most). Seen on a sepia photograph at 200 colors with the
// moves: 199 colors.
static void undo_spread_repeats(const WorkPalette* before, const bool* snapped,
                                WorkPalette* palette) {
    const int count = palette->count;
    auto in_use = [palette](int i) { return i < palette->held || palette->used[i]; };
    for (bool again = true; again;) {
        again = false;
        for (int i = palette->held; i < count; i++) {
            if (!palette->used[i] || snapped[i]) continue;
            const bool moved = palette->red[i] != before->red[i] ||
                               palette->green[i] != before->green[i] ||
                               palette->blue[i] != before->blue[i];
            for (int j = 0; j < count && moved; j++) {
                if (j == i || !in_use(j) || palette->red[j] != palette->red[i] ||
                    palette->green[j] != palette->green[i] || palette->blue[j] != palette->blue[i])
                    continue;
                palette->red[i] = before->red[i];
                palette->green[i] = before->green[i];
                palette->blue[i] = before->blue[i];
                again = true;
                break;
            }
        }
    }
}

// With dithering, the colors each pixel takes are those nearest to the
// pixel plus the error it inherits, a wider spread than the picture's own
// colors, which the passes placed the palette on. From DITHER_ROUNDS_MIN
// colors up, DITHER_ROUNDS rounds of a k-means step in that domain follow
// the spread: rows of the picture are dithered onto the palette
// (dither_sums) and each free color that is not snapped moves to the mean
// of the dithered colors that took it, smooth pixels weighing more.
// Measured on the 18
// training photographs against pngquant --speed 1 (butteraugli 3-norm,
// SSIMULACRA means; pngquant 5.555, 0.1635 at 16 colors, 1.355, 0.0293 at
// 256): without the rounds 5.456, 0.1382 and 1.212, 0.0257; one round
// (pixels counted alike) 5.532, 0.1320 and 1.162, 0.0251; two 5.423,
// 0.1321 and 1.142, 0.0249; three 5.431, 0.1305 and 1.140, 0.0247; two
// with smooth pixels weighing more 5.372, 0.1308 and 1.137, 0.0244 on
// every row, 5.364, 0.1316 and 1.141, 0.0244 on dither_sums's rows.
// Moving halfway, or leaving out the spread, measured worse. On the 13
// hold-out photographs (never tuned on) the rounds held at 256 colors
// (0.949, 0.0195 before, 0.921, 0.0189 after) but not at 16 (4.741, 0.1248
// before, 4.746, 0.1179 after, the worst photograph 27% behind pngquant
// instead of 22%), so they were made above 16 colors only. Those figures
// are of the diffusion in samples; with the diffusion in light (map.cpp),
// the 18 training photographs at 16 colors: 5.101, the worst +7.0%,
// SSIMULACRA better on 16 without the rounds, 4.959, +2.9%, 18 with them;
// hence from 12 colors, where the diffusion works in light. Sizes from 17
// to 255 were not measured.
// Not on a list of the sample's colors (a narrow gamut), as the spread:
// colors close along a line went to the same mean and merged (199 levels
// of 200 on a sepia ramp).
static const int DITHER_ROUNDS = 2;
static const int DITHER_ROUNDS_MIN = 12;

static void dither_refine(PixelRows pixels, int cols, int rows, const bool* snapped,
                          WorkPalette* palette) {
    for (int round = 0; round < DITHER_ROUNDS; round++) {
        // The colors the mapping will get: the held ones and those in use.
        int32_t red[PALETTE_SIZE], green[PALETTE_SIZE], blue[PALETTE_SIZE];
        int slot[PALETTE_SIZE];
        int n = 0;
        for (int i = 0; i < palette->count; i++) {
            slot[i] = -1;
            if (i >= palette->held && !palette->used[i]) continue;
            slot[i] = n;
            red[n] = palette->red[i];
            green[n] = palette->green[i];
            blue[n] = palette->blue[i];
            n++;
        }
        int64_t sums[PALETTE_SIZE][4] = {};
        dither_sums(pixels, cols, rows, red, green, blue, n, sums);
        int32_t* samples[3] = {palette->red, palette->green, palette->blue};
        for (int i = palette->held; i < palette->count; i++) {
            if (slot[i] < 0 || snapped[i] || sums[slot[i]][0] == 0) continue;
            const int64_t* s = sums[slot[i]];
            for (int c = 0; c < 3; c++)
                samples[c][i] = static_cast<int32_t>((s[c + 1] + s[0] / 2) / s[0]);
        }
    }
}

// The palette: the working palette's colors but those unused and the
// repeats; black stays whatever it serves, and so do the fills and
// details.
static void keep_used(const WorkPalette* work, ReducePalette* palette) {
    palette->count = 0;
    for (int i = 0; i < work->count; i++) {
        if (i >= work->held && !work->used[i]) continue;
        const Pixel c = {static_cast<uint32_t>(work->red[i]), static_cast<uint32_t>(work->green[i]),
                         static_cast<uint32_t>(work->blue[i])};
        bool seen = false;
        for (int k = 0; k < palette->count && !seen; k++)
            seen = img_same_color(&palette->colors[k], &c);
        if (!seen) palette->colors[palette->count++] = c;
    }
}

void reduce_choose_palette(PixelRows pixels, int cols, int rows, int max_colors, bool dither,
                           ReducePalette* palette) {
    if (max_colors < REDUCE_COLORS_MIN || max_colors > PALETTE_SIZE)
        img_error("%d colors asked for; the number must be from %d to %d", max_colors,
                  REDUCE_COLORS_MIN, PALETTE_SIZE);
    if (take_exact_colors(pixels, cols, rows, max_colors, palette)) return;

    // The sample's colors and the fills' flat pixels, counted side by side;
    // then the fine histogram.
    int first, row_step;
    sample_rows(cols, rows, &first, &row_step);
    FlatTable* flats[2] = {fills_new_table(), fills_new_table()};
    SampleColors* colors = sample_scan(pixels, cols, rows, flats);
    FineCell* fine_cells = fine_from_sample(colors);
    if (colors->used < 0) fine_count_rows(pixels, cols, rows, first, row_step, fine_cells);

    // Held colors first: black with two colors, then the fills (as many as
    // there is room for), then the picture's own colors (when all fit).
    // The cut and k-means place the rest.
    WorkPalette palette_work = {};
    WorkPalette* work = &palette_work;
    work->red[0] = work->green[0] = work->blue[0] = 0;
    work->count = work->held = work->kept = max_colors < REDUCE_FREE_COLORS_MIN ? 1 : 0;
    fills_hold(flats, cols, rows, first, row_step, max_colors, fine_cells, work);
    own_colors_hold(colors, max_colors, fine_cells, work);
    if (grey_optimum(colors, max_colors, work)) {
        img_free_row(fine_cells);
        passes_mark_used(pixels, cols, rows, colors, work);
        sample_free(colors);
        keep_used(work, palette);
        return;
    }
    FineList list;
    list.points = static_cast<FinePoint*>(img_alloc_row(FINE_CELLS, sizeof(FinePoint)));
    fine_list(fine_cells, &list);
    img_free_row(fine_cells);
    if (colors->used >= 0 && list.count < FINE_CELLS_PER_COLOR_MIN * max_colors)
        fine_list_colors(colors, work, &list);
    const FineList* fine = &list;
    cut_append(fine, max_colors, work);
    const int passes = kmeans_passes(dither, max_colors);
    double error = kmeans_refine(fine, work, passes);
    work->kept = work->held + details_seed(fine, max_colors, passes, work, &error);
    if (!dither) kmeans_swap(fine, work, error);
    img_free_row(list.points);
    passes_refine(pixels, cols, rows, colors, moves_rounds(dither, max_colors), work);
    Pixel snap[PALETTE_SIZE];
    bool snapped[PALETTE_SIZE] = {};
    own_colors_snap(colors, work, snap, snapped);
    const WorkPalette before_spread = *work;
    if (dither && !list.exact) spread_for_dither(work);
    // Snapped colors stay the picture's own, spread or not.
    for (int i = work->held; i < work->count; i++) {
        if (!snapped[i]) continue;
        work->red[i] = static_cast<int32_t>(snap[i].r);
        work->green[i] = static_cast<int32_t>(snap[i].g);
        work->blue[i] = static_cast<int32_t>(snap[i].b);
    }
    if (dither && !list.exact) undo_spread_repeats(&before_spread, snapped, work);
    if (dither && !list.exact && max_colors >= DITHER_ROUNDS_MIN)
        dither_refine(pixels, cols, rows, snapped, work);
    // used[] was set before the passes, the snap and the spread moved the
    // colors: it is found again on the palette as it now stands.
    passes_mark_used(pixels, cols, rows, colors, work);
    sample_free(colors);
    keep_used(work, palette);
}
