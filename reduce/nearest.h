// Exact nearest-color search over a palette of at most 256 colors, shared by
// the palette refinement and the mapping.
//
// The color cube is cut into cells of 8^3 colors, grouped by eights into
// blocks of 16^3, themselves grouped by eights into regions of 32^3. The
// first search that lands in a cell lists the palette colors that can be
// nearest to some color of it: those whose distance to the cell is no more
// than the smallest farthest-corner distance of any candidate. A region's
// list is drawn that way from the whole palette, each of its blocks' lists
// from the region's, and each of their cells' lists from the block's. A
// cell's list is in order of the distance to the cell, a lower bound of the
// distance to any color in it, so a search stops at the first candidate
// whose bound exceeds the best distance found.
#ifndef PCXENC_REDUCE_NEAREST_H
#define PCXENC_REDUCE_NEAREST_H

#include "reduce.h"

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The slot of a packed color (r << 16 | g << 8 | b) in a table of
// 1 << bits slots: the top bits of a Fibonacci multiply, so neighbouring
// colors land far apart. The one hash of the reduction's color tables.
inline uint32_t color_hash(uint32_t color, int bits) {
    return (color * 2654435761u) >> (32 - bits);
}

// For each of the `count` colors, the squared distance to the nearest other
// entry into nearest2[]. With `distinct`, entries of the same value do not
// count (nor does the color itself): INT_MAX where there is none.
void nearest_other(const int32_t* red, const int32_t* green, const int32_t* blue, int count,
                   bool distinct, int* nearest2);

// The palette's samples split into red[], green[] and blue[] (room for
// PALETTE_SIZE each); a sample above 255 is fatal, naming the color.
void palette_channels(const ReducePalette* palette, int32_t* red, int32_t* green, int32_t* blue);

// The median distance from a color to its nearest other entry (its own
// value counts); 255 for fewer than two colors.
double median_spacing(const int32_t* red, const int32_t* green, const int32_t* blue, int count);

// Bits of a sample that pick its cell (32 an axis), block (16) and region (8).
constexpr int NEAREST_CELL_BITS = 5;
constexpr int NEAREST_BLOCK_BITS = 4;
constexpr int NEAREST_REGION_BITS = 3;
constexpr int NEAREST_CELLS = 1 << (3 * NEAREST_CELL_BITS);
constexpr int NEAREST_BLOCKS = 1 << (3 * NEAREST_BLOCK_BITS);
constexpr int NEAREST_REGIONS = 1 << (3 * NEAREST_REGION_BITS);

// Room for the lists (4 MB of address space, touched as lists are built).
// A dithered 6 MP photograph took 88000 entries at 256 colors; once the
// room is used up, further cells share one list of the whole palette, which
// is slower but as exact.
constexpr int NEAREST_POOL_ENTRIES = 1 << 19;

// Entries of a cache of answers (512 KB), keyed by a hash of the color. The
// 6 MP photograph of the benchmark has 159000 colors: mapped without
// dithering, it took 45 ms of processor time with 65536 entries, 38 ms
// with 131072 and 41 ms with 262144.
constexpr int NEAREST_CACHE_BITS = 17;
constexpr int NEAREST_CACHE_ENTRIES = 1 << NEAREST_CACHE_BITS;
constexpr uint32_t NEAREST_CACHE_EMPTY = 0xFFFFFFFF;

// Answers found: color (r << 16 | g << 8 | b) << 8 | index, or
// NEAREST_CACHE_EMPTY. Valid for one palette.
struct NearestCache {
    uint32_t entries[NEAREST_CACHE_ENTRIES];
};

// Marks a cell, block or region whose list has not been built.
constexpr uint32_t NEAREST_UNBUILT = 0xFFFFFFFF;

// A candidate of a list. `key` is its lower bound on the squared distance,
// times 256: comparable with a distance packed as d * 256 + index.
struct NearestCandidate {
    int32_t key;
    uint8_t index, red, green, blue;
};

// Where a list lies in the pool.
struct NearestList {
    uint32_t start; // NEAREST_UNBUILT until first used
    uint32_t length;
};

struct NearestSearch {
    int count; // palette colors, 1..256
    int pool_used;
    NearestList cells[NEAREST_CELLS];
    NearestList blocks[NEAREST_BLOCKS];
    NearestList regions[NEAREST_REGIONS];
    // The lists; the first `count` entries are the palette in its order.
    NearestCandidate pool[NEAREST_POOL_ENTRIES];
};

// Makes `search` ready for `count` (1..256) colors given one array a
// channel, samples 0..255. Lists are built later, as cells are first hit.
// `search` is the caller's (about 4.5 MB of address space, of which only
// the lists built are touched: allocate it, never on the stack); nothing
// is allocated. A count outside 1..256 is fatal.
void nearest_init(NearestSearch* search, const int32_t* red, const int32_t* green,
                  const int32_t* blue, int count);

// Builds the candidate list of `cell`. Called by nearest_index only.
void nearest_build_cell(NearestSearch* search, int cell);

// The index of the palette color nearest to (r, g, b), samples 0..255, by
// squared distance; the lowest index among equals.
inline int nearest_index(NearestSearch* search, int r, int g, int b) {
    const int cell = ((r >> (8 - NEAREST_CELL_BITS)) << (2 * NEAREST_CELL_BITS)) |
                     ((g >> (8 - NEAREST_CELL_BITS)) << NEAREST_CELL_BITS) |
                     (b >> (8 - NEAREST_CELL_BITS));
    if (search->cells[cell].start == NEAREST_UNBUILT) nearest_build_cell(search, cell);
    const NearestCandidate* c = &search->pool[search->cells[cell].start];
    const NearestCandidate* end = c + search->cells[cell].length;
    // Distances packed as d * 256 + index: the smallest is the nearest
    // color, and among equal distances the lowest index.
    int best = 0x7FFFFFFF;
    for (; c != end && c->key <= best; c++) {
        const int dr = r - c->red, dg = g - c->green, db = b - c->blue;
        const int d = ((dr * dr + dg * dg + db * db) << 8) | c->index;
        if (d < best) best = d;
    }
    return best & 0xFF;
}

// Empties `cache` (the caller's; allocate it).
void nearest_clear_cache(NearestCache* cache);

// The same lists in groups of four candidates, for a search that weighs
// four at a time without stopping early: what error diffusion asks of the
// search, where the colors looked up rarely repeat and stopping early is
// a branch that goes either way. A group holds red and green, then blue and
// zero, as pairs of 16-bit samples, then the four indices; a list's last
// group repeats its last candidate, which changes no answer.
struct alignas(16) NearestGroup {
    int16_t red_green[8];
    int16_t blue_zero[8];
    int32_t index[4];
};

// Groups of a cell: NEAREST_UNBUILT, or the first group's place << 8 |
// how many (a list has at most PALETTE_SIZE / 4 groups, which fits). A
// cell has NEAREST_GROUPS_LEAST groups at least, the last candidate
// repeated to fill them.
// Room for the groups (3 MB of address space, touched as cells are first
// hit): dithering the 6 MP photograph of bench/reduce_speed.sh at 256
// colors took 17752 on its two threads together, 35004 at 16 colors. Once
// the room is used up, cells are searched through nearest_index, as
// exactly.
constexpr int NEAREST_GROUP_POOL = 1 << 16;

// Most cells need one group, some two, few more. The search weighs the
// first two without a test, and its loop for more is rarely taken: a loop
// for one group or two is a branch that goes either way from pixel to
// pixel, and the processor guesses it wrong often. Dithering the 6 MP
// photograph of bench/reduce_speed.sh at 256 colors took 90.2 ms of
// processor time instead of 96.9, 47.2 ms instead of 51.3 on two threads
// (bench/reduce_tool -time, medians of 30 runs side by side).
constexpr int NEAREST_GROUPS_LEAST = 2;

struct NearestGroups {
    NearestSearch* search; // whose cell lists are grouped
    int used;
    uint32_t cells[NEAREST_CELLS];
    NearestGroup pool[NEAREST_GROUP_POOL];
};

// Makes `groups` ready for `search` (nearest_init done), which must stay
// as it is while they are used. `groups` is the caller's (allocate it).
void nearest_init_groups(NearestGroups* groups, NearestSearch* search);

// Builds the groups of `cell`. Called by nearest_index_grouped only.
void nearest_build_groups(NearestGroups* groups, int cell);

#if defined(__SSE2__)
// Four signed 32-bit lanes, for the compiler's own vector operators.
typedef int32_t NearestLanes __attribute__((vector_size(16)));

// The lesser of a and b in each signed 32-bit lane. Written with the
// compiler's operators rather than an intrinsic: inlined in a function
// built for SSE4.1 it is one instruction (pminsd), elsewhere the four of
// a compare and a blend.
inline __attribute__((always_inline)) __m128i nearest_min_lanes(__m128i a, __m128i b) {
    const NearestLanes x = reinterpret_cast<NearestLanes>(a), y = reinterpret_cast<NearestLanes>(b);
    return reinterpret_cast<__m128i>(x < y ? x : y);
}

// The four candidates of `group` weighed for the color whose (r, g) and
// (b, 0) are in every pair of 16-bit lanes of want_rg and want_b: the
// least so far, `best`, lane by lane, of distances packed as d * 256 +
// index (as nearest_index packs them).
inline __attribute__((always_inline)) __m128i
nearest_weigh_group(const NearestGroup* group, __m128i want_rg, __m128i want_b, __m128i best) {
    const __m128i drg =
        _mm_sub_epi16(want_rg, _mm_load_si128(reinterpret_cast<const __m128i*>(group->red_green)));
    const __m128i db =
        _mm_sub_epi16(want_b, _mm_load_si128(reinterpret_cast<const __m128i*>(group->blue_zero)));
    const __m128i d = _mm_add_epi32(_mm_madd_epi16(drg, drg), _mm_madd_epi16(db, db));
    const __m128i key = _mm_or_si128(
        _mm_slli_epi32(d, 8), _mm_load_si128(reinterpret_cast<const __m128i*>(group->index)));
    return nearest_min_lanes(key, best);
}

// The search of nearest_index_grouped for a color given as the 16-bit
// lanes (r, g, b, 0, ...) of `want`, samples 0..255. Always inlined, so that
// the caller's build (SSE4.1 or not, see map.cpp) is the search's.
inline __attribute__((always_inline)) int nearest_index_grouped_lanes(NearestGroups* groups,
                                                                      __m128i want) {
    // The cell, r / 8 x 1024 + g / 8 x 32 + b / 8, by one multiply-add.
    const __m128i cell_parts = _mm_madd_epi16(
        _mm_srli_epi16(want, 8 - NEAREST_CELL_BITS),
        _mm_setr_epi16(1 << (2 * NEAREST_CELL_BITS), 1 << NEAREST_CELL_BITS, 1, 0, 0, 0, 0, 0));
    const int cell = _mm_cvtsi128_si32(_mm_add_epi32(cell_parts, _mm_srli_si128(cell_parts, 4)));
    uint32_t at = groups->cells[cell];
    if (at == NEAREST_UNBUILT) {
        nearest_build_groups(groups, cell);
        at = groups->cells[cell];
        if (at == NEAREST_UNBUILT)
            return nearest_index(groups->search, _mm_extract_epi16(want, 0),
                                 _mm_extract_epi16(want, 1), _mm_extract_epi16(want, 2));
    }
    const NearestGroup* group = &groups->pool[at >> 8];
    const NearestGroup* end = group + (at & 0xFF);
    // (r, g) and (b, 0) in every pair of lanes.
    const __m128i want_rg = _mm_shuffle_epi32(want, 0x00), want_b = _mm_shuffle_epi32(want, 0x55);
    static_assert(NEAREST_GROUPS_LEAST == 2, "the first groups are weighed without a test");
    __m128i best = nearest_weigh_group(group, want_rg, want_b, _mm_set1_epi32(0x7FFFFFFF));
    best = nearest_weigh_group(group + 1, want_rg, want_b, best);
    for (group += 2; group < end; group++) best = nearest_weigh_group(group, want_rg, want_b, best);
    best = nearest_min_lanes(best, _mm_shuffle_epi32(best, 0x4E)); // halves swapped
    best = nearest_min_lanes(best, _mm_shuffle_epi32(best, 0xB1)); // pairs swapped
    return _mm_cvtsi128_si32(best) & 0xFF;
}
#endif

// nearest_index, by groups: the same answer, the lowest index among equals.
inline __attribute__((always_inline)) int nearest_index_grouped(NearestGroups* groups, int r, int g,
                                                                int b) {
#if defined(__SSE2__)
    return nearest_index_grouped_lanes(
        groups, _mm_setr_epi16(static_cast<int16_t>(r), static_cast<int16_t>(g),
                               static_cast<int16_t>(b), 0, 0, 0, 0, 0));
#else
    return nearest_index(groups->search, r, g, b);
#endif
}

// nearest_index_grouped through a cache of earlier answers for the same
// groups: for a picture's own colors (the mapping without dithering, the
// dithering's test of pixels near the palette), which repeat often enough
// that a lookup costs less than a search on average.
inline __attribute__((always_inline)) int
nearest_index_cached(NearestGroups* groups, NearestCache* cache, int r, int g, int b) {
    const uint32_t color = static_cast<uint32_t>(r << 16 | g << 8 | b);
    uint32_t* slot = &cache->entries[color_hash(color, NEAREST_CACHE_BITS)];
    const uint32_t entry = *slot;
    if ((entry >> 8) == color && entry != NEAREST_CACHE_EMPTY)
        return static_cast<int>(entry & 0xFF);
    const int i = nearest_index_grouped(groups, r, g, b);
    *slot = color << 8 | static_cast<uint32_t>(i);
    return i;
}

#endif
