// Auto mode: entry, the pass that starts and steps the mission, the submode controllers,
// the mission's end and the jump to the landing sequence.
#include "vehicle/mode_auto.h"

#include <math.h>

#include "board/hal/system.h"
#include "control/shaping/control_shaping.h"
#include "core/math/math_util.h"
#include "vehicle/raviri.h"

namespace {

// Within this (cm) of its target the loiter-to-altitude climb is done.
constexpr float LOITER_TO_ALT_DONE_CM = 5.0f;
// The smallest lean limit (cd) of an attitude-time command.
constexpr float ATTITUDE_TIME_LEAN_MIN_CD = 1000.0f;

// The error record of a refused landing-sequence jump: the flight-mode subsystem with
// the number of AUTO RTL.
constexpr uint8_t ERROR_CODE_AUTO_RTL = uint8_t(ModeNumber::AUTO_RTL);

}  // namespace

// Binds the mission's callbacks to this object, so the mission must outlive the mode and the mode
// must stay at its address for as long as the mission may call back.
ModeAuto::ModeAuto(Raviri &vehicle, NV_Mission &mission) : Mode(vehicle), _mission(mission)
{
    _mission.set_callbacks(NV_Mission::CommandFn::bind<ModeAuto, &ModeAuto::start_command>(this),
                           NV_Mission::CommandFn::bind<ModeAuto, &ModeAuto::verify_command>(this),
                           FUNCTOR_BIND_MEMBER(&ModeAuto::exit_mission, ModeAuto));
}

// --- Entry and exit ---------------------------------------------------------------------

bool ModeAuto::init(bool ignore_checks)
{
    // Cleared on every entry, so jump_to_landing_sequence_auto_RTL has to raise it after the mode
    // change.
    _auto_rtl = false;
    // A mission with a single stored command is refused like an empty one, unless the caller skips
    // the checks.
    if (_mission.num_commands() <= 1 && !ignore_checks) {
        return false;
    }
    // This check holds even with ignore_checks: an armed vehicle on the ground needs a mission
    // that begins with a takeoff.
    if (motors->armed() && raviri.ap.land_complete && !_mission.starts_with_takeoff_cmd()) {
        raviri._gcs.send_text(MAV_SEVERITY_CRITICAL, "Auto: Missing Takeoff Cmd");
        return false;
    }
    // The submode flown until the mission starts and its first navigation command picks another.
    _submode = SubMode::Loiter;
    if (auto_yaw.mode() == AutoYaw::Mode::RegionOfInterest) {
        auto_yaw.set_mode(AutoYaw::Mode::Hold);
    }
    raviri.wp_nav->wp_and_spline_init();
    _desired_speed_override = {};
    // The mission itself is started from run, once the estimator has an origin.
    _waiting_to_start = true;
    _change_detector.check_for_mission_change();
    raviri.mode_guided.limit_clear();
    raviri.ap.land_reposition_active = false;
    raviri.precland_statemachine.init();
    return true;
}

void ModeAuto::exit()
{
    // A mission that has already completed keeps that state, since only a running one is stopped.
    if (_mission.state() == NV_Mission::State::RUNNING) {
        _mission.stop();
    }
    _auto_rtl = false;
}

// --- The pass ---------------------------------------------------------------------------

void ModeAuto::run()
{
    if (_waiting_to_start) {
        Location origin;
        // Without an origin the start is tried again on the next pass, and meanwhile the submode
        // set by init is flown.
        if (ahrs.get_origin(origin)) {
            _mission.start_or_resume();
            _waiting_to_start = false;
            // The answer is dropped, so an edit made before the start does not restart a command.
            _change_detector.check_for_mission_change();
        }
    } else {
        check_for_mission_change();
        // Stepped before the submode switch, so a command that becomes current here is flown in
        // this same pass.
        _mission.update();
    }

    switch (_submode) {
    case SubMode::Takeoff:
        takeoff_run();
        break;
    case SubMode::Waypoint:
    case SubMode::CircleMoveToEdge:
        wp_run();
        break;
    case SubMode::Land:
        land_run();
        break;
    case SubMode::ReturnHome:
        rtl_run();
        break;
    case SubMode::Circle:
        circle_run();
        break;
    case SubMode::NavGuided:
    case SubMode::ScriptTime:
        raviri.mode_guided.run();
        break;
    case SubMode::Loiter:
        loiter_run();
        break;
    case SubMode::LoiterToAlt:
        loiter_to_alt_run();
        break;
    case SubMode::AttitudeTime:
        nav_attitude_time_run();
        break;
    }

    // The AUTO RTL label goes once the mission leaves its landing sequence, but stays when the
    // mission has completed.
    if (_auto_rtl && !_mission.get_in_landing_sequence_flag() &&
        _mission.state() != NV_Mission::State::COMPLETE) {
        // Cleared before the log and the notification, because mode_number reports AUTO RTL while
        // it is set.
        _auto_rtl = false;
        raviri.logger.Write_Mode(uint8_t(mode_number()), uint8_t(ModeReason::LANDING_SEQUENCE_LEFT));
        raviri.notify_flight_mode();
    }
}

void ModeAuto::check_for_mission_change()
{
    // The detector comes first in the condition so that it runs on each call; behind the other
    // tests it would be skipped in other submodes and could report an old edit later.
    if (!_change_detector.check_for_mission_change() || _mission.state() != NV_Mission::State::RUNNING ||
        _submode != SubMode::Waypoint) {
        return;
    }
    if (_mission.restart_current_nav_cmd()) {
        raviri._gcs.send_text(MAV_SEVERITY_CRITICAL, "Auto mission changed, restarted command");
    } else {
        raviri._gcs.send_text(MAV_SEVERITY_CRITICAL, "Auto mission changed but failed to restart command");
    }
}

void ModeAuto::set_submode(SubMode submode)
{
    // Worked out before the assignment below overwrites the old submode. One attitude-time command
    // following another does not count as leaving.
    const bool leaves_attitude_time = _submode == SubMode::AttitudeTime && submode != SubMode::AttitudeTime;
    _submode = submode;
    // An estimator failsafe raised while the attitude was flown without a position took
    // no action then; the new submode needs the position, so act on it now.
    if (leaves_attitude_time) {
        raviri.failsafe_ekf_recheck();
    }
}

// --- Submode controllers ----------------------------------------------------------------

void ModeAuto::takeoff_run()
{
    // With this option the vehicle counts as auto-armed without the pilot raising the throttle,
    // and this is set before the takeoff controller runs.
    if ((g2.auto_options.get() & OPTION_TAKEOFF_WITHOUT_THROTTLE) != 0) {
        raviri.set_auto_armed(true);
    }
    auto_takeoff.run();
}

void ModeAuto::run_wp_and_z_controllers()
{
    motors->set_desired_spool_state(NV_Motors::DesiredSpoolState::THROTTLE_UNLIMITED);
    // The order matters: the horizontal and vertical controllers update first, and the attitude
    // call then uses the thrust vector they produced. The waypoint controller's result also feeds
    // the terrain failsafe.
    raviri.failsafe_terrain_set_status(raviri.wp_nav->update_wpnav());
    pos_control->update_z_controller();
    attitude_control->input_thrust_vector_heading(pos_control->get_thrust_vector(), auto_yaw.get_heading());
}

void ModeAuto::wp_run()
{
    if (is_disarmed_or_landed()) {
        make_safe_ground_handling(false);
        return;
    }
    run_wp_and_z_controllers();
}

void ModeAuto::loiter_run()
{
    // The waypoint controller does the holding, since loiter_start makes the stopping point its
    // destination.
    wp_run();
}

void ModeAuto::land_run()
{
    if (is_disarmed_or_landed()) {
        make_safe_ground_handling(false);
        return;
    }
    motors->set_desired_spool_state(NV_Motors::DesiredSpoolState::THROTTLE_UNLIMITED);
    land_run_normal_or_precland(false);
}

void ModeAuto::rtl_run()
{
    raviri.mode_rtl.run(false);
}

void ModeAuto::circle_run()
{
    motors->set_desired_spool_state(NV_Motors::DesiredSpoolState::THROTTLE_UNLIMITED);
    raviri.failsafe_terrain_set_status(raviri.circle_nav->update());
    pos_control->update_z_controller();
    attitude_control->input_thrust_vector_heading(pos_control->get_thrust_vector(), auto_yaw.get_heading());
}

void ModeAuto::loiter_to_alt_run()
{
    if (is_disarmed_or_landed() || !motors->get_interlock()) {
        make_safe_ground_handling(false);
        return;
    }
    // First phase: fly to the point with the waypoint controller. The flag latches, and the pass
    // that sets it still flies that controller; the altitude phase begins on the next one.
    if (!_loiter_to_alt.reached_destination_xy) {
        _loiter_to_alt.reached_destination_xy = raviri.wp_nav->reached_wp_destination_xy();
        wp_run();
        return;
    }
    // Done once, at the handover from the waypoint controller to the horizontal control used
    // below.
    if (!_loiter_to_alt.loiter_start_done) {
        init_xy_at_waypoint_speed();
        _loiter_to_alt.loiter_start_done = true;
    }
    const float alt_error_cm = float(raviri.current_loc.alt) - float(_loiter_to_alt.alt_cm);
    // Done when close enough or when the error changed sign since the last pass, which catches a
    // climb that steps over the band: -12 cm and then 8 cm gives a negative product. A previous
    // error of zero cannot trigger this.
    if (fabsf(alt_error_cm) < LOITER_TO_ALT_DONE_CM || alt_error_cm * _loiter_to_alt.alt_error_cm < 0.0f) {
        _loiter_to_alt.reached_alt = true;
    }
    _loiter_to_alt.alt_error_cm = alt_error_cm;

    land_run_horizontal_control();
    // The error is current minus target, so it is negated: 2000 cm below the target asks for a
    // climb. The down speed is used directly as the lower bound and so has to be a negative
    // number.
    float climb_rate = sqrt_controller(-alt_error_cm, pos_control->get_pos_z_p().kP(),
                                       pos_control->get_max_accel_z_cmss(), raviri.loop_dt());
    climb_rate = constrain_float(climb_rate, pos_control->get_max_speed_down_cms(),
                                 pos_control->get_max_speed_up_cms());
    // Avoidance comes after the speed limits and has the last word on the climb rate.
    climb_rate = get_avoidance_adjusted_climbrate(climb_rate);
    raviri.surface_tracking.update_surface_offset();
    pos_control->set_pos_target_z_from_climb_rate_cm(climb_rate);
    pos_control->update_z_controller();
}

void ModeAuto::nav_attitude_time_run()
{
    if (is_disarmed_or_landed() || !motors->get_interlock()) {
        make_safe_ground_handling(false);
        return;
    }
    // The command's climb rate is scaled by 100 to cm/s, so 2 becomes 200, before the vertical
    // speed limits apply.
    float climb_rate = constrain_float(float(_nav_attitude_time.climb_rate) * 100.0f,
                                       pos_control->get_max_speed_down_cms(), pos_control->get_max_speed_up_cms());
    climb_rate = get_avoidance_adjusted_climbrate(climb_rate);
    // The lower of the two lean limits counts, but never less than 1000 cd: limits of 4500 and 700
    // give 1000.
    const float lean_max_cd = fmaxf(ATTITUDE_TIME_LEAN_MIN_CD,
                                    fminf(float(raviri.aparm.angle_max.get()),
                                          attitude_control->get_althold_lean_angle_max_cd()));
    Vector2f angle_cd(float(_nav_attitude_time.roll_deg) * 100.0f, float(_nav_attitude_time.pitch_deg) * 100.0f);
    // Limits the combined lean and keeps its direction: roll 30 and pitch 40 degrees have a length
    // of 5000 cd, and a limit of 4500 makes them 2700 and 3600.
    angle_cd.limit_length(lean_max_cd);
    attitude_control->input_euler_angle_roll_pitch_yaw(angle_cd.x, angle_cd.y,
                                                       float(_nav_attitude_time.yaw_deg) * 100.0f, true);
    pos_control->set_pos_target_z_from_climb_rate_cm(climb_rate);
    pos_control->update_z_controller();
}

// --- Mission end ------------------------------------------------------------------------

bool ModeAuto::loiter_start()
{
    // Checked before anything changes, so on false the submode and destination are as they were
    // and the caller can choose another way to end.
    if (!raviri.position_ok()) {
        return false;
    }
    set_submode(SubMode::Loiter);
    Vector3f stopping_point;
    raviri.wp_nav->get_wp_stopping_point(stopping_point);
    raviri.wp_nav->set_wp_destination(stopping_point);
    auto_yaw.set_mode(AutoYaw::Mode::Hold);
    return true;
}

// On the ground the end of the mission disarms. In the air the vehicle holds position, or changes
// to Land when there is no usable position to hold.
void ModeAuto::exit_mission()
{
    NV_Notify::events.mission_done = 1;
    if (raviri.ap.land_complete) {
        raviri.arming.disarm(NV_Arming::Method::MISSION_END, true);
        return;
    }
    if (!loiter_start()) {
        set_mode(Number::LAND, ModeReason::MISSION_DONE);
    }
}

// --- The landing-sequence jump ----------------------------------------------------------

bool ModeAuto::jump_to_landing_sequence_auto_RTL(ModeReason reason)
{
    const char *failure = nullptr;
    if (!_mission.jump_to_landing_sequence()) {
        failure = "Mode change to AUTO RTL failed: No landing sequence found";
    } else {
        // Set ahead of the mode change because entering Auto leads to start_or_resume in run, and
        // taken back below if the change is refused.
        _mission.set_force_resume(true);
        // When Auto is already flying, the first test ends the condition and the mode is not
        // entered again, so init does not reset the submode.
        if (raviri.flightmode == this || raviri.set_mode(Number::AUTO, reason)) {
            // Raised after set_mode, whose entry through init clears it, and before the log line,
            // whose mode number depends on it.
            _auto_rtl = true;
            raviri.logger.Write_Mode(uint8_t(mode_number()), uint8_t(reason));
            if (raviri.ap.initialised) {
                NV_Notify::events.mode_changed = 1;
            }
            raviri.notify_flight_mode();
            return true;
        }
        _mission.set_force_resume(false);
        failure = "Mode change to AUTO RTL failed";
    }
    raviri._gcs.send_text(MAV_SEVERITY_WARNING, "%s", failure);
    raviri.logger.Write_Error(LOG_ERROR_SUBSYSTEM_FLIGHT_MODE, ERROR_CODE_AUTO_RTL);
    if (raviri.ap.initialised) {
        NV_Notify::events.mode_change_refused = 1;
    }
    return false;
}

// --- Answers ----------------------------------------------------------------------------

bool ModeAuto::allows_arming(NV_Arming::Method method) const
{
    (void)method;
    // Arming is refused under the AUTO RTL label even when the option allows it.
    return (g2.auto_options.get() & OPTION_ALLOW_ARMING) != 0 && !_auto_rtl;
}

bool ModeAuto::in_guided_mode() const
{
    return _submode == SubMode::NavGuided || _submode == SubMode::ScriptTime;
}

bool ModeAuto::is_taking_off() const
{
    return _submode == SubMode::Takeoff && !auto_takeoff.complete;
}

bool ModeAuto::is_landing() const
{
    // While returning home the answer comes from the RTL mode, which has its own landing stage.
    return _submode == SubMode::Land || (_submode == SubMode::ReturnHome && raviri.mode_rtl.is_landing());
}

bool ModeAuto::use_pilot_yaw() const
{
    // With the option clear the pilot's yaw counts in every submode. With it set, it counts while
    // landing, and while returning home if the RTL mode agrees.
    if ((g2.auto_options.get() & OPTION_IGNORE_PILOT_YAW) == 0) {
        return true;
    }
    return (_submode == SubMode::ReturnHome && raviri.mode_rtl.use_pilot_yaw()) || _submode == SubMode::Land;
}

bool ModeAuto::allows_weathervaning() const
{
    return (g2.auto_options.get() & OPTION_ALLOW_WEATHERVANING) != 0;
}

bool ModeAuto::get_wp(Location &destination) const
{
    switch (_submode) {
    case SubMode::Waypoint:
        return raviri.wp_nav->get_wp_destination_loc(destination);
    case SubMode::ReturnHome:
        return raviri.mode_rtl.get_wp(destination);
    case SubMode::NavGuided:
        return raviri.mode_guided.get_wp(destination);
    // The remaining submodes report no waypoint and leave the destination untouched.
    default:
        return false;
    }
}

uint32_t ModeAuto::wp_distance() const
{
    // On a circle the distance is measured to the position controller's moving target, not to a
    // waypoint, and height is left out.
    if (_submode == SubMode::Circle) {
        const Vector3f to_target = pos_control->get_pos_target_cm() - inertial_nav.get_position_neu_cm();
        return uint32_t(Vector2f(to_target.x, to_target.y).length());
    }
    return uint32_t(raviri.wp_nav->get_wp_distance_to_destination());
}

int32_t ModeAuto::wp_bearing() const
{
    if (_submode == SubMode::Circle) {
        const Vector3f to_target = pos_control->get_pos_target_cm() - inertial_nav.get_position_neu_cm();
        // With x north and y east, atan2f(y, x) gives a bearing clockwise from north: a target due
        // east gives 90 degrees, or 9000 cd.
        return int32_t(wrap_360_cd(degrees(atan2f(to_target.y, to_target.x)) * 100.0f));
    }
    return raviri.wp_nav->get_wp_bearing_to_destination();
}

float ModeAuto::crosstrack_error() const
{
    return pos_control->crosstrack_error();
}

bool ModeAuto::set_speed_xy(float speed_xy_cms)
{
    raviri.wp_nav->set_speed_xy(speed_xy_cms);
    // The controller takes cm/s while the override is kept in m/s, so 500 is stored as 5. Entry to
    // the mode resets the overrides to zero.
    _desired_speed_override.xy = speed_xy_cms * 0.01f;
    return true;
}

bool ModeAuto::set_speed_up(float speed_up_cms)
{
    raviri.wp_nav->set_speed_up(speed_up_cms);
    _desired_speed_override.up = speed_up_cms * 0.01f;
    return true;
}

bool ModeAuto::set_speed_down(float speed_down_cms)
{
    raviri.wp_nav->set_speed_down(speed_down_cms);
    _desired_speed_override.down = speed_down_cms * 0.01f;
    return true;
}

bool ModeAuto::pause()
{
    // Refused outside a waypoint leg and once the destination is reached, as there is then no leg
    // under way to stop.
    if (_submode != SubMode::Waypoint || raviri.wp_nav->reached_wp_destination()) {
        return false;
    }
    raviri.wp_nav->set_pause();
    return true;
}

bool ModeAuto::resume()
{
    // Reports success whether or not the leg was paused.
    raviri.wp_nav->set_resume();
    return true;
}

bool ModeAuto::paused() const
{
    return raviri.wp_nav->paused();
}
