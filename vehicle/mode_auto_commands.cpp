// Auto's mission commands: what starts each command the mission makes current, and the
// test that tells the mission it is complete.
#include <math.h>

#include "board/hal/system.h"
#include "core/internal_error/internal_error.h"
#include "core/math/math_util.h"
#include "core/rtc/rtc.h"
#include "vehicle/mode_auto.h"
#include "vehicle/raviri.h"

namespace {

using Cmd = NV_Mission::Mission_Command;

// These are MAVLink command numbers, with a 16-bit underlying type. A new command needs a case in
// both start_command and verify_command_state: the first refuses an id it does not list, while the
// second reports such an id as invalid and counts it as complete.
enum : uint16_t {
    CMD_NAV_WAYPOINT = 16,
    CMD_NAV_LOITER_UNLIM = 17,
    CMD_NAV_LOITER_TURNS = 18,
    CMD_NAV_LOITER_TIME = 19,
    CMD_NAV_RETURN_TO_LAUNCH = 20,
    CMD_NAV_LAND = 21,
    CMD_NAV_TAKEOFF = 22,
    CMD_NAV_LOITER_TO_ALT = 31,
    CMD_NAV_SPLINE_WAYPOINT = 82,
    CMD_NAV_VTOL_TAKEOFF = 84,
    CMD_NAV_VTOL_LAND = 85,
    CMD_NAV_GUIDED_ENABLE = 92,
    CMD_NAV_DELAY = 93,
    CMD_CONDITION_DELAY = 112,
    CMD_CONDITION_DISTANCE = 114,
    CMD_CONDITION_YAW = 115,
    CMD_DO_CHANGE_SPEED = 178,
    CMD_DO_SET_HOME = 179,
    CMD_DO_LAND_START = 189,
    CMD_DO_SET_ROI = 201,
    CMD_DO_MOUNT_CONTROL = 205,
    CMD_DO_FENCE_ENABLE = 207,
    CMD_DO_GUIDED_LIMITS = 222,
    CMD_DO_WINCH = 42600,
    CMD_NAV_ATTITUDE_TIME = 42703,
};

// DO_CHANGE_SPEED's speed types.
constexpr uint8_t SPEED_TYPE_CLIMB = 2;
// Speed types other than these two fall to the default case in do_change_speed and set the
// horizontal speed.
constexpr uint8_t SPEED_TYPE_DESCENT = 3;

// Type-specific bits of NAV_LOITER_TURNS: the radius is kept in tens of metres, the turns
// in 256ths.
constexpr uint8_t LOITER_TURNS_RADIUS_X10 = 1U << 0;
// The radius bit is read when the circle starts and this one when its completion is tested. With
// this bit set, a low byte of 128 in p1 means half a turn; without it, 128 turns.
constexpr uint8_t LOITER_TURNS_FRACTIONAL = 1U << 1;

// A takeoff from the ground climbs at least this far (cm).
constexpr int32_t TAKEOFF_CLIMB_MIN_CM = 100;
// A circle edge farther than this (cm) is flown to first; beyond this distance from the
// centre (cm) the nose points along the way there.
constexpr float CIRCLE_EDGE_FLY_TO_CM = 300.0f;
// The circle's radius must be exceeded as well, so from inside a large circle the nose holds its
// heading however far away the centre is.
constexpr float CIRCLE_EDGE_YAW_DISTANCE_CM = 500.0f;
// The rangefinder height (cm) a terrain-relative landing point is shifted to at least.
constexpr int32_t LAND_RANGEFINDER_ALT_MIN_CM = 200;
// The waypoint acceleration (cm/s/s) the landing and loiter-to-altitude controllers use
// when WPNAV_ACCEL is not positive.
constexpr float WP_ACCEL_FALLBACK_CMSS = 250.0f;

// Error records of the commands' navigation.
constexpr uint8_t ERROR_SUBSYSTEM_TERRAIN = 21;
// Written together with the terrain subsystem number when an altitude cannot be resolved and a
// takeoff or landing falls back to another height.
constexpr uint8_t ERROR_CODE_MISSING_TERRAIN_DATA = 2;

// The command's fields as the item protocol gives them back.
mavlink_mission_item_int_t item_of(const Cmd &cmd)
{
    // Zeroed first, so a field the conversion leaves alone reads as 0 and not as stack contents.
    mavlink_mission_item_int_t item{};
    NV_Mission::mission_cmd_to_mavlink_int(cmd, item);
    return item;
}

// Latitude 0 with longitude 0 stands for "no position given". One non-zero coordinate is enough,
// so a point on the equator or on the prime meridian still counts as a position.
bool has_lat_lng(const Location &loc) { return loc.lat != 0 || loc.lng != 0; }

// Records a state the calling code did not expect, with the caller's line number to tell the
// places apart. It does not stop anything, so each caller must still return or choose a result.
void flow_of_control_error(uint16_t line)
{
    NV::internalerror().error(NV_InternalError::error_t::flow_of_ctrl, line);
}

}  // namespace

// --- Start ------------------------------------------------------------------------------

void ModeAuto::log_command(const Cmd &cmd)
{
    if (!raviri.should_log(log_bit::CMD)) {
        return;
    }
    raviri.logger.Write_Mission_Cmd(_mission.num_commands(), item_of(cmd));
}

// True means the id has a case here, not that the manoeuvre could be started. The handlers deal
// with their own failures through the terrain failsafe, an error record or an internal error.
// Logging comes first, so a refused command is logged too.
bool ModeAuto::start_command(const Cmd &cmd)
{
    log_command(cmd);
    switch (cmd.id) {
    case CMD_NAV_WAYPOINT:
        do_nav_wp(cmd);
        break;
    case CMD_NAV_LOITER_UNLIM:
        do_loiter_unlimited(cmd);
        break;
    case CMD_NAV_LOITER_TURNS:
        do_circle(cmd);
        break;
    case CMD_NAV_LOITER_TIME:
        do_loiter_time(cmd);
        break;
    case CMD_NAV_RETURN_TO_LAUNCH:
        rtl_start();
        break;
    case CMD_NAV_LAND:
    case CMD_NAV_VTOL_LAND:
        do_land(cmd);
        break;
    case CMD_NAV_TAKEOFF:
    case CMD_NAV_VTOL_TAKEOFF:
        takeoff_start(cmd.location());
        break;
    case CMD_NAV_LOITER_TO_ALT:
        do_loiter_to_alt(cmd);
        break;
    case CMD_NAV_SPLINE_WAYPOINT:
        do_spline_wp(cmd);
        break;
    case CMD_NAV_GUIDED_ENABLE:
        do_nav_guided_enable(cmd);
        break;
    case CMD_NAV_DELAY:
        do_nav_delay(cmd);
        break;
    case CMD_CONDITION_DELAY:
        do_wait_delay(cmd);
        break;
    case CMD_CONDITION_DISTANCE:
        // Metres become centimetres, so 12.5 is stored as 1250 for verify_within_distance.
        // CONDITION_DELAY keeps milliseconds in the same field, so its meaning depends on which
        // condition was started last.
        _condition_value = int32_t(item_of(cmd).param1 * 100.0f);
        break;
    case CMD_CONDITION_YAW:
        do_yaw(cmd);
        break;
    case CMD_DO_CHANGE_SPEED:
        do_change_speed(cmd);
        break;
    case CMD_DO_SET_HOME:
        do_set_home(cmd);
        break;
    case CMD_DO_SET_ROI:
        auto_yaw.set_roi(cmd.location());
        break;
    case CMD_DO_FENCE_ENABLE:
        do_fence_enable(cmd);
        break;
    case CMD_NAV_ATTITUDE_TIME:
        do_nav_attitude_time(cmd);
        break;
    case CMD_DO_GUIDED_LIMITS:
        do_guided_limits(cmd);
        break;
    // Nothing to start for these two, but they must be accepted; verify_command_state then
    // completes them at once.
    case CMD_DO_LAND_START:
    case CMD_DO_MOUNT_CONTROL:
        break;
    default:
        return false;
    }
    return true;
}

// --- Locations --------------------------------------------------------------------------

Location ModeAuto::loc_from_cmd(const Cmd &cmd, const Location &default_loc) const
{
    // Fills the gaps in a command's location from default_loc. Position and altitude are handled
    // separately, so a command may give just an altitude to climb in place, or just a position to
    // fly level.
    Location loc = cmd.location();
    if (!has_lat_lng(loc)) {
        loc.lat = default_loc.lat;
        loc.lng = default_loc.lng;
    }
    // An altitude of 0 means "keep the default's height", so the default is converted into the
    // command's own frame. If that fails, for instance without terrain data, the default's
    // altitude and frame are taken together, since its number would be wrong in another frame.
    if (loc.alt == 0) {
        int32_t alt_cm = 0;
        if (default_loc.get_alt_cm(loc.get_alt_frame(), alt_cm)) {
            loc.set_alt_cm(alt_cm, loc.get_alt_frame());
        } else {
            loc.set_alt_cm(default_loc.alt, default_loc.get_alt_frame());
        }
    }
    return loc;
}

// Replaces loc's altitude with the vehicle's present height while keeping loc's frame, so that the
// flight to a landing point is level. On false loc is unchanged and the caller must pick an
// altitude itself.
bool ModeAuto::shift_alt_to_current_alt(Location &loc) const
{
    // With a rangefinder as the terrain source, the measured height is used directly. It is raised
    // to at least 200 cm: a reading of 120 gives a target of 200, a reading of 850 stays 850.
    if (loc.get_alt_frame() == Location::AltFrame::ABOVE_TERRAIN &&
        raviri.wp_nav->get_terrain_source() == SK_NavTerrain::Source::RANGEFINDER) {
        int32_t height_cm = 0;
        if (!raviri.get_rangefinder_height_interpolated_cm(height_cm)) {
            return false;
        }
        loc.set_alt_cm(height_cm > LAND_RANGEFINDER_ALT_MIN_CM ? height_cm : LAND_RANGEFINDER_ALT_MIN_CM,
                       Location::AltFrame::ABOVE_TERRAIN);
        return true;
    }
    int32_t alt_cm = 0;
    if (!raviri.current_loc.get_alt_cm(loc.get_alt_frame(), alt_cm)) {
        return false;
    }
    loc.set_alt_cm(alt_cm, loc.get_alt_frame());
    return true;
}

// Picks what a command's missing fields fall back to. After a reached waypoint that is the
// waypoint itself, not the vehicle's position, so small position errors do not add up from one
// command to the next. On false the callers raise the terrain failsafe.
bool ModeAuto::default_destination(Location &dest) const
{
    dest = raviri.current_loc;
    if (raviri.wp_nav->is_active() && raviri.wp_nav->reached_wp_destination() &&
        !raviri.wp_nav->get_wp_destination_loc(dest)) {
        flow_of_control_error(__LINE__);
        return false;
    }
    return true;
}

bool ModeAuto::next_nav_cmd(const Cmd &cmd, Cmd &next)
{
    // The search begins one past cmd, as starting at cmd.index could return cmd itself.
    return _mission.get_next_nav_cmd(uint16_t(cmd.index + 1), next);
}

// Works out a spline's end point and the point after it, which shapes how the curve leaves that
// end. The following command's gaps are filled from dest, as the vehicle will be there by then.
void ModeAuto::get_spline_from_cmd(const Cmd &cmd, const Location &default_loc, Location &dest, Location &next,
                                   bool &next_is_spline)
{
    dest = loc_from_cmd(cmd, default_loc);
    Cmd next_cmd;
    // With a hold time in p1, or with no later navigation command, the vehicle stops at dest. The
    // next point is then dest itself, joined as a straight segment.
    if (cmd.p1 == 0 && next_nav_cmd(cmd, next_cmd)) {
        next = loc_from_cmd(next_cmd, dest);
        next_is_spline = next_cmd.id == CMD_NAV_SPLINE_WAYPOINT;
        return;
    }
    next = dest;
    next_is_spline = false;
}

// Gives the waypoint controller the leg after the current one, so that it can pass through the
// waypoint without stopping. Call it after the current destination is set. True also covers the
// cases where no leg is added; false means the controller refused it.
bool ModeAuto::set_next_wp(const Cmd &cmd, const Location &dest)
{
    Cmd next;
    // A hold in p1 requires a stop, so no following leg is handed over.
    if (cmd.p1 > 0 || !next_nav_cmd(cmd, next)) {
        return true;
    }
    switch (next.id) {
    case CMD_NAV_WAYPOINT:
    case CMD_NAV_LOITER_UNLIM:
    case CMD_NAV_LOITER_TIME:
        return raviri.wp_nav->set_wp_destination_next_loc(loc_from_cmd(next, loc_from_cmd(cmd, dest)));
    case CMD_NAV_SPLINE_WAYPOINT: {
        Location next_dest;
        Location next_next_dest;
        bool next_next_is_spline = false;
        get_spline_from_cmd(next, dest, next_dest, next_next_dest, next_next_is_spline);
        return raviri.wp_nav->set_spline_destination_next_loc(next_dest, next_next_dest, next_next_is_spline);
    }
    // For other commands, such as a landing or a circle, no leg is added and the vehicle comes to
    // a stop at the waypoint.
    default:
        return true;
    }
}

// A region of interest set by an earlier command outlasts the navigation commands that follow it,
// so the nose keeps pointing there.
void ModeAuto::set_default_yaw_unless_roi()
{
    if (auto_yaw.mode() != AutoYaw::Mode::RegionOfInterest) {
        auto_yaw.set_mode_to_default(false);
    }
}

// --- Submode starts ---------------------------------------------------------------------

void ModeAuto::takeoff_start(const Location &dest)
{
    if (!raviri.current_loc.initialised()) {
        flow_of_control_error(__LINE__);
        return;
    }
    int32_t current_alt_cm = int32_t(inertial_nav.get_position_z_up_cm());
    int32_t target_cm = 0;
    bool terrain_alt = false;
    float terrain_offset_cm = 0.0f;
    if (dest.get_alt_frame() == Location::AltFrame::ABOVE_TERRAIN &&
        raviri.wp_nav->get_terrain_offset(terrain_offset_cm)) {
        terrain_alt = true;
        // Turns the height above origin into height above terrain: 1500 cm above origin over
        // terrain at 400 cm is 1100 cm.
        current_alt_cm -= int32_t(terrain_offset_cm);
        target_cm = dest.alt;
    } else {
        // The climb is vertical, so the altitude is resolved at the vehicle's own position and not
        // at the command's.
        Location above = dest;
        above.lat = raviri.current_loc.lat;
        above.lng = raviri.current_loc.lng;
        if (!above.get_alt_cm(Location::AltFrame::ABOVE_ORIGIN, target_cm)) {
            raviri.logger.Write_Error(ERROR_SUBSYSTEM_TERRAIN, ERROR_CODE_MISSING_TERRAIN_DATA);
            // The altitude cannot be expressed above the origin, so its number is taken as a climb
            // from the present height.
            target_cm = current_alt_cm + dest.alt;
        }
    }
    // From the ground at 50 cm the target is at least 150 cm. In the air the limit is the current
    // height, so a takeoff command never leads to a descent.
    const int32_t lowest_cm = current_alt_cm + (raviri.ap.land_complete ? TAKEOFF_CLIMB_MIN_CM : 0);
    if (target_cm < lowest_cm) {
        target_cm = lowest_cm;
    }
    auto_yaw.set_mode(AutoYaw::Mode::Hold);
    pos_control->init_z_controller();
    auto_takeoff.start(float(target_cm), terrain_alt);
    set_submode(SubMode::Takeoff);
}

bool ModeAuto::wp_start(const Location &dest)
{
    // An active controller is left as it is, so consecutive waypoints join without a restart. When
    // it does need starting just after a takeoff, the path begins from the position auto_takeoff
    // supplies.
    if (!raviri.wp_nav->is_active()) {
        Vector3f start;
        if (_submode == SubMode::Takeoff) {
            auto_takeoff.get_position(start);
        }
        // The overrides are in m/s and the controller takes cm/s, so 5 becomes 500. The vertical
        // overrides are applied after the initialisation, and just when positive.
        raviri.wp_nav->wp_and_spline_init(_desired_speed_override.xy * 100.0f, start);
        if (is_positive(_desired_speed_override.up)) {
            raviri.wp_nav->set_speed_up(_desired_speed_override.up * 100.0f);
        }
        if (is_positive(_desired_speed_override.down)) {
            raviri.wp_nav->set_speed_down(_desired_speed_override.down * 100.0f);
        }
    }
    // Yaw and submode change after the destination is accepted, so a false return leaves both as
    // they were.
    if (!raviri.wp_nav->set_wp_destination_loc(dest)) {
        return false;
    }
    set_default_yaw_unless_roi();
    set_submode(SubMode::Waypoint);
    return true;
}

// The horizontal controller at the waypoint controller's speed and acceleration, for the
// landing and the loiter to an altitude, which steer it themselves.
void ModeAuto::init_xy_at_waypoint_speed()
{
    const float speed = raviri.wp_nav->get_default_speed_xy();
    float accel = raviri.wp_nav->get_wp_acceleration();
    if (!is_positive(accel)) {
        accel = WP_ACCEL_FALLBACK_CMSS;
    }
    pos_control->set_max_speed_accel_xy(speed, accel);
    pos_control->set_correction_speed_accel_xy(speed, accel);
    // Limits are set before the controller is started. One already running is not restarted, which
    // avoids a jump in its targets when the vehicle arrives from a waypoint.
    if (!pos_control->is_active_xy()) {
        pos_control->init_xy_controller();
    }
}

void ModeAuto::land_start()
{
    init_xy_at_waypoint_speed();
    // The vertical controller takes the descent speed as a negative number; fabsf makes the result
    // right whichever sign the stored speed has.
    const float down = -fabsf(raviri.wp_nav->get_default_speed_down());
    const float up = raviri.wp_nav->get_default_speed_up();
    const float accel_z = raviri.wp_nav->get_accel_z();
    pos_control->set_max_speed_accel_z(down, up, accel_z);
    pos_control->set_correction_speed_accel_z(down, up, accel_z);
    if (!pos_control->is_active_z()) {
        pos_control->init_z_controller();
    }
    auto_yaw.set_mode(AutoYaw::Mode::Hold);
    raviri.landinggear.deploy_for_landing();
    raviri.fence.auto_disable_fence_for_landing();
    raviri.ap.land_reposition_active = false;
    raviri.ap.precland_active = false;
    set_submode(SubMode::Land);
}

// Sets up the circle, then either starts it at once or first flies to its nearest edge point. In
// the second case verify_circle calls circle_start on arrival. A radius of 0 keeps the one
// circle_nav already has.
void ModeAuto::circle_movetoedge_start(const Location &centre, float radius_m, bool ccw)
{
    SK_Circle &circle = *raviri.circle_nav;
    circle.set_center(centre);
    if (!is_zero(radius_m)) {
        circle.set_radius_cm(radius_m * 100.0f);
    }
    // The sign of the rate carries the direction. Its magnitude is taken first because an earlier
    // counter-clockwise circle may have left it negative.
    const float rate = fabsf(circle.get_rate());
    circle.set_rate(ccw ? -rate : rate);

    Vector3f edge_neu;
    circle.get_closest_point_on_circle(edge_neu);
    const Vector3f position = inertial_nav.get_position_neu_cm();
    if ((edge_neu - position).length() <= CIRCLE_EDGE_FLY_TO_CM) {
        circle_start();
        return;
    }
    Location edge(edge_neu, Location::AltFrame::ABOVE_ORIGIN);
    // The edge point was computed relative to the origin. Taking the centre's altitude and frame
    // makes the flight there end at the commanded height, following terrain if the command does.
    edge.set_alt_cm(centre.alt, centre.get_alt_frame());
    if (!wp_start(edge)) {
        raviri.failsafe_terrain_on_event();
        return;
    }
    if (auto_yaw.mode() != AutoYaw::Mode::RegionOfInterest) {
        const Vector3f &c = circle.get_center();
        const float to_centre_cm = Vector2f(c.x - position.x, c.y - position.y).length();
        // From well outside, the nose points along the way in. Close to the centre or inside the
        // circle it holds its heading, to avoid a large turn for a short flight.
        if (to_centre_cm > circle.get_radius() && to_centre_cm > CIRCLE_EDGE_YAW_DISTANCE_CM) {
            auto_yaw.set_mode_to_default(false);
        } else {
            auto_yaw.set_mode(AutoYaw::Mode::Hold);
        }
    }
    // wp_start has just set the Waypoint submode. This must come after it, or verify_circle would
    // not see that the edge is still being flown to.
    set_submode(SubMode::CircleMoveToEdge);
}

void ModeAuto::circle_start()
{
    SK_Circle &circle = *raviri.circle_nav;
    // Restarts the circle with the centre, altitude type and signed rate already stored in
    // circle_nav, so those have to be set beforehand.
    circle.init(circle.get_center(), circle.center_is_terrain_alt(), circle.get_rate());
    if (auto_yaw.mode() != AutoYaw::Mode::RegionOfInterest) {
        auto_yaw.set_mode(AutoYaw::Mode::CircleCentre);
    }
    set_submode(SubMode::Circle);
}

bool ModeAuto::rtl_start()
{
    if (!raviri.mode_rtl.init(true)) {
        flow_of_control_error(__LINE__);
        return false;
    }
    set_submode(SubMode::ReturnHome);
    return true;
}

void ModeAuto::nav_guided_start()
{
    ModeGuided &guided = raviri.mode_guided;
    if (!guided.init(true)) {
        flow_of_control_error(__LINE__);
        return;
    }
    // The limits count from here. verify_nav_guided_enable tests them through limit_check to end
    // the command, so they must start afresh with each guided section.
    guided.limit_init_time_and_pos();
    set_submode(SubMode::NavGuided);
}

// --- Navigation commands ----------------------------------------------------------------

void ModeAuto::do_nav_wp(const Cmd &cmd)
{
    Location default_loc;
    if (!default_destination(default_loc)) {
        raviri.failsafe_terrain_on_event();
        return;
    }
    const Location dest = loc_from_cmd(cmd, default_loc);
    if (!wp_start(dest)) {
        raviri.failsafe_terrain_on_event();
        return;
    }
    // A zero start time tells verify_hold that the waypoint has not been reached yet. Without the
    // reset, an earlier command's time would count towards this hold.
    _loiter_time_ms = 0;
    _loiter_time_max_s = cmd.p1;
    if (!set_next_wp(cmd, dest)) {
        raviri.failsafe_terrain_on_event();
    }
}

void ModeAuto::do_spline_wp(const Cmd &cmd)
{
    Location default_loc;
    if (!default_destination(default_loc)) {
        raviri.failsafe_terrain_on_event();
        return;
    }
    Location dest;
    Location next;
    bool next_is_spline = false;
    get_spline_from_cmd(cmd, default_loc, dest, next, next_is_spline);
    // The destination goes in before set_next_wp adds the following leg to it, and yaw and submode
    // change once both are accepted.
    if (!raviri.wp_nav->set_spline_destination_loc(dest, next, next_is_spline)) {
        raviri.failsafe_terrain_on_event();
        return;
    }
    _loiter_time_ms = 0;
    _loiter_time_max_s = cmd.p1;
    if (!set_next_wp(cmd, dest)) {
        raviri.failsafe_terrain_on_event();
        return;
    }
    set_default_yaw_unless_roi();
    set_submode(SubMode::Waypoint);
}

// Flies to the command's position and stays there. With no position given it uses the point where
// the vehicle can come to a stop, which avoids flying back to where it was when the command began.
bool ModeAuto::do_loiter_unlimited(const Cmd &cmd)
{
    Location target = cmd.location();
    if (!has_lat_lng(target)) {
        Vector2f stopping_point;
        raviri.wp_nav->get_wp_stopping_point_xy(stopping_point);
        const Location stop(Vector3f(stopping_point.x, stopping_point.y, 0.0f), Location::AltFrame::ABOVE_ORIGIN);
        target.lat = stop.lat;
        target.lng = stop.lng;
    }
    // An altitude of 0 keeps the present height, in the command's frame where it can be converted,
    // otherwise in the frame of the current location.
    if (target.alt == 0) {
        int32_t alt_cm = 0;
        if (raviri.current_loc.get_alt_cm(target.get_alt_frame(), alt_cm)) {
            target.set_alt_cm(alt_cm, target.get_alt_frame());
        } else {
            target.set_alt_cm(raviri.current_loc.alt, raviri.current_loc.get_alt_frame());
        }
    }
    if (!wp_start(target)) {
        raviri.failsafe_terrain_on_event();
        return false;
    }
    return true;
}

void ModeAuto::do_loiter_time(const Cmd &cmd)
{
    do_loiter_unlimited(cmd);
    _loiter_time_ms = 0;
    _loiter_time_max_s = cmd.p1;
}

void ModeAuto::do_circle(const Cmd &cmd)
{
    const Location centre = loc_from_cmd(cmd, raviri.current_loc);
    // p1 packs two values: the high byte is the radius, the low byte the turns. For p1 = 0x0F03
    // that is 15 m and 3 turns, or 150 m with the radius bit set.
    float radius_m = float(cmd.p1 >> 8);
    if (cmd.id == CMD_NAV_LOITER_TURNS && (cmd.type_specific_bits & LOITER_TURNS_RADIUS_X10) != 0) {
        radius_m *= 10.0f;
    }
    circle_movetoedge_start(centre, radius_m, centre.flags.loiter_counter_clockwise != 0);
}

// Starts an ordinary loiter first, then replaces its submode with LoiterToAlt at the end. The
// command completes when both reached flags are true, so they are cleared here.
void ModeAuto::do_loiter_to_alt(const Cmd &cmd)
{
    do_loiter_unlimited(cmd);
    Location alt_loc = cmd.location();
    if (!has_lat_lng(alt_loc)) {
        alt_loc.lat = raviri.current_loc.lat;
        alt_loc.lng = raviri.current_loc.lng;
    }
    // The target height is kept above home. If it cannot be converted, both flags are set so that
    // verify_loiter_to_alt finishes the command at its next check and the mission moves on.
    if (!alt_loc.get_alt_cm(Location::AltFrame::ABOVE_HOME, _loiter_to_alt.alt_cm)) {
        _loiter_to_alt.reached_destination_xy = true;
        _loiter_to_alt.reached_alt = true;
        raviri._gcs.send_text(MAV_SEVERITY_INFO, "bad do_loiter_to_alt");
        return;
    }
    _loiter_to_alt.reached_destination_xy = false;
    _loiter_to_alt.loiter_start_done = false;
    _loiter_to_alt.reached_alt = false;
    _loiter_to_alt.alt_error_cm = 0.0f;
    const float down = -fabsf(raviri.wp_nav->get_default_speed_down());
    const float up = raviri.wp_nav->get_default_speed_up();
    const float accel_z = raviri.wp_nav->get_accel_z();
    pos_control->set_max_speed_accel_z(down, up, accel_z);
    pos_control->set_correction_speed_accel_z(down, up, accel_z);
    set_submode(SubMode::LoiterToAlt);
}

// Without a position the descent starts here at once. With one, the vehicle first flies level to
// the point, and verify_land starts the descent on arrival.
void ModeAuto::do_land(const Cmd &cmd)
{
    const Location cmd_loc = cmd.location();
    if (!has_lat_lng(cmd_loc)) {
        _land_stage = LandStage::Descending;
        land_start();
        return;
    }
    _land_stage = LandStage::ToLandingPoint;
    Location target = loc_from_cmd(cmd, raviri.current_loc);
    if (!shift_alt_to_current_alt(target)) {
        // With no usable terrain height, the number of the current altitude is used as a height
        // above home.
        target.set_alt_cm(raviri.current_loc.alt, Location::AltFrame::ABOVE_HOME);
        raviri.logger.Write_Error(ERROR_SUBSYSTEM_TERRAIN, ERROR_CODE_MISSING_TERRAIN_DATA);
        raviri._gcs.send_text(MAV_SEVERITY_CRITICAL, "Land: no terrain data, using alt-above-home");
    }
    if (!wp_start(target)) {
        raviri.failsafe_terrain_on_event();
    }
}

void ModeAuto::do_nav_delay(const Cmd &cmd)
{
    const mavlink_mission_item_int_t item = item_of(cmd);
    _nav_delay_start_ms = NV_HAL::millis();
    // A positive param1 is a length in seconds, so 2.5 gives 2500 ms. Otherwise param2 to param4
    // are an hour, minute and second in UTC, and the clock supplies the milliseconds until then.
    // Without a clock the delay is 0.
    if (item.param1 > 0.0f) {
        _nav_delay_length_ms = uint32_t(item.param1 * 1000.0f);
    } else {
        const NV_RTC *rtc = NV_RTC::get_singleton();
        _nav_delay_length_ms = rtc != nullptr ? rtc->get_time_utc(int32_t(item.param2), int32_t(item.param3),
                                                                  int32_t(item.param4), 0)
                                              : 0;
    }
    raviri._gcs.send_text(MAV_SEVERITY_INFO, "Delaying %u sec", unsigned(_nav_delay_length_ms / 1000));
}

// The targets are converted to whole numbers, so fractions of a degree are dropped. The duration
// is not stored; verify_nav_attitude_time reads it from the command again.
void ModeAuto::do_nav_attitude_time(const Cmd &cmd)
{
    const mavlink_mission_item_int_t item = item_of(cmd);
    _nav_attitude_time.roll_deg = int16_t(item.param2);
    _nav_attitude_time.pitch_deg = int8_t(item.param3);
    _nav_attitude_time.yaw_deg = int16_t(item.param4);
    _nav_attitude_time.climb_rate = int16_t(item.x);
    _nav_attitude_time.start_ms = NV_HAL::millis();
    set_submode(SubMode::AttitudeTime);
}

void ModeAuto::do_nav_guided_enable(const Cmd &cmd)
{
    // With p1 at 0 nothing starts and the submode stays, and verify_nav_guided_enable completes
    // the command at once.
    if (cmd.p1 != 0) {
        nav_guided_start();
    }
}

// --- Condition and do commands ----------------------------------------------------------

void ModeAuto::do_guided_limits(const Cmd &cmd)
{
    const mavlink_mission_item_int_t item = item_of(cmd);
    // p1 is in seconds and the other three in metres, while guided mode takes milliseconds and
    // centimetres: 30 becomes 30000 and 2.5 becomes 250. This stores the limits; nav_guided_start
    // begins counting against them.
    raviri.mode_guided.limit_set(uint32_t(cmd.p1) * 1000U, item.param2 * 100.0f, item.param3 * 100.0f,
                                 item.param4 * 100.0f);
}

void ModeAuto::do_wait_delay(const Cmd &cmd)
{
    _condition_start_ms = NV_HAL::millis();
    // Seconds become milliseconds: 1.5 is stored as 1500.
    _condition_value = int32_t(item_of(cmd).param1 * 1000.0f);
}

void ModeAuto::do_yaw(const Cmd &cmd)
{
    const mavlink_mission_item_int_t item = item_of(cmd);
    // The parameters are the angle, the turn rate, the direction and whether the angle is relative
    // to the current heading.
    auto_yaw.set_fixed_yaw(item.param1, item.param2, int8_t(item.param3), !is_zero(item.param4));
}

void ModeAuto::do_change_speed(const Cmd &cmd)
{
    const mavlink_mission_item_int_t item = item_of(cmd);
    const float speed_cms = item.param2 * 100.0f;
    // A zero or negative speed leaves the present one in place, since MAVLink uses negative values
    // for "no change".
    if (!is_positive(speed_cms)) {
        return;
    }
    switch (uint8_t(item.param1)) {
    case SPEED_TYPE_CLIMB:
        set_speed_up(speed_cms);
        break;
    case SPEED_TYPE_DESCENT:
        set_speed_down(speed_cms);
        break;
    default:
        set_speed_xy(speed_cms);
        break;
    }
}

void ModeAuto::do_set_home(const Cmd &cmd)
{
    const Location loc = cmd.location();
    // Home becomes the current position when p1 is 1 or when the command's location is entirely
    // zero. An altitude alone is enough to make the location count as given.
    if (cmd.p1 == 1 || (!has_lat_lng(loc) && loc.alt == 0)) {
        raviri.set_home_to_current_location(false);
    } else {
        raviri.set_home(loc, false);
    }
}

void ModeAuto::do_fence_enable(const Cmd &cmd)
{
    const bool enable = cmd.p1 != 0;
    raviri.fence.enable(enable);
    raviri._gcs.send_text(MAV_SEVERITY_INFO, enable ? "Fence Enabled" : "Fence Disabled");
}

// --- Completion -------------------------------------------------------------------------

bool ModeAuto::verify_command(const Cmd &cmd)
{
    // When another mode is flying, the command is reported as incomplete, so the mission does not
    // advance on tests that rely on Auto's own state.
    if (raviri.flightmode != this) {
        return false;
    }
    const bool complete = verify_command_state(cmd);
    // The ground station is told of each completed command by index, except for a loiter to
    // altitude, which ends without this message.
    if (complete && cmd.id != CMD_NAV_LOITER_TO_ALT) {
        GCS_MAVLINK_Common::send_mission_item_reached_message(cmd.index);
    }
    return complete;
}

bool ModeAuto::verify_command_state(const Cmd &cmd)
{
    switch (cmd.id) {
    case CMD_NAV_TAKEOFF:
    case CMD_NAV_VTOL_TAKEOFF:
        return verify_takeoff();
    case CMD_NAV_WAYPOINT:
        return verify_nav_wp(cmd);
    case CMD_NAV_LAND:
    case CMD_NAV_VTOL_LAND:
        return verify_land();
    case CMD_NAV_LOITER_UNLIM:
        // An unlimited loiter does not complete by itself; something outside this test has to move
        // the mission on.
        return false;
    case CMD_NAV_LOITER_TURNS:
        return verify_circle(cmd);
    case CMD_NAV_LOITER_TIME:
    case CMD_NAV_SPLINE_WAYPOINT:
        return verify_loiter_time(cmd);
    case CMD_NAV_RETURN_TO_LAUNCH:
        return verify_RTL();
    case CMD_NAV_LOITER_TO_ALT:
        return verify_loiter_to_alt();
    case CMD_NAV_DELAY:
        return verify_nav_delay();
    case CMD_CONDITION_DELAY:
        return verify_wait_delay();
    case CMD_CONDITION_DISTANCE:
        return verify_within_distance();
    case CMD_CONDITION_YAW:
        return verify_yaw();
    case CMD_NAV_ATTITUDE_TIME:
        return verify_nav_attitude_time(cmd);
    case CMD_NAV_GUIDED_ENABLE:
        return verify_nav_guided_enable(cmd);
    case CMD_DO_CHANGE_SPEED:
    case CMD_DO_SET_HOME:
    case CMD_DO_LAND_START:
    case CMD_DO_SET_ROI:
    case CMD_DO_MOUNT_CONTROL:
    case CMD_DO_FENCE_ENABLE:
    case CMD_DO_GUIDED_LIMITS:
    case CMD_DO_WINCH:
        return true;
    default:
        // Returning true for an unknown id lets the mission pass over it; false would hold the
        // mission there for good.
        raviri._gcs.send_text(MAV_SEVERITY_WARNING, "Skipping invalid cmd #%i", int(cmd.id));
        return true;
    }
}

bool ModeAuto::verify_takeoff()
{
    if (!auto_takeoff.complete) {
        return false;
    }
    // Retraction waits for the takeoff to be complete, so the gear stays down during the first
    // climb.
    raviri.landinggear.retract_after_takeoff();
    return true;
}

bool ModeAuto::verify_nav_wp(const Cmd &cmd)
{
    return verify_hold(cmd, true);
}

bool ModeAuto::verify_loiter_time(const Cmd &cmd)
{
    return verify_hold(cmd, false);
}

// Shared test for waypoints, splines and timed loiters: wait for arrival, start the timer once,
// then wait out the hold. notify_arrival raises the arrival event, which is used for plain
// waypoints.
bool ModeAuto::verify_hold(const Cmd &cmd, bool notify_arrival)
{
    if (!raviri.wp_nav->reached_wp_destination()) {
        return false;
    }
    if (_loiter_time_ms == 0) {
        _loiter_time_ms = NV_HAL::millis();
        if (notify_arrival && _loiter_time_max_s > 0) {
            NV_Notify::events.waypoint_reached = 1;
        }
    }
    // Whole seconds are compared, so with a hold of 5 a wait of 4999 ms counts as 4 and goes on,
    // and 5000 ms ends it. A hold of 0 completes in the same call that sees the arrival.
    if ((NV_HAL::millis() - _loiter_time_ms) / 1000 < _loiter_time_max_s) {
        return false;
    }
    // With a hold the event was raised on arrival; without one it is raised here, so it comes once
    // per waypoint either way.
    if (notify_arrival && _loiter_time_max_s == 0) {
        NV_Notify::events.waypoint_reached = 1;
    }
    raviri._gcs.send_text(MAV_SEVERITY_INFO, "Reached command #%i", int(cmd.index));
    return true;
}

bool ModeAuto::verify_circle(const Cmd &cmd)
{
    if (_submode == SubMode::CircleMoveToEdge) {
        // Arrival at the edge starts the circle itself. This call still returns false, and turns
        // are counted from the next check on.
        if (raviri.wp_nav->reached_wp_destination()) {
            circle_start();
        }
        return false;
    }
    float turns = float(cmd.p1 & 0xFF);
    if ((cmd.type_specific_bits & LOITER_TURNS_FRACTIONAL) != 0) {
        turns /= 256.0f;
    }
    // The total angle is signed by direction, hence fabsf. Three turns need an angle of at least 6
    // pi, whichever way the circle runs.
    return fabsf(raviri.circle_nav->get_angle_total()) / NV_2PI >= turns;
}

bool ModeAuto::verify_RTL()
{
    const ModeRTL::SubMode state = raviri.mode_rtl.state();
    // The stage is checked along with its completion, so that finishing a stage other than these
    // two does not end the command. The motors must also have spooled down to ground idle.
    return raviri.mode_rtl.state_complete() &&
           (state == ModeRTL::SubMode::FinalDescent || state == ModeRTL::SubMode::Landing) &&
           motors->get_spool_state() == NV_Motors::SpoolState::GROUND_IDLE;
}

bool ModeAuto::verify_land()
{
    switch (_land_stage) {
    case LandStage::ToLandingPoint:
        if (raviri.wp_nav->reached_wp_destination()) {
            land_start();
            // The stage changes together with land_start, so the descent is set up once and later
            // calls test for touchdown.
            _land_stage = LandStage::Descending;
        }
        return false;
    case LandStage::Descending:
        if (!raviri.ap.land_complete || motors->get_spool_state() != NV_Motors::SpoolState::GROUND_IDLE) {
            return false;
        }
        // When the mission goes on to another takeoff, the vehicle stays armed and the command
        // completes directly.
        if (_mission.continue_after_land_check_for_takeoff()) {
            return true;
        }
        // Otherwise the motors are disarmed and the landing stays the current command for this
        // check. A later check that finds them disarmed returns true.
        if (motors->armed()) {
            raviri.arming.disarm(NV_Arming::Method::LANDED, true);
            return false;
        }
        return true;
    }
    flow_of_control_error(__LINE__);
    return true;
}

bool ModeAuto::verify_loiter_to_alt() const
{
    return _loiter_to_alt.reached_destination_xy && _loiter_to_alt.reached_alt;
}

bool ModeAuto::verify_nav_delay()
{
    // The length was worked out when the command started, so a delay until a time of day is tested
    // like a plain one.
    if (NV_HAL::millis() - _nav_delay_start_ms <= _nav_delay_length_ms) {
        return false;
    }
    _nav_delay_length_ms = 0;
    return true;
}

bool ModeAuto::verify_wait_delay()
{
    const uint32_t wait_ms = _condition_value > 0 ? uint32_t(_condition_value) : 0;
    if (NV_HAL::millis() - _condition_start_ms <= wait_ms) {
        return false;
    }
    // Cleared once met, so that no milliseconds remain for a later condition to read as a
    // distance.
    _condition_value = 0;
    return true;
}

bool ModeAuto::verify_within_distance()
{
    const uint32_t distance_cm = _condition_value > 0 ? uint32_t(_condition_value) : 0;
    // Complete once the distance to the waypoint is strictly below the limit: with 1250 stored,
    // 1250 cm still waits and 1249 cm passes.
    if (wp_distance() >= distance_cm) {
        return false;
    }
    _condition_value = 0;
    return true;
}

bool ModeAuto::verify_yaw()
{
    // Another command or a navigation start may have changed the yaw mode since do_yaw. Fixed
    // heading is selected again, otherwise the test could wait for a heading nothing is steering
    // to.
    if (auto_yaw.mode() != AutoYaw::Mode::FixedHeading) {
        auto_yaw.set_mode(AutoYaw::Mode::FixedHeading);
    }
    return auto_yaw.reached_fixed_yaw_target();
}

bool ModeAuto::verify_nav_attitude_time(const Cmd &cmd) const
{
    // Read from the command on each check: a param1 of 3 completes once more than 3000 ms have
    // passed since the start.
    const uint32_t length_ms = uint32_t(item_of(cmd).param1 * 1000.0f);
    return NV_HAL::millis() - _nav_attitude_time.start_ms > length_ms;
}

bool ModeAuto::verify_nav_guided_enable(const Cmd &cmd) const
{
    return cmd.p1 == 0 || raviri.mode_guided.limit_check();
}

// --- The ground station's guided commands -----------------------------------------------

bool ModeAuto::do_guided(const Cmd &cmd)
{
    // Accepts a ground station command while guided mode flies the vehicle, either as the flight
    // mode itself or inside Auto's guided section. At other times it returns false and changes
    // nothing.
    const bool guided_flies = raviri.flightmode == &raviri.mode_guided ||
                              (raviri.flightmode == this && _submode == SubMode::NavGuided);
    if (!guided_flies) {
        return false;
    }
    switch (cmd.id) {
    case CMD_NAV_WAYPOINT:
        // The location goes to guided mode as given, without the filling of zero fields that
        // loc_from_cmd does for mission waypoints.
        return raviri.mode_guided.set_destination(cmd.location());
    case CMD_CONDITION_YAW:
        do_yaw(cmd);
        return true;
    default:
        return false;
    }
}
