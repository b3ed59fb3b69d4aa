/*
 * Runs roll and pitch as two small state machines. A centred stick turns the pilot's lean into a
 * brake against the axis's velocity, and when both axes have braked, the loiter controller is
 * blended in and holds. run calls run_axis for each axis, then run_hold while roll is in a hold
 * mode, and sends the limited leans to the attitude controller. The wind is learnt during the hold
 * and added as an extra lean in the other phases. Timers count passes, so their durations rest on
 * a 400 Hz loop.
 */
#include "vehicle/mode_poshold.h"

#include <math.h>

#include "core/math/math_util.h"
#include "vehicle/poshold_steps.h"
#include "vehicle/raviri.h"

namespace {

// Passes (at 400 Hz) of the phases: a brake's longest timeout and its cut when slow, the
// blend back to the pilot, the blend from brake to loiter, the wait before the wind is
// learnt, and the wind compensation's update period.
constexpr int16_t BRAKE_TIMEOUT_START = 2400;
// 200 passes are 0.5 s at 400 Hz; the 600 passes of the blend into loiter are 1.5 s.
constexpr int16_t BRAKE_TIMEOUT_SLOW = 200;
constexpr float BRAKE_SLOW_SPEED_CMS = 10.0f;
constexpr int16_t CONTROLLER_TO_PILOT_MIX_TIMER = 200;
constexpr int16_t BRAKE_TO_LOITER_TIMER = 600;
constexpr int16_t WIND_COMP_START_TIMER = 600;
constexpr int8_t WIND_COMP_TIMER_10HZ = 40;
// The wind is learnt while slower than this, cm/s, with this filter.
constexpr float WIND_COMP_SPEED_MAX_CMS = 10.0f;
constexpr float WIND_COMP_ESTIMATE_FILTER = 0.9975f;
// The wind compensation leans at most this share of ANGLE_MAX.
constexpr float WIND_COMP_ANGLE_SHARE = 0.6666f;

constexpr float GRAVITY_CMSS = GRAVITY_MSS * 100.0f;

using poshold_steps::mix_controls;

}  // namespace

bool ModePosHold::init(bool ignore_checks)
{
    (void)ignore_checks;
    set_pilot_vertical_limits();
    // A height controller that is already running is left alone, so its state carries over from
    // the previous mode.
    if (!pos_control->is_active_z()) {
        pos_control->init_z_controller();
    }
    _roll.pilot = 0.0f;
    _pitch.pilot = 0.0f;
    // Computed once on entry, while run_axis and run_hold read the brake rate afresh each pass: a
    // changed parameter alters the rate at once but the gain only at the next init.
    _brake_gain = poshold_steps::brake_gain(g.poshold_brake_rate.get());
    // On the ground the hold is the starting mode; in the air the pilot's lean comes first, so a
    // centred stick still goes through the brake.
    set_both(raviri.ap.land_complete ? AxisMode::PositionHold : AxisMode::PilotControl);
    raviri.loiter_nav->clear_pilot_desired_acceleration();
    raviri.loiter_nav->init_target();
    init_wind_comp_estimate();
    return true;
}

void ModePosHold::set_both(AxisMode mode)
{
    _roll.mode = mode;
    _pitch.mode = mode;
}

void ModePosHold::run()
{
    using mode_pilot::AltHoldState;
    SK_Loiter &loiter = *raviri.loiter_nav;
    set_pilot_vertical_limits();
    loiter.clear_pilot_desired_acceleration();
    update_simple_mode();
    const float angle_max = float(raviri.aparm.angle_max.get());
    float stick_roll;
    float stick_pitch;
    get_pilot_desired_lean_angles(stick_roll, stick_pitch, angle_max, attitude_control->get_althold_lean_angle_max_cd());
    const float target_yaw_rate = get_pilot_desired_yaw_rate(raviri.channel_yaw->norm_input_dz());
    float target_climb_rate = get_pilot_climb_rate_constrained();
    if (raviri.ap.land_complete_maybe) {
        loiter.soften_for_landing();
    }

    switch (get_alt_hold_state(target_climb_rate)) {
    case AltHoldState::MotorsStopped:
        attitude_control->reset_rate_controller_I_terms();
        attitude_control->reset_yaw_target_and_rate(false);
        pos_control->relax_z_controller(0.0f);
        loiter.clear_pilot_desired_acceleration();
        loiter.init_target();
        set_both(AxisMode::PilotControl);
        init_wind_comp_estimate();
        break;
    case AltHoldState::TakingOff:
        run_pilot_takeoff(target_climb_rate);
        loiter.clear_pilot_desired_acceleration();
        loiter.init_target();
        set_both(AxisMode::PilotControl);
        break;
    case AltHoldState::LandedIdle:
        loiter.clear_pilot_desired_acceleration();
        loiter.init_target();
        attitude_control->reset_yaw_target_and_rate();
        init_wind_comp_estimate();
        // fall through
    case AltHoldState::LandedReady:
        attitude_control->reset_rate_controller_I_terms_smoothly();
        pos_control->relax_z_controller(0.0f);
        // run_axis still runs below, and with a centred stick it may move an axis to Braking in
        // this same pass; the next landed pass sets it back.
        set_both(AxisMode::PilotControl);
        break;
    case AltHoldState::Flying:
        motors->set_desired_spool_state(NV_Motors::DesiredSpoolState::THROTTLE_UNLIMITED);
        target_climb_rate = get_avoidance_adjusted_climbrate(target_climb_rate);
        raviri.surface_tracking.update_surface_offset();
        pos_control->set_pos_target_z_from_climb_rate_cm(target_climb_rate);
        break;
    }

    // The body-frame speeds: forward and right.
    const Vector2f vel = inertial_nav.get_velocity_xy_cms();
    // Rotates north and east into the body frame. Heading east (cosine 0, sine 1), forward is the
    // east speed and right is minus the north speed.
    const float vel_forward = vel.x * ahrs.cos_yaw() + vel.y * ahrs.sin_yaw();
    const float vel_right = vel.y * ahrs.cos_yaw() - vel.x * ahrs.sin_yaw();

    // In a full hold the loiter output is used without the wind lean, so the angles are not
    // refreshed then.
    if (_roll.mode != AxisMode::PositionHold || _pitch.mode != AxisMode::PositionHold) {
        update_wind_comp_lean_angles();
    }
    run_axis(_roll, stick_roll, vel_right);
    // Forward flight is negative pitch while rightward flight is positive roll, so the forward
    // speed is negated to let both axes share one brake rule.
    run_axis(_pitch, stick_pitch, -vel_forward);

    // An axis that stops first waits in BrakeDone, still braking, because the loiter controller
    // takes over both axes together.
    if (_roll.mode == AxisMode::BrakeDone && _pitch.mode == AxisMode::BrakeDone) {
        set_both(AxisMode::BrakeToHold);
        _brake_to_loiter_timer = BRAKE_TO_LOITER_TIMER;
        loiter.init_target(inertial_nav.get_position_xy_cm());
        // This counts down in update_wind_comp_estimate, which runs only in PositionHold, so the
        // 1.5 s wait begins after the blend has ended.
        _wind_comp_start_timer = WIND_COMP_START_TIMER;
    }
    if (_roll.mode == AxisMode::BrakeToHold || _roll.mode == AxisMode::PositionHold) {
        // Roll's mode stands for both axes in the hold phases. run_hold always moves both out of
        // them together, so this copy cannot overwrite a pitch axis that the pilot has taken.
        _pitch.mode = _roll.mode;
        run_hold(stick_roll, stick_pitch, vel_right, vel_forward);
    }

    // The sums of brake or pilot lean and wind lean can exceed the limit, so it is applied once
    // here, after every phase.
    _roll.out = constrain_float(_roll.out, -angle_max, angle_max);
    _pitch.out = constrain_float(_pitch.out, -angle_max, angle_max);
    attitude_control->input_euler_angle_roll_pitch_euler_rate_yaw(_roll.out, _pitch.out, target_yaw_rate);
    pos_control->update_z_controller();
}

void ModePosHold::run_axis(Axis &axis, float stick_cd, float velocity_cms)
{
    const int16_t brake_rate = g.poshold_brake_rate.get();
    switch (axis.mode) {
    case AxisMode::PilotControl:
        axis.pilot = poshold_steps::update_pilot_lean_angle(axis.pilot, stick_cd, brake_rate);
        // The brake waits until the pilot's lean has nearly decayed, which avoids a jump when the
        // output switches to a brake starting at zero. With a rate of 8 the threshold is 16
        // centidegrees.
        if (is_zero(stick_cd) && fabsf(axis.pilot) < 2.0f * float(brake_rate)) {
            axis.mode = AxisMode::Braking;
            axis.brake_timeout = BRAKE_TIMEOUT_START;
            axis.brake = 0.0f;
            axis.brake_max = 0.0f;
            axis.brake_time_updated = false;
        }
        axis.out = axis.pilot + axis.wind_comp;
        break;
    case AxisMode::Braking:
    case AxisMode::BrakeDone:
        axis.brake = poshold_steps::update_brake_angle(axis.brake, velocity_cms, _brake_gain, brake_rate,
                                                       g.poshold_brake_angle_max.get());
        // The brake lean grows to a peak and then shrinks with the speed. The first pass below the
        // peak replaces the 2400-pass timeout with an estimate from the present lean, once per
        // brake.
        if (!axis.brake_time_updated) {
            if (fabsf(axis.brake) >= axis.brake_max) {
                axis.brake_max = fabsf(axis.brake);
            } else {
                axis.brake_timeout = poshold_steps::brake_timeout(axis.brake, brake_rate);
                axis.brake_time_updated = true;
            }
        }
        // Nearly stopped, the axis gets at most 200 more passes; a shorter remaining timeout is
        // kept.
        if (fabsf(velocity_cms) <= BRAKE_SLOW_SPEED_CMS && axis.brake_timeout > BRAKE_TIMEOUT_SLOW) {
            axis.brake_timeout = BRAKE_TIMEOUT_SLOW;
        }
        axis.out = axis.brake + axis.wind_comp;
        if (axis.brake_timeout <= 0) {
            axis.mode = AxisMode::BrakeDone;
        } else {
            axis.brake_timeout--;
        }
        // Must follow the output's calculation, since the override stores axis.out as the start of
        // its blend.
        if (!is_zero(stick_cd)) {
            controller_to_pilot_override(axis);
        }
        break;
    case AxisMode::ReturnToPilot:
        axis.pilot = poshold_steps::update_pilot_lean_angle(axis.pilot, stick_cd, brake_rate);
        if (axis.controller_to_pilot_timer <= 0) {
            axis.mode = AxisMode::PilotControl;
        } else {
            axis.controller_to_pilot_timer--;
        }
        // The ratio falls from 199/200 in the first pass through 0.5 with 100 passes left to 0,
        // where the pilot's lean plus the wind lean is reached.
        axis.out = mix_controls(float(axis.controller_to_pilot_timer) / float(CONTROLLER_TO_PILOT_MIX_TIMER),
                                axis.controller_final, axis.pilot + axis.wind_comp);
        break;
    case AxisMode::BrakeToHold:
    case AxisMode::PositionHold:
        break;
    }
}

void ModePosHold::run_hold(float roll_stick_cd, float pitch_stick_cd, float vel_right, float vel_forward)
{
    SK_Loiter &loiter = *raviri.loiter_nav;
    // Read before the timer can switch the mode below, so the pass that ends the blend still
    // counts as blending and keeps its brake angles.
    const bool holding = _roll.mode == AxisMode::PositionHold;
    if (holding) {
        loiter.update(false);
        _roll.out = loiter.get_roll_cd();
        _pitch.out = loiter.get_pitch_cd();
        update_wind_comp_estimate();
    } else {
        if (_brake_to_loiter_timer <= 0) {
            set_both(AxisMode::PositionHold);
        } else {
            _brake_to_loiter_timer--;
        }
        const float mix = float(_brake_to_loiter_timer) / float(BRAKE_TO_LOITER_TIMER);
        const int16_t brake_rate = g.poshold_brake_rate.get();
        const int16_t brake_max = g.poshold_brake_angle_max.get();
        // The brake keeps following the velocity during the blend; a frozen angle would push the
        // vehicle off as it slows.
        _roll.brake = poshold_steps::update_brake_angle(_roll.brake, vel_right, _brake_gain, brake_rate, brake_max);
        _pitch.brake = poshold_steps::update_brake_angle(_pitch.brake, -vel_forward, _brake_gain, brake_rate, brake_max);
        loiter.update(false);
        _roll.out = mix_controls(mix, _roll.brake + _roll.wind_comp, loiter.get_roll_cd());
        _pitch.out = mix_controls(mix, _pitch.brake + _pitch.wind_comp, loiter.get_pitch_cd());
    }
    // A moved stick hands its axis back to the pilot; the other axis brakes again (from
    // zero when the hold had taken over).
    if (!is_zero(roll_stick_cd)) {
        controller_to_pilot_override(_roll);
        _pitch.mode = AxisMode::BrakeDone;
        if (holding) {
            _pitch.brake = 0.0f;
        }
    }
    if (!is_zero(pitch_stick_cd)) {
        controller_to_pilot_override(_pitch);
        // With both sticks moved, roll has already been handed to the pilot and must not be sent
        // back to braking.
        if (is_zero(roll_stick_cd)) {
            _roll.mode = AxisMode::BrakeDone;
            if (holding) {
                _roll.brake = 0.0f;
            }
        }
    }
}

void ModePosHold::controller_to_pilot_override(Axis &axis)
{
    axis.mode = AxisMode::ReturnToPilot;
    axis.controller_to_pilot_timer = CONTROLLER_TO_PILOT_MIX_TIMER;
    // The pilot's lean builds up from zero while the stored controller output fades.
    axis.pilot = 0.0f;
    axis.controller_final = axis.out;
}

void ModePosHold::init_wind_comp_estimate()
{
    _wind_comp_ef.zero();
    _wind_comp_timer = 0;
    _wind_comp_start_timer = 0;
    _roll.wind_comp = 0.0f;
    _pitch.wind_comp = 0.0f;
}

void ModePosHold::update_wind_comp_estimate()
{
    if (_wind_comp_start_timer > 0) {
        _wind_comp_start_timer--;
        return;
    }
    // A faster vehicle is still moving to its target, so its acceleration demand would not show
    // the wind alone.
    if (inertial_nav.get_speed_xy_cms() > WIND_COMP_SPEED_MAX_CMS) {
        return;
    }
    const Vector3f accel_target = pos_control->get_accel_target_cmss();
    auto learn = [](float &estimate, float target) {
        // The first sample is taken whole; later ones count for 0.25 %. An estimate of 100 and a
        // target of 140 give 99.75 + 0.35 = 100.1, a time constant of about 1 s.
        estimate = is_zero(estimate) ? target
                                     : WIND_COMP_ESTIMATE_FILTER * estimate + (1.0f - WIND_COMP_ESTIMATE_FILTER) * target;
    };
    learn(_wind_comp_ef.x, accel_target.x);
    learn(_wind_comp_ef.y, accel_target.y);
    // The share of the lean limit as an acceleration: an ANGLE_MAX of 3000 gives about 20 degrees
    // and 357 cm/s/s. Scaling the whole vector keeps the wind's direction.
    const float limit = tanf(radians(WIND_COMP_ANGLE_SHARE * float(raviri.aparm.angle_max.get()) * 0.01f)) * 981.0f;
    if (!is_zero(limit) && _wind_comp_ef.length() > limit) {
        _wind_comp_ef *= limit / _wind_comp_ef.length();
    }
}

void ModePosHold::update_wind_comp_lean_angles()
{
    _wind_comp_timer++;
    if (_wind_comp_timer < WIND_COMP_TIMER_10HZ) {
        return;
    }
    _wind_comp_timer = 0;
    const float cos_yaw = ahrs.cos_yaw();
    const float sin_yaw = ahrs.sin_yaw();
    // Turns the earth-frame acceleration into body leans, so the compensation follows the yaw.
    // Facing north, 100 cm/s/s to the east gives about 582 centidegrees of right roll; the same to
    // the north gives about -582 of pitch.
    _roll.wind_comp =
        degrees(atanf((-_wind_comp_ef.x * sin_yaw + _wind_comp_ef.y * cos_yaw) / GRAVITY_CMSS)) * 100.0f;
    _pitch.wind_comp =
        degrees(atanf(-(_wind_comp_ef.x * cos_yaw + _wind_comp_ef.y * sin_yaw) / GRAVITY_CMSS)) * 100.0f;
}
