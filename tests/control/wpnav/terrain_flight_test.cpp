// The navigators above the terrain database, flown by the quad X in the simulated world:
// the database is filled as a ground station would, from a closed-form terrain around
// the world's start (placed south-east of 0, 0), and the navigators take their terrain
// offset from it. A leg and a circle 30 m above the terrain, and the leg refused while
// the database is off.
// Heights are measured on the world's truth against the database's height there, which
// is what the navigators were given; the closed form differs from it by its grid
// rounding.
#include <gtest/gtest.h>

#include <math.h>

#include <vector>

#include "control/terrain/terrain.h"
#include "tests/control/terrain/terrain_fixture.h"
#include "tests/control/wpnav/nav_flight.h"

namespace flight_test {
namespace {

constexpr float HEIGHT_M = 30.0f;
// The world's start, at the terrain's height there (500 m).
const Location START(-353632620, 1491652370, 50000, Location::AltFrame::ABSOLUTE);

Options at_start()
{
    Options options;
    options.origin_set = true;
    options.origin = START;
    return options;
}

Location on_globe(double north_m, double east_m)
{
    Location loc = START;
    loc.offset(float(north_m), float(east_m));
    return loc;
}

// The database of the flight, every block under the given points (m north, east of the
// start) filled from the closed form.
NV_Terrain &filled_database(const std::vector<Vector2f> &points_m)
{
    static NV_Terrain database;
    for (const Vector2f &p : points_m) {
        gcs_test::fill_block(database, terrain_test::closed_form(START), on_globe(p.x, p.y));
    }
    return database;
}

struct HeightAbove {
    Worst database;            // against the heights the navigator was given
    double closed_form = 0.0;  // against the closed form
};

// The world's height above the terrain below it, m.
void measure(Rig &rig, NV_Terrain &database, HeightAbove &error)
{
    const sim::world::Vec3 p = rig.position_neu();
    const Location below = on_globe(p.x, p.y);
    float ground_m;
    if (!database.height_amsl(below, ground_m, false)) {
        ADD_FAILURE() << "no terrain at " << p.x << ", " << p.y;
        return;
    }
    const double alt_m = START.alt * 0.01 + p.z;
    error.database.add(fabs(alt_m - double(ground_m) - double(HEIGHT_M)));
    error.closed_form =
        std::max(error.closed_form, fabs(alt_m - double(terrain_test::closed_form(START)(below)) - double(HEIGHT_M)));
}

// The vehicle's terrain task at 10 Hz beside the mode.
void every_tenth_second(NV_Terrain &database, uint32_t &pass)
{
    if (pass++ % 40 == 0) {
        database.update();
    }
}

TEST(TerrainFlight, ALegHoldsThirtyMetresAboveTheDatabaseTerrain)
{
    on_board(at_start(), [](Rig &rig) {
        // North-east, over the swell and up the slope: 300 m north, 100 m east.
        NV_Terrain &database = filled_database({{0, 0}, {150, 50}, {300, 100}});
        rig.take_off(HEIGHT_M);
        EXPECT_EQ(rig.wpnav.get_terrain_source(), SK_NavTerrain::Source::DATABASE);
        const Vector3f s = rig.position.get_pos_target_cm();
        const Vector3f destination(s.x + 30000.0f, s.y + 10000.0f, HEIGHT_M * 100.0f);

        // While the database is off there is no terrain to fly above.
        terrain_test::param<NV_Int8>(database, "ENABLE").set(0);
        rig.wpnav.wp_and_spline_init();
        EXPECT_EQ(rig.wpnav.get_terrain_source(), SK_NavTerrain::Source::UNAVAILABLE);
        EXPECT_FALSE(rig.wpnav.set_wp_destination(destination, true));
        terrain_test::param<NV_Int8>(database, "ENABLE").set(1);

        rig.wpnav.wp_and_spline_init();
        ASSERT_TRUE(rig.wpnav.set_wp_destination(destination, true));
        HeightAbove error;
        double climbed = 0.0;
        uint32_t pass = 0;
        rig.mode = [&] {
            every_tenth_second(database, pass);
            EXPECT_TRUE(fly_pass(rig, [&] { return rig.wpnav.update_wpnav(); }, 0.0f));
            measure(rig, database, error);
            climbed = std::max(climbed, rig.position_neu().z - double(HEIGHT_M));
        };
        EXPECT_TRUE(rig.run_until([&] { return rig.wpnav.reached_wp_destination(); }, 60000));
        rig.run_ms(2000);
        report("largest error of the height above the database terrain (m)", error.database.value);
        report("largest error against the closed form (m)", error.closed_form);
        report("highest above the start's height (m)", climbed);
        EXPECT_LT(error.database.value, 1.0);
        EXPECT_LT(error.closed_form, 1.0 + double(terrain_test::HEIGHT_TOLERANCE));
        EXPECT_GT(climbed, 15.0);
        expect_clean_flight(rig);
    });
}

TEST(TerrainFlight, ACircleHoldsThirtyMetresAboveTheDatabaseTerrain)
{
    on_board(at_start(), [](Rig &rig) {
        constexpr float RADIUS_CM = 1000.0f;
        NV_Terrain &database = filled_database({{0, 0}});
        rig.take_off(HEIGHT_M);
        // Centred 10 m north, where the swell and the slope together tilt the ground by
        // about 5 degrees.
        const Vector3f s = rig.position.get_pos_target_cm();
        const Vector2f center(s.x + RADIUS_CM, s.y);
        rig.circle.set_radius_cm(RADIUS_CM);
        rig.circle.init(Vector3f(center.x, center.y, HEIGHT_M * 100.0f), true, 20.0f);
        EXPECT_EQ(rig.circle.get_terrain_source(), SK_NavTerrain::Source::DATABASE);
        HeightAbove error;
        Rms radial;
        float lowest_target = 1e9f;
        float highest_target = -1e9f;
        uint32_t pass = 0;
        rig.mode = [&] {
            every_tenth_second(database, pass);
            EXPECT_TRUE(fly_pass(rig, [&] { return rig.circle.update(); }, rig.circle.get_yaw()));
            if (pass * PASS_US > 5 * SECOND) {
                measure(rig, database, error);
                radial.add(metres((truth_xy_cm(rig) - center).length() - RADIUS_CM));
                const float target = rig.position.get_pos_target_cm().z;
                lowest_target = std::min(lowest_target, target);
                highest_target = std::max(highest_target, target);
            }
        };
        rig.run_ms(25000);
        report("largest error of the height above the database terrain (m)", error.database.value);
        report("largest error against the closed form (m)", error.closed_form);
        report("radial error rms (m)", radial.value());
        report("rise and fall of the height target (m)", metres(highest_target - lowest_target));
        report("angle flown (deg)", double(degrees(rig.circle.get_angle_total())));
        EXPECT_LT(error.database.value, 1.0);
        EXPECT_LT(error.closed_form, 1.0 + double(terrain_test::HEIGHT_TOLERANCE));
        EXPECT_LT(radial.value(), 0.5);
        // The target follows the ground: about 1.7 m between the circle's high and low sides.
        EXPECT_GT(metres(highest_target - lowest_target), 1.3);
        EXPECT_GT(degrees(rig.circle.get_angle_total()), 360.0f);
        expect_clean_flight(rig);
    });
}

}  // namespace
}  // namespace flight_test
