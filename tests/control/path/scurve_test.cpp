// The S-curve leg checked against properties of the motion alone, sampled at 400 Hz as
// the navigator does: limits of jerk, acceleration and speed, bounded snap, continuity
// (each step's change matches the rates around it), the end reached at rest, and the
// time the leg takes.
#include "control/path/scurve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/internal_error/internal_error.h"

namespace {

constexpr float DT = 0.0025f;
constexpr float JERK = 100.0f;
constexpr float SNAP = 523.6f;
constexpr float REL = 1e-4f;

struct Limits {
    float speed_xy = 1000.0f;
    float speed_up = 1000.0f;
    float speed_down = 1000.0f;
    float accel_xy = 250.0f;
    float accel_z = 250.0f;
};

// The largest magnitude along the unit direction u with the horizontal part within
// xy and the vertical part within z (the limits form a cylinder).
float cylinder_limit(const Vector3f &u, float xy, float z)
{
    const float h = std::sqrt(u.x * u.x + u.y * u.y);
    float limit = 1e30f;
    if (h > 1e-6f) {
        limit = std::min(limit, xy / h);
    }
    if (std::fabs(u.z) > 1e-6f) {
        limit = std::min(limit, z / std::fabs(u.z));
    }
    return limit;
}

struct Sample {
    float t, J, A, V, P;
};

// The along-track state at time t.
Sample sample_at(const SCurve &leg, float t)
{
    Sample s{t, 0, 0, 0, 0};
    leg.get_jerk_accel_vel_pos_at_time(t, s.J, s.A, s.V, s.P);
    return s;
}

// What a leg did, sample by sample, as the navigator moves along it.
struct Flight {
    std::vector<Sample> samples;
    std::vector<Vector3f> positions;
    float end_time = 0;
};

// Flies the leg with move_from_pos_vel_accel to its end time (it may report finished a
// little earlier, once the position rounds to the leg's length); `at_step` runs before
// each step with the leg and the elapsed time.
Flight fly(SCurve &leg, const std::function<void(SCurve &, float)> &at_step = {}, float max_s = 600.0f)
{
    Flight f;
    f.samples.push_back(sample_at(leg, 0.0f));
    for (int i = 1; leg.get_time_remaining() > 0 && float(i) * DT < max_s; i++) {
        if (at_step) {
            at_step(leg, leg.get_time_elapsed());
        }
        Vector3f pos, vel, accel;
        leg.move_from_pos_vel_accel(DT, pos, vel, accel);
        f.samples.push_back(sample_at(leg, leg.get_time_elapsed()));
        f.positions.push_back(pos);
    }
    f.end_time = leg.get_time_elapsed();
    EXPECT_TRUE(leg.finished());
    return f;
}

// The invariants of any leg: within the limits, continuous, moving forward only, ending
// at rest (or at end_speed) at the leg's length. A leg whose acceleration starts before
// the origin holds the position at 0 until the profile passes it; the rates are checked
// from there.
void expect_invariants(const Flight &f, float L, float Vm, float Am, const std::string &what, bool fresh_plan,
                       float end_speed = 0)
{
    SCOPED_TRACE(what);
    ASSERT_GT(f.samples.size(), 2u);
    float max_snap = 0;
    float worst_dp = 0, worst_dv = 0, worst_da = 0;
    double integral_v = 0;  // a float sum of many small steps would drift
    float first_moving_P = -1;
    for (size_t i = 0; i < f.samples.size(); i++) {
        const Sample &s = f.samples[i];
        ASSERT_LE(std::fabs(s.J), JERK * (1 + REL)) << "t " << s.t;
        ASSERT_LE(std::fabs(s.A), Am * (1 + REL)) << "t " << s.t;
        ASSERT_LE(s.V, Vm * (1 + REL)) << "t " << s.t;
        ASSERT_GE(s.V, -Vm * REL) << "t " << s.t;
        if (i == 0) {
            continue;
        }
        const Sample &p = f.samples[i - 1];
        const float h = s.t - p.t;
        if (h <= 0) {
            continue;
        }
        // forward only, within the rounding of a float position near the end
        ASSERT_GE(s.P, p.P - L * 1e-6f) << "t " << s.t;
        max_snap = std::max(max_snap, std::fabs(s.J - p.J) / h);
        // the change over a step is the trapezoid of the rate
        worst_dv = std::max(worst_dv, std::fabs((s.V - p.V) - 0.5f * (s.A + p.A) * h));
        worst_da = std::max(worst_da, std::fabs((s.A - p.A) - 0.5f * (s.J + p.J) * h));
        if (p.P > 0) {
            if (first_moving_P < 0) {
                first_moving_P = p.P;
            }
            worst_dp = std::max(worst_dp, std::fabs((s.P - p.P) - 0.5f * (s.V + p.V) * h));
            integral_v += double(0.5f * (s.V + p.V) * h);
        }
    }
    EXPECT_LE(max_snap, SNAP * 1.01f);
    EXPECT_LE(worst_dp, 1e-6f * L + 2e-3f);
    EXPECT_LE(worst_dv, 1e-4f * Vm);
    EXPECT_LE(worst_da, 1e-4f * Am);
    EXPECT_NEAR(integral_v, double(L - first_moving_P), double(REL * L));

    // the deceleration of a plan ends exactly at rest; a changed plan ends within rounding
    // of its end speed
    const Sample &end = f.samples.back();
    EXPECT_NEAR(end.P, L, REL * L);
    if (fresh_plan) {
        EXPECT_EQ(end.V, 0.0f);
    } else {
        EXPECT_NEAR(end.V, end_speed, REL * Vm);
    }
    EXPECT_EQ(end.A, 0.0f);
}

float peak_speed(const Flight &f)
{
    float peak = 0;
    for (const Sample &s : f.samples) {
        peak = std::max(peak, s.V);
    }
    return peak;
}

// The time of the acceleration from rest to Vm with jerk ramps of tj (half a cosine
// each, peak jerk JERK): the acceleration A rises in tj + A/JERK, holds, and falls the
// same way, limited by Am and by the largest A the speed change allows without a hold.
float full_acceleration_time(float Vm, float Am)
{
    const float tj = JERK * NV_PI / (2 * SNAP);
    const float by_speed = (-tj + std::sqrt(tj * tj + 4 * Vm / JERK)) * JERK / 2;
    const float A = std::min(Am, by_speed);
    return tj + A / JERK + Vm / A;
}

// A leg long enough reaches Vm and takes its cruise plus one acceleration; a shorter one
// peaks below Vm and, being symmetric, covers the peak speed times half its time.
void expect_time_total(const Flight &f, float L, float Vm, float Am, const std::string &what)
{
    SCOPED_TRACE(what);
    const float Vp = peak_speed(f);
    const float T_acc = full_acceleration_time(Vm, Am);
    if (L > Vm * T_acc * 1.001f) {
        EXPECT_NEAR(Vp, Vm, REL * Vm);
    }
    if (Vp >= Vm * (1 - REL)) {
        EXPECT_NEAR(f.end_time, L / Vm + T_acc, 1e-3f * f.end_time);
    } else {
        EXPECT_NEAR(L, Vp * f.end_time / 2, 1e-3f * L);
    }
}

class SCurveTest : public ::testing::Test {
protected:
    void SetUp() override { errors_before = NV::internalerror().count(); }
    uint32_t new_errors() const { return NV::internalerror().count() - errors_before; }

    static SCurve leg(const Vector3f &track, const Limits &l = Limits())
    {
        SCurve s;
        s.calculate_track(Vector3f(100, -200, 50), Vector3f(100, -200, 50) + track, l.speed_xy, l.speed_up,
                          l.speed_down, l.accel_xy, l.accel_z, SNAP, JERK);
        return s;
    }

    uint32_t errors_before = 0;
};

TEST_F(SCurveTest, SweepOfLegsKeepsEveryLimitAndEndsAtRestAtTheLength)
{
    struct Direction {
        const char *name;
        Vector3f unit;
    };
    const Direction directions[] = {
        {"north", Vector3f(1, 0, 0)},
        {"south-west", Vector3f(-0.6f, -0.8f, 0)},
        {"up", Vector3f(0, 0, 1)},
        {"down", Vector3f(0, 0, -1)},
        {"diagonal up", Vector3f(0.5f, 0.5f, 0.70710677f)},
        {"diagonal down", Vector3f(0.8f, 0, -0.6f)},
    };
    const Limits limit_sets[] = {
        Limits(),
        {1000.0f, 250.0f, 150.0f, 250.0f, 100.0f},
    };
    const float lengths[] = {100.0f, 500.0f, 2000.0f, 10000.0f, 50000.0f};
    for (const Limits &l : limit_sets) {
        for (const Direction &d : directions) {
            const float Vm = cylinder_limit(d.unit, l.speed_xy, d.unit.z > 0 ? l.speed_up : l.speed_down);
            const float Am = cylinder_limit(d.unit, l.accel_xy, l.accel_z);
            for (float L : lengths) {
                const std::string what = std::string(d.name) + " " + std::to_string(L) + " cm, climb limit " +
                                         std::to_string(l.speed_up);
                SCurve s = leg(d.unit * L, l);
                ASSERT_TRUE(s.valid()) << what;
                const Flight f = fly(s);
                expect_invariants(f, L, Vm, Am, what, true);

                expect_time_total(f, L, Vm, Am, what);
            }
        }
    }
    EXPECT_EQ(new_errors(), 0u);
}

TEST_F(SCurveTest, ZeroLengthLegIsEmptyAndBadLimitsAreRefused)
{
    SCurve empty = leg(Vector3f());
    EXPECT_TRUE(empty.finished());
    EXPECT_FALSE(empty.valid());
    EXPECT_EQ(empty.get_time_remaining(), 0.0f);
    Vector3f pos(1, 2, 3), vel, accel;
    empty.move_from_pos_vel_accel(DT, pos, vel, accel);
    empty.move_to_pos_vel_accel(DT, pos, vel, accel);
    EXPECT_EQ(pos, Vector3f(1, 2, 3));
    EXPECT_TRUE(vel.is_zero() && accel.is_zero());
    EXPECT_EQ(empty.set_origin_speed_max(500), 0.0f);
    EXPECT_EQ(new_errors(), 0u);

    // a horizontal leg with no horizontal speed, and a leg without jerk
    Limits no_speed;
    no_speed.speed_xy = 0;
    SCurve refused = leg(Vector3f(1000, 0, 0), no_speed);
    EXPECT_TRUE(refused.finished());
    EXPECT_EQ(new_errors(), 1u);
    refused.calculate_track(Vector3f(), Vector3f(0, 0, 1000), 1000, 1000, 1000, 250, 250, SNAP, 0);
    EXPECT_TRUE(refused.finished());
    EXPECT_EQ(new_errors(), 2u);
    EXPECT_NE(NV::internalerror().internal_errors & uint32_t(NV_InternalError::error_t::invalid_arguments), 0u);
}

TEST_F(SCurveTest, OriginSpeedStartsTheLegAtThatSpeedUpToTheCruise)
{
    const struct {
        float L;
        float speed;
        float used;  // negative: the leg's peak speed
    } cases[] = {
        {50000, 400, 400},   // cruises at 1000 after accelerating from 400
        {50000, 1500, 1000}, // above the cruise speed: the cruise speed
        {500, 300, -1},      // the acceleration starts before the origin
        {100, 50, -1},
    };
    for (const auto &c : cases) {
        const std::string what = std::to_string(c.L) + " cm from " + std::to_string(c.speed);
        SCurve s = leg(Vector3f(0, c.L, 0));
        SCurve unchanged = s;
        const float peak = peak_speed(fly(unchanged));
        const float used = s.set_origin_speed_max(c.speed);
        EXPECT_NEAR(used, c.used < 0 ? std::min(c.speed, peak) : c.used, REL * 1000) << what;
        ASSERT_TRUE(s.valid()) << what;
        const Flight f = fly(s);
        expect_invariants(f, c.L, 1000, 250, what, false);
        if (c.L > 10000) {
            EXPECT_NEAR(f.samples.front().V, used, REL * 1000) << what;
        } else {
            EXPECT_GE(f.samples.front().V, used * (1 - REL)) << what;
        }
    }
    EXPECT_EQ(new_errors(), 0u);
}

TEST_F(SCurveTest, DestinationSpeedEndsTheLegAtThatSpeed)
{
    const struct {
        float L;
        float origin_speed;
        float end_speed;
        float expected;
    } cases[] = {
        {50000, 0, 300, 300},
        {50000, 500, 2000, 1000},  // never above the cruise speed
        {20000, 200, 0, 0},
    };
    for (const auto &c : cases) {
        const std::string what = std::to_string(c.L) + " cm to " + std::to_string(c.end_speed);
        SCurve s = leg(Vector3f(c.L * 0.6f, c.L * 0.8f, 0));
        s.set_origin_speed_max(c.origin_speed);
        s.set_destination_speed_max(c.end_speed);
        ASSERT_TRUE(s.valid()) << what;
        expect_invariants(fly(s), c.L, 1000, 250, what, false, c.expected);
    }
    EXPECT_EQ(new_errors(), 0u);
}

TEST_F(SCurveTest, SpeedLimitBeforeTheStartKeepsStartAndEndSpeedsWithinIt)
{
    const struct {
        float limit, start, end;
    } cases[] = {
        {350, 350, 300},  // the start speed is cut to the new limit
        {800, 400, 300},
        {250, 250, 250},
    };
    for (const auto &c : cases) {
        const std::string what = "limit " + std::to_string(c.limit);
        SCurve s = leg(Vector3f(30000, 0, 0));
        s.set_origin_speed_max(400);
        s.set_destination_speed_max(300);
        s.set_speed_max(c.limit, 1000, 1000);
        ASSERT_TRUE(s.valid()) << what;
        const Flight f = fly(s);
        EXPECT_NEAR(f.samples.front().V, c.start, REL * 1000) << what;
        expect_invariants(f, 30000, std::max(400.0f, c.limit), 250, what, false, c.end);
        EXPECT_NEAR(peak_speed(f), std::max(c.start, c.limit), REL * 1000) << what;
    }
    EXPECT_EQ(new_errors(), 0u);
}

// The along-track speed the leg cruises at before its deceleration: the sample that long
// before the end which a deceleration from that speed takes.
float final_cruise_speed(const Flight &f, float Vm_new)
{
    const float t = f.end_time - full_acceleration_time(Vm_new, 250) - 0.5f;
    for (const Sample &s : f.samples) {
        if (s.t >= t) {
            return s.V;
        }
    }
    return -1;
}

TEST_F(SCurveTest, SpeedLimitChangedAtEachPhaseOfTheLeg)
{
    // 500 m north at 1000 cm/s: jerk ramps end at 2.8 s, the constant acceleration at 4 s,
    // the acceleration at 6.8 s, the cruise at 50 s; the leg ends at 56.8 s.
    const struct {
        const char *phase;
        float t1, speed1;
        float t2, speed2;  // a second change (t2 < 0: none)
        float cruise;      // the speed at the end of the cruise
    } cases[] = {
        {"not started", 0, 600, -1, 0, 600},
        {"jerk ramp, slower", 1.0f, 500, -1, 0, 500},
        {"jerk ramp, faster", 1.0f, 1200, -1, 0, 1200},
        {"constant acceleration, slower", 3.5f, 500, -1, 0, 500},
        {"after the constant acceleration, slower", 5.5f, 700, -1, 0, 700},
        {"cruise, slower", 20, 400, -1, 0, 400},
        {"cruise, faster", 20, 1300, -1, 0, 1300},
        {"during a speed change", 10, 500, 12, 900, 900},
        {"during the deceleration (ignored)", 52, 300, -1, 0, 1000},
    };
    for (const auto &c : cases) {
        SCurve s = leg(Vector3f(50000, 0, 0));
        struct Change {
            float when, speed;
            bool done;
        } changes[] = {{c.t1, c.speed1, false}, {c.t2, c.speed2, c.t2 < 0}};
        SCOPED_TRACE(c.phase);
        const Flight f = fly(s, [&](SCurve &l, float t) {
            for (Change &change : changes) {
                if (!change.done && t >= change.when - DT * 0.5f) {
                    change.done = true;
                    const Sample before = sample_at(l, t);
                    l.set_speed_max(change.speed, 1000, 1000);
                    // the change keeps the present state
                    const Sample after = sample_at(l, t);
                    EXPECT_NEAR(after.P, before.P, 1e-3f);
                    EXPECT_NEAR(after.V, before.V, 1e-3f);
                    EXPECT_NEAR(after.A, before.A, 1e-3f);
                }
            }
        });
        EXPECT_TRUE(changes[0].done && changes[1].done);
        const float Vm = std::max({1000.0f, c.speed1, c.speed2});
        expect_invariants(f, 50000, Vm, 250, c.phase, false);
        EXPECT_NEAR(final_cruise_speed(f, c.cruise), c.cruise, REL * Vm);
        if (c.t1 >= 52) {
            EXPECT_NEAR(f.end_time, 56.8f, 1e-3f * 56.8f);
        }
    }
    EXPECT_EQ(new_errors(), 0u);
}

// Two legs around a corner flown as the navigator flies them: the target is the current
// leg's origin plus what the previous, current and next legs add.
struct Corner {
    static constexpr float SIDE = 5000.0f;
    Vector3f a{0, 0, 0}, b{SIDE, 0, 0}, c{SIDE, SIDE, 0};

    struct Result {
        float next_start = -1;  // time the next leg started, -1: not while the first ran
        float first_finished = -1;
        float closest_to_corner = 1e9f;
        float max_speed = 0;
        Vector3f end;
        float end_speed = 0;
        std::vector<Vector3f> positions;
    };

    Result fly(bool fast_waypoint, float wp_radius, float accel_corner) const
    {
        SCurve prev, cur, next;
        cur.calculate_track(a, b, 1000, 250, 150, 250, 100, SNAP, JERK);
        next.calculate_track(b, c, 1000, 250, 150, 250, 100, SNAP, JERK);
        Vector3f origin = a;
        bool on_second = false;
        Result r;
        for (int i = 0; i < 200 * 400; i++) {
            Vector3f pos = origin, vel, accel;
            const bool done =
                cur.advance_target_along_track(prev, next, wp_radius, accel_corner, fast_waypoint, DT, pos, vel, accel);
            const float t = float(i + 1) * DT;
            if (!on_second && r.next_start < 0 && next.get_time_elapsed() > 0) {
                r.next_start = t;
            }
            r.closest_to_corner = std::min(r.closest_to_corner, (pos - b).length());
            r.max_speed = std::max(r.max_speed, vel.length());
            r.positions.push_back(pos);
            r.end = pos;
            r.end_speed = vel.length();
            if (done && !on_second) {
                r.first_finished = t;
                prev = cur;
                cur = next;
                next = SCurve();
                origin = b;
                on_second = true;
            } else if (done && cur.get_time_remaining() <= 0) {
                break;
            }
        }
        return r;
    }
};

TEST_F(SCurveTest, FastWaypointStartsTheNextLegOnlyWithinTheCornerLimits)
{
    const Corner corner;
    const Corner::Result stop = corner.fly(false, 200, 500);
    EXPECT_LT(stop.next_start, 0.0f);
    EXPECT_NEAR(stop.closest_to_corner, 0, 0.1f);

    const Corner::Result wide = corner.fly(true, 200, 500);
    const Corner::Result narrow = corner.fly(true, 20, 500);
    const Corner::Result gentle = corner.fly(true, 200, 50);
    for (const Corner::Result *r : {&stop, &wide, &narrow, &gentle}) {
        // both legs are flown, the second to its end at rest, never above the cruise speed
        EXPECT_GT(r->first_finished, 0.0f);
        EXPECT_NEAR((r->end - corner.c).length(), 0, 0.1f);
        EXPECT_EQ(r->end_speed, 0.0f);
        EXPECT_LE(r->max_speed, 1000 * (1 + REL));
        // the target moves continuously, also when a leg starts or ends
        for (size_t i = 1; i < r->positions.size(); i++) {
            ASSERT_LE((r->positions[i] - r->positions[i - 1]).length(), 1000 * DT * (1 + REL)) << i;
        }
    }
    // the corner is cut, more when the radius allows it; a low corner acceleration lets
    // the next leg start only late in the deceleration
    ASSERT_GT(wide.next_start, 0.0f);
    ASSERT_GT(narrow.next_start, 0.0f);
    ASSERT_GT(gentle.next_start, 0.0f);
    EXPECT_LT(wide.next_start, narrow.next_start);
    EXPECT_LT(wide.next_start, gentle.next_start);
    EXPECT_GT(wide.closest_to_corner, narrow.closest_to_corner);
    // the start is judged half the remaining time ahead, so the path passes about one
    // radius from the corner
    EXPECT_LT(wide.closest_to_corner, 200.0f * 1.05f);
    EXPECT_LT(narrow.closest_to_corner, 20.0f * 1.05f);
    // the first leg counts as finished once the next has run as long as it has left
    EXPECT_LT(wide.first_finished, stop.first_finished);
    EXPECT_EQ(new_errors(), 0u);
}

}  // namespace
