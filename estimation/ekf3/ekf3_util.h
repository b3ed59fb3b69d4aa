#pragma once

// Small arithmetic helpers of the filter's sources.

#include <math.h>
#include <stdint.h>

#include "core/math/vector3.h"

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

// A sensor's position differs from the IMU's by this much in some axis, m.
inline bool has_offset(const Vector3f &v)
{
    constexpr float OFFSET_MIN = 1.1920929e-7f;
    return fabsf(v.x) >= OFFSET_MIN || fabsf(v.y) >= OFFSET_MIN || fabsf(v.z) >= OFFSET_MIN;
}

}  // namespace ekf3_util
