/*
 * Mixes the roll, pitch, yaw and throttle demands into two motor thrusts and four flap positions.
 * Each pass takes its scaled demands and common thrust from the base class, gives yaw as a thrust
 * difference between the motors, and leaves the results in members that the base class's output
 * step reads.
 */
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
    // Roll and pitch first, keeping half the yaw headroom; yaw from both motors.
    const Demands d = scaled_demands(float(_yaw_headroom.get()) * 0.5f * 0.001f);
    float yaw_thrust = d.yaw;
    constrain_yaw_thrust(yaw_thrust, 2.0f * (1.0f - d.rp_scale * d.rp_max));

    const float thrust = thrust_out(d, fmaxf(d.rp_scale * d.rp_max, fabsf(yaw_thrust)));
    _throttle_out = thrust / d.gain;
    // Limited again, now by the thrust really given, so that the slower motor does not fall below
    // zero: thrust 0.4 with yaw 0.4 gives 0.6 and 0.2.
    constrain_yaw_thrust(yaw_thrust, thrust);
    _thrust_yt_ccw = thrust + 0.5f * yaw_thrust;
    _thrust_yt_cw = thrust - 0.5f * yaw_thrust;

    const float divisor = flap_divisor(thrust);
    if (is_zero(thrust)) {
        limit.roll = true;
        limit.pitch = true;
    }
    _flap_out[0] = d.roll / divisor;
    _flap_out[1] = d.pitch / divisor;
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
