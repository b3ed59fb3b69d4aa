// The attitude controller's algebra where a flight cannot isolate it: the feed-forward
// fade, the heading-error cap, the rate limits, the inertial frame reset, unshaped inputs,
// the angle loop's square-root controller, the Euler conversions and the pre-arm texts.
#include <gtest/gtest.h>

#include <math.h>

#include <functional>
#include <string>

#include "tests/control/support/controllers_rig.h"

namespace control_test {
namespace {

using ahrs_test::on_board;

// Reads the target the angle loop steers to, not the vehicle's own attitude, as roll, pitch and
// yaw in degrees.
Vector3f target_euler_deg(const SK_AttitudeControl &attitude)
{
    Vector3f euler;
    attitude.get_attitude_target_quat().to_euler(euler);
    return Vector3f(degrees(euler.x), degrees(euler.y), degrees(euler.z));
}

// Compares axis by axis, so a failure shows which one is off. A tolerance of 0 asks for exact
// equality.
void expect_vector_near(const Vector3f &value, const Vector3f &expected, float tolerance)
{
    EXPECT_NEAR(value.x, expected.x, tolerance);
    EXPECT_NEAR(value.y, expected.y, tolerance);
    EXPECT_NEAR(value.z, expected.z, tolerance);
}

TEST(AttitudeControl, FeedForwardFadesFromThirtyToSixtyDegreesOfThrustError)
{
    on_board([] {
        Controllers c;
        // Unshaped: the target is the request, turning about its own yaw axis.
        c.attitude.bf_feedforward(false);
        // The gyro's 0.4 rad/s differs from the 1 rad/s asked for below, so the two parts of the
        // blended yaw rate can be told apart.
        const float gyro_z = 0.4f;
        c.set_attitude(0, 0, 0, Vector3f(0, 0, gyro_z));
        c.passes(1);
        const struct {
            float tilt_deg;
            // The scalar is 1 up to 30 degrees and then 1 - (tilt - 30) / 30: 45 degrees gives 0.5
            // and 55 gives 1/6. Beyond 60 degrees it reads 1 again, because the yaw rate is then
            // replaced by the gyro's and not blended.
            float scalar;
        } cases[] = {{20, 1.0f}, {45, 0.5f}, {55, 1.0f / 6.0f}, {65, 1.0f}};
        for (const auto &k : cases) {
            SCOPED_TRACE(k.tilt_deg);
            Quaternion target;
            target.from_euler(radians(k.tilt_deg), 0, 0);
            const Vector3f turning(0, 0, 1.0f);
            c.attitude.input_quaternion(target, turning);
            EXPECT_NEAR(c.attitude.get_feedforward_scalar(), k.scalar, 1e-3f);
            // The target's yaw rate seen from the level body, and the heading error is zero.
            const float feedforward_z = cosf(radians(k.tilt_deg));
            const float yaw = c.attitude.rate_bf_targets().z;
            // At 65 degrees the yaw target must equal the measured rate exactly. Below 60 it is a
            // blend: at 45 degrees 0.707 * 0.5 + 0.4 * 0.5 = 0.554 rad/s.
            if (k.tilt_deg > 60) {
                EXPECT_FLOAT_EQ(yaw, gyro_z) << "heading control waits, yaw follows the gyro";
            } else {
                EXPECT_NEAR(yaw, feedforward_z * k.scalar + gyro_z * (1.0f - k.scalar), 1e-4f);
            }
        }
    });
}

TEST(AttitudeControl, AHeadingErrorBeyondWhatTheYawLoopClosesPullsTheTargetToward)
{
    on_board([] {
        Controllers c;
        c.attitude.bf_feedforward(false);
        c.passes(1);
        // With the default gains the reachable heading error is capped at 45 degrees.
        c.attitude.input_euler_angle_roll_pitch_yaw(0, 0, 9000, false);
        // The request was 90 degrees with the vehicle heading at 0, so the target is pulled in to
        // 45 degrees from the vehicle.
        EXPECT_NEAR(target_euler_deg(c.attitude).z, 45.0f, 0.05f);
        // The cap works on the error from the vehicle, not from the previous target. Going from 45
        // to -30 is a change of 75 degrees, yet the error is just 30 and passes whole.
        c.attitude.input_euler_angle_roll_pitch_yaw(0, 0, -3000, false);
        EXPECT_NEAR(target_euler_deg(c.attitude).z, -30.0f, 0.05f) << "within the cap";
        // Without a yaw angle gain nothing is capped.
        c.attitude.get_angle_yaw_p().kP().set(0);
        c.attitude.input_euler_angle_roll_pitch_yaw(0, 0, 9000, false);
        EXPECT_NEAR(target_euler_deg(c.attitude).z, 90.0f, 0.05f);
    });
}

// Roll and pitch are divided by their limits and the pair is shortened to length 1, which keeps
// its direction. For (1, 2) with limits 1 and 2 the pair is (1, 1), its length 1.414, and the
// result (0.707, 1.414). A limit of 0 means none; with either of the two missing the ellipse gives
// way to a plain clamp on the other axis. Yaw is clamped by itself.
TEST(AttitudeControl, RateLimitsKeepRollAndPitchOnAnEllipse)
{
    const struct {
        Vector3f in;
        float roll_max, pitch_max, yaw_max;
        Vector3f out;
    } cases[] = {
        {{1, 2, 0}, 1, 2, 0, {0.70710677f, 1.4142135f, 0}},  // on the ellipse's diagonal
        {{0.5f, 0.5f, 3}, 1, 2, 0, {0.5f, 0.5f, 3}},         // inside; yaw unlimited
        {{3, -4, -3}, 0, 2, 1, {3, -2, -1}},                 // pitch alone, and yaw
        {{3, -4, 0}, 1, 0, 0, {1, -4, 0}},                   // roll alone
    };
    for (const auto &k : cases) {
        // The limiter changes its argument in place, so it works on a copy and the row stays
        // intact.
        Vector3f v = k.in;
        SK_AttitudeControl::ang_vel_limit(v, k.roll_max, k.pitch_max, k.yaw_max);
        expect_vector_near(v, k.out, 1e-6f);
    }
}

TEST(AttitudeControl, InertialFrameResetKeepsTheTargetWhereItWasAgainstTheBody)
{
    on_board([] {
        Controllers c;
        c.attitude.bf_feedforward(false);
        c.passes(1);
        // A target 10 degrees of roll away from the level vehicle gives the reset an attitude
        // error to preserve.
        c.attitude.input_euler_angle_roll_pitch_yaw(1000, 0, 0, false);
        // The estimator's heading jumps by 90 degrees.
        c.set_attitude(0, 0, 90);
        c.passes(1);
        // The jump of the estimate alone leaves the target at its old heading, 90 degrees away
        // from the vehicle. Without a reset the yaw loop would see that as an error to fly out.
        expect_vector_near(target_euler_deg(c.attitude), Vector3f(10, 0, 0), 0.01f);
        // The target takes over the jump: the roll of 10 degrees against the body is kept and the
        // heading moves from 0 to 90 degrees with the vehicle.
        c.attitude.inertial_frame_reset();
        expect_vector_near(target_euler_deg(c.attitude), Vector3f(10, 0, 90), 0.01f);
        // The Euler copy of the target, in centidegrees, has to be renewed together with the
        // quaternion, or its readers would still see the old heading.
        expect_vector_near(c.attitude.get_att_target_euler_cd() * 0.01f, Vector3f(10, 0, 90), 0.01f);
    });
}

// Each way of asking for an attitude goes through the same two checks: unshaped it lands on the
// request in one call with zero rates, shaped it barely moves in one call.
TEST(AttitudeControl, WithoutFeedForwardEveryInputJumpsTheTargetWithNoRates)
{
    // The headings asked for, 30 and -25 degrees, stay within the 45 degree cap on the heading
    // error, so the target reaches them unchanged. A larger heading here would be pulled toward
    // the vehicle.
    const struct {
        const char *input;
        std::function<void(SK_AttitudeControl &)> ask;
        Vector3f euler_deg;
    } cases[] = {
        {"angles and yaw rate", [](SK_AttitudeControl &a) { a.input_euler_angle_roll_pitch_euler_rate_yaw(1500, -1000, 0); },
         {15, -10, 0}},
        {"angles and heading", [](SK_AttitudeControl &a) { a.input_euler_angle_roll_pitch_yaw(1500, -1000, 3000, false); },
         {15, -10, 30}},
        {"quaternion",
         [](SK_AttitudeControl &a) {
             Quaternion q;
             q.from_euler(radians(-20), radians(5), radians(-25));
             a.input_quaternion(q, Vector3f());
         },
         {-20, 5, -25}},
        {"thrust vector and heading",
         [](SK_AttitudeControl &a) {
             // Thrust leaning 20 degrees east: a roll to the right.
             a.input_thrust_vector_heading(Vector3f(0, sinf(radians(20)), -cosf(radians(20))), 0, 0);
         },
         {20, 0, 0}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.input);
        on_board([&] {
            Controllers c;
            c.attitude.bf_feedforward(false);
            c.passes(1);
            k.ask(c.attitude);
            expect_vector_near(target_euler_deg(c.attitude), k.euler_deg, 0.02f);
            // A target that jumps has no motion to feed forward, so both the body rates and the
            // Euler rates must be zero. Rates left over would push the vehicle past the request.
            EXPECT_TRUE(c.attitude.get_attitude_target_ang_vel().is_zero());
            EXPECT_TRUE(c.attitude.get_euler_rate_target_rads().is_zero());
            // Shaped, the first step moves only a little of the way.
            c.attitude.reset_target_and_rate();
            c.attitude.bf_feedforward(true);
            k.ask(c.attitude);
            EXPECT_LT(target_euler_deg(c.attitude).length(), 1.0f);
        });
    }
}

// Shaping is left on here, unlike in the tests around it. The step of 12 degrees must still arrive
// whole in one call and leave the target rate at zero, so nothing remains for the shaper to carry
// on.
TEST(AttitudeControl, AnAngleStepTurnsTheTargetAtOnceEvenWhenShaping)
{
    on_board([] {
        Controllers c;
        c.passes(1);
        c.attitude.input_angle_step_bf_roll_pitch_yaw(0, 1200, 0);
        expect_vector_near(target_euler_deg(c.attitude), Vector3f(0, 12, 0), 0.02f);
        EXPECT_TRUE(c.attitude.get_attitude_target_ang_vel().is_zero());
    });
}

TEST(AttitudeControl, TheAngleLoopIsProportionalWithoutAnAccelerationLimit)
{
    // An error of 50 degrees lies beyond the linear part, which ends at 550 / 4.5^2 = 27.2 degrees
    // with the acceleration limit set. The two rows therefore give different rates.
    const float error = radians(50);
    // With the limit the rate is sqrt(2 * 550 * (50 - 13.6)), about 200 deg/s or 3.49 rad/s. A
    // limit of 0 switches the square root off and leaves 4.5 * 50 = 225 deg/s, or 3.93 rad/s.
    const struct {
        float accel_roll_max;
        float roll_rate;
    } cases[] = {
        // Half of 1100 deg/s^2 decelerates the square-root controller's far branch.
        {110000, sqrtf(2.0f * radians(550) * (error - radians(550) / (4.5f * 4.5f) * 0.5f))},
        {0, 4.5f * error},
    };
    for (const auto &k : cases) {
        on_board([&] {
            Controllers c;
            c.attitude.bf_feedforward(false);
            c.passes(1);
            // The limit must be in place before the request, because the request itself runs the
            // angle loop and fixes the rate target.
            c.attitude.set_accel_roll_max_cdss(k.accel_roll_max);
            c.attitude.input_euler_angle_roll_pitch_yaw(5000, 0, 0, false);
            EXPECT_NEAR(c.attitude.rate_bf_targets().x, k.roll_rate, 1e-3f) << k.accel_roll_max;
        });
    }
}

// There and back must return the same rates at a general attitude. At 90 degrees of pitch the
// cosine of pitch is zero, Euler roll and yaw turn about one axis and the way back has no single
// answer.
TEST(AttitudeControl, EulerRatesAndBodyRatesConvertBothWaysExceptAtNinetyDegreesPitch)
{
    const Vector3f euler(radians(20), radians(-35), radians(120));
    const Vector3f euler_rate(0.3f, -0.7f, 1.1f);
    const Vector3f body = SK_AttitudeControl::euler_rate_to_ang_vel(euler, euler_rate);
    Vector3f back;
    // The conversion reports failure through its result, so the test stops here if it fails;
    // otherwise the comparison would read a vector that was not filled in.
    ASSERT_TRUE(SK_AttitudeControl::ang_vel_to_euler_rate(euler, body, back));
    expect_vector_near(back, euler_rate, 1e-5f);
    // Level, the two are the same.
    expect_vector_near(SK_AttitudeControl::euler_rate_to_ang_vel(Vector3f(), euler_rate), euler_rate, 1e-7f);

    // Marker values show that a refused conversion leaves the caller's vector alone.
    Vector3f kept(9, 8, 7);
    EXPECT_FALSE(SK_AttitudeControl::ang_vel_to_euler_rate(Vector3f(0, radians(90), 0), body, kept));
    expect_vector_near(kept, Vector3f(9, 8, 7), 0);
}

// The slew is the smaller of 60 deg/s and the yaw rate limit: a limit of 45 lowers it, one of 90
// does not raise it.
TEST(AttitudeControl, SlewLimitAndAltHoldLeanLimit)
{
    on_board([] {
        Controllers c;
        EXPECT_FLOAT_EQ(c.attitude.get_slew_yaw_max_degs(), 60.0f);
        c.attitude.set_ang_vel_yaw_max_degs(45);
        EXPECT_FLOAT_EQ(c.attitude.get_slew_yaw_max_degs(), 45.0f);
        c.attitude.set_ang_vel_yaw_max_degs(90);
        EXPECT_FLOAT_EQ(c.attitude.get_slew_yaw_max_degs(), 60.0f);
        // No thrust to spare: the lean limit stays at its floor of 10 degrees.
        c.motors.set_thrust_ceiling(0.0f);
        c.attitude.set_throttle_out(0.9f, false, 2.0f);
        EXPECT_FLOAT_EQ(c.attitude.get_althold_lean_angle_max_cd(), 1000.0f);
    });
}

TEST(AttitudeControl, TheLargestRateStepFollowsTheRateGainsAndItsLimit)
{
    on_board([] {
        Controllers c;
        c.passes(10);
        SK_PID &roll = c.attitude.get_rate_roll_pid();
        // The step is the rate error that takes up the available authority through the gains, so
        // it shrinks as P and D grow.
        const float step = c.attitude.max_rate_step_bf_roll();
        // Half the hover throttle's authority (2 x 0.35) over P and the filtered D.
        EXPECT_GT(step, 2 * 0.35f / (0.135f + 0.0036f / PASS_S));
        // With P alone the step would be 0.7 / 0.135 = 5.19 rad/s. An unfiltered D acting within a
        // single pass gives the lower bound above, and the filter puts the real step between them.
        EXPECT_LT(step, 2 * 0.35f / 0.135f);
        // Stiffer gains take a smaller step.
        roll.kP().set(0.27f);
        EXPECT_LT(c.attitude.max_rate_step_bf_roll(), step);
        c.attitude.set_ang_vel_roll_max_degs(30);
        // The step from the gains is larger than 30 deg/s, or 0.52 rad/s, so the limit decides.
        EXPECT_FLOAT_EQ(c.attitude.max_rate_step_bf_roll(), radians(30));
        // Without gains the limit stands alone, and without a limit there is no step.
        roll.kP().set(0);
        roll.kD().set(0);
        // With P and D both 0 there is no gain to divide by. The limit then stands in for the
        // missing value, and the case after it shows 0 when that is missing too.
        EXPECT_FLOAT_EQ(c.attitude.max_rate_step_bf_roll(), radians(30));
        c.attitude.set_ang_vel_roll_max_degs(0);
        EXPECT_FLOAT_EQ(c.attitude.max_rate_step_bf_roll(), 0.0f);
    });
}

TEST(AttitudeControl, PreArmChecksNameTheFirstGainAtFaultWithTheCallersPrefix)
{
    const struct {
        const char *param;
        float value;
        const char *text;  // null: passes
    } cases[] = {
        {"RAT_RLL_P", 0, "ATC_RAT_RLL_P must be > 0"},
        {"RAT_PIT_I", 0, "ATC_RAT_PIT_I must be > 0"},
        {"RAT_YAW_D", -0.1f, "ATC_RAT_YAW_D must be >= 0"},
        {"ANG_YAW_P", 0, "ATC_ANG_YAW_P must be > 0"},
        {"FF 0.2, P 0 and I 0", 0, nullptr},
        {"FF 0.2 and P -1", -1, "ATC_RAT_RLL_P must be >= 0"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.param);
        on_board([&] {
            Controllers c;
            const std::string name = k.param;
            SK_PID &roll = c.attitude.get_rate_roll_pid();
            if (name == "RAT_RLL_P") {
                roll.kP().set(k.value);
            } else if (name == "RAT_PIT_I") {
                c.attitude.get_rate_pitch_pid().kI().set(k.value);
            } else if (name == "RAT_YAW_D") {
                c.attitude.get_rate_yaw_pid().kD().set(k.value);
            } else if (name == "ANG_YAW_P") {
                c.attitude.get_angle_yaw_p().kP().set(k.value);
            } else {
                roll.ff().set(0.2f);
                roll.kP().set(k.value);
                roll.kI().set(0);
            }
            // The marker text proves that the buffer is not written when the checks pass.
            char text[50] = "untouched";
            EXPECT_EQ(c.attitude.pre_arm_checks("ATC", text, sizeof(text)), k.text == nullptr);
            EXPECT_STREQ(text, k.text == nullptr ? "untouched" : k.text);
        });
    }
}

}  // namespace
}  // namespace control_test
