/*
 * Limits, wraps, interpolates and converts floats, giving a defined result for awkward input such
 * as NaN. The angle functions all go through wrap_positive, and the integer conversions go through
 * constrain_value_line, which reports NaN as an internal error. The only state kept between calls
 * is that of the random generator.
 */
#include "core/math/math_util.h"

#include "core/internal_error/internal_error.h"
#include "core/math/vector2.h"

float safe_asin(float x)
{
    // NaN fails both range tests below and would come out of asin unchanged.
    if (std::isnan(x)) {
        return 0.0f;
    }
    if (x >= 1.0f) {
        return NV_PI_2;
    }
    if (x <= -1.0f) {
        return -NV_PI_2;
    }
    return std::asin(x);
}

float safe_sqrt(float x)
{
    // The root of a negative number is NaN, so one test covers both negative and NaN input.
    const float r = std::sqrt(x);
    return std::isnan(r) ? 0.0f : r;
}

float linear_interpolate(float low_output, float high_output, float value, float var_low,
                         float var_high)
{
    // The outputs are swapped along with the bounds, so each output stays with its own bound.
    if (var_low > var_high) {
        float t = var_low;
        var_low = var_high;
        var_high = t;
        t = low_output;
        low_output = high_output;
        high_output = t;
    }
    // With equal bounds, any value but NaN returns at one of these two tests, before the division
    // by their difference.
    if (value <= var_low) {
        return low_output;
    }
    if (value >= var_high) {
        return high_output;
    }
    return low_output + (high_output - low_output) * (value - var_low) / (var_high - var_low);
}

namespace {
float wrap_positive(float x, float range)
{
    // fmod keeps the sign of x: -90 with a range of 360 stays -90, and adding the range gives 270.
    float r = std::fmod(x, range);
    if (r < 0.0f) {
        r += range;
    }
    return r;
}
}  // namespace

float wrap_360(float angle) { return wrap_positive(angle, 360.0f); }

float wrap_180(float angle)
{
    const float r = wrap_360(angle);
    // Exactly 180 is kept, so -180 also comes out as 180, while 270 becomes -90.
    return r > 180.0f ? r - 360.0f : r;
}

float wrap_360_cd(float angle) { return wrap_positive(angle, 36000.0f); }

float wrap_180_cd(float angle)
{
    const float r = wrap_360_cd(angle);
    return r > 18000.0f ? r - 36000.0f : r;
}

float wrap_2PI(float radian) { return wrap_positive(radian, NV_2PI); }

float wrap_PI(float radian)
{
    const float r = wrap_2PI(radian);
    return r > NV_PI ? r - NV_2PI : r;
}

float constrain_value_line(float amt, float low, float high, uint32_t line)
{
    // Tested first because NaN fails both comparisons below and would be returned as it is.
    if (std::isnan(amt)) {
        NV::internalerror().error(NV_InternalError::error_t::cnstring_nan, uint16_t(line));
        return (low + high) / 2.0f;
    }
    if (amt < low) {
        return low;
    }
    if (amt > high) {
        return high;
    }
    return amt;
}

int16_t float_to_int16(float x)
{
    // NaN gives the midpoint -0.5, which the cast turns into 0.
    return int16_t(constrain_value_line(x, -32768.0f, 32767.0f, __LINE__));
}

uint16_t float_to_uint16(float x)
{
    return uint16_t(constrain_value_line(x, 0.0f, 65535.0f, __LINE__));
}

float get_bearing_cd(const Vector2f &origin, const Vector2f &destination)
{
    // Zero lies along +x and the angle grows towards +y. The factor turns radians into hundredths
    // of a degree: a destination straight along +y gives 9000, along -y -9000 and so 27000.
    float bearing = std::atan2(destination.y - origin.y, destination.x - origin.x) * 5729.578f;
    if (bearing < 0.0f) {
        bearing += 36000.0f;
    }
    return bearing;
}

float calc_lowpass_alpha_dt(float dt, float cutoff_hz)
{
    if (dt <= -FLT_EPSILON || cutoff_hz <= -FLT_EPSILON) {
        NV::internalerror().error(NV_InternalError::error_t::invalid_arguments, __LINE__);
        return 1.0f;
    }
    // Tested before dt, so a zero cutoff means no filtering even when dt is zero too.
    if (is_zero(cutoff_hz)) {
        return 1.0f;
    }
    if (is_zero(dt)) {
        return 0.0f;
    }
    // For dt 0.01 and a cutoff of 10 Hz, rc is about 0.0159 and the result about 0.386.
    const float rc = 1.0f / (NV_2PI * cutoff_hz);
    return dt / (dt + rc);
}

namespace {
// Two multiply-with-carry generators; the 16-bit result is the low half of w,
// into which z does not reach.
uint32_t random_z = 1234;
// The start values are fixed, so each run of the program yields the same sequence.
uint32_t random_w = 76542;
}  // namespace

uint16_t get_random16()
{
    // The low half is multiplied and the high half, the carry of the previous step, is added.
    random_z = 36969 * (random_z & 0xFFFF) + (random_z >> 16);
    random_w = 18000 * (random_w & 0xFFFF) + (random_w >> 16);
    return uint16_t(((random_z << 16) + random_w) & 0xFFFF);
}
