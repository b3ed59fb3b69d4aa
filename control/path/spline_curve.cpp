/*
 * Moves a target along a cubic curve whose parameter u runs from 0 to 1.
 * set_origin_and_destination fits the curve and works out the speed allowed at each end, so the
 * limits have to be set before it is called. advance_target_along_track then turns the target's
 * present speed into a step of u and steers that speed toward the maximum found at the point. The
 * member time holds u, not seconds.
 */
#include "control/path/spline_curve.h"

#include "control/shaping/control_shaping.h"
#include "core/internal_error/internal_error.h"

namespace {

// End velocities together longer than this many leg lengths make loops.
constexpr float END_VELOCITY_RATIO_MAX = 4.0f;

// The default argument is evaluated at the call, so the error carries the caller's line and not
// this one.
void invalid_arguments(uint32_t line = __builtin_LINE())
{
    NV::internalerror().error(NV_InternalError::error_t::invalid_arguments, uint16_t(line));
}

}  // namespace

void SplineCurve::set_speed_accel(float speed_xy_, float speed_up_, float speed_down_, float accel_xy_,
                                  float accel_z_)
{
    speed_xy = std::fabs(speed_xy_);
    speed_up = std::fabs(speed_up_);
    speed_down = std::fabs(speed_down_);
    accel_xy = std::fabs(accel_xy_);
    accel_z = std::fabs(accel_z_);
}

void SplineCurve::set_origin_and_destination(const Vector3f &origin_pos, const Vector3f &destination_pos,
                                             const Vector3f &origin_v, const Vector3f &destination_v)
{
    origin = origin_pos;
    destination = destination_pos;
    const Vector3f leg = destination - origin;
    if (is_zero(leg.length_squared())) {
        // Without a length the curve is left unfitted, and advance_target_along_track answers with
        // the destination alone.
        zero_length = true;
        time = 1.0f;
        origin_vel.zero();
        destination_vel.zero();
        reached_destination = true;
        origin_speed_max = 0.0f;
        destination_speed_max = 0.0f;
        return;
    }
    origin_vel = origin_v;
    destination_vel = destination_v;
    reached_destination = false;
    zero_length = false;
    time = 0.0f;

    Vector3f shape_origin_vel = origin_vel;
    Vector3f shape_destination_vel = destination_vel;
    const float leg_length = leg.length();
    const float vel_length = origin_vel.length() + destination_vel.length();
    // With a leg of 100 and end velocities of 300 and 500, the sum 800 exceeds 400, so the shape
    // uses 150 and 250. The members keep the full vectors, which get_destination_vel returns.
    if (vel_length > END_VELOCITY_RATIO_MAX * leg_length) {
        const float scale = END_VELOCITY_RATIO_MAX * leg_length / vel_length;
        shape_origin_vel *= scale;
        shape_destination_vel *= scale;
    }
    update_solution(origin, destination, shape_origin_vel, shape_destination_vel);

    // The destination's own maximum comes from the curve there; the origin's also allows
    // for stopping by (or slowing to) that maximum at the destination.
    float dt, accel_max;
    Vector3f target_pos, unit;
    destination_speed_max = 0.0f;
    if (!destination_vel.is_zero()) {
        float speed_max;
        if (curve_speed_max(1.0f, 0.0f, dt, target_pos, unit, speed_max, accel_max)) {
            destination_speed_max = speed_max;
        }
    }
    // Has to follow the destination's maximum, which calc_dt_speed_max reads for the slowing
    // distance.
    calc_dt_speed_max(0.0f, 0.0f, dt, target_pos, unit, origin_speed_max, accel_max);
}

void SplineCurve::update_solution(const Vector3f &origin_pos, const Vector3f &destination_pos,
                                  const Vector3f &origin_v, const Vector3f &destination_v)
{
    // The coefficients follow from four conditions: the curve passes through origin_pos at u = 0
    // and destination_pos at u = 1, with origin_v and destination_v as its derivatives by u there.
    hermite[0] = origin_pos;
    hermite[1] = origin_v;
    hermite[2] = origin_pos * -3.0f - origin_v * 2.0f + destination_pos * 3.0f - destination_v;
    hermite[3] = origin_pos * 2.0f + origin_v - destination_pos * 2.0f + destination_v;
}

void SplineCurve::calc_target_pos_vel(float u, Vector3f &position, Vector3f &velocity, Vector3f &acceleration,
                                      Vector3f &jerk) const
{
    const float u2 = u * u;
    const float u3 = u2 * u;
    position = hermite[0] + hermite[1] * u + hermite[2] * u2 + hermite[3] * u3;
    velocity = hermite[1] + hermite[2] * (2.0f * u) + hermite[3] * (3.0f * u2);
    acceleration = hermite[2] * 2.0f + hermite[3] * (6.0f * u);
    jerk = hermite[3] * 6.0f;
}

void SplineCurve::advance_target_along_track(float dt, Vector3f &target_pos, Vector3f &target_vel)
{
    if (zero_length) {
        target_pos = destination;
        target_vel.zero();
        return;
    }
    const float speed = target_vel.length();
    float dt_u, speed_max, accel_max;
    Vector3f unit;
    // target_pos is the point at the present u, and the step is added to u afterwards. From rest
    // the distance is zero, so the first step only raises the speed.
    calc_dt_speed_max(time, speed * dt, dt_u, target_pos, unit, speed_max, accel_max);
    const float speed_step = accel_max * dt;
    // A speed of 300 with an acceleration maximum of 250 and a dt of 0.1 ends between 275 and 325,
    // whatever speed_max asks for.
    target_vel = unit * constrain_value(speed_max, speed - speed_step, speed + speed_step);
    time += dt_u;
    if (time >= 1.0f) {
        time = 1.0f;
        reached_destination = true;
    }
}

void SplineCurve::calc_dt_speed_max(float u, float distance_delta, float &dt, Vector3f &target_pos,
                                    Vector3f &spline_vel_unit, float &speed_max, float &accel_max)
{
    if (!curve_speed_max(u, distance_delta, dt, target_pos, spline_vel_unit, speed_max, accel_max)) {
        return;
    }
    // the speed from which the acceleration maximum still slows to the destination's
    // speed maximum over the distance left
    const float distance_left = (destination - target_pos).length();
    // With a destination maximum of 300, an acceleration of 100 and 800 left, this is sqrt(90000 +
    // 160000) = 500. The distance is the straight line, which is no longer than the curve, so the
    // result errs on the slow side. accel_max is not zero here because curve_speed_max succeeded.
    const float stop_speed = safe_sqrt(2.0f * accel_max *
                                       (destination_speed_max * destination_speed_max / (2.0f * accel_max) +
                                        distance_left));
    speed_max = std::fmin(speed_max, stop_speed);
}

bool SplineCurve::curve_speed_max(float u, float distance_delta, float &dt, Vector3f &target_pos,
                                  Vector3f &spline_vel_unit, float &speed_max, float &accel_max)
{
    dt = 0.0f;
    spline_vel_unit.zero();
    speed_max = 0.0f;
    accel_max = 0.0f;

    // a point the target cannot leave: the leg counts as reached and the target stops
    const auto unflyable = [&](uint32_t line = __builtin_LINE()) {
        invalid_arguments(line);
        reached_destination = true;
        dt = 0.0f;
        spline_vel_unit.zero();
        speed_max = 0.0f;
        accel_max = 0.0f;
        return false;
    };

    Vector3f vel, accel, jerk;
    calc_target_pos_vel(u, target_pos, vel, accel, jerk);
    if (vel.is_zero() && accel.is_zero() && jerk.is_zero()) {
        return unflyable();
    }

    // direction of travel and the step of u that covers the distance
    const float vel_length = vel.length();
    // Where the first derivative vanishes, the step comes from the next term of the curve:
    // distance = accel·u²/2, or jerk·u³/6 when that vanishes too. A distance of 2 with a second
    // derivative of 100 gives u = sqrt(0.04) = 0.2.
    if (is_positive(vel_length)) {
        spline_vel_unit = vel / vel_length;
        dt = distance_delta / vel_length;
    } else if (is_positive(accel.length_squared())) {
        spline_vel_unit = accel.normalized();
        dt = safe_sqrt(2.0f * distance_delta / accel.length());
    } else {
        spline_vel_unit = jerk.normalized();
        dt = std::cbrt(6.0f * distance_delta / jerk.length());
    }

    const Vector3f cross_accel = accel - spline_vel_unit * (accel * spline_vel_unit);
    const float cross = cross_accel.length();
    const float speed_limit = kinematic_limit(spline_vel_unit, speed_xy, speed_up, speed_down);
    const float cross_limit = kinematic_limit(cross_accel, accel_xy, accel_z, accel_z) * 0.5f;
    if (is_zero(speed_limit)) {
        return unflyable();
    }

    // in a bend the lateral acceleration (cross·(du/dt)²) stays within its limit
    const float speed_ratio = vel_length / speed_limit;
    // The last test holds when the bend allows less than speed_limit. With a derivative length of
    // 600, cross 400, cross_limit 100 and speed_limit 500, 4 exceeds 1.44 and the speed becomes
    // 600 / 2 = 300.
    if (is_positive(cross_limit) && is_positive(cross) && is_positive(vel_length) &&
        cross / cross_limit > speed_ratio * speed_ratio) {
        speed_max = vel_length / std::sqrt(cross / cross_limit);
    } else {
        speed_max = speed_limit;
    }

    accel_max = kinematic_limit(spline_vel_unit, accel_xy, accel_z, accel_z) * 0.5f;
    if (is_zero(accel_max)) {
        return unflyable();
    }
    return true;
}
