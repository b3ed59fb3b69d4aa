/*
 * Checks the first-order and second-order low-pass filters against values worked out from their
 * formulas. The first-order filter is used both with a time step per sample and with a fixed
 * sample rate; the second-order one takes its sample rate and cutoff together. In either kind the
 * cutoff is set first, and the first sample then starts the output at its own value unless a reset
 * to a given value came before. Unusable settings must let samples through unchanged, and some
 * also raise an internal error, which is read from a global counter.
 */
#include "core/filter/low_pass_filter.h"
#include "core/filter/low_pass_filter2p.h"

#include "core/internal_error/internal_error.h"
#include "tests/core/filter/filter_test_util.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

const float NaN = std::numeric_limits<float>::quiet_NaN();

// The count shows that an error was raised after the given moment, and the bit shows its kind. The
// bit alone could stem from an earlier case, so callers take the count just before the step they
// test.
bool invalid_arguments_raised_since(uint32_t count)
{
    const NV_InternalError &e = NV::internalerror();
    return e.count() > count &&
           (e.internal_errors & uint32_t(NV_InternalError::error_t::invalid_arguments));
}

// alpha = dt / (dt + 1 / (2 pi cutoff))
struct AlphaCase {
    float cutoff_hz;
    float dt;
    float alpha;
};
// For 10 Hz and 0.0025 s, 1 / (2 pi 10) is 0.015915, so alpha is 0.0025 / 0.018415 = 0.135755.
const AlphaCase alpha_cases[] = {
    {10.0f, 0.0025f, 0.135755f},
    {25.0f, 0.0025f, 0.281970f},
    {1.0f, 0.1f, 0.385870f},
};

TEST(LowPassFilter, FirstSamplePassesThenEachStepMovesByAlpha)
{
    for (const AlphaCase &c : alpha_cases) {
        LowPassFilter<float> f;
        f.set_cutoff_frequency(c.cutoff_hz);
        EXPECT_EQ(f.apply(5.0f, c.dt), 5.0f);
        // The output moves from 5 towards 15 by alpha of the distance: with 0.135755 it becomes
        // 6.35755.
        EXPECT_NEAR(f.apply(15.0f, c.dt), 5.0f + 10.0f * c.alpha, 1e-4f) << c.cutoff_hz;
        EXPECT_NEAR(f.get(), 5.0f + 10.0f * c.alpha, 1e-4f);
    }
}

TEST(LowPassFilter, VectorsFilterEachComponent)
{
    LowPassFilter<Vector3f> f;
    f.set_cutoff_frequency(10.0f);
    // Starting from a set output of zero makes the first sample count as a step to be filtered;
    // without the reset it would pass straight through.
    f.reset(Vector3f());
    const Vector3f out = f.apply(Vector3f(1.0f, 2.0f, -4.0f), 0.0025f);
    EXPECT_NEAR(out.x, 0.135755f, 1e-5f);
    EXPECT_NEAR(out.y, 2.0f * 0.135755f, 1e-5f);
    EXPECT_NEAR(out.z, -4.0f * 0.135755f, 1e-5f);
}

TEST(LowPassFilter, DegenerateCutoffAndTimeStep)
{
    struct Case {
        float cutoff_hz;
        float dt;
        float output;
        bool raises;
    };
    // from an output of 2, given a sample of 8
    const Case cases[] = {
        {10.0f, -0.001f, 8.0f, true},  // negative dt: the sample, and an internal error
        {-1.0f, 0.0025f, 8.0f, true},  // negative cutoff likewise
        {0.0f, 0.0025f, 8.0f, false},  // no cutoff: no filtering
        {10.0f, 0.0f, 2.0f, false},    // no time passed: output kept
    };
    for (const Case &c : cases) {
        LowPassFilter<float> f;
        f.set_cutoff_frequency(c.cutoff_hz);
        f.reset(2.0f);
        // Taken after the cutoff and the reset, so an error counted here was raised by apply()
        // itself, also for the negative cutoff.
        const uint32_t count = NV::internalerror().count();
        EXPECT_EQ(f.apply(8.0f, c.dt), c.output) << c.cutoff_hz << " " << c.dt;
        // The stored output must agree with the returned one, since the next step starts from it.
        EXPECT_EQ(f.get(), c.output);
        EXPECT_EQ(invalid_arguments_raised_since(count), c.raises) << c.cutoff_hz << " " << c.dt;
    }
}

TEST(LowPassFilter, FixedRateUsesAlphaOfItsSampleRate)
{
    struct Case {
        float sample_rate_hz;
        float alpha;
    };
    // a sample rate that is not positive leaves the filter following its input
    const Case cases[] = {{400.0f, 0.135755f}, {0.0f, 1.0f}, {-50.0f, 1.0f}};
    for (const Case &c : cases) {
        LowPassFilter<Vector2f> f;
        f.set_cutoff_frequency(c.sample_rate_hz, 10.0f);
        // The requested cutoff is kept even when the sample rate is unusable.
        EXPECT_EQ(f.get_cutoff_freq(), 10.0f);
        EXPECT_EQ(f.apply(Vector2f(1.0f, -1.0f)).x, 1.0f);
        // Both components step by 10. At 400 Hz the time step is 0.0025 s, so x goes from 1 to
        // 2.35755; with an alpha of 1 it reaches 11 at once.
        const Vector2f out = f.apply(Vector2f(11.0f, 9.0f));
        EXPECT_NEAR(out.x, 1.0f + 10.0f * c.alpha, 1e-4f) << c.sample_rate_hz;
        EXPECT_NEAR(out.y, -1.0f + 10.0f * c.alpha, 1e-4f) << c.sample_rate_hz;
    }
}

TEST(LowPassFilter2p, CutoffIsHeldAtFortyPercentOfTheSampleRate)
{
    LowPassFilter2p<float> f;
    f.set_cutoff_frequency(1000.0f, 500.0f);
    // 0.4 x 1000 = 400, so the getter returns the limited value, not the 500 that was asked for.
    EXPECT_EQ(f.get_cutoff_freq(), 400.0f);
    EXPECT_EQ(f.get_sample_freq(), 1000.0f);
}

TEST(LowPassFilter2p, ConstantInputComesOutFromTheFirstSample)
{
    // The first value is above the limit and is held at 400 Hz, so the limited filter is covered
    // as well.
    const float cutoffs[] = {500.0f, 100.0f, 20.0f};
    for (float cutoff : cutoffs) {
        LowPassFilter2p<Vector3f> f;
        f.set_cutoff_frequency(1000.0f, cutoff);
        // The first output already equals the input: the filter must start as if the input had
        // always been constant, with no rise from zero.
        for (int i = 0; i < 5; i++) {
            const Vector3f out = f.apply(Vector3f(3.5f, -2.0f, 9.81f));
            EXPECT_NEAR(out.x, 3.5f, 1e-4f) << cutoff;
            EXPECT_NEAR(out.y, -2.0f, 1e-4f) << cutoff;
            EXPECT_NEAR(out.z, 9.81f, 2e-4f) << cutoff;
        }
    }
}

TEST(LowPassFilter2p, ButterworthGain)
{
    // |H| = 1 / sqrt(1 + (tan(pi f / fs) / tan(pi fc / fs))^4): -3 dB at the cutoff
    struct Case {
        float freq_hz;
        float gain;
    };
    // At 250 Hz tan(pi / 4) is 1 and at the 50 Hz cutoff the tangent is 0.15838. The ratio is
    // 6.314, its fourth power about 1589, and the gain 0.02507.
    const Case cases[] = {{5.0f, 0.99995f}, {50.0f, 0.70711f}, {250.0f, 0.02507f}};
    for (const Case &c : cases) {
        LowPassFilter2p<float> f;
        f.set_cutoff_frequency(1000.0f, 50.0f);
        auto run = [&f](float x) { return f.apply(x); };
        // sine_gain measures 1000 samples, one second here, which holds whole periods of each of
        // these frequencies; a broken period would shift the RMS.
        EXPECT_NEAR(sine_gain(run, 1000.0f, c.freq_hz), c.gain, 2e-4f) << c.freq_hz;
    }
}

TEST(LowPassFilter2p, UnusableFrequenciesPassSamplesThrough)
{
    struct Case {
        float sample_hz;
        float cutoff_hz;
    };
    // NaN makes every ordered comparison false, so a test such as "cutoff <= 0" would not catch
    // it; both arguments are tried with it.
    const Case cases[] = {{1000.0f, 0.0f}, {1000.0f, -5.0f}, {0.0f, 20.0f},
                          {-1000.0f, 20.0f}, {1000.0f, NaN}, {NaN, 20.0f}};
    for (const Case &c : cases) {
        LowPassFilter2p<float> f;
        f.set_cutoff_frequency(c.sample_hz, c.cutoff_hz);
        for (float x : {1.0f, -7.0f, 3.25f}) {
            // Compared exactly: samples must bypass the arithmetic, not merely come out close.
            EXPECT_EQ(f.apply(x), x) << c.sample_hz << " " << c.cutoff_hz;
        }
    }
}

TEST(LowPassFilter2p, ResetStartsAgainFromTheNextSample)
{
    LowPassFilter2p<float> f;
    f.set_cutoff_frequency(1000.0f, 20.0f);
    // Brings the filter to rest at 1, so the step to 5 that follows meets a settled state.
    for (int i = 0; i < 100; i++) {
        f.apply(1.0f);
    }
    EXPECT_LT(f.apply(5.0f), 1.1f);  // running: the step is smoothed
    f.reset();
    // The reset drops the history but keeps the tuning, and the next sample sets the output at
    // once, as the first one did.
    EXPECT_NEAR(f.apply(5.0f), 5.0f, 1e-4f);
}

}  // namespace
