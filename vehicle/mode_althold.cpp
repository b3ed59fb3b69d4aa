/*
 * Holds height while the pilot steers. Each pass reads the sticks, picks a ground or air state
 * from the climb request, sets up the vertical target for that state, and then runs the attitude
 * and vertical controllers whatever the state was.
 */
#include "vehicle/mode_althold.h"

#include "core/math/math_util.h"
#include "vehicle/raviri.h"

bool ModeAltHold::init(bool ignore_checks)
{
    (void)ignore_checks;
    // A vertical controller that is already running is left alone, so its state carries over from
    // the previous mode.
    if (!pos_control->is_active_z()) {
        pos_control->init_z_controller();
    }
    set_pilot_vertical_limits();
    return true;
}

void ModeAltHold::run()
{
    using mode_pilot::AltHoldState;
    set_pilot_vertical_limits();
    update_simple_mode();

    const float angle_max = float(raviri.aparm.angle_max.get());
    float target_roll;
    float target_pitch;
    get_pilot_desired_lean_angles(target_roll, target_pitch, angle_max,
                                  attitude_control->get_althold_lean_angle_max_cd());
    const float target_yaw_rate = get_pilot_desired_yaw_rate(raviri.channel_yaw->norm_input_dz());
    float target_climb_rate = get_pilot_climb_rate_constrained();

    switch (get_alt_hold_state(target_climb_rate)) {
    // The three states on the ground reset the rate integrators and relax the vertical controller,
    // so nothing wound up there acts at lift-off.
    case AltHoldState::MotorsStopped:
        attitude_control->reset_rate_controller_I_terms();
        attitude_control->reset_yaw_target_and_rate(false);
        pos_control->relax_z_controller(0.0f);
        break;
    case AltHoldState::LandedIdle:
        attitude_control->reset_yaw_target_and_rate();
        attitude_control->reset_rate_controller_I_terms_smoothly();
        pos_control->relax_z_controller(0.0f);
        break;
    case AltHoldState::LandedReady:
        attitude_control->reset_rate_controller_I_terms_smoothly();
        pos_control->relax_z_controller(0.0f);
        break;
    case AltHoldState::TakingOff:
        run_pilot_takeoff(target_climb_rate);
        break;
    case AltHoldState::Flying:
        motors->set_desired_spool_state(NV_Motors::DesiredSpoolState::THROTTLE_UNLIMITED);
        // Avoidance changes the lean targets in place, so it has to come before the attitude call
        // after the switch.
        raviri.avoid.adjust_roll_pitch(target_roll, target_pitch, angle_max);
        target_climb_rate = get_avoidance_adjusted_climbrate(target_climb_rate);
        raviri.surface_tracking.update_surface_offset();
        pos_control->set_pos_target_z_from_climb_rate_cm(target_climb_rate);
        break;
    }
    attitude_control->input_euler_angle_roll_pitch_euler_rate_yaw(target_roll, target_pitch, target_yaw_rate);
    pos_control->update_z_controller();
}
