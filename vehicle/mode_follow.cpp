/*
 * Turns the follow library's estimate of a lead vehicle into a velocity and heading target for
 * Guided on each pass of run(). The vector to the offset point becomes an approach speed that
 * still leaves room to brake, the lead's velocity is added, and the sum is held to the position
 * controller's limits and passed through avoidance. set_velocity() stores the result and
 * ModeGuided::run() flies it, so Guided's shared targets, time-out and controllers apply here too.
 * init() has to succeed first, because Guided's entry prepares those controllers.
 */
#include "vehicle/mode_follow.h"

#include <math.h>

#include "board/hal/system.h"
#include "core/math/math_util.h"
#include "vehicle/raviri.h"

namespace {

// desired_yaw_cd() casts the follow library's setting straight to this type, so the numbers must
// stay as they are; a number not listed acts as NONE.
enum class YawBehave : int8_t { NONE = 0, FACE_LEAD = 1, SAME_AS_LEAD = 2, DIRECTION_OF_FLIGHT = 3 };
// Facing the lead only farther than 1 m, and the direction of flight only above 1 m/s.
constexpr float FACE_LEAD_DIST_SQ_MIN_M2 = 1.0f;
// In (cm/s) squared, to spare a square root: 100 cm/s times itself is 10000.
constexpr float DIRECTION_OF_FLIGHT_SPEED_SQ_MIN = 10000.0f;
// Guided's target record at most this often.
constexpr uint32_t LOG_INTERVAL_MS = 100;

float bearing_cd(float north, float east)
{
    // East goes first so that the angle runs clockwise from north: north 0, east -1 gives -90
    // degrees, which wraps to 27000 cd.
    return wrap_360_cd(degrees(atan2f(east, north)) * 100.0f);
}

}  // namespace

bool ModeFollow::init(bool ignore_checks)
{
    // Tested before Guided's init, so a refused entry leaves the shared targets and the sub-mode
    // untouched.
    if (!g2.follow.enabled()) {
        raviri._gcs.send_text(MAV_SEVERITY_WARNING, "Set FOLL_ENABLE = 1");
        return false;
    }
    return ModeGuided::init(ignore_checks);
}

void ModeFollow::exit()
{
    g2.follow.clear_offsets_if_required();
}

Vector3f ModeFollow::desired_velocity(const Vector3f &to_offset_point, const Vector3f &lead_velocity) const
{
    const float dt = raviri.loop_dt();
    // Metres north-east-down become centimetres north-east-up, hence the minus on z: a point 2 m
    // below has z = 2 and becomes -200.
    const Vector3f offset_neu(to_offset_point.x * 100.0f, to_offset_point.y * 100.0f, -to_offset_point.z * 100.0f);
    Vector3f velocity = offset_neu * g2.follow.get_pos_p().kP();

    // Slowing down on the way in, so as to stop at the offset point.
    Vector2f velocity_xy(velocity.x, velocity.y);
    // At the offset point the velocity is zero and has no direction to normalize.
    const Vector2f direction = velocity_xy.is_zero() ? Vector2f() : velocity_xy.normalized();
    // Just the closing speed is limited by distance, before the lead's velocity is added. Limiting
    // the sum would hold the vehicle back near the offset point, and it would fall behind a moving
    // lead.
    raviri.avoid.limit_velocity_2D(pos_control->get_pos_xy_p().kP(), pos_control->get_max_accel_xy_cmss() * 0.5f,
                                   velocity_xy, direction, Vector2f(offset_neu.x, offset_neu.y).length(), dt);
    const float speed_z_max = raviri.avoid.get_max_speed(pos_control->get_pos_z_p().kP(),
                                                         pos_control->get_max_accel_z_cmss() * 0.5f,
                                                         fabsf(offset_neu.z), dt);
    velocity.z = constrain_float(velocity.z, -speed_z_max, speed_z_max);

    velocity_xy += Vector2f(lead_velocity.x, lead_velocity.y) * 100.0f;
    // The lead's z counts downwards, so subtracting adds its climb: a lead climbing at 1 m/s has z
    // = -1 and raises the target by 100 cm/s.
    velocity.z -= lead_velocity.z * 100.0f;
    const float speed_xy_max = pos_control->get_max_speed_xy_cms();
    // Scaling the whole vector keeps the direction of travel, which clipping each axis would bend.
    if (velocity_xy.length() > speed_xy_max) {
        velocity_xy = velocity_xy.normalized() * speed_xy_max;
    }
    velocity.x = velocity_xy.x;
    velocity.y = velocity_xy.y;
    velocity.z =
        constrain_float(velocity.z, -fabsf(pos_control->get_max_speed_down_cms()), pos_control->get_max_speed_up_cms());

    bool backing_up = false;
    // Avoidance comes last, so that adding the lead's velocity cannot undo what it took away.
    raviri.avoid.adjust_velocity(velocity, backing_up, pos_control->get_pos_xy_p().kP(),
                                 pos_control->get_max_accel_xy_cmss(), pos_control->get_pos_z_p().kP(),
                                 pos_control->get_max_accel_z_cmss(), dt);
    return velocity;
}

bool ModeFollow::desired_yaw_cd(const Vector3f &to_lead, const Vector3f &velocity_cms, float &yaw_cd) const
{
    switch (YawBehave(g2.follow.get_yaw_behave())) {
    case YawBehave::FACE_LEAD:
        // Almost above or below the lead, a small sideways movement swings the bearing widely, so
        // no heading is asked for there.
        if (Vector2f(to_lead.x, to_lead.y).length_squared() > FACE_LEAD_DIST_SQ_MIN_M2) {
            yaw_cd = bearing_cd(to_lead.x, to_lead.y);
            return true;
        }
        return false;
    case YawBehave::SAME_AS_LEAD: {
        float heading_deg;
        if (g2.follow.get_target_heading_deg(heading_deg)) {
            yaw_cd = heading_deg * 100.0f;
            return true;
        }
        return false;
    }
    case YawBehave::DIRECTION_OF_FLIGHT:
        if (Vector2f(velocity_cms.x, velocity_cms.y).length_squared() > DIRECTION_OF_FLIGHT_SPEED_SQ_MIN) {
            yaw_cd = bearing_cd(velocity_cms.x, velocity_cms.y);
            return true;
        }
        return false;
    case YawBehave::NONE:
    default:
        return false;
    }
}

void ModeFollow::run()
{
    if (is_disarmed_or_landed()) {
        make_safe_ground_handling(false);
        return;
    }
    motors->set_desired_spool_state(NV_Motors::DesiredSpoolState::THROTTLE_UNLIMITED);

    // Stays zero when the library has no lead data, which makes the vehicle stop.
    Vector3f velocity;
    bool use_yaw = false;
    float yaw_cd = 0.0f;
    Vector3f to_lead, to_offset_point, lead_velocity;
    if (g2.follow.get_target_dist_and_vel_ned(to_lead, to_offset_point, lead_velocity)) {
        velocity = desired_velocity(to_offset_point, lead_velocity);
        use_yaw = desired_yaw_cd(to_lead, velocity, yaw_cd);
    }

    const uint32_t now = NV_HAL::millis();
    // Zero stands for nothing logged yet. The unsigned difference stays right when millis() wraps.
    const bool log_request = _last_log_ms == 0 || now - _last_log_ms >= LOG_INTERVAL_MS;
    if (log_request) {
        _last_log_ms = now;
    }
    // Called on every flying pass, with or without lead data: it renews the time stamp that
    // Guided's time-out is measured from.
    set_velocity(velocity, use_yaw, yaw_cd, false, 0.0f, false, log_request);
    ModeGuided::run();
}

uint32_t ModeFollow::wp_distance() const
{
    return uint32_t(g2.follow.get_distance_to_target() * 100.0f);
}

int32_t ModeFollow::wp_bearing() const
{
    return int32_t(g2.follow.get_bearing_to_target() * 100.0f);
}

bool ModeFollow::get_wp(Location &destination) const
{
    destination = raviri.current_loc;
    destination.offset_bearing(g2.follow.get_bearing_to_target(), g2.follow.get_distance_to_target());
    return true;
}
