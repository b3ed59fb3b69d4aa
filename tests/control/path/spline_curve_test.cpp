// The spline leg flown at 400 Hz, checked on the target's own path: its lateral
// acceleration (from the curvature of the points it passes, in double precision), the
// change of its speed per step, and its speed at the destination.
#include "control/path/spline_curve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/internal_error/internal_error.h"

namespace {

constexpr float DT = 0.0025f;
constexpr float SPEED_XY = 1000, SPEED_UP = 250, SPEED_DOWN = 150, ACCEL_XY = 250, ACCEL_Z = 100;
// Half the acceleration limit is left for the lateral part, half for the along-track part.
constexpr float CROSS_LIMIT_XY = ACCEL_XY / 2;
constexpr float ALONG_LIMIT_XY = ACCEL_XY / 2;

struct Point {
    double x, y, z;
    Point operator-(const Point &p) const { return {x - p.x, y - p.y, z - p.z}; }
    double length() const { return std::sqrt(x * x + y * y + z * z); }
    static Point cross(const Point &a, const Point &b)
    {
        return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
    }
};

struct Flight {
    std::vector<Point> positions;
    std::vector<float> speeds;
};

Flight fly(SplineCurve &s, Vector3f vel = Vector3f(), int max_steps = 100000)
{
    Flight f;
    Vector3f pos;
    for (int i = 0; !s.reached() && i < max_steps; i++) {
        s.advance_target_along_track(DT, pos, vel);
        f.positions.push_back({pos.x, pos.y, pos.z});
        f.speeds.push_back(vel.length());
    }
    return f;
}

// The largest lateral acceleration: the curvature of the circle through the points m
// steps before and after each point, times the speed there squared.
double max_lateral_accel(const Flight &f)
{
    const size_t m = 20;
    double worst = 0;
    for (size_t k = m; k + m < f.positions.size(); k++) {
        const Point a = f.positions[k] - f.positions[k - m];
        const Point b = f.positions[k + m] - f.positions[k];
        const Point c = f.positions[k + m] - f.positions[k - m];
        const double curvature = 2 * Point::cross(a, b).length() / (a.length() * b.length() * c.length());
        worst = std::max(worst, curvature * double(f.speeds[k]) * double(f.speeds[k]));
    }
    return worst;
}

// The target slows so that it reaches the destination at no more than its speed
// maximum: the speed stays on the curve from which the along-track limit a slows to it,
// v² ≤ vd² + 2·a·d at the distance d left. Stepping adds (a·dt)² to v² - 2·a·d in each
// step of a deceleration, up to the speed limit times a·dt over a whole one.
void expect_within_stopping_curve(const Flight &f, const Vector3f &destination, float destination_speed_max)
{
    const double a = ALONG_LIMIT_XY;
    const Point end{destination.x, destination.y, destination.z};
    for (size_t k = 0; k < f.speeds.size(); k++) {
        const double d = (end - f.positions[k]).length();
        const double v = f.speeds[k];
        const double bound = double(destination_speed_max) * double(destination_speed_max) + 2 * a * d +
                             double(SPEED_XY) * a * double(DT);
        ASSERT_LE(v * v, bound) << k;
    }
}

class SplineCurveTest : public ::testing::Test {
protected:
    void SetUp() override { errors_before = NV::internalerror().count(); }
    uint32_t new_errors() const { return NV::internalerror().count() - errors_before; }

    static SplineCurve leg(const Vector3f &origin, const Vector3f &destination, const Vector3f &origin_vel,
                           const Vector3f &destination_vel)
    {
        SplineCurve s;
        s.set_speed_accel(SPEED_XY, SPEED_UP, -SPEED_DOWN, ACCEL_XY, ACCEL_Z);
        s.set_origin_and_destination(origin, destination, origin_vel, destination_vel);
        return s;
    }

    uint32_t errors_before = 0;
};

TEST_F(SplineCurveTest, BendsKeepLateralAccelerationSpeedStepsAndDestinationSpeed)
{
    const float L = 2000;
    for (float bend_deg : {30.0f, 60.0f, 90.0f, 120.0f, 150.0f}) {
        SCOPED_TRACE(std::to_string(bend_deg) + " degrees");
        // in along x, out turned by the bend, the destination between
        const float bend = radians(bend_deg);
        const Vector3f in(L, 0, 0);
        const Vector3f out(L * std::cos(bend), L * std::sin(bend), 0);
        const Vector3f destination = Vector3f(std::cos(bend / 2), std::sin(bend / 2), 0) * L;
        SplineCurve s = leg(Vector3f(), destination, in, out);
        const float destination_speed_max = s.get_destination_speed_max();
        ASSERT_GT(destination_speed_max, 0.0f);

        const Flight f = fly(s);
        ASSERT_TRUE(s.reached());
        EXPECT_LE(max_lateral_accel(f), double(CROSS_LIMIT_XY) * 1.01);
        for (size_t k = 1; k < f.speeds.size(); k++) {
            ASSERT_LE(std::fabs(f.speeds[k] - f.speeds[k - 1]), ALONG_LIMIT_XY * DT + 2e-4f) << k;
            ASSERT_LE(f.speeds[k], SPEED_XY * 1.0001f) << k;
        }
        expect_within_stopping_curve(f, destination, destination_speed_max);
        EXPECT_NEAR((f.positions.back() - Point{destination.x, destination.y, destination.z}).length(), 0,
                    f.speeds.back() * DT * 1.01f);
    }
    EXPECT_EQ(new_errors(), 0u);
}

TEST_F(SplineCurveTest, DestinationSpeedMaximumBoundsTheArrival)
{
    const struct {
        const char *what;
        Vector3f destination_vel;
        float lowered;  // the navigator lowers the maximum to this (negative: not)
    } cases[] = {
        {"stopping", Vector3f(), -1},
        {"fast waypoint", Vector3f(0, 3000, 0), -1},
        {"lowered by the next leg", Vector3f(0, 3000, 0), 150},
    };
    for (const auto &c : cases) {
        SplineCurve s = leg(Vector3f(), Vector3f(3000, 1000, 0), Vector3f(3000, 0, 0), c.destination_vel);
        if (c.lowered >= 0) {
            s.set_destination_speed_max(c.lowered);
        }
        const float bound = s.get_destination_speed_max();
        if (c.destination_vel.is_zero()) {
            EXPECT_EQ(bound, 0.0f) << c.what;
        }
        const Flight f = fly(s);
        SCOPED_TRACE(c.what);
        expect_within_stopping_curve(f, Vector3f(3000, 1000, 0), bound);
        EXPECT_GE(f.speeds.back(), bound * 0.95f);
    }
    EXPECT_EQ(new_errors(), 0u);
}

TEST_F(SplineCurveTest, StraightLegsRunAtTheSpeedLimitAlongTheirDirection)
{
    const struct {
        const char *what;
        Vector3f track;
        float limit;
    } cases[] = {
        {"horizontal", Vector3f(6000, 8000, 0), SPEED_XY},
        {"climb", Vector3f(0, 0, 5000), SPEED_UP},
        {"descent", Vector3f(0, 0, -5000), SPEED_DOWN},
    };
    for (const auto &c : cases) {
        // end velocities along the track make a straight line
        SplineCurve s = leg(Vector3f(), c.track, c.track, c.track);
        const Flight f = fly(s);
        float peak = 0;
        for (float v : f.speeds) {
            peak = std::max(peak, v);
        }
        EXPECT_NEAR(peak, c.limit, c.limit * 1e-4f) << c.what;
        // a straight line: nothing but the rounding of the points
        EXPECT_LE(max_lateral_accel(f), 1.0) << c.what;
    }
}

TEST_F(SplineCurveTest, StartFromRestMovesAlongTheAccelerationFirst)
{
    // no end velocities: the curve is origin + (3u² - 2u³)·track, with no velocity at u = 0
    const Vector3f track(1000, 0, 0);
    SplineCurve s = leg(Vector3f(), track, Vector3f(), Vector3f());
    Vector3f pos, vel(100, 0, 0);
    s.advance_target_along_track(0.1f, pos, vel);
    EXPECT_TRUE(pos.is_zero());
    EXPECT_NEAR(vel.x, 100 + ALONG_LIMIT_XY * 0.1f, 1e-3f);
    // the first step covered 10 cm along the acceleration (6000 per u²): u = sqrt(2·10/6000)
    const float u = std::sqrt(2.0f * 10 / 6000);
    s.advance_target_along_track(0.1f, pos, vel);
    EXPECT_NEAR(pos.x, (3 * u * u - 2 * u * u * u) * 1000, 1e-3f);
    // the most it could start with and still stop at the destination
    EXPECT_NEAR(s.get_origin_speed_max(), std::sqrt(2 * ALONG_LIMIT_XY * 1000), 1e-3f);
}

TEST_F(SplineCurveTest, LongEndVelocitiesShapeTheCurveScaledDown)
{
    const Vector3f track(100, 0, 0);
    SplineCurve s = leg(Vector3f(), track, Vector3f(0, 600, 0), Vector3f(0, -200, 0));
    EXPECT_EQ(s.get_destination_vel(), Vector3f(0, -200, 0));
    Vector3f pos, vel, accel, jerk;
    s.calc_target_pos_vel(0, pos, vel, accel, jerk);
    // 400 cm of end velocity on a 100 cm leg: both scaled by a half
    EXPECT_NEAR(vel.y, 300, 1e-3f);
    s.calc_target_pos_vel(1, pos, vel, accel, jerk);
    EXPECT_NEAR(pos.x, 100, 1e-3f);
    EXPECT_NEAR(vel.y, -100, 1e-3f);
}

TEST_F(SplineCurveTest, ZeroLengthAndUnflyableLegsAreReachedAtOnce)
{
    SplineCurve same = leg(Vector3f(5, 5, 5), Vector3f(5, 5, 5), Vector3f(100, 0, 0), Vector3f(0, 100, 0));
    EXPECT_TRUE(same.reached());
    EXPECT_TRUE(same.is_zero_length());
    EXPECT_EQ(same.get_origin_speed_max(), 0.0f);
    Vector3f pos, vel(50, 0, 0);
    same.advance_target_along_track(DT, pos, vel);
    EXPECT_EQ(pos, Vector3f(5, 5, 5));
    EXPECT_TRUE(vel.is_zero());
    EXPECT_EQ(new_errors(), 0u);

    // a climb without a climb limit, and a leg without any limits: "invalid arguments",
    // and the leg counts as reached so that the navigator moves on
    SplineCurve no_climb;
    no_climb.set_speed_accel(SPEED_XY, 0, SPEED_DOWN, ACCEL_XY, ACCEL_Z);
    no_climb.set_origin_and_destination(Vector3f(), Vector3f(0, 0, 1000), Vector3f(), Vector3f());
    SplineCurve no_limits;
    no_limits.set_origin_and_destination(Vector3f(), Vector3f(1000, 0, 0), Vector3f(), Vector3f());
    for (SplineCurve *s : {&no_climb, &no_limits}) {
        const uint32_t before = NV::internalerror().count();
        pos.zero();
        vel = Vector3f(10, 0, 0);
        s->advance_target_along_track(DT, pos, vel);
        EXPECT_TRUE(s->reached());
        EXPECT_TRUE(vel.is_zero());
        EXPECT_GT(NV::internalerror().count(), before);
    }
    EXPECT_NE(NV::internalerror().internal_errors & uint32_t(NV_InternalError::error_t::invalid_arguments), 0u);
}

}  // namespace
