/*
 * Runs a flip as a chain of stages held in _state. init() records the mode to return to, the
 * direction and the entry attitude; run() then calls run_stage(), which commands body rates or the
 * entry attitude, adjusts the throttle and moves on when the measured angles pass a threshold. A
 * roll goes through Start, Roll and Recover; a pitch through Start, PitchA, PitchB and Recover.
 * Abandon can cut in from any stage.
 */
#include "vehicle/mode_flip.h"

#include <math.h>

#include "board/hal/system.h"
#include "core/math/math_util.h"
#include "vehicle/raviri.h"

namespace {

// The spin rate of the flip, cd/s.
constexpr float FLIP_ROTATION_RATE_CDS = 40000.0f;
// The throttle added to start the spin and to recover, and taken off while inverted.
constexpr float FLIP_THR_INC = 0.20f;
constexpr float FLIP_THR_DEC = 0.24f;
// A full turn at 400 deg/s takes 0.9 s, which leaves the rest for spinning up and recovering.
constexpr uint32_t FLIP_TIMEOUT_MS = 2500;
// A stick beyond 40 degrees takes the flip over (control values in +-4500).
constexpr int16_t FLIP_STICK_LIMIT = 4000;
// The pitch stick beyond this picks a pitch flip.
constexpr int16_t FLIP_PITCH_STICK = 300;
// How close to the entry attitude the recovery ends, cd.
constexpr float FLIP_RECOVERY_ANGLE_CD = 500.0f;

constexpr uint8_t ERROR_SUBSYSTEM_FLIP = 13;
constexpr uint8_t ERROR_CODE_FLIP_ABANDONED = 2;

}  // namespace

bool ModeFlip::init(bool ignore_checks)
{
    (void)ignore_checks;
    const Mode &current = *raviri.flightmode;
    if (!current.allows_flip()) {
        return false;
    }
    const Number current_number = current.mode_number();
    if (raviri.ap.throttle_zero && (current_number == Number::ACRO || current_number == Number::STABILIZE)) {
        return false;
    }
    if (abs(raviri.channel_roll->get_control_in()) >= FLIP_STICK_LIMIT) {
        return false;
    }
    if (!motors->armed() || raviri.ap.land_complete) {
        return false;
    }

    _return_mode = current_number;
    _state = FlipStage::Start;
    _start_time_ms = NV_HAL::millis();
    _roll_dir = 0;
    _pitch_dir = 0;
    // Exactly one of the two directions ends up nonzero, and run_stage() relies on that to tell a
    // roll from a pitch. With both sticks centred the flip is a roll with direction 1.
    const int16_t pitch_in = raviri.channel_pitch->get_control_in();
    if (pitch_in > FLIP_PITCH_STICK) {
        _pitch_dir = 1;
    } else if (pitch_in < -FLIP_PITCH_STICK) {
        _pitch_dir = -1;
    } else {
        _roll_dir = raviri.channel_roll->get_control_in() >= 0 ? 1 : -1;
    }
    raviri.logger.Write_Event(uint8_t(LogEvent::FLIP_START));

    const float angle_max = float(raviri.aparm.angle_max.get());
    _entry_roll_cd = constrain_float(float(ahrs.roll_sensor()), -angle_max, angle_max);
    _entry_pitch_cd = constrain_float(float(ahrs.pitch_sensor()), -angle_max, angle_max);
    _entry_yaw_cd = float(ahrs.yaw_sensor());
    return true;
}

bool ModeFlip::sticks_take_over() const
{
    return abs(raviri.channel_roll->get_control_in()) >= FLIP_STICK_LIMIT ||
           abs(raviri.channel_pitch->get_control_in()) >= FLIP_STICK_LIMIT;
}

void ModeFlip::run()
{
    // Tested before the stage runs, so an abandoned flip asks for the return in this same pass and
    // commands no further spin.
    if (!motors->armed() || sticks_take_over() || NV_HAL::millis() - _start_time_ms > FLIP_TIMEOUT_MS) {
        _state = FlipStage::Abandon;
    }
    float throttle_out = get_pilot_desired_throttle();
    motors->set_desired_spool_state(NV_Motors::DesiredSpoolState::THROTTLE_UNLIMITED);
    run_stage(throttle_out);
    attitude_control->set_throttle_out(throttle_out, false, g.throttle_filt.get());
}

void ModeFlip::run_stage(float &throttle_out)
{
    const float roll = float(ahrs.roll_sensor());
    const float pitch = float(ahrs.pitch_sensor());
    // The direction's sign makes the angle grow from zero either way, so one set of thresholds
    // serves both: a roll of -4600 cd with direction -1 gives 4600.
    const float flip_angle = _roll_dir != 0 ? roll * float(_roll_dir) : pitch * float(_pitch_dir);
    const float roll_rate = FLIP_ROTATION_RATE_CDS * float(_roll_dir);
    const float pitch_rate = FLIP_ROTATION_RATE_CDS * float(_pitch_dir);

    switch (_state) {
    case FlipStage::Start:
        attitude_control->input_rate_bf_roll_pitch_yaw(roll_rate, pitch_rate, 0.0f);
        throttle_out += FLIP_THR_INC;
        if (flip_angle >= 4500.0f) {
            _state = _roll_dir != 0 ? FlipStage::Roll : FlipStage::PitchA;
        }
        break;
    case FlipStage::Roll:
        attitude_control->input_rate_bf_roll_pitch_yaw(roll_rate, 0.0f, 0.0f);
        // A pilot throttle of 0.5 becomes 0.26 here, and 0.2 stops at zero instead of going
        // negative.
        throttle_out = fmaxf(throttle_out - FLIP_THR_DEC, 0.0f);
        // The roll angle wraps from 18000 to -18000 when inverted, so it climbs from 4500 to the
        // wrap and then up from -18000. Recovery starts once it is past -9000, a quarter turn
        // short of level.
        if (flip_angle < 4500.0f && flip_angle > -9000.0f) {
            _state = FlipStage::Recover;
        }
        break;
    case FlipStage::PitchA:
        attitude_control->input_rate_bf_roll_pitch_yaw(0.0f, pitch_rate, 0.0f);
        throttle_out = fmaxf(throttle_out - FLIP_THR_DEC, 0.0f);
        // Euler pitch peaks at 90 degrees and then falls, while roll jumps by half a turn. A roll
        // beyond 90 degrees with the pitch still above 45 therefore marks the first vertical as
        // passed.
        if (fabsf(roll) > 9000.0f && flip_angle > 4500.0f) {
            _state = FlipStage::PitchB;
        }
        break;
    case FlipStage::PitchB:
        attitude_control->input_rate_bf_roll_pitch_yaw(0.0f, pitch_rate, 0.0f);
        throttle_out = fmaxf(throttle_out - FLIP_THR_DEC, 0.0f);
        // Past the second vertical the roll is back on its upright side, and the pitch angle
        // climbs from -9000 through -4500 towards level.
        if (fabsf(roll) < 9000.0f && flip_angle > -4500.0f) {
            _state = FlipStage::Recover;
        }
        break;
    case FlipStage::Recover: {
        attitude_control->input_euler_angle_roll_pitch_yaw(_entry_roll_cd, _entry_pitch_cd, _entry_yaw_cd, false);
        throttle_out += FLIP_THR_INC;
        // Just the flipped axis decides the end: with an entry roll of 300 cd, any roll from -200
        // to 800 finishes the flip.
        const float error = _roll_dir != 0 ? _entry_roll_cd - roll : _entry_pitch_cd - pitch;
        if (fabsf(error) <= FLIP_RECOVERY_ANGLE_CD) {
            return_to_previous_mode(ModeReason::FLIP_DONE);
            raviri.logger.Write_Event(uint8_t(LogEvent::FLIP_END));
        }
        break;
    }
    case FlipStage::Abandon:
        return_to_previous_mode(ModeReason::FLIP_DONE);
        raviri.logger.Write_Error(ERROR_SUBSYSTEM_FLIP, ERROR_CODE_FLIP_ABANDONED);
        break;
    }
}

void ModeFlip::return_to_previous_mode(ModeReason reason)
{
    if (!set_mode(_return_mode, reason)) {
        set_mode(Number::STABILIZE, ModeReason::UNSET);
    }
}
