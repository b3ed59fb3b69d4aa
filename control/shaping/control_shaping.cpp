/*
 * Cascades a position error into a velocity target, that into an acceleration target, and moves
 * the caller's acceleration toward it by a bounded jerk step. The shape_pos_* functions feed the
 * shape_vel_* ones, which end in shape_accel or shape_accel_xy, and sqrt_controller supplies the
 * correction at both upper levels. The update_* functions integrate an acceleration into velocity
 * and position. Nothing is kept between calls: the running values live in the caller's references.
 * The rest converts between sticks, lean angles, accelerations and directional limits.
 */
#include "control/shaping/control_shaping.h"

#include "core/internal_error/internal_error.h"

namespace {

constexpr float SQRT1_2 = 0.70710677f;
// The lean-angle conversion of the sticks works with this factor.
constexpr float STICK_RAD_TO_DEG = 57.295776f;
constexpr float ANGLE_MAX_CAP_DEG = 85.0f;
constexpr float ANGLE_LIMIT_MIN_DEG = 10.0f;
constexpr float EXPO_MAX = 0.95f;

inline float sq(float x) { return x * x; }

// The default argument is evaluated at the call, so the error carries the line of the function
// that refused its input.
void invalid_arguments(uint32_t line = __builtin_LINE())
{
    NV::internalerror().error(NV_InternalError::error_t::invalid_arguments, uint16_t(line));
}

// Limits the along-track part of accel (against the unit vector u) to what the
// cross-track part leaves of accel_max, the cross-track part to accel_max/√2 first.
Vector2f limit_along_first(const Vector2f &accel, const Vector2f &u, float accel_max)
{
    float along = u * accel;
    Vector2f cross = accel - u * along;
    if (sq(along) <= cross.length_squared()) {
        Vector2f limited = accel;
        limited.limit_length(accel_max);
        return limited;
    }
    cross.limit_length(accel_max * SQRT1_2);
    // With accel_max 5, a cross part of 3 leaves sqrt(25 - 9) = 4 for the along part. A cross part
    // of 6 is cut to 3.54 first, so at least 3.54 is left for along.
    const float along_max = safe_sqrt(sq(accel_max) - cross.length_squared());
    along = constrain_value(along, -along_max, along_max);
    return cross + u * along;
}

}  // namespace

float sqrt_controller(float error, float p, float second_order_limit, float dt)
{
    float rate;
    if (!is_positive(second_order_limit)) {
        rate = error * p;
    } else if (is_zero(p)) {
        if (is_positive(error)) {
            rate = safe_sqrt(2.0f * second_order_limit * error);
        } else if (is_negative(error)) {
            rate = -safe_sqrt(2.0f * second_order_limit * -error);
        } else {
            rate = 0.0f;
        }
    } else {
        // The linear and square-root parts meet here with equal value and slope. With p = 2 and a
        // limit of 8 this is 2: both give 4 there, while an error of 10 gives sqrt(16 * 9) = 12
        // instead of the linear 20.
        const float linear_dist = second_order_limit / sq(p);
        if (error > linear_dist) {
            rate = safe_sqrt(2.0f * second_order_limit * (error - linear_dist * 0.5f));
        } else if (error < -linear_dist) {
            rate = -safe_sqrt(2.0f * second_order_limit * (-error - linear_dist * 0.5f));
        } else {
            rate = error * p;
        }
    }
    if (is_positive(dt)) {
        // At this rate one step of dt closes the error exactly; an error of 0.1 with dt 0.01
        // allows at most 10.
        const float step_max = std::fabs(error) / dt;
        return constrain_value(rate, -step_max, step_max);
    }
    return rate;
}

Vector2f sqrt_controller(const Vector2f &error, float p, float second_order_limit, float dt)
{
    const float length = error.length();
    if (length < FLT_EPSILON) {
        return Vector2f();
    }
    return error * (sqrt_controller(length, p, second_order_limit, dt) / length);
}

float inv_sqrt_controller(float output, float p, float D_max)
{
    if (is_positive(D_max) && is_zero(p)) {
        // the error has the sign of the output, as in the other regions
        const float error = sq(output) / (2.0f * D_max);
        return output < 0.0f ? -error : error;
    }
    if (!is_positive(D_max)) {
        return is_zero(p) ? 0.0f : output / p;
    }
    // D_max / p is the output at the edge of the linear zone. With p = 2 and D_max = 8 the edge is
    // 4; an output of 12 gives 144 / 16 + 8 / 8 = 10, the error that sqrt_controller turns into
    // 12.
    if (D_max / p > std::fabs(output)) {
        return output / p;
    }
    const float error = sq(output) / (2.0f * D_max) + D_max / (2.0f * sq(p));
    return output < FLT_EPSILON ? -error : error;
}

float stopping_distance(float velocity, float p, float accel_max)
{
    return inv_sqrt_controller(velocity, p, accel_max);
}

void update_vel_accel(float &vel, float accel, float dt, float limit, float vel_error)
{
    float delta = accel * dt;
    // The sign of limit marks the blocked side. Only a step that pushes into it while the error
    // also points there is restricted: with limit 1, vel -1 and a delta of 3, the delta becomes 1
    // and vel stops at 0.
    if (is_positive(delta * limit) && is_positive(vel_error * limit)) {
        // only a change that brings the velocity back toward zero is allowed
        delta = is_negative(vel * limit) ? constrain_value(delta, -std::fabs(vel), std::fabs(vel)) : 0.0f;
    }
    vel += delta;
}

void update_pos_vel_accel(float &pos, float &vel, float accel, float dt, float limit, float pos_error,
                          float vel_error)
{
    // Uses the velocity from before this step, so update_vel_accel has to run after it.
    float delta = vel * dt + accel * 0.5f * sq(dt);
    if (is_positive(delta * limit) && is_positive(pos_error * limit)) {
        delta = 0.0f;
    }
    pos += delta;
    update_vel_accel(vel, accel, dt, limit, vel_error);
}

void update_vel_accel_xy(Vector2f &vel, const Vector2f &accel, float dt, const Vector2f &limit,
                         const Vector2f &vel_error)
{
    Vector2f delta = accel * dt;
    // The dot products take the place of the signs in the one-axis form. A blocked step is dropped
    // whole, including its part across limit, unless vel still points away from limit.
    if (!limit.is_zero() && !delta.is_zero() && is_positive(delta * limit) && is_positive(vel_error * limit) &&
        !is_negative(vel * limit)) {
        delta.zero();
    }
    vel += delta;
}

void update_pos_vel_accel_xy(Vector2f &pos, Vector2f &vel, const Vector2f &accel, float dt, const Vector2f &limit,
                             const Vector2f &pos_error, const Vector2f &vel_error)
{
    Vector2f delta = vel * dt + accel * (0.5f * sq(dt));
    if (limit.length_squared() >= FLT_EPSILON && is_positive(delta * limit) && is_positive(pos_error * limit)) {
        delta.zero();
    }
    pos += delta;
    update_vel_accel_xy(vel, accel, dt, limit, vel_error);
}

void shape_accel(float accel_input, float &accel, float jerk_max, float dt)
{
    if (!is_positive(jerk_max)) {
        invalid_arguments();
        return;
    }
    if (!is_positive(dt)) {
        return;
    }
    const float step = jerk_max * dt;
    accel += constrain_value(accel_input - accel, -step, step);
}

void shape_accel_xy(const Vector2f &accel_input, Vector2f &accel, float jerk_max, float dt)
{
    if (!is_positive(jerk_max)) {
        invalid_arguments();
        return;
    }
    if (!is_positive(dt)) {
        return;
    }
    Vector2f delta = accel_input - accel;
    // Bounds the length of the change, so x and y share one jerk budget.
    delta.limit_length(jerk_max * dt);
    accel += delta;
}

void shape_accel_xy(const Vector3f &accel_input, Vector3f &accel, float jerk_max, float dt)
{
    Vector2f accel_xy(accel.x, accel.y);
    shape_accel_xy(Vector2f(accel_input.x, accel_input.y), accel_xy, jerk_max, dt);
    accel.x = accel_xy.x;
    accel.y = accel_xy.y;
}

void shape_vel_accel(float vel_input, float accel_input, float vel, float &accel, float accel_min, float accel_max,
                     float jerk_max, float dt, bool limit_total_accel)
{
    if (!is_negative(accel_min) || !is_positive(accel_max) || !is_positive(jerk_max)) {
        invalid_arguments();
        return;
    }
    const float vel_error = vel_input - vel;
    // Makes the linear zone end exactly at the acceleration limit: jerk_max 10 and accel_max 5
    // give a gain of 2 and a zone of 10 / 4 = 2.5, where the output is 5. The minus sign keeps the
    // gain positive for a negative accel_min.
    const float KPv = is_positive(vel_error) ? jerk_max / accel_max : -jerk_max / accel_min;
    float accel_target = sqrt_controller(vel_error, KPv, jerk_max, dt);
    accel_target = constrain_value(accel_target, accel_min, accel_max);
    // The feed-forward comes after the clamp, so the sum may pass the limits unless
    // limit_total_accel is set.
    accel_target += accel_input;
    if (limit_total_accel) {
        accel_target = constrain_value(accel_target, accel_min, accel_max);
    }
    shape_accel(accel_target, accel, jerk_max, dt);
}

void shape_vel_accel_xy(const Vector2f &vel_input, const Vector2f &accel_input, const Vector2f &vel,
                        Vector2f &accel, float accel_max, float jerk_max, float dt, bool limit_total_accel)
{
    if (!is_positive(accel_max) || !is_positive(jerk_max)) {
        invalid_arguments();
        return;
    }
    const float KPv = jerk_max / accel_max;
    Vector2f accel_target = sqrt_controller(vel_input - vel, KPv, jerk_max, dt);
    if (!vel_input.is_zero()) {
        accel_target = limit_along_first(accel_target, vel_input.normalized(), accel_max);
    } else {
        accel_target.limit_length(accel_max);
    }
    accel_target += accel_input;
    if (limit_total_accel) {
        accel_target.limit_length(accel_max);
    }
    shape_accel_xy(accel_target, accel, jerk_max, dt);
}

void shape_pos_vel_accel(float pos_input, float vel_input, float accel_input, float pos, float vel, float &accel,
                         float vel_min, float vel_max, float accel_min, float accel_max, float jerk_max, float dt,
                         bool limit_total)
{
    if (is_positive(vel_min) || is_negative(vel_max) || !is_negative(accel_min) || !is_positive(accel_max) ||
        !is_positive(jerk_max)) {
        invalid_arguments();
        return;
    }
    const float pos_error = pos_input - pos;
    // the deceleration that ends the approach
    const float decel = is_positive(pos_error) ? -accel_min : accel_max;
    // Half the gain that the velocity stage derives from the same limit, so the outer loop is the
    // slower one. A positive error is braked by accel_min, hence decel depends on the sign. With
    // jerk_max 10 and decel 5 the gain is 1, the second-order limit 2.5 and the linear zone 2.5.
    const float KP = 0.5f * jerk_max / decel;
    float vel_target = sqrt_controller(pos_error, KP, 0.5f * decel, dt);
    // Both limits at zero leave the correction unlimited.
    if (is_negative(vel_min) || is_positive(vel_max)) {
        vel_target = constrain_value(vel_target, vel_min, vel_max);
    }
    vel_target += vel_input;
    if (limit_total) {
        vel_target = constrain_value(vel_target, vel_min, vel_max);
    }
    shape_vel_accel(vel_target, accel_input, vel, accel, accel_min, accel_max, jerk_max, dt, limit_total);
}

void shape_pos_vel_accel_xy(const Vector2f &pos_input, const Vector2f &vel_input, const Vector2f &accel_input,
                            const Vector2f &pos, const Vector2f &vel, Vector2f &accel, float vel_max,
                            float accel_max, float jerk_max, float dt, bool limit_total)
{
    if (is_negative(vel_max) || !is_positive(accel_max) || !is_positive(jerk_max)) {
        invalid_arguments();
        return;
    }
    const float KP = 0.5f * jerk_max / accel_max;
    Vector2f vel_target = sqrt_controller(pos_input - pos, KP, 0.5f * accel_max, dt);
    if (is_positive(vel_max)) {
        vel_target.limit_length(vel_max);
    }
    vel_target += vel_input;
    if (limit_total) {
        vel_target.limit_length(vel_max);
    }
    shape_vel_accel_xy(vel_target, accel_input, vel, accel, accel_max, jerk_max, dt, limit_total);
}

bool limit_accel_xy(const Vector2f &vel, Vector2f &accel, float accel_max)
{
    // A non-positive accel_max means no limit, so accel is left as it is.
    if (!is_positive(accel_max) || accel.length_squared() <= sq(accel_max)) {
        return false;
    }
    if (vel.is_zero()) {
        accel.limit_length(accel_max);
        return true;
    }
    const Vector2f u = vel.normalized();
    float along = u * accel;
    Vector2f cross = accel - u * along;
    // Unlike in limit_along_first, turning comes before speeding up or braking. With accel_max 5,
    // parts of 8 along and 3 across become 4 and 3; with 6 across they become 0 and 5.
    if (cross.length_squared() > sq(accel_max)) {
        cross *= accel_max / cross.length();
        along = 0.0f;
    } else {
        const float along_max = safe_sqrt(sq(accel_max) - cross.length_squared());
        along = constrain_value(along, -along_max, along_max);
    }
    accel = cross + u * along;
    return true;
}

float kinematic_limit(Vector3f direction, float max_xy, float max_z_pos, float max_z_neg)
{
    if (is_zero(direction.length_squared()) || is_zero(max_xy) || is_zero(max_z_pos) || is_zero(max_z_neg)) {
        return 0.0f;
    }
    max_xy = std::fabs(max_xy);
    max_z_pos = std::fabs(max_z_pos);
    max_z_neg = std::fabs(max_z_neg);

    direction.normalize();
    const float xy_length = Vector2f(direction.x, direction.y).length();
    if (is_zero(xy_length)) {
        return is_positive(direction.z) ? max_z_pos : max_z_neg;
    }
    if (is_zero(direction.z)) {
        return max_xy;
    }
    const float slope = direction.z / xy_length;
    const float max_z = is_positive(slope) ? max_z_pos : max_z_neg;
    // Tells which limit is met first along the direction. With max_xy 5 and a slope of 1, max_z 10
    // gives 5 / 0.707 = 7.07 by the horizontal limit, and max_z 3 gives 3 / 0.707 = 4.24 by the
    // vertical one.
    if (max_z / max_xy > std::fabs(slope)) {
        return max_xy / xy_length;
    }
    return std::fabs(max_z / direction.z);
}

float input_expo(float input, float expo)
{
    input = constrain_value(input, -1.0f, 1.0f);
    // At expo 1 and full stick the divisor would be zero. Below the cap the ends stay at 1 and the
    // middle softens: 0.5 with expo 0.5 gives 0.25 / 0.75 = 0.33.
    if (expo < EXPO_MAX) {
        return (1.0f - expo) * input / (1.0f - expo * std::fabs(input));
    }
    return input;
}

float angle_to_accel(float angle_deg)
{
    return std::tan(radians(angle_deg)) * GRAVITY_MSS;
}

float accel_to_angle(float accel)
{
    return degrees(std::atan(accel / GRAVITY_MSS));
}

void rc_input_to_roll_pitch(float roll_in, float pitch_in, float angle_max, float angle_limit, float &roll_out,
                            float &pitch_out)
{
    angle_max = std::fmin(angle_max, ANGLE_MAX_CAP_DEG);
    // the lean as the tangent of the pitch (x) and roll (y) angles
    Vector2f lean(-std::tan(radians(angle_max * pitch_in)), std::tan(radians(angle_max * roll_in)));
    angle_limit = constrain_value(angle_limit, ANGLE_LIMIT_MIN_DEG, angle_max);
    // The length of the tangent vector is the tangent of the whole lean, so shortening it limits
    // the combined angle and keeps the direction.
    lean.limit_length(std::tan(radians(angle_limit)));
    pitch_out = -std::atan(lean.x) * STICK_RAD_TO_DEG;
    // The cosine corrects roll for the pitch already applied: tangents of size 1 on both axes give
    // a pitch of 45 degrees and a roll of atan(0.707) = 35.3.
    roll_out = std::atan(std::cos(std::atan(lean.x)) * lean.y) * STICK_RAD_TO_DEG;
}
