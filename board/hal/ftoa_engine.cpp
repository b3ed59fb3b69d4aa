#include "board/hal/ftoa_engine.h"

#include <cstdint>
#include <cstring>

namespace {

// An unsigned integer of 256 bits: room for a float's 24-bit mantissa scaled by 10^52
// (the smallest float) or shifted left by 104 bits (the largest).
class WideNumber {
public:
    explicit WideNumber(uint32_t value) { words[0] = value; }

    void multiply(uint32_t factor)
    {
        uint64_t carry = 0;
        for (uint32_t &w : words) {
            const uint64_t product = uint64_t(w) * factor + carry;
            w = uint32_t(product);
            carry = product >> 32;
        }
    }

    // Divides in place; the quotient is rounded down.
    void divide(uint32_t divisor)
    {
        uint64_t remainder = 0;
        for (int i = WORDS - 1; i >= 0; i--) {
            const uint64_t part = (remainder << 32) | words[i];
            words[i] = uint32_t(part / divisor);
            remainder = part % divisor;
        }
    }

    void shift_left(int bits)
    {
        for (; bits >= 32; bits -= 32) {
            memmove(&words[1], &words[0], sizeof(uint32_t) * (WORDS - 1));
            words[0] = 0;
        }
        if (bits > 0) {
            for (int i = WORDS - 1; i > 0; i--) {
                words[i] = (words[i] << bits) | (words[i - 1] >> (32 - bits));
            }
            words[0] <<= bits;
        }
    }

    // Shifts right, dropping the bits shifted out (rounds down).
    void shift_right(int bits)
    {
        for (; bits >= 32; bits -= 32) {
            memmove(&words[0], &words[1], sizeof(uint32_t) * (WORDS - 1));
            words[WORDS - 1] = 0;
        }
        if (bits > 0) {
            for (int i = 0; i < WORDS - 1; i++) {
                words[i] = (words[i] >> bits) | (words[i + 1] << (32 - bits));
            }
            words[WORDS - 1] >>= bits;
        }
    }

    // The value, saturated to 32 bits.
    uint32_t low32() const
    {
        for (int i = 1; i < WORDS; i++) {
            if (words[i] != 0) {
                return UINT32_MAX;
            }
        }
        return words[0];
    }

private:
    static constexpr int WORDS = 8;
    uint32_t words[WORDS]{};
};

constexpr uint32_t POW10[] = {1,      10,      100,      1000,      10000,
                              100000, 1000000, 10000000, 100000000, 1000000000};

// floor(mantissa * 2^binary_exp / 10^decimal_shift), exactly, saturated to 32 bits.
uint32_t scaled(uint32_t mantissa, int binary_exp, int decimal_shift)
{
    WideNumber n(mantissa);
    for (int k = decimal_shift; k < 0; k++) {
        n.multiply(10);
    }
    if (binary_exp > 0) {
        n.shift_left(binary_exp);
    }
    for (int k = 0; k < decimal_shift; k++) {
        n.divide(10);
    }
    if (binary_exp < 0) {
        n.shift_right(-binary_exp);
    }
    return n.low32();
}

int bit_length(uint32_t v)
{
    int n = 0;
    for (; v != 0; v >>= 1) {
        n++;
    }
    return n;
}

// The first eight significant digits of mantissa * 2^binary_exp (truncated, 10^7 <= result
// < 10^8) and the decimal exponent of the first one.
uint32_t leading_digits(uint32_t mantissa, int binary_exp, int &exponent)
{
    // 2^top <= value < 2^(top+1); 78913 / 2^18 is just below log10(2), so the estimate is the
    // true exponent or one less.
    const int top = binary_exp + bit_length(mantissa) - 1;
    exponent = (top * 78913) >> 18;
    uint32_t digits = scaled(mantissa, binary_exp, exponent - 7);
    while (digits < POW10[7]) {
        exponent--;
        digits = scaled(mantissa, binary_exp, exponent - 7);
    }
    while (digits >= POW10[8]) {
        exponent++;
        digits /= 10;
    }
    return digits;
}

}  // namespace

int ftoa_engine(float value, char *buffer, int max_digits, int max_decimals)
{
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    const uint32_t biased = (bits >> 23) & 0xFF;
    const uint32_t fraction = bits & 0x7FFFFF;
    buffer[0] = '\0';
    if (biased == 0 && fraction == 0) {
        return 0;
    }
    const uint32_t mantissa = biased == 0 ? fraction : (fraction | 0x800000);
    const int binary_exp = biased == 0 ? -149 : int(biased) - 150;

    int exponent;
    const uint32_t leading = leading_digits(mantissa, binary_exp, exponent);

    int count = max_decimals >= 0 ? exponent + 1 + max_decimals : max_digits;
    if (count > FTOA_MAX_DIGITS) {
        count = FTOA_MAX_DIGITS;
    }
    if (count < 0) {
        return 0;
    }
    // Keep `count` digits and round half up on the next one.
    uint32_t kept = leading / POW10[8 - count];
    if ((leading / POW10[7 - count]) % 10 >= 5) {
        kept++;
    }
    if (kept == 0) {
        return 0;
    }
    if (kept == POW10[count]) {
        exponent++;
        kept = POW10[count > 0 ? count - 1 : 0];
        if (count == 0) {
            count = 1;
        }
    }
    for (int i = count - 1; i >= 0; i--) {
        buffer[i] = char('0' + kept % 10);
        kept /= 10;
    }
    buffer[count] = '\0';
    return exponent;
}
