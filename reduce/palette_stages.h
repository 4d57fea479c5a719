// What the stages of the palette choice share: the working palette, the
// fine histogram, the sample's colors and the places of the passes. Private
// to reduce/; the pipeline and its terms are described in reduce/README.md.
#ifndef PCXENC_REDUCE_PALETTE_STAGES_H
#define PCXENC_REDUCE_PALETTE_STAGES_H

#include "nearest.h"

#include <cstdint>

// The palette the stages work on. Its first `held` colors (black with two
// colors, then the fills) are exact and never move; from `held` to `kept`
// come the seeded details, which k-means may move but the swaps and the
// moves never take away; the rest are free.
struct WorkPalette {
    int count; // colors
    int held;  // colors that never move
    int kept;  // held + seeded details: colors never taken to serve elsewhere
    int32_t red[PALETTE_SIZE], green[PALETTE_SIZE], blue[PALETTE_SIZE];
    bool used[PALETTE_SIZE]; // set by the last assignment: some pixel is nearest
};

inline int distance2(int32_t r0, int32_t g0, int32_t b0, int32_t r1, int32_t g1, int32_t b1) {
    return (r0 - r1) * (r0 - r1) + (g0 - g1) * (g0 - g1) + (b0 - b1) * (b0 - b1);
}

// A color packed r << 16 | g << 8 | b, as the color tables key it.
inline uint32_t pack(const Pixel& p) { return p.r << 16 | p.g << 8 | p.b; }

// sum / n rounded to the nearest integer; n > 0, sum >= 0.
inline int32_t rounded_mean(int64_t sum, int64_t n) {
    return static_cast<int32_t>((2 * sum + n) / (2 * n));
}

// ---- The fine histogram (palette_fine.cpp) ----

// Bits of a sample kept by the fine histogram the k-means passes work on:
// 64 levels an axis, 262144 cells of 16 bytes.
constexpr int FINE_BITS = 6;
constexpr int FINE_AXIS = 1 << FINE_BITS;
constexpr int FINE_CELLS = FINE_AXIS * FINE_AXIS * FINE_AXIS;
constexpr int FINE_SHIFT = 8 - FINE_BITS;
constexpr uint32_t FINE_OFFSET_MASK = (1u << FINE_SHIFT) - 1;

// The fine histogram counts pixels and sums each sample's offset inside
// its cell (at most FINE_OFFSET_MASK) in 32 bits; counting no more than
// this many pixels keeps every cell from overflowing.
constexpr int64_t FINE_PIXELS_MAX = 0xFFFFFFFFll / FINE_OFFSET_MASK;

struct FineCell {
    uint32_t count;
    uint32_t red, green, blue; // sums of the samples' offsets in the cell
};

// A cell of the fine histogram that holds pixels: what the steps after the
// count work on, in cell order, instead of sweeping all FINE_CELLS cells
// (a photograph fills 5 to 10% of them).
struct FinePoint {
    int64_t n, r, g, b; // pixels, sums of their samples
    int32_t mr, mg, mb; // their mean, rounded
    int32_t cell;       // index in the fine histogram
    int32_t near2;      // squared distance from the mean to the nearest color of
                        // the last k-means assignment (see kmeans_refine)
};

struct FineList {
    int count;
    FinePoint* points; // FINE_CELLS of room
    bool exact;        // the points are the sample's colors themselves (see
                       // fine_list_colors); their cells are not set
};

struct SampleColors;

// A fine histogram (FINE_CELLS cells, the caller frees it) of `colors`
// when they could be counted (used >= 0); else zeroed, for fine_count_rows.
FineCell* fine_from_sample(const SampleColors* colors);

// Counts rows first, first + row_step, ... of the image into the fine
// histogram.
void fine_count_rows(PixelRows pixels, int cols, int rows, int first, int row_step, FineCell* fine);

// Takes `n` pixels of color `c` out of the fine histogram (no more than
// its cell holds).
void fine_remove(FineCell* fine, const Pixel& c, int64_t n);

// Lists the cells of `fine` that hold pixels, in cell order, into `list`
// (whose points the caller allocated).
void fine_list(const FineCell* fine, FineList* list);

// Fewer fine cells than this many for each color asked for, and the cells
// are too coarse for the picture's colors: all on a line or in a thin slab
// (a grey or sepia photograph, a scanned page), they fall in a few dozen or
// hundred cells, and the cut's cube (8 levels a cell) and the k-means
// passes cannot give each color a group of its own. A grey photograph got
// 33 levels of 64 or 200 asked for, one of 106 levels 14 of 64, a sepia
// one 83 of 200. The list is then made of the sample's colors themselves.
// The photographs of bench/reduce.sh's training set fill 2229 cells at the
// least (the storm), more than 8 x 256: their palettes do not change. At 4
// a grey photograph at 16 colors stayed on the cells (64 of them) and,
// dithered, 0.4 dB below GraphicsMagick's PSNR.
constexpr int FINE_CELLS_PER_COLOR_MIN = 8;

// Lists the sample's colors (counted: colors->used >= 0) themselves as the
// points of `list`, leaving out the palette's held colors, whose pixels
// they serve exactly; sets list->exact.
void fine_list_colors(const SampleColors* colors, const WorkPalette* palette, FineList* list);

// ---- The variance cut (palette_cut.cpp) ----

// Cuts the color cube of `fine` into at most max_colors - palette->count
// boxes and appends their means to the palette; nothing when it is full.
// On a list of exact colors the cut is made on the colors themselves, and
// there are as many boxes as colors when that is fewer.
void cut_append(const FineList* fine, int max_colors, WorkPalette* palette);

// ---- K-means on the fine histogram, and the swaps (palette_kmeans.cpp) ----

// The k-means passes on the fine histogram for a palette of `max_colors`.
int kmeans_passes(bool dither, int max_colors);

// Moves each color of the palette but the held ones to the mean of the
// fine cells nearest to it, pass after pass, at most `passes`; sets
// used[]. Sets each cell's near2. Returns the squared error of the last
// assignment.
double kmeans_refine(const FineList* fine, WorkPalette* palette, int passes);

// Moves the colors that serve least to split the groups of largest error
// while that lowers the error (see SWAP_ROUNDS); `error` is that of the
// palette as it stands. Returns the error after.
double kmeans_swap(const FineList* fine, WorkPalette* palette, double error);

// The main axis of a covariance by power iteration, into axis[]; returns
// the variance along it, or 0 (axis[] unset) when there is none.
double main_axis(const double cov[3][3], double* axis);

// Palettes of up to this many colors get the swaps, more k-means passes
// when dithered, and more passes on the sample's colors (see the
// constants that name it). Those were measured at 16 colors (and 256
// for the moves); the bound of 64 itself was not measured against others.
constexpr int SWAP_COLORS_MAX = 64;

// The two halves of a split group (a swap or a move) start this many
// deviations apart along the group's main axis. Set by hand when the swaps
// came in and kept for the moves: no other value was measured.
constexpr double SWAP_SPLIT = 0.8;

// ---- What K-means sums up for each color (kmeans, passes) ----

// What a k-means pass adds up for each palette color: the pixels nearest
// to it and the sums of their samples, a set for each worker. Integer
// sums: the same totals whichever worker adds which pixels.
struct ColorSums {
    int64_t weight[PALETTE_SIZE], red[PALETTE_SIZE], green[PALETTE_SIZE], blue[PALETTE_SIZE];
};

inline void clear_sums(ColorSums* s, int count) {
    for (int i = 0; i < count; i++) s->weight[i] = s->red[i] = s->green[i] = s->blue[i] = 0;
}

// `n` pixels of samples summing to r, g and b, nearest to color i.
inline void add_to_sums(ColorSums* s, int i, int64_t n, int64_t r, int64_t g, int64_t b) {
    s->weight[i] += n;
    s->red[i] += r;
    s->green[i] += g;
    s->blue[i] += b;
}

// The sums of `workers` workers (each with a `sums` member) added up.
template <class Worker>
void total_sums(const Worker* states, int workers, int count, ColorSums* total) {
    clear_sums(total, count);
    for (int k = 0; k < workers; k++)
        for (int i = 0; i < count; i++)
            add_to_sums(total, i, states[k].sums.weight[i], states[k].sums.red[i],
                        states[k].sums.green[i], states[k].sums.blue[i]);
}

// Moves each color of the palette but the held ones that some pixel is
// nearest to onto the mean of those pixels. Returns whether any moved.
bool move_to_means(const ColorSums* total, WorkPalette* palette);

// ---- Fills (palette_fills.cpp) ----

// Flat pixels counted by color (see FLAT_SHARE_PERCENT).
struct FlatTable;

// An empty table, allocated (fills_hold frees it).
FlatTable* fills_new_table(void);

// Counts into `table` the flat pixels of rows first, first + row_step, ...
// by color.
void fills_count_rows(PixelRows pixels, int cols, int rows, int first, int row_step,
                      FlatTable* table);

// Adds the counts of tables[1] to those of tables[0], picks the fills of
// the rows first, first + row_step, ... among them, frees both tables and
// appends the fills to the palette as held colors (as many as there is
// room for, not black when black is held, not near another fill), taking
// their pixels out of `fine`.
void fills_hold(FlatTable* tables[2], int cols, int rows, int first, int row_step, int max_colors,
                FineCell* fine, WorkPalette* palette);

// Appends to the palette as held colors the picture's own colors (see
// OWN_SHARE_PERCENT) that it does not hold yet, when the sample's colors
// were counted and all of them fit in `max_colors`, taking their pixels out
// of `fine`; nothing with two colors, where black is held.
void own_colors_hold(const SampleColors* colors, int max_colors, FineCell* fine,
                     WorkPalette* palette);

// Sets snapped[i] for each free color i of the palette that snaps to one
// of the picture's colors: the one that holds SNAP_SHARE_PERCENT or more of
// the sample's pixels nearest to it, written to target[i]. Returns how many
// snap (to a color other than their own).
int own_colors_snap(const SampleColors* colors, const WorkPalette* palette, Pixel* target,
                    bool* snapped);

// ---- Seeded details (palette_details.cpp) ----

// Finds the small far groups of pixels against the palette made by the
// cut and k-means; when there are some, they join it after the held
// colors as seeds, the cut and k-means (`passes` passes) place the rest
// again around them, and *error becomes the new squared error. Returns
// how many details were seeded.
int details_seed(const FineList* fine, int max_colors, int passes, WorkPalette* palette,
                 double* error);

// ---- The sample's colors (palette_sample.cpp) ----

// The passes on the pixels look at every row of a picture up to this many
// pixels, every few rows of a larger one (see PIXEL_PASSES).
constexpr int64_t PIXEL_PASS_SAMPLE = 1 << 19;
// One row of the widest picture and the sample stay far below the limit.
static_assert(PIXEL_PASS_SAMPLE + 65535 <= FINE_PIXELS_MAX, "the fine histogram overflows");

// The table the sample's colors are counted in has 1 <<
// SAMPLE_COLOR_BITS_MAX slots, at most three quarters used (see
// palette_sample.cpp): a sample has at most SAMPLE_COLORS_MAX colors.
constexpr int SAMPLE_COLOR_BITS_MAX = 18;
constexpr int SAMPLE_COLORS_MAX = (1 << SAMPLE_COLOR_BITS_MAX) / 4 * 3;

// The sample's colors listed by search cell, `used` of them, so that a run
// of the list falls in few cells: each worker builds the search lists of
// its own runs.
struct SampleColors {
    int used; // colors, or -1: too many
    uint32_t* listed_color;
    uint32_t* listed_count;
};

// The rows of the passes' sample: first, first + step, ...
void sample_rows(int cols, int rows, int* first, int* step);

// Counts and lists the colors of the sample (allocated: free with
// sample_free), and beside them counts the flat pixels of the sampled rows
// into flats[0] (from the first) and flats[1] (from the second), every
// other sampled row each.
SampleColors* sample_scan(PixelRows pixels, int cols, int rows, FlatTable* flats[2]);

void sample_free(SampleColors* colors);

// ---- The best grey palette (palette_grey.cpp) ----

// When the sample's colors were counted and are all grey, and so are the
// palette's held colors, appends to the palette the grey colors (at most
// max_colors in all) that serve the sample with the least squared error
// by nearest color, the held ones staying, and returns true; else
// returns false and leaves the palette as it is.
bool grey_optimum(const SampleColors* colors, int max_colors, WorkPalette* palette);

// ---- Passes on the sample's colors or pixels (palette_passes.cpp) ----

// K-means passes on the sample's colors when they were counted, else on
// the sampled rows (see PIXEL_PASSES), then up to `move_rounds` rounds of
// the moves (see moves_rounds). Only used[] of the palette's flags
// changes: a place moved is marked used.
void passes_refine(PixelRows pixels, int cols, int rows, const SampleColors* colors,
                   int move_rounds, WorkPalette* palette);

// Sets used[] of the palette as it stands: whether some color of the sample
// (counted: colors->used >= 0), else some pixel of the sampled rows, is
// nearest to it.
void passes_mark_used(PixelRows pixels, int cols, int rows, const SampleColors* colors,
                      WorkPalette* palette);

// The passes over the sample's colors keep the palette's places in steps
// of 1 / PLACE_STEPS of a level (see COLOR_PASSES in palette_passes.cpp:
// at 256 colors, +0.20 dB with eight passes on places against +0.11 with
// three on rounded colors). Eighths were chosen by hand; no other step was
// measured.
constexpr int PLACE_STEPS = 8;
// The places a color looks among once it has gone to one: the nearest
// PLACE_NEIGHBOURS to that place. Eight fill two vectors of four in the
// search (nearest_two); no other count was measured.
constexpr int PLACE_NEIGHBOURS = 8;
// Added to how far a place moved: float rounding stays on the safe side.
constexpr float MOVED_ROUNDING = 1e-3f;
// Farther than any two colors in steps: the next place when there is none.
constexpr float MARGIN_INFINITY = 1e30f;

// A place's neighbours: the PLACE_NEIGHBOURS places nearest to it, itself
// first, nearer first; their places side by side, in steps.
struct alignas(16) PlaceNeighbours {
    float red[PLACE_NEIGHBOURS], green[PLACE_NEIGHBOURS], blue[PLACE_NEIGHBOURS];
    uint8_t index[PLACE_NEIGHBOURS];
};

// Places in steps, how far each moved in the pass before (in levels), and
// the passes' search state.
struct Places {
    int count, held; // as in the palette
    int32_t r[PALETTE_SIZE], g[PALETTE_SIZE], b[PALETTE_SIZE];
    float moved[PALETTE_SIZE], moved_near[PALETTE_SIZE];
    PlaceNeighbours* neighbours;
    bool found_neighbours; // neighbours holds sets found before
};

// What a measuring pass adds up for each place's group, in whole numbers so
// that the sums do not depend on which worker took which run: the squared
// distances of its colors (in steps), what they would add going to their
// next nearest place, and their second moments (in levels).
struct GroupMeasure {
    int64_t error[PALETTE_SIZE], removal[PALETTE_SIZE];
    int64_t rr[PALETTE_SIZE], gg[PALETTE_SIZE], bb[PALETTE_SIZE];
    int64_t rg[PALETTE_SIZE], rb[PALETTE_SIZE], gb[PALETTE_SIZE];
};

// One worker's state and sums in a pass on the pixels or colors.
struct PixelPassWorker {
    NearestSearch* search;
    NearestCache* cache;
    NearestGroups* groups;
    ColorSums sums;
};

// What a pass over the sample's colors shares with its tasks.
struct ColorPass {
    const SampleColors* colors;
    int tasks;
    PixelPassWorker* workers;
    bool first; // the first pass: every color is searched for with the lists
    // For each place: its neighbours, how far it moved in the pass before
    // (in levels), and the most any of its neighbours moved.
    const PlaceNeighbours* neighbours;
    const float* moved;
    const float* moved_near;
    // For each of the sample's colors: the place it went to in the pass
    // before, and its margin.
    uint8_t* owner;
    float* margin;
    GroupMeasure* measures; // one for each worker (see measure_task)
};

// Up to `passes` passes over the sample's colors, the first with the
// search's lists when `lists`; stops early once no place moves. With
// `measure`, the last pass measures (see measure_task): fills *measure and
// *sums with its groups and returns their whole error (else 0). With
// `error_only` as well, the last pass only tells its groups' whole error,
// filling *sums but not *measure (see palette_passes.cpp).
int64_t color_passes(ColorPass* pass, int workers, int passes, bool lists, Places* places,
                     GroupMeasure* measure, bool error_only, ColorSums* sums);

// Finds the neighbours of each place (when there are fewer than
// PLACE_NEIGHBOURS, the place itself fills the rest) and the most any of
// them moved, into places->neighbours and places->moved_near; with
// places->found_neighbours, the sets found before bound the search.
void find_neighbours(Places* places);

// ---- The dithered sums (map.cpp) ----

// Dithers the image onto the palette (`count` colors, one array a channel)
// as reduce_map_indices does, in one thread and without the dead zones:
// every row of a picture up to 2^17 pixels, else rows spread evenly over
// it, diffused as if adjacent. Adds to sums[i] (weight, red, green, blue)
// each dithered color (the pixel plus the error it inherits) that takes
// palette color i, times its weight (see SMOOTH_WEIGHT): the sums stay
// far below 2^63 (at most 2^17 + cols pixels, 8 x 255 each). Allocates
// its search and two rows of errors.
void dither_sums(PixelRows pixels, int cols, int rows, const int32_t* red, const int32_t* green,
                 const int32_t* blue, int count, int64_t (*sums)[4]);

// ---- Moves (palette_moves.cpp) ----

// The rounds of moves a palette of `max_colors` gets, dithered or not (0:
// none).
int moves_rounds(bool dither, int max_colors);

// Moves places to split other groups (see MOVE_GAIN), from the measure of
// the passes before, in up to `rounds` rounds. Places from palette->held
// on may be split, from palette->kept on be moved; a place moved is
// marked used.
void moves_make(ColorPass* pass, int workers, WorkPalette* palette, Places* places, int64_t error,
                GroupMeasure* total, ColorSums* sums, int rounds);

#endif
