/*
 * Turns a requested velocity into one that respects the geofence limits, in centimetres per
 * second. adjust_velocity drives the work: the fence pass hands one horizontal velocity through
 * the home circle, the stored polygons, the inclusion circles and the exclusion circles in turn,
 * so a later stage sees what an earlier one left, and then limits the climb. Back-away pushes
 * travel apart from that velocity, folded per quadrant, and are merged in afterwards, followed by
 * the acceleration limit and the log record. Limiter and logger share timestamps kept between
 * calls, so the limiter must run before the time of the last change is updated.
 */
#include "control/avoidance/avoidance.h"

#include <math.h>

#include "board/hal/system.h"
#include "control/avoidance/avoidance_log_structure.h"
#include "control/fence/fence.h"
#include "control/shaping/control_shaping.h"
#include "core/logger/logger.h"
#include "core/math/polygon.h"
#include "estimation/ahrs/ahrs.h"

// Null until an SK_Avoid is constructed, so callers of the accessor have to check it.
SK_Avoid *SK_Avoid::_singleton;

namespace {

// Fence avoidance uses no more than this acceleration, cm/s^2.
constexpr float ACCEL_MAX_CMSS = 100.0f;
// Extra look-ahead of the stop behaviour, cm.
constexpr float STOP_LOOK_AHEAD_CM = 2.0f;
// Backing away uses this share of the acceleration.
constexpr float BACKUP_ACCEL_SCALE = 0.4f;
// After a longer gap than this since the last changed velocity, limit_accel forgets its stored
// velocity and starts again from the requested one.
constexpr uint32_t ACCEL_RESET_MS = 200;
// Avoidance still counts as active in the log for this long after the last changed velocity, which
// bridges short gaps.
constexpr uint32_t LOG_WINDOW_MS = 500;
// Records of active avoidance are spaced by more than this, however fast the control loop runs.
constexpr uint32_t LOG_INTERVAL_MS = 100;


// Where the vehicle stops, relative to it, flying at `desired` with `look_ahead` more.
Vector2f stopping_offset_of(const Vector2f &desired, float stopping_distance, float look_ahead)
{
    const float speed = desired.length();
    // Scales the velocity to the wanted length, keeping its direction: (30, 40) has length 50, so
    // a stopping distance of 25 with no look-ahead gives (15, 20). A zero velocity has no
    // direction and would divide by zero, hence the zero offset.
    return is_positive(speed) ? desired * ((look_ahead + stopping_distance) / speed) : Vector2f();
}

}  // namespace

// Rows in m/s and m/s^2 are multiplied by 100 where they are read, because the calculations run in
// cm: a back-away speed of 0.75 becomes 75 cm/s.
PARAM_TABLES_BEGIN
const NV_Param::GroupInfo SK_Avoid::var_info[] = {
    // 1: avoid the fences; 2: obstacle avoidance switch; 0 turns everything off.
    PARAM_ROW_FLAGS("ENABLE", 1, SK_Avoid, _enabled, 3, NV_Param::FLAG_ENABLE),
    // Lean limit of obstacle avoidance, centidegrees.
    PARAM_ROW("ANGLE_MAX", 2, SK_Avoid, _angle_max, 1000),
    // Obstacle distance to start avoiding, m (no obstacle sensor here).
    PARAM_ROW("DIST_MAX", 3, SK_Avoid, _dist_max, 5.0f),
    // Obstacle margin, m (no obstacle sensor here; the fences use FENCE_MARGIN).
    PARAM_ROW("MARGIN", 4, SK_Avoid, _margin, 2.0f),
    // 0 slides along a fence, 1 stops at it.
    PARAM_ROW("BEHAVE", 5, SK_Avoid, _behavior, 0),
    // Largest horizontal back-away speed, m/s; 0: no backing away.
    PARAM_ROW("BACKUP_SPD", 6, SK_Avoid, _backup_speed_max, 0.75f),
    // Below this rangefinder height, m, obstacle avoidance is off.
    PARAM_ROW("ALT_MIN", 7, SK_Avoid, _alt_min, 0.0f),
    // Largest change rate of the adjusted velocity, m/s^2; 0: no limit.
    PARAM_ROW("ACCEL_MAX", 8, SK_Avoid, _accel_max, 3.0f),
    // Back-away dead zone (no obstacle sensor here).
    PARAM_ROW("BACKUP_DZ", 9, SK_Avoid, _backup_deadzone, 0.1f),
    // Largest vertical back-away speed, m/s; 0: no backing away.
    PARAM_ROW("BACKZ_SPD", 10, SK_Avoid, _backup_speed_z_max, 0.75f),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

SK_Avoid::SK_Avoid()
{
    _singleton = this;
    NV_Param::setup_object_defaults(this, var_info);
}

// A zero component counts as positive, so that a back-away vector along an axis lands
// in a quadrant too: dropping it would leave a vehicle inside the margin of an
// axis-aligned edge stopped there instead of pushed out.
void SK_Avoid::Quadrants::add(const Vector2f &v)
{
    if (v.is_zero()) {
        return;
    }
    const bool east = !is_negative(v.y);
    const bool north = !is_negative(v.x);
    // North is +x and east is +y, giving north-east 0, south-east 1, south-west 2 and north-west
    // 3. Each slot keeps the largest push per axis: (-30, 10) and (-20, 40) both fall in slot 1
    // and leave (-30, 40), not (-50, 50). Pushes in opposite quadrants cancel when sum() adds the
    // slots.
    Vector2f &acc = q[north ? (east ? 0 : 3) : (east ? 1 : 2)];
    acc.x = north ? fmaxf(acc.x, v.x) : fminf(acc.x, v.x);
    acc.y = east ? fmaxf(acc.y, v.y) : fminf(acc.y, v.y);
}

void SK_Avoid::Quadrants::add(const Vector3f &v)
{
    add(Vector2f(v.x, v.y));
    // Up and down are held apart for the same reason as the quadrants: the strongest push each way
    // survives, and the two are added later.
    if (is_positive(v.z)) {
        up = fmaxf(up, v.z);
    } else if (is_negative(v.z)) {
        down = fminf(down, v.z);
    }
}

// Works on the velocity in place. The fences reduce it first, then the back-away push is merged,
// and last the change is rate limited, so that the limit also covers the jump a back-away would
// cause.
void SK_Avoid::adjust_velocity(Vector3f &desired_vel_cms, bool &backing_up, float kP, float accel_cmss, float kP_z,
                               float accel_cmss_z, float dt)
{
    if (_enabled.get() == 0) {
        return;
    }
    // Kept untouched as the reference for three later uses: restarting the rate limiter, detecting
    // whether anything changed, and logging.
    const Vector3f original = desired_vel_cms;
    // The obstacle contribution (switch, ENABLE bit 1 and low-altitude flag) would be
    // folded in first; with no obstacle sensor it is zero.
    Quadrants quads;
    Vector3f backup_fence;
    adjust_velocity_fence(kP, accel_cmss, desired_vel_cms, backup_fence, kP_z, accel_cmss_z, dt);
    quads.add(backup_fence);

    Vector2f backup_xy = quads.sum();
    const float max_back_xy = _backup_speed_max.get() * 100.0f;
    if (!backup_xy.is_zero() && is_positive(max_back_xy)) {
        backing_up = true;
        // Caps the length of the combined push, not each axis, so its direction is kept.
        backup_xy.limit_length(max_back_xy);
        for (int axis = 0; axis < 2; axis++) {
            const float b = axis == 0 ? backup_xy.x : backup_xy.y;
            float &d = axis == 0 ? desired_vel_cms.x : desired_vel_cms.y;
            if (is_negative(b)) {
                // The push acts as a floor on the speed away from the fence and is not added to
                // the request. With a push of -30, a request of 50 becomes -30, while a request of
                // -80 already leaves faster and stays.
                d = fminf(d, b);
            } else if (is_positive(b)) {
                d = fmaxf(d, b);
            }
        }
    }
    float backup_z = quads.up + quads.down;
    const float max_back_z = _backup_speed_z_max.get() * 100.0f;
    if (!is_zero(backup_z) && is_positive(max_back_z)) {
        backing_up = true;
        backup_z = constrain_float(backup_z, -max_back_z, max_back_z);
        // Same rule as for the horizontal axes: a request that already moves away faster than the
        // push is kept.
        desired_vel_cms.z = is_negative(backup_z) ? fminf(desired_vel_cms.z, backup_z) : fmaxf(desired_vel_cms.z, backup_z);
    }
    // Must come before the timestamp below is refreshed, since limit_accel uses the age of that
    // timestamp to decide whether its stored velocity is still current.
    limit_accel(original, desired_vel_cms, dt);
    if (desired_vel_cms != original) {
        _last_limit_time_ms = NV_HAL::millis();
    }
    log(original, desired_vel_cms, backing_up);
}

// Moves from the previous adjusted velocity towards the new one by at most ACCEL_MAX * dt. With 3
// m/s^2 and dt 0.01 s a step is 3 cm/s, so going from 200 to 0 cm/s yields 197 first. It does
// nothing when the fences changed nothing, when the limit is 0 or when dt is not positive, which
// also protects the division.
void SK_Avoid::limit_accel(const Vector3f &original_vel, Vector3f &modified_vel, float dt)
{
    if (original_vel == modified_vel || is_zero(_accel_max.get()) || !is_positive(dt)) {
        return;
    }
    if (NV_HAL::millis() - _last_limit_time_ms > ACCEL_RESET_MS) {
        // A stored velocity from an earlier avoidance would make the vehicle start from a speed it
        // no longer has, so the request becomes the starting point.
        _prev_avoid_vel = original_vel;
    }
    const float max_accel = _accel_max.get() * 100.0f;
    const Vector3f accel = (modified_vel - _prev_avoid_vel) / dt;
    if (accel.length() > max_accel) {
        modified_vel = _prev_avoid_vel + accel.normalized() * (max_accel * dt);
    }
    // Stores the limited result, not the target, so that successive calls walk towards the target
    // step by step.
    _prev_avoid_vel = modified_vel;
}

// Writes spaced records with state 1 while avoidance is active, then a single closing record with
// state 0. A _last_log_ms of 0 marks that the closing record has been written, which keeps idle
// calls silent.
void SK_Avoid::log(const Vector3f &desired, const Vector3f &modified, bool backing_up)
{
    const uint32_t now = NV_HAL::millis();
    uint8_t state;
    // Unsigned subtraction keeps the elapsed time right when the millisecond counter wraps.
    if (now - _last_limit_time_ms < LOG_WINDOW_MS) {
        if (now - _last_log_ms <= LOG_INTERVAL_MS) {
            return;
        }
        _last_log_ms = now;
        state = 1;
    } else if (_last_log_ms != 0) {
        _last_log_ms = 0;
        state = 0;
    } else {
        return;
    }
    NV_Logger *logger = NV::logger();
    if (logger == nullptr) {
        return;
    }
    // The initialisers are positional, so their order has to match the fields of log_SimpleAvoid.
    // Velocities are converted from cm/s to m/s.
    const log_SimpleAvoid pkt = {
        LOG_PACKET_HEADER_INIT(LOG_SIMPLE_AVOID_MSG),
        NV_HAL::micros64(),
        state,
        desired.x * 0.01f,
        desired.y * 0.01f,
        desired.z * 0.01f,
        modified.x * 0.01f,
        modified.y * 0.01f,
        modified.z * 0.01f,
        uint8_t(backing_up ? 1 : 0),
    };
    logger->WriteBlock(&pkt, sizeof(pkt));
}

void SK_Avoid::adjust_velocity_fence(float kP, float accel_cmss, Vector3f &desired_vel_cms, Vector3f &backup_vel,
                                     float kP_z, float accel_cmss_z, float dt)
{
    // Caps only the horizontal acceleration. The vertical one is passed on as given, and
    // adjust_velocity_z applies the same cap itself because it can also be called directly.
    accel_cmss = fminf(accel_cmss, ACCEL_MAX_CMSS);
    Vector2f desired_xy(desired_vel_cms.x, desired_vel_cms.y);
    Quadrants quads;
    if (_enabled.get() & ENABLE_FENCE) {
        // The four stages share desired_xy, so their reductions accumulate, while their pushes
        // collect in quads and do not alter the velocity that the next stage tests.
        adjust_velocity_circle_fence(kP, accel_cmss, desired_xy, quads, dt);
        adjust_velocity_inclusion_and_exclusion_polygons(kP, accel_cmss, desired_xy, quads, dt);
        adjust_velocity_inclusion_circles(kP, accel_cmss, desired_xy, quads, dt);
        adjust_velocity_exclusion_circles(kP, accel_cmss, desired_xy, quads, dt);
    }
    desired_vel_cms.x = desired_xy.x;
    desired_vel_cms.y = desired_xy.y;
    float backup_z = 0.0f;
    adjust_velocity_z(kP_z, accel_cmss_z, desired_vel_cms.z, backup_z, dt);
    const Vector2f sum = quads.sum();
    backup_vel = Vector3f(sum.x, sum.y, backup_z);
}

// Models braking as linear at low speed and as constant deceleration above a / kP. With kP 1 and
// 100 cm/s^2 the switch is at 100 cm/s: 50 cm/s needs 50 cm, and 200 cm/s needs 50 + 200 = 250 cm.
// Both formulas give 100 cm at the switch, so there is no jump. Without a positive kP only v^2 /
// 2a remains, and a zero speed or a non-positive acceleration gives 0.
float SK_Avoid::get_stopping_distance(float kP, float accel_cmss, float speed_cms) const
{
    if (accel_cmss <= 0.0f || is_zero(speed_cms)) {
        return 0.0f;
    }
    if (kP <= 0.0f) {
        return speed_cms * speed_cms / (2.0f * accel_cmss);
    }
    if (speed_cms < accel_cmss / kP) {
        return speed_cms / kP;
    }
    return accel_cmss / (2.0f * kP * kP) + speed_cms * speed_cms / (2.0f * accel_cmss);
}

float SK_Avoid::get_max_speed(float kP, float accel_cmss, float distance_cm, float dt) const
{
    if (is_zero(kP)) {
        // With no position gain this is plain constant deceleration: 50 cm at 100 cm/s^2 allows
        // 100 cm/s.
        return safe_sqrt(2.0f * distance_cm * accel_cmss);
    }
    return sqrt_controller(distance_cm, kP, accel_cmss, dt);
}

void SK_Avoid::limit_velocity_2D(float kP, float accel_cmss, Vector2f &desired_vel_cms, const Vector2f &limit_direction,
                                 float limit_distance_cm, float dt) const
{
    const float max_speed = get_max_speed(kP, accel_cmss, limit_distance_cm, dt);
    // The product is a dot product, the speed towards the limit, which is why the direction must
    // have unit length. Only that component is cut: (80, 60) along (1, 0) with 30 allowed becomes
    // (30, 60), which is what makes the vehicle slide.
    const float speed = desired_vel_cms * limit_direction;
    if (speed > max_speed) {
        desired_vel_cms += limit_direction * (max_speed - speed);
    }
}

// `limit_direction` points at the fence and may have any length; the push goes the opposite way.
// Its speed is the one allowed for the distance still to back out, at the reduced acceleration, so
// it fades as the margin is regained.
void SK_Avoid::calc_backup_velocity_2D(float kP, float accel_cmss, Quadrants &quads, float back_distance_cm,
                                       Vector2f limit_direction, float dt) const
{
    if (limit_direction.is_zero()) {
        return;
    }
    const float speed = get_max_speed(kP, BACKUP_ACCEL_SCALE * accel_cmss, fabsf(back_distance_cm), dt);
    quads.add(limit_direction.normalized() * -speed);
}

// With the vehicle at `position` from a circle's centre and heading for
// position + stopping_offset: slide onto the circle of `radius`, or stop at it; `stopped`
// when the vehicle is at the circle and not heading inwards.
void SK_Avoid::limit_inside_circle(float kP, float accel_cmss, Vector2f &desired_vel_cms, const Vector2f &position,
                                   const Vector2f &stopping_offset, float radius, float dt, bool &stopped) const
{
    const float speed = desired_vel_cms.length();
    if (!is_positive(speed)) {
        return;
    }
    const Vector2f stopping_point = position + stopping_offset;
    if (behaviour() == Behaviour::SLIDE) {
        const float stop_distance = stopping_point.length();
        if (stop_distance > radius && !stopping_point.is_zero()) {
            // Pulls the stopping point back radially onto the circle and aims there. With radius
            // 500, position (300, 0) and stopping point (600, 800), the pulled point is (300, 400)
            // and the target (0, 400), so the velocity turns due east. The speed never exceeds the
            // requested one.
            const Vector2f target = stopping_point * (radius / stop_distance) - position;
            const float target_length = target.length();
            if (is_positive(target_length)) {
                desired_vel_cms = target * (fminf(speed, get_max_speed(kP, accel_cmss, target_length, dt)) / target_length);
            }
        }
        return;
    }
    const float distance = position.length();
    if (distance < radius) {
        Vector2f crossing;
        if (Vector2f::circle_segment_intersection(position, stopping_point, Vector2f(), radius, crossing)) {
            const float max_speed = get_max_speed(kP, accel_cmss, (crossing - position).length(), dt);
            if (max_speed < speed) {
                // Scales the whole vector, so the vehicle slows on its own course and does not
                // turn.
                desired_vel_cms *= fmaxf(max_speed, 0.0f) / speed;
            }
        }
    } else if (stopping_point.length() >= distance) {
        // At or beyond the circle a stopping point no nearer the centre means the motion does not
        // lead back in. Motion that does lead back in passes unchanged.
        desired_vel_cms.zero();
        stopped = true;
    }
}

void SK_Avoid::adjust_velocity_circle_fence(float kP, float accel_cmss, Vector2f &desired_vel_cms, Quadrants &quads,
                                            float dt)
{
    const SK_Fence *fence = NV::fence();
    const NV_AHRS *ahrs = NV_AHRS::get_singleton();
    Vector2f position;
    // The circle is centred on home, so the position has to be relative to home, unlike the stored
    // shapes, which use the origin. A breached fence is left alone here, and a zero request
    // returns before any back-away push is made.
    if (fence == nullptr || ahrs == nullptr || !(fence->get_enabled_fences() & SK_Fence::FENCE_TYPE_CIRCLE) ||
        (fence->get_breaches() & SK_Fence::FENCE_TYPE_CIRCLE) || desired_vel_cms.is_zero() ||
        !ahrs->get_relative_position_NE_home(position)) {
        return;
    }
    position *= 100.0f;
    const float radius = fence->get_radius() * 100.0f;
    const float margin = fence->get_margin() * 100.0f;
    const float distance = position.length();
    if (radius < margin || distance > radius) {
        return;
    }
    if (is_negative(radius - distance - margin)) {
        // The position vector points outwards from home, so the push points home. With a margin of
        // 200 cm and 50 cm left to the fence, the distance to back away is 150 cm.
        calc_backup_velocity_2D(kP, accel_cmss, quads, margin - (radius - distance), position, dt);
    }
    const float stopping = get_stopping_distance(kP, accel_cmss, desired_vel_cms.length());
    // Stopping needs the fence in view before the stopping point reaches it, hence the extra
    // length. Sliding tests the bare stopping point.
    const float look_ahead = behaviour() == Behaviour::STOP ? margin + STOP_LOOK_AHEAD_CM : 0.0f;
    bool stopped = false;
    limit_inside_circle(kP, accel_cmss, desired_vel_cms, position,
                        stopping_offset_of(desired_vel_cms, stopping, look_ahead), radius - margin, dt, stopped);
}

void SK_Avoid::adjust_velocity_inclusion_and_exclusion_polygons(float kP, float accel_cmss, Vector2f &desired_vel_cms,
                                                                Quadrants &quads, float dt)
{
    SK_Fence *fence = NV::fence();
    if (fence == nullptr || !(fence->get_enabled_fences() & SK_Fence::FENCE_TYPE_POLYGON)) {
        return;
    }
    const SK_PolyFence_loader &store = fence->polyfence();
    // Handed on in metres; adjust_velocity_polygon converts it to cm.
    const float margin = fence->get_margin();
    for (uint8_t i = 0; i < store.get_inclusion_polygon_count(); i++) {
        uint16_t n = 0;
        const Vector2f *boundary = store.get_inclusion_polygon(i, n);
        adjust_velocity_polygon(kP, accel_cmss, desired_vel_cms, quads, boundary, n, margin, dt, true);
    }
    for (uint8_t i = 0; i < store.get_exclusion_polygon_count(); i++) {
        uint16_t n = 0;
        const Vector2f *boundary = store.get_exclusion_polygon(i, n);
        adjust_velocity_polygon(kP, accel_cmss, desired_vel_cms, quads, boundary, n, margin, dt, false);
    }
}

// Goes over the edges with a working copy of the velocity and its own push accumulator. An early
// return therefore leaves both the caller's velocity and its quadrants as they were.
void SK_Avoid::adjust_velocity_polygon(float kP, float accel_cmss, Vector2f &desired_vel_cms, Quadrants &quads,
                                       const Vector2f *boundary, uint16_t num_points, float margin_m, float dt,
                                       bool stay_inside)
{
    const NV_AHRS *ahrs = NV_AHRS::get_singleton();
    Vector2f position;
    if (boundary == nullptr || num_points == 0 || ahrs == nullptr ||
        !ahrs->get_relative_position_NE_origin(position)) {
        return;
    }
    position *= 100.0f;
    // The polygon applies only from its permitted side: an inclusion polygon with the vehicle
    // outside and an exclusion polygon with the vehicle inside are both skipped.
    if (!Polygon_outside(position, boundary, num_points) != stay_inside) {
        return;
    }
    const float margin = fmaxf(margin_m * 100.0f, 0.0f);
    const bool moving = !desired_vel_cms.is_zero();
    const Vector2f look_ahead =
        position + stopping_offset_of(desired_vel_cms, get_stopping_distance(kP, accel_cmss, desired_vel_cms.length()),
                                      margin + STOP_LOOK_AHEAD_CM);
    Vector2f safe_vel = desired_vel_cms;
    Quadrants local;
    for (uint16_t i = 0; i < num_points; i++) {
        const Vector2f &start = boundary[i];
        // The last point joins back to the first, so the boundary need not repeat its starting
        // point.
        const Vector2f &end = boundary[i + 1 == num_points ? 0 : i + 1];
        const Vector2f limit = Vector2f::closest_point(position, start, end) - position;
        const float distance = limit.length();
        // Checked before the test for motion, so a vehicle with a zero request is still pushed out
        // of the margin. At 150 cm from an edge with a margin of 200 cm it has 50 cm to back away.
        if (is_negative(distance - margin)) {
            calc_backup_velocity_2D(kP, accel_cmss, local, margin - distance, limit, dt);
        }
        if (!moving) {
            continue;
        }
        if (behaviour() == Behaviour::SLIDE) {
            if (!is_positive(distance)) {
                return;  // on the edge: no direction to limit in
            }
            // Limits the approach to the nearest point of the edge. Inside the margin the distance
            // left is clamped to 0, and motion along the edge is kept.
            limit_velocity_2D(kP, accel_cmss, safe_vel, limit / distance, fmaxf(distance - margin, 0.0f), dt);
            continue;
        }
        Vector2f crossing;
        // When stopping, an edge matters only if the path up to the look-ahead point crosses it,
        // so an edge beside the course does not slow the vehicle.
        if (Vector2f::segment_intersection(position, look_ahead, start, end, crossing)) {
            const Vector2f to_crossing = crossing - position;
            const float length = to_crossing.length();
            if (!is_positive(length)) {
                return;
            }
            // The margin is already used up along the course, so nothing may remain of the
            // velocity.
            if (margin >= length) {
                safe_vel.zero();
            } else {
                limit_velocity_2D(kP, accel_cmss, safe_vel, to_crossing / length, fmaxf(length - margin, 0.0f), dt);
            }
        }
    }
    desired_vel_cms = safe_vel;
    // Only the folded result of this polygon is passed on, so its edges count as one push beside
    // those of the other fences.
    quads.add(local.sum());
}

const SK_Fence *SK_Avoid::fence_with_circles(bool inclusion, Vector2f &position_cm) const
{
    const SK_Fence *fence = NV::fence();
    const NV_AHRS *ahrs = NV_AHRS::get_singleton();
    // Stored circles are switched by the polygon fence bit; they have no bit of their own here.
    if (fence == nullptr || ahrs == nullptr || !(fence->get_enabled_fences() & SK_Fence::FENCE_TYPE_POLYGON) ||
        !ahrs->get_relative_position_NE_origin(position_cm)) {
        return nullptr;
    }
    const SK_PolyFence_loader &store = fence->polyfence();
    if ((inclusion ? store.get_inclusion_circle_count() : store.get_exclusion_circle_count()) == 0) {
        return nullptr;
    }
    // Converted only on success, so a caller that gets null must not use the position.
    position_cm *= 100.0f;
    return fence;
}

void SK_Avoid::adjust_velocity_inclusion_circles(float kP, float accel_cmss, Vector2f &desired_vel_cms, Quadrants &quads,
                                                 float dt)
{
    Vector2f position;
    const SK_Fence *fence = fence_with_circles(true, position);
    if (fence == nullptr) {
        return;
    }
    const SK_PolyFence_loader &store = fence->polyfence();
    const float margin = fence->get_margin() * 100.0f;
    const float stopping = get_stopping_distance(kP, accel_cmss, desired_vel_cms.length());
    // Computed once from the velocity on entry and shared by the circles in the loop, even after
    // one of them has reduced the velocity.
    const Vector2f offset = stopping_offset_of(desired_vel_cms, stopping,
                                               behaviour() == Behaviour::STOP ? margin + STOP_LOOK_AHEAD_CM : 0.0f);
    Quadrants local;
    for (uint8_t i = 0; i < store.get_inclusion_circle_count(); i++) {
        Vector2f centre;
        float radius_m;
        if (!store.get_inclusion_circle(i, centre, radius_m)) {
            continue;
        }
        // Centres are in cm from the origin while radii arrive in metres, hence the conversion of
        // the radius alone.
        const Vector2f relative = position - centre;
        const float radius = radius_m * 100.0f;
        if (relative.length_squared() > radius * radius) {
            continue;  // only the circles the vehicle is in
        }
        const float limit = radius - margin;
        if (is_negative(limit)) {
            return;
        }
        const float distance = relative.length();
        if (is_negative(limit - distance)) {
            // With radius 1000, margin 200 and distance 900 the limit is 800, leaving 100 cm to
            // back away towards the centre.
            calc_backup_velocity_2D(kP, accel_cmss, local, distance - limit, relative, dt);
        }
        bool stopped = false;
        limit_inside_circle(kP, accel_cmss, desired_vel_cms, relative, offset, limit, dt, stopped);
        // The velocity is already zero, so further circles could not reduce it.
        if (stopped) {
            break;
        }
    }
    quads.add(local.sum());
}

void SK_Avoid::adjust_velocity_exclusion_circles(float kP, float accel_cmss, Vector2f &desired_vel_cms, Quadrants &quads,
                                                 float dt)
{
    Vector2f position;
    const SK_Fence *fence = fence_with_circles(false, position);
    if (fence == nullptr) {
        return;
    }
    const SK_PolyFence_loader &store = fence->polyfence();
    const float margin = fence->get_margin() * 100.0f;
    const float speed = desired_vel_cms.length();
    const Vector2f offset =
        stopping_offset_of(desired_vel_cms, get_stopping_distance(kP, accel_cmss, speed), margin + STOP_LOOK_AHEAD_CM);
    Quadrants local;
    for (uint8_t i = 0; i < store.get_exclusion_circle_count(); i++) {
        Vector2f centre;
        float radius_m;
        if (!store.get_exclusion_circle(i, centre, radius_m)) {
            continue;
        }
        const float radius = radius_m * 100.0f;
        if (radius < margin) {
            return;
        }
        if ((position - centre).length_squared() < radius * radius) {
            continue;  // inside it already: nothing to keep out of
        }
        // Points at the centre, so the push made from it leads away from the circle. With radius
        // 500, margin 200 and distance 600 the vehicle is 100 cm from the circle and has 100 cm to
        // back away.
        const Vector2f direction = centre - position;
        const float distance = direction.length();
        if (is_negative(distance - radius - margin)) {
            calc_backup_velocity_2D(kP, accel_cmss, local, margin - (distance - radius), direction, dt);
        }
        if (behaviour() == Behaviour::SLIDE) {
            // Outside the circle only the speed towards the centre is limited, which lets the
            // vehicle pass around it. The test also keeps the division by distance valid.
            if (!direction.is_zero() && is_positive(distance - radius)) {
                limit_velocity_2D(kP, accel_cmss, desired_vel_cms, direction / distance,
                                  fmaxf(distance - radius - margin, 0.0f), dt);
            }
            continue;
        }
        if (distance >= radius + margin) {
            Vector2f crossing;
            if (is_positive(speed) &&
                Vector2f::circle_segment_intersection(position, position + offset, centre, radius + margin, crossing)) {
                const float max_speed = get_max_speed(kP, accel_cmss, (crossing - position).length(), dt);
                if (max_speed < speed) {
                    desired_vel_cms *= fmaxf(max_speed, 0.0f) / speed;
                }
            }
        } else if ((position + offset - centre).length() <= distance) {
            desired_vel_cms.zero();
            break;
        }
    }
    quads.add(local.sum());
}

// Limits climbs by the height left below the ceiling. Zero or downward rates return at once with
// `backup_speed` untouched, so the caller must initialise it.
void SK_Avoid::adjust_velocity_z(float kP, float accel_cmss, float &climb_rate_cms, float &backup_speed, float dt)
{
    if (_enabled.get() == 0 || climb_rate_cms <= 0.0f) {
        return;
    }
    accel_cmss = fminf(accel_cmss, ACCEL_MAX_CMSS);
    const NV_AHRS *ahrs = NV_AHRS::get_singleton();
    if (ahrs == nullptr) {
        return;
    }
    bool limited = false;
    float alt_diff = 0.0f;
    const SK_Fence *fence = NV::fence();
    if ((_enabled.get() & ENABLE_FENCE) && fence != nullptr &&
        (fence->get_enabled_fences() & SK_Fence::FENCE_TYPE_ALT_MAX)) {
        float down;
        ahrs->get_relative_position_D_home(down);
        // The down position is negative above home, so adding it subtracts the height.
        alt_diff = fence->get_safe_alt_max() - fence->get_margin() + down;
        limited = true;
    }
    float limit;
    float down_origin;
    if (ahrs->get_hgt_ctrl_limit(limit) && ahrs->get_relative_position_D_origin(down_origin)) {
        const float diff = limit + down_origin;
        // The lower of the two ceilings decides. With a height limit of 50 m and a down position
        // of -47 m, 3 m are left.
        if (!limited || diff < alt_diff) {
            alt_diff = diff;
            limited = true;
        }
    }
    if (!limited) {
        return;
    }
    if (alt_diff > 0.0f) {
        climb_rate_cms = fminf(climb_rate_cms, get_max_speed(kP, accel_cmss, alt_diff * 100.0f, dt));
        return;
    }
    // At or above the ceiling no climb is left, and the push is negative, meaning down, at a speed
    // that grows with the excess height.
    climb_rate_cms = 0.0f;
    const float max_back_z = _backup_speed_z_max.get() * 100.0f;
    if (is_positive(max_back_z)) {
        // Capped here as well as in adjust_velocity, because direct callers receive this value
        // unprocessed.
        backup_speed = -fminf(get_max_speed(kP, accel_cmss, -alt_diff * 100.0f, dt), max_back_z);
    }
}

// Acts only while both obstacle switches are on. It shortens the combined lean to `angle_max` and
// keeps its direction: (3000, 4000) with a limit of 2500 becomes (1500, 2000). _angle_max serves
// only as an on/off condition here.
void SK_Avoid::adjust_roll_pitch(float &roll, float &pitch, float angle_max) const
{
    if (!_proximity_enabled || !(_enabled.get() & ENABLE_PROXIMITY) || _angle_max.get() <= 0 || angle_max <= 0.0f) {
        return;
    }
    Vector2f lean(roll, pitch);
    if (lean.limit_length(angle_max)) {
        roll = lean.x;
        pitch = lean.y;
    }
}

namespace NV {
// Returns null before the object has been constructed.
SK_Avoid *sk_avoid() { return SK_Avoid::get_singleton(); }
}  // namespace NV
