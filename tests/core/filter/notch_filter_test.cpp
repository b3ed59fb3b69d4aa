/*
 * Checks a notch filter on three-axis samples, from its design arithmetic to its behaviour while
 * running. Centre, bandwidth and attenuation are first turned into A and Q, which then set up the
 * filter for a sample rate; samples go through only after that. The filter carries state between
 * samples, so the tests also cover its first output, retuning in flight and settings that cannot
 * be used.
 */
#include "core/filter/notch_filter.h"

#include "tests/core/filter/filter_test_util.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

const float NaN = std::numeric_limits<float>::quiet_NaN();
const float Inf = std::numeric_limits<float>::infinity();

NotchFilter<Vector3f> make_notch(float sample_hz, float center_hz, float bandwidth_hz,
                                 float attenuation_dB)
{
    float A;
    float Q;
    NotchFilter<Vector3f>::calculate_A_and_Q(center_hz, bandwidth_hz, attenuation_dB, A, Q);
    NotchFilter<Vector3f> notch;
    notch.init_with_A_and_Q(sample_hz, center_hz, A, Q);
    return notch;
}

// A is 10^(-dB / 40), so 40 dB gives 0.1. For 80 Hz with a 40 Hz band, 80 / 60 = 4/3 and 2^octaves
// = 16/9, hence Q = (4/3) / (7/9) = 12/7. A band that reaches 0 Hz has no such ratio and is
// reported as Q = 0.
TEST(NotchFilter, AttenuationAndQualityFromBandwidth)
{
    struct Case {
        float center_hz;
        float bandwidth_hz;
        float attenuation_dB;
        float A;
        float Q;
    };
    // Q = sqrt(2^octaves) / (2^octaves - 1), octaves = 2 log2(centre / (centre - bw / 2))
    const Case cases[] = {
        {80.0f, 40.0f, 40.0f, 0.1f, 12.0f / 7.0f},
        {100.0f, 50.0f, 20.0f, 0.316228f, 12.0f / 7.0f},
        {100.0f, 20.0f, 30.0f, 0.177828f, 4.736842f},
        {20.0f, 40.0f, 40.0f, 0.1f, 0.0f},  // the band reaches 0 Hz
        {10.0f, 40.0f, 40.0f, 0.1f, 0.0f},
    };
    for (const Case &c : cases) {
        float A;
        float Q;
        NotchFilter<Vector3f>::calculate_A_and_Q(c.center_hz, c.bandwidth_hz, c.attenuation_dB, A,
                                                 Q);
        EXPECT_NEAR(A, c.A, 1e-5f) << c.center_hz;
        EXPECT_NEAR(Q, c.Q, 1e-4f) << c.center_hz;
    }
}

TEST(NotchFilter, GainIsASquaredAtTheCentre)
{
    struct Case {
        float sample_hz;
        float center_hz;
        float bandwidth_hz;
        float attenuation_dB;
        float test_hz;
        float gain;
    };
    // gains of the biquad's transfer function at the test frequency
    const Case cases[] = {
        {1000.0f, 80.0f, 40.0f, 40.0f, 80.0f, 0.01f},
        {2000.0f, 250.0f, 100.0f, 20.0f, 250.0f, 0.1f},
        {1000.0f, 80.0f, 40.0f, 40.0f, 60.0f, 0.71877f},  // the band's lower edge
        {1000.0f, 80.0f, 40.0f, 40.0f, 100.0f, 0.63168f},
        {1000.0f, 80.0f, 40.0f, 40.0f, 5.0f, 0.99936f},
        {1000.0f, 80.0f, 40.0f, 40.0f, 250.0f, 0.98739f},
    };
    for (const Case &c : cases) {
        NotchFilter<Vector3f> notch =
            make_notch(c.sample_hz, c.center_hz, c.bandwidth_hz, c.attenuation_dB);
        // Signal goes in and out on the y axis alone, so the vector filter is measured like a
        // scalar one. The capture is by reference because the filter state must carry over between
        // samples.
        auto run = [&notch](float x) { return notch.apply(Vector3f(0.0f, x, 0.0f)).y; };
        EXPECT_NEAR(sine_gain(run, c.sample_hz, c.test_hz), c.gain, 2e-4f)
            << c.center_hz << " at " << c.test_hz;
    }
}

// A constant input lies outside the notch and must come out unchanged from the very first sample;
// a filter starting from zero history would show a transient instead.
TEST(NotchFilter, RunningFilterStartsWithoutAJump)
{
    NotchFilter<Vector3f> notch = make_notch(1000.0f, 80.0f, 40.0f, 40.0f);
    for (int i = 0; i < 20; i++) {
        const Vector3f out = notch.apply(Vector3f(100.0f, -3.0f, 9.8f));
        EXPECT_NEAR(out.x, 100.0f, 1e-3f);
        EXPECT_NEAR(out.z, 9.8f, 1e-4f);
    }
}

// One retune moves the centre by at most a factor of 0.95: upwards 100 / 0.95 = 105.263, downwards
// 100 x 0.95 = 95. A target inside that range, such as 102, is reached at once.
TEST(NotchFilter, RetuningARunningFilterSlewsFivePercent)
{
    struct Case {
        float from_hz;
        float to_hz;
        bool reset_between;
        float result_hz;
    };
    const Case cases[] = {
        {100.0f, 200.0f, false, 105.263158f},
        {100.0f, 50.0f, false, 95.0f},
        {100.0f, 102.0f, false, 102.0f},
        {100.0f, 200.0f, true, 200.0f},  // a filter awaiting its reset may jump
    };
    for (const Case &c : cases) {
        float A;
        float Q;
        NotchFilter<Vector3f>::calculate_A_and_Q(c.from_hz, 20.0f, 40.0f, A, Q);
        NotchFilter<Vector3f> notch;
        notch.init_with_A_and_Q(1000.0f, c.from_hz, A, Q);
        // The limit applies to a running filter, so it has to see a sample before the second
        // setup.
        notch.apply(Vector3f(1.0f, 1.0f, 1.0f));
        if (c.reset_between) {
            notch.reset();
        }
        notch.init_with_A_and_Q(1000.0f, c.to_hz, A, Q);
        EXPECT_NEAR(notch.center_freq_hz(), c.result_hz, 1e-3f) << c.from_hz << "->" << c.to_hz;
    }
}

TEST(NotchFilter, UnusableSettingsPassSamplesThrough)
{
    struct Case {
        float center_hz;
        float Q;
    };
    // At a 1000 Hz sample rate the centre must lie above 0 and below 500 Hz, half the rate.
    const Case cases[] = {
        {0.0f, 1.7f},   {500.0f, 1.7f}, {600.0f, 1.7f}, {NaN, 1.7f},
        {80.0f, 0.0f},  {80.0f, -1.0f}, {80.0f, NaN},
        {80.0f, Inf},   // a zero bandwidth
    };
    for (const Case &c : cases) {
        NotchFilter<Vector3f> notch;
        notch.init_with_A_and_Q(1000.0f, c.center_hz, 0.1f, c.Q);
        for (float x : {1.0f, -4.0f, 2.5f, 7.0f}) {
            EXPECT_EQ(notch.apply(Vector3f(x, 0.0f, -x)).x, x) << c.center_hz << " " << c.Q;
        }
    }
    // a running filter given an unusable centre stops filtering too
    NotchFilter<Vector3f> notch = make_notch(1000.0f, 80.0f, 40.0f, 40.0f);
    notch.apply(Vector3f());
    // The reset lets the centre go straight to 700 Hz; a slewed step from 80 Hz would end near
    // 84.2 Hz, which is still usable.
    notch.reset();
    notch.init_with_A_and_Q(1000.0f, 700.0f, 0.1f, 1.7f);
    EXPECT_EQ(notch.apply(Vector3f(3.0f, 0.0f, 0.0f)).x, 3.0f);
    EXPECT_EQ(notch.apply(Vector3f(-9.0f, 0.0f, 0.0f)).x, -9.0f);
}

}  // namespace
