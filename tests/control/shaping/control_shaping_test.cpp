/*
 * Checks the controller and shaping functions against hand-worked numbers. Single calls are driven
 * from tables whose rows name the edge they probe: zero gain, zero limit, zero time step, wrong
 * sign. The velocity and position shapers are also run in closed loops, where each step shapes the
 * acceleration in place and then integrates it into the state that the next step reads. The
 * refused calls are seen through the global internal-error object, which outlives a single call,
 * so that test resets its mask and compares its counter before and after.
 */
#include "control/shaping/control_shaping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "core/internal_error/internal_error.h"

namespace {

uint32_t error_count() { return NV::internalerror().count(); }

// Looks at the bit for invalid arguments alone. A bit left by an earlier call would satisfy it
// too, so the caller clears the mask first.
bool invalid_arguments_raised()
{
    return (NV::internalerror().internal_errors & uint32_t(NV_InternalError::error_t::invalid_arguments)) != 0;
}

// The curve is a straight line up to limit / p² and a square root beyond, joined without a step.
// For error 10, gain 1 and limit 5 the linear distance is 5, and the rate is sqrt(2 · 5 · (10 - 5
// / 2)) = sqrt(75). A positive dt also caps the rate at error / dt: with dt 2 that is 5, below the
// 8.66 of the curve. With gain 0 only the root is left: sqrt(2 · 4 · 8) = 8.
TEST(SqrtController, ProportionalNearTheSetPointSquareRootFarFromIt)
{
    const struct {
        float error, p, limit, dt, rate;
    } cases[] = {
        {10, 1, 5, 0, std::sqrt(75.0f)},    // beyond the linear distance 5
        {-10, 1, 5, 0, -std::sqrt(75.0f)},
        {0.5f, 1, 5, 0, 0.5f},              // within it: proportional
        {0.5f, 10, 100, 0.1f, 5},           // never more than the error in one step
        {10, 1, 5, 2, 5},
        {10, 1, 5, 0.01f, std::sqrt(75.0f)},
        {2, 3, 0, 0, 6},                    // no limit: proportional
        {8, 0, 4, 0, 8},                    // no gain: constant deceleration only
        {-8, 0, 4, 0, -8},
        {0, 0, 4, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_NEAR(sqrt_controller(c.error, c.p, c.limit, c.dt), c.rate, 1e-5f)
            << c.error << " " << c.p << " " << c.limit << " " << c.dt;
    }
    // in 2-D along the error, and nothing for an error shorter than the float epsilon
    const Vector2f rate = sqrt_controller(Vector2f(6, 8), 1, 5, 0);
    // The error (6, 8) has length 10, so the scalar result sqrt(75) is spread along the unit
    // vector (0.6, 0.8).
    EXPECT_NEAR(rate.x, 0.6f * std::sqrt(75.0f), 1e-5f);
    EXPECT_NEAR(rate.y, 0.8f * std::sqrt(75.0f), 1e-5f);
    EXPECT_TRUE(sqrt_controller(Vector2f(1e-8f, 0), 1, 5, 0).is_zero());
}

TEST(SqrtController, InverseGivesBackTheError)
{
    // Gains 1 and 2.5 have linear distances 5 and 100 / 6.25 = 16, so the errors below fall on
    // both sides of the join. The last two pairs leave only the root or only the line to invert.
    const struct {
        float p, limit;
    } gains[] = {{1, 5}, {2.5f, 100}, {0, 4}, {3, 0}};
    for (const auto &g : gains) {
        for (float error : {-50.0f, -1.0f, -0.3f, 0.2f, 0.7f, 3.0f, 40.0f}) {
            const float output = sqrt_controller(error, g.p, g.limit, 0);
            // The tolerance scales with the error, as float rounding does: 0.005 at 50, but
            // 0.00002 at 0.2.
            EXPECT_NEAR(inv_sqrt_controller(output, g.p, g.limit), error, 1e-4f * std::fabs(error))
                << "p " << g.p << " limit " << g.limit << " error " << error;
        }
    }
    // With neither gain nor limit no error can be recovered from an output, and the answer is zero
    // rather than a division by zero.
    EXPECT_EQ(inv_sqrt_controller(6, 0, 0), 0.0f);
    // the distance to stop from 10 at 5 with gain 1 is what the controller would close
    EXPECT_NEAR(stopping_distance(std::sqrt(75.0f), 1, 5), 10, 1e-4f);
}

// A step is held back only when it and the velocity error both point into the limit. Time steps
// are 1, so the acceleration is the change in velocity: 2 - 100 gives -98 when free. When limited,
// the same step may still bring the velocity back to 0, but not through it.
TEST(UpdateVelAccel, LimitedDirectionOnlyLetsTheVelocityReturnTowardZero)
{
    const struct {
        const char *what;
        float vel, accel, limit, vel_error, result;
    } cases[] = {
        {"back toward zero, not beyond", 2, -100, -1, -1, 0},
        {"no limit", 2, -100, 0, -1, -98},
        {"further into the limit", 2, 100, 1, 1, 2},
        {"error against the limit", 2, 100, 1, -1, 102},
        {"moving away from the limit", -3, 1, 1, 1, -2},
    };
    for (const auto &c : cases) {
        float vel = c.vel;
        update_vel_accel(vel, c.accel, 1, c.limit, c.vel_error);
        EXPECT_EQ(vel, c.result) << c.what;
    }

    float pos = 0, vel = 10;
    // Position error and velocity error both point into the limit, so neither state moves,
    // although the velocity is 10.
    update_pos_vel_accel(pos, vel, 2, 1, 1, 1, 1);
    EXPECT_EQ(pos, 0.0f);
    EXPECT_EQ(vel, 10.0f);
    update_pos_vel_accel(pos, vel, 2, 1, 1, -1, -1);
    // With the errors reversed the step is free, and the position gains vel · dt + accel · dt² / 2
    // = 10 + 1 = 11 from the old velocity.
    EXPECT_EQ(pos, 11.0f);
    EXPECT_EQ(vel, 12.0f);

    // 2-D: a step into a limited direction is dropped whole
    Vector2f v(1, 0);
    update_vel_accel_xy(v, Vector2f(5, 5), 1, Vector2f(1, 0), Vector2f(1, 0));
    EXPECT_EQ(v, Vector2f(1, 0));
    v = Vector2f(-1, 0);
    // The velocity starts out pointing away from the limit, so the step is let through in full.
    // Unlike the 1-D case it is not stopped at zero: x goes from -1 to 4.
    update_vel_accel_xy(v, Vector2f(5, 5), 1, Vector2f(1, 0), Vector2f(1, 0));
    EXPECT_EQ(v, Vector2f(4, 5));
    Vector2f p(0, 0);
    v = Vector2f(10, 0);
    // Position and velocity are judged by their own errors. The position error points into the
    // limit and holds the position, while the velocity error points out and lets the velocity grow
    // by 2.
    update_pos_vel_accel_xy(p, v, Vector2f(2, 0), 1, Vector2f(1, 0), Vector2f(1, 0), Vector2f(-1, 0));
    EXPECT_EQ(p, Vector2f(0, 0));
    EXPECT_EQ(v, Vector2f(12, 0));
    // A zero limit vector means no limit, so errors along x no longer matter: 12 + 2 / 2 = 13.
    update_pos_vel_accel_xy(p, v, Vector2f(2, 0), 1, Vector2f(), Vector2f(1, 0), Vector2f(1, 0));
    EXPECT_EQ(p, Vector2f(13, 0));
}

// Jerk 5 over 0.1 allows a change of 0.5. A request nearer than that, such as 0.2, is reached
// exactly, and a dt of 0 leaves the acceleration alone.
TEST(ShapeAccel, StepsAtMostJerkTimesDt)
{
    const struct {
        float input, jerk, dt, result;
    } cases[] = {
        {10, 5, 0.1f, 0.5f}, {-10, 5, 0.1f, -0.5f}, {0.2f, 5, 0.1f, 0.2f}, {10, 5, 0, 0},
    };
    for (const auto &c : cases) {
        float accel = 0;
        shape_accel(c.input, accel, c.jerk, c.dt);
        EXPECT_NEAR(accel, c.result, 1e-6f) << c.input << " " << c.dt;
    }
    Vector2f a2;
    shape_accel_xy(Vector2f(10, 10), a2, 5, 0.1f);
    // The limit holds for the length of the change, not per axis: the 0.5 is shared along the
    // diagonal, about 0.354 on each axis.
    EXPECT_NEAR(a2.x, 0.5f * 0.70710677f, 1e-6f);
    EXPECT_NEAR(a2.y, 0.5f * 0.70710677f, 1e-6f);
    Vector3f a3(0, 0, 7);
    shape_accel_xy(Vector3f(0, 10, -50), a3, 5, 0.1f);
    // The 3-D form leaves z alone. The request of -50 neither moves the 7 nor uses up part of the
    // 0.5 that y receives.
    EXPECT_EQ(a3, Vector3f(0, 0.5f, 7));
}

// Every shape function refuses limits of the wrong sign and leaves the acceleration as it
// was.
TEST(ShapeFunctions, WrongSignsRaiseInvalidArgumentsAndChangeNothing)
{
    const struct {
        const char *call;
        // One signature serves scalar and vector functions; each lambda uses the one argument it
        // needs, and the other must come back unchanged as well.
        std::function<void(float &, Vector2f &)> run;
    } cases[] = {
        {"shape_accel jerk 0", [](float &a, Vector2f &) { shape_accel(10, a, 0, 0.1f); }},
        {"shape_accel_xy jerk -1", [](float &, Vector2f &a) { shape_accel_xy(Vector2f(10, 0), a, -1, 0.1f); }},
        {"shape_vel_accel accel_min 0",
         [](float &a, Vector2f &) { shape_vel_accel(100, 0, 0, a, 0, 250, 500, 0.1f, true); }},
        {"shape_vel_accel accel_max 0",
         [](float &a, Vector2f &) { shape_vel_accel(100, 0, 0, a, -250, 0, 500, 0.1f, true); }},
        {"shape_vel_accel jerk 0",
         [](float &a, Vector2f &) { shape_vel_accel(100, 0, 0, a, -250, 250, 0, 0.1f, true); }},
        {"shape_vel_accel_xy accel_max -1",
         [](float &, Vector2f &a) { shape_vel_accel_xy(Vector2f(100, 0), Vector2f(), Vector2f(), a, -1, 500, 0.1f, true); }},
        {"shape_pos_vel_accel vel_min 1",
         [](float &a, Vector2f &) { shape_pos_vel_accel(100, 0, 0, 0, 0, a, 1, 500, -250, 250, 500, 0.1f, true); }},
        {"shape_pos_vel_accel vel_max -1",
         [](float &a, Vector2f &) { shape_pos_vel_accel(100, 0, 0, 0, 0, a, -500, -1, -250, 250, 500, 0.1f, true); }},
        {"shape_pos_vel_accel accel_min 1",
         [](float &a, Vector2f &) { shape_pos_vel_accel(100, 0, 0, 0, 0, a, -500, 500, 1, 250, 500, 0.1f, true); }},
        {"shape_pos_vel_accel_xy vel_max -1",
         [](float &, Vector2f &a) {
             shape_pos_vel_accel_xy(Vector2f(100, 0), Vector2f(), Vector2f(), Vector2f(), Vector2f(), a, -1, 250, 500,
                                    0.1f, true);
         }},
        {"shape_pos_vel_accel_xy jerk 0",
         [](float &, Vector2f &a) {
             shape_pos_vel_accel_xy(Vector2f(100, 0), Vector2f(), Vector2f(), Vector2f(), Vector2f(), a, 500, 250, 0,
                                    0.1f, true);
         }},
    };
    for (const auto &c : cases) {
        NV::internalerror().internal_errors = 0;
        const uint32_t before = error_count();
        // Starting values other than zero, so that a function that cleared its output on refusal
        // would be caught.
        float accel = 3;
        Vector2f accel_xy(3, -4);
        c.run(accel, accel_xy);
        // Exactly one error per refused call: a shaper that reported it and then carried on into
        // another check would count twice.
        EXPECT_EQ(error_count(), before + 1) << c.call;
        EXPECT_TRUE(invalid_arguments_raised()) << c.call;
        EXPECT_EQ(accel, 3.0f) << c.call;
        EXPECT_EQ(accel_xy, Vector2f(3, -4)) << c.call;
    }
}

// A velocity step followed by integrating the shaped acceleration: the acceleration stays
// within its limits and moves by at most jerk·dt per step, and the velocity settles on the
// request without overshooting it.
TEST(ShapeVelAccel, FollowsAStepWithinTheLimits)
{
    // The acceleration may change by 500 · 0.0025 = 1.25 a step, so 250 takes 200 steps to build
    // up. The limits differ in size, and the two targets speed up against different ones. The loop
    // lasts 10 s; 1000 at 250 needs about 4 s plus the ramps.
    const float dt = 0.0025f, jerk = 500, accel_min = -150, accel_max = 250;
    for (float target : {1000.0f, -600.0f}) {
        float vel = 0, accel = 0;
        for (int i = 0; i < 4000; i++) {
            const float previous = accel;
            shape_vel_accel(target, 0, vel, accel, accel_min, accel_max, jerk, dt, true);
            ASSERT_GE(accel, accel_min * 1.0001f) << i;
            ASSERT_LE(accel, accel_max * 1.0001f) << i;
            ASSERT_LE(std::fabs(accel - previous), jerk * dt * 1.0001f) << i;
            vel += accel * dt;
            // The margin of 0.2% allows an overshoot of 2 at a target of 1000.
            ASSERT_LE(std::fabs(vel), std::fabs(target) * 1.002f) << i;
        }
        EXPECT_NEAR(vel, target, 0.5f);
        EXPECT_NEAR(accel, 0, 1);
    }
}

// The request's direction splits the correction into an along part and a cross part. The cross
// part is served first, up to 250 / sqrt(2) = 176.8, and the along part gets the rest of the 250.
// A cross error of 50 over a dt of 1 asks for 50, leaving sqrt(250² - 50²) = 244.9; an error of
// 200 is cut to 176.8, which leaves as much along.
TEST(ShapeVelAccelXY, AlongTrackCorrectionFirstAndTotalLimited)
{
    // a large jerk and a long step reach the target acceleration in one call
    const struct {
        const char *what;
        Vector2f vel_input, vel;
        Vector2f expected;
    } cases[] = {
        {"small cross part kept whole", Vector2f(1000, 0), Vector2f(0, 50),
         Vector2f(std::sqrt(250.0f * 250 - 50 * 50), -50)},
        {"large cross part cut to 1/sqrt(2)", Vector2f(1000, 0), Vector2f(0, 200),
         Vector2f(250 * 0.70710677f, -250 * 0.70710677f)},
        {"no request direction: the length limit", Vector2f(0, 0), Vector2f(0, 500), Vector2f(0, -250)},
    };
    for (const auto &c : cases) {
        Vector2f accel;
        shape_vel_accel_xy(c.vel_input, Vector2f(), c.vel, accel, 250, 1000, 1, true);
        EXPECT_NEAR(accel.x, c.expected.x, 1e-3f) << c.what;
        EXPECT_NEAR(accel.y, c.expected.y, 1e-3f) << c.what;
    }
}

// Here the velocity gives the direction, and the cross part may take the whole limit: 200 of 250
// leaves sqrt(250² - 200²) = 150 along, and 300 leaves nothing. Without a velocity there is no
// such split, and (300, 400) of length 500 is halved. A limit of 0 switches the function off.
TEST(LimitAccelXY, CrossTrackPartFirst)
{
    const struct {
        const char *what;
        Vector2f vel, accel;
        float accel_max;
        bool changed;
        Vector2f result;
    } cases[] = {
        {"along part cut to what is left", Vector2f(10, 0), Vector2f(300, 200), 250, true, Vector2f(150, 200)},
        {"cross part alone over the limit", Vector2f(10, 0), Vector2f(100, 300), 250, true, Vector2f(0, 250)},
        {"within the limit", Vector2f(10, 0), Vector2f(100, 100), 250, false, Vector2f(100, 100)},
        {"no limit", Vector2f(10, 0), Vector2f(300, 400), 0, false, Vector2f(300, 400)},
        {"no velocity: the length limit", Vector2f(0, 0), Vector2f(300, 400), 250, true, Vector2f(150, 200)},
    };
    for (const auto &c : cases) {
        Vector2f accel = c.accel;
        // The vector is limited in place, and the return value tells whether it was altered.
        EXPECT_EQ(limit_accel_xy(c.vel, accel, c.accel_max), c.changed) << c.what;
        EXPECT_NEAR(accel.x, c.result.x, 1e-3f) << c.what;
        EXPECT_NEAR(accel.y, c.result.y, 1e-3f) << c.what;
    }
}

// Position steps flown with the shaped acceleration: speed and acceleration stay within
// their limits, and the position settles on the request.
TEST(ShapePosVelAccel, ReachesThePositionWithinTheLimits)
{
    // Reaching 500 at 250 takes a distance of 500² / (2 · 250) = 500, and stopping takes as much,
    // so the target at 3000 has a stretch at full speed. The one at -200 must brake before the
    // speed limit matters.
    const float dt = 0.0025f, jerk = 500, vel_max = 500, accel = 250;
    for (float target : {3000.0f, -200.0f}) {
        float pos = 0, vel = 0, a = 0;
        for (int i = 0; i < 8000; i++) {
            shape_pos_vel_accel(target, 0, 0, pos, vel, a, -vel_max, vel_max, -accel, accel, jerk, dt, true);
            ASSERT_LE(std::fabs(a), accel * 1.0001f) << i;
            vel += a * dt;
            pos += vel * dt;
            ASSERT_LE(std::fabs(vel), vel_max * 1.002f) << i;
        }
        EXPECT_NEAR(pos, target, 1);
        EXPECT_NEAR(vel, 0, 1);
    }
    // 2-D on a diagonal, with a speed limit on the vector
    Vector2f pos, vel, a;
    // The target lies 2500 away along (0.8, -0.6). Limits applied to each axis separately would
    // let the vector exceed them, so the checks use lengths.
    const Vector2f target(2000, -1500);
    for (int i = 0; i < 8000; i++) {
        shape_pos_vel_accel_xy(target, Vector2f(), Vector2f(), pos, vel, a, vel_max, accel, jerk, dt, true);
        ASSERT_LE(a.length(), accel * 1.0001f) << i;
        vel += a * dt;
        pos += vel * dt;
        ASSERT_LE(vel.length(), vel_max * 1.002f) << i;
    }
    EXPECT_NEAR((pos - target).length(), 0, 1);
}

// The direction is normalised, so its length does not count, and the tightest axis decides. For
// (1, 0, 1) each part is 0.707 of the whole: the climb allows 250 / 0.707 = 353.6, the horizontal
// 1414. Positive z uses the up limit. A zero direction gives 0, and so does a zero limit, even one
// on an axis the direction does not use.
TEST(KinematicLimit, LargestMagnitudeAlongTheDirection)
{
    const struct {
        Vector3f direction;
        float xy, up, down, limit;
    } cases[] = {
        {Vector3f(1, 0, 1), 1000, 250, 150, 250 * std::sqrt(2.0f)},  // the climb limit binds
        {Vector3f(1, 0, -1), 1000, 250, 150, 150 * std::sqrt(2.0f)},
        {Vector3f(1, 0, 0.1f), 1000, 250, 150, 1000 * std::sqrt(1.01f)},  // the horizontal limit binds
        {Vector3f(0, 3, 0), 1000, 250, 150, 1000},
        {Vector3f(0, 0, 2), 1000, 250, 150, 250},
        {Vector3f(0, 0, -2), 1000, 250, 150, 150},
        {Vector3f(1, 0, 1), -1000, -250, -150, 250 * std::sqrt(2.0f)},  // magnitudes
        {Vector3f(), 1000, 250, 150, 0},
        {Vector3f(1, 0, 0), 1000, 0, 150, 0},
    };
    for (const auto &c : cases) {
        EXPECT_NEAR(kinematic_limit(c.direction, c.xy, c.up, c.down), c.limit, 1e-3f)
            << c.direction.x << "," << c.direction.y << "," << c.direction.z;
    }
}

// The expo curve is (1 - expo) · x / (1 - expo · |x|): 0.5 with expo 0.5 gives 0.25 / 0.75 = 1/3,
// and full stick stays 1. An expo of 0.95 returns the input as it is, and an input of 2 is clipped
// to 1.
TEST(StickShaping, ExpoAnglesAndLean)
{
    const struct {
        float input, expo, result;
    } expo_cases[] = {
        {0.5f, 0.95f, 0.5f}, {2, 0, 1}, {0.5f, 0.5f, 1.0f / 3}, {-0.5f, 0.5f, -1.0f / 3}, {1, 0.9f, 1},
    };
    for (const auto &c : expo_cases) {
        EXPECT_NEAR(input_expo(c.input, c.expo), c.result, 1e-6f) << c.input << " " << c.expo;
    }
    // Level flight at lean angle a accelerates by g · tan(a), which at 45 degrees is g itself, in
    // m/s².
    EXPECT_NEAR(angle_to_accel(45), 9.80665f, 1e-5f);
    EXPECT_NEAR(accel_to_angle(9.80665f), 45, 1e-4f);
    EXPECT_NEAR(accel_to_angle(angle_to_accel(-20)), -20, 1e-4f);

    const struct {
        float roll_in, pitch_in, angle_max, angle_limit, roll, pitch;
    } lean_cases[] = {
        {0, 0, 45, 45, 0, 0},
        {1, 0, 45, 45, 45, 0},
        {0, 1, 45, 45, 0, 45},
        {-0.5f, 0, 30, 30, -15, 0},
        {1, 0, 90, 90, 85, 0},   // capped at 85
        {1, 0, 45, 5, 10, 0},    // the limit is at least 10
    };
    for (const auto &c : lean_cases) {
        float roll, pitch;
        rc_input_to_roll_pitch(c.roll_in, c.pitch_in, c.angle_max, c.angle_limit, roll, pitch);
        EXPECT_NEAR(roll, c.roll, 1e-3f) << c.roll_in << " " << c.pitch_in;
        EXPECT_NEAR(pitch, c.pitch, 1e-3f) << c.roll_in << " " << c.pitch_in;
    }
    // a full diagonal stick leans the thrust by the angle limit, no more
    for (float limit : {20.0f, 30.0f, 45.0f}) {
        float roll, pitch;
        // The angle range of 60 is above each limit tried, so it is the limit that binds.
        rc_input_to_roll_pitch(1, -1, 60, limit, roll, pitch);
        // Thrust tilt combines both angles through the product of their cosines. Roll and pitch of
        // 30 each would tilt it by acos(0.75) = 41.4 degrees, so limiting them one by one would
        // not be enough.
        const float lean = degrees(std::acos(std::cos(radians(roll)) * std::cos(radians(pitch))));
        EXPECT_NEAR(lean, limit, 1e-3f);
        EXPECT_GT(roll, 0);
        EXPECT_LT(pitch, 0);
    }
}

}  // namespace
