// Attitude steps of the quad X in the simulated world, flown as Stabilize flies them with
// the height held: a 20 degree roll step, a full diagonal stick and a yaw-rate step.
#include <gtest/gtest.h>

#include <math.h>

#include "control/shaping/control_shaping.h"
#include "tests/control/flight/flight_stats.h"
#include "tests/control/support/flight_rig.h"

namespace flight_test {
namespace {

constexpr float HEIGHT_CM = 1000.0f;
constexpr uint32_t PASSES_PER_S = 400;

// Lean angles (cd) and a yaw rate (cd/s) with the height held.
void stabilize(Rig &rig, float roll_cd, float pitch_cd, float yaw_rate_cds)
{
    rig.motors.set_desired_spool_state(Spool::THROTTLE_UNLIMITED);
    rig.attitude.set_throttle_mix_max(1.0f);
    rig.attitude.input_euler_angle_roll_pitch_euler_rate_yaw(roll_cd, pitch_cd, yaw_rate_cds);
    rig.position.set_alt_target_with_slew(HEIGHT_CM);
    rig.position.update_z_controller();
}

// The attitude target's roll, deg.
double target_roll_deg(const Rig &rig)
{
    return degrees(rig.attitude.get_attitude_target_quat().get_euler_roll());
}

// Flies `passes` with the sticks given; `each` sees every pass with its number from 0.
void fly(Rig &rig, float roll_cd, float pitch_cd, float yaw_rate_cds, uint32_t passes,
         const std::function<void(uint32_t)> &each)
{
    uint32_t pass = 0;
    rig.mode = [&] {
        stabilize(rig, roll_cd, pitch_cd, yaw_rate_cds);
        each(pass++);
    };
    rig.passes(passes);
}

void expect_clean_flight(Rig &rig)
{
    EXPECT_FALSE(rig.world().crash().crashed());
    EXPECT_EQ(Rig::internal_errors(), 0u);
}

void angle_step(Estimate estimate, double reach_s, double peak_deg, double settle_deg)
{
    Options options;
    options.estimate = estimate;
    on_board(options, [&](Rig &rig) {
        rig.take_off(10);
        fly(rig, 0, 0, 0, PASSES_PER_S, [](uint32_t) {});
        // The target after one, two and three time constants, and the vehicle's roll.
        double target_at[3] = {};
        double reached_s = -1.0;
        Worst peak;
        double roll_at_end = 0.0;
        fly(rig, 2000, 0, 0, 3 * PASSES_PER_S / 2, [&](uint32_t pass) {
            const double t = (pass + 1) / double(PASSES_PER_S);
            for (int k = 0; k < 3; k++) {
                if (pass + 1 == uint32_t(lround(0.15 * (k + 1) * PASSES_PER_S))) {
                    target_at[k] = target_roll_deg(rig);
                }
            }
            const double roll = rig.euler_deg().x;
            if (reached_s < 0 && roll >= 18.0) {
                reached_s = t;
            }
            peak.add(roll);
            roll_at_end = roll;
        });
        report("target after 0.15 s (deg)", target_at[0]);
        report("target after 0.30 s (deg)", target_at[1]);
        report("target after 0.45 s (deg)", target_at[2]);
        report("18 deg reached after (s)", reached_s);
        report("peak roll (deg)", peak.value);
        report("roll after 1.5 s (deg)", roll_at_end);
        // The 0.15 s time constant's 63, 86 and 95 % of the step, later by the time the
        // acceleration limit takes to ramp the rate up (9.7, 16.2 and 18.6 deg measured).
        EXPECT_NEAR(target_at[0], 9.7, 0.5);
        EXPECT_NEAR(target_at[1], 16.2, 0.5);
        EXPECT_NEAR(target_at[2], 18.6, 0.5);
        EXPECT_LT(target_at[2], 20 * 0.95);
        EXPECT_GT(reached_s, 0.0);
        EXPECT_LT(reached_s, reach_s);
        EXPECT_LT(peak.value, peak_deg);
        EXPECT_NEAR(roll_at_end, 20.0, settle_deg);
        expect_clean_flight(rig);
    });
}

TEST(AttitudeFlight, RollStepOnTheTruth)
{
    angle_step(Estimate::TRUTH, 0.6, 22.0, 1.0);
}

TEST(AttitudeFlight, RollStepOnTheEstimator)
{
    angle_step(Estimate::ESTIMATOR, 0.7, 23.0, 2.0);
}

TEST(AttitudeFlight, FullDiagonalStickLeansAtMostTheAngleMaximum)
{
    on_board({}, [](Rig &rig) {
        rig.take_off(10);
        float roll_cd;
        float pitch_cd;
        rc_input_to_roll_pitch(1.0f, 1.0f, 30.0f, 30.0f, roll_cd, pitch_cd);
        roll_cd *= 100.0f;
        pitch_cd *= 100.0f;
        Worst lean;
        Worst target_lean;
        fly(rig, roll_cd, pitch_cd, 0, 2 * PASSES_PER_S, [&](uint32_t) {
            const sim::world::Vec3 e = rig.euler_deg() * (sim::world::kPi / 180);
            lean.add(acos(cos(e.x) * cos(e.y)) * 180 / sim::world::kPi);
            const Vector3f t = rig.attitude.get_att_target_euler_rad();
            target_lean.add(degrees(acosf(cosf(t.x) * cosf(t.y))));
        });
        report("target lean of a full diagonal stick (deg)", target_lean.value);
        report("lean of a full diagonal stick (deg)", lean.value);
        EXPECT_NEAR(target_lean.value, 30.0, 0.01);
        // The vehicle overshoots a step by about 2 %.
        EXPECT_LT(lean.value, 31.0);
        expect_clean_flight(rig);
    });
}

TEST(AttitudeFlight, YawRateStepReachesNinetyPercentInTime)
{
    on_board({}, [](Rig &rig) {
        rig.take_off(10);
        fly(rig, 0, 0, 0, PASSES_PER_S, [](uint32_t) {});
        double reached_s = -1.0;
        Worst tilt;
        fly(rig, 0, 0, 20250, 2 * PASSES_PER_S, [&](uint32_t pass) {
            if (reached_s < 0 && rig.rates_degs().z >= 0.9 * 202.5) {
                reached_s = (pass + 1) / double(PASSES_PER_S);
            }
            const sim::world::Vec3 e = rig.euler_deg();
            tilt.add(fmax(fabs(e.x), fabs(e.y)));
        });
        report("90 % of 202.5 deg/s after (s)", reached_s);
        report("roll and pitch disturbed by (deg)", tilt.value);
        EXPECT_GT(reached_s, 0.0);
        // The world's quad turns slowly on its rotors' drag: 1.15 s with the default gains.
        EXPECT_LT(reached_s, 1.2);
        EXPECT_LT(tilt.value, 3.0);
        expect_clean_flight(rig);
    });
}

}  // namespace
}  // namespace flight_test
