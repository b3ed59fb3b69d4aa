/*
 * Brings the vehicle back to home or a rally point in stages: climb, return leg, wait, then a
 * descent to a final altitude or a landing. Each pass of run first starts the next stage if the
 * last one set _state_complete, then runs the current stage, which sets that flag again when its
 * goal is met. The targets are worked out together in build_path before the climb and shared
 * through _path. Climb, return and wait fly on the waypoint navigation; the final descent drives
 * the position controller directly.
 */
#include "vehicle/mode_rtl.h"

#include <math.h>

#include <algorithm>
#include <stdlib.h>

#include "board/hal/system.h"
#include "core/math/math_util.h"
#include "vehicle/raviri.h"

namespace {

// Error records of the return's navigation.
constexpr uint8_t ERROR_SUBSYSTEM_TERRAIN = 21;
constexpr uint8_t ERROR_CODE_MISSING_TERRAIN_DATA = 2;
constexpr uint8_t ERROR_SUBSYSTEM_NAVIGATION = 22;
constexpr uint8_t ERROR_CODE_FAILED_TO_SET_DESTINATION = 2;
constexpr uint8_t ERROR_CODE_RESTARTED_RTL = 3;
constexpr uint8_t ERROR_CODE_FAILED_TO_UPDATE_TARGET_ALT = 6;

// RTL_ALT_TYPE: above terrain.
constexpr int8_t RTL_ALT_TYPE_TERRAIN = 1;
// RTL_OPTIONS: the pilot's yaw stick is ignored.
constexpr int32_t RTL_OPTION_IGNORE_PILOT_YAW = 4;
// The lowest return altitude, cm, and the cone slope below which there is no cone.
constexpr int32_t RTL_ALT_MIN_CM = 200;
constexpr float RTL_CONE_SLOPE_MIN = 0.5f;
// The descent is done this close to its altitude, cm; the arming heading this close, cd.
constexpr int32_t RTL_DESCENT_DONE_CM = 20;
constexpr float RTL_HEADING_DONE_CD = 200.0f;

}  // namespace

bool ModeRTL::init(bool ignore_checks)
{
    // With ignore_checks the mode can be entered without a home position.
    if (!ignore_checks && !ahrs.home_is_set()) {
        return false;
    }
    raviri.wp_nav->wp_and_spline_init(float(g.rtl_speed_cms.get()));
    _state = SubMode::Starting;
    // Starting counts as complete, so the first armed pass of run builds the path from where the
    // vehicle is then, not from where it was at init.
    _state_complete = true;
    // A terrain failsafe already active at entry rules out terrain altitudes for this return.
    _terrain_following_allowed = !raviri.failsafe_terrain_active();
    raviri.ap.land_reposition_active = false;
    raviri.ap.precland_active = false;
    raviri.precland_statemachine.init();
    return true;
}

void ModeRTL::run(bool disarm_on_land)
{
    if (!motors->armed()) {
        return;
    }
    // A start method sets the new state and clears the flag, so the new stage already runs in the
    // switch below, without a pass in between.
    if (_state_complete) {
        switch (_state) {
        case SubMode::Starting:
            build_path();
            climb_start();
            break;
        case SubMode::InitialClimb:
            return_start();
            break;
        case SubMode::ReturnLeg:
            loiterathome_start();
            break;
        case SubMode::LoiterAtHome:
            // A lost radio leads to a landing even when a final altitude above zero is set.
            if (_path.land || raviri.failsafe.radio) {
                land_start();
            } else {
                descent_start();
            }
            break;
        // These are the last stages: their flag may be set, but nothing follows.
        case SubMode::FinalDescent:
        case SubMode::Landing:
            break;
        }
    }
    switch (_state) {
    case SubMode::Starting:
        _state = SubMode::InitialClimb;
        break;
    case SubMode::InitialClimb:
    case SubMode::ReturnLeg:
        climb_return_run();
        break;
    case SubMode::LoiterAtHome:
        loiterathome_run();
        break;
    case SubMode::FinalDescent:
        descent_run();
        break;
    case SubMode::Landing:
        land_run(disarm_on_land);
        break;
    }
}

// --- The path ---------------------------------------------------------------------------

void ModeRTL::build_path()
{
    Vector2f stopping_xy;
    float stopping_z = 0.0f;
    // The stopping point is used instead of the present position, so a moving vehicle need not
    // turn back to climb.
    pos_control->get_stopping_point_xy_cm(stopping_xy);
    pos_control->get_stopping_point_z_cm(stopping_z);
    _path.origin_point = Location(Vector3f(stopping_xy.x, stopping_xy.y, stopping_z), Location::AltFrame::ABOVE_ORIGIN);
    _path.origin_point.change_alt_frame(Location::AltFrame::ABOVE_HOME);

    // Needs origin_point for the cone's distance, and must come before the climb and descent
    // targets, which copy its result.
    compute_return_target();

    // Straight above the origin point, in the return target's altitude and frame, so the return
    // leg starts at its own height.
    _path.climb_target = Location(_path.origin_point.lat, _path.origin_point.lng, _path.return_target.alt,
                                  _path.return_target.get_alt_frame());
    // This altitude is above home even when the return itself follows terrain.
    _path.descent_target = Location(_path.return_target.lat, _path.return_target.lng, int32_t(g.rtl_alt_final.get()),
                                    Location::AltFrame::ABOVE_HOME);
    _path.land = g.rtl_alt_final.get() <= 0;
}

// Picks the frame of the return altitude and gives the vehicle's altitude in that same frame, so
// the caller can compare the two. It may also change the return target: the rangefinder sets its
// altitude and the database converts it. Each failure falls back to above home and leaves
// current_alt_cm at the vehicle's current_loc altitude.
Location::AltFrame ModeRTL::return_alt_frame(int32_t &current_alt_cm)
{
    current_alt_cm = raviri.current_loc.alt;
    if (!_terrain_following_allowed || g.rtl_alt_type.get() != RTL_ALT_TYPE_TERRAIN) {
        return Location::AltFrame::ABOVE_HOME;
    }
    switch (raviri.wp_nav->get_terrain_source()) {
    case SK_NavTerrain::Source::RANGEFINDER: {
        int32_t height_cm = 0;
        if (!raviri.get_rangefinder_height_interpolated_cm(height_cm)) {
            raviri._gcs.send_text(MAV_SEVERITY_CRITICAL, "RTL: rangefinder unhealthy, using alt-above-home");
            raviri.logger.Write_Error(ERROR_SUBSYSTEM_NAVIGATION, ERROR_CODE_FAILED_TO_UPDATE_TARGET_ALT);
            return Location::AltFrame::ABOVE_HOME;
        }
        current_alt_cm = height_cm;
        // The rangefinder cannot measure the ground at the destination, so the target gets a
        // height based on the ground below the vehicle. At 1500 cm with a minimum climb of 500 and
        // RTL_ALT of 1500, it is 2000.
        const int32_t alt_cm = std::max(height_cm + std::max(int32_t(0), int32_t(g.rtl_climb_min.get())),
                                        std::max(g.rtl_altitude.get(), RTL_ALT_MIN_CM));
        _path.return_target.set_alt_cm(alt_cm, Location::AltFrame::ABOVE_TERRAIN);
        return Location::AltFrame::ABOVE_TERRAIN;
    }
    case SK_NavTerrain::Source::DATABASE: {
        int32_t above_terrain_cm = 0;
        // Both the vehicle's and the target's height above terrain must be known; otherwise they
        // could not be compared in one frame.
        if (raviri.current_loc.get_alt_cm(Location::AltFrame::ABOVE_TERRAIN, above_terrain_cm) &&
            _path.return_target.change_alt_frame(Location::AltFrame::ABOVE_TERRAIN)) {
            current_alt_cm = above_terrain_cm;
            return Location::AltFrame::ABOVE_TERRAIN;
        }
        raviri.logger.Write_Error(ERROR_SUBSYSTEM_TERRAIN, ERROR_CODE_MISSING_TERRAIN_DATA);
        raviri._gcs.send_text(MAV_SEVERITY_CRITICAL, "RTL: no terrain data, using alt-above-home");
        return Location::AltFrame::ABOVE_HOME;
    }
    case SK_NavTerrain::Source::UNAVAILABLE:
        break;
    }
    raviri.logger.Write_Error(ERROR_SUBSYSTEM_NAVIGATION, ERROR_CODE_FAILED_TO_UPDATE_TARGET_ALT);
    raviri._gcs.send_text(MAV_SEVERITY_CRITICAL, "RTL: no terrain data, using alt-above-home");
    return Location::AltFrame::ABOVE_HOME;
}

void ModeRTL::compute_return_target()
{
    Location &target = _path.return_target;
    target = raviri.rally.calc_best_rally_or_home_location(raviri.current_loc, float(ahrs.get_home().alt));
    target.change_alt_frame(Location::AltFrame::ABSOLUTE);

    int32_t current_alt_cm = 0;
    const Location::AltFrame frame = return_alt_frame(current_alt_cm);
    // If the conversion fails, the target takes altitude 0 above home, and the minimums below
    // raise it.
    if (frame == Location::AltFrame::ABOVE_HOME && !target.change_alt_frame(Location::AltFrame::ABOVE_HOME)) {
        target.set_alt_cm(0, Location::AltFrame::ABOVE_HOME);
        raviri._gcs.send_text(MAV_SEVERITY_WARNING, "RTL: unexpected error calculating target alt");
    }

    const int32_t climb_min = std::max(int32_t(0), int32_t(g.rtl_climb_min.get()));
    // The floor of the return altitude: 200 cm, or the present altitude plus the minimum climb if
    // that is higher. A negative minimum climb counts as zero.
    const int32_t alt_min = std::max(RTL_ALT_MIN_CM, current_alt_cm + climb_min);
    int32_t alt_cm = std::max(std::max(target.alt, int32_t(0)), std::max(g.rtl_altitude.get(), alt_min));
    // The cone: close to home the vehicle climbs less.
    const float cone_slope = g.rtl_cone_slope.get();
    if (cone_slope >= RTL_CONE_SLOPE_MIN) {
        // The distance is in metres, the result in centimetres. At 4 m and a slope of 3 the cone
        // is 1200 cm high, so a return at 1500 is lowered to 1200, though never below alt_min.
        const float cone_alt_cm = target.get_distance(_path.origin_point) * 100.0f * cone_slope;
        alt_cm = std::min(alt_cm, std::max(int32_t(cone_alt_cm), alt_min));
    }
    target.set_alt_cm(alt_cm, frame);

    // Below the ceiling of the altitude fence, by its margin.
    int32_t above_home_cm = 0;
    if ((raviri.fence.get_enabled_fences() & SK_Fence::FENCE_TYPE_ALT_MAX) != 0 &&
        target.get_alt_cm(Location::AltFrame::ABOVE_HOME, above_home_cm)) {
        const float ceiling_cm = (raviri.fence.get_safe_alt_max() - raviri.fence.get_margin()) * 100.0f;
        if (float(above_home_cm) > ceiling_cm) {
            // The excess is measured above home but taken off the altitude in the target's own
            // frame, so it also works above terrain. With a ceiling of 9800 cm, a target at 10500
            // above home comes down by 700.
            target.set_alt_cm(target.alt - (above_home_cm - int32_t(ceiling_cm)), frame);
        }
    }
    // Never descend to return.
    target.set_alt_cm(std::max(target.alt, current_alt_cm), frame);
}

// --- The states' starts -----------------------------------------------------------------

void ModeRTL::climb_start()
{
    _state = SubMode::InitialClimb;
    _state_complete = false;
    // The return target is handed over as the next destination only once the climb target has been
    // accepted. If either is refused, the vehicle changes to LAND.
    if (!raviri.wp_nav->set_wp_destination_loc(_path.climb_target) ||
        !raviri.wp_nav->set_wp_destination_next_loc(_path.return_target)) {
        raviri._gcs.send_text(MAV_SEVERITY_CRITICAL, "RTL: unexpected error setting climb target");
        raviri.logger.Write_Error(ERROR_SUBSYSTEM_NAVIGATION, ERROR_CODE_FAILED_TO_SET_DESTINATION);
        set_mode(Number::LAND, ModeReason::TERRAIN_LOSS);
        return;
    }
    auto_yaw.set_mode(AutoYaw::Mode::Hold);
}

void ModeRTL::return_start()
{
    _state = SubMode::ReturnLeg;
    _state_complete = false;
    if (!raviri.wp_nav->set_wp_destination_loc(_path.return_target)) {
        restart_without_terrain();
        return;
    }
    auto_yaw.set_mode_to_default(true);
}

void ModeRTL::restart_without_terrain()
{
    raviri.logger.Write_Error(ERROR_SUBSYSTEM_NAVIGATION, ERROR_CODE_RESTARTED_RTL);
    // Stays off until the next init, so a path built after this uses altitudes above home.
    _terrain_following_allowed = false;
    _state = SubMode::Starting;
    _state_complete = true;
    raviri._gcs.send_text(MAV_SEVERITY_CRITICAL, "Restarting RTL - Terrain data missing");
}

void ModeRTL::loiterathome_start()
{
    _state = SubMode::LoiterAtHome;
    _state_complete = false;
    _loiter_start_time_ms = NV_HAL::millis();
    // A default yaw behaviour of Hold is respected; with any other, the vehicle turns to its
    // arming heading, which loiterathome_run then waits for.
    auto_yaw.set_mode(auto_yaw.default_mode(true) != AutoYaw::Mode::Hold ? AutoYaw::Mode::ArmingHeading
                                                                           : AutoYaw::Mode::Hold);
}

void ModeRTL::descent_start()
{
    _state = SubMode::FinalDescent;
    _state_complete = false;
    pos_control->init_z_controller_stopping_point();
    auto_yaw.set_mode(AutoYaw::Mode::Hold);
    raviri.landinggear.deploy_for_landing();
    raviri.fence.auto_disable_fence_for_landing();
}

void ModeRTL::land_start()
{
    _state = SubMode::Landing;
    _state_complete = false;
    // The limits are set before the controllers start; controllers already running from the return
    // keep their state.
    set_wpnav_horizontal_limits();
    if (!pos_control->is_active_xy()) {
        pos_control->init_xy_controller();
    }
    if (!pos_control->is_active_z()) {
        pos_control->init_z_controller();
    }
    auto_yaw.set_mode(AutoYaw::Mode::Hold);
    raviri.landinggear.deploy_for_landing();
    raviri.fence.auto_disable_fence_for_landing();
}

// --- The states' runs -------------------------------------------------------------------

void ModeRTL::run_wp_and_z_controllers()
{
    motors->set_desired_spool_state(NV_Motors::DesiredSpoolState::THROTTLE_UNLIMITED);
    // The navigation's result feeds the terrain failsafe. The thrust vector is read last, after
    // both controllers have been updated in this pass.
    raviri.failsafe_terrain_set_status(raviri.wp_nav->update_wpnav());
    pos_control->update_z_controller();
    attitude_control->input_thrust_vector_heading(pos_control->get_thrust_vector(), auto_yaw.get_heading());
}

void ModeRTL::climb_return_run()
{
    // Leaving here does not set _state_complete, so a vehicle on the ground does not move on to
    // the next stage.
    if (is_disarmed_or_landed()) {
        make_safe_ground_handling(false);
        return;
    }
    run_wp_and_z_controllers();
    _state_complete = raviri.wp_nav->reached_wp_destination();
}

void ModeRTL::loiterathome_run()
{
    if (is_disarmed_or_landed()) {
        make_safe_ground_handling(false);
        return;
    }
    run_wp_and_z_controllers();
    // The heading is not looked at until the wait is over, so a slow turn can lengthen the stage
    // but a quick one cannot shorten it.
    if (NV_HAL::millis() - _loiter_start_time_ms < uint32_t(g.rtl_loiter_time.get())) {
        return;
    }
    // Without a turn to make, the elapsed time is enough. The wrap matters near north: a yaw of
    // 35950 and a bearing of 50 differ by 35900, which wraps to -100 and is within 200.
    _state_complete =
        auto_yaw.mode() != AutoYaw::Mode::ArmingHeading ||
        fabsf(wrap_180_cd(float(ahrs.yaw_sensor() - raviri.initial_armed_bearing))) <= RTL_HEADING_DONE_CD;
}

void ModeRTL::descent_run()
{
    if (is_disarmed_or_landed()) {
        make_safe_ground_handling(false);
        return;
    }
    Vector2f velocity;
    // With the radio lost the sticks are not used, and the velocity stays zero, so the vehicle
    // descends on the spot.
    if (!raviri.failsafe.radio) {
        land_cancelled_by_pilot();
        if (g.land_repositioning.get() != 0) {
            velocity = land_reposition_velocity();
        }
    }
    motors->set_desired_spool_state(NV_Motors::DesiredSpoolState::THROTTLE_UNLIMITED);
    pos_control->input_vel_accel_xy(velocity, Vector2f(), true);
    pos_control->update_xy_controller();
    // The descent target is above home; the vertical controller works above the origin.
    int32_t target_cm = _path.descent_target.alt;
    // A copy is converted so that the stored target stays above home for the check at the end. If
    // the conversion fails, the above-home number is used as it is.
    Location target = _path.descent_target;
    if (!target.get_alt_cm(Location::AltFrame::ABOVE_ORIGIN, target_cm)) {
        target_cm = _path.descent_target.alt;
    }
    pos_control->set_alt_target_with_slew(float(target_cm));
    pos_control->update_z_controller();
    attitude_control->input_thrust_vector_heading(pos_control->get_thrust_vector(), auto_yaw.get_heading());
    // With a final altitude of 400 cm the descent counts as done from 381 to 419. The position is
    // still held afterwards, as no stage follows.
    _state_complete = labs(long(raviri.current_loc.alt) - long(_path.descent_target.alt)) < RTL_DESCENT_DONE_CM;
}

void ModeRTL::land_run(bool disarm_on_land)
{
    _state_complete = raviri.ap.land_complete;
    // Landing alone is not enough: the motors must have spooled down to ground idle before the
    // disarm. The check below then handles the disarmed vehicle in the same pass.
    if (disarm_on_land && raviri.ap.land_complete &&
        motors->get_spool_state() == NV_Motors::SpoolState::GROUND_IDLE) {
        raviri.arming.disarm(NV_Arming::Method::LANDED);
    }
    if (is_disarmed_or_landed()) {
        make_safe_ground_handling(false);
        return;
    }
    motors->set_desired_spool_state(NV_Motors::DesiredSpoolState::THROTTLE_UNLIMITED);
    land_run_normal_or_precland(false);
}

// --- Answers ----------------------------------------------------------------------------

bool ModeRTL::use_pilot_yaw() const
{
    if ((g2.rtl_options.get() & RTL_OPTION_IGNORE_PILOT_YAW) == 0) {
        return true;
    }
    // With the option set, the yaw stick still works while landing, and in the final descent if
    // repositioning is allowed.
    return (_state == SubMode::FinalDescent && g.land_repositioning.get() != 0) || _state == SubMode::Landing;
}

bool ModeRTL::get_wp(Location &destination) const
{
    // The landing has no waypoint, so the caller gets false and its location is left unchanged.
    if (_state == SubMode::Landing) {
        return false;
    }
    return raviri.wp_nav->get_wp_destination_loc(destination);
}

uint32_t ModeRTL::wp_distance() const
{
    return uint32_t(raviri.wp_nav->get_wp_distance_to_destination());
}

int32_t ModeRTL::wp_bearing() const
{
    return raviri.wp_nav->get_wp_bearing_to_destination();
}

float ModeRTL::crosstrack_error() const
{
    return pos_control->crosstrack_error();
}

// Changes the speed of the running navigation and stores nothing here; the next init starts from
// the RTL speed parameter again.
bool ModeRTL::set_speed_xy(float speed_xy_cms)
{
    raviri.wp_nav->set_speed_xy(speed_xy_cms);
    return true;
}

bool ModeRTL::set_speed_up(float speed_up_cms)
{
    raviri.wp_nav->set_speed_up(speed_up_cms);
    return true;
}

bool ModeRTL::set_speed_down(float speed_down_cms)
{
    raviri.wp_nav->set_speed_down(speed_down_cms);
    return true;
}
