#pragma once

// Small arithmetic helpers of the filter's sources.

#include <stdint.h>

namespace ekf3_util {

constexpr float sq(float x) { return x * x; }
template <typename T>
constexpr T min_of(T a, T b)
{
    return a < b ? a : b;
}
template <typename T>
constexpr T max_of(T a, T b)
{
    return a > b ? a : b;
}

}  // namespace ekf3_util
