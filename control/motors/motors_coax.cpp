#include "control/motors/motors_coax.h"

#include <math.h>

#include "core/math/math_util.h"

namespace {

constexpr uint8_t MAV_TYPE_COAXIAL = 3;

}  // namespace

NV_MotorsCoax::NV_MotorsCoax(uint16_t speed_hz) : NV_MotorsFlaps(speed_hz, MOTOR_FRAME_COAX, MAV_TYPE_COAXIAL) {}

void NV_MotorsCoax::set_frame_class_and_type(motor_frame_class frame_class, motor_frame_type)
{
    _initialised_ok = frame_class == MOTOR_FRAME_COAX;
}

void NV_MotorsCoax::output_armed_stabilizing()
{
    const float gain = thr_lin.get_compensation_gain();
    const float roll_thrust = (_roll_in + _roll_in_ff) * gain;
    const float pitch_thrust = (_pitch_in + _pitch_in_ff) * gain;
    float yaw_thrust = (_yaw_in + _yaw_in_ff) * gain;
    float throttle_thrust = get_throttle() * gain;
    const float throttle_avg_max = constrain_throttle_thrust(throttle_thrust, gain);

    // Roll and pitch first, keeping half the yaw headroom; yaw from both motors.
    const float rp_max = fmaxf(fabsf(roll_thrust), fabsf(pitch_thrust));
    float rp_scale = 1.0f;
    if (!is_zero(rp_max)) {
        const float headroom = float(_yaw_headroom.get()) * 0.5f * 0.001f;
        rp_scale = constrain_float((1.0f - fminf(fabsf(yaw_thrust), headroom)) / rp_max, 0.0f, 1.0f);
        if (rp_scale < 1.0f) {
            limit.roll = true;
            limit.pitch = true;
        }
    }
    const float yaw_allowed = 2.0f * (1.0f - rp_scale * rp_max);
    if (fabsf(yaw_thrust) > yaw_allowed) {
        yaw_thrust = constrain_float(yaw_thrust, -yaw_allowed, yaw_allowed);
        limit.yaw = true;
    }

    const float rpy_min = fmaxf(rp_scale * rp_max, fabsf(yaw_thrust));
    float throttle_adj = throttle_thrust - throttle_avg_max;
    if (throttle_adj < rpy_min - throttle_avg_max) {
        throttle_adj = fminf(rpy_min, throttle_avg_max) - throttle_avg_max;
    }
    const float thrust_out = throttle_avg_max + throttle_adj;
    _throttle_out = thrust_out / gain;

    if (fabsf(yaw_thrust) > thrust_out) {
        yaw_thrust = constrain_float(yaw_thrust, -thrust_out, thrust_out);
        limit.yaw = true;
    }
    _thrust_yt_ccw = thrust_out + 0.5f * yaw_thrust;
    _thrust_yt_cw = thrust_out - 0.5f * yaw_thrust;

    const float divisor = flap_divisor(thrust_out);
    if (is_zero(thrust_out)) {
        limit.roll = true;
        limit.pitch = true;
    }
    _flap_out[0] = roll_thrust / divisor;
    _flap_out[1] = pitch_thrust / divisor;
    if (fabsf(_flap_out[0]) > 1.0f) {
        _flap_out[0] = constrain_float(_flap_out[0], -1.0f, 1.0f);
        limit.roll = true;
    }
    if (fabsf(_flap_out[1]) > 1.0f) {
        _flap_out[1] = constrain_float(_flap_out[1], -1.0f, 1.0f);
        limit.pitch = true;
    }
    _flap_out[2] = -_flap_out[0];
    _flap_out[3] = -_flap_out[1];
}
