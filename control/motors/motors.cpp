/*
 * Holds the part of a motor mixer that does not depend on the frame: it maps motor numbers to
 * servo output functions, sets the output rate and protocol, and gates spool and test requests on
 * the armed state. Derived mixers supply the mixing itself through the virtual methods. Rate setup
 * has to come before output, because rc_set_freq records which motors take range values and
 * rc_write consults that mask on each call.
 */
#include "control/motors/motors.h"

#include "control/motors/motors_links.h"

#include "board/hal/hal.h"
#include "board/hal/rc_output.h"
#include "board/hal/util.h"
#include "core/math/math_util.h"
#include "io/notify/notify.h"
#include "io/srv_channel/srv_channels.h"

NV_Motors *NV_Motors::_singleton;
NV_Motors_Links *NV_Motors::_links;

namespace {

// Used while no links are set, so links() can return a reference without callers testing for null.
// It overrides nothing, so each virtual of the base needs a default body.
struct AbsentLinks : NV_Motors_Links {
};
AbsentLinks absent_links;

// The derivative filter's slope is per microsecond.
constexpr float US_PER_S = 1.0e6f;
constexpr float SLEW_FILTER_CUTOFF_HZ = 50.0f;
// Output rates above this make a motor "fast".
constexpr uint16_t SLOW_RATE_HZ = 50;
// The range of a motor output written as a range value (MOT_PWM_TYPE 8).
constexpr uint16_t PWM_RANGE_TOP = 1000;
constexpr uint16_t PWM_RANGE_BASE = 1000;

NV_HAL::RCOutput::output_mode output_mode_of(int8_t pwm_type)
{
    using M = NV_HAL::RCOutput;
    switch (pwm_type) {
    case NV_Motors::PWM_TYPE_ONESHOT:
        return M::MODE_PWM_ONESHOT;
    case NV_Motors::PWM_TYPE_ONESHOT125:
        return M::MODE_PWM_ONESHOT125;
    case NV_Motors::PWM_TYPE_BRUSHED:
        return M::MODE_PWM_BRUSHED;
    case NV_Motors::PWM_TYPE_DSHOT150:
        return M::MODE_PWM_DSHOT150;
    case NV_Motors::PWM_TYPE_DSHOT300:
        return M::MODE_PWM_DSHOT300;
    case NV_Motors::PWM_TYPE_DSHOT600:
        return M::MODE_PWM_DSHOT600;
    case NV_Motors::PWM_TYPE_DSHOT1200:
        return M::MODE_PWM_DSHOT1200;
    // Also reached by the range type and by parameter values outside the enum, which therefore
    // fall back to plain PWM.
    default:
        return M::MODE_PWM_NORMAL;
    }
}

}  // namespace

// A rate of 400 Hz gives a time step of 0.0025 s; a rate of 0 gives 0 instead of a division by
// zero.
NV_Motors::NV_Motors(uint16_t speed_hz) : _dt(speed_hz > 0 ? 1.0f / float(speed_hz) : 0.0f), _speed_hz(speed_hz)
{
    _throttle_slew_filter.set_cutoff_frequency(SLEW_FILTER_CUTOFF_HZ);
    // All flags start set, so the controllers hold their integrators until a mixer reports
    // otherwise.
    limit = {true, true, true, true, true};
    _singleton = this;
}

NV_Motors_Links &NV_Motors::links()
{
    return _links != nullptr ? *_links : absent_links;
}

SRV_Channel::Aux_servo_function_t NV_Motors::motor_function(uint8_t motor)
{
    using F = SRV_Channel::Aux_servo_function_t;
    if (motor < 8) {
        return F(F::k_motor1 + motor);
    }
    if (motor < MAX_NUM_MOTORS) {
        // The function numbers are not contiguous: motor 7 is 33 + 7 = 40, but motor 8 starts the
        // second block at 82.
        return F(F::k_motor9 + (motor - 8));
    }
    return F::k_none;
}

bool NV_Motors::arming_checks(size_t buflen, char *buffer) const
{
    if (!_initialised_ok) {
        hal.util->snprintf(buffer, buflen, "Check frame class and type");
        return false;
    }
    return true;
}

bool NV_Motors::motor_test_checks(size_t buflen, char *buffer) const
{
    // The qualified name bypasses virtual dispatch, so a derived mixer's stricter arming_checks
    // does not apply to the motor test unless it overrides this method too.
    return NV_Motors::arming_checks(buflen, buffer);
}

void NV_Motors::armed(bool arm)
{
    // Repeating the current state does nothing, so parameters are saved once per disarm and not on
    // each call.
    if (_armed == arm) {
        return;
    }
    _armed = arm;
    NV_Notify::flags.armed = arm;
    if (!arm) {
        save_params_on_disarm();
    }
}

void NV_Motors::set_desired_spool_state(DesiredSpoolState spool)
{
    // A refused request is dropped silently and the previous desired state stays.
    if (_armed || spool == DesiredSpoolState::SHUT_DOWN) {
        _spool_desired = spool;
    }
}

void NV_Motors::set_radio_passthrough(float roll_input, float pitch_input, float throttle_input, float yaw_input)
{
    // Filled by position, so the order must match the struct's fields: throttle comes before yaw.
    _radio_passthrough = {roll_input, pitch_input, throttle_input, yaw_input};
}

float NV_Motors::get_throttle() const
{
    // Clamped only on reading; the filter's own state is left as it is.
    return constrain_float(_throttle_filter.get(), 0.0f, 1.0f);
}

void NV_Motors::rc_write(uint8_t motor, uint16_t pwm)
{
    const SRV_Channel::Aux_servo_function_t function = motor_function(motor);
    if ((_motor_pwm_range_mask & (1U << motor)) != 0) {
        // A pulse of 1500 becomes the range value 500. The mask bit is set in rc_set_freq, so
        // before that call the motor would get a plain pulse width.
        SRV_Channels::set_output_scaled(function, float(pwm) - float(PWM_RANGE_BASE));
    } else {
        SRV_Channels::set_output_pwm(function, pwm);
    }
}

void NV_Motors::rc_write_angle(uint8_t motor, int16_t angle_cd)
{
    SRV_Channels::set_output_scaled(motor_function(motor), float(angle_cd));
}

void NV_Motors::rc_set_freq(uint32_t motor_mask, uint16_t freq_hz)
{
    if (freq_hz > SLOW_RATE_HZ) {
        _motor_fast_mask |= motor_mask;
    }
    // Depends on the motor functions already being assigned to channels; a motor with no channel
    // at this point adds nothing to the mask.
    const uint32_t channels = motor_mask_to_srv_channel_mask(motor_mask);
    hal.rcout->set_freq(channels, freq_hz);
    hal.rcout->set_dshot_esc_type(SRV_Channels::get_dshot_esc_type());

    switch (_pwm_type.get()) {
    case PWM_TYPE_ONESHOT:
    case PWM_TYPE_ONESHOT125:
        // Oneshot needs fast outputs; at 50 Hz the outputs stay as they are.
        if (freq_hz > SLOW_RATE_HZ && channels != 0) {
            hal.rcout->set_output_mode(channels, output_mode_of(_pwm_type.get()));
        }
        break;
    case PWM_TYPE_PWM_RANGE:
        // Both steps are needed: the mask makes rc_write send scaled values, and set_range gives
        // those values their 0..1000 scale.
        _motor_pwm_range_mask |= motor_mask;
        for (uint8_t i = 0; i < MAX_NUM_MOTORS; i++) {
            if ((motor_mask & (1U << i)) != 0) {
                SRV_Channels::set_range(motor_function(i), PWM_RANGE_TOP);
            }
        }
        hal.rcout->set_output_mode(channels, NV_HAL::RCOutput::MODE_PWM_NORMAL);
        break;
    default:
        hal.rcout->set_output_mode(channels, output_mode_of(_pwm_type.get()));
        break;
    }
}

bool NV_Motors::is_digital_pwm_type() const
{
    const int8_t type = _pwm_type.get();
    // Relies on the DShot types being numbered consecutively, 4 to 7; a new one must fall inside
    // these bounds to count as digital.
    return type >= PWM_TYPE_DSHOT150 && type <= PWM_TYPE_DSHOT1200;
}

void NV_Motors::get_frame_and_type_string(char *buffer, uint8_t buflen) const
{
    const char *type = get_type_string();
    // The first character is read without a null test, so overrides of get_type_string must return
    // an empty string, not null, when there is no type.
    if (type[0] != '\0') {
        hal.util->snprintf(buffer, buflen, "Frame: %s/%s", get_frame_string(), type);
    } else {
        hal.util->snprintf(buffer, buflen, "Frame: %s", get_frame_string());
    }
}

void NV_Motors::output_test_seq(uint8_t motor_seq, int16_t pwm)
{
    if (_armed && _interlock) {
        _output_test_seq(motor_seq, pwm);
    }
}

uint32_t NV_Motors::motor_mask_to_srv_channel_mask(uint32_t mask)
{
    uint32_t channels = 0;
    for (uint8_t i = 0; i < MAX_NUM_MOTORS; i++) {
        if ((mask & (1U << i)) != 0) {
            // Motor bits and channel bits are different numberings: motor 0 may sit on any
            // channel. Mask bits from 12 upwards are ignored.
            channels |= SRV_Channels::get_output_channel_mask(motor_function(i));
        }
    }
    return channels;
}

void NV_Motors::add_motor_num(int8_t motor)
{
    // Tested while still signed, as -1 cast to uint8_t would become 255. Numbers out of range are
    // ignored.
    if (motor >= 0 && motor < MAX_NUM_MOTORS) {
        SRV_Channels::set_aux_channel_default(motor_function(uint8_t(motor)), uint8_t(motor));
    }
}

namespace NV {

NV_Motors *motors()
{
    // Null until a mixer has been constructed.
    return NV_Motors::get_singleton();
}

}  // namespace NV
