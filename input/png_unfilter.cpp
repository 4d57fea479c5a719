// PNG row unfiltering. Up is independent per byte and goes 16 bytes at a
// time. Sub, Average and Paeth carry each pixel into the next, so SSE2
// works on one pixel's 1 to 4 bytes at a time; Paeth's choice is made with
// compares and blends, without a branch.
#include "png_unfilter.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Paeth's predictor as the format defines it: of left `a`, above `b` and
// upper-left `c`, the one nearest a + b - c, ties going to a, then b.
static inline unsigned paeth(unsigned a, unsigned b, unsigned c) {
    int pa = abs(static_cast<int>(b) - static_cast<int>(c));
    int pb = abs(static_cast<int>(a) - static_cast<int>(c));
    int pc = abs(static_cast<int>(a) + static_cast<int>(b) - 2 * static_cast<int>(c));
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

void png_unfilter_row_portable(int filter, unsigned char* row, const unsigned char* prior, size_t n,
                               int bpp) {
    const size_t step = static_cast<size_t>(bpp);
    switch (filter) {
    case 1:
        for (size_t i = step; i < n; i++)
            row[i] = static_cast<unsigned char>(row[i] + row[i - step]);
        break;
    case 2:
        for (size_t i = 0; i < n; i++) row[i] = static_cast<unsigned char>(row[i] + prior[i]);
        break;
    case 3:
        for (size_t i = 0; i < n; i++) {
            unsigned left = i >= step ? row[i - step] : 0;
            row[i] = static_cast<unsigned char>(row[i] + ((left + prior[i]) >> 1));
        }
        break;
    case 4:
        for (size_t i = 0; i < n; i++) {
            unsigned left = i >= step ? row[i - step] : 0;
            unsigned corner = i >= step ? prior[i - step] : 0;
            row[i] = static_cast<unsigned char>(row[i] + paeth(left, prior[i], corner));
        }
        break;
    default: // 0: the bytes as they are
        break;
    }
}

#if defined(__SSE2__)

// One pixel's bytes in the low lanes; the bytes past it are ignored.
static inline __m128i load_pixel(const unsigned char* p) {
    int32_t v;
    memcpy(&v, p, sizeof v);
    return _mm_cvtsi32_si128(v);
}

// Writes the low BPP bytes of v.
template <int BPP> static inline void store_pixel(unsigned char* p, __m128i v) {
    uint32_t w = static_cast<uint32_t>(_mm_cvtsi128_si32(v));
    memcpy(p, &w, BPP);
}

static void unfilter_up(unsigned char* row, const unsigned char* prior, size_t n) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prior + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), _mm_add_epi8(r, p));
    }
    for (; i < n; i++) row[i] = static_cast<unsigned char>(row[i] + prior[i]);
}

// Sub, Average and Paeth, one pixel at a time: the last pixel's bytes are
// written one by one, so that nothing past the row changes.
template <int FILTER, int BPP>
static void unfilter_pixels(unsigned char* row, const unsigned char* prior, size_t n) {
    const size_t step = BPP;
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    __m128i a = zero, c = zero; // left and upper-left, bytes
    size_t i = 0;
    for (; i + 4 <= n; i += step) {
        __m128i x = load_pixel(row + i);
        __m128i b = load_pixel(prior + i);
        __m128i out;
        if (FILTER == 1) {
            out = _mm_add_epi8(x, a);
        } else if (FILTER == 3) {
            // The rounded-up average less the carried-out low bit.
            __m128i avg = _mm_avg_epu8(a, b);
            avg = _mm_sub_epi8(avg, _mm_and_si128(_mm_xor_si128(a, b), one));
            out = _mm_add_epi8(x, avg);
        } else {
            __m128i a16 = _mm_unpacklo_epi8(a, zero), b16 = _mm_unpacklo_epi8(b, zero),
                    c16 = _mm_unpacklo_epi8(c, zero);
            __m128i pa = _mm_sub_epi16(b16, c16), pb = _mm_sub_epi16(a16, c16);
            __m128i pc = _mm_add_epi16(pa, pb);
            pa = _mm_max_epi16(pa, _mm_sub_epi16(zero, pa));
            pb = _mm_max_epi16(pb, _mm_sub_epi16(zero, pb));
            pc = _mm_max_epi16(pc, _mm_sub_epi16(zero, pc));
            // b where pb < pa, then c where pc is below both.
            __m128i take_b = _mm_cmplt_epi16(pb, pa);
            __m128i pred = _mm_or_si128(_mm_and_si128(take_b, b16), _mm_andnot_si128(take_b, a16));
            __m128i take_c = _mm_cmplt_epi16(pc, _mm_min_epi16(pa, pb));
            pred = _mm_or_si128(_mm_and_si128(take_c, c16), _mm_andnot_si128(take_c, pred));
            out = _mm_add_epi8(x, _mm_packus_epi16(pred, zero));
            c = b;
        }
        store_pixel<BPP>(row + i, out);
        a = out;
    }
    // The tail, short of four bytes: byte by byte.
    for (; i < n; i++) {
        unsigned left = i >= step ? row[i - step] : 0;
        if (FILTER == 1)
            row[i] = static_cast<unsigned char>(row[i] + left);
        else if (FILTER == 3)
            row[i] = static_cast<unsigned char>(row[i] + ((left + prior[i]) >> 1));
        else
            row[i] = static_cast<unsigned char>(
                row[i] + paeth(left, prior[i], i >= step ? prior[i - step] : 0));
    }
}

// The pixel filters, for one pixel size.
template <int BPP>
static void unfilter_bpp(int filter, unsigned char* row, const unsigned char* prior, size_t n) {
    switch (filter) {
    case 1:
        unfilter_pixels<1, BPP>(row, prior, n);
        break;
    case 2:
        unfilter_up(row, prior, n);
        break;
    case 3:
        unfilter_pixels<3, BPP>(row, prior, n);
        break;
    case 4:
        unfilter_pixels<4, BPP>(row, prior, n);
        break;
    default:
        break;
    }
}

void png_unfilter_row(int filter, unsigned char* row, const unsigned char* prior, size_t n,
                      int bpp) {
    switch (bpp) {
    case 1:
        unfilter_bpp<1>(filter, row, prior, n);
        break;
    case 2:
        unfilter_bpp<2>(filter, row, prior, n);
        break;
    case 3:
        unfilter_bpp<3>(filter, row, prior, n);
        break;
    default:
        unfilter_bpp<4>(filter, row, prior, n);
        break;
    }
}

#else

void png_unfilter_row(int filter, unsigned char* row, const unsigned char* prior, size_t n,
                      int bpp) {
    png_unfilter_row_portable(filter, row, prior, n, bpp);
}

#endif
