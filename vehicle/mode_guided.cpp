/*
 * Keeps one current target (a position, velocity, acceleration, attitude or take-off height) and
 * drives the controllers towards it. A setter switches the sub-mode if needed, which resets
 * controllers and yaw, and then stores the target in file-level variables or in the waypoint
 * navigation. run() picks the control function for the sub-mode; velocity, acceleration and
 * attitude targets that grow too old are replaced by a stop or a level hold. Pausing bypasses the
 * sub-mode but keeps it and its target. The limit functions separately tell a caller when a guided
 * stretch has exceeded its time, height or distance.
 */
#include "vehicle/mode_guided.h"

#include <math.h>

#include "board/hal/system.h"
#include "core/internal_error/internal_error.h"
#include "core/math/math_util.h"
#include "gcs/gcs_mavlink_common.h"
#include "vehicle/raviri.h"

namespace {

// Error records of Guided's navigation.
constexpr uint8_t ERROR_SUBSYSTEM_NAVIGATION = 22;
constexpr uint8_t ERROR_CODE_FAILED_TO_SET_DESTINATION = 2;
constexpr uint8_t ERROR_CODE_DEST_OUTSIDE_FENCE = 5;

// The shortest target time-out, ms.
constexpr uint32_t TIMEOUT_MIN_MS = 100;
// Avoidance counts as limiting the velocity for this long after it last did, ms.
constexpr uint32_t AVOIDANCE_ACTIVE_MS = 500;
// The smallest terrain margin a terrain-relative target keeps, m.
constexpr float TERRAIN_MARGIN_MIN_M = 0.1f;

// The targets, shared by every mode built on Guided.
Vector3f guided_pos_target_cm;
// Tells how guided_pos_target_cm.z is read: above the terrain when true, above the origin when
// false.
bool guided_pos_terrain_alt = false;
Vector3f guided_vel_target_cms;
Vector3f guided_accel_target_cmss;
// Time of the last position, velocity or acceleration target, read by target_timed_out(). Attitude
// targets carry their own stamp in AngleState, and targets handed to the waypoint navigation set
// none.
uint32_t update_time_ms = 0;

// use_thrust decides whether thrust or climb_rate_cms is in force; set_angle() zeroes the other
// one. An attitude_quat of all zeros asks for body rates alone, taken from ang_vel in rad/s.
struct AngleState {
    uint32_t update_time_ms;
    Quaternion attitude_quat;
    Vector3f ang_vel;
    float climb_rate_cms;
    float thrust;
    bool use_thrust;
};
AngleState guided_angle_state{0, Quaternion(), Vector3f(), 0.0f, 0.0f, false};

// A limit of zero is switched off. The altitudes are heights above the origin, whereas
// horiz_max_cm is measured from start_pos and the time-out from start_time_ms.
struct Limit {
    uint32_t timeout_ms;
    float alt_min_cm;
    float alt_max_cm;
    float horiz_max_cm;
    uint32_t start_time_ms;
    Vector3f start_pos;
};
Limit guided_limit{0, 0.0f, 0.0f, 0.0f, 0, Vector3f()};

Vector2f xy_of(const Vector3f &v)
{
    return Vector2f(v.x, v.y);
}

void set_xy(Vector3f &v, const Vector2f &xy)
{
    v.x = xy.x;
    v.y = xy.y;
}

// The frame a north-east-up target (cm from the origin) is read in.
Location::AltFrame target_frame(bool terrain_alt)
{
    return terrain_alt ? Location::AltFrame::ABOVE_TERRAIN : Location::AltFrame::ABOVE_ORIGIN;
}

}  // namespace

// --- Fixed answers ------------------------------------------------------------------------

bool ModeGuided::option_is_enabled(Option option) const
{
    return (uint32_t(g2.guided_options.get()) & uint32_t(option)) != 0;
}

// Commands from a ground station, a script or DDS may arm; other methods, such as the transmitter,
// need the option.
bool ModeGuided::allows_arming(NV_Arming::Method method) const
{
    switch (method) {
    case NV_Arming::Method::MAVLINK:
    case NV_Arming::Method::SCRIPTING:
    case NV_Arming::Method::DDS:
        return true;
    default:
        return option_is_enabled(Option::AllowArmingFromTX);
    }
}

bool ModeGuided::is_taking_off() const
{
    // The sub-mode stays TakeoffClimb after the climb has finished, until another target replaces
    // it, so the completion flag has to be tested too.
    return _submode == SubMode::TakeoffClimb && !_takeoff_complete;
}

bool ModeGuided::pause()
{
    // Only a flag changes, so the sub-mode and target survive for resume(). The target goes on
    // ageing meanwhile: a velocity target may have timed out by the time the vehicle resumes.
    _paused = true;
    return true;
}

bool ModeGuided::resume()
{
    _paused = false;
    return true;
}

uint32_t ModeGuided::get_timeout_ms() const
{
    // The floor keeps a zero or negative parameter from making targets expire at once: 0 s gives
    // 100 ms, 3 s gives 3000 ms.
    return uint32_t(fmaxf(g2.guided_timeout.get(), float(TIMEOUT_MIN_MS) * 0.001f) * 1000.0f);
}

// Sets the limits that shape the target and those that correct errors together, so that both work
// within the same speed and acceleration.
void ModeGuided::set_horizontal_limits(float speed_cms)
{
    const float accel = raviri.wp_nav->get_wp_acceleration();
    pos_control->set_max_speed_accel_xy(speed_cms, accel);
    pos_control->set_correction_speed_accel_xy(speed_cms, accel);
}

void ModeGuided::set_vertical_limits(float speed_down_cms, float speed_up_cms)
{
    const float accel = raviri.wp_nav->get_accel_z();
    pos_control->set_max_speed_accel_z(speed_down_cms, speed_up_cms, accel);
    pos_control->set_correction_speed_accel_z(speed_down_cms, speed_up_cms, accel);
}

void ModeGuided::set_default_vertical_limits()
{
    set_vertical_limits(raviri.wp_nav->get_default_speed_down(), raviri.wp_nav->get_default_speed_up());
}

bool ModeGuided::set_speed_xy(float speed_xy_cms)
{
    set_horizontal_limits(speed_xy_cms);
    return true;
}

bool ModeGuided::set_speed_up(float speed_up_cms)
{
    // The descent limit goes back to its default here, whatever set_speed_down() had set;
    // set_speed_down() does the same to the climb limit.
    set_vertical_limits(raviri.wp_nav->get_default_speed_down(), speed_up_cms);
    return true;
}

bool ModeGuided::set_speed_down(float speed_down_cms)
{
    set_vertical_limits(speed_down_cms, raviri.wp_nav->get_default_speed_up());
    return true;
}

// --- Entry and the sub-mode starts --------------------------------------------------------

bool ModeGuided::init(bool ignore_checks)
{
    (void)ignore_checks;
    // Entry begins in velocity control at zero speed, so the vehicle stops and waits for its first
    // target. The targets outlive the mode, so values from an earlier use have to be cleared.
    // apply_terrain_offset() also relies on this function as its way to stop.
    velaccel_control_start();
    guided_vel_target_cms.zero();
    guided_accel_target_cmss.zero();
    _send_notification = false;
    _paused = false;
    return true;
}

// Common start of the position, velocity and acceleration sub-modes. It puts yaw back to its
// default, so a setter must apply its own yaw afterwards. Setters call it only when the sub-mode
// changes: repeating it for each message would reset the controllers in flight and discard speeds
// set since by set_speed_xy() and its siblings.
void ModeGuided::pva_control_start()
{
    set_horizontal_limits(raviri.wp_nav->get_default_speed_xy());
    set_default_vertical_limits();
    pos_control->init_z_controller();
    pos_control->init_xy_controller();
    auto_yaw.set_mode_to_default(false);
    // Makes the first terrain-relative target after a start count as a change of frame in
    // apply_terrain_offset().
    guided_pos_terrain_alt = false;
}

void ModeGuided::pos_control_start()
{
    _submode = SubMode::PositionTarget;
    pva_control_start();
}

void ModeGuided::posvelaccel_control_start()
{
    _submode = SubMode::PosVelAccelTarget;
    pva_control_start();
}

void ModeGuided::velaccel_control_start()
{
    _submode = SubMode::VelAccelTarget;
    pva_control_start();
}

void ModeGuided::accel_control_start()
{
    _submode = SubMode::AccelTarget;
    pva_control_start();
}

void ModeGuided::wp_control_start()
{
    _submode = SubMode::WaypointNav;
    SK_WPNav &wp_nav = *raviri.wp_nav;
    wp_nav.wp_and_spline_init();
    // The stopping point serves as a first destination, so that the vehicle comes to rest there if
    // the destination that follows is refused.
    Vector3f stopping_point;
    wp_nav.get_wp_stopping_point(stopping_point);
    if (!wp_nav.set_wp_destination(stopping_point, false)) {
        NV::internalerror().error(NV_InternalError::error_t::flow_of_ctrl, __LINE__);
    }
    auto_yaw.set_mode_to_default(false);
}

void ModeGuided::angle_control_start()
{
    _submode = SubMode::AttitudeTarget;
    set_default_vertical_limits();
    // A vertical controller that is already running is left alone, since starting it again in
    // flight could disturb the height it holds.
    if (!pos_control->is_active_z()) {
        pos_control->init_z_controller();
    }
    // Level, at the heading already being targeted and without climb, is the state held until
    // set_angle() writes its own values.
    guided_angle_state.attitude_quat.from_euler(0.0f, 0.0f, attitude_control->get_att_target_euler_rad().z);
    guided_angle_state.ang_vel.zero();
    guided_angle_state.climb_rate_cms = 0.0f;
    guided_angle_state.thrust = 0.0f;
    guided_angle_state.use_thrust = false;
    guided_angle_state.update_time_ms = NV_HAL::millis();
}

// The height is read in one of two ways. With the rangefinder as terrain source, a good reading
// and a height below its maximum range, the climb is measured above the ground. Otherwise it
// counts from home and is converted to the origin: 1000 cm with home 200 cm above the origin
// becomes 1200 cm.
bool ModeGuided::do_user_takeoff_start(float takeoff_alt_cm)
{
    float complete_alt_cm;
    bool terrain_alt = false;
    const int16_t rangefinder_max_cm = raviri.rangefinder.max_distance_cm_orient(ROTATION_PITCH_270);
    if (raviri.wp_nav->get_terrain_source() == SK_NavTerrain::Source::RANGEFINDER && raviri.rangefinder_alt_ok() &&
        takeoff_alt_cm < float(rangefinder_max_cm)) {
        // The vehicle is already at or above that height. Refusing before any state changes leaves
        // the present sub-mode running.
        if (takeoff_alt_cm <= float(raviri.rangefinder_state.range_cm)) {
            return false;
        }
        complete_alt_cm = takeoff_alt_cm;
        terrain_alt = true;
    } else {
        Location target = raviri.current_loc;
        target.set_alt_cm(int32_t(takeoff_alt_cm), Location::AltFrame::ABOVE_HOME);
        if (!target.change_alt_frame(Location::AltFrame::ABOVE_ORIGIN)) {
            return false;
        }
        complete_alt_cm = float(target.alt);
    }
    _submode = SubMode::TakeoffClimb;
    auto_yaw.set_mode(AutoYaw::Mode::Hold);
    pos_control->init_z_controller();
    auto_takeoff.start(complete_alt_cm, terrain_alt);
    // Cleared for each climb, so that takeoff_run() retracts the landing gear once per take-off.
    _takeoff_complete = false;
    return true;
}

// --- Targets ------------------------------------------------------------------------------

void ModeGuided::set_yaw_state(bool use_yaw, float yaw_cd, bool use_yaw_rate, float yaw_rate_cds, bool relative_angle)
{
    // The order decides which request wins. A relative angle drops the yaw rate, an absolute angle
    // takes the rate along, a rate alone keeps turning, and neither returns yaw to its default.
    // Angles are passed on in degrees, so 4500 cd becomes 45, while set_rate() takes cd/s
    // unchanged.
    if (use_yaw && relative_angle) {
        auto_yaw.set_fixed_yaw(yaw_cd * 0.01f, 0.0f, 0, true);
    } else if (use_yaw) {
        auto_yaw.set_yaw_angle_rate(yaw_cd * 0.01f, use_yaw_rate ? yaw_rate_cds * 0.01f : 0.0f);
    } else if (use_yaw_rate) {
        auto_yaw.set_rate(yaw_rate_cds);
    } else {
        auto_yaw.set_mode_to_default(false);
    }
}

bool ModeGuided::destination_within_fence(const Location &loc)
{
    if (raviri.fence.check_destination_within_fence(loc)) {
        return true;
    }
    raviri.logger.Write_Error(ERROR_SUBSYSTEM_NAVIGATION, ERROR_CODE_DEST_OUTSIDE_FENCE);
    return false;
}

// Sets the position controller's height offset for the frame of a new target. It compares with the
// frame of the previous target, so it must run before store_position_target() overwrites
// guided_pos_terrain_alt.
bool ModeGuided::apply_terrain_offset(bool terrain_alt)
{
    if (!terrain_alt) {
        pos_control->set_pos_offset_z_cm(0.0f);
        return true;
    }
    float terrain_offset_cm;
    if (!raviri.wp_nav->get_terrain_offset(terrain_offset_cm)) {
        // Without a terrain height the target cannot be placed, so Guided is started afresh and
        // the vehicle stops instead.
        init(true);
        return false;
    }
    // The offset is set directly just on the change from origin to terrain heights. From then on
    // pos_control_run() hands the current offset to the controller on each pass, and setting it
    // again here could make the height target jump.
    if (!guided_pos_terrain_alt) {
        pos_control->set_pos_offset_z_cm(terrain_offset_cm);
    }
    return true;
}

// as_logged can differ from destination: for a target given as a Location it holds the latitude,
// longitude and altitude as received, while destination is in cm from the origin.
void ModeGuided::store_position_target(const Vector3f &destination, bool terrain_alt, const Vector3f &as_logged)
{
    guided_pos_target_cm = destination;
    guided_pos_terrain_alt = terrain_alt;
    guided_vel_target_cms.zero();
    guided_accel_target_cmss.zero();
    update_time_ms = NV_HAL::millis();
    log_position_target(as_logged, terrain_alt, Vector3f(), Vector3f());
    _send_notification = true;
}

bool ModeGuided::set_destination(const Vector3f &destination, bool use_yaw, float yaw_cd, bool use_yaw_rate,
                                 float yaw_rate_cds, bool yaw_relative, bool terrain_alt)
{
    // Checked before anything changes, so a destination outside the fence leaves the current
    // target in force.
    if (!destination_within_fence(Location(destination, target_frame(terrain_alt)))) {
        return false;
    }
    if (option_is_enabled(Option::WPNavUsedForPosControl)) {
        // Started only on a change of sub-mode: a new destination during waypoint flight then
        // continues from the present motion instead of first aiming at a stopping point.
        if (_submode != SubMode::WaypointNav) {
            wp_control_start();
        }
        set_yaw_state(use_yaw, yaw_cd, use_yaw_rate, yaw_rate_cds, yaw_relative);
        raviri.wp_nav->set_wp_destination(destination, terrain_alt);
        log_position_target(destination, terrain_alt, Vector3f(), Vector3f());
        _send_notification = true;
        return true;
    }
    if (_submode != SubMode::PositionTarget) {
        pos_control_start();
    }
    // Has to follow pos_control_start(), which clears the terrain flag this call compares with.
    if (!apply_terrain_offset(terrain_alt)) {
        return false;
    }
    set_yaw_state(use_yaw, yaw_cd, use_yaw_rate, yaw_rate_cds, yaw_relative);
    store_position_target(destination, terrain_alt, destination);
    return true;
}

bool ModeGuided::set_destination(const Location &dest_loc, bool use_yaw, float yaw_cd, bool use_yaw_rate,
                                 float yaw_rate_cds, bool yaw_relative)
{
    if (!destination_within_fence(dest_loc)) {
        return false;
    }
    // For the log alone. A float holds about seven digits, fewer than these integers can have, so
    // navigation works from dest_loc itself.
    const Vector3f as_logged(float(dest_loc.lat), float(dest_loc.lng), float(dest_loc.alt));
    if (option_is_enabled(Option::WPNavUsedForPosControl)) {
        if (_submode != SubMode::WaypointNav) {
            wp_control_start();
        }
        if (!raviri.wp_nav->set_wp_destination_loc(dest_loc)) {
            raviri.logger.Write_Error(ERROR_SUBSYSTEM_NAVIGATION, ERROR_CODE_FAILED_TO_SET_DESTINATION);
            return false;
        }
        set_yaw_state(use_yaw, yaw_cd, use_yaw_rate, yaw_rate_cds, yaw_relative);
        log_position_target(as_logged, dest_loc.get_alt_frame() == Location::AltFrame::ABOVE_TERRAIN, Vector3f(),
                            Vector3f());
        _send_notification = true;
        return true;
    }
    if (_submode != SubMode::PositionTarget) {
        pos_control_start();
    }
    set_yaw_state(use_yaw, yaw_cd, use_yaw_rate, yaw_rate_cds, yaw_relative);
    Vector3f destination;
    bool terrain_alt = false;
    if (!SK_WPNav::get_vector_NEU(dest_loc, destination, terrain_alt)) {
        return false;
    }
    if (!apply_terrain_offset(terrain_alt)) {
        return false;
    }
    store_position_target(destination, terrain_alt, as_logged);
    return true;
}

bool ModeGuided::set_destination_posvelaccel(const Vector3f &destination, const Vector3f &velocity,
                                             const Vector3f &acceleration, bool use_yaw, float yaw_cd,
                                             bool use_yaw_rate, float yaw_rate_cds, bool yaw_relative)
{
    if (!destination_within_fence(Location(destination, Location::AltFrame::ABOVE_ORIGIN))) {
        return false;
    }
    if (_submode != SubMode::PosVelAccelTarget) {
        posvelaccel_control_start();
    }
    set_yaw_state(use_yaw, yaw_cd, use_yaw_rate, yaw_rate_cds, yaw_relative);
    update_time_ms = NV_HAL::millis();
    guided_pos_target_cm = destination;
    // Destinations of this kind are heights above the origin, as in the fence check;
    // posvelaccel_control_run() raises an internal error if it finds the flag set.
    guided_pos_terrain_alt = false;
    guided_vel_target_cms = velocity;
    guided_accel_target_cmss = acceleration;
    log_position_target(destination, false, velocity, acceleration);
    return true;
}

bool ModeGuided::set_destination_posvel(const Vector3f &destination, const Vector3f &velocity, bool use_yaw,
                                        float yaw_cd, bool use_yaw_rate, float yaw_rate_cds, bool yaw_relative)
{
    return set_destination_posvelaccel(destination, velocity, Vector3f(), use_yaw, yaw_cd, use_yaw_rate, yaw_rate_cds,
                                       yaw_relative);
}

void ModeGuided::set_velaccel(const Vector3f &velocity, const Vector3f &acceleration, bool use_yaw, float yaw_cd,
                              bool use_yaw_rate, float yaw_rate_cds, bool yaw_relative, bool log_request)
{
    if (_submode != SubMode::VelAccelTarget) {
        velaccel_control_start();
    }
    set_yaw_state(use_yaw, yaw_cd, use_yaw_rate, yaw_rate_cds, yaw_relative);
    // This sub-mode does not steer by position; zeroing keeps get_target_pos() from reporting an
    // old one.
    guided_pos_target_cm.zero();
    guided_pos_terrain_alt = false;
    guided_vel_target_cms = velocity;
    guided_accel_target_cmss = acceleration;
    update_time_ms = NV_HAL::millis();
    // Callers that renew the target on each loop, as Follow does, thin out the log this way. The
    // time stamp above is renewed regardless.
    if (log_request) {
        log_position_target(Vector3f(), false, velocity, acceleration);
    }
}

void ModeGuided::set_velocity(const Vector3f &velocity, bool use_yaw, float yaw_cd, bool use_yaw_rate,
                              float yaw_rate_cds, bool yaw_relative, bool log_request)
{
    set_velaccel(velocity, Vector3f(), use_yaw, yaw_cd, use_yaw_rate, yaw_rate_cds, yaw_relative, log_request);
}

void ModeGuided::set_accel(const Vector3f &acceleration, bool use_yaw, float yaw_cd, bool use_yaw_rate,
                           float yaw_rate_cds, bool yaw_relative, bool log_request)
{
    if (_submode != SubMode::AccelTarget) {
        accel_control_start();
    }
    set_yaw_state(use_yaw, yaw_cd, use_yaw_rate, yaw_rate_cds, yaw_relative);
    guided_pos_target_cm.zero();
    guided_pos_terrain_alt = false;
    // Clears the velocity an earlier target left behind, so that get_target_vel() does not report
    // it as current.
    guided_vel_target_cms.zero();
    guided_accel_target_cmss = acceleration;
    update_time_ms = NV_HAL::millis();
    if (log_request) {
        log_position_target(Vector3f(), false, Vector3f(), acceleration);
    }
}

void ModeGuided::set_angle(const Quaternion &attitude_quat, const Vector3f &ang_vel_rads,
                           float climb_rate_cms_or_thrust, bool use_thrust)
{
    if (_submode != SubMode::AttitudeTarget) {
        angle_control_start();
    }
    guided_angle_state.attitude_quat = attitude_quat;
    guided_angle_state.ang_vel = ang_vel_rads;
    guided_angle_state.use_thrust = use_thrust;
    // The one argument is a thrust or a climb rate in cm/s. Zeroing the other field keeps an old
    // value from taking effect after a later switch.
    if (use_thrust) {
        guided_angle_state.thrust = climb_rate_cms_or_thrust;
        guided_angle_state.climb_rate_cms = 0.0f;
    } else {
        guided_angle_state.thrust = 0.0f;
        guided_angle_state.climb_rate_cms = climb_rate_cms_or_thrust;
    }
    guided_angle_state.update_time_ms = NV_HAL::millis();

    float roll;
    float pitch;
    float yaw;
    // The Euler angles are needed for the log record only; control uses the quaternion.
    attitude_quat.to_euler(roll, pitch, yaw);
    raviri.Log_Write_Guided_Attitude_Target(uint8_t(_submode), roll, pitch, yaw, ang_vel_rads,
                                            guided_angle_state.thrust, guided_angle_state.climb_rate_cms * 0.01f);
}

void ModeGuided::log_position_target(const Vector3f &pos, bool terrain, const Vector3f &vel,
                                     const Vector3f &accel) const
{
    raviri.Log_Write_Guided_Position_Target(uint8_t(_submode), pos, terrain, vel, accel);
}

// --- Running ------------------------------------------------------------------------------

void ModeGuided::run()
{
    if (_paused) {
        pause_control_run();
        return;
    }
    switch (_submode) {
    case SubMode::TakeoffClimb:
        takeoff_run();
        break;
    case SubMode::WaypointNav:
        wp_control_run();
        break;
    case SubMode::PositionTarget:
        pos_control_run();
        break;
    case SubMode::PosVelAccelTarget:
        posvelaccel_control_run();
        break;
    case SubMode::VelAccelTarget:
        velaccel_control_run();
        break;
    case SubMode::AccelTarget:
        accel_control_run();
        break;
    case SubMode::AttitudeTarget:
        angle_control_run();
        break;
    }
}

// Besides reporting the age, this stops a commanded yaw rate, which would otherwise keep the
// vehicle turning after its sender has gone silent; other yaw modes stay. The limit itself still
// counts as fresh: with 3000 ms the target expires at 3001. The unsigned difference stays right
// when millis() wraps.
bool ModeGuided::target_timed_out()
{
    if (NV_HAL::millis() - update_time_ms <= get_timeout_ms()) {
        return false;
    }
    if (auto_yaw.mode() == AutoYaw::Mode::AngleAndRate || auto_yaw.mode() == AutoYaw::Mode::Rate) {
        auto_yaw.set_mode(AutoYaw::Mode::Hold);
    }
    return true;
}

// Needs the targets of this pass to be set already. The position controllers run first, because
// the thrust vector passed to the attitude controller comes from them.
void ModeGuided::run_controllers_with_heading()
{
    pos_control->update_xy_controller();
    pos_control->update_z_controller();
    attitude_control->input_thrust_vector_heading(pos_control->get_thrust_vector(), auto_yaw.get_heading());
}

// Must be called after the horizontal target has been input and before update_xy_controller() uses
// it. With both options set, the velocity option alone decides.
void ModeGuided::stop_xy_stabilisation_by_option()
{
    if (option_is_enabled(Option::DoNotStabilizeVelocityXY)) {
        pos_control->stop_vel_xy_stabilisation();
    } else if (option_is_enabled(Option::DoNotStabilizePositionXY)) {
        pos_control->stop_pos_xy_stabilisation();
    }
}

void ModeGuided::takeoff_run()
{
    auto_takeoff.run();
    // _takeoff_complete makes this happen once, even if auto_takeoff.complete stays true on later
    // passes.
    if (auto_takeoff.complete && !_takeoff_complete) {
        _takeoff_complete = true;
        raviri.landinggear.retract_after_takeoff();
    }
}

void ModeGuided::wp_control_run()
{
    if (is_disarmed_or_landed()) {
        make_safe_ground_handling(false);
        return;
    }
    motors->set_desired_spool_state(NV_Motors::DesiredSpoolState::THROTTLE_UNLIMITED);
    // The result of the navigation step goes straight to the terrain failsafe, so that it learns
    // of successes as well as failures.
    raviri.failsafe_terrain_set_status(raviri.wp_nav->update_wpnav());
    pos_control->update_z_controller();
    attitude_control->input_thrust_vector_heading(pos_control->get_thrust_vector(), auto_yaw.get_heading());
    // Cleared before sending, so that one accepted destination is reported once; the next
    // destination sets it again.
    if (_send_notification && raviri.wp_nav->reached_wp_destination()) {
        _send_notification = false;
        GCS_MAVLINK_Common::send_mission_item_reached_message(0);
    }
}

void ModeGuided::pos_control_run()
{
    if (is_disarmed_or_landed()) {
        make_safe_ground_handling(false);
        return;
    }
    float terrain_offset_cm = 0.0f;
    // A height above unknown terrain cannot be flown to, so the failsafe is triggered and the pass
    // ends before the controllers receive a target.
    if (guided_pos_terrain_alt && !raviri.wp_nav->get_terrain_offset(terrain_offset_cm)) {
        raviri.failsafe_terrain_on_event();
        return;
    }
    motors->set_desired_spool_state(NV_Motors::DesiredSpoolState::THROTTLE_UNLIMITED);
    guided_vel_target_cms.zero();
    guided_accel_target_cmss.zero();
    // Called for its effect on the yaw rate; the result is ignored because a position target stays
    // valid however old it is.
    target_timed_out();
    float buffer_cm = 0.0f;
    if (guided_pos_terrain_alt) {
        const float margin_cm = fmaxf(raviri.wp_nav->get_terrain_margin_m(), TERRAIN_MARGIN_MIN_M) * 100.0f;
        // At most half the target's height, so the buffer stays smaller than the height itself:
        // 300 cm with a 10 m margin gives 150 cm, while 4000 cm gives the full 1000 cm. The
        // margin's floor keeps the buffer above zero for a nonzero height.
        buffer_cm = fminf(fabsf(guided_pos_target_cm.z) * 0.5f, margin_cm);
    }
    pos_control->input_pos_xyz(guided_pos_target_cm, terrain_offset_cm, buffer_cm);
    run_controllers_with_heading();
}

void ModeGuided::posvelaccel_control_run()
{
    if (is_disarmed_or_landed()) {
        make_safe_ground_handling(false);
        return;
    }
    motors->set_desired_spool_state(NV_Motors::DesiredSpoolState::THROTTLE_UNLIMITED);
    // The position survives the time-out; dropping velocity and acceleration stops it from moving
    // on without a sender.
    if (target_timed_out()) {
        guided_vel_target_cms.zero();
        guided_accel_target_cmss.zero();
    }
    // Replacing the commanded values by the controller's own keeps the sender's position, and with
    // the first option its velocity too, from producing a horizontal correction.
    if (option_is_enabled(Option::DoNotStabilizeVelocityXY)) {
        set_xy(guided_pos_target_cm, xy_of(pos_control->get_pos_target_cm()));
        set_xy(guided_vel_target_cms, xy_of(pos_control->get_vel_desired_cms()));
    } else if (option_is_enabled(Option::DoNotStabilizePositionXY)) {
        set_xy(guided_pos_target_cm, xy_of(pos_control->get_pos_target_cm()));
    }
    Vector2f pos_xy = xy_of(guided_pos_target_cm);
    Vector2f vel_xy = xy_of(guided_vel_target_cms);
    pos_control->input_pos_vel_accel_xy(pos_xy, vel_xy, xy_of(guided_accel_target_cmss), false);
    // The controller may have advanced its arguments by one time step. Storing them lets the
    // position target travel on with its velocity between two messages instead of being pulled
    // back to the last one received.
    set_xy(guided_pos_target_cm, pos_xy);
    set_xy(guided_vel_target_cms, vel_xy);
    stop_xy_stabilisation_by_option();
    if (guided_pos_terrain_alt) {
        NV::internalerror().error(NV_InternalError::error_t::flow_of_ctrl, __LINE__);
    }
    pos_control->input_pos_vel_accel_z(guided_pos_target_cm.z, guided_vel_target_cms.z, guided_accel_target_cmss.z,
                                       false);
    run_controllers_with_heading();
}

void ModeGuided::velaccel_control_run()
{
    if (is_disarmed_or_landed()) {
        make_safe_ground_handling(false);
        return;
    }
    motors->set_desired_spool_state(NV_Motors::DesiredSpoolState::THROTTLE_UNLIMITED);
    if (target_timed_out()) {
        guided_vel_target_cms.zero();
        guided_accel_target_cmss.zero();
    }
    bool backing_up = false;
    // Changes the shared target itself, so a reduced velocity carries over to later passes until a
    // setter renews it.
    raviri.avoid.adjust_velocity(guided_vel_target_cms, backing_up, pos_control->get_pos_xy_p().kP(),
                                 pos_control->get_max_accel_xy_cmss(), pos_control->get_pos_z_p().kP(),
                                 pos_control->get_max_accel_z_cmss(), raviri.loop_dt());
    const uint32_t last_limit_ms = raviri.avoid.last_limit_time_ms();
    // Zero means avoidance has not limited anything yet. Without that test the first 500 ms after
    // start-up would count as avoiding.
    const bool avoiding = last_limit_ms != 0 && NV_HAL::millis() - last_limit_ms < AVOIDANCE_ACTIVE_MS;
    if (option_is_enabled(Option::DoNotStabilizeVelocityXY) && !avoiding) {
        set_xy(guided_vel_target_cms, xy_of(pos_control->get_vel_desired_cms()));
    }
    Vector2f vel_xy = xy_of(guided_vel_target_cms);
    pos_control->input_vel_accel_xy(vel_xy, xy_of(guided_accel_target_cmss), false);
    set_xy(guided_vel_target_cms, vel_xy);
    // While avoidance is at work, velocity and position feedback stay on in spite of the options,
    // so that the limited velocity is actually held.
    if (!avoiding) {
        stop_xy_stabilisation_by_option();
    }
    pos_control->input_vel_accel_z(guided_vel_target_cms.z, guided_accel_target_cmss.z, false);
    run_controllers_with_heading();
}

void ModeGuided::accel_control_run()
{
    if (is_disarmed_or_landed()) {
        make_safe_ground_handling(false);
        return;
    }
    motors->set_desired_spool_state(NV_Motors::DesiredSpoolState::THROTTLE_UNLIMITED);
    // Zero acceleration alone would let the vehicle coast on at its present speed. A zero velocity
    // target is used instead, so that it brakes.
    if (target_timed_out()) {
        guided_vel_target_cms.zero();
        guided_accel_target_cmss.zero();
        Vector2f zero_xy;
        pos_control->input_vel_accel_xy(zero_xy, Vector2f(), false);
        float zero_z = 0.0f;
        pos_control->input_vel_accel_z(zero_z, 0.0f, false);
    } else {
        pos_control->input_accel_xy(guided_accel_target_cmss);
        stop_xy_stabilisation_by_option();
        pos_control->input_accel_z(guided_accel_target_cmss.z);
    }
    run_controllers_with_heading();
}

void ModeGuided::angle_control_run()
{
    AngleState &state = guided_angle_state;
    float climb_rate_cms = 0.0f;
    if (!state.use_thrust) {
        const SK_WPNav &wp_nav = *raviri.wp_nav;
        // The descent speed is a positive number, hence the minus: with 150 down and 250 up, a
        // request of -400 becomes -150 cm/s.
        climb_rate_cms =
            constrain_float(state.climb_rate_cms, -wp_nav.get_default_speed_down(), wp_nav.get_default_speed_up());
        climb_rate_cms = get_avoidance_adjusted_climbrate(climb_rate_cms);
    }
    // An old target becomes level flight at the present target heading, without rotation or climb.
    if (NV_HAL::millis() - state.update_time_ms > get_timeout_ms()) {
        state.attitude_quat.from_euler(0.0f, 0.0f, attitude_control->get_att_target_euler_rad().z);
        state.ang_vel.zero();
        climb_rate_cms = 0.0f;
        // Under direct thrust no height was being held, so the vertical controller is started
        // afresh before it takes over.
        if (state.use_thrust) {
            pos_control->init_z_controller();
            state.use_thrust = false;
        }
    }
    // Worked out after the time-out check, so that an old climb or thrust cannot start a take-off.
    const bool positive_demand = is_positive(state.use_thrust ? state.thrust : climb_rate_cms);
    // An upward demand from the sender does here what a pilot's raised throttle would do. Without
    // auto_armed the next test keeps the vehicle on the ground.
    if (motors->armed() && positive_demand) {
        raviri.set_auto_armed(true);
    }
    if (!motors->armed() || !raviri.ap.auto_armed || (raviri.ap.land_complete && !positive_demand)) {
        make_safe_ground_handling(false);
        return;
    }
    // Take-off by climb rate. The motors spool up while the vehicle is still treated as landed and
    // its controllers are kept relaxed; once they reach full range the landed state is cleared,
    // and the next pass flies. Under thrust control the climb rate is zero, so this step is
    // skipped.
    if (raviri.ap.land_complete && is_positive(climb_rate_cms)) {
        zero_throttle_and_relax_sk(false);
        motors->set_desired_spool_state(NV_Motors::DesiredSpoolState::THROTTLE_UNLIMITED);
        if (motors->get_spool_state() == NV_Motors::SpoolState::THROTTLE_UNLIMITED) {
            set_land_complete(false);
            pos_control->init_z_controller();
        }
        return;
    }
    motors->set_desired_spool_state(NV_Motors::DesiredSpoolState::THROTTLE_UNLIMITED);
    // Rates are converted from rad/s to cd/s: 1 rad/s is about 5730 cd/s.
    if (state.attitude_quat.is_zero()) {
        attitude_control->input_rate_bf_roll_pitch_yaw(degrees(state.ang_vel.x) * 100.0f,
                                                       degrees(state.ang_vel.y) * 100.0f,
                                                       degrees(state.ang_vel.z) * 100.0f);
    } else {
        // A copy, so that the stored target stays as the sender gave it for the following passes.
        Quaternion attitude = state.attitude_quat;
        attitude_control->input_quaternion(attitude, state.ang_vel);
    }
    if (state.use_thrust) {
        attitude_control->set_throttle_out(state.thrust, true, g.throttle_filt.get());
    } else {
        // A zero climb rate leaves the height target where it is, which holds the present height
        // after a time-out.
        pos_control->set_pos_target_z_from_climb_rate_cm(climb_rate_cms);
        pos_control->update_z_controller();
    }
}

// Holds still with zero velocity targets and a zero yaw rate. It works on local values and leaves
// the shared targets alone, so that resume() finds them unchanged.
void ModeGuided::pause_control_run()
{
    if (is_disarmed_or_landed()) {
        make_safe_ground_handling(false);
        return;
    }
    motors->set_desired_spool_state(NV_Motors::DesiredSpoolState::THROTTLE_UNLIMITED);
    Vector2f zero_xy;
    pos_control->input_vel_accel_xy(zero_xy, Vector2f());
    float zero_z = 0.0f;
    pos_control->input_vel_accel_z(zero_z, 0.0f);
    pos_control->update_xy_controller();
    pos_control->update_z_controller();
    attitude_control->input_thrust_vector_rate_heading(pos_control->get_thrust_vector(), 0.0f);
}

// --- Queries ------------------------------------------------------------------------------

const Vector3f &ModeGuided::get_target_pos()
{
    return guided_pos_target_cm;
}

const Vector3f &ModeGuided::get_target_vel()
{
    return guided_vel_target_cms;
}

const Vector3f &ModeGuided::get_target_accel()
{
    return guided_accel_target_cmss;
}

bool ModeGuided::get_wp(Location &destination) const
{
    switch (_submode) {
    case SubMode::WaypointNav:
        return raviri.wp_nav->get_wp_destination_loc(destination);
    case SubMode::PositionTarget:
        destination = Location(guided_pos_target_cm, target_frame(guided_pos_terrain_alt));
        return true;
    // In the remaining sub-modes there is no fixed destination to report, and the argument is left
    // as it was.
    default:
        return false;
    }
}

uint32_t ModeGuided::wp_distance() const
{
    switch (_submode) {
    case SubMode::WaypointNav:
        return uint32_t(raviri.wp_nav->get_wp_distance_to_destination());
    case SubMode::PositionTarget:
        return uint32_t((xy_of(guided_pos_target_cm) - inertial_nav.get_position_xy_cm()).length());
    case SubMode::PosVelAccelTarget:
        // The position moves along with its velocity in this sub-mode, so the distance is taken to
        // where the controller's target is now.
        return uint32_t((xy_of(pos_control->get_pos_target_cm()) - inertial_nav.get_position_xy_cm()).length());
    default:
        return 0;
    }
}

// The bearing (cd, 0..36000) from the vehicle to a north-east point (cm).
static int32_t bearing_to_cd(const Vector2f &from, const Vector2f &to)
{
    const Vector2f d = to - from;
    // x is north and y is east. A point 100 cm due west gives -90 degrees, or -9000 cd, and adding
    // a full turn makes it 27000.
    float bearing = degrees(atan2f(d.y, d.x)) * 100.0f;
    if (bearing < 0.0f) {
        bearing += 36000.0f;
    }
    return int32_t(bearing);
}

int32_t ModeGuided::wp_bearing() const
{
    switch (_submode) {
    case SubMode::WaypointNav:
        return raviri.wp_nav->get_wp_bearing_to_destination();
    case SubMode::PositionTarget:
        return bearing_to_cd(inertial_nav.get_position_xy_cm(), xy_of(guided_pos_target_cm));
    case SubMode::PosVelAccelTarget:
        return int32_t(pos_control->get_bearing_to_target_cd());
    default:
        return 0;
    }
}

float ModeGuided::crosstrack_error() const
{
    // Attitude control follows no horizontal path, so there is no error to report.
    return _submode == SubMode::AttitudeTarget ? 0.0f : pos_control->crosstrack_error();
}

// --- Limits ---------------------------------------------------------------------------------

void ModeGuided::limit_clear()
{
    // Zero switches a limit off in limit_check(). The start time and position can stay, because
    // they are read only while a time or distance limit is set.
    guided_limit.timeout_ms = 0;
    guided_limit.alt_min_cm = 0.0f;
    guided_limit.alt_max_cm = 0.0f;
    guided_limit.horiz_max_cm = 0.0f;
}

void ModeGuided::limit_set(uint32_t timeout_ms, float alt_min_cm, float alt_max_cm, float horiz_max_cm)
{
    guided_limit.timeout_ms = timeout_ms;
    guided_limit.alt_min_cm = alt_min_cm;
    guided_limit.alt_max_cm = alt_max_cm;
    guided_limit.horiz_max_cm = horiz_max_cm;
}

// To be called when the limited stretch begins; otherwise limit_check() measures time and distance
// from an earlier start.
void ModeGuided::limit_init_time_and_pos()
{
    guided_limit.start_time_ms = NV_HAL::millis();
    guided_limit.start_pos = inertial_nav.get_position_neu_cm();
}

// Reports only, and leaves the reaction to the caller. One exceeded limit is enough. The time-out
// trips on reaching its value, the other limits only beyond theirs.
bool ModeGuided::limit_check() const
{
    if (guided_limit.timeout_ms > 0 && NV_HAL::millis() - guided_limit.start_time_ms >= guided_limit.timeout_ms) {
        return true;
    }
    const Vector3f current = inertial_nav.get_position_neu_cm();
    // Tested against zero and not for a positive value, since a height below the origin is a valid
    // limit: -500 trips once the vehicle is more than 5 m under it.
    if (!is_zero(guided_limit.alt_min_cm) && current.z < guided_limit.alt_min_cm) {
        return true;
    }
    if (!is_zero(guided_limit.alt_max_cm) && current.z > guided_limit.alt_max_cm) {
        return true;
    }
    if (is_positive(guided_limit.horiz_max_cm)) {
        // Height is left out of the distance: 300 cm north and 400 cm east of the start is 500 cm,
        // which a limit of 500 still allows.
        const float moved_cm = (xy_of(current) - xy_of(guided_limit.start_pos)).length();
        if (moved_cm > guided_limit.horiz_max_cm) {
            return true;
        }
    }
    return false;
}
