/*
 * Pins down the edge behaviour of the scalar math helpers: epsilon comparisons, wrapping,
 * clamping, interpolation, bearings, filter gain and random numbers. Cases sit on or just beside
 * the boundaries, where a changed comparison would show. The internal error object and the random
 * generator keep their state between calls, so some checks compare against a count taken first,
 * and others depend on what ran earlier in the process.
 */
#include "core/math/math_util.h"

#include "core/internal_error/internal_error.h"
#include "core/math/vector2.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

const float NaN = std::numeric_limits<float>::quiet_NaN();

uint32_t error_bits() { return NV::internalerror().internal_errors; }
// The enumerator values serve directly as masks on internal_errors, so no shift is applied.
constexpr uint32_t bit(NV_InternalError::error_t e) { return uint32_t(e); }

TEST(FloatRules, ZeroAndEqualUseMachineEpsilon)
{
    // The limit is exclusive: a value just under FLT_EPSILON is zero, FLT_EPSILON itself is not.
    EXPECT_TRUE(is_zero(1.19e-7f));
    EXPECT_FALSE(is_zero(1.1920929e-7f));
    EXPECT_TRUE(is_equal(1.0f, 1.0f + 5.9e-8f));
    EXPECT_FALSE(is_equal(0.0f, FLT_EPSILON));
    // Positive starts exactly where zero ends, so FLT_EPSILON is positive while 1.0e-7 still
    // counts as zero.
    EXPECT_TRUE(is_positive(FLT_EPSILON));
    EXPECT_FALSE(is_positive(1.0e-7f));
    EXPECT_TRUE(is_negative(-FLT_EPSILON));
    EXPECT_FALSE(is_negative(-1.0e-7f));
    EXPECT_TRUE(is_equal(int32_t(5), int32_t(5)));
    EXPECT_FALSE(is_equal(int32_t(5), int32_t(6)));
}

TEST(FloatRules, GuardedFunctions)
{
    // NaN gives 0, while input beyond the domain gives the nearest end, so 2.0 becomes a quarter
    // turn.
    EXPECT_EQ(safe_asin(NaN), 0.0f);
    EXPECT_EQ(safe_asin(1.0f), 1.5707964f);
    EXPECT_EQ(safe_asin(2.0f), NV_PI_2);
    EXPECT_EQ(safe_asin(-1.5f), -NV_PI_2);
    EXPECT_FLOAT_EQ(safe_asin(0.5f), 0.5235988f);
    EXPECT_EQ(safe_sqrt(-4.0f), 0.0f);
    EXPECT_EQ(safe_sqrt(NaN), 0.0f);
    EXPECT_EQ(safe_sqrt(9.0f), 3.0f);
}

TEST(Wrap, RangesAndBoundaries)
{
    // The pointer type selects the float overloads; the integer ones are checked separately below,
    // with exact results.
    struct Case {
        float (*wrap)(float);
        float in;
        float out;
    };
    // The signed ranges exclude their lower end, so -180 becomes 180; the unsigned ones exclude
    // their upper end, so 360 becomes 0.
    const Case cases[] = {
        {wrap_180, 180.0f, 180.0f},        {wrap_180, -180.0f, 180.0f},
        {wrap_180, 190.0f, -170.0f},       {wrap_360, -30.0f, 330.0f},
        {wrap_360, 360.0f, 0.0f},          {wrap_360, 725.0f, 5.0f},
        {wrap_360_cd, -100.0f, 35900.0f},  {wrap_180_cd, 27000.0f, -9000.0f},
        {wrap_180_cd, -18000.0f, 18000.0f}, {wrap_PI, -3.1415927f, 3.1415927f},
        {wrap_PI, 4.0f, 4.0f - NV_2PI},    {wrap_2PI, -1.0f, NV_2PI - 1.0f},
        {wrap_2PI, NV_2PI, 0.0f},
    };
    for (const Case &c : cases) {
        EXPECT_NEAR(c.wrap(c.in), c.out, 1e-4f) << c.in;
    }
    EXPECT_EQ(wrap_360_cd(-1), 35999);
    EXPECT_EQ(wrap_360_cd(int32_t(72001)), 1);
    EXPECT_EQ(wrap_180_cd(int32_t(18000)), 18000);
    EXPECT_EQ(wrap_180_cd(int32_t(-18000)), 18000);
    // One step past the upper end wraps round: 18001 - 36000 = -17999.
    EXPECT_EQ(wrap_180_cd(int32_t(18001)), -17999);
}

TEST(Constrain, NanRaisesWithCallerLineAndGivesMiddle)
{
    // The error count accumulates over the process, so the checks are relative to this starting
    // value.
    const uint32_t count = NV::internalerror().count();
    EXPECT_EQ(constrain_value_line(NaN, 0.0f, 10.0f, 1234), 5.0f);
    EXPECT_TRUE(error_bits() & bit(NV_InternalError::error_t::cnstring_nan));
    EXPECT_EQ(NV::internalerror().last_error_line, 1234);
    EXPECT_EQ(NV::internalerror().count(), count + 1);

    // the plain float clamp records the line of its own call site
    const uint16_t line = __LINE__ + 1;
    EXPECT_EQ(constrain_float(NaN, -2.0f, 4.0f), 1.0f);
    // The expected line is __LINE__ + 1, so the clamp call must stay directly below that
    // statement, with nothing inserted between them.
    EXPECT_EQ(NV::internalerror().last_error_line, line);
    EXPECT_EQ(constrain_value(NaN, 0.0f, 1.0f), 0.5f);
    EXPECT_EQ(NV::internalerror().count(), count + 3);
}

TEST(Constrain, ClampsFloatsAndIntegers)
{
    const uint32_t count = NV::internalerror().count();
    EXPECT_EQ(constrain_value(-1.0f, 0.0f, 2.0f), 0.0f);
    EXPECT_EQ(constrain_value(3.0f, 0.0f, 2.0f), 2.0f);
    EXPECT_EQ(constrain_value(1.5f, 0.0f, 2.0f), 1.5f);
    EXPECT_EQ(constrain_value(int32_t(-7), int32_t(-5), int32_t(5)), -5);
    EXPECT_EQ(constrain_value(uint16_t(70), uint16_t(10), uint16_t(60)), 60);
    EXPECT_EQ(constrain_value(int16_t(3), int16_t(-5), int16_t(5)), 3);
    EXPECT_EQ(constrain_value(uint32_t(0), uint32_t(1), uint32_t(9)), 1u);
    // Clamping an ordinary number out of range is not an internal error; the count must not move.
    EXPECT_EQ(NV::internalerror().count(), count);
}

TEST(Constrain, SaturatingConversions)
{
    EXPECT_EQ(float_to_int16(40000.0f), 32767);
    EXPECT_EQ(float_to_int16(-40000.0f), -32768);
    // The fraction is cut off towards zero, so -2.7 gives -2 and not -3.
    EXPECT_EQ(float_to_int16(-2.7f), -2);
    EXPECT_EQ(float_to_int16(NaN), 0);
    EXPECT_EQ(float_to_uint16(-3.0f), 0);
    EXPECT_EQ(float_to_uint16(70000.0f), 65535);
    EXPECT_EQ(float_to_uint16(12.9f), 12);
    // NaN lands mid-range: 65535 / 2 = 32767.5, cut to 32767. For int16 the middle is -0.5, which
    // gives 0.
    EXPECT_EQ(float_to_uint16(NaN), 32767);
}

TEST(LinearInterpolate, BothDirectionsAndEnds)
{
    EXPECT_FLOAT_EQ(linear_interpolate(0.0f, 100.0f, 5.0f, 10.0f, 0.0f), 50.0f);
    // The input range may run downwards: (2 - 10) / (0 - 10) = 0.8, hence 80.
    EXPECT_FLOAT_EQ(linear_interpolate(0.0f, 100.0f, 2.0f, 10.0f, 0.0f), 80.0f);
    // 20 lies beyond the end at 10, so the output belonging to that end is returned.
    EXPECT_EQ(linear_interpolate(0.0f, 100.0f, 20.0f, 10.0f, 0.0f), 0.0f);
    EXPECT_EQ(linear_interpolate(0.0f, 100.0f, -1.0f, 10.0f, 0.0f), 100.0f);
    EXPECT_FLOAT_EQ(linear_interpolate(10.0f, 20.0f, 2.5f, 0.0f, 10.0f), 12.5f);
    EXPECT_EQ(linear_interpolate(10.0f, 20.0f, 11.0f, 0.0f, 10.0f), 20.0f);
}

TEST(Bearing, CentidegreesClockwiseFromNorth)
{
    const Vector2f origin(10.0f, 10.0f);
    // x points north and y east, so a step in +y gives 9000.
    EXPECT_NEAR(get_bearing_cd(origin, Vector2f(11.0f, 10.0f)), 0.0f, 0.01f);
    EXPECT_NEAR(get_bearing_cd(origin, Vector2f(10.0f, 11.0f)), 9000.0f, 0.01f);
    EXPECT_NEAR(get_bearing_cd(origin, Vector2f(9.0f, 10.0f)), 18000.0f, 0.01f);
    EXPECT_NEAR(get_bearing_cd(origin, Vector2f(10.0f, 9.0f)), 27000.0f, 0.01f);
}

TEST(LowPassAlpha, CasesAndInvalidArguments)
{
    // A zero cutoff gives 1, so the new sample passes unfiltered; a zero time step gives 0, which
    // holds the old value.
    EXPECT_EQ(calc_lowpass_alpha_dt(0.0025f, 0.0f), 1.0f);
    EXPECT_EQ(calc_lowpass_alpha_dt(0.0f, 20.0f), 0.0f);
    EXPECT_NEAR(calc_lowpass_alpha_dt(0.0025f, 20.0f), 0.0025f / (0.0025f + 1.0f / (NV_2PI * 20.0f)),
                1e-6f);
    EXPECT_NEAR(calc_lowpass_alpha_dt(0.0025f, 20.0f), 0.2391f, 1e-4f);
    // Must come before the negative arguments below, because the bit stays set once raised.
    EXPECT_FALSE(error_bits() & bit(NV_InternalError::error_t::invalid_arguments));
    EXPECT_EQ(calc_lowpass_alpha_dt(-0.01f, 20.0f), 1.0f);
    EXPECT_TRUE(error_bits() & bit(NV_InternalError::error_t::invalid_arguments));
    EXPECT_EQ(calc_lowpass_alpha_dt(0.01f, -1.0f), 1.0f);
}

TEST(Random, ReproducesTheSequence)
{
    // Expects the generator's first three values, so a draw made earlier in the process would
    // shift the sequence.
    EXPECT_EQ(get_random16(), 0xE361);
    EXPECT_EQ(get_random16(), 0xA01E);
    EXPECT_EQ(get_random16(), 0x7BD3);
}

}  // namespace
