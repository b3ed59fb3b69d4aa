// What the navigation flights share: the stand-in modes that run a navigator on the
// controllers, the geometry of the path flown and the limits read back from the PSCN and
// PSCE records.
#pragma once

#include <math.h>

#include <functional>
#include <vector>

#include "tests/control/flight/flight_stats.h"
#include "tests/control/support/flight_rig.h"

namespace flight_test {

inline double metres(float cm)
{
    return double(cm) * 0.01;
}

// cm north-east of the origin.
inline Vector2f xy(const Vector3f &v)
{
    return Vector2f(v.x, v.y);
}

// The world's position, cm north-east of the origin (the world's start).
inline Vector2f truth_xy_cm(Rig &rig)
{
    const sim::world::Vec3 p = rig.position_neu();
    return Vector2f(float(p.x * 100.0), float(p.y * 100.0));
}

inline double truth_speed_ms(Rig &rig)
{
    const sim::world::Vec3 v = rig.velocity_neu();
    return hypot(v.x, v.y);
}

// Distance of p from the line through a and b, and how far along it p lies (cm).
inline float cross_track_cm(const Vector2f &a, const Vector2f &b, const Vector2f &p)
{
    const Vector2f d = (b - a).normalized();
    const Vector2f r = p - a;
    return fabsf(r.x * d.y - r.y * d.x);
}
inline float along_track_cm(const Vector2f &a, const Vector2f &b, const Vector2f &p)
{
    return (p - a) * (b - a).normalized();
}

// The flight's common end: neither crashed nor any internal error raised.
inline void expect_clean_flight(Rig &rig)
{
    EXPECT_FALSE(rig.world().crash().crashed());
    EXPECT_EQ(Rig::internal_errors(), 0u);
}

// The position part of a mode's pass: the spool, the navigator's step (which runs the
// horizontal controller) and the vertical controller; false when the step failed.
inline bool run_nav(Rig &rig, const std::function<bool()> &nav_step)
{
    rig.motors.set_desired_spool_state(Spool::THROTTLE_UNLIMITED);
    rig.attitude.set_throttle_mix_max(1.0f);
    const bool ok = nav_step();
    rig.position.update_z_controller();
    return ok;
}

// A whole pass, with the thrust at the heading (cd).
inline bool fly_pass(Rig &rig, const std::function<bool()> &nav_step, float heading_cd)
{
    const bool ok = run_nav(rig, nav_step);
    rig.attitude.input_thrust_vector_heading(rig.position.get_thrust_vector(), heading_cd, 0.0f);
    return ok;
}

// The largest magnitude of the desired acceleration of each axis and of its change per
// second between records, m/s^2 and m/s^3, from the PSCN and PSCE records since
// `from_us`.
struct AccelLimits {
    double accel = 0.0;
    double jerk = 0.0;
};
inline AccelLimits desired_accel_limits(const logreader::Log &log, uint64_t from_us)
{
    AccelLimits limits;
    for (const char *name : {"PSCN", "PSCE"}) {
        const std::string label = std::string("DA") + name[3];
        bool first = true;
        double last_a = 0.0;
        uint64_t last_t = 0;
        for (const logreader::Record &r : log.records) {
            if (r.name != name || r["TimeUS"].u < from_us) {
                continue;
            }
            const double a = r[label].d;
            const uint64_t t = r["TimeUS"].u;
            limits.accel = std::max(limits.accel, fabs(a));
            if (!first && t > last_t) {
                limits.jerk = std::max(limits.jerk, fabs(a - last_a) / (double(t - last_t) * 1e-6));
            }
            first = false;
            last_a = a;
            last_t = t;
        }
    }
    return limits;
}

}  // namespace flight_test
