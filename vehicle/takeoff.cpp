/*
 * Lifts the vehicle off the ground and climbs it to a set height, either with the pilot's stick or
 * on its own. Both ways begin with the shared throttle ramp, which opens the throttle until the
 * throttle, the acceleration or the controller's climb shows lift. Clearing ap.land_complete then
 * moves the following passes on to a position-controlled climb. start has to come first, as it
 * fixes the heights that later passes compare against. The pilot takeoff stops itself near its
 * height, while the autonomous one reports through complete and get_position.
 */
#include "vehicle/takeoff.h"

#include <math.h>

#include "core/math/math_util.h"
#include "vehicle/raviri.h"

namespace {

// The throttle at which a ramp counts as airborne whatever TKOFF_THR_MAX says.
constexpr float TAKEOFF_THROTTLE_CEILING = 0.9f;
// The pilot takeoff ends this close to its height.
constexpr float TAKEOFF_COMPLETE_SHARE = 0.999f;
// Shares of the maximum climb speed between which the pilot's climb counts as lift.
constexpr float LIFT_CLIMB_SHARE_MIN = 0.1f;
constexpr float LIFT_CLIMB_SHARE_MAX = 0.5f;

// The measured upward acceleration, cm/s/s.
float upward_accel_cmss()
{
    // The earth-frame z axis points down, so at rest z is -GRAVITY_MSS and the result is 0. A z
    // that is 2 m/s/s more negative gives 200.
    return -(raviri.ahrs.get_accel_ef().z + GRAVITY_MSS) * 100.0f;
}

// Whether the ramp's throttle or the measured lift shows the vehicle airborne.
bool lifting(float throttle)
{
    // A parameter of 1.0 is cut to 0.9, so the ramp counts as airborne before full throttle. Lift
    // also counts once the acceleration reaches half the controller's limit.
    const float throttle_max = fminf(raviri.g2.takeoff_throttle_max.get(), TAKEOFF_THROTTLE_CEILING);
    return throttle >= throttle_max || upward_accel_cmss() >= raviri.pos_control->get_max_accel_z_cmss() * 0.5f;
}

float desired_climb_cms()
{
    return raviri.pos_control->get_vel_desired_cms().z;
}

}  // namespace

namespace takeoff_ramp {

bool ramp_throttle()
{
    SK_AttitudeControl_Multi &attitude = *raviri.attitude_control;
    const float slew_time = raviri.g2.takeoff_throttle_slew_time.get();
    // With a loop time of 0.0025 s and a slew time of 2 s, each pass adds 0.00125, so the full
    // range takes 2 s. A slew time of zero or less opens the throttle in one pass.
    const float step = slew_time > 0.0f ? raviri.loop_dt() / slew_time : 1.0f;
    const float throttle = constrain_float(attitude.get_throttle_in() + step, 0.0f, 1.0f);
    attitude.set_throttle_out(throttle, true, 0.0f);
    // Restarted on each pass of the ramp, before the callers read the desired climb and target
    // height, so the vertical controller starts the climb from the ramp's current state.
    raviri.pos_control->init_z_controller();
    return lifting(throttle);
}

}  // namespace takeoff_ramp

// --- The pilot takeoff ----------------------------------------------------------------

void PilotTakeoff::start(float alt_cm)
{
    _running = true;
    // Measured from the controller's target and not from the vehicle's height, because progress
    // below is judged by that same target.
    _start_alt_cm = raviri.pos_control->get_pos_target_cm().z;
    _complete_alt_cm = _start_alt_cm + alt_cm;
}

void PilotTakeoff::stop()
{
    _running = false;
    // Stopping early with little throttle leaves the vehicle marked as landed; above the
    // non-takeoff throttle it counts as flying.
    if (raviri.attitude_control->get_throttle_in() > raviri.get_non_takeoff_throttle()) {
        raviri.set_land_complete(false);
    }
}

bool PilotTakeoff::triggered(float target_climb_rate) const
{
    // Needs the motors fully spooled up as well as a climb request, so raising the stick too early
    // does not start a takeoff.
    return raviri.ap.land_complete && target_climb_rate > 0.0f &&
           raviri.motors->get_spool_state() == NV_Motors::SpoolState::THROTTLE_UNLIMITED;
}

void PilotTakeoff::do_pilot_takeoff(float &pilot_climb_rate_cm)
{
    if (!_running) {
        return;
    }
    SK_PosControl &pos = *raviri.pos_control;
    const float height_cm = _complete_alt_cm - _start_alt_cm;
    if (raviri.ap.land_complete) {
        bool airborne = takeoff_ramp::ramp_throttle();
        const float max_climb = pos.get_max_speed_up_cms();
        // The pilot's rate is held between 10% and 50% of the maximum climb. At a maximum of 250
        // cm/s, a request of 60 is compared as 60, and one of 400 as 125.
        airborne = airborne || desired_climb_cms() >= constrain_float(pilot_climb_rate_cm, max_climb * LIFT_CLIMB_SHARE_MIN,
                                                                      max_climb * LIFT_CLIMB_SHARE_MAX);
        // A target already past half the height also counts as lift; the guard skips this test for
        // a takeoff without height.
        airborne = airborne || (height_cm > 0.0f && pos.get_pos_target_cm().z - _start_alt_cm > height_cm * 0.5f);
        if (airborne) {
            raviri.set_land_complete(false);
        }
        return;
    }
    float target_cm = _complete_alt_cm;
    pos.input_pos_vel_accel_z(target_cm, pilot_climb_rate_cm, 0.0f);
    // Any downward stick ends the takeoff. Otherwise it ends once the target is past 99.9% of the
    // height, for 1000 cm beyond 999 cm.
    if (pilot_climb_rate_cm < -FLT_EPSILON ||
        pos.get_pos_target_cm().z - _start_alt_cm > height_cm * TAKEOFF_COMPLETE_SHARE) {
        stop();
    }
}

// --- The autonomous takeoff -----------------------------------------------------------

void AutoTakeoff::refresh_no_nav_alt()
{
    _no_nav_alt_cm = raviri.inertial_nav.get_position_z_up_cm() + raviri.g2.wp_navalt_min.get() * 100.0f;
}

void AutoTakeoff::start(float complete_alt_cm, bool terrain_alt)
{
    _complete_alt_cm = complete_alt_cm;
    _terrain_alt = terrain_alt;
    complete = false;
    refresh_no_nav_alt();
    // Horizontal navigation is held back only for a takeoff from the ground or with the interlock
    // off, so a start in the air navigates at once.
    _no_nav_active = raviri.g2.wp_navalt_min.get() > 0.0f &&
                     (raviri.flightmode->is_disarmed_or_landed() || !raviri.motors->get_interlock());
}

void AutoTakeoff::run()
{
    Mode &mode = *raviri.flightmode;
    SK_PosControl &pos = *raviri.pos_control;
    SK_AttitudeControl_Multi &attitude = *raviri.attitude_control;
    NV_MotorsMultiraviri &motors = *raviri.motors;
    if (!motors.armed() || !raviri.ap.auto_armed) {
        mode.make_safe_ground_handling(false);
        // Refreshed while waiting, so the no-navigation height is measured from where the vehicle
        // lifts off and not from where start was called.
        refresh_no_nav_alt();
        return;
    }
    float terrain_offset_cm = 0.0f;
    // Looked up before the motors are asked for anything, as a terrain target means nothing
    // without the offset.
    if (_terrain_alt && !raviri.wp_nav->get_terrain_offset(terrain_offset_cm)) {
        raviri.failsafe_terrain_on_event();
        return;
    }
    motors.set_desired_spool_state(NV_Motors::DesiredSpoolState::THROTTLE_UNLIMITED);
    // Until the motors are fully spooled up the controllers are kept relaxed and the integrators
    // cleared, so no correction builds up against the ground.
    if (motors.get_spool_state() != NV_Motors::SpoolState::THROTTLE_UNLIMITED) {
        pos.relax_velocity_controller_xy();
        pos.update_xy_controller();
        pos.relax_z_controller(0.0f);
        pos.update_z_controller();
        attitude.reset_yaw_target_and_rate();
        attitude.reset_rate_controller_I_terms();
        attitude.input_thrust_vector_rate_heading(pos.get_thrust_vector(), 0.0f);
        refresh_no_nav_alt();
        return;
    }
    const float height_cm = raviri.inertial_nav.get_position_z_up_cm();
    if (raviri.ap.land_complete) {
        bool airborne = takeoff_ramp::ramp_throttle();
        airborne = airborne || desired_climb_cms() >= pos.get_max_speed_up_cms() * LIFT_CLIMB_SHARE_MIN;
        // Reaching the no-navigation height also proves lift, even if the ramp's own tests have
        // not.
        airborne = airborne || (_no_nav_active && height_cm >= _no_nav_alt_cm);
        pos.relax_velocity_controller_xy();
        pos.update_xy_controller();
        attitude.reset_rate_controller_I_terms();
        attitude.input_thrust_vector_rate_heading(pos.get_thrust_vector(), 0.0f);
        if (airborne) {
            raviri.set_land_complete(false);
        }
        return;
    }
    // Near the ground the horizontal controller stays relaxed; above the set height it is asked
    // for zero velocity instead.
    if (_no_nav_active) {
        pos.relax_velocity_controller_xy();
        if (height_cm >= _no_nav_alt_cm) {
            _no_nav_active = false;
        }
    } else {
        Vector2f zero;
        pos.input_vel_accel_xy(zero, Vector2f());
    }
    pos.update_xy_controller();
    float target_cm = _complete_alt_cm + terrain_offset_cm;
    float climb_cms = 0.0f;
    pos.input_pos_vel_accel_z(target_cm, climb_cms, 0.0f);
    pos.update_z_controller();
    attitude.input_thrust_vector_heading(pos.get_thrust_vector(), Mode::auto_yaw.get_heading());
    check_completion(_complete_alt_cm + terrain_offset_cm);
}

void AutoTakeoff::check_completion(float target_alt_cm)
{
    SK_PosControl &pos = *raviri.pos_control;
    const float v = pos.get_max_speed_up_cms() * LIFT_CLIMB_SHARE_MIN;
    // The distance needed to stop from 10% of the maximum climb, v²/2a. With a maximum of 250 cm/s
    // and 250 cm/s/s, v is 25 and the distance 1.25 cm, so completion needs a target within 1.25
    // cm of the height and a desired climb below 25 cm/s.
    const float stopping_cm = v * v * 0.5f / pos.get_max_accel_z_cmss();
    complete = pos.get_pos_target_cm().z >= target_alt_cm - stopping_cm && desired_climb_cms() < v;
    if (complete) {
        _complete_pos = pos.get_pos_target_cm();
    }
}

// On false, pos is left unwritten. Otherwise it is the controller's target as of the last pass
// that found the takeoff complete, not the measured position.
bool AutoTakeoff::get_position(Vector3f &pos) const
{
    if (!complete) {
        return false;
    }
    pos = _complete_pos;
    return true;
}
