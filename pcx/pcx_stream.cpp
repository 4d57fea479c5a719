// The PCX header, run-length rows, and byte and 16-bit output.
#include "pcx_writer.h"

#include <cstring>

// PCX header constants.
static const int PCX_MANUFACTURER = 0x0A; // every PCX file starts with it
static const int PCX_VERSION = 5;         // 3.0 with palettes: 256-color capable
static const int PCX_ENCODING_RLE = 1;
static const int PCX_PALETTE_INFO = 1; // color or black-and-white, not greyscale

// A count byte has both top bits set; so must a lone data byte that would
// otherwise be taken for one.
static const int PCX_COUNT_FLAG = 0xC0;

// Bytes of filler after the last header field, up to the 128 bytes.
static const int PCX_FILLER_BYTES = 58;

void put_byte(int value, FILE* stream) {
    if (putc_unlocked(value & 0xFF, stream) == EOF) img_error("Error writing byte to output file.");
}

void put_le16(int value, FILE* stream) {
    int16_t v = static_cast<int16_t>(static_cast<uint16_t>(value & 0xFFFF));
    if (img_write_le16(stream, v) != 0) img_error("Error writing integer to output file");
}

void check_pcx_dimensions(int cols, int rows) {
    if (cols > PCX_DIMENSION_MAX)
        img_error("the image is %d pixels wide; a PCX file holds at most 65535", cols);
    if (rows > PCX_DIMENSION_MAX)
        img_error("the image is %d pixels high; a PCX file holds at most 65535", rows);
}

unsigned char* pcx_rescale_table(uint32_t maxval) {
    unsigned char* table =
        static_cast<unsigned char*>(img_alloc_row(static_cast<int>(maxval) + 1, 1));
    for (uint32_t s = 0; s <= maxval; s++)
        table[s] = static_cast<unsigned char>(pcx_scale_sample(s, maxval));
    return table;
}

int64_t pcx_bytes_per_line(int cols, int bits_per_pixel) {
    return (static_cast<int64_t>(cols) * bits_per_pixel + 7) / 8;
}

void write_pcx_header(FILE* stream, int cols, int rows, int bits_per_pixel, int planes,
                      const Palette* palette, int xpos, int ypos) {
    put_byte(PCX_MANUFACTURER, stream);
    put_byte(PCX_VERSION, stream);
    put_byte(PCX_ENCODING_RLE, stream);
    put_byte(bits_per_pixel, stream);
    // The corner sums may leave the 16-bit range; they wrap, as decoders
    // read them modulo 2^16. Unsigned arithmetic keeps that defined.
    put_le16(xpos, stream);
    put_le16(ypos, stream);
    put_le16(static_cast<int>(static_cast<uint32_t>(xpos) + static_cast<uint32_t>(cols) - 1u),
             stream);
    put_le16(static_cast<int>(static_cast<uint32_t>(ypos) + static_cast<uint32_t>(rows) - 1u),
             stream);
    // The resolution fields carry the size in pixels, not dots per inch.
    put_le16(cols, stream);
    put_le16(rows, stream);
    for (int i = 0; i < HEADER_PALETTE_SIZE; i++) {
        const PaletteEntry* e = palette ? &palette->entries[i] : nullptr;
        put_byte(e ? e->red : 0, stream);
        put_byte(e ? e->green : 0, stream);
        put_byte(e ? e->blue : 0, stream);
    }
    put_byte(0, stream); // reserved
    put_byte(planes, stream);
    put_le16(static_cast<int>(pcx_bytes_per_line(cols, bits_per_pixel)), stream);
    put_le16(PCX_PALETTE_INFO, stream);
    for (int i = 0; i < PCX_FILLER_BYTES; i++) put_byte(0, stream);
}

// Encoded bytes are staged on the stack, this many at most, and handed to
// the stream in one write per row, or per this many bytes for wider rows
// (a row's output is at most twice its length). Small enough for the stack,
// large enough for any row up to 8000 bytes in one go.
static const int64_t ROW_STAGE_SIZE = 16 * 1024;

// Neighbours are compared this many at a time.
static const int64_t SCAN_WIDTH = 16;

// The encoder steps through windows of this many bytes, four blocks.
static const int64_t WINDOW = 4 * SCAN_WIDTH;

// A window with this many breaks or more (see encode_row) is written run
// by run. On the bench's photographs, 4 and 8 did alike; 2 and 12 slower.
static const int RUN_BY_RUN_BREAKS = 8;

// Room past the staging fill that one encoder step may touch: a window's
// runs at two bytes each. (A step also stays below twice the bytes read
// up to the end of its window, so pcx_encode_row needs no room past
// 2 x length.)
static const int64_t STEP_BYTES_MAX = 2 * WINDOW;

// A run followed in one step is cut here, into whole counts of
// PCX_RUN_MAX and the rest (at most 32 bytes of output: with the bytes
// copied ahead of it, within STEP_BYTES_MAX); a whole multiple, so that the cut falls where the
// counts split the run anyway.
static const int64_t RUN_FOLLOW_MAX = 16 * PCX_RUN_MAX;

// The count byte of a run of two.
static const int PCX_COUNT_TWO = PCX_COUNT_FLAG | 2;

static void write_staged(FILE* stream, const unsigned char* out, int64_t n) {
    if (fwrite(out, 1, static_cast<size_t>(n), stream) != static_cast<size_t>(n))
        img_error("Error writing byte to output file.");
}

// Stores one run: a count byte and the value, or the value alone when it is
// a single byte below 0xC0. Returns the bytes stored. Branch-free: the count
// is always stored and overwritten by the value when it is not needed, so
// two bytes at `out` must be writable.
static inline int64_t store_run(unsigned char* out, unsigned value, int64_t run) {
    int64_t counted = (run > 1) | (value >= PCX_COUNT_FLAG);
    out[0] = static_cast<unsigned char>(PCX_COUNT_FLAG | run);
    out[counted] = static_cast<unsigned char>(value);
    return 1 + counted;
}

#if defined(__SSE2__) && !defined(PCXENC_PORTABLE_RLE)

#include <emmintrin.h>

// For the SCAN_WIDTH bytes at p (reading one more): bit k of *equal is set
// when p[k] equals p[k + 1]; bit k of *high when p[k] has both top bits set,
// so that it can only be written behind a count byte.
static inline void scan_block(const unsigned char* p, unsigned* equal, unsigned* high) {
    __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    *equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(here, next)));
    // Doubling moves bit 6 of each byte to the top.
    *high = static_cast<unsigned>(_mm_movemask_epi8(here) &
                                  _mm_movemask_epi8(_mm_add_epi8(here, here)));
}

// Of the SCAN_WIDTH bytes at p, how many lead equal to `value`.
static inline int64_t leading_equal(const unsigned char* p, unsigned value) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i same = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(value)));
    unsigned differ = ~static_cast<unsigned>(_mm_movemask_epi8(same));
    return __builtin_ctz(differ); // bit 16 up are set: at most 16
}

// Copies the SCAN_WIDTH bytes at `from` to `to`, except that the first of
// two equal bytes whose other neighbours differ becomes the count byte 0xC2:
// such a pair is written in its own length. The block's last byte counts as
// differing from the one after it (reads from[SCAN_WIDTH]).
static inline void copy_block_pairs(unsigned char* to, const unsigned char* from) {
    __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 1));
    __m128i equal = _mm_cmpeq_epi8(here, next);
    __m128i alone = _mm_andnot_si128(_mm_slli_si128(equal, 1),
                                     _mm_andnot_si128(_mm_srli_si128(equal, 1), equal));
    __m128i count = _mm_set1_epi8(static_cast<char>(PCX_COUNT_TWO));
    __m128i out = _mm_xor_si128(here, _mm_and_si128(_mm_xor_si128(here, count), alone));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), out);
}

#else

// The same steps a byte at a time, for targets without SSE2.
static inline void scan_block(const unsigned char* p, unsigned* equal, unsigned* high) {
    unsigned e = 0, h = 0;
    for (int k = 0; k < SCAN_WIDTH; k++) {
        e |= static_cast<unsigned>(p[k] == p[k + 1]) << k;
        h |= static_cast<unsigned>(p[k] >= PCX_COUNT_FLAG) << k;
    }
    *equal = e;
    *high = h;
}

static inline int64_t leading_equal(const unsigned char* p, unsigned value) {
    int64_t n = 0;
    while (n < SCAN_WIDTH && p[n] == value) n++;
    return n;
}

static inline void copy_block_pairs(unsigned char* to, const unsigned char* from) {
    for (int k = 0; k < SCAN_WIDTH; k++) {
        bool first = from[k] == from[k + 1];
        bool before = k > 0 && from[k - 1] == from[k];
        bool after = k + 1 < SCAN_WIDTH && from[k + 1] == from[k + 2];
        to[k] = first && !before && !after ? PCX_COUNT_TWO : from[k];
    }
}

#endif

// The length of the run of `value` that starts at `start` and is known to
// be `run` bytes long so far, followed a block at a time; at most
// RUN_FOLLOW_MAX, never past `length`.
static inline int64_t follow_run(const unsigned char* bytes, int64_t length, int64_t start,
                                 unsigned value, int64_t run) {
    int64_t j = start + run;
    while (run < RUN_FOLLOW_MAX && j + SCAN_WIDTH <= length) {
        int64_t n = leading_equal(bytes + j, value);
        run += n;
        j += n;
        if (n < SCAN_WIDTH) break;
    }
    while (run < RUN_FOLLOW_MAX && j < length && bytes[j] == value) {
        run++;
        j++;
    }
    return run < RUN_FOLLOW_MAX ? run : RUN_FOLLOW_MAX;
}

// Stores a run of any length up to RUN_FOLLOW_MAX: whole counts of
// PCX_RUN_MAX, then the rest. Returns the bytes stored.
static inline int64_t store_long_run(unsigned char* out, unsigned value, int64_t run) {
    int64_t fill = 0;
    for (; run > PCX_RUN_MAX; run -= PCX_RUN_MAX) {
        out[fill++] = static_cast<unsigned char>(PCX_COUNT_FLAG | PCX_RUN_MAX);
        out[fill++] = static_cast<unsigned char>(value);
    }
    return fill + store_run(out + fill, value, run);
}

// Whether `bits` has at least n bits set. Clearing the lowest set bit
// n - 1 times keeps the compiler from calling a library function for a
// population count, as it must on the baseline x86-64 without POPCNT.
static inline bool has_bits(uint64_t bits, int n) {
    for (int k = 1; k < n; k++) bits &= bits - 1;
    return bits != 0;
}

// The encoder behind write_pcx_row (STAGED, which only that test seam
// takes) and pcx_encode_row: run-length encodes
// the first `length` bytes of `bytes` into `out` and returns the bytes
// stored. With a stream, `out` holds ROW_STAGE_SIZE + STEP_BYTES_MAX bytes
// and is written to the stream whenever it fills, and at the end; without,
// `out` has room for the whole row (2 x length) and nothing is written.
template <bool STAGED>
static inline int64_t encode_row(FILE* stream, const unsigned char* bytes, int64_t length,
                                 unsigned char* out) {
    int64_t fill = 0;
    int64_t i = 0; // the next byte starts a run
    // Each step looks at the window of WINDOW bytes at i (and the byte after
    // it) and takes one of three ways. A window of single bytes below 0xC0
    // and of pairs that stand alone (each written as 0xC2 and the value),
    // ending where a run ends, keeps its length: it is copied whole. A window
    // with many bytes that break that (the start of a run of three or more,
    // a lone byte from 0xC0 up, or a pair reaching past the window) has its
    // runs written one by one, up to the last that ends in it. Otherwise the
    // bytes ahead of the first break are copied, and its run is followed as
    // far as it goes. The last bytes of the row take the byte-wise loop.
    while (i + WINDOW < length) {
        if (STAGED && fill > ROW_STAGE_SIZE - STEP_BYTES_MAX) {
            write_staged(stream, out, fill);
            fill = 0;
        }
        uint64_t equal = 0, high = 0;
        for (int b = 0; b < WINDOW / SCAN_WIDTH; b++) {
            unsigned e, h;
            scan_block(bytes + i + b * SCAN_WIDTH, &e, &h);
            equal |= static_cast<uint64_t>(e) << (b * SCAN_WIDTH);
            high |= static_cast<uint64_t>(h) << (b * SCAN_WIDTH);
        }
        uint64_t before = equal << 1;          // bit k: p[k - 1] equals p[k]
        uint64_t three = equal & (equal >> 1); // bit k: p[k] to p[k + 2] equal
        uint64_t lone_high = high & ~equal & ~before;
        const uint64_t last = uint64_t{1} << (WINDOW - 1);
        uint64_t breaks = three | lone_high | (equal & last);
        if (breaks == 0) {
            // A pair across two blocks is whole in the first: its second
            // byte is copied as it is.
            for (int64_t b = 0; b < WINDOW; b += SCAN_WIDTH)
                copy_block_pairs(out + fill + b, bytes + i + b);
            fill += WINDOW;
            i += WINDOW;
            continue;
        }
        // Bit k: a run ends at p[k]. Runs here start at i; unless the first
        // ends at the window's last byte, none is longer than PCX_RUN_MAX.
        uint64_t ends = ~equal;
        if (has_bits(breaks, RUN_BY_RUN_BREAKS) && (ends & ~last) != 0) {
            int64_t start = i;
            while (ends != 0) {
                int64_t end = i + __builtin_ctzll(ends) + 1;
                ends &= ends - 1;
                fill += store_run(out + fill, bytes[end - 1], end - start);
                start = end;
            }
            i = start;
            continue;
        }
        // The bytes ahead of the first break are singles and pairs that end
        // before it (a run of three starts it, a lone byte differs from the
        // one before, a pair at the end of the window would have made a run
        // of three), copied as in a whole window.
        int64_t ahead = __builtin_ctzll(breaks);
        for (int64_t b = 0; b < ahead; b += SCAN_WIDTH)
            copy_block_pairs(out + fill + b, bytes + i + b);
        fill += ahead;
        i += ahead;
        unsigned value = bytes[i];
        // Repeats within the window: trailing ones of `equal` from here.
        // All 64 are ones only when the whole window and the byte after it
        // repeat one value (then ahead is 0).
        uint64_t differ = ~(equal >> ahead);
        int64_t run = 1 + (differ != 0 ? __builtin_ctzll(differ) : WINDOW);
        // A run that reaches past the window is followed a block at a time.
        if (ahead + run > WINDOW) run = follow_run(bytes, length, i, value, run);
        i += run;
        fill += store_long_run(out + fill, value, run);
    }
    while (i < length) {
        if (STAGED && fill > ROW_STAGE_SIZE - STEP_BYTES_MAX) {
            write_staged(stream, out, fill);
            fill = 0;
        }
        unsigned value = bytes[i];
        int64_t run = 1;
        while (run < PCX_RUN_MAX && i + run < length && bytes[i + run] == value) run++;
        fill += store_run(out + fill, value, run);
        i += run;
    }
    if (STAGED && fill > 0) write_staged(stream, out, fill);
    return fill;
}

void write_pcx_row(FILE* stream, const unsigned char* bytes, int64_t length) {
    unsigned char out[ROW_STAGE_SIZE + STEP_BYTES_MAX];
    encode_row<true>(stream, bytes, length, out);
}

#if defined(__SSE2__) && defined(__x86_64__) && !defined(PCXENC_PORTABLE_RLE)
#define PCX_WIDE_ROAD 1
#else
#define PCX_WIDE_ROAD 0
#endif

#if PCX_WIDE_ROAD

#include <immintrin.h>

// The wide road: the encoder built a second time for processors with the
// AVX-512 byte instructions (has_avx512_bytes, below). A window of 64 bytes
// is one register, and all the runs that end in it are written at once,
// whatever their lengths: the run-by-run loop of encode_row costs a dozen
// instructions a run, and photographs' planes are mostly runs of one to
// four bytes. The bench's 6 MP coffee photograph, 24-bit: 19.4 ms of
// processor time in user space instead of 29.1 with this road switched off
// (hyperfine, 40 runs).
#define PCX_WIDE_TARGET                                                                            \
    __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt")))

// Lane k holds k; the interleaving tables put lane j of the counts and of
// the values side by side, for j below 32 and from 32 up.
alignas(64) static const unsigned char WIDE_LANES[64] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
    22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43,
    44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63};
alignas(64) static const unsigned char WIDE_PAIRS_LOW[64] = {
    0,  64, 1,  65, 2,  66, 3,  67, 4,  68, 5,  69, 6,  70, 7,  71, 8,  72, 9,  73, 10, 74,
    11, 75, 12, 76, 13, 77, 14, 78, 15, 79, 16, 80, 17, 81, 18, 82, 19, 83, 20, 84, 21, 85,
    22, 86, 23, 87, 24, 88, 25, 89, 26, 90, 27, 91, 28, 92, 29, 93, 30, 94, 31, 95};
alignas(64) static const unsigned char WIDE_PAIRS_HIGH[64] = {
    32, 96,  33, 97,  34, 98,  35, 99,  36, 100, 37, 101, 38, 102, 39, 103,
    40, 104, 41, 105, 42, 106, 43, 107, 44, 108, 45, 109, 46, 110, 47, 111,
    48, 112, 49, 113, 50, 114, 51, 115, 52, 116, 53, 117, 54, 118, 55, 119,
    56, 120, 57, 121, 58, 122, 59, 123, 60, 124, 61, 125, 62, 126, 63, 127};

// The mask of the n lowest bits, n from 0 to 64.
PCX_WIDE_TARGET static inline uint64_t low_bits(uint64_t n) {
    return _bzhi_u64(~uint64_t{0}, static_cast<unsigned>(n));
}

// Writes the runs of the bytes in `here` that end where `ends` has a bit
// (bit k: lane k is a run's last byte, and the run began after the previous
// such lane, or at lane 0), each as a count byte and the value or as the
// value alone. Every run must be at most PCX_RUN_MAX bytes long. Stores
// exactly the bytes it returns, at most 128.
PCX_WIDE_TARGET static inline int64_t store_runs(unsigned char* out, __m512i here, uint64_t ends) {
    const __m512i lanes = _mm512_load_si512(WIDE_LANES);
    const uint64_t runs = static_cast<uint64_t>(_mm_popcnt_u64(ends));
    const uint64_t valid = low_bits(runs);
    // Run j's last lane and value, in lane j.
    __m512i last = _mm512_maskz_compress_epi8(ends, lanes);
    __m512i values = _mm512_maskz_compress_epi8(ends, here);
    // Run j's length: its last lane less run j - 1's; before run 0, lane -1.
    __m512i before = _mm512_mask_permutexvar_epi8(
        _mm512_set1_epi8(-1), ~uint64_t{1}, _mm512_sub_epi8(lanes, _mm512_set1_epi8(1)), last);
    __m512i length = _mm512_sub_epi8(last, before);
    uint64_t counted =
        (_mm512_cmpgt_epu8_mask(length, _mm512_set1_epi8(1)) |
         _mm512_cmpge_epu8_mask(values, _mm512_set1_epi8(static_cast<char>(PCX_COUNT_FLAG)))) &
        valid;
    __m512i counts = _mm512_or_si512(length, _mm512_set1_epi8(static_cast<char>(PCX_COUNT_FLAG)));
    // Count and value side by side, for runs 0-31 and 32-63; a run keeps
    // its value, and its count when it is counted.
    const uint64_t EVEN = 0x5555555555555555, ODD = 0xAAAAAAAAAAAAAAAA;
    int64_t fill = 0;
    const unsigned char* tables[2] = {WIDE_PAIRS_LOW, WIDE_PAIRS_HIGH};
    for (int half = 0; half < 2; half++) {
        __m512i pairs = _mm512_permutex2var_epi8(counts, _mm512_load_si512(tables[half]), values);
        uint64_t keep =
            _pdep_u64(counted >> (32 * half), EVEN) | _pdep_u64(valid >> (32 * half), ODD);
        uint64_t n = static_cast<uint64_t>(_mm_popcnt_u64(keep));
        _mm512_mask_storeu_epi8(out + fill, low_bits(n), _mm512_maskz_compress_epi8(keep, pairs));
        fill += static_cast<int64_t>(n);
    }
    return fill;
}

// pcx_encode_row on the wide road: the same bytes as encode_row<false>.
PCX_WIDE_TARGET static int64_t encode_row_wide(const unsigned char* bytes, int64_t length,
                                               unsigned char* out) {
    int64_t fill = 0;
    int64_t i = 0; // the next byte starts a run
    const uint64_t LAST = uint64_t{1} << (WINDOW - 1);
    // Windows of 64 bytes with the byte after them.
    while (i + WINDOW < length) {
        __m512i here = _mm512_loadu_si512(bytes + i);
        __m512i next = _mm512_loadu_si512(bytes + i + 1);
        uint64_t ends = ~_mm512_cmpeq_epi8_mask(here, next);
        if ((ends & ~LAST) != 0) {
            // The first run ends before the window's last byte, so no run
            // is longer than PCX_RUN_MAX. The runs that end in the window
            // are written; one that goes on past it starts the next.
            fill += store_runs(out + fill, here, ends);
            i += WINDOW - __builtin_clzll(ends);
            continue;
        }
        // A run of 64 bytes or more, followed as encode_row follows it.
        const unsigned value = bytes[i];
        const int64_t run = follow_run(bytes, length, i, value, WINDOW);
        i += run;
        fill += store_long_run(out + fill, value, run);
    }
    // The last bytes, 64 at most: loaded under a mask, the row's last byte
    // ending a run. Unless they are all one value, a run of 64, they are
    // written at once.
    int64_t left = length - i;
    if (left > 0) {
        uint64_t inside = low_bits(static_cast<uint64_t>(left));
        __m512i here = _mm512_maskz_loadu_epi8(inside, bytes + i);
        __m512i next = _mm512_maskz_loadu_epi8(inside >> 1, bytes + i + 1);
        uint64_t ends = (~_mm512_cmpeq_epi8_mask(here, next) | (inside ^ (inside >> 1))) & inside;
        if ((ends & ~LAST) != 0) {
            fill += store_runs(out + fill, here, ends);
        } else {
            fill += store_long_run(out + fill, bytes[i], WINDOW);
        }
    }
    return fill;
}

#endif

// Cleared by pcx_set_avx512_bytes(false).
static bool avx512_bytes_allowed = true;

void pcx_set_avx512_bytes(bool allowed) { avx512_bytes_allowed = allowed; }

#if PCX_WIDE_ROAD
// Whether the processor runs the AVX-512 byte instructions (BW, VBMI and
// VBMI2, with BMI2 and POPCNT) that the wide road takes, and
// pcx_set_avx512_bytes allows them. The compiler's run-time answers take
// the operating system's support for the 512-bit registers into account,
// not only the processor's.
static bool has_avx512_bytes(void) {
    return avx512_bytes_allowed && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
           __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
}
#endif

int64_t pcx_encode_row(const unsigned char* bytes, int64_t length, unsigned char* out) {
#if PCX_WIDE_ROAD
    if (has_avx512_bytes()) return encode_row_wide(bytes, length, out);
#endif
    return encode_row<false>(nullptr, bytes, length, out);
}
