// Circle flown on the host board against the world's truth: the orbit of CIRCLE_RADIUS at
// CIRCLE_RATE about a centre ahead of the entry point with the nose on the centre, the
// pitch stick changing the radius (down to zero and no further) and the roll stick the
// rate, neither with CIRCLE_OPTIONS 0; and the roll stick's rate rule.
#include <gtest/gtest.h>

#include <math.h>

#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/mode_flight.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

struct Orbit {
    double radius_min = 1e9, radius_max = 0, worst_heading_deg = 0, swept_deg = 0;
};

// Flies `us` around `centre` (north, east, m), gathering the truth's distance from it, how
// far the nose is off it and the angle swept clockwise.
Orbit fly_round(Flight &f, double north, double east, uint64_t us)
{
    Orbit orbit;
    double last_angle = NAN;
    const uint64_t end = f.board.now() + us;
    while (f.board.now() < end) {
        f.board.run(10 * MS);
        const sim::world::Vec3 &p = f.world().state().position_ned;
        const double dn = north - p.x, de = east - p.y;
        const double r = hypot(dn, de);
        orbit.radius_min = fmin(orbit.radius_min, r);
        orbit.radius_max = fmax(orbit.radius_max, r);
        const double to_centre = atan2(de, dn) * 180 / M_PI;
        orbit.worst_heading_deg =
            fmax(orbit.worst_heading_deg, fabs(remainder(f.attitude().yaw_deg - to_centre, 360.0)));
        const double angle = atan2(-de, -dn) * 180 / M_PI;
        if (!isnan(last_angle)) {
            orbit.swept_deg += remainder(angle - last_angle, 360.0);
        }
        last_angle = angle;
    }
    return orbit;
}

TEST(CircleFlight, OrbitsFacingTheCentreAndTheSticksChangeRadiusAndRate)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        arm_forced(f);
        ASSERT_TRUE(f.take_off_to(10.0));
        ASSERT_TRUE(enter(f, Mode::Number::LOITER));
        f.board.run(6 * SECOND);
        const sim::world::Vec3 entry = f.world().state().position_ned;
        const double heading = f.attitude().yaw_deg * M_PI / 180;
        // CIRCLE_RADIUS 1000 cm ahead of the nose.
        const double north = entry.x + 10 * cos(heading), east = entry.y + 10 * sin(heading);

        ASSERT_TRUE(enter(f, Mode::Number::CIRCLE));
        f.board.run(8 * SECOND);  // the ramp up to the rate
        const Orbit orbit = fly_round(f, north, east, 9 * SECOND);
        EXPECT_GT(orbit.radius_min, 9.0);
        EXPECT_LT(orbit.radius_max, 11.0);
        EXPECT_LT(orbit.worst_heading_deg, 10.0);
        // CIRCLE_RATE 20 deg/s clockwise.
        EXPECT_NEAR(orbit.swept_deg, 180.0, 12.0);
        EXPECT_LT(raviri.flightmode->wp_distance(), 300u);

        SK_Circle &circle = *raviri.circle_nav;
        // Roll stick left: the rate falls by the stick a second (beyond 20 deg/s the
        // acceleration limit on this radius holds it back).
        f.sticks(-1, 0, 0.5, 0);
        f.board.run(2 * SECOND);
        f.sticks(0, 0, 0.5, 0);
        EXPECT_NEAR(circle.get_rate(), 18.0f, 0.3f);
        // Pitch stick back: the radius grows by WPNAV_SPEED a second at full stick.
        f.sticks(0, 0.5, 0.5, 0);
        f.board.run(200 * MS);
        const float pitch = raviri.channel_pitch->norm_input_dz();
        EXPECT_GT(pitch, 0.4f);
        f.board.run(800 * MS);
        f.sticks(0, 0, 0.5, 0);
        EXPECT_NEAR(circle.get_radius_in_use(), 1000.0f + pitch * 1000.0f, 40.0f);
        f.board.run(10 * SECOND);
        const float radius = circle.get_radius_in_use();
        const float rate = circle.get_rate();
        const Orbit wider = fly_round(f, north, east, 3 * SECOND);
        EXPECT_GT(wider.radius_min, radius * 0.01f - 1.0f);
        EXPECT_LT(wider.radius_max, radius * 0.01f + 1.0f);

        // Without CIRCLE_OPTIONS bit 0 the sticks change nothing.
        f.board.set_params({{"CIRCLE_OPTIONS", 0}});
        f.sticks(1, 1, 0.5, 0);
        f.board.run(SECOND);
        EXPECT_EQ(circle.get_radius_in_use(), radius);
        EXPECT_EQ(circle.get_rate(), rate);

        // Pitch held forward: the radius shrinks to zero and stays there.
        f.board.set_params({{"CIRCLE_OPTIONS", 1}});
        f.sticks(0, -1, 0.5, 0);
        f.board.run(2500 * MS);
        EXPECT_EQ(circle.get_radius_in_use(), 0.0f);
        f.sticks(0, 0, 0.5, 0);
        f.board.run(8 * SECOND);
        const Orbit centre = fly_round(f, north, east, SECOND);
        EXPECT_LT(centre.radius_max, 1.0);
        EXPECT_FALSE(f.world().crash().crashed());
    }));
}

// The roll stick's rate: from a zero setting first the stick's change alone, then grown
// from the present rate with the setting's sign, within 90 deg/s.
TEST(CircleSteps, PilotRate)
{
    struct Row {
        const char *name;
        float setting, current, change;
        bool changing;
        float rate;
    };
    const Row rows[] = {
        {"zero setting, first pass", 0, 0, 0.0025f, false, 0.0025f},
        {"zero setting, already changing", 0, 3, 0.0025f, true, 3},
        {"positive grows from the present rate", 20, 19, 0.0025f, false, 19.0025f},
        {"positive held at 90", 90, 90, 0.0025f, true, 90},
        {"positive slowed no further than 0", 1, 0.001f, -0.0025f, true, 0},
        {"negative grows the other way", -20, -19, -0.0025f, true, -19.0025f},
        {"negative held at -90", -90, -90, -0.0025f, true, -90},
        {"negative slowed no further than 0", -1, -0.001f, 0.0025f, true, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FLOAT_EQ(ModeCircle::pilot_rate(row.setting, row.current, row.change, row.changing), row.rate);
    }
}

}  // namespace
