// The tuning knob: channel 6 sets one gain or limit, chosen by TUNE, between TUNE_MIN and
// TUNE_MAX, in memory only.
#include <math.h>

#include "core/math/math_util.h"
#include "vehicle/raviri.h"

namespace {

// Counted from 1 as on the transmitter; tuning() subtracts 1 to get the zero-based index for
// rc().channel.
constexpr uint8_t TUNING_CHANNEL = 6;

// TUNE values.
enum class Tune : int8_t {
    STABILIZE_ROLL_PITCH_KP = 1,
    YAW_KP = 3,
    RATE_ROLL_PITCH_KP = 4,
    RATE_ROLL_PITCH_KI = 5,
    YAW_RATE_KP = 6,
    THROTTLE_RATE_KP = 7,
    WP_SPEED = 10,
    LOITER_POSITION_KP = 12,
    ALTITUDE_HOLD_KP = 14,
    RATE_ROLL_PITCH_KD = 21,
    VEL_XY_KP = 22,
    ACRO_RP_RATE = 25,
    YAW_RATE_KD = 26,
    VEL_XY_KI = 28,
    ACCEL_Z_KP = 34,
    ACCEL_Z_KI = 35,
    ACCEL_Z_KD = 36,
    DECLINATION = 38,
    CIRCLE_RATE = 39,
    ACRO_YAW_RATE = 40,
    RC_FEEL_RP = 45,
    RATE_PITCH_KP = 46,
    RATE_PITCH_KI = 47,
    RATE_PITCH_KD = 48,
    RATE_ROLL_KP = 49,
    RATE_ROLL_KI = 50,
    RATE_ROLL_KD = 51,
    RATE_MOT_YAW_HEADROOM = 55,
    RATE_YAW_FILT = 56,
    POS_CONTROL_ANGLE_MAX = 59,
};

}  // namespace

// Reads the knob, maps its position into the TUNE_MIN to TUNE_MAX range and hands the result to
// apply_tuning. Nothing remembers the previous value, so a call that passes the checks writes the
// setting again even with the knob at rest, and a value set by other means lasts only until the
// next such call.
void Raviri::tuning()
{
    RC_Channel *knob = rc().channel(TUNING_CHANNEL - 1);
    const float tune_min = g2.tuning_min.get();
    const float tune_max = g2.tuning_max.get();
    // With both range ends at zero the knob could only write zero into a gain, so that counts as
    // not configured; one zero end is accepted. The failsafe flag, a running failsafe counter or a
    // zero pulse means the knob position can't be relied on. A channel with an auxiliary function
    // of its own must not move a gain as well.
    if (g.radio_tuning.get() <= 0 || (is_zero(tune_min) && is_zero(tune_max)) || failsafe.radio ||
        failsafe_radio_counter != 0 || knob->get_radio_in() == 0 ||
        knob->get_option() != RC_Channel::AUX_FUNC::DO_NOTHING) {
        return;
    }
    // With a range of 0.1 to 0.2 and a channel calibrated from 1100 to 1900, an input of 1500 is
    // halfway and gives 0.15.
    const float value = linear_interpolate(tune_min, tune_max, float(knob->get_radio_in()),
                                           float(knob->get_radio_min()), float(knob->get_radio_max()));
    // The logged value is the one before the conversions some cases of apply_tuning make, so it
    // compares directly with the logged range.
    Log_Write_Parameter_Tuning(uint8_t(g.radio_tuning.get()), value, tune_min, tune_max);
    apply_tuning(g.radio_tuning.get(), value);
}

// Writes the value to the one setting that `tune` selects. The switch has no default, so a number
// without an enumerator changes nothing; a new enumerator needs its own case here to have an
// effect.
void Raviri::apply_tuning(int8_t tune, float value)
{
    SK_AttitudeControl &att = *attitude_control;
    switch (Tune(tune)) {
    // The paired cases write one value to both axes, so gains that differed between roll and pitch
    // become equal. The separate roll and pitch rate cases further down keep them apart.
    case Tune::STABILIZE_ROLL_PITCH_KP:
        att.get_angle_roll_p().kP().set(value);
        att.get_angle_pitch_p().kP().set(value);
        break;
    case Tune::YAW_KP:
        att.get_angle_yaw_p().kP().set(value);
        break;
    case Tune::RATE_ROLL_PITCH_KP:
        att.get_rate_roll_pid().kP().set(value);
        att.get_rate_pitch_pid().kP().set(value);
        break;
    case Tune::RATE_ROLL_PITCH_KI:
        att.get_rate_roll_pid().kI().set(value);
        att.get_rate_pitch_pid().kI().set(value);
        break;
    case Tune::YAW_RATE_KP:
        att.get_rate_yaw_pid().kP().set(value);
        break;
    case Tune::THROTTLE_RATE_KP:
        pos_control->get_vel_z_pid().kP().set(value);
        break;
    case Tune::WP_SPEED:
        wp_nav->set_speed_xy(value);
        break;
    case Tune::LOITER_POSITION_KP:
        pos_control->get_pos_xy_p().kP().set(value);
        break;
    case Tune::ALTITUDE_HOLD_KP:
        pos_control->get_pos_z_p().kP().set(value);
        break;
    case Tune::RATE_ROLL_PITCH_KD:
        att.get_rate_roll_pid().kD().set(value);
        att.get_rate_pitch_pid().kD().set(value);
        break;
    case Tune::VEL_XY_KP:
        pos_control->get_vel_xy_pid().kP().set(value);
        break;
    case Tune::ACRO_RP_RATE:
        g2.command_model_acro_rp.set_rate(value);
        break;
    case Tune::YAW_RATE_KD:
        att.get_rate_yaw_pid().kD().set(value);
        break;
    case Tune::VEL_XY_KI:
        pos_control->get_vel_xy_pid().kI().set(value);
        break;
    case Tune::ACCEL_Z_KP:
        pos_control->get_accel_z_pid().kP().set(value);
        break;
    case Tune::ACCEL_Z_KI:
        pos_control->get_accel_z_pid().kI().set(value);
        break;
    case Tune::ACCEL_Z_KD:
        pos_control->get_accel_z_pid().kD().set(value);
        break;
    // The knob range is in degrees for this choice: 10 is passed on as about 0.175 radians.
    case Tune::DECLINATION:
        compass.set_declination(radians(value), false);
        break;
    case Tune::CIRCLE_RATE:
        circle_nav->set_rate(value);
        break;
    case Tune::ACRO_YAW_RATE:
        g2.command_model_acro_y.set_rate(value);
        break;
    case Tune::RC_FEEL_RP:
        att.set_input_tc(value);
        break;
    case Tune::RATE_PITCH_KP:
        att.get_rate_pitch_pid().kP().set(value);
        break;
    case Tune::RATE_PITCH_KI:
        att.get_rate_pitch_pid().kI().set(value);
        break;
    case Tune::RATE_PITCH_KD:
        att.get_rate_pitch_pid().kD().set(value);
        break;
    case Tune::RATE_ROLL_KP:
        att.get_rate_roll_pid().kP().set(value);
        break;
    case Tune::RATE_ROLL_KI:
        att.get_rate_roll_pid().kI().set(value);
        break;
    case Tune::RATE_ROLL_KD:
        att.get_rate_roll_pid().kD().set(value);
        break;
    // The conversion drops the fraction, so 200.7 sets 200. The range has to fit an int16_t.
    case Tune::RATE_MOT_YAW_HEADROOM:
        motors->set_yaw_headroom(int16_t(value));
        break;
    case Tune::RATE_YAW_FILT:
        att.get_rate_yaw_pid().filt_E_hz(value);
        break;
    // The range is in degrees and the controller takes hundredths of a degree, so 30 becomes 3000.
    case Tune::POS_CONTROL_ANGLE_MAX:
        pos_control->set_lean_angle_max_cd(value * 100.0f);
        break;
    }
}
