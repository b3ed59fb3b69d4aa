/*
 * Turns the sticks into a horizontal acceleration, a climb rate and a yaw rate on each pass, then
 * lets the altitude-hold state decide what is done with them. In flight, either the loiter
 * controller or the precision-landing target steers horizontally. Whatever the state, the pass
 * ends by feeding the attitude controller and updating the vertical one, so each case only has to
 * prepare their targets.
 */
#include "vehicle/mode_loiter.h"

#include "vehicle/raviri.h"

namespace {

// The pilot's loiter acceleration (cm/s/s) up to which precision loiter holds over the
// target: the pilot is not moving the vehicle.
constexpr float PRECISION_LOITER_PILOT_ACCEL_MAX = 50.0f;

}  // namespace

void ModeLoiter::set_pilot_acceleration()
{
    // Without a radio link the stick values can't be used, so the request is cleared rather than
    // left at its last value.
    if (raviri.failsafe.radio) {
        raviri.loiter_nav->clear_pilot_desired_acceleration();
        return;
    }
    update_simple_mode();
    float target_roll;
    float target_pitch;
    get_pilot_desired_lean_angles(target_roll, target_pitch, raviri.loiter_nav->get_angle_max_cd(),
                                  attitude_control->get_althold_lean_angle_max_cd());
    raviri.loiter_nav->set_pilot_desired_acceleration(target_roll, target_pitch);
}

bool ModeLoiter::init(bool ignore_checks)
{
    (void)ignore_checks;
    set_pilot_acceleration();
    raviri.loiter_nav->init_target();
    // A vertical controller that is already active keeps its state across the mode change.
    if (!pos_control->is_active_z()) {
        pos_control->init_z_controller();
    }
    set_pilot_vertical_limits();
    _precision_loiter_active = false;
    return true;
}

bool ModeLoiter::do_precision_loiter()
{
    // The limit is inclusive: a request of 50 cm/s/s still holds over the target, 51 hands control
    // back to the pilot. The length covers both axes, so 40 on each (about 57) is already too
    // much.
    return _precision_loiter_enabled && !raviri.ap.land_complete_maybe &&
           raviri.loiter_nav->get_pilot_desired_acceleration().length() <= PRECISION_LOITER_PILOT_ACCEL_MAX &&
           raviri.precland.target_acquired();
}

void ModeLoiter::precision_loiter_xy()
{
    // The clearing does not hide later stick input: run() sets the acceleration afresh on each
    // pass before do_precision_loiter() tests it.
    raviri.loiter_nav->clear_pilot_desired_acceleration();
    input_precland_target_xy();
    pos_control->update_xy_controller();
}

void ModeLoiter::run()
{
    using mode_pilot::AltHoldState;
    SK_Loiter &loiter = *raviri.loiter_nav;
    set_pilot_vertical_limits();

    // These zeros stand in a radio failsafe, asking for no turn and no climb.
    float target_yaw_rate = 0.0f;
    float target_climb_rate = 0.0f;
    set_pilot_acceleration();
    if (!raviri.failsafe.radio) {
        target_yaw_rate = get_pilot_desired_yaw_rate(raviri.channel_yaw->norm_input_dz());
        target_climb_rate = get_pilot_climb_rate_constrained();
    }
    if (raviri.ap.land_complete_maybe) {
        loiter.soften_for_landing();
    }

    switch (get_alt_hold_state(target_climb_rate)) {
    case AltHoldState::MotorsStopped:
        attitude_control->reset_rate_controller_I_terms();
        attitude_control->reset_yaw_target_and_rate();
        pos_control->relax_z_controller(0.0f);
        // Restarting the target on each pass keeps it from staying behind at an old position while
        // the motors are stopped; the landed states do the same.
        loiter.init_target();
        break;
    case AltHoldState::TakingOff:
        run_pilot_takeoff(target_climb_rate);
        loiter.update();
        break;
    case AltHoldState::LandedIdle:
        attitude_control->reset_yaw_target_and_rate();
        // fall through
    case AltHoldState::LandedReady:
        attitude_control->reset_rate_controller_I_terms_smoothly();
        loiter.init_target();
        pos_control->relax_z_controller(0.0f);
        break;
    case AltHoldState::Flying:
        motors->set_desired_spool_state(NV_Motors::DesiredSpoolState::THROTTLE_UNLIMITED);
        if (do_precision_loiter()) {
            precision_loiter_xy();
            _precision_loiter_active = true;
        } else {
            // Done once, on the first pass after precision loiter ends. Restarting on each pass
            // would keep moving the target along with the vehicle.
            if (_precision_loiter_active) {
                // Back to the loiter controller from where the vehicle is now.
                loiter.init_target();
            }
            _precision_loiter_active = false;
            loiter.update();
        }
        // Avoidance comes before the target is set, so the vertical controller gets the adjusted
        // rate and not the pilot's raw one.
        target_climb_rate = get_avoidance_adjusted_climbrate(target_climb_rate);
        raviri.surface_tracking.update_surface_offset();
        pos_control->set_pos_target_z_from_climb_rate_cm(target_climb_rate);
        break;
    }
    attitude_control->input_thrust_vector_rate_heading(loiter.get_thrust_vector(), target_yaw_rate, false);
    pos_control->update_z_controller();
}

uint32_t ModeLoiter::wp_distance() const
{
    const Vector3f target = pos_control->get_pos_target_cm();
    // Height is left out and the fraction of a centimetre dropped: a target 300 cm north and 400
    // cm east gives 500, whatever the altitude difference.
    return uint32_t((Vector2f(target.x, target.y) - inertial_nav.get_position_xy_cm()).length());
}

int32_t ModeLoiter::wp_bearing() const
{
    return int32_t(pos_control->get_bearing_to_target_cd());
}

float ModeLoiter::crosstrack_error() const
{
    return pos_control->crosstrack_error();
}
