// The arithmetic of the shared yaw controller and of PosHold's axes, apart from the
// vehicle: fixed headings and their slew, the direction of travel, and PosHold's brake,
// its timeout and the pilot's smoothed lean.
#include <gtest/gtest.h>

#include <math.h>

#include "vehicle/auto_yaw.h"
#include "vehicle/poshold_steps.h"

namespace {

TEST(AutoYawSteps, FixedHeadingOffsets)
{
    struct Row {
        const char *name;
        float angle_cd, yaw_cd;
        int8_t direction;
        float offset_cd;
    };
    const Row rows[] = {
        {"shorter way anticlockwise", 9000, 10000, 0, -1000},
        {"clockwise the long way", 9000, 10000, 1, 35000},
        {"anticlockwise the long way", 10000, 9000, -1, -35000},
        {"clockwise when it is the shorter way", 10000, 9000, 1, 1000},
        {"across north", 1000, 35000, 0, 2000},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FLOAT_EQ(auto_yaw_steps::fixed_yaw_offset_cd(row.angle_cd, row.yaw_cd, row.direction), row.offset_cd);
    }
}

TEST(AutoYawSteps, SlewRateAndSteps)
{
    // The requested turn rate, never beyond the attitude controller's slew limit.
    EXPECT_FLOAT_EQ(auto_yaw_steps::fixed_yaw_slew_cds(30.0f, 20.0f), 2000.0f);
    EXPECT_FLOAT_EQ(auto_yaw_steps::fixed_yaw_slew_cds(10.0f, 20.0f), 1000.0f);
    EXPECT_FLOAT_EQ(auto_yaw_steps::fixed_yaw_slew_cds(0.0f, 20.0f), 2000.0f);

    // A 350 degree turn at 20 deg/s in 0.1 s steps: 2 degrees a step until used up, the
    // last step only what is left.
    float offset = 35000.0f;
    float turned = 0.0f;
    int steps = 0;
    while (offset > 0.0f && steps < 1000) {
        const float step = auto_yaw_steps::take_slew_step(offset, 0.1f, 2000.0f);
        EXPECT_LE(step, 200.0f + 1e-3f);
        turned += step;
        steps++;
    }
    EXPECT_EQ(steps, 175);
    EXPECT_FLOAT_EQ(turned, 35000.0f);
    float negative = -150.0f;
    EXPECT_FLOAT_EQ(auto_yaw_steps::take_slew_step(negative, 0.1f, 2000.0f), -150.0f);
    EXPECT_FLOAT_EQ(negative, 0.0f);
}

TEST(AutoYawSteps, LookAheadFollowsTravelAboveOneMetrePerSecond)
{
    struct Row {
        const char *name;
        Vector2f velocity;
        float yaw_cd;
    };
    const Row rows[] = {
        {"east at 2 m/s", Vector2f(0, 200), 9000},
        {"south-west at 1.5 m/s", Vector2f(-106.07f, -106.07f), 22500},
        {"90 cm/s keeps the last", Vector2f(0, 90), 1234},
        {"just 1 m/s keeps the last", Vector2f(100, 0), 1234},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_NEAR(auto_yaw_steps::look_ahead_yaw_cd(row.velocity, 1234.0f), row.yaw_cd, 1.0f);
    }
}

TEST(PosHoldSteps, BrakeAngleTimeoutAndPilotLean)
{
    // PHLD_BRAKE_RATE 8: gain 2.15, the brake changes by 2 cd a pass.
    EXPECT_FLOAT_EQ(poshold_steps::brake_gain(8), 2.15f);
    EXPECT_FLOAT_EQ(poshold_steps::update_brake_angle(0.0f, 500.0f, 2.15f, 8, 3000), -2.0f);
    EXPECT_FLOAT_EQ(poshold_steps::update_brake_angle(-100.0f, -500.0f, 2.15f, 8, 3000), -98.0f);
    // Within PHLD_BRAKE_ANGLE, and the lean the speed asks for when nearer than a step.
    EXPECT_FLOAT_EQ(poshold_steps::update_brake_angle(-2999.0f, 2000.0f, 2.15f, 8, 3000), -3000.0f);
    const float lean_5cms = -2.15f * 5.0f * (1.0f + 500.0f / 65.0f);
    EXPECT_FLOAT_EQ(poshold_steps::update_brake_angle(lean_5cms + 1.0f, 5.0f, 2.15f, 8, 3000), lean_5cms);

    // The timeout once past a 1500 cd peak: 1 + 1500 x 60 / 80.
    EXPECT_EQ(poshold_steps::brake_timeout(1500.0f, 8), 1126);
    EXPECT_EQ(poshold_steps::brake_timeout(-1500.0f, 8), 1126);
    // A zero brake rate counts as 1 instead of dividing by zero.
    EXPECT_EQ(poshold_steps::brake_timeout(1500.0f, 0), 9001);

    // A released 1000 cd lean decays by 12.5 cd, then by less, never past the stick.
    EXPECT_FLOAT_EQ(poshold_steps::update_pilot_lean_angle(1000.0f, 0.0f, 8), 987.5f);
    EXPECT_FLOAT_EQ(poshold_steps::update_pilot_lean_angle(100.0f, 0.0f, 8), 98.0f);
    EXPECT_FLOAT_EQ(poshold_steps::update_pilot_lean_angle(1.0f, 0.0f, 8), 0.0f);
    EXPECT_FLOAT_EQ(poshold_steps::update_pilot_lean_angle(-1000.0f, -995.0f, 8), -995.0f);
    // A reversed stick or one beyond 18 degrees is followed at once.
    EXPECT_FLOAT_EQ(poshold_steps::update_pilot_lean_angle(1000.0f, -200.0f, 8), -200.0f);
    EXPECT_FLOAT_EQ(poshold_steps::update_pilot_lean_angle(1000.0f, 2000.0f, 8), 2000.0f);

    EXPECT_FLOAT_EQ(poshold_steps::mix_controls(0.25f, 100.0f, 200.0f), 175.0f);
    EXPECT_FLOAT_EQ(poshold_steps::mix_controls(2.0f, 100.0f, 200.0f), 100.0f);
    EXPECT_FLOAT_EQ(poshold_steps::mix_controls(-1.0f, 100.0f, 200.0f), 200.0f);
}

}  // namespace
