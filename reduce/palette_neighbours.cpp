// The places' neighbours: for each place of the passes on the sample's
// colors, the PLACE_NEIGHBOURS places nearest to it, among which its
// colors look in the later passes.
#include "palette_stages.h"

#include <algorithm>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// What the search for the places' neighbours shares with its tasks.
struct NeighbourSearch {
    int count;
    bool previous;
    // The places, as floats: whole numbers of steps below 2^24, exact.
    alignas(16) float r[PALETTE_SIZE], g[PALETTE_SIZE], b[PALETTE_SIZE];
    const float* moved;
    PlaceNeighbours* neighbours;
    float* moved_near;
};

// Places of fewer than this many are searched on one thread.
static const int NEIGHBOURS_PARALLEL_PLACES = 64;
// The places' share of a task: the tasks, not the threads, fix it.
static const int NEIGHBOUR_TASKS = 2;

// The neighbours of task `task`'s share of the places (see find_neighbours).
static void neighbours_task(void* context, int task, int) {
    const NeighbourSearch* search = static_cast<const NeighbourSearch*>(context);
    const int count = search->count, n = std::min(count, PLACE_NEIGHBOURS);
    const float *fr = search->r, *fg = search->g, *fb = search->b;
    PlaceNeighbours* neighbours = search->neighbours;
    // Squared distances in steps are whole numbers below 2^24, exact as
    // floats: a row of them is a few vector instructions (the integer
    // products are not, without SSE4.1), and only those that may enter
    // the list are looked at one by one.
    alignas(16) float d[PALETTE_SIZE];
    static_assert(PALETTE_SIZE % 4 == 0, "distances are looked at four at a time");
    // Past the places, distances that no bound lets in.
    for (int j = count; j % 4 != 0; j++) d[j] = std::numeric_limits<float>::infinity();
    const int begin = count * task / NEIGHBOUR_TASKS, end = count * (task + 1) / NEIGHBOUR_TASKS;
    for (int i = begin; i < end; i++) {
        for (int j = 0; j < count; j++) {
            const float dr = fr[i] - fr[j], dg = fg[i] - fg[j], db = fb[i] - fb[j];
            d[j] = dr * dr + dg * dg + db * db;
        }
        // The n least keys so far, in order: distance, then index. Itself
        // comes first (distance 0, and listed before any other at 0).
        int64_t least[PLACE_NEIGHBOURS];
        int have = 0;
        float bound = MARGIN_INFINITY; // no nearest is farther
        if (search->previous) {
            bound = 0;
            for (int k = 0; k < n; k++) bound = std::max(bound, d[neighbours[i].index[k]]);
        }
        const auto consider = [&](int j) {
            if (d[j] > bound) return;
            const int64_t key = static_cast<int64_t>(d[j]) << 9 | (j == i ? 0 : 256) | j;
            if (have == n && key >= least[n - 1]) return;
            int k = have < n ? have++ : n - 1;
            for (; k > 0 && least[k - 1] > key; k--) least[k] = least[k - 1];
            least[k] = key;
            if (have == n) bound = static_cast<float>(least[n - 1] >> 9); // the last of a full list
        };
        for (int j0 = 0; j0 < count; j0 += 4) {
#if defined(__SSE2__)
            unsigned within = static_cast<unsigned>(
                _mm_movemask_ps(_mm_cmple_ps(_mm_load_ps(d + j0), _mm_set1_ps(bound))));
            for (; within != 0; within &= within - 1) consider(j0 + __builtin_ctz(within));
#else
            for (int j = j0; j < j0 + 4; j++) consider(j);
#endif
        }
        PlaceNeighbours* set = &neighbours[i];
        float most = 0;
        for (int k = 0; k < PLACE_NEIGHBOURS; k++) {
            const int j = static_cast<int>(least[k < n ? k : 0] & 0xFF);
            set->index[k] = static_cast<uint8_t>(j);
            set->red[k] = fr[j];
            set->green[k] = fg[j];
            set->blue[k] = fb[j];
            most = std::max(most, search->moved[j]);
        }
        search->moved_near[i] = most;
    }
}

// With places->found_neighbours, the neighbours hold sets found before,
// for the same count, which bound the search: the places of an old set are
// as many candidates, so the nearest are no farther than the farthest of
// them now. Most of the others are then passed over four at a time. The
// fifteen searches of -colors 256 -nodither on the 6 MP photograph of
// bench/reduce_speed.sh took 2.85 ms on one thread without the bound,
// 1.35 ms with it; in a slower spell, 1.8 ms on one thread and 1.05 ms on
// two.
void find_neighbours(Places* places) {
    const int count = places->count;
    NeighbourSearch search;
    search.count = count;
    search.previous = places->found_neighbours;
    for (int j = 0; j < count; j++) {
        search.r[j] = static_cast<float>(places->r[j]);
        search.g[j] = static_cast<float>(places->g[j]);
        search.b[j] = static_cast<float>(places->b[j]);
    }
    search.moved = places->moved;
    search.neighbours = places->neighbours;
    search.moved_near = places->moved_near;
    const int workers = count >= NEIGHBOURS_PARALLEL_PLACES ? img_worker_count() : 1;
    img_run_tasks(NEIGHBOUR_TASKS, workers, neighbours_task, &search);
}
