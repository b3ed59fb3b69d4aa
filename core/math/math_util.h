#pragma once

// Angles, clamping, guarded arithmetic and small numeric helpers. A float is
// zero when its magnitude is below FLT_EPSILON, and two floats are equal when
// they differ by less than it.

#include <float.h>
#include <stdint.h>

#include <cmath>
#include <type_traits>

constexpr float NV_PI = 3.1415927f;
constexpr float NV_2PI = 6.2831855f;
constexpr float NV_PI_2 = 1.5707964f;
constexpr float DEG_TO_RAD = 0.017453292f;
constexpr float RAD_TO_DEG = 57.29578f;
// Standard gravity, m/s^2.
constexpr float GRAVITY_MSS = 9.80665f;

constexpr float radians(float deg) { return deg * DEG_TO_RAD; }
constexpr float degrees(float rad) { return rad * RAD_TO_DEG; }

inline bool is_equal(float a, float b) { return std::fabs(a - b) < FLT_EPSILON; }
template <typename T, typename = std::enable_if_t<std::is_integral<T>::value>>
constexpr bool is_equal(T a, T b) { return a == b; }

inline bool is_zero(float x) { return std::fabs(x) < FLT_EPSILON; }
template <typename T, typename = std::enable_if_t<std::is_integral<T>::value>>
constexpr bool is_zero(T x) { return x == 0; }

inline bool is_positive(float x) { return x >= FLT_EPSILON; }
inline bool is_negative(float x) { return x <= -FLT_EPSILON; }

// asin that answers NaN with 0 and saturates outside [-1, 1].
float safe_asin(float x);
// sqrt that answers 0 where the root would be NaN.
float safe_sqrt(float x);

// Maps value from [var_low, var_high] onto [low_output, high_output], held at
// the ends; a falling input range is allowed.
float linear_interpolate(float low_output, float high_output, float value, float var_low,
                         float var_high);

// Angle wrapping; an exact boundary keeps the lower end of each range.
float wrap_360(float angle);     // [0, 360)
float wrap_180(float angle);     // (-180, 180]
float wrap_360_cd(float angle);  // [0, 36000)
float wrap_180_cd(float angle);  // (-18000, 18000]
float wrap_2PI(float radian);    // [0, 2pi)
float wrap_PI(float radian);     // (-pi, pi]

template <typename T, typename = std::enable_if_t<std::is_integral<T>::value>>
constexpr T wrap_360_cd(T angle)
{
    T r = angle % 36000;
    return r < 0 ? T(r + 36000) : r;
}

template <typename T, typename = std::enable_if_t<std::is_integral<T>::value>>
constexpr T wrap_180_cd(T angle)
{
    T r = wrap_360_cd(angle);
    return r > 18000 ? T(r - 36000) : r;
}

// The system's NaN trap for floats: a NaN raises "cnstring_nan" with the
// caller's line and yields the middle of the range.
float constrain_value_line(float amt, float low, float high, uint32_t line);

// Float clamps record the line of their call site.
inline float constrain_value(float amt, float low, float high, uint32_t line = __builtin_LINE())
{
    return constrain_value_line(amt, low, high, line);
}
inline float constrain_float(float amt, float low, float high, uint32_t line = __builtin_LINE())
{
    return constrain_value_line(amt, low, high, line);
}

template <typename T, typename = std::enable_if_t<std::is_integral<T>::value>>
constexpr T constrain_value(T amt, T low, T high)
{
    return amt < low ? low : (amt < high ? amt : high);
}

int16_t float_to_int16(float x);
uint16_t float_to_uint16(float x);

template <typename T>
struct Vector2;

// Bearing from origin to destination (north-east), centidegrees in [0, 36000).
float get_bearing_cd(const Vector2<float> &origin, const Vector2<float> &destination);

// Smoothing factor of a first-order low-pass filter for a time step and cutoff.
float calc_lowpass_alpha_dt(float dt, float cutoff_hz);

// Deterministic 16-bit pseudo-random number; not thread-safe.
uint16_t get_random16();
