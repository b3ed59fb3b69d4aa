// The main loop's sample schedule on the 32-bit microsecond clock.
#include "sensors/inertial_sensor/sample_clock.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr uint32_t PERIOD_US = 2500;  // 400 Hz

// One next_wait() call and what it must give. `sleep_us` is compared only when `sleeps` is true,
// so the zeros in the other rows check nothing.
struct Wait {
    uint32_t now_us;
    bool sleeps;
    uint32_t sleep_us;       // when it sleeps
    uint32_t next_after_us;  // the deadline after the call
};

struct Case {
    const char *name;
    uint32_t start_us;  // the first wait
    std::vector<Wait> waits;
};

TEST(SampleClock, SchedulesOnePeriodApartAndResynchronisesLatePasses)
{
    const uint32_t wrap = 0xFFFFFFFFu;
    // Each wait starts from the deadline the one before it left. A start at 1000 puts the first
    // deadline at 3500: a call at 3811 is 311 us late and the next deadline stays on the grid at
    // 6000, while one at 3900 is 400 us late and moves it to 3900 + 2500 = 6400. In the last case
    // wrap - 500 + 2500 comes out as 1999, as the clock passes through zero.
    const Case cases[] = {
        {"on time: sleeps to each deadline",
         1000,
         {{2000, true, 1500, 6000}, {4000, true, 2000, 8500}}},
        {"late by less than an eighth (312 us): catches up",
         1000,
         {{3811, false, 0, 6000}, {4000, true, 2000, 8500}}},
        {"400 us late: the next sample is one period after now",
         1000,
         {{3900, false, 0, 6400}, {4000, true, 2400, 8900}}},
        {"across the wrap of the clock",
         wrap - 3000,
         {{wrap - 1000, true, 500, 1999}, {1000, true, 999, 4499}, {5000, false, 0, 7500}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SampleClock clock;
        clock.restart(PERIOD_US);
        uint32_t sleep_us = 0;
        // The first sample is taken at once, as if one period had gone by.
        EXPECT_FALSE(clock.next_wait(c.start_us, sleep_us));
        EXPECT_EQ(clock.next_sample_us(), c.start_us + PERIOD_US);
        // No arrival came before this one since the restart, yet the delta time must already be
        // one period.
        clock.sample_arrived(c.start_us);
        EXPECT_FLOAT_EQ(clock.delta_time_s(), 0.0025f);
        for (const Wait &w : c.waits) {
            sleep_us = 0;
            EXPECT_EQ(clock.next_wait(w.now_us, sleep_us), w.sleeps) << "at " << w.now_us;
            if (w.sleeps) {
                EXPECT_EQ(sleep_us, w.sleep_us) << "at " << w.now_us;
            }
            EXPECT_EQ(clock.next_sample_us(), w.next_after_us) << "at " << w.now_us;
        }
    }
}

TEST(SampleClock, DeltaTimeIsTheTimeBetweenArrivalsAcrossTheWrap)
{
    SampleClock clock;
    clock.restart(PERIOD_US);
    clock.sample_arrived(0xFFFFFF00u);
    clock.sample_arrived(0x00000900u);
    // In unsigned 32-bit arithmetic 0x900 - 0xFFFFFF00 is 0xA00, that is 2560 us.
    EXPECT_FLOAT_EQ(clock.delta_time_s(), 2.56e-3f);
}

}  // namespace
