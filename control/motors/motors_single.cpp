#include "control/motors/motors_single.h"

#include <math.h>

#include "core/math/math_util.h"

namespace {

constexpr uint8_t MAV_TYPE_SINGLE = 3;

}  // namespace

NV_MotorsSingle::NV_MotorsSingle(uint16_t speed_hz) : NV_MotorsFlaps(speed_hz, MOTOR_FRAME_SINGLE, MAV_TYPE_SINGLE) {}

void NV_MotorsSingle::output_armed_stabilizing()
{
    // Roll and pitch first, keeping the yaw headroom; yaw within what is left.
    const Demands d = scaled_demands(float(_yaw_headroom.get()) * 0.001f);
    float yaw_thrust = d.yaw;
    constrain_yaw_thrust(yaw_thrust, 1.0f - d.rp_scale * d.rp_max);

    const float flaps[NUM_FLAPS] = {d.rp_scale * d.roll - yaw_thrust, d.rp_scale * d.pitch - yaw_thrust,
                                    -d.rp_scale * d.roll - yaw_thrust, -d.rp_scale * d.pitch - yaw_thrust};
    float rpy_min = 0.0f;
    for (float f : flaps) {
        rpy_min = fmaxf(rpy_min, fabsf(f));
    }
    _thrust_out = thrust_out(d, rpy_min);
    _throttle_out = _thrust_out / d.gain;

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
