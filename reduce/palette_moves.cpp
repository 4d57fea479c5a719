// The moves: after the passes on the sample's colors, the places that cost
// least to give up move to split the groups that would gain most.
#include "palette_stages.h"

#include <algorithm>
#include <cmath>

// K-means settles in the nearest local minimum: a place may serve a few
// colors that its neighbours would serve almost as well while a group
// beside it spans a wide range. After the passes, the places that cost
// least to give up (what their colors lose going to the next nearest) move
// to split the groups that would gain most (weight times variance along
// the main axis), pair by pair while MOVE_GAIN times the gain exceeds the
// cost, at most MOVE_PAIRS_MAX pairs a round; MOVE_PASSES passes follow,
// and a round is kept only when the error falls, up to MOVE_ROUNDS_MAX
// rounds. Places of held fills and seeded details never move. Measured on
// the 18 photographs of bench/reduce.sh, PSNR over pngquant: without
// dithering at 256 colors, mean +0.19 dB without moves, +0.27 with one
// round of 16 pairs taken by error alone, +0.31 with three rounds by the
// gain (two rounds +0.29, three passes a round +0.30); 16 colors +0.32
// before and after.
static const int MOVE_ROUNDS_MAX = 3;
static const int MOVE_PAIRS_MAX = 16;
static const int MOVE_PASSES = 4;
static const double MOVE_GAIN = 1.2;

// With dithering, DITHER_MOVE_ROUNDS rounds from DITHER_MOVES_MIN colors,
// none below: a place that serves few of the picture's colors may be one
// that the diffusion mixes with others to reach the picture's extremes,
// and with few colors giving it up loses the mix. Measured on the 18
// training photographs of bench/reduce.sh against pngquant --speed 1,
// dithered (butteraugli 3-norm mean, the worst photograph; SSIMULACRA
// better on): at 256 colors (pngquant 1.355) 1.073, 17 of 18 without the
// moves, the night sky behind (0.0068 against 0.0062: of its palette's
// colors, 26 lay below 16 levels, of pngquant's 92, of ours without
// dithering 46); one round 1.062, 17 (0.0062 against 0.0062); two 1.051,
// 18 (0.0060); three 1.051, 18. At 16 colors (pngquant 5.555) two rounds
// made the mean 4.903 from 4.923, but the coffee 3.9% behind pngquant
// instead of 0.4% ahead. Between, two rounds against none: 32 colors
// 3.246 to 3.228 (SSIMULACRA 0.0842 to 0.0825), 64 colors 2.255 to 2.232
// (0.0547 to 0.0535), 128 colors 1.542 to 1.516 (0.0359 to 0.0350). On
// the 6 MP motorcycle of bench/reduce_speed.sh, medians of 11 runs of
// bench/reduce_tool -time (elapsed): the palette's choice took 68.0 ms
// without the moves, 79.2 with two rounds (in a slower spell, 67.1
// without and 82.8 with three); the whole conversion, medians of 15 runs
// in turn, 137.0 and 145.7 ms.
static const int DITHER_MOVE_ROUNDS = 2;
static const int DITHER_MOVES_MIN = 17;

int moves_rounds(bool dither, int max_colors) {
    if (!dither) return MOVE_ROUNDS_MAX;
    return max_colors >= DITHER_MOVES_MIN ? DITHER_MOVE_ROUNDS : 0;
}

// The main axis of group i (power iteration on its covariance, in levels)
// and the variance along it, times its weight, in steps squared: about
// what splitting it in two gains. 0 for a group of one color or none.
static double group_gain(const GroupMeasure* m, const ColorSums* sums, int i, double* mean,
                         double* axis) {
    if (sums->weight[i] <= 1) return 0;
    const double w = static_cast<double>(sums->weight[i]);
    const auto per = [w](int64_t sum) { return static_cast<double>(sum) / w; };
    mean[0] = per(sums->red[i]);
    mean[1] = per(sums->green[i]);
    mean[2] = per(sums->blue[i]);
    const double rg = per(m->rg[i]) - mean[0] * mean[1], rb = per(m->rb[i]) - mean[0] * mean[2],
                 gb = per(m->gb[i]) - mean[1] * mean[2];
    const double cov[3][3] = {{per(m->rr[i]) - mean[0] * mean[0], rg, rb},
                              {rg, per(m->gg[i]) - mean[1] * mean[1], gb},
                              {rb, gb, per(m->bb[i]) - mean[2] * mean[2]}};
    const double length = main_axis(cov, axis);
    if (!(length > 0)) return 0;
    return length * w * PLACE_STEPS * PLACE_STEPS;
}

static int32_t to_steps(double level) {
    return static_cast<int32_t>(std::min(255.0, std::max(0.0, level)) * PLACE_STEPS + 0.5);
}

void moves_make(ColorPass* pass, int workers, WorkPalette* palette, Places* places, int64_t error,
                GroupMeasure* total, ColorSums* sums, int rounds) {
    const int count = palette->count, held = palette->held, kept = palette->kept;
    const int64_t used_colors = pass->colors->used;
    for (int round = 0; round < rounds; round++) {
        // Groups by gain, places by cost; lower index first among equals.
        double gain[PALETTE_SIZE], mean[PALETTE_SIZE][3], axis[PALETTE_SIZE][3];
        int by_gain[PALETTE_SIZE], by_cost[PALETTE_SIZE], gains = 0, costs = 0;
        for (int i = held; i < count; i++) {
            gain[i] = group_gain(total, sums, i, mean[i], axis[i]);
            if (gain[i] > 0) by_gain[gains++] = i;
        }
        for (int i = kept; i < count; i++) by_cost[costs++] = i;
        std::sort(by_gain, by_gain + gains,
                  [&](int x, int y) { return gain[x] > gain[y] || (gain[x] == gain[y] && x < y); });
        const int64_t* removal = total->removal;
        std::sort(by_cost, by_cost + costs, [&](int x, int y) {
            return removal[x] < removal[y] || (removal[x] == removal[y] && x < y);
        });
        const Places before = *places;
        bool taken[PALETTE_SIZE] = {}, moved_away[PALETTE_SIZE] = {};
        int moving[MOVE_PAIRS_MAX], pairs = 0;
        for (int at_gain = 0, at_cost = 0; pairs < MOVE_PAIRS_MAX; pairs++) {
            while (at_gain < gains && taken[by_gain[at_gain]]) at_gain++;
            if (at_gain == gains) break;
            const int l = by_gain[at_gain];
            taken[l] = true;
            while (at_cost < costs && taken[by_cost[at_cost]]) at_cost++;
            if (at_cost == costs) break;
            const int c = by_cost[at_cost];
            if (!(MOVE_GAIN * gain[l] > static_cast<double>(removal[c]))) break;
            taken[c] = moved_away[c] = true;
            moving[pairs] = c;
            const double half = SWAP_SPLIT / 2 *
                                std::sqrt(gain[l] / static_cast<double>(sums->weight[l])) /
                                PLACE_STEPS;
            const int32_t lr = to_steps(mean[l][0] - half * axis[l][0]),
                          lg = to_steps(mean[l][1] - half * axis[l][1]),
                          lb = to_steps(mean[l][2] - half * axis[l][2]);
            const int32_t cr = to_steps(mean[l][0] + half * axis[l][0]),
                          cg = to_steps(mean[l][1] + half * axis[l][1]),
                          cb = to_steps(mean[l][2] + half * axis[l][2]);
            const auto jump = [](int32_t dr, int32_t dg, int32_t db) {
                return std::sqrt(static_cast<float>(dr * dr + dg * dg + db * db)) / PLACE_STEPS +
                       MOVED_ROUNDING;
            };
            places->moved[l] += jump(lr - places->r[l], lg - places->g[l], lb - places->b[l]);
            places->moved[c] += jump(cr - places->r[c], cg - places->g[c], cb - places->b[c]);
            places->r[l] = lr, places->g[l] = lg, places->b[l] = lb;
            places->r[c] = cr, places->g[c] = cg, places->b[c] = cb;
        }
        if (pairs == 0) break;
        // The colors of a moved place look again among the neighbours of
        // its nearest neighbour that stayed (a split group's place moved
        // only a little).
        uint8_t heir[PALETTE_SIZE];
        for (int i = 0; i < count; i++) heir[i] = static_cast<uint8_t>(i);
        for (int k = 0; k < pairs; k++) {
            const PlaceNeighbours* set = &places->neighbours[moving[k]];
            int lane = 1;
            while (lane < PLACE_NEIGHBOURS - 1 && moved_away[set->index[lane]]) lane++;
            heir[moving[k]] = set->index[lane];
        }
        for (int64_t at = 0; at < used_colors; at++) {
            const uint8_t o = pass->owner[at];
            if (heir[o] == o) continue;
            pass->owner[at] = heir[o];
            pass->margin[at] = -1;
        }
        // The last round's measure would only tell the error.
        const int64_t after = color_passes(pass, workers, MOVE_PASSES, false, places, total,
                                           round == rounds - 1, sums);
        if (after >= error) {
            *places = before;
            break;
        }
        error = after;
        for (int i = 0; i < count; i++) palette->used[i] = palette->used[i] || taken[i];
    }
}
