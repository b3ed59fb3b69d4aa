#include "core/filter/slew_calculator_2d.h"
#include "core/filter/slew_limiter.h"

#include "tests/core/filter/test_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr float DT = 0.0025f;
constexpr uint64_t DT_US = 2500;

float sine(int step, float freq_hz)
{
    return float(std::sin(2.0 * 3.14159265358979323846 * double(freq_hz) * double(step) * 0.0025));
}

TEST(SlewLimiter, WithoutMaximumOnlyMeasures)
{
    test_clock::set_us(0);
    const float max_rate = 0.0f;
    const float tau = 1.0f;
    SlewLimiter limiter(max_rate, tau);
    // a steady ramp of 10 per second: only the positive peak is held, so the rate
    // settles at half of it
    for (int i = 1; i <= 2000; i++, test_clock::advance_us(DT_US)) {
        EXPECT_EQ(limiter.modifier(10.0f * DT * float(i), DT), 1.0f);
    }
    EXPECT_NEAR(limiter.get_slew_rate(), 5.0f, 0.01f);
}

TEST(SlewLimiter, NoTimeStepGivesOneAndChangesNothing)
{
    test_clock::set_us(0);
    const float max_rate = 1.0f;
    const float tau = 1.0f;
    SlewLimiter limiter(max_rate, tau);
    for (float dt : {0.0f, 1.0e-8f, -0.01f, std::numeric_limits<float>::quiet_NaN()}) {
        EXPECT_EQ(limiter.modifier(50.0f, dt), 1.0f) << dt;
    }
    EXPECT_EQ(limiter.get_slew_rate(), 0.0f);
    // the ignored samples left no trace: a constant zero input still has no slew
    EXPECT_EQ(limiter.modifier(0.0f, DT), 1.0f);
    EXPECT_EQ(limiter.get_slew_rate(), 0.0f);
}

TEST(SlewLimiter, SingleSpikeAfterTheEventWindowGivesNoReduction)
{
    const float max_rate = 1.0f;
    const float tau = 1.0f;
    SlewLimiter limiter(max_rate, tau);
    test_clock::set_us(10'000'000);
    for (int i = 0; i < 400; i++, test_clock::advance_us(DT_US)) {
        const float sample = (i == 100) ? 5.0f : 0.0f;
        EXPECT_EQ(limiter.modifier(sample, DT), 1.0f) << i;
    }
    EXPECT_GT(limiter.get_slew_rate(), max_rate);  // it was seen, just not limited
}

TEST(SlewLimiter, SustainedOscillationIsLimited)
{
    // The measured slew rate does not depend on the maximum, so a measuring run gives
    // the rate of the signal; limiting at a third of it gives 1 / (1 + 1.5 x 2).
    auto run = [](SlewLimiter &limiter) {
        test_clock::set_us(0);
        float factor = 1.0f;
        for (int i = 0; i < 1600; i++, test_clock::advance_us(DT_US)) {
            factor = limiter.modifier(sine(i, 5.0f), DT);
        }
        return factor;
    };
    const float tau = 1.0f;
    const float no_max = 0.0f;
    SlewLimiter measuring(no_max, tau);
    EXPECT_EQ(run(measuring), 1.0f);
    const float rate = measuring.get_slew_rate();
    // below the sine's 2 pi x 5 Hz: the 25 Hz filter and the held peaks' decay
    EXPECT_GT(rate, 27.0f);
    EXPECT_LT(rate, 31.5f);

    const float max_rate = rate / 3.0f;
    SlewLimiter limiting(max_rate, tau);
    EXPECT_NEAR(run(limiting), 0.25f, 1e-4f);
    EXPECT_EQ(limiting.get_slew_rate(), rate);
}

TEST(SlewCalculator2D, MeasuresEachAxis)
{
    test_clock::set_us(0);
    SlewCalculator2D calc;
    const float no_max = 0.0f;
    const float tau = 1.0f;
    SlewLimiter y_alone(no_max, tau);
    for (int i = 0; i < 800; i++, test_clock::advance_us(DT_US)) {
        calc.update(Vector2f(0.0f, sine(i, 2.0f)), DT);
        y_alone.modifier(sine(i, 2.0f), DT);
        calc.update(Vector2f(100.0f, -100.0f), 0.0f);  // ignored
    }
    EXPECT_GT(calc.get_slew_rate(), 5.0f);
    EXPECT_EQ(calc.get_slew_rate(), y_alone.get_slew_rate());
}

}  // namespace
