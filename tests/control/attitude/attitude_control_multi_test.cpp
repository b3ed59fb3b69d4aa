// The multirotor attitude controller's throttle handling: the lean-angle boost, the
// throttle-rpy mix and its slew, the gain boost on fast throttle changes and the range
// checks of the mix settings.
#include <gtest/gtest.h>

#include <math.h>

#include "tests/control/support/controllers_rig.h"

namespace control_test {
namespace {

using ahrs_test::on_board;

// The expected throttle is the request over the cosine of the lean: 0.3 / cos 60 = 0.6. Past the
// horizontal the thrust points down, so the throttle goes to 0 and the reported boost becomes
// negative, -0.3 at 180 degrees.
TEST(AttitudeControlMulti, AngleBoostDoublesAtSixtyDegreesAndFadesToZeroUpsideDown)
{
    const struct {
        float roll_deg;
        float throttle;
    } cases[] = {{0, 0.3f}, {60, 0.6f}, {180, 0.0f}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.roll_deg);
        on_board([&] {
            Controllers c;
            c.set_attitude(k.roll_deg, 0, 0);
            // The pass brings the new attitude into the estimate, which the angle loop below then
            // reads. With the steps swapped the boost would be worked out for the old lean.
            c.passes(1);
            // The angle loop measures the thrust angle of the present attitude.
            c.attitude.input_euler_angle_roll_pitch_euler_rate_yaw(0, 0, 0);
            c.attitude.set_throttle_out(0.3f, true, 2.0f);
            EXPECT_NEAR(c.motors.get_throttle_in(), k.throttle, 1e-4f);
            EXPECT_NEAR(c.attitude.angle_boost(), k.throttle - 0.3f, 1e-4f);
            // Without the boost the throttle passes as it is.
            c.attitude.set_throttle_out(0.3f, false, 2.0f);
            EXPECT_FLOAT_EQ(c.motors.get_throttle_in(), 0.3f);
            EXPECT_FLOAT_EQ(c.attitude.angle_boost(), 0.0f);
        });
    }
}

TEST(AttitudeControlMulti, TheMixRisesQuicklyAndFallsSlowlyUnlessTheMotorsUseLess)
{
    // All three rows move the mix by 0.4, so the pass counts give the slew directly: 0.4 / 320 =
    // 0.00125 a pass falling, 0.4 / 80 = 0.005 rising. When the motors deliver nothing, the fall
    // takes a single pass.
    const struct {
        const char *what;
        float from, to;
        float delivered;  // the mixer's output; its filtered demand is 0
        uint32_t passes;
    } cases[] = {
        {"falling while in use", 0.5f, 0.1f, 0.5f, 320},
        {"falling, unused", 0.5f, 0.1f, 0.0f, 1},
        {"rising", 0.1f, 0.5f, 0.5f, 80},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        on_board([&] {
            Controllers c;
            c.passes(1);
            c.motors.set_throttle_delivered(0.0f, k.delivered);
            c.attitude.set_throttle_mix_value(k.from);
            // The minimum is used as the handle for the wanted mix: set_throttle_mix_min asks for
            // whatever it holds, so the same path serves the rising row, where 0.5 is the minimum.
            c.attitude.mix_min().set(k.to);
            c.attitude.set_throttle_mix_min();
            uint32_t n = 0;
            // The bound of 1000 passes keeps a mix that never arrives from hanging the test; the
            // count below then fails instead.
            while (fabsf(c.attitude.get_throttle_mix() - k.to) > 1e-5f && n < 1000) {
                c.attitude.rate_controller_run();
                n++;
            }
            EXPECT_NEAR(float(n), float(k.passes), 1.0f);
        });
    }
    on_board([] {
        Controllers c;
        // A request above 1 gives the same mix as 1. Below that it scales: 1 gives 0.5 and 0.5
        // gives 0.3, which fits a straight line starting from 0.1.
        c.attitude.set_throttle_mix_max(2.0f);
        const float beyond = c.attitude.mix_desired();
        c.attitude.set_throttle_mix_max(1.0f);
        EXPECT_FLOAT_EQ(beyond, c.attitude.mix_desired());
        EXPECT_FLOAT_EQ(beyond, 0.5f);
        c.attitude.set_throttle_mix_max(0.5f);
        EXPECT_FLOAT_EQ(c.attitude.mix_desired(), 0.3f);
    });
}

TEST(AttitudeControlMulti, FastThrottleChangesBoostRollAndPitchGains)
{
    // The PD factor is 1 plus the setting, at most 2, and the angle-P factor is its square: 0.5
    // gives 1.5 and 2.25, while 3.0 stops at 2 and 4. A slew of 0.9 is too slow to boost, and yaw
    // stays at 1 in each row.
    const struct {
        float boost_setting;
        float slew;
        Vector3f pd, angle_p;
    } cases[] = {
        {0.5f, 2.0f, {1.5f, 1.5f, 1}, {2.25f, 2.25f, 1}},
        {3.0f, 2.0f, {2, 2, 1}, {4, 4, 1}},
        {0.5f, 0.9f, {1, 1, 1}, {1, 1, 1}},
    };
    for (const auto &k : cases) {
        on_board([&] {
            Controllers c;
            c.passes(1);
            c.attitude.gain_boost().set(k.boost_setting);
            c.motors.set_throttle_slew_rate(k.slew);
            c.attitude.rate_controller_run();
            EXPECT_TRUE(c.attitude.get_PD_scale_logging() == k.pd);
            // The angle-P scale is for the next angle step.
            c.attitude.input_euler_angle_roll_pitch_euler_rate_yaw(0, 0, 0);
            EXPECT_TRUE(c.attitude.get_last_angle_P_scale() == k.angle_p);
            // With the slew back at 0 the next rate pass must return the scale to 1, so a boost
            // does not outlive the change that caused it.
            c.motors.set_throttle_slew_rate(0.0f);
            c.attitude.rate_controller_run();
            EXPECT_TRUE(c.attitude.get_PD_scale_logging() == Vector3f(1, 1, 1)) << "one pass only";
        });
    }
}

TEST(AttitudeControlMulti, MixSettingsOutOfRangeAreBroughtIntoIt)
{
    // Taken together the rows show MIN and MAN held at 0.1 or more, MAX between 0.5 and 5, MAN at
    // 4 or less, and MIN ending no higher than MAX. The last row is in range and must come back
    // untouched.
    const struct {
        float min, max, man;
        float min_after, max_after, man_after;
    } cases[] = {
        {0.6f, 0.5f, 0.1f, 0.5f, 0.5f, 0.1f},
        {0.4f, 0.3f, 5.0f, 0.4f, 0.5f, 4.0f},  // MAX raised first, then in order
        {0.05f, 6.0f, 0.05f, 0.1f, 5.0f, 0.1f},
        {0.2f, 0.8f, 0.5f, 0.2f, 0.8f, 0.5f},
    };
    for (const auto &k : cases) {
        on_board([&] {
            Controllers c;
            c.attitude.mix_min().set(k.min);
            c.attitude.mix_max().set(k.max);
            c.attitude.mix_man().set(k.man);
            c.attitude.parameter_sanity_check();
            EXPECT_FLOAT_EQ(c.attitude.mix_min(), k.min_after);
            EXPECT_FLOAT_EQ(c.attitude.mix_max(), k.max_after);
            EXPECT_FLOAT_EQ(c.attitude.mix_man(), k.man_after);
        });
    }
}

}  // namespace
}  // namespace control_test
