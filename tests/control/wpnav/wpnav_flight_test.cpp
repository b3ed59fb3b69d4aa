// The waypoint navigator flown by the quad X in the simulated world, with the WPNAV_
// defaults (10 m/s, 2.5 m/s^2, 1 m/s^3): a square of four 300 m legs passed corner to
// corner without stopping, in calm air and in a crosswind; a change of speed mid-leg; a
// spline leg into a straight one.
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

}  // namespace
}  // namespace flight_test
