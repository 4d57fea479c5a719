// The variance cut: the color cube cut into boxes, one a color, always
// splitting the box of largest squared error where the two halves' errors
// sum least, on a coarser cube made from the fine histogram.
#include "palette_stages.h"

#include <algorithm>
#include <cstring>

// Bits kept by the cube the cut works on: 32 levels an axis. Its tables of
// moments have one more row an axis, the zero row that lets a box's sums
// come from eight corners of the running sums.
static const int CUT_BITS = 5;
static const int CUT_AXIS = (1 << CUT_BITS) + 1;
static const int CUT_CELLS = CUT_AXIS * CUT_AXIS * CUT_AXIS;

struct CutMoments {
    int64_t weight[CUT_CELLS];
    int64_t red[CUT_CELLS];
    int64_t green[CUT_CELLS];
    int64_t blue[CUT_CELLS];
    double square[CUT_CELLS]; // sum of r^2 + g^2 + b^2
};

// A box of the cut cube: lower bounds exclusive, upper bounds inclusive,
// in 1..32 (0 is the zero row).
struct CutBox {
    int low[3], high[3];
};

// Sums of one box.
struct BoxSums {
    int64_t weight, red, green, blue;
    double square;
};

static inline int cut_at(int r, int g, int b) { return (r * CUT_AXIS + g) * CUT_AXIS + b; }

// Sums of `box` from the running sums, by inclusion and exclusion of its
// eight corners.
static BoxSums box_sums(const CutMoments* m, const CutBox* box) {
    BoxSums s = {0, 0, 0, 0, 0.0};
    for (int corner = 0; corner < 8; corner++) {
        const int r = (corner & 4) ? box->high[0] : box->low[0];
        const int g = (corner & 2) ? box->high[1] : box->low[1];
        const int b = (corner & 1) ? box->high[2] : box->low[2];
        const int lows = !(corner & 4) + !(corner & 2) + !(corner & 1);
        const int at = cut_at(r, g, b);
        if (lows & 1) {
            s.weight -= m->weight[at];
            s.red -= m->red[at];
            s.green -= m->green[at];
            s.blue -= m->blue[at];
            s.square -= m->square[at];
        } else {
            s.weight += m->weight[at];
            s.red += m->red[at];
            s.green += m->green[at];
            s.blue += m->blue[at];
            s.square += m->square[at];
        }
    }
    return s;
}

// The squared length of a box's sum vector over its weight: the part of
// its squared error that splitting it can lower.
static double spread(const BoxSums* s) {
    const double r = static_cast<double>(s->red), g = static_cast<double>(s->green),
                 b = static_cast<double>(s->blue);
    return (r * r + g * g + b * b) / static_cast<double>(s->weight);
}

// The squared error of a box about its mean.
static double box_error(const CutMoments* m, const CutBox* box) {
    const BoxSums s = box_sums(m, box);
    if (s.weight == 0) return 0.0;
    return s.square - spread(&s);
}

// Splits `box` into itself and `*upper` where the two halves' errors sum
// least; returns false, changing nothing, when no cut leaves pixels on both
// sides.
static bool split_box(const CutMoments* m, CutBox* box, CutBox* upper) {
    const BoxSums whole = box_sums(m, box);
    double best = -1.0;
    int best_axis = -1, best_cut = 0;
    for (int axis = 0; axis < 3; axis++) {
        for (int cut = box->low[axis] + 1; cut < box->high[axis]; cut++) {
            CutBox half = *box;
            half.high[axis] = cut;
            const BoxSums lower = box_sums(m, &half);
            if (lower.weight == 0 || lower.weight == whole.weight) continue;
            const BoxSums rest = {whole.weight - lower.weight, whole.red - lower.red,
                                  whole.green - lower.green, whole.blue - lower.blue, 0.0};
            const double gain = spread(&lower) + spread(&rest);
            if (gain > best) {
                best = gain;
                best_axis = axis;
                best_cut = cut;
            }
        }
    }
    if (best_axis < 0) return false;
    *upper = *box;
    box->high[best_axis] = best_cut;
    upper->low[best_axis] = best_cut;
    return true;
}

// Turns per-cell sums into running sums over [1..r] x [1..g] x [1..b].
static void accumulate_moments(CutMoments* m) {
    for (int axis = 0; axis < 3; axis++) {
        const int step = axis == 0 ? CUT_AXIS * CUT_AXIS : axis == 1 ? CUT_AXIS : 1;
        for (int r = 1; r < CUT_AXIS; r++)
            for (int g = 1; g < CUT_AXIS; g++)
                for (int b = 1; b < CUT_AXIS; b++) {
                    const int at = cut_at(r, g, b);
                    m->weight[at] += m->weight[at - step];
                    m->red[at] += m->red[at - step];
                    m->green[at] += m->green[at - step];
                    m->blue[at] += m->blue[at - step];
                    m->square[at] += m->square[at - step];
                }
    }
}

// Cuts the color cube into at most `boxes` boxes; writes their means to
// red/green/blue and returns how many there are.
static int cut_cube(const FineList* fine, int boxes, int32_t* red, int32_t* green, int32_t* blue) {
    CutMoments* m = static_cast<CutMoments*>(img_alloc_row(1, sizeof(CutMoments)));
    memset(m, 0, sizeof(CutMoments));
    const int shift = FINE_BITS - CUT_BITS;
    for (int k = 0; k < fine->count; k++) {
        const FinePoint* p = &fine->points[k];
        const int i = p->cell;
        const int at = cut_at(((i >> (2 * FINE_BITS)) >> shift) + 1,
                              (((i >> FINE_BITS) & (FINE_AXIS - 1)) >> shift) + 1,
                              ((i & (FINE_AXIS - 1)) >> shift) + 1);
        const double n = static_cast<double>(p->n);
        const double dr = static_cast<double>(p->r), dg = static_cast<double>(p->g),
                     db = static_cast<double>(p->b);
        m->weight[at] += p->n;
        m->red[at] += p->r;
        m->green[at] += p->g;
        m->blue[at] += p->b;
        m->square[at] += (dr * dr + dg * dg + db * db) / n;
    }
    accumulate_moments(m);

    CutBox box[PALETTE_SIZE];
    double error[PALETTE_SIZE];
    box[0] = {{0, 0, 0}, {CUT_AXIS - 1, CUT_AXIS - 1, CUT_AXIS - 1}};
    error[0] = box_error(m, &box[0]);
    int count = 1;
    while (count < boxes) {
        int worst = -1;
        for (int i = 0; i < count; i++)
            if (error[i] > 0.0 && (worst < 0 || error[i] > error[worst])) worst = i;
        if (worst < 0) break;
        if (!split_box(m, &box[worst], &box[count])) {
            error[worst] = 0.0; // one cell: nothing left to cut
            continue;
        }
        error[worst] = box_error(m, &box[worst]);
        error[count] = box_error(m, &box[count]);
        count++;
    }
    int kept = 0;
    for (int i = 0; i < count; i++) {
        const BoxSums s = box_sums(m, &box[i]);
        if (s.weight == 0) continue;
        red[kept] = rounded_mean(s.red, s.weight);
        green[kept] = rounded_mean(s.green, s.weight);
        blue[kept] = rounded_mean(s.blue, s.weight);
        kept++;
    }
    img_free_row(m);
    return kept;
}

// A box of the cut on exact colors: a run of the points' order, its sums
// and its squared error.
struct PointBox {
    int begin, end;
    BoxSums sums;
    double error;
};

static BoxSums point_sums(const FineList* fine, const int* order, int begin, int end) {
    BoxSums s = {0, 0, 0, 0, 0.0};
    for (int k = begin; k < end; k++) {
        const FinePoint* p = &fine->points[order[k]];
        s.weight += p->n;
        s.red += p->r;
        s.green += p->g;
        s.blue += p->b;
        s.square += static_cast<double>(p->n) *
                    (static_cast<double>(p->mr) * p->mr + static_cast<double>(p->mg) * p->mg +
                     static_cast<double>(p->mb) * p->mb);
    }
    return s;
}

static void set_error(PointBox* box) {
    box->error = box->sums.weight == 0 ? 0.0 : box->sums.square - spread(&box->sums);
}

// Orders a run of the points by one sample (0 red, 1 green, 2 blue), then
// by index: the same order on every machine.
static void sort_run(const FineList* fine, int* order, int begin, int end, int axis) {
    const auto sample = [&](int k) {
        const FinePoint* p = &fine->points[k];
        return axis == 0 ? p->mr : axis == 1 ? p->mg : p->mb;
    };
    std::sort(order + begin, order + end, [&](int x, int y) {
        const int32_t a = sample(x), b = sample(y);
        return a < b || (a == b && x < y);
    });
}

// Splits `box` into itself and `*upper` between two samples of one axis,
// where the halves' errors sum least, as split_box does a level at a time;
// returns false when its points are one color.
static bool split_points(const FineList* fine, int* order, PointBox* box, PointBox* upper) {
    const BoxSums whole = box->sums;
    double best = -1.0;
    int best_axis = -1, best_cut = 0;
    for (int axis = 0; axis < 3; axis++) {
        sort_run(fine, order, box->begin, box->end, axis);
        BoxSums lower = {0, 0, 0, 0, 0.0};
        for (int k = box->begin; k + 1 < box->end; k++) {
            const FinePoint* p = &fine->points[order[k]];
            const FinePoint* q = &fine->points[order[k + 1]];
            lower.weight += p->n;
            lower.red += p->r;
            lower.green += p->g;
            lower.blue += p->b;
            const int32_t here = axis == 0 ? p->mr : axis == 1 ? p->mg : p->mb;
            const int32_t next = axis == 0 ? q->mr : axis == 1 ? q->mg : q->mb;
            if (here == next) continue;
            const BoxSums rest = {whole.weight - lower.weight, whole.red - lower.red,
                                  whole.green - lower.green, whole.blue - lower.blue, 0.0};
            const double gain = spread(&lower) + spread(&rest);
            if (gain > best) {
                best = gain;
                best_axis = axis;
                best_cut = k + 1;
            }
        }
    }
    if (best_axis < 0) return false;
    if (best_axis != 2) sort_run(fine, order, box->begin, box->end, best_axis);
    upper->begin = best_cut;
    upper->end = box->end;
    box->end = best_cut;
    box->sums = point_sums(fine, order, box->begin, box->end);
    upper->sums = point_sums(fine, order, upper->begin, upper->end);
    set_error(box);
    set_error(upper);
    return true;
}

// The cut on a list of exact colors: a box is a run of the points, cut
// between two samples as the cube is cut between two levels. Writes the
// means of at most `boxes` boxes to red/green/blue and returns how many
// there are.
static int cut_points(const FineList* fine, int boxes, int32_t* red, int32_t* green,
                      int32_t* blue) {
    if (fine->count == 0) return 0;
    int* order = static_cast<int*>(img_alloc_row(fine->count, sizeof(int)));
    for (int k = 0; k < fine->count; k++) order[k] = k;
    PointBox box[PALETTE_SIZE];
    box[0].begin = 0;
    box[0].end = fine->count;
    box[0].sums = point_sums(fine, order, 0, fine->count);
    set_error(&box[0]);
    int count = 1;
    while (count < boxes) {
        int worst = -1;
        for (int i = 0; i < count; i++)
            if (box[i].error > 0.0 && (worst < 0 || box[i].error > box[worst].error)) worst = i;
        if (worst < 0) break;
        if (!split_points(fine, order, &box[worst], &box[count])) {
            box[worst].error = 0.0; // one color
            continue;
        }
        count++;
    }
    img_free_row(order);
    for (int i = 0; i < count; i++) {
        red[i] = rounded_mean(box[i].sums.red, box[i].sums.weight);
        green[i] = rounded_mean(box[i].sums.green, box[i].sums.weight);
        blue[i] = rounded_mean(box[i].sums.blue, box[i].sums.weight);
    }
    return count;
}

void cut_append(const FineList* fine, int max_colors, WorkPalette* palette) {
    const int n = palette->count;
    if (n >= max_colors) return;
    palette->count += (fine->exact ? cut_points : cut_cube)(fine, max_colors - n, palette->red + n,
                                                            palette->green + n, palette->blue + n);
}
