// The one seeded random generator of the tests, the fuzz seed tool and the
// benchmarks. SplitMix64: its sequence is fixed by this code alone (the
// standard library's engines and distributions differ between
// implementations), so that every corpus and workload built from it is the
// same on every machine. Header-only, so that any tool can include it.
#ifndef PCXENC_TESTS_SEEDED_RANDOM_H
#define PCXENC_TESTS_SEEDED_RANDOM_H

#include <cstdint>

struct SplitMix {
    uint64_t state; // the seed; any value, 0 included

    // The next 64 random bits.
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // A number in 0 .. n - 1 (n > 0). The remainder's bias, below 2^-32 for
    // any 32-bit n, does not matter to test data.
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }

    // A number in lo .. hi (lo <= hi).
    uint32_t between(uint32_t lo, uint32_t hi) {
        return lo + static_cast<uint32_t>(next() % (uint64_t{hi} - lo + 1));
    }
};

#endif
