#include "vehicle/mode_pilot_input.h"

#include <math.h>

#include "core/math/math_util.h"

namespace mode_pilot {

namespace {

constexpr int16_t DEFAULT_THROTTLE_MID = 500;
constexpr int16_t MAX_THROTTLE_MID = THROTTLE_RANGE - 1;
constexpr int16_t MAX_CLIMB_DEAD_ZONE = 400;
// The hover throttle at which the curve is linear, and the hover change that moves its
// expo by one.
constexpr float LINEAR_HOVER = 0.5f;
constexpr float EXPO_PER_HOVER = 0.375f;
constexpr float MIN_EXPO = -0.5f;
constexpr float MAX_EXPO = 1.0f;

}  // namespace

int16_t throttle_curve_mid(int16_t throttle_mid)
{
    if (throttle_mid < 1) {
        return DEFAULT_THROTTLE_MID;
    }
    return throttle_mid > MAX_THROTTLE_MID ? MAX_THROTTLE_MID : throttle_mid;
}

float throttle_curve_expo(float throttle_hover)
{
    return constrain_float(-(throttle_hover - LINEAR_HOVER) / EXPO_PER_HOVER, MIN_EXPO, MAX_EXPO);
}

float throttle_curve(int16_t throttle_control, int16_t throttle_mid, float throttle_hover)
{
    const float in = float(constrain_value<int16_t>(throttle_control, 0, THROTTLE_RANGE));
    const float mid = float(throttle_curve_mid(throttle_mid));
    float linear;
    if (in < mid) {
        linear = in * 0.5f / mid;
    } else {
        linear = 0.5f + (in - mid) * 0.5f / (float(THROTTLE_RANGE) - mid);
    }
    const float expo = throttle_curve_expo(throttle_hover);
    return linear * (1.0f - expo) + expo * linear * linear * linear;
}

Vector2f velocity_from_sticks(float roll_control, float pitch_control, float cos_yaw, float sin_yaw, float vel_max)
{
    // Body frame: forward is negative pitch, right is positive roll.
    const Vector2f stick(-pitch_control / ANGLE_STICK_RANGE, roll_control / ANGLE_STICK_RANGE);
    const float larger = fmaxf(fabsf(stick.x), fabsf(stick.y));
    if (larger < FLT_EPSILON) {
        return Vector2f();
    }
    // The point where the stick's direction leaves the unit square.
    const Vector2f border = stick / larger;
    const Vector2f ne(stick.x * cos_yaw - stick.y * sin_yaw, stick.x * sin_yaw + stick.y * cos_yaw);
    return ne * (vel_max / border.length());
}

int16_t climb_dead_zone(int16_t dead_zone)
{
    return constrain_value<int16_t>(dead_zone, 0, MAX_CLIMB_DEAD_ZONE);
}

float climb_rate_from_throttle(float throttle_control, float throttle_mid, int16_t dead_zone, float speed_up,
                               float speed_dn)
{
    const float throttle = constrain_float(throttle_control, 0.0f, float(THROTTLE_RANGE));
    const float dz = float(climb_dead_zone(dead_zone));
    const float bottom = throttle_mid - dz;
    const float top = throttle_mid + dz;
    // The throttle is within 0..1000, so neither branch is taken with a zero divisor.
    if (throttle < bottom) {
        return speed_dn * (throttle - bottom) / bottom;
    }
    if (throttle > top) {
        return speed_up * (throttle - top) / (float(THROTTLE_RANGE) - top);
    }
    return 0.0f;
}

AltHoldDecision alt_hold_state(const AltHoldInputs &in)
{
    using Desired = NV_Motors::DesiredSpoolState;
    using Spool = NV_Motors::SpoolState;
    if (!in.armed) {
        AltHoldState state = AltHoldState::LandedReady;
        if (in.spool_state == Spool::SHUT_DOWN) {
            state = AltHoldState::MotorsStopped;
        } else if (in.spool_state == Spool::GROUND_IDLE) {
            state = AltHoldState::LandedIdle;
        }
        return {state, true, Desired::SHUT_DOWN};
    }
    if (in.taking_off) {
        // A takeoff asked from the ground station can start while the motors wait at
        // ground idle: without the full range the takeoff ramp would declare the vehicle
        // airborne while it sits on the ground.
        return {AltHoldState::TakingOff, true, Desired::THROTTLE_UNLIMITED};
    }
    if (in.auto_armed && !in.land_complete) {
        return {AltHoldState::Flying, true, Desired::THROTTLE_UNLIMITED};
    }
    const bool idle = in.target_climb_rate < 0.0f && !in.using_interlock;
    const AltHoldState state =
        in.spool_state == Spool::GROUND_IDLE ? AltHoldState::LandedIdle : AltHoldState::LandedReady;
    return {state, true, idle ? Desired::GROUND_IDLE : Desired::THROTTLE_UNLIMITED};
}

}  // namespace mode_pilot
