// The position controller's algebra where a flight cannot isolate it: the overspeed gain,
// the stopping points, the bumpless start of the vertical cascade, a cascade that missed
// a pass, the jerk limits derived from the attitude controller, the downward acceleration
// limit, a speed limit of zero and the pre-arm texts.
#include <gtest/gtest.h>

#include <math.h>

#include "board/hal/system.h"
#include "core/internal_error/internal_error.h"
#include "tests/control/support/controllers_rig.h"

namespace control_test {
namespace {

using ahrs_test::on_board;

// The error as a bit, to be tested against the mask that internal_errors returns.
constexpr uint32_t FLOW_OF_CTRL = uint32_t(NV_InternalError::error_t::flow_of_ctrl);

TEST(PosControl, OverspeedGainBringsATooFastTargetBackHarder)
{
    const struct {
        float climb;
        // Past a limit the gain is twice the ratio of speed to limit: 2·300/150 = 4 descending and
        // 2·500/250 = 4 climbing. At the limit itself it is still 1, so it jumps on crossing.
        float gain;
    } cases[] = {{-300, 4}, {-150, 1}, {0, 1}, {250, 1}, {500, 4}};
    on_board([&] {
        Controllers c;
        // The descent limit comes first and the climb limit second, in cm/s, followed by the
        // acceleration in cm/s².
        c.position.set_max_speed_accel_z(-150, 250, 250);
        for (const auto &k : cases) {
            c.position.set_pos_vel_accel(Vector3f(), Vector3f(0, 0, k.climb), Vector3f());
            EXPECT_FLOAT_EQ(c.position.calculate_overspeed_gain(), k.gain) << k.climb;
        }
        // Zeros keep every limit.
        c.position.set_max_speed_accel_z(0, 0, 0);
        EXPECT_FLOAT_EQ(c.position.get_max_speed_down_cms(), -150);
        EXPECT_FLOAT_EQ(c.position.get_max_speed_up_cms(), 250);
        EXPECT_FLOAT_EQ(c.position.get_max_accel_z_cmss(), 250);
        // A descent speed is stored negative whatever its sign.
        c.position.set_max_speed_accel_z(200, 0, 0);
        EXPECT_FLOAT_EQ(c.position.get_max_speed_down_cms(), -200);
    });
}

TEST(PosControl, StoppingPointsLieWithinTheirClamps)
{
    const struct {
        // North, east, down, so a climb is negative here, while the expected height below is
        // positive upward and in centimetres.
        Vector3f velocity_ned;  // m/s
        float up_cm;
        Vector2f ne_cm;
    } cases[] = {
        {{0, 0, -10}, 300, {0, 0}},  // fast climb: at most 3 m above
        {{0, 0, 10}, -200, {0, 0}},  // fast descent: at most 2 m below
        {{0, 0, -0.5f}, 50, {0, 0}},
        // Ten metres a second north stops as from the speed limit of 5 m/s, at 1 m/s^2.
        {{10, 0, 0}, 0, {500.0f * 500.0f / (2 * 100.0f) + 100.0f / 2, 0}},
    };
    for (const auto &k : cases) {
        // Each case gets a board and controllers of its own, because the gain is set to zero at
        // its end.
        on_board([&] {
            Controllers c;
            // Ten metres up, which is the 1000 cm subtracted from the stopping height below.
            c.set_position(Vector3f(0, 0, -10), k.velocity_ned);
            c.passes(1);
            float z;
            c.position.get_stopping_point_z_cm(z);
            EXPECT_NEAR(z - 1000.0f, k.up_cm, 0.5f);
            Vector2f ne;
            c.position.get_stopping_point_xy_cm(ne);
            // For the fast case this is 1250 + 50 = 1300 cm; braking from the real 10 m/s would
            // give 5050.
            EXPECT_NEAR(ne.x, k.ne_cm.x, 0.5f);
            EXPECT_NEAR(ne.y, k.ne_cm.y, 0.5f);
            // Without a gain the stopping point is where the vehicle is.
            c.position.get_pos_z_p().kP().set(0);
            c.position.get_stopping_point_z_cm(z);
            EXPECT_FLOAT_EQ(z, 1000.0f);
        });
    }
}

TEST(PosControl, TheVerticalCascadeTakesOverTheThrottleWithoutAJump)
{
    on_board([] {
        Controllers c;
        // Twenty metres up and climbing at 1.5 m/s; the cascade must start from this motion, not
        // from rest.
        c.set_position(Vector3f(0, 0, -20), Vector3f(0, 0, -1.5f));
        c.passes(1);
        // A manual throttle well above hover, then the cascade starts.
        c.attitude.set_throttle_out(0.62f, false, 2.0f);
        c.position.init_z_controller();
        // Target height and desired climb rate match the vehicle's, so neither error calls for a
        // correction and the first output can equal the old throttle.
        EXPECT_FLOAT_EQ(c.position.get_pos_target_cm().z, 2000.0f);
        EXPECT_FLOAT_EQ(c.position.get_vel_desired_cms().z, 150.0f);
        c.position.update_z_controller();
        EXPECT_NEAR(c.attitude.get_throttle_in(), 0.62f, 0.002f);
        // Starting counts as a pass of the cascade: an update straight after it does not report a
        // gap.
        EXPECT_EQ(internal_errors() & FLOW_OF_CTRL, 0u);
    });
}

TEST(PosControl, ACascadeThatMissedAPassStartsAfreshAndRaisesFlowOfControl)
{
    on_board([] {
        Controllers c;
        c.passes(1);
        c.position.init_xy_controller();
        c.position.init_z_controller();
        // The function handed to passes stands for a flight mode that runs the cascades within the
        // control pass.
        c.passes(1, [&] {
            c.position.update_xy_controller();
            c.position.update_z_controller();
        });
        EXPECT_TRUE(c.position.is_active_xy());
        EXPECT_EQ(internal_errors() & FLOW_OF_CTRL, 0u);
        // The vehicle moves on while no mode runs the cascades for two passes.
        c.position.set_pos_vel_accel(Vector3f(5000, 0, 5000), Vector3f(100, 0, 100), Vector3f());
        c.set_position(Vector3f(3, 4, -5), Vector3f(1, 2, -0.5f));
        c.passes(2);
        EXPECT_FALSE(c.position.is_active_xy());
        EXPECT_FALSE(c.position.is_active_z());
        // The horizontal cascade alone is updated, which shows that it finds its own gap without
        // the vertical one.
        c.passes(1, [&] { c.position.update_xy_controller(); });
        EXPECT_NE(internal_errors() & FLOW_OF_CTRL, 0u);
        const Vector3f target = c.position.get_pos_target_cm();
        // The vehicle's position of 3 m and 4 m in centimetres, in place of the old target at
        // 5000.
        EXPECT_NEAR(target.x, 300, 1);
        EXPECT_NEAR(target.y, 400, 1);
        EXPECT_NEAR(c.position.get_vel_desired_cms().x, 100, 0.01f);
        EXPECT_NEAR(c.position.get_vel_desired_cms().y, 200, 0.01f);
        // The vertical cascade missed the same passes and restarts at its own update, from 5 m.
        c.position.update_z_controller();
        EXPECT_NEAR(c.position.get_pos_target_cm().z, 500, 1);
    });
}

TEST(PosControl, AnEstimatorPositionJumpMovesTheTargetsAndKeepsTheErrors)
{
    on_board([] {
        Controllers c;
        c.set_position(Vector3f(1, 2, -10));
        c.passes(1);
        c.position.init_xy_controller();
        c.position.init_z_controller();
        // Holding a point 1 m north-east of the vehicle and 0.5 m above it.
        c.position.set_pos_vel_accel(Vector3f(200, 300, 1050), Vector3f(), Vector3f());
        const auto both = [&] {
            c.position.update_xy_controller();
            c.position.update_z_controller();
        };
        c.passes(10, both);
        const Vector2f error_xy = c.position.get_pos_xy_p().get_error();
        const float error_z = c.position.get_pos_z_p().get_error();
        const Vector3f target = c.position.get_pos_target_cm();
        // Checks that there is an error worth keeping; with errors near zero the comparison after
        // the jump would prove little.
        ASSERT_GT(error_xy.length(), 100.0f);
        ASSERT_GT(error_z, 40.0f);

        // The estimator moves its position 5 m east and 5 m up at once.
        c.rig.filter.pos_ne_reset_ms = NV_HAL::millis();
        c.rig.filter.pos_ne_reset = Vector2f(0, 5);
        c.rig.filter.pos_d_reset_ms = NV_HAL::millis();
        c.rig.filter.pos_d_reset = -5;
        // The vehicle moves by just the reported offset. If the targets stayed put, the
        // controllers would see a sudden error of 5 m on both axes and lean hard to correct it.
        c.set_position(Vector3f(1, 7, -15));
        c.passes(1, both);
        const Vector3f moved = c.position.get_pos_target_cm() - target;
        EXPECT_NEAR(moved.x, 0, 0.5f);
        EXPECT_NEAR(moved.y, 500, 0.5f);
        EXPECT_NEAR(moved.z, 500, 0.5f);
        // Target and vehicle moved together, so their difference, on which the output depends,
        // stays the same.
        EXPECT_NEAR(c.position.get_pos_xy_p().get_error().x, error_xy.x, 0.5f);
        EXPECT_NEAR(c.position.get_pos_xy_p().get_error().y, error_xy.y, 0.5f);
        EXPECT_NEAR(c.position.get_pos_z_p().get_error(), error_z, 0.5f);
        EXPECT_EQ(internal_errors(), 0u);
    });
}

TEST(PosControl, JerkLimitsFollowTheAttitudeControllersRateAndAccelerationLimits)
{
    on_board([] {
        Controllers c;
        // Default: the angular acceleration limits cap the horizontal jerk.
        const float snap = radians(1100) * 980.665f;
        c.position.set_max_speed_accel_xy(1000, 250);
        // With an acceleration of 250 the formula allows about 1085, so the fixed 500 applies;
        // with 10 it allows about 217, which is the lower of the two.
        EXPECT_NEAR(c.position.get_shaping_jerk_xy_cmsss(), fminf(500, 0.5f * sqrtf(250 * snap)), 0.01f);
        c.position.set_max_speed_accel_xy(1000, 10);
        EXPECT_NEAR(c.position.get_shaping_jerk_xy_cmsss(), 0.5f * sqrtf(10 * snap), 0.01f);
        // Rate limits on both axes cap it as well.
        c.attitude.set_ang_vel_roll_max_degs(20);
        c.attitude.set_ang_vel_pitch_max_degs(25);
        c.position.set_max_speed_accel_xy(1000, 250);
        EXPECT_NEAR(c.position.get_shaping_jerk_xy_cmsss(), radians(20) * 980.665f, 0.01f);
        // Without feed-forward only PSC_JERK_XY counts.
        c.attitude.bf_feedforward(false);
        c.position.set_max_speed_accel_xy(1000, 10);
        // The same acceleration of 10 gave 217 while feed-forward was on.
        EXPECT_FLOAT_EQ(c.position.get_shaping_jerk_xy_cmsss(), 500);

        // Vertically the acceleration PID's error filter caps it.
        c.position.set_max_speed_accel_z(150, 250, 250);
        EXPECT_FLOAT_EQ(c.position.get_shaping_jerk_z_cmsss(), 500);
        // Lowered far enough to matter: 2π·0.3·980.665/5 is about 370, below the 500 found before.
        c.position.get_accel_z_pid().filt_E_hz().set(0.3f);
        c.position.set_max_speed_accel_z(150, 250, 2000);
        EXPECT_NEAR(c.position.get_shaping_jerk_z_cmsss(), 2 * NV_PI * 0.3f * 980.665f / 5, 0.01f);
    });
}

TEST(PosControl, DownwardAccelerationNeverExceeds750)
{
    on_board([] {
        Controllers c;
        // Speed and acceleration limits well above 750, so that neither of them can be what holds
        // the acceleration back.
        c.position.set_max_speed_accel_z(2000, 2000, 3000);
        c.position.init_z_controller();
        float lowest = 0.0f;
        c.passes(1200, [&] {
            c.position.set_pos_target_z_from_climb_rate_cm(-2000);
            c.position.update_z_controller();
            // Downward is negative, so the minimum keeps the hardest downward demand of the whole
            // run.
            lowest = fminf(lowest, c.position.get_accel_desired_cmss().z);
        });
        // Checked from both sides: the demand reaches 750 and does not pass it.
        EXPECT_NEAR(lowest, -750, 1);
        EXPECT_LT(c.position.get_vel_desired_cms().z, -1000) << "it still gathers speed";
    });
}

TEST(PosControl, ASpeedLimitOfZeroHoldsWithoutDividingByIt)
{
    on_board([] {
        Controllers c;
        c.passes(1);
        // As the brake enters at rest.
        c.position.set_max_speed_accel_xy(0, 750);
        c.position.set_correction_speed_accel_xy(0, 750);
        c.position.init_xy_controller();
        // The vehicle drifts off after the start, which leaves a position error and a speed to
        // correct although the permitted speed is zero.
        c.set_position(Vector3f(0.2f, -0.1f, 0), Vector3f(0.05f, 0, 0));
        c.passes(400, [&] {
            Vector2f vel;
            c.position.input_vel_accel_xy(vel, Vector2f());
            c.position.update_xy_controller();
            const Vector3f accel = c.position.get_accel_target_cmss();
            // A failed ASSERT in here leaves this one call and not the test, so the remaining
            // passes still run.
            ASSERT_FALSE(accel.is_nan() || accel.is_inf());
            ASSERT_TRUE(isfinite(c.position.get_roll_cd()) && isfinite(c.position.get_pitch_cd()));
            ASSERT_TRUE(isfinite(c.position.get_yaw_cd()) && isfinite(c.position.get_yaw_rate_cds()));
        });
        Vector2f stop;
        c.position.get_stopping_point_xy_cm(stop);
        // The vehicle's own 20 cm north: with a speed limit of zero the drift of 5 cm/s adds no
        // stopping distance.
        EXPECT_NEAR(stop.x, 20, 0.01f);
        EXPECT_EQ(internal_errors(), 0u);
    });
}

TEST(PosControl, TheOffsetBufferSlowsTheTargetNearItsEdge)
{
    on_board([] {
        Controllers c;
        c.set_position(Vector3f(0, 0, -10));
        c.passes(1);
        // Puts the target at the vehicle's height, so the offset alone decides how far apart they
        // are.
        c.position.init_z_controller();
        const struct {
            float offset;  // cm, against the vehicle at the target
            float buffer;
            // Full speed up to half the buffer, then falling in a line to its edge: at 150 of 200
            // it is 1 - 50/100 = 0.5. At the edge it stays at 0.01 instead of 0, the sign of the
            // offset does not matter, and a buffer of 0 turns the scaling off.
            float scaler;
        } cases[] = {{300, 0, 1}, {50, 200, 1}, {100, 200, 1}, {150, 200, 0.5f}, {200, 200, 0.01f}, {-150, 200, 0.5f}};
        for (const auto &k : cases) {
            EXPECT_NEAR(c.position.pos_offset_z_scaler(k.offset, k.buffer), k.scaler, 1e-4f) << k.offset;
        }
    });
}

TEST(PosControl, VibrationCompensationFeedsTheAccelerationForwardAndIntegratesTheClimbError)
{
    on_board([] {
        Controllers c;
        c.set_position(Vector3f(0, 0, -10));
        c.passes(1);
        c.attitude.set_throttle_out(0.35f, false, 2.0f);
        c.position.init_z_controller();
        // Switched on before the first update, so no step is taken with the normal acceleration
        // loop.
        c.position.set_vibe_comp(true);
        // The target 2 m above: the vehicle must climb.
        c.position.set_pos_target_z_cm(1200);
        // Read after the start, which gives the integrator its first value; what counts below is
        // the change from here.
        float integrator = c.position.get_accel_z_pid().get_i();
        c.passes(1, [&] { c.position.update_z_controller(); });
        // The throttle for each cm/s² of acceleration, taking 0.35 as the throttle that balances
        // gravity.
        const float per_cmss = 0.35f / 980.66504f;
        const float accel = c.position.get_accel_target_cmss().z;
        EXPECT_GT(c.position.get_accel_z_pid().get_i(), integrator) << "a climb error raises it";
        // Three parts: the hover throttle, a quarter of the throttle that the wanted acceleration
        // would need, and the integrator in thousandths. The measured acceleration plays no part.
        EXPECT_NEAR(c.attitude.get_throttle_in(),
                    0.35f + 0.25f * per_cmss * accel + c.position.get_accel_z_pid().get_i() * 0.001f, 1e-5f);
        // Saturated upward, the integrator holds.
        c.motors.set_limits(false, false, true);
        integrator = c.position.get_accel_z_pid().get_i();
        c.passes(1, [&] { c.position.update_z_controller(); });
        EXPECT_FLOAT_EQ(c.position.get_accel_z_pid().get_i(), integrator);
    });
}

TEST(PosControl, PreArmChecksNameTheFirstGainThatIsNotPositive)
{
    // The third case breaks two gains at once and expects the horizontal one to be named, which
    // fixes the order of the checks. A negative gain is refused just like a zero.
    const struct {
        const char *gain;
        const char *text;
    } cases[] = {
        {"ACCZ_I", "PSC_ACCZ_I must be > 0"},
        {"POSZ_P", "PSC_POSZ_P must be > 0"},
        {"POSXY_P and ACCZ_I", "PSC_POSXY_P must be > 0"},
        {"", nullptr},
    };
    for (const auto &k : cases) {
        on_board([&] {
            Controllers c;
            const std::string gain = k.gain;
            if (gain.find("ACCZ_I") != std::string::npos) {
                c.position.get_accel_z_pid().kI().set(0);
            }
            if (gain.find("POSXY_P") != std::string::npos) {
                c.position.get_pos_xy_p().kP().set(0);
            }
            // An exact match, as the other two gains are searched for within the name so that they
            // can be combined.
            if (gain == "POSZ_P") {
                c.position.get_pos_z_p().kP().set(-1);
            }
            // Filled beforehand, to show that a passed check leaves the caller's text alone.
            char text[50] = "untouched";
            EXPECT_EQ(c.position.pre_arm_checks("PSC", text, sizeof(text)), k.text == nullptr);
            EXPECT_STREQ(text, k.text == nullptr ? "untouched" : k.text);
        });
    }
}

}  // namespace
}  // namespace control_test
