/*
 * Mixes roll, pitch, yaw and throttle for a two-motor tailsitter into left and right thrusts, a
 * collective throttle and two tilts. output_armed_stabilizing only stores these results;
 * output_to_motors then sends them according to the spool state, so the mixing has to come first
 * in a pass. Until init has accepted the frame class, output_to_motors writes nothing.
 */
#include "control/motors/motors_tailsitter.h"

#include <math.h>

#include "core/math/math_util.h"
#include "io/srv_channel/srv_channels.h"

namespace {

using F = SRV_Channel::Aux_servo_function_t;

constexpr F THROTTLE_LEFT = F::k_throttleLeft;
constexpr F THROTTLE_RIGHT = F::k_throttleRight;
constexpr F TILT_LEFT = F(75);
constexpr F TILT_RIGHT = F(76);
constexpr uint8_t MAV_TYPE_VTOL_TAILSITTER = 19;
// Centidegrees for a tilt of 1. The servo range and the output scale both use it, so a tilt of 1
// lands on the end of the range.
constexpr float TILT_ANGLE_CD = 4500.0f;
constexpr float THROTTLE_RANGE = 100.0f;
// The three actuators, in the base's actuator slots.
constexpr uint8_t ACTUATOR_LEFT = 0;
constexpr uint8_t ACTUATOR_RIGHT = 1;
constexpr uint8_t ACTUATOR_THROTTLE = 2;

}  // namespace

NV_MotorsTailsitter::NV_MotorsTailsitter(uint16_t speed_hz) : NV_MotorsMultiraviri(speed_hz)
{
    // Inside a constructor this call runs this class's version, even for an object of a derived
    // class.
    set_update_rate(speed_hz);
}

void NV_MotorsTailsitter::init(motor_frame_class frame_class, motor_frame_type)
{
    // One assigned side is enough. The flag affects only the throttle value the mixer reports, not
    // which outputs are written.
    _has_diff_thrust = SRV_Channels::function_assigned(THROTTLE_RIGHT) || SRV_Channels::function_assigned(THROTTLE_LEFT);
    SRV_Channels::set_aux_channel_default(THROTTLE_RIGHT, 0);
    SRV_Channels::set_aux_channel_default(THROTTLE_LEFT, 1);
    SRV_Channels::set_aux_channel_default(TILT_RIGHT, 2);
    SRV_Channels::set_aux_channel_default(TILT_LEFT, 3);
    SRV_Channels::set_angle(TILT_RIGHT, uint16_t(TILT_ANGLE_CD));
    SRV_Channels::set_angle(TILT_LEFT, uint16_t(TILT_ANGLE_CD));
    _mav_type = MAV_TYPE_VTOL_TAILSITTER;
    _initialised_ok = frame_class == MOTOR_FRAME_TAILSITTER;
}

void NV_MotorsTailsitter::set_update_rate(uint16_t speed_hz)
{
    _speed_hz = speed_hz;
    SRV_Channels::set_rc_frequency(THROTTLE_LEFT, speed_hz);
    SRV_Channels::set_rc_frequency(THROTTLE_RIGHT, speed_hz);
}

uint32_t NV_MotorsTailsitter::get_motor_mask()
{
    return SRV_Channels::get_output_channel_mask(THROTTLE_LEFT) | SRV_Channels::get_output_channel_mask(THROTTLE_RIGHT) |
           NV_MotorsMultiraviri::get_motor_mask();
}

void NV_MotorsTailsitter::output_armed_stabilizing()
{
    const float gain = thr_lin.get_compensation_gain();
    float roll_thrust = (_roll_in + _roll_in_ff) * gain;
    // Pitch and yaw become servo angles, not thrust, so the compensation gain is left out.
    const float pitch = _pitch_in + _pitch_in_ff;
    const float yaw = _yaw_in + _yaw_in_ff;
    float throttle_thrust = get_throttle() * gain;
    const float throttle_avg_max = _throttle_avg_max * gain;

    // The floor is 0 unless the average maximum is negative.
    const float throttle_low = fminf(0.0f, throttle_avg_max);
    if (throttle_thrust <= throttle_low) {
        throttle_thrust = throttle_low;
        limit.throttle_lower = true;
    }
    if (throttle_thrust >= _thrust_ceiling * gain) {
        throttle_thrust = _thrust_ceiling * gain;
        limit.throttle_upper = true;
    }
    if (roll_thrust >= 1.0f) {
        roll_thrust = 1.0f;
        limit.roll = true;
    }

    // Each side takes half the roll, so their difference equals it: throttle 0.5 and roll 0.2 give
    // 0.6 and 0.4.
    _thrust_left = throttle_thrust + roll_thrust * 0.5f;
    _thrust_right = throttle_thrust - roll_thrust * 0.5f;
    const float thrust_max = fmaxf(_thrust_right, _thrust_left);
    const float thrust_min = fminf(_thrust_right, _thrust_left);

    // Both sides shift by the same amount, which keeps roll at the cost of throttle: 1.1 and 0.7
    // become 1.0 and 0.6.
    float thrust_difference = 0.0f;
    if (thrust_max > 1.0f) {
        thrust_difference = 1.0f - thrust_max;
        limit.throttle_upper = true;
    } else if (thrust_min < 0.0f) {
        // With throttle 0.1, sides of 0.3 and -0.1 need a lift of 0.1, allowed if the average
        // maximum is at least 0.2. Otherwise the lift stops at that maximum, the low side is cut
        // to 0 and some roll is lost.
        if (throttle_avg_max >= throttle_thrust - thrust_min) {
            thrust_difference = -thrust_min;
        } else {
            thrust_difference = fmaxf(throttle_avg_max - throttle_thrust, 0.0f);
            limit.roll = true;
        }
        limit.throttle_lower = true;
    }

    _thrust_left = constrain_float(_thrust_left + thrust_difference, 0.0f, 1.0f);
    _thrust_right = constrain_float(_thrust_right + thrust_difference, 0.0f, 1.0f);
    _throttle = throttle_thrust;
    // Dividing by the gain returns to the scale of get_throttle(). The shift counts only with left
    // or right outputs assigned, since _throttle leaves it out.
    _throttle_out = (_has_diff_thrust ? throttle_thrust + thrust_difference : throttle_thrust) / gain;

    // Pitch 0.2 and yaw 0.1 give tilts of 0.1 and 0.3, sent as 450 and 1350 centidegrees.
    _tilt_left = pitch - yaw;
    _tilt_right = pitch + yaw;
}

void NV_MotorsTailsitter::output_to_motors()
{
    if (!_initialised_ok) {
        return;
    }
    float &left = _actuator[ACTUATOR_LEFT];
    float &right = _actuator[ACTUATOR_RIGHT];
    float &throttle = _actuator[ACTUATOR_THROTTLE];
    switch (_spool_state) {
    case SpoolState::SHUT_DOWN:
        // Stopping bypasses the slew limit, so the actuators drop to zero in one pass.
        left = 0.0f;
        right = 0.0f;
        throttle = 0.0f;
        break;
    case SpoolState::GROUND_IDLE:
        set_actuator_with_slew(left, actuator_spin_up_to_ground_idle());
        set_actuator_with_slew(right, actuator_spin_up_to_ground_idle());
        set_actuator_with_slew(throttle, actuator_spin_up_to_ground_idle());
        break;
    case SpoolState::SPOOLING_UP:
    case SpoolState::THROTTLE_UNLIMITED:
    case SpoolState::SPOOLING_DOWN:
        set_actuator_with_slew(left, thr_lin.thrust_to_actuator(_thrust_left));
        set_actuator_with_slew(right, thr_lin.thrust_to_actuator(_thrust_right));
        set_actuator_with_slew(throttle, thr_lin.thrust_to_actuator(_throttle));
        break;
    }
    SRV_Channels::set_output_pwm(THROTTLE_LEFT, uint16_t(output_to_pwm(left)));
    SRV_Channels::set_output_pwm(THROTTLE_RIGHT, uint16_t(output_to_pwm(right)));
    SRV_Channels::set_output_scaled(F::k_throttle, throttle * THROTTLE_RANGE);
    // The tilts go out in every spool state, SHUT_DOWN included, with the last mixed values.
    SRV_Channels::set_output_scaled(TILT_LEFT, _tilt_left * TILT_ANGLE_CD);
    SRV_Channels::set_output_scaled(TILT_RIGHT, _tilt_right * TILT_ANGLE_CD);
}

void NV_MotorsTailsitter::_output_test_seq(uint8_t motor_seq, int16_t pwm)
{
    static constexpr F ORDER[] = {THROTTLE_RIGHT, TILT_RIGHT, THROTTLE_LEFT, TILT_LEFT};
    // Steps count from 1; the check keeps the table index within bounds.
    if (motor_seq >= 1 && motor_seq <= 4) {
        SRV_Channels::set_output_pwm(ORDER[motor_seq - 1], uint16_t(pwm));
    }
}
