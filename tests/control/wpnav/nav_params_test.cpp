// The navigators' parameters mended as they start, on the flight rig's board on the
// ground: the waypoint speed and radius raised to their minimums and saved, a jerk limit
// of 0 replaced in memory only, a speed request below the minimum ignored, and the
// loiter's speed and acceleration held within what the lean limit allows.
#include <gtest/gtest.h>

#include <math.h>

#include "core/math/math_util.h"
#include "tests/control/support/flight_rig.h"
#include "tests/core/support/test_params.h"

namespace flight_test {
namespace {

TEST(NavParams, AreMendedWhenTheNavigatorsStart)
{
    Options options;
    options.params = {{"WPNAV_SPEED", 10},  {"WPNAV_RADIUS", 1}, {"WPNAV_JERK", 0},
                      {"LOIT_SPEED", 10},   {"ANGLE_MAX", 1000}, {"LOIT_ANG_MAX", 0}};
    on_board(options, [](Rig &rig) {
        rig.wpnav.wp_and_spline_init();
        rig.loiter.init_target();
        rig.run_ms(100);
        const struct {
            const char *name;
            float in_memory;
            float stored;  // -1: not in storage
        } cases[] = {
            {"WPNAV_SPEED", 20, 20},
            {"WPNAV_RADIUS", 5, 5},
            // The acceleration's number taken as m/s^3; not saved.
            {"WPNAV_JERK", 250, 0},
            {"LOIT_SPEED", 20, 10},
            // g tan(10 deg), cm/s^2.
            {"LOIT_ACC_MAX", 172.92f, -1},
        };
        for (const auto &k : cases) {
            EXPECT_NEAR(Rig::get(k.name), k.in_memory, 0.01f) << k.name;
            float stored = -1;
            EXPECT_EQ(test_board::stored_param(k.name, stored), k.stored >= 0) << k.name;
            if (k.stored >= 0) {
                EXPECT_FLOAT_EQ(stored, k.stored) << k.name;
            }
        }
        EXPECT_FLOAT_EQ(rig.wpnav.get_speed_xy_cms(), 20);
        rig.wpnav.set_speed_xy(15);
        EXPECT_FLOAT_EQ(rig.wpnav.get_speed_xy_cms(), 20);
        rig.wpnav.set_speed_xy(300);
        EXPECT_FLOAT_EQ(rig.wpnav.get_speed_xy_cms(), 300);
        // Two thirds of ANGLE_MAX.
        EXPECT_NEAR(rig.loiter.get_angle_max_cd(), 666.67f, 0.01f);
        // The jerk within what the attitude controller's rate limits allow, the snap
        // within its angular accelerations, halved for the overlap in corners.
        Rig::set("ATC_RATE_R_MAX", 20);
        Rig::set("ATC_RATE_P_MAX", 10);
        Rig::set("ATC_ACCEL_R_MAX", 18000);
        Rig::set("ATC_INPUT_TC", 0.05f);
        rig.wpnav.calc_scurve_jerk_and_snap();
        const float jerk = radians(10) * GRAVITY_MSS;
        EXPECT_FLOAT_EQ(rig.wpnav.get_scurve_jerk(), jerk);
        EXPECT_FLOAT_EQ(rig.wpnav.get_scurve_snap(), 0.5f * fminf(jerk * float(M_PI) / 0.2f, radians(180) * GRAVITY_MSS));
    });
}

}  // namespace
}  // namespace flight_test
