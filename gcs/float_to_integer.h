// The one way a float field of a command or message becomes an integer: a ground
// station may send NaN, infinities or values no integer type holds, which a plain cast
// converts with undefined behaviour.
#pragma once

#include <math.h>

#include <limits>

enum class Fraction : bool {
    truncate,  // cut toward zero, as the field's meaning allows
    refuse,    // the field must hold a whole number (an id, an index)
};

// The integer `value` carries, in `out`. False, with `out` unchanged, for NaN,
// infinities, values outside T's range and, with Fraction::refuse, fractions.
template <typename T>
bool float_to_integer(float value, T &out, Fraction fraction)
{
    static_assert(std::numeric_limits<T>::is_integer, "an integer type");
    // Both bounds are powers of two (or 0) and so exact in a float; the top is excluded.
    const float lowest = float(std::numeric_limits<T>::min());
    const float above_highest = ldexpf(1.0f, std::numeric_limits<T>::digits);
    const float whole = truncf(value);
    if (!(whole >= lowest && whole < above_highest)) {
        return false;
    }
    if (fraction == Fraction::refuse && whole != value) {
        return false;
    }
    out = T(whole);
    return true;
}
