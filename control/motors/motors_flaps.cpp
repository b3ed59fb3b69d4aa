/*
 * Turns the flap positions and motor thrusts of a derived mixer into servo angles and motor
 * pulses. The mixer calls scaled_demands, passes the result to thrust_out, and divides by
 * flap_divisor to fill _flap_out; output_to_motors then reads that array and the two virtual
 * thrusts according to the spool state. init gives the flaps their angle range, so it has to run
 * before angles are written.
 */
#include "control/motors/motors_flaps.h"

#include <math.h>

#include "core/math/math_util.h"
#include "io/srv_channel/srv_channels.h"

namespace {

constexpr uint32_t MOTORS_MASK = (1U << 4) | (1U << 5);
constexpr uint8_t LAST_OUTPUT = 6;
constexpr float FLAP_ANGLE_CD = 4500.0f;

}  // namespace

NV_MotorsFlaps::NV_MotorsFlaps(uint16_t speed_hz, motor_frame_class frame_class, uint8_t mav_type)
    : NV_MotorsMultiraviri(speed_hz), _frame_class(frame_class), _frame_mav_type(mav_type)
{
}

void NV_MotorsFlaps::init(motor_frame_class frame_class, motor_frame_type)
{
    for (int8_t i = 0; i < LAST_OUTPUT; i++) {
        add_motor_num(i);
    }
    motor_enabled[MOTOR_UPPER] = true;
    motor_enabled[MOTOR_LOWER] = true;
    for (uint8_t i = 0; i < NUM_FLAPS; i++) {
        SRV_Channels::set_angle(motor_function(i), uint16_t(FLAP_ANGLE_CD));
    }
    _mav_type = _frame_mav_type;
    _initialised_ok = frame_class == _frame_class;
}

void NV_MotorsFlaps::set_update_rate(uint16_t speed_hz)
{
    _speed_hz = speed_hz;
    rc_set_freq(MOTORS_MASK, speed_hz);
}

uint32_t NV_MotorsFlaps::get_motor_mask()
{
    return motor_mask_to_srv_channel_mask(MOTORS_MASK) | NV_MotorsMultiraviri::get_motor_mask();
}

NV_MotorsFlaps::Demands NV_MotorsFlaps::scaled_demands(float yaw_headroom)
{
    Demands d;
    d.gain = thr_lin.get_compensation_gain();
    d.roll = (_roll_in + _roll_in_ff) * d.gain;
    d.pitch = (_pitch_in + _pitch_in_ff) * d.gain;
    d.yaw = (_yaw_in + _yaw_in_ff) * d.gain;
    d.throttle = get_throttle() * d.gain;
    d.throttle_avg_max = constrain_throttle_thrust(d.throttle, d.gain);
    d.rp_max = fmaxf(fabsf(d.roll), fabsf(d.pitch));
    d.rp_scale = 1.0f;
    if (!is_zero(d.rp_max)) {
        // Yaw keeps the smaller of its demand and the headroom, and the rest is for roll and
        // pitch: rp_max 0.8, yaw 0.5 and headroom 0.3 give 0.7 / 0.8 = 0.875.
        d.rp_scale = constrain_float((1.0f - fminf(fabsf(d.yaw), yaw_headroom)) / d.rp_max, 0.0f, 1.0f);
        if (d.rp_scale < 1.0f) {
            limit.roll = true;
            limit.pitch = true;
        }
    }
    return d;
}

float NV_MotorsFlaps::thrust_out(const Demands &d, float rpy_min)
{
    float throttle_adj = d.throttle - d.throttle_avg_max;
    // A throttle below rpy_min is raised, but not past the average bound: throttle 0.2, rpy_min
    // 0.4 and bound 0.3 give 0.3.
    if (throttle_adj < rpy_min - d.throttle_avg_max) {
        throttle_adj = fminf(rpy_min, d.throttle_avg_max) - d.throttle_avg_max;
    }
    return d.throttle_avg_max + throttle_adj;
}

float NV_MotorsFlaps::flap_divisor(float thrust_out) const
{
    // The floor of 0.5 keeps the caller's division finite at zero thrust, and at most doubles the
    // flap travel.
    return constrain_float(fmaxf(get_throttle_hover() * 0.5f, thrust_out), 0.5f, 1.0f);
}

void NV_MotorsFlaps::output_to_motors()
{
    const float passthrough[NUM_FLAPS] = {_radio_passthrough.roll, _radio_passthrough.pitch,
                                          -_radio_passthrough.roll, -_radio_passthrough.pitch};
    switch (_spool_state) {
    case SpoolState::SHUT_DOWN:
        // With the motors off the flaps follow the passthrough inputs, not the mixer.
        for (uint8_t i = 0; i < NUM_FLAPS; i++) {
            rc_write_angle(i, int16_t(passthrough[i] * FLAP_ANGLE_CD));
        }
        _actuator[MOTOR_UPPER] = 0.0f;
        _actuator[MOTOR_LOWER] = 0.0f;
        break;
    case SpoolState::GROUND_IDLE:
        for (uint8_t i = 0; i < NUM_FLAPS; i++) {
            rc_write_angle(i, int16_t(_flap_out[i] * _spin_up_ratio * FLAP_ANGLE_CD));
        }
        set_actuator_with_slew(_actuator[MOTOR_UPPER], actuator_spin_up_to_ground_idle());
        set_actuator_with_slew(_actuator[MOTOR_LOWER], actuator_spin_up_to_ground_idle());
        break;
    case SpoolState::SPOOLING_UP:
    case SpoolState::THROTTLE_UNLIMITED:
    case SpoolState::SPOOLING_DOWN:
        for (uint8_t i = 0; i < NUM_FLAPS; i++) {
            rc_write_angle(i, int16_t(_flap_out[i] * FLAP_ANGLE_CD));
        }
        set_actuator_with_slew(_actuator[MOTOR_UPPER], thr_lin.thrust_to_actuator(thrust_upper()));
        set_actuator_with_slew(_actuator[MOTOR_LOWER], thr_lin.thrust_to_actuator(thrust_lower()));
        break;
    }
    rc_write(MOTOR_UPPER, uint16_t(output_to_pwm(_actuator[MOTOR_UPPER])));
    rc_write(MOTOR_LOWER, uint16_t(output_to_pwm(_actuator[MOTOR_LOWER])));
}

void NV_MotorsFlaps::_output_test_seq(uint8_t motor_seq, int16_t pwm)
{
    // Steps 1 to 6 drive outputs 0 to 5, flaps first; other numbers are ignored.
    if (motor_seq >= 1 && motor_seq <= LAST_OUTPUT) {
        rc_write(uint8_t(motor_seq - 1), uint16_t(pwm));
    }
}
