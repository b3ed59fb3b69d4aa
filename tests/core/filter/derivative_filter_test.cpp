/*
 * Feeds timed samples of known functions to a seven-point DerivativeFilter and compares slope()
 * with the derivative worked out by hand. Samples enter through update() with an integer
 * timestamp, and slope() stays at zero until seven with new timestamps are held. From then on it
 * gives the derivative at the middle of the newest seven, so the result lags the latest sample by
 * three. Each test builds its own filters, so no state passes between them.
 */
#include "core/filter/derivative_filter.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using Derivative = DerivativeFilter<float, 7>;

TEST(DerivativeFilter, SlopeOfARampOnceSevenSamplesAreHeld)
{
    struct Case {
        const char *what;
        // The wrapping case starts 2501 before zero, so its fourth sample, the middle one, falls
        // at 499. Time differences must be taken in unsigned arithmetic to stay at 1000 there.
        uint32_t first_timestamp;
        uint32_t step;
        float rise_per_step;
        float slope;
    };
    const Case cases[] = {
        {"rising 1 per 1000", 0, 1000, 1.0f, 0.001f},
        {"falling", 5000, 20, -3.0f, -0.15f},
        {"timestamps wrap", UINT32_MAX - 2500, 1000, 1.0f, 0.001f},
    };
    for (const Case &c : cases) {
        Derivative d;
        float sample = 100.0f;
        uint32_t t = c.first_timestamp;
        for (int i = 0; i < 6; i++, sample += c.rise_per_step, t += c.step) {
            d.update(sample, t);
            // six samples do not fill the seven points: no slope yet
            EXPECT_EQ(d.slope(), 0.0f) << c.what << " sample " << i;
        }
        d.update(sample, t);
        EXPECT_NEAR(d.slope(), c.slope, 1e-6f) << c.what;
    }
}

TEST(DerivativeFilter, SlopeIsTakenAtTheMiddleOfTheNewestSeven)
{
    // f = t^2 with uneven spacing around the middle; each central difference gives
    // t(k) + t(-k), which is 2 x the middle time when the spacing is symmetric
    Derivative d;
    const uint32_t times[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (uint32_t t : times) {
        d.update(float(t * t), t);
    }
    EXPECT_NEAR(d.slope(), 12.0f, 1e-4f);  // newest seven are t = 3..9

    Derivative uneven;
    // The middle time is 20 and the others lie 3, 6 and 10 either side, so each pair adds up to
    // 40: 17 + 23, 14 + 26, 10 + 30.
    const uint32_t spaced[] = {10, 14, 17, 20, 23, 26, 30};
    for (uint32_t t : spaced) {
        uneven.update(float(t * t), t);
    }
    EXPECT_NEAR(uneven.slope(), 40.0f, 1e-3f);
}

TEST(DerivativeFilter, RepeatedTimestampIsIgnoredAndOldSlopeKept)
{
    Derivative d;
    for (uint32_t i = 0; i < 7; i++) {
        d.update(float(i), i * 10);
    }
    EXPECT_NEAR(d.slope(), 0.1f, 1e-6f);
    d.update(1000.0f, 60);  // same time as the newest
    EXPECT_NEAR(d.slope(), 0.1f, 1e-6f);
    // The window now runs from 10 to 70 and still includes time 60. Had 1000 replaced the sample
    // there, the slope would leave 0.1.
    d.update(7.0f, 70);
    EXPECT_NEAR(d.slope(), 0.1f, 1e-6f);
    EXPECT_NEAR(d.slope(), 0.1f, 1e-6f);  // no new data: the last slope
}

TEST(DerivativeFilter, ResetWaitsForSevenNewSamples)
{
    Derivative d;
    for (uint32_t i = 0; i < 7; i++) {
        d.update(float(i), i * 10);
    }
    EXPECT_NEAR(d.slope(), 0.1f, 1e-6f);
    d.reset();
    for (uint32_t i = 0; i < 6; i++) {
        d.update(float(3 * i), 100 + i * 10);
        EXPECT_EQ(d.slope(), 0.0f) << i;
    }
    // The seventh sample since the reset completes a ramp of 3 per 10. Any sample left from the
    // old ramp of 1 per 10 would spoil the 0.3.
    d.update(18.0f, 160);
    EXPECT_NEAR(d.slope(), 0.3f, 1e-6f);
}

TEST(DerivativeFilter, NonFiniteSlopeIsZero)
{
    Derivative d;
    for (uint32_t i = 0; i < 7; i++) {
        // Just the middle sample is a number, so the differences around it are NaN; the filter
        // must give 0 instead of passing NaN on.
        d.update(i == 3 ? 1.0f : std::numeric_limits<float>::quiet_NaN(), i);
    }
    EXPECT_EQ(d.slope(), 0.0f);

    Derivative unbounded;
    for (uint32_t i = 0; i < 7; i++) {
        unbounded.update(i == 6 ? std::numeric_limits<float>::infinity() : 0.0f, i);
    }
    EXPECT_EQ(unbounded.slope(), 0.0f);
}

}  // namespace
