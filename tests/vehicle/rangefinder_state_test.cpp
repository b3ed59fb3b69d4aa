// The vehicle's rangefinder state: the tilt factor, the glitch filter that takes a jump
// only on its third reading, and the filter that starts again after a second without a
// healthy reading.
#include "vehicle/rangefinder_state.h"

#include <gtest/gtest.h>
#include <math.h>

#include <vector>

namespace {

// A healthy downward sensor seen at 20 Hz from an inertial height of 500 cm, level.
struct Down {
    // False is the downward-looking case; the last test passes true for a sensor that looks up.
    RangefinderState state{false};
    uint32_t now_ms = 0;

    Down()
    {
        state.present = true;
        state.set_filter_cutoff(0.5f);
    }
    // Moves the clock before the update, so the first reading arrives at 50 ms and now_ms is
    // afterwards the time of the latest reading. The good-reading count is fixed at 10, past the
    // three that healthy needs. A larger step_ms stands for a gap without readings.
    void read(float distance_cm, float tilt = 1.0f, uint32_t step_ms = 50)
    {
        now_ms += step_ms;
        state.update(true, 10, distance_cm, tilt, 500.0f, now_ms);
    }
};

TEST(RangefinderState, TiltFactorIsTheCosineOfTheTiltDownTo0707)
{
    struct Row {
        double tilt_deg;
        float factor;
    };
    // The cosines of 60 and 90 degrees are 0.5 and about 0, so both rows must come back as the
    // 0.707 floor.
    const Row rows[] = {{0, 1.0f}, {30, 0.866f}, {45, 0.7071f}, {60, 0.707f}, {90, 0.707f}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.tilt_deg);
        const float factor = RangefinderState::tilt_factor(float(cos(row.tilt_deg * M_PI / 180)));
        EXPECT_NEAR(factor, row.factor, 1e-3f);
        Down d;
        d.read(1000.0f, factor);
        // The slant distance is scaled by the factor and cut to whole centimetres: 1000 cm at 30
        // degrees gives 866.
        EXPECT_EQ(d.state.range_cm, int16_t(1000.0f * factor));
    }
}

TEST(RangefinderState, GlitchFilterTakesAJumpOnItsThirdReading)
{
    struct Row {
        const char *name;
        std::vector<float> readings;  // after a steady 400 cm
        int16_t accepted_cm;
        // The sign is the direction of the pending jump, and 0 means none is pending.
        int8_t jump_count;
        bool jump_accepted;
    };
    // The threshold is 200 cm from the accepted 400: 599 is 199 away and taken directly, while 600
    // has to be counted. In the last row 650, 650, 150 counts 1, 2, then -1, so 400 stays
    // accepted.
    const Row rows[] = {
        {"three 250 cm above", {650, 650, 650}, 650, 0, true},
        {"two above, then a normal one", {650, 650, 400}, 400, 0, false},
        {"two above", {650, 650}, 400, 2, false},
        {"just under the threshold", {599, 599, 599}, 599, 0, false},
        {"at the threshold", {600, 600, 600}, 600, 0, true},
        {"above then below restarts the count", {650, 650, 150}, 400, -1, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Down d;
        for (int i = 0; i < 5; i++) {
            d.read(400);
        }
        // Anything accepted while settling is stamped no later than this, so the strict comparison
        // below sees only jumps taken from the row's own readings.
        const uint32_t steady_ms = d.now_ms;
        for (float r : row.readings) {
            d.read(r);
        }
        EXPECT_EQ(d.state.accepted_range_cm, row.accepted_cm);
        EXPECT_EQ(d.state.jump_count, row.jump_count);
        EXPECT_EQ(d.state.glitch_pending(), row.jump_count != 0);
        EXPECT_EQ(d.state.jump_accepted_ms > steady_ms, row.jump_accepted);
        if (row.jump_accepted) {
            // The surface offset starts again from the new distance.
            EXPECT_FLOAT_EQ(d.state.surface_offset_cm, 500.0f - row.accepted_cm);
        }
    }

    // Jumps down count the other way.
    Down d;
    for (int i = 0; i < 5; i++) {
        d.read(600);
    }
    d.read(350);
    EXPECT_EQ(d.state.jump_count, -1);
    d.read(350);
    d.read(350);
    EXPECT_EQ(d.state.accepted_range_cm, 350);
    EXPECT_EQ(d.state.jump_count, 0);
}

TEST(RangefinderState, FilterStartsAgainAfterASecondWithoutAHealthyReading)
{
    struct Row {
        uint32_t gap_ms;
        bool restarts;
    };
    // The limit is exclusive: a gap of exactly 1000 ms still continues the filter.
    const Row rows[] = {{500, false}, {1000, false}, {1001, true}, {1500, true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.gap_ms);
        Down d;
        d.read(200);
        d.read(200);
        d.read(400, 1.0f, row.gap_ms);
        if (row.restarts) {
            // A restarted filter takes the 400 whole, with no trace of the earlier 200, and the
            // offset becomes 500 - 400 = 100.
            EXPECT_FLOAT_EQ(d.state.filtered_cm(), 400.0f);
            EXPECT_FLOAT_EQ(d.state.surface_offset_cm, 100.0f);
        } else {
            // A continuing filter moves less than half way from 200 to 400 on a single reading.
            EXPECT_GT(d.state.filtered_cm(), 200.0f);
            EXPECT_LT(d.state.filtered_cm(), 300.0f);
        }
        EXPECT_EQ(d.state.last_good_ms, d.now_ms);
    }
}

TEST(RangefinderState, HealthyOnlyFromTheThirdGoodReadingAndTheOffsetFollowsSlowly)
{
    RangefinderState up(true);
    up.present = true;
    up.update(true, 2, 300.0f, 1.0f, 1000.0f, 50);
    EXPECT_FALSE(up.healthy);
    up.update(true, 3, 300.0f, 1.0f, 1000.0f, 100);
    EXPECT_TRUE(up.healthy);
    // A failed reading clears healthy at once, even with a count of 10.
    up.update(false, 10, 300.0f, 1.0f, 1000.0f, 150);
    EXPECT_FALSE(up.healthy);
    // The ceiling lies above: offset = inertial height + distance, reached with the gain.
    up.surface_offset_cm = 0.0f;
    // The target is 1000 + 300 = 1300, so a gain of 0.5 goes from 0 to 650, and a gain of 1 then
    // covers all that remains.
    up.track_offset(0.5f);
    EXPECT_FLOAT_EQ(up.surface_offset_cm, 650.0f);
    up.track_offset(1.0f);
    EXPECT_FLOAT_EQ(up.surface_offset_cm, 1300.0f);
}

}  // namespace
