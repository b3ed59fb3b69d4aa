// The vertical cascade of the quad X in the simulated world: a height held level, a
// climb-rate request, and a climb stopped by a fast descent request.
#include <gtest/gtest.h>

#include <math.h>

#include "tests/control/flight/flight_stats.h"
#include "tests/control/support/flight_rig.h"

namespace flight_test {
namespace {

constexpr uint32_t PASSES_PER_S = 400;

void level(Rig &rig)
{
    rig.motors.set_desired_spool_state(Spool::THROTTLE_UNLIMITED);
    rig.attitude.set_throttle_mix_max(1.0f);
    rig.attitude.input_euler_angle_roll_pitch_euler_rate_yaw(0, 0, 0);
}

// Level, with the pilot's climb rate (cm/s) as AltHold flies it.
void climb_at(Rig &rig, float climb_cms)
{
    level(rig);
    rig.position.set_pos_target_z_from_climb_rate_cm(climb_cms);
    rig.position.update_z_controller();
}

void expect_clean_flight(Rig &rig)
{
    EXPECT_FALSE(rig.world().crash().crashed());
    EXPECT_EQ(Rig::internal_errors(), 0u);
}

void hold_height(Estimate estimate, double drift_max_m)
{
    Options options;
    options.estimate = estimate;
    on_board(options, [&](Rig &rig) {
        rig.take_off(10);
        const double start = rig.position_neu().z;
        Worst drift;
        rig.mode = [&] {
            climb_at(rig, 0);
            drift.add(fabs(rig.position_neu().z - start));
        };
        rig.run_ms(30000);
        report("height drift over 30 s (m)", drift.value);
        EXPECT_LT(drift.value, drift_max_m);
        expect_clean_flight(rig);
    });
}

TEST(AltitudeFlight, HoldsItsHeightOnTheTruth)
{
    hold_height(Estimate::TRUTH, 0.3);
}

TEST(AltitudeFlight, HoldsItsHeightOnTheEstimator)
{
    hold_height(Estimate::ESTIMATOR, 1.5);
}

void climb(Estimate estimate, double rate_tolerance, double within_s, double overshoot)
{
    Options options;
    options.estimate = estimate;
    on_board(options, [&](Rig &rig) {
        rig.take_off(10);
        rig.position.set_max_speed_accel_z(-150, 250, 250);
        double within_after_s = -1.0;
        Worst fastest;
        uint32_t pass = 0;
        rig.mode = [&] {
            climb_at(rig, 250);
            const double rate = rig.velocity_neu().z * 100;
            const double t = ++pass / double(PASSES_PER_S);
            if (fabs(rate - 250) > 250 * rate_tolerance) {
                within_after_s = -1.0;
            } else if (within_after_s < 0) {
                within_after_s = t;
            }
            fastest.add(rate);
        };
        rig.run_ms(5000);
        report("climb within tolerance after (s)", within_after_s);
        report("fastest climb (cm/s)", fastest.value);
        EXPECT_GT(within_after_s, 0.0);
        EXPECT_LT(within_after_s, within_s);
        EXPECT_LT(fastest.value, 250 * (1 + overshoot));
        expect_clean_flight(rig);
    });
}

TEST(AltitudeFlight, MeetsAClimbRequestOnTheTruth)
{
    climb(Estimate::TRUTH, 0.1, 2.0, 0.2);
}

TEST(AltitudeFlight, MeetsAClimbRequestOnTheEstimator)
{
    // The GPS's height lags: slower to settle, and further past the request.
    climb(Estimate::ESTIMATOR, 0.25, 4.0, 0.35);
}

TEST(AltitudeFlight, DescendsNoHarderThan750)
{
    Options options;
    // A jerk limit that lets the shaping reach the cap quickly.
    options.params = {{"PSC_JERK_Z", 50}};
    on_board(options, [](Rig &rig) {
        rig.take_off(10);
        // Limits far beyond the downward cap: 5 m/s either way at 20 m/s^2.
        rig.position.set_max_speed_accel_z(-500, 500, 2000);
        rig.mode = [&] { climb_at(rig, 500); };
        rig.run_ms(3000);
        Worst shaped;
        Worst flown;
        double last_climb = rig.velocity_neu().z;
        rig.mode = [&] {
            climb_at(rig, -500);
            shaped.add(-rig.position.get_accel_desired_cmss().z);
        };
        // The world's acceleration over each tenth of a second.
        for (int i = 0; i < 30; i++) {
            rig.run_ms(100);
            const double climb = rig.velocity_neu().z;
            flown.add(-(climb - last_climb) / 0.1 * 100);
            last_climb = climb;
        }
        report("shaped downward acceleration (cm/s/s)", shaped.value);
        report("flown downward acceleration (cm/s/s)", flown.value);
        EXPECT_NEAR(shaped.value, 750, 1);
        // The climb-rate loop's corrections come on top of the shaped acceleration (888
        // measured).
        EXPECT_LT(flown.value, 950);
        EXPECT_LT(rig.velocity_neu().z, -4.5) << "the descent got to speed";
        expect_clean_flight(rig);
    });
}

}  // namespace
}  // namespace flight_test
