// A 1.5 kg quad X hovering on its controllers in the simulated world, level with its
// height held, the controllers reading the truth and then the estimator.
#include <gtest/gtest.h>

#include <math.h>

#include "tests/control/flight/flight_stats.h"
#include "tests/control/support/flight_rig.h"

namespace flight_test {
namespace {

// Level with the height held: the sticks centred, as AltHold flies.
void hold_level(Rig &rig, float height_cm)
{
    rig.motors.set_desired_spool_state(Spool::THROTTLE_UNLIMITED);
    rig.attitude.set_throttle_mix_max(1.0f);
    rig.attitude.input_euler_angle_roll_pitch_euler_rate_yaw(0, 0, 0);
    rig.position.set_alt_target_with_slew(height_cm);
    rig.position.update_z_controller();
}

void hover(Estimate estimate, float tilt_max_deg, float rate_rms_max_degs)
{
    Options options;
    options.estimate = estimate;
    on_board(options, [&](Rig &rig) {
        rig.take_off(10);
        Worst tilt;
        Rms rate_error;
        bool pd_limited = false;
        rig.mode = [&] {
            hold_level(rig, 1000);
            const sim::world::Vec3 euler = rig.euler_deg();
            tilt.add(fmax(fabs(euler.x), fabs(euler.y)));
            const sim::world::Vec3 error = rig.rate_target_degs() - rig.rates_degs();
            rate_error.add(error.x, error.y, error.z);
            for (const SK_PID *pid :
                 {&rig.attitude.get_rate_roll_pid(), &rig.attitude.get_rate_pitch_pid(), &rig.attitude.get_rate_yaw_pid()}) {
                pd_limited = pd_limited || pid->get_pid_info().PD_limit;
            }
        };
        rig.run_ms(30000);
        report("tilt (deg)", tilt.value);
        report("rate error RMS (deg/s)", rate_error.value());
        EXPECT_LT(tilt.value, tilt_max_deg);
        EXPECT_LT(rate_error.value(), rate_rms_max_degs);
        EXPECT_FALSE(pd_limited);
        EXPECT_FALSE(rig.world().crash().crashed());
        EXPECT_EQ(Rig::internal_errors(), 0u);
    });
}

TEST(HoverFlight, OnTheTruthLevelWithinADegree)
{
    hover(Estimate::TRUTH, 1.0f, 5.0f);
}

TEST(HoverFlight, OnTheEstimator)
{
    hover(Estimate::ESTIMATOR, 3.0f, 10.0f);
}

}  // namespace
}  // namespace flight_test
