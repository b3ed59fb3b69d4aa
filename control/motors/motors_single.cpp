#include "control/motors/motors_single.h"

#include <math.h>

#include "core/math/math_util.h"

namespace {

constexpr uint8_t MAV_TYPE_SINGLE = 3;

}  // namespace

NV_MotorsSingle::NV_MotorsSingle(uint16_t speed_hz) : NV_MotorsFlaps(speed_hz, MOTOR_FRAME_SINGLE, MAV_TYPE_SINGLE) {}

void NV_MotorsSingle::output_armed_stabilizing()
{
    const float gain = thr_lin.get_compensation_gain();
    const float roll_thrust = (_roll_in + _roll_in_ff) * gain;
    const float pitch_thrust = (_pitch_in + _pitch_in_ff) * gain;
    float yaw_thrust = (_yaw_in + _yaw_in_ff) * gain;
    float throttle_thrust = get_throttle() * gain;
    const float throttle_avg_max = constrain_throttle_thrust(throttle_thrust, gain);

    // Roll and pitch first, keeping the yaw headroom; yaw within what is left.
    const float rp_max = fmaxf(fabsf(roll_thrust), fabsf(pitch_thrust));
    float rp_scale = 1.0f;
    if (!is_zero(rp_max)) {
        const float headroom = float(_yaw_headroom.get()) * 0.001f;
        rp_scale = constrain_float((1.0f - fminf(fabsf(yaw_thrust), headroom)) / rp_max, 0.0f, 1.0f);
        if (rp_scale < 1.0f) {
            limit.roll = true;
            limit.pitch = true;
        }
    }
    const float yaw_allowed = 1.0f - rp_scale * rp_max;
    if (fabsf(yaw_thrust) > yaw_allowed) {
        yaw_thrust = constrain_float(yaw_thrust, -yaw_allowed, yaw_allowed);
        limit.yaw = true;
    }

    const float flaps[NUM_FLAPS] = {rp_scale * roll_thrust - yaw_thrust, rp_scale * pitch_thrust - yaw_thrust,
                                    -rp_scale * roll_thrust - yaw_thrust, -rp_scale * pitch_thrust - yaw_thrust};
    float rpy_min = 0.0f;
    for (float f : flaps) {
        rpy_min = fmaxf(rpy_min, fabsf(f));
    }
    float throttle_adj = throttle_thrust - throttle_avg_max;
    if (throttle_adj < rpy_min - throttle_avg_max) {
        throttle_adj = fminf(rpy_min, throttle_avg_max) - throttle_avg_max;
    }
    _thrust_out = throttle_avg_max + throttle_adj;
    _throttle_out = _thrust_out / gain;

    if (is_zero(_thrust_out)) {
        limit.roll = true;
        limit.pitch = true;
        limit.yaw = true;
    }
    const float divisor = flap_divisor(_thrust_out);
    for (uint8_t i = 0; i < NUM_FLAPS; i++) {
        _flap_out[i] = constrain_float(flaps[i] / divisor, -1.0f, 1.0f);
    }
}

void NV_MotorsSingle::output_to_motors()
{
    // Nothing at all goes out for a frame that is not this one.
    if (_initialised_ok) {
        NV_MotorsFlaps::output_to_motors();
    }
}
