// Seeded details: small groups of pixels far from every color of the
// first palette (an eye, a warning light, a signature) get a color of
// their own, and the cut and k-means place the rest again around them.
#include "palette_stages.h"

#include <algorithm>
#include <cmath>

// Small details. The cut and k-means spend colors where the squared error
// is, so a few dozen pixels of a color far from all the rest (an eye, a
// warning light, a signature) lose it to the large areas. After the first
// palette, the largest group of fine cells farther than OUTLIER_FAR_STEPS
// times the palette's typical spacing (and OUTLIER_FAR_MIN at least) from
// every palette color, if it has OUTLIER_PIXELS_MIN pixels, gets a color of
// its own; one such color for every OUTLIER_COLORS_PER colors asked. The
// five values were set by hand when the details came in, with a test of a
// 72-pixel yellow patch at 16 colors (tests/reduce_test.cpp) that the
// palette keeps; none was measured against other values on photographs.
static const double OUTLIER_FAR_STEPS = 3.0;
static const double OUTLIER_FAR_MIN = 48.0;
static const int64_t OUTLIER_PIXELS_MIN = 24;
static const int OUTLIER_COLORS_PER = 16;
// Fewer colors than this keep their slots for the large areas.
static const int OUTLIER_COLORS_LEAST = 8;

// Appends to the palette (from index palette->count, which stays) at most
// `slots` colors of small far groups; returns how many.
static int find_outliers(const FineList* fine, WorkPalette* palette, int slots) {
    const int count = palette->count;
    int32_t *red = palette->red, *green = palette->green, *blue = palette->blue;
    const double far =
        std::max(OUTLIER_FAR_MIN, OUTLIER_FAR_STEPS * median_spacing(red, green, blue, count));
    const int far2 = static_cast<int>(far * far);
    NearestSearch* search = static_cast<NearestSearch*>(img_alloc_row(1, sizeof(NearestSearch)));
    int added = 0;
    while (added < slots) {
        nearest_init(search, red, green, blue, count + added);
        // A cell's distance to the nearest color: at first that of k-means'
        // last assignment, made with these colors.
        const auto near2 = [&](const FinePoint* p) {
            if (added == 0) return p->near2;
            const int i = nearest_index(search, p->mr, p->mg, p->mb);
            return distance2(p->mr, p->mg, p->mb, red[i], green[i], blue[i]);
        };
        // The far cell with the most pixels.
        const FinePoint* best = nullptr;
        for (int k = 0; k < fine->count; k++) {
            const FinePoint* p = &fine->points[k];
            if (best && p->n <= best->n) continue;
            if (near2(p) > far2) best = p;
        }
        if (!best) break;
        // Its group: the far cells within half the far distance of it.
        const int32_t cr = best->mr, cg = best->mg, cb = best->mb;
        const int group2 = far2 / 4;
        int64_t n = 0, sr = 0, sg = 0, sb = 0;
        for (int k = 0; k < fine->count; k++) {
            const FinePoint* p = &fine->points[k];
            if (distance2(p->mr, p->mg, p->mb, cr, cg, cb) > group2 || near2(p) <= far2) continue;
            n += p->n;
            sr += p->r;
            sg += p->g;
            sb += p->b;
        }
        if (n < OUTLIER_PIXELS_MIN) break;
        red[count + added] = rounded_mean(sr, n);
        green[count + added] = rounded_mean(sg, n);
        blue[count + added] = rounded_mean(sb, n);
        added++;
    }
    img_free_row(search);
    return added;
}

int details_seed(const FineList* fine, int max_colors, int passes, WorkPalette* palette,
                 double* error) {
    const int held = palette->held, count = palette->count;
    if (max_colors < OUTLIER_COLORS_LEAST || count <= held) return 0;
    // The details found against the first palette join the held colors as
    // seeds, and the rest is placed again around them.
    WorkPalette found = *palette;
    // The details are appended after the palette's colors: no more than
    // the arrays have room for past them.
    const int slots =
        std::min({max_colors / OUTLIER_COLORS_PER, count - held, PALETTE_SIZE - count});
    const int details = find_outliers(fine, &found, slots);
    if (details == 0) return 0;
    for (int k = 0; k < details; k++) {
        palette->red[held + k] = found.red[count + k];
        palette->green[held + k] = found.green[count + k];
        palette->blue[held + k] = found.blue[count + k];
    }
    // Seeds, not held: k-means may still move them.
    palette->count = held + details;
    cut_append(fine, max_colors, palette);
    *error = kmeans_refine(fine, palette, passes);
    return details;
}
