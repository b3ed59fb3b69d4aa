/*
 * Mixes roll, pitch, yaw and throttle for three motors, with yaw made by tilting the rear one. The
 * mixer settles the tail angle first, because a tilted rear motor has less vertical thrust to
 * give, then fits roll, pitch and the collective into the range that remains. Roll and pitch take
 * priority over throttle and are scaled down together when they cannot fit. The resulting thrusts
 * and angle are stored; thrust_compensation may alter the thrusts, and output_to_motors turns them
 * into pulses according to the spool state.
 */
#include "control/motors/motors_tri.h"

#include <math.h>

#include "board/hal/hal.h"
#include "board/hal/util.h"
#include "core/math/math_util.h"
#include "io/srv_channel/srv_channels.h"

namespace {

using F = SRV_Channel::Aux_servo_function_t;

constexpr uint8_t MOTOR_RIGHT = 0;
constexpr uint8_t MOTOR_LEFT = 1;
constexpr uint8_t MOTOR_REAR = 3;
constexpr uint8_t TAIL_SERVO = 6;
// Leaves out the tail servo, so set_update_rate does not give it the motors' rate.
constexpr uint32_t MOTORS_MASK = (1U << MOTOR_RIGHT) | (1U << MOTOR_LEFT) | (1U << MOTOR_REAR);
constexpr F TAIL_SERVO_FUNCTION = F(F::k_motor1 + TAIL_SERVO);
constexpr uint8_t MAV_TYPE_TRICOPTER = 15;
constexpr float SERVO_ANGLE_MIN_DEG = 5.0f;
constexpr float SERVO_ANGLE_MAX_DEG = 80.0f;
constexpr float DEG_TO_RAD_F = 0.017453292f;
constexpr float HALF_PI = 1.57079633f;
constexpr float RAD_TO_CENTIDEG = 57.2957764f * 100.0f;

}  // namespace

void NV_MotorsTri::set_tail_servo_range()
{
    SRV_Channels::set_angle(TAIL_SERVO_FUNCTION, uint16_t(_yaw_servo_angle_max_deg.get() * 100.0f));
}

void NV_MotorsTri::init(motor_frame_class frame_class, motor_frame_type frame_type)
{
    add_motor_num(MOTOR_RIGHT);
    add_motor_num(MOTOR_LEFT);
    add_motor_num(MOTOR_REAR);
    set_update_rate(_speed_hz);
    motor_enabled[MOTOR_RIGHT] = true;
    motor_enabled[MOTOR_LEFT] = true;
    motor_enabled[MOTOR_REAR] = true;
    add_motor_num(TAIL_SERVO);
    // Looked up here and kept; set_frame_class_and_type does not refresh it. While it is false the
    // mixer holds the pivot at 0 and ignores yaw.
    _have_tail_servo = SRV_Channels::function_assigned(TAIL_SERVO_FUNCTION);
    set_tail_servo_range();
    _mav_type = MAV_TYPE_TRICOPTER;
    _pitch_reversed = frame_type == MOTOR_FRAME_TYPE_PLUSREV;
    _initialised_ok = frame_class == MOTOR_FRAME_TRI;
}

void NV_MotorsTri::set_frame_class_and_type(motor_frame_class frame_class, motor_frame_type frame_type)
{
    _pitch_reversed = frame_type == MOTOR_FRAME_TYPE_PLUSREV;
    // Unlike init, a later frame change also needs the tail servo assigned before the frame counts
    // as initialised.
    _initialised_ok = frame_class == MOTOR_FRAME_TRI && SRV_Channels::function_assigned(TAIL_SERVO_FUNCTION);
}

void NV_MotorsTri::set_update_rate(uint16_t speed_hz)
{
    _speed_hz = speed_hz;
    rc_set_freq(MOTORS_MASK, speed_hz);
}

uint32_t NV_MotorsTri::get_motor_mask()
{
    return motor_mask_to_srv_channel_mask(MOTORS_MASK) | NV_MotorsMultiraviri::get_motor_mask();
}

bool NV_MotorsTri::arming_checks(size_t buflen, char *buffer) const
{
    // Outputs count from 0 but the function names from 1, hence Motor7 in the message. The base's
    // checks run only once the servo is found.
    if (!SRV_Channels::function_assigned(TAIL_SERVO_FUNCTION)) {
        hal.util->snprintf(buffer, buflen, "no SERVOx_FUNCTION set to Motor%u for tail servo", unsigned(TAIL_SERVO + 1));
        return false;
    }
    return NV_MotorsMultiraviri::arming_checks(buflen, buffer);
}

float NV_MotorsTri::get_roll_factor(uint8_t motor) const
{
    switch (motor) {
    case MOTOR_RIGHT:
        return -1.0f;
    case MOTOR_LEFT:
        return 1.0f;
    default:
        return 0.0f;
    }
}

void NV_MotorsTri::output_motor_mask(float thrust, uint32_t mask, float rudder_dt)
{
    NV_MotorsMultiraviri::output_motor_mask(thrust, mask, rudder_dt);
    // Centres the tail, so the rear motor does not keep the tilt of an earlier yaw demand.
    rc_write_angle(TAIL_SERVO, 0);
}

void NV_MotorsTri::output_armed_stabilizing()
{
    // The range follows the stored travel before the travel is held within its limits.
    set_tail_servo_range();
    // The 80 degree cap keeps the cosine of the pivot at about 0.17 or more, so the division for
    // the rear thrust below stays finite.
    _yaw_servo_angle_max_deg.set(
        constrain_float(_yaw_servo_angle_max_deg.get(), SERVO_ANGLE_MIN_DEG, SERVO_ANGLE_MAX_DEG));

    const float gain = thr_lin.get_compensation_gain();
    const float roll_thrust = (_roll_in + _roll_in_ff) * gain;
    float pitch_thrust = (_pitch_in + _pitch_in_ff) * gain;
    float throttle_thrust = get_throttle() * gain;
    if (_pitch_reversed) {
        pitch_thrust = -pitch_thrust;
    }

    _pivot_angle = 0.0f;
    if (_have_tail_servo) {
        const float servo_max = _yaw_servo_angle_max_deg.get() * DEG_TO_RAD_F;
        // Full yaw at a gain of 1 reaches exactly the servo limit. With a 30 degree limit, yaw 0.5
        // gives a sine of 0.25, about 14.5 degrees; yaw 1 at a gain of 1.2 gives 0.6, about 36.9
        // degrees, which is cut to 30 and flagged.
        const float sine = (_yaw_in + _yaw_in_ff) * gain * sinf(servo_max);
        // asinf has no valid result outside -1..1, so such values become a right angle, which the
        // servo limit then cuts.
        _pivot_angle = sine >= 1.0f ? HALF_PI : sine <= -1.0f ? -HALF_PI : asinf(sine);
        if (fabsf(_pivot_angle) > servo_max) {
            _pivot_angle = constrain_float(_pivot_angle, -servo_max, servo_max);
            limit.yaw = true;
        }
    }
    // The vertical thrust the rear motor has at full power: 0.866 at 30 degrees.
    const float pivot_thrust_max = cosf(_pivot_angle);

    const float throttle_avg_max = constrain_throttle_thrust(throttle_thrust, gain);

    _thrust_left = 0.5f * roll_thrust + 0.5f * pitch_thrust;
    _thrust_right = -0.5f * roll_thrust + 0.5f * pitch_thrust;
    _thrust_rear = -0.5f * pitch_thrust;

    // Never above 0, because the rear share opposes the mean of the front two.
    const float rpy_low = fminf(fminf(_thrust_left, _thrust_right), _thrust_rear);
    float rpy_high = fmaxf(_thrust_left, _thrust_right);
    float thrust_max = 1.0f;
    // The motor with the least room sets the upper bound. A front demand of 0.1 leaves 0.9, while
    // a rear demand of 0.1 under 0.866 leaves 0.766, so the rear one decides.
    if (1.0f - rpy_high > pivot_thrust_max - _thrust_rear) {
        rpy_high = _thrust_rear;
        thrust_max = pivot_thrust_max;
    }

    // Centres the spread of demands in the range, but no higher than the permitted average. If the
    // lowest motor fits here the highest does too, so the scale looks only at rpy_low: -0.2 with a
    // best throttle of 0.1 gives 0.5, which puts that motor at 0.
    const float throttle_thrust_best = fminf(0.5f * thrust_max - (rpy_low + rpy_high) / 2.0f, throttle_avg_max);
    const float rpy_scale = !is_zero(rpy_low) ? constrain_float(-throttle_thrust_best / rpy_low, 0.0f, 1.0f) : 1.0f;

    // Moves from the best throttle toward the requested one as far as the motors allow. With a
    // best of 0.5, demands of -0.2 to 0.2 and a request of 0.9, the step is cut from 0.4 to 0.3
    // and the top motor sits at 1.
    float throttle_adj = throttle_thrust - throttle_thrust_best;
    if (rpy_scale < 1.0f) {
        limit.roll = true;
        limit.pitch = true;
        if (throttle_adj > 0.0f) {
            limit.throttle_upper = true;
        }
        throttle_adj = 0.0f;
    } else if (throttle_adj < -(rpy_low + throttle_thrust_best)) {
        throttle_adj = -(rpy_low + throttle_thrust_best);
    } else if (throttle_adj > thrust_max - (rpy_high + throttle_thrust_best)) {
        throttle_adj = thrust_max - (rpy_high + throttle_thrust_best);
        limit.throttle_upper = true;
    }

    const float collective = throttle_thrust_best + throttle_adj;
    _throttle_out = collective / gain;
    _thrust_right = constrain_float(collective + rpy_scale * _thrust_right, 0.0f, 1.0f);
    _thrust_left = constrain_float(collective + rpy_scale * _thrust_left, 0.0f, 1.0f);
    // The division restores the vertical part lost to the tilt: 0.5 at 30 degrees becomes 0.577.
    _thrust_rear = constrain_float((collective + rpy_scale * _thrust_rear) / pivot_thrust_max, 0.0f, 1.0f);
}

void NV_MotorsTri::output_to_motors()
{
    const uint8_t motors[] = {MOTOR_RIGHT, MOTOR_LEFT, MOTOR_REAR};
    const float thrusts[] = {_thrust_right, _thrust_left, _thrust_rear};
    // Stays 0 in SHUT_DOWN and GROUND_IDLE, so the tail is centred in those states.
    int16_t tail_angle_cd = 0;
    for (uint8_t k = 0; k < 3; k++) {
        float &actuator = _actuator[motors[k]];
        switch (_spool_state) {
        case SpoolState::SHUT_DOWN:
            actuator = 0.0f;
            break;
        case SpoolState::GROUND_IDLE:
            set_actuator_with_slew(actuator, actuator_spin_up_to_ground_idle());
            break;
        case SpoolState::SPOOLING_UP:
        case SpoolState::THROTTLE_UNLIMITED:
        case SpoolState::SPOOLING_DOWN:
            set_actuator_with_slew(actuator, thr_lin.thrust_to_actuator(thrusts[k]));
            tail_angle_cd = int16_t(_pivot_angle * RAD_TO_CENTIDEG);
            break;
        }
        rc_write(motors[k], uint16_t(output_to_pwm(actuator)));
    }
    rc_write_angle(TAIL_SERVO, tail_angle_cd);
}

void NV_MotorsTri::thrust_compensation()
{
    if (!_thrust_compensation_callback) {
        return;
    }
    // Indexed by motor number, so the rear thrust sits at 3 and the unused slot 2 is 0.
    float thrust[4] = {_thrust_right, _thrust_left, 0.0f, _thrust_rear};
    _thrust_compensation_callback(thrust, 4);
    _thrust_right = thrust[0];
    _thrust_left = thrust[1];
    _thrust_rear = thrust[3];
}

void NV_MotorsTri::_output_test_seq(uint8_t motor_seq, int16_t pwm)
{
    switch (motor_seq) {
    case 1:
        rc_write(MOTOR_RIGHT, uint16_t(pwm));
        break;
    case 2:
        rc_write(MOTOR_REAR, uint16_t(pwm));
        break;
    // This step moves the tail servo, not a motor.
    case 3:
        rc_write(TAIL_SERVO, uint16_t(pwm));
        break;
    case 4:
        rc_write(MOTOR_LEFT, uint16_t(pwm));
        break;
    default:
        break;
    }
}
