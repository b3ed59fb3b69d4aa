#pragma once

#include <stdint.h>

// Raises "bitmask_range" for a bit beyond a Bitmask's size.
void bitmask_range_error();

// A fixed-size set of N bits; bit b lives in word b / 32 at position b % 32.
template <uint16_t N>
class Bitmask {
public:
    Bitmask() { clearall(); }

    // A bit beyond the size raises "bitmask_range" and changes nothing.
    void set(uint16_t bit)
    {
        if (bit >= N) {
            bitmask_range_error();
            return;
        }
        bits[bit / 32] |= 1U << (bit % 32);
    }
    // The caller guarantees bit < N.
    void clear(uint16_t bit) { bits[bit / 32] &= ~(1U << (bit % 32)); }
    bool get(uint16_t bit) const { return (bits[bit / 32] & (1U << (bit % 32))) != 0; }

    void clearall()
    {
        for (uint32_t &w : bits) {
            w = 0;
        }
    }
    // Sets bits 0 to N - 1; the unused high bits of the last word stay clear.
    void setall()
    {
        for (uint32_t &w : bits) {
            w = 0xFFFFFFFFU;
        }
        if (N % 32 != 0) {
            bits[WORDS - 1] = (1U << (N % 32)) - 1;
        }
    }

    uint16_t count() const
    {
        uint16_t n = 0;
        for (uint32_t w : bits) {
            n = uint16_t(n + __builtin_popcount(w));
        }
        return n;
    }

    // The lowest set bit, or -1 when none is set.
    int16_t first_set() const
    {
        for (uint16_t i = 0; i < WORDS; i++) {
            if (bits[i] != 0) {
                return int16_t(i * 32 + __builtin_ctz(bits[i]));
            }
        }
        return -1;
    }

    // The highest set bit, or -1 when none is set.
    int16_t last_set() const
    {
        for (uint16_t i = WORDS; i > 0; i--) {
            if (bits[i - 1] != 0) {
                return int16_t((i - 1) * 32 + 31 - __builtin_clz(bits[i - 1]));
            }
        }
        return -1;
    }

private:
    static constexpr uint16_t WORDS = (N + 31) / 32;
    uint32_t bits[WORDS];
};
