// The waypoint navigator flown by the quad X in the simulated world, with the WPNAV_
// defaults (10 m/s, 2.5 m/s^2, 1 m/s^3): a square of four 300 m legs passed corner to
// corner without stopping, in calm air and in a crosswind; a change of speed mid-leg; a
// spline leg into a straight one; a leg above terrain. Cross-track, speed and the end point are measured on
// the world's truth, the limits of the target on the PSCN and PSCE records.
#include <gtest/gtest.h>

#include <math.h>

#include <vector>

#include "board/hal/system.h"
#include "tests/control/wpnav/nav_flight.h"

namespace flight_test {
namespace {

constexpr float HEIGHT_M = 20.0f;
constexpr float LEG_CM = 30000.0f;
// Samples this far from a leg's ends (cm) are on the cruise, clear of the corners.
constexpr float CRUISE_MARGIN_CM = 8000.0f;
constexpr float CROSS_TRACK_MARGIN_CM = 2000.0f;

// The stand-in for Auto: flies the waypoints in turn, each next one queued so that the
// vehicle passes without stopping, nose north.
struct Mission {
    std::vector<Vector3f> points;
    size_t index = 0;

    void start(Rig &rig)
    {
        rig.wpnav.wp_and_spline_init();
        index = 0;
        ASSERT_TRUE(rig.wpnav.set_wp_destination(points[0]));
        queue_next(rig);
    }
    void queue_next(Rig &rig)
    {
        if (index + 1 < points.size()) {
            ASSERT_TRUE(rig.wpnav.set_wp_destination_next(points[index + 1]));
        }
    }
    bool last() const { return index + 1 == points.size(); }
    void pass(Rig &rig)
    {
        EXPECT_TRUE(fly_pass(rig, [&] { return rig.wpnav.update_wpnav(); }, 0.0f));
        if (rig.wpnav.reached_wp_destination() && !last()) {
            index++;
            ASSERT_TRUE(rig.wpnav.set_wp_destination(points[index]));
            queue_next(rig);
        }
    }
};

Vector3f start_point(const Rig &rig)
{
    return rig.position.get_pos_target_cm();
}

// The points of the square flown clockwise from the start, first north.
std::vector<Vector3f> square(const Vector3f &s)
{
    return {s + Vector3f(LEG_CM, 0, 0), s + Vector3f(LEG_CM, LEG_CM, 0), s + Vector3f(0, LEG_CM, 0), s};
}

struct SquareResult {
    double cross_track_m = 0.0;
    double cruise_min_ms = 1e9;
    double cruise_max_ms = 0.0;
    std::vector<double> corner_miss_m;
    std::vector<double> corner_speed_ms;
    double end_error_m = 0.0;
    AccelLimits limits;
};

// Flies the square, measuring the world's path against the legs.
SquareResult fly_square(Rig &rig)
{
    SquareResult result;
    rig.take_off(HEIGHT_M);
    const Vector3f s = start_point(rig);
    Mission mission;
    mission.points = square(s);
    mission.start(rig);
    const uint64_t from_us = NV_HAL::micros64();
    const size_t corners = mission.points.size() - 1;
    result.corner_miss_m.assign(corners, 1e9);
    result.corner_speed_ms.assign(corners, 0.0);
    Worst cross;
    rig.mode = [&] {
        mission.pass(rig);
        const Vector2f p = truth_xy_cm(rig);
        const size_t leg = mission.index;
        const Vector2f a = leg == 0 ? xy(s) : xy(mission.points[leg - 1]);
        const Vector2f b = xy(mission.points[leg]);
        const float along = along_track_cm(a, b, p);
        if (along > CROSS_TRACK_MARGIN_CM && along < LEG_CM - CROSS_TRACK_MARGIN_CM) {
            cross.add(metres(cross_track_cm(a, b, p)));
        }
        if (along > CRUISE_MARGIN_CM && along < LEG_CM - CRUISE_MARGIN_CM) {
            result.cruise_min_ms = std::min(result.cruise_min_ms, truth_speed_ms(rig));
            result.cruise_max_ms = std::max(result.cruise_max_ms, truth_speed_ms(rig));
        }
        for (size_t c = 0; c < corners; c++) {
            const double miss = metres((p - xy(mission.points[c])).length());
            if (miss < result.corner_miss_m[c]) {
                result.corner_miss_m[c] = miss;
                result.corner_speed_ms[c] = truth_speed_ms(rig);
            }
        }
    };
    EXPECT_TRUE(rig.run_until([&] { return mission.last() && rig.wpnav.reached_wp_destination(); }, 160000));
    rig.run_ms(3000);
    result.cross_track_m = cross.value;
    result.end_error_m = metres((truth_xy_cm(rig) - xy(s)).length());
    result.limits = desired_accel_limits(rig.log(), from_us);
    report("largest cross-track error (m)", result.cross_track_m);
    report("slowest cruise (m/s)", result.cruise_min_ms);
    report("fastest cruise (m/s)", result.cruise_max_ms);
    for (size_t c = 0; c < corners; c++) {
        report("corner missed by (m)", result.corner_miss_m[c]);
        report("speed there (m/s)", result.corner_speed_ms[c]);
    }
    report("last point missed by (m)", result.end_error_m);
    report("largest desired acceleration (m/s^2)", result.limits.accel);
    report("largest desired jerk (m/s^3)", result.limits.jerk);
    return result;
}

void expect_square(const SquareResult &r, double cross_track_m)
{
    EXPECT_LT(r.cross_track_m, cross_track_m);
    EXPECT_GT(r.cruise_min_ms, 9.5);
    EXPECT_LT(r.cruise_max_ms, 10.5);
    for (size_t c = 0; c < r.corner_miss_m.size(); c++) {
        EXPECT_LT(r.corner_miss_m[c], 3.0) << c;
        EXPECT_GT(r.corner_speed_ms[c], 1.0) << c;
    }
    EXPECT_LT(r.end_error_m, 0.5);
    EXPECT_LT(r.limits.accel, 2.5 * 1.02);
    EXPECT_LT(r.limits.jerk, 1.0 * 1.05);
}

TEST(WPNavFlight, FliesASquareInCalmAir)
{
    on_board({}, [](Rig &rig) {
        expect_square(fly_square(rig), 1.0);
        expect_clean_flight(rig);
    });
}

TEST(WPNavFlight, FliesASquareInACrosswind)
{
    on_board({}, [](Rig &rig) {
        // From the east: across the north and south legs, against and behind the others.
        rig.world().set_wind(sim::world::WindSettings::from(5.0, 90.0));
        expect_square(fly_square(rig), 2.5);
        expect_clean_flight(rig);
    });
}

TEST(WPNavFlight, ChangesSpeedMidLegWithinTheLimits)
{
    on_board({}, [](Rig &rig) {
        rig.take_off(HEIGHT_M);
        const Vector3f s = start_point(rig);
        Mission mission;
        mission.points = {s + Vector3f(LEG_CM, 0, 0)};
        mission.start(rig);
        const uint64_t from_us = NV_HAL::micros64();
        const Vector2f a = xy(s);
        const Vector2f b = xy(mission.points[0]);
        constexpr float CHANGE_CM = 10000.0f;
        bool changed = false;
        Worst cross;
        double fast_min = 1e9, fast_max = 0, slow_min = 1e9, slow_max = 0;
        rig.mode = [&] {
            mission.pass(rig);
            const Vector2f p = truth_xy_cm(rig);
            const float along = along_track_cm(a, b, p);
            const double speed = truth_speed_ms(rig);
            if (!changed && along >= CHANGE_CM) {
                // What a DO_CHANGE_SPEED of 5 m/s does.
                rig.wpnav.set_speed_xy(500.0f);
                changed = true;
            }
            if (along > CROSS_TRACK_MARGIN_CM && along < LEG_CM - CROSS_TRACK_MARGIN_CM) {
                cross.add(metres(cross_track_cm(a, b, p)));
            }
            if (along > 6000.0f && along < CHANGE_CM) {
                fast_min = std::min(fast_min, speed);
                fast_max = std::max(fast_max, speed);
            }
            if (along > CHANGE_CM + 6000.0f && along < LEG_CM - 3000.0f) {
                slow_min = std::min(slow_min, speed);
                slow_max = std::max(slow_max, speed);
            }
        };
        EXPECT_TRUE(rig.run_until([&] { return rig.wpnav.reached_wp_destination(); }, 80000));
        rig.run_ms(3000);
        const AccelLimits limits = desired_accel_limits(rig.log(), from_us);
        const double end_error = metres((truth_xy_cm(rig) - b).length());
        report("cruise before the change (m/s)", fast_min);
        report("cruise after the change (m/s)", slow_max);
        report("largest cross-track error (m)", cross.value);
        report("largest desired acceleration (m/s^2)", limits.accel);
        report("largest desired jerk (m/s^3)", limits.jerk);
        report("end point missed by (m)", end_error);
        EXPECT_GT(fast_min, 9.5);
        EXPECT_LT(fast_max, 10.5);
        EXPECT_GT(slow_min, 4.5);
        EXPECT_LT(slow_max, 5.5);
        EXPECT_LT(cross.value, 1.0);
        EXPECT_LT(limits.accel, 2.5 * 1.02);
        EXPECT_LT(limits.jerk, 1.0 * 1.05);
        EXPECT_LT(end_error, 0.5);
        expect_clean_flight(rig);
    });
}

TEST(WPNavFlight, FliesASplineLegIntoAStraightOneWithoutStopping)
{
    on_board({}, [](Rig &rig) {
        rig.take_off(HEIGHT_M);
        const Vector3f s = start_point(rig);
        // A bend to the north-east, then straight east; the spline leaves the bend
        // heading along the straight leg.
        const Vector3f bend = s + Vector3f(10000, 5000, 0);
        const Vector3f end = s + Vector3f(10000, 15000, 0);
        rig.wpnav.wp_and_spline_init();
        ASSERT_TRUE(rig.wpnav.set_spline_destination(bend, false, end, false, false));
        ASSERT_TRUE(rig.wpnav.set_wp_destination_next(end));
        bool straight = false;
        Worst tracking;
        double bend_miss = 1e9;
        double bend_speed = 0;
        rig.mode = [&] {
            EXPECT_TRUE(fly_pass(rig, [&] { return rig.wpnav.update_wpnav(); }, 0.0f));
            if (!straight && rig.wpnav.reached_wp_destination()) {
                ASSERT_TRUE(rig.wpnav.set_wp_destination(end));
                straight = true;
            }
            const Vector2f p = truth_xy_cm(rig);
            tracking.add(metres((xy(rig.position.get_pos_target_cm()) - p).length()));
            const double miss = metres((p - xy(bend)).length());
            if (miss < bend_miss) {
                bend_miss = miss;
                bend_speed = truth_speed_ms(rig);
            }
        };
        EXPECT_TRUE(rig.run_until([&] { return straight && rig.wpnav.reached_wp_destination(); }, 60000));
        rig.run_ms(3000);
        const double end_error = metres((truth_xy_cm(rig) - xy(end)).length());
        report("largest distance from the target (m)", tracking.value);
        report("bend missed by (m)", bend_miss);
        report("speed there (m/s)", bend_speed);
        report("end point missed by (m)", end_error);
        EXPECT_LT(tracking.value, 1.5);
        EXPECT_LT(bend_miss, 1.0);
        // Slowed for the bend (its lateral acceleration is held to half the limit), not stopped.
        EXPECT_GT(bend_speed, 3.0);
        EXPECT_LT(end_error, 0.5);
        expect_clean_flight(rig);
    });
}

// A closed-form terrain around the start, m above the start's height: a long swell north
// and a slope east.
double terrain_m(double north_m, double east_m)
{
    return 20.0 * sin(north_m / 300.0) + 0.05 * east_m;
}

double terrain_below_m(Rig &rig)
{
    const sim::world::Vec3 p = rig.position_neu();
    return terrain_m(p.x, p.y);
}

TEST(WPNavFlight, FollowsTheTerrainThirtyMetresAboveIt)
{
    on_board({}, [](Rig &rig) {
        rig.take_off(30);
        const Vector3f s = start_point(rig);
        // The rangefinder gives the ground's height under the vehicle as the vehicle hands
        // it over; healthy until the test says otherwise.
        bool healthy = true;
        const auto rangefinder = [&] {
            rig.wpnav.set_rangefinder_terrain_offset(true, healthy, float(terrain_below_m(rig) * 100.0));
        };
        rangefinder();
        rig.wpnav.wp_and_spline_init();
        // North-east, over the swell and up the slope.
        const Vector3f destination(s.x + LEG_CM, s.y + 10000.0f, 3000.0f);
        ASSERT_TRUE(rig.wpnav.set_wp_destination(destination, true));
        EXPECT_TRUE(rig.wpnav.origin_and_destination_are_terrain_alt());
        Worst height_error;
        double climbed = 0.0;
        rig.mode = [&] {
            rangefinder();
            EXPECT_TRUE(fly_pass(rig, [&] { return rig.wpnav.update_wpnav(); }, 0.0f));
            const double above = rig.position_neu().z - terrain_below_m(rig);
            height_error.add(fabs(above - 30.0));
            climbed = std::max(climbed, rig.position_neu().z - 30.0);
        };
        EXPECT_TRUE(rig.run_until([&] { return rig.wpnav.reached_wp_destination(); }, 60000));
        rig.run_ms(2000);
        report("largest error of the height above terrain (m)", height_error.value);
        report("highest above the start's height (m)", climbed);
        EXPECT_LT(height_error.value, 1.0);
        EXPECT_GT(climbed, 15.0);

        // Without terrain data the step fails.
        healthy = false;
        bool failed = false;
        rig.mode = [&] {
            rangefinder();
            failed = !fly_pass(rig, [&] { return rig.wpnav.update_wpnav(); }, 0.0f) || failed;
        };
        rig.run_ms(100);
        EXPECT_TRUE(failed);
        healthy = true;
        rig.mode = [&] {
            rangefinder();
            EXPECT_TRUE(fly_pass(rig, [&] { return rig.wpnav.update_wpnav(); }, 0.0f));
        };
        rig.run_ms(2000);
        expect_clean_flight(rig);
    });
}

}  // namespace
}  // namespace flight_test
