// What the flight modes share for pilot input and the ground state.
#include <gtest/gtest.h>
#include <math.h>

#include "vehicle/mode_pilot_input.h"

namespace {

using namespace mode_pilot;
using Desired = NV_Motors::DesiredSpoolState;
using Spool = NV_Motors::SpoolState;

TEST(ThrottleCurve, MapsMidStickToHalfAndTheHoverThrottleShapesTheExpo)
{
    struct Case {
        int16_t control, mid;
        float hover, expected;
    };
    const Case cases[] = {
        // Linear at hover 0.5, with the halves on either side of the mid-stick.
        {0, 500, 0.5f, 0.0f},
        {250, 500, 0.5f, 0.25f},
        {500, 500, 0.5f, 0.5f},
        {1000, 500, 0.5f, 1.0f},
        {200, 400, 0.5f, 0.25f},
        {700, 400, 0.5f, 0.75f},
        // Outside the control range: the ends.
        {-50, 500, 0.5f, 0.0f},
        {1200, 500, 0.5f, 1.0f},
        // No mid-stick from the channel: 500.
        {250, 0, 0.5f, 0.25f},
        // A mid-stick at the top is taken as 999, so the top half still has a slope.
        {1000, 1000, 0.5f, 1.0f},
        {999, 1000, 0.5f, 0.5f},
        // Hover 0.125: a pure cubic; hover 0.875: the expo stops at -0.5.
        {250, 500, 0.125f, 0.015625f},
        {250, 500, 0.875f, 0.25f * 1.5f - 0.5f * 0.015625f},
    };
    for (const Case &c : cases) {
        const float t = throttle_curve(c.control, c.mid, c.hover);
        EXPECT_TRUE(isfinite(t));
        EXPECT_NEAR(t, c.expected, 1e-6f) << c.control << " mid " << c.mid << " hover " << c.hover;
    }
    EXPECT_FLOAT_EQ(throttle_curve_expo(0.125f), 1.0f);
    EXPECT_FLOAT_EQ(throttle_curve_expo(0.875f), -0.5f);
    EXPECT_FLOAT_EQ(throttle_curve_expo(0.0f), 1.0f);
}

TEST(StickVelocity, TheSquareOfStickPositionsMapsOntoACircle)
{
    const float vmax = 500.0f;
    struct Case {
        float roll, pitch, yaw_deg, north, east;
    };
    const float d = vmax / sqrtf(2.0f);
    const Case cases[] = {
        {0, 0, 0, 0, 0},
        {0, -4500, 0, vmax, 0},      // full forward
        {4500, 0, 0, 0, vmax},       // full right
        {4500, -4500, 0, d, d},      // full forward and right: not sqrt(2) times faster
        {0, -2250, 0, vmax / 2, 0},  // half forward
        {2250, -2250, 0, d / 2, d / 2},
        {0, -4500, 90, 0, vmax},  // facing east, forward is east
        {4500, 0, 90, -vmax, 0},  // and right is south
        {4500, -4500, 45, 0, vmax},
    };
    for (const Case &c : cases) {
        const float yaw = c.yaw_deg * float(M_PI) / 180.0f;
        const Vector2f v = velocity_from_sticks(c.roll, c.pitch, cosf(yaw), sinf(yaw), vmax);
        EXPECT_NEAR(v.x, c.north, 1e-3f) << c.roll << "," << c.pitch << " yaw " << c.yaw_deg;
        EXPECT_NEAR(v.y, c.east, 1e-3f) << c.roll << "," << c.pitch << " yaw " << c.yaw_deg;
    }
}

TEST(ClimbRate, ZeroInTheDeadZoneAndProportionalBeyondItsEdges)
{
    const float up = 250.0f;
    const float dn = 150.0f;
    struct Case {
        int16_t throttle, mid, dead_zone;
        float expected;
    };
    const Case cases[] = {
        {450, 500, 100, 0.0f},
        {500, 500, 100, 0.0f},
        {600, 500, 100, 0.0f},
        {300, 500, 100, -dn * 100.0f / 400.0f},
        {700, 500, 100, up * 100.0f / 400.0f},
        {0, 500, 100, -dn},
        {1000, 500, 100, up},
        {-20, 500, 100, -dn},   // below the range: the bottom
        {1300, 500, 100, up},   // above it: the top
        // A dead zone of 500 is taken as 400.
        {50, 500, 500, -dn * 50.0f / 100.0f},
        {950, 500, 500, up * 50.0f / 100.0f},
        {120, 500, 500, 0.0f},
        // A negative dead zone is none.
        {501, 500, -10, up * 1.0f / 500.0f},
        // The dead zone reaching the ends: nothing divides by zero.
        {0, 100, 100, 0.0f},
        {1000, 900, 100, 0.0f},
    };
    for (const Case &c : cases) {
        const float rate = climb_rate_from_throttle(c.throttle, c.mid, c.dead_zone, up, dn);
        EXPECT_TRUE(isfinite(rate));
        EXPECT_NEAR(rate, c.expected, 1e-4f) << c.throttle << " mid " << c.mid << " dz " << c.dead_zone;
    }
    EXPECT_EQ(climb_dead_zone(500), 400);
    EXPECT_EQ(climb_dead_zone(-5), 0);
    EXPECT_EQ(climb_dead_zone(100), 100);
}

TEST(AltHoldState, FromTheArmingSpoolTakeoffAndLandedStates)
{
    struct Case {
        AltHoldInputs in;
        AltHoldState state;
        bool set_spool;
        Desired desired;
    };
    const Case cases[] = {
        // Disarmed: motors to shut-down, the state from the actual spool.
        {{false, Spool::SHUT_DOWN, false, false, true, false, 0}, AltHoldState::MotorsStopped, true, Desired::SHUT_DOWN},
        {{false, Spool::GROUND_IDLE, false, false, true, false, 0}, AltHoldState::LandedIdle, true, Desired::SHUT_DOWN},
        {{false, Spool::SPOOLING_DOWN, true, true, false, false, 0}, AltHoldState::LandedReady, true, Desired::SHUT_DOWN},
        // A takeoff asks for the full throttle range, also when it starts at ground idle.
        {{true, Spool::THROTTLE_UNLIMITED, true, true, true, false, 50}, AltHoldState::TakingOff, true,
         Desired::THROTTLE_UNLIMITED},
        {{true, Spool::GROUND_IDLE, true, true, true, false, 0}, AltHoldState::TakingOff, true,
         Desired::THROTTLE_UNLIMITED},
        // Flying once auto-armed and not landed.
        {{true, Spool::THROTTLE_UNLIMITED, false, true, false, false, -50}, AltHoldState::Flying, true,
         Desired::THROTTLE_UNLIMITED},
        // Landed: idle while the pilot asks down, unless the interlock drives the spool.
        {{true, Spool::GROUND_IDLE, false, true, true, false, -10}, AltHoldState::LandedIdle, true,
         Desired::GROUND_IDLE},
        {{true, Spool::GROUND_IDLE, false, true, true, true, -10}, AltHoldState::LandedIdle, true,
         Desired::THROTTLE_UNLIMITED},
        {{true, Spool::SPOOLING_UP, false, false, false, false, 0}, AltHoldState::LandedReady, true,
         Desired::THROTTLE_UNLIMITED},
        {{true, Spool::THROTTLE_UNLIMITED, false, true, true, false, 0}, AltHoldState::LandedReady, true,
         Desired::THROTTLE_UNLIMITED},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        const Case &c = cases[i];
        const AltHoldDecision d = alt_hold_state(c.in);
        EXPECT_EQ(d.state, c.state) << "case " << i;
        EXPECT_EQ(d.set_spool, c.set_spool) << "case " << i;
        if (c.set_spool) {
            EXPECT_EQ(d.desired_spool, c.desired) << "case " << i;
        }
    }
}

}  // namespace
