/*
 * Adapts the shared ground-station code to this vehicle. One class serves a link: it sends
 * telemetry, takes messages and runs commands, while the front class gives vehicle-wide answers
 * such as mode, frame type and sensor flags. Telemetry kinds, messages and commands are offered to
 * the guidance handlers first, then to the switches here, and what is left goes to
 * GCS_MAVLINK_Common. The state lives in the global raviri object, which the handlers read and
 * change directly. The motors and the controllers are pointers that several methods test for null,
 * since a link may ask before they exist.
 */
#include "vehicle/gcs_raviri.h"

#include <math.h>

#include <initializer_list>

#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "control/follow/follow.h"
#include "control/terrain/terrain.h"
#include "core/math/math_util.h"
#include "sensors/airspeed/airspeed.h"
#include "vehicle/raviri.h"

namespace {

// Heartbeat base-mode flags and system states.
constexpr uint8_t MAV_MODE_FLAG_CUSTOM_MODE_ENABLED = 1;
constexpr uint8_t MAV_MODE_FLAG_GUIDED_ENABLED = 8;
constexpr uint8_t MAV_MODE_FLAG_STABILIZE_ENABLED = 16;
constexpr uint8_t MAV_MODE_FLAG_MANUAL_INPUT_ENABLED = 64;
constexpr uint8_t MAV_MODE_FLAG_SAFETY_ARMED = 128;
constexpr uint8_t MAV_STATE_STANDBY = 3;
constexpr uint8_t MAV_STATE_ACTIVE = 4;
constexpr uint8_t MAV_STATE_CRITICAL = 5;
// MAV_TYPE_QUADROTOR, for a vehicle without motors.
constexpr uint8_t MAV_TYPE_QUADROTOR = 2;
// EXTENDED_SYS_STATE.
constexpr uint8_t MAV_VTOL_STATE_MC = 3;
constexpr uint8_t MAV_LANDED_STATE_ON_GROUND = 1;
constexpr uint8_t MAV_LANDED_STATE_IN_AIR = 2;
constexpr uint8_t MAV_LANDED_STATE_TAKEOFF = 3;
constexpr uint8_t MAV_LANDED_STATE_LANDING = 4;

// MAV_SYS_STATUS_SENSOR bits the vehicle reports.
constexpr uint32_t SENSOR_VISION_POSITION = 0x80;
constexpr uint32_t SENSOR_LASER_POSITION = 0x100;
constexpr uint32_t SENSOR_ANGULAR_RATE_CONTROL = 0x400;
constexpr uint32_t SENSOR_ATTITUDE_STABILIZATION = 0x800;
constexpr uint32_t SENSOR_YAW_POSITION = 0x1000;
constexpr uint32_t SENSOR_Z_ALTITUDE_CONTROL = 0x2000;
constexpr uint32_t SENSOR_XY_POSITION_CONTROL = 0x4000;
constexpr uint32_t SENSOR_RC_RECEIVER = 0x10000;
constexpr uint32_t SENSOR_TERRAIN = 0x400000;
constexpr uint32_t SENSOR_PROPULSION = 0x40000000;

// The vehicle's commands.
constexpr uint16_t MAV_CMD_NAV_LOITER_UNLIM = 17;
constexpr uint16_t MAV_CMD_NAV_RETURN_TO_LAUNCH = 20;
constexpr uint16_t MAV_CMD_NAV_LAND = 21;
constexpr uint16_t MAV_CMD_NAV_VTOL_LAND = 85;
constexpr uint16_t MAV_CMD_DO_FOLLOW = 32;
constexpr uint16_t MAV_CMD_CONDITION_YAW = 115;
constexpr uint16_t MAV_CMD_DO_CHANGE_SPEED = 178;
constexpr uint16_t MAV_CMD_DO_LAND_START = 189;
constexpr uint16_t MAV_CMD_DO_PAUSE_CONTINUE = 193;
constexpr uint16_t MAV_CMD_DO_PARACHUTE = 208;
constexpr uint16_t MAV_CMD_DO_MOTOR_TEST = 209;
constexpr uint16_t MAV_CMD_MISSION_START = 300;
// The buttons of a hand-held controller.
constexpr uint16_t MAV_CMD_FLY_BUTTON_CLICK = 42001;
constexpr uint16_t MAV_CMD_FLY_BUTTON_HOLD = 42002;
constexpr uint16_t MAV_CMD_PAUSE_BUTTON_CLICK = 42003;

// ESC_CALIBRATION: calibrate the ESCs at the next boot.
constexpr int8_t ESC_CALIBRATION_ON_REBOOT = 3;
// DEV_OPTIONS: VFR_HUD's altitude is the height above home.
constexpr int32_t DEV_OPTION_VFR_HUD_RELATIVE_ALT = 2;
// LOG_BITMASK: the radio's status is logged with the performance records.
constexpr uint32_t LOG_BIT_PM = 8;
// After a pause-button stop, the vehicle loiters.
constexpr uint32_t PAUSE_BRAKE_TO_LOITER_MS = 2500;
// MISSION_CURRENT's state of a mission held where it is.
constexpr uint8_t MISSION_STATE_PAUSED = 4;

using Number = Mode::Number;

// A mode missing from the list simply gives false, so a new mode has to be added by hand to each
// list below that it belongs in.
bool number_in(Number mode, std::initializer_list<uint8_t> numbers)
{
    for (uint8_t n : numbers) {
        if (n == uint8_t(mode)) {
            return true;
        }
    }
    return false;
}

// The heartbeat's guided flag: the modes that fly to targets of their own.
bool guided_flag(Number mode)
{
    // Kept apart from the position list below, since neither contains the other: 9 and 18 control
    // position without this flag.
    return number_in(mode, {3, 4, 5, 6, 7, 16, 17, 19, 21, 23, 27});
}

// The sensor bits of altitude and position control, enabled and healthy while a mode
// controls them.
bool controls_position(Number mode)
{
    // update_vehicle_sensor_status_flags tests this list before the altitude one, so a number put
    // in both would count as position control.
    return number_in(mode, {3, 4, 5, 6, 7, 9, 16, 17, 18, 19, 21, 27});
}

bool controls_altitude_only(Number mode)
{
    // These modes enable the altitude bit alone; the position bit is still reported as present.
    return number_in(mode, {2, 13, 15, 20, 22});
}

// Marks the mode changes made by the command handlers, so they can be told from those of the
// failsafes.
ModeReason gcs_reason()
{
    return ModeReason::GCS_REQUEST;
}

}  // namespace

// --- Identity and state -----------------------------------------------------------------

uint8_t GCS_MAVLINK_Raviri::sysid_my_gcs() const
{
    // MAVLink system ids are one byte, so the parameter is narrowed to match.
    return uint8_t(raviri.g.sysid_my_gcs.get());
}

bool GCS_MAVLINK_Raviri::sysid_enforce() const
{
    return raviri.g2.sysid_enforce.get() != 0;
}

// Custom mode, stabilize and manual input are reported in every state. Disarmed and without the
// guided flag that makes 1 + 16 + 64 = 81; armed in a guided-flag mode it is 81 + 8 + 128 = 217.
uint8_t GCS_MAVLINK_Raviri::base_mode() const
{
    uint8_t mode = MAV_MODE_FLAG_CUSTOM_MODE_ENABLED | MAV_MODE_FLAG_STABILIZE_ENABLED |
                   MAV_MODE_FLAG_MANUAL_INPUT_ENABLED;
    if (guided_flag(raviri.flightmode->mode_number())) {
        mode |= MAV_MODE_FLAG_GUIDED_ENABLED;
    }
    if (raviri.motors != nullptr && raviri.motors->armed()) {
        mode |= MAV_MODE_FLAG_SAFETY_ARMED;
    }
    return mode;
}

// A battery, radio, ground-station or estimator failsafe outranks the rest, so a landed vehicle
// without radio is critical. Otherwise the answer follows land_complete and not the arming state:
// armed on the ground is still standby.
uint8_t GCS_MAVLINK_Raviri::vehicle_system_status() const
{
    if (raviri.battery.has_failsafed() || raviri.failsafe.radio || raviri.failsafe.gcs || raviri.failsafe.ekf) {
        return MAV_STATE_CRITICAL;
    }
    return raviri.ap.land_complete ? MAV_STATE_STANDBY : MAV_STATE_ACTIVE;
}

// The pause belongs to Auto, so it is reported only while Auto is the current mode; otherwise the
// shared code works the state out from the mission.
uint8_t GCS_MAVLINK_Raviri::mission_state(const NV_Mission &mission) const
{
    if (raviri.flightmode == &raviri.mode_auto && raviri.mode_auto.paused()) {
        return MISSION_STATE_PAUSED;
    }
    return GCS_MAVLINK_Common::mission_state(mission);
}

uint8_t GCS_MAVLINK_Raviri::vtol_state() const
{
    return MAV_VTOL_STATE_MC;
}

// The order decides: land_complete comes first, so a vehicle that has touched down reports the
// ground even while its mode still counts as landing.
uint8_t GCS_MAVLINK_Raviri::landed_state() const
{
    if (raviri.ap.land_complete) {
        return MAV_LANDED_STATE_ON_GROUND;
    }
    if (raviri.flightmode->is_landing()) {
        return MAV_LANDED_STATE_LANDING;
    }
    if (raviri.flightmode->is_taking_off()) {
        return MAV_LANDED_STATE_TAKEOFF;
    }
    return MAV_LANDED_STATE_IN_AIR;
}

// Adds to the shared bits and takes none away. Terrain is offered only when its object exists and
// is enabled.
uint64_t GCS_MAVLINK_Raviri::capabilities() const
{
    uint64_t bits = GCS_MAVLINK_Common::capabilities() | VEHICLE_CAPABILITIES;
    const NV_Terrain *terrain = NV::terrain();
    if (terrain != nullptr && terrain->enabled()) {
        bits |= CAPABILITY_TERRAIN;
    }
    return bits;
}

bool GCS_MAVLINK_Raviri::params_ready() const
{
    // In the board's error loop parameters are not held back, even if start-up did not get as far
    // as setting params_initialised.
    return NV_BoardConfig::in_error_loop() || raviri.ap.params_initialised;
}

uint32_t GCS_MAVLINK_Raviri::telem_delay() const
{
    return uint32_t(raviri.g.telem_delay.get());
}

void GCS_MAVLINK_Raviri::send_banner()
{
    GCS_MAVLINK_Common::send_banner();
    // The banner can be sent before the motors are allocated, so the null case gets a text of its
    // own.
    if (raviri.motors == nullptr) {
        send_text(MAV_SEVERITY_INFO, "motors not allocated");
        return;
    }
    char frame_and_type[30];
    raviri.motors->get_frame_and_type_string(frame_and_type, sizeof(frame_and_type));
    send_text(MAV_SEVERITY_INFO, "%s", frame_and_type);
}

// --- Telemetry ----------------------------------------------------------------------------

bool GCS_MAVLINK_Raviri::try_send_message(nv_message id)
{
    // Left unset on purpose: it holds a value only when the guidance code has claimed the id, and
    // must not be read otherwise.
    bool sent;
    if (try_send_guidance_message(id, sent)) {
        return sent;
    }
    // Kinds this vehicle has nothing to send for (64 has no name).
    if (id == MSG_RC_CHANNELS_SCALED || id == MSG_ADSB_VEHICLE || id == MSG_AOA_SSA || uint8_t(id) == 64) {
        // True without sending means the kind is dealt with. In the cases below, false is kept for
        // a message that does not fit the link at present.
        return true;
    }
    switch (id) {
    case MSG_WIND:
        if (!check_payload_size(MAVLINK_MSG_ID_WIND_LEN)) {
            return false;
        }
        send_wind();
        return true;
    case MSG_TERRAIN_REQUEST:
        if (!check_payload_size(MAVLINK_MSG_ID_TERRAIN_REQUEST_LEN)) {
            return false;
        }
        // Terrain builds and sends the request on this link itself. With no terrain object there
        // is nothing to ask for, which also counts as done.
        if (NV_Terrain *terrain = NV::terrain()) {
            terrain->send_request(chan);
        }
        return true;
    default:
        return GCS_MAVLINK_Common::try_send_message(id);
    }
}

// Sends nothing until start-up is complete and both controllers exist. They work in centimetres
// and centidegrees, the message in metres and degrees, hence the factors of 0.01.
void GCS_MAVLINK_Raviri::send_nav_controller_output() const
{
    if (!raviri.ap.initialised || raviri.attitude_control == nullptr || raviri.pos_control == nullptr) {
        return;
    }
    const Vector3f targets = raviri.attitude_control->get_att_target_euler_cd();
    const Mode &mode = *raviri.flightmode;
    // Positive when the target is above the vehicle: a target of 1200 cm with the vehicle at 1000
    // cm gives 2 m.
    const float alt_error_m =
        (raviri.pos_control->get_pos_target_cm().z - raviri.inertial_nav.get_position_z_up_cm()) * 0.01f;
    // Whole metres, limited to 65535 below because the field has 16 bits: 7000000 cm is 70000 m,
    // which would otherwise wrap to 4464.
    const uint32_t wp_distance_m = mode.wp_distance() / 100U;
    mavlink_msg_nav_controller_output_send(chan, targets.x * 0.01f, targets.y * 0.01f, alt_error_m, 0.0f,
                                           mode.crosstrack_error() * 0.01f, int16_t(targets.z * 0.01f),
                                           int16_t(mode.wp_bearing() / 100),
                                           uint16_t(wp_distance_m < UINT16_MAX ? wp_distance_m : UINT16_MAX));
}

void GCS_MAVLINK_Raviri::send_attitude_target()
{
    if (raviri.attitude_control == nullptr) {
        return;
    }
    const Quaternion &q = raviri.attitude_control->get_attitude_target_quat();
    const float quat[4] = {q.q1, q.q2, q.q3, q.q4};
    const Vector3f &rates = raviri.attitude_control->rate_bf_targets();
    // The closing 0 is the type mask, which marks no field as to be ignored.
    mavlink_msg_attitude_target_send(chan, NV_HAL::millis(), quat, rates.x, rates.y, rates.z,
                                     raviri.attitude_control->get_throttle_in(), 0);
}

void GCS_MAVLINK_Raviri::send_position_target_global_int()
{
    // Position only: every velocity, acceleration, force and yaw field is to be ignored.
    constexpr uint16_t POSITION_ONLY = 0xFDF8;
    constexpr uint8_t MAV_FRAME_GLOBAL = 0;
    Location target;
    int32_t alt_cm;
    // Nothing is sent when the mode has no target, or when its altitude cannot be turned into an
    // absolute one, which the global frame calls for.
    if (!raviri.flightmode->get_wp(target) || !target.get_alt_cm(Location::AltFrame::ABSOLUTE, alt_cm)) {
        return;
    }
    // The low three bits of POSITION_ONLY are clear, which marks latitude, longitude and altitude
    // as valid.
    mavlink_msg_position_target_global_int_send(chan, NV_HAL::millis(), target.lat, target.lng, float(alt_cm) * 0.01f,
                                                0, 0, 0, 0, 0, 0, 0, 0, POSITION_ONLY, MAV_FRAME_GLOBAL);
}

void GCS_MAVLINK_Raviri::send_pid_tuning()
{
    if (raviri.attitude_control == nullptr || raviri.pos_control == nullptr) {
        return;
    }
    // The axes in GCS_PID_MASK order: roll, pitch and yaw rate, vertical acceleration.
    const NV_PIDInfo *axes[] = {
        &raviri.attitude_control->get_rate_roll_pid().get_pid_info(),
        &raviri.attitude_control->get_rate_pitch_pid().get_pid_info(),
        &raviri.attitude_control->get_rate_yaw_pid().get_pid_info(),
        &raviri.pos_control->get_accel_z_pid().get_pid_info(),
    };
    // Bit i selects axes[i], so a mask of 5 sends roll and yaw.
    const uint32_t mask = uint32_t(raviri.g.gcs_pid_mask.get());
    for (uint8_t i = 0; i < 4; i++) {
        if ((mask & (1U << i)) == 0) {
            continue;
        }
        if (!check_payload_size(MAVLINK_MSG_ID_PID_TUNING_LEN)) {
            // A full link ends the round, and the axes still to come are left out of it.
            return;
        }
        const NV_PIDInfo &info = *axes[i];
        // Axis numbers start at 1 in the message: yaw, at index 2, goes out as 3.
        mavlink_msg_pid_tuning_send(chan, info.target, info.actual, info.FF, info.P, info.I, info.D, uint8_t(i + 1),
                                    info.slew_rate, info.Dmod);
    }
}

// The estimator's wind, whenever it has an airspeed vector (its wind is zero while it
// estimates none).
void GCS_MAVLINK_Raviri::send_wind() const
{
    Vector3f airspeed;
    if (!raviri.ahrs.airspeed_vector_true(airspeed)) {
        return;
    }
    Vector3f wind;
    (void)raviri.ahrs.wind_estimate(wind);
    // The minus signs turn the direction the air moves towards into the one it comes from: a wind
    // of (0, -5), blowing to the west, gives 90 degrees, from the east.
    mavlink_msg_wind_send(chan, degrees(atan2f(-wind.y, -wind.x)), wind.length(), wind.z);
}

// An enabled and healthy sensor comes first, through the shared code. The estimator's airspeed
// stands in when there is no such sensor, and if it has none either the shared code still answers.
float GCS_MAVLINK_Raviri::vfr_hud_airspeed() const
{
    const NV_Airspeed *airspeed = NV::airspeed();
    Vector3f airspeed_vector;
    if (!(airspeed != nullptr && airspeed->enabled() && airspeed->healthy()) &&
        raviri.ahrs.airspeed_vector_true(airspeed_vector)) {
        return airspeed_vector.length();
    }
    return GCS_MAVLINK_Common::vfr_hud_airspeed();
}

int16_t GCS_MAVLINK_Raviri::vfr_hud_throttle() const
{
    if (raviri.motors == nullptr) {
        return 0;
    }
    // Limited first, then scaled and cut to a whole percentage: 0.456 gives 45.
    return int16_t(constrain_float(raviri.motors->get_throttle(), 0.0f, 1.0f) * 100.0f);
}

float GCS_MAVLINK_Raviri::vfr_hud_alt() const
{
    if ((raviri.g2.dev_options.get() & DEV_OPTION_VFR_HUD_RELATIVE_ALT) != 0) {
        // The altitude is held in centimetres, so 1250 shows as 12.5 m.
        return float(raviri.current_loc.alt) * 0.01f;
    }
    return GCS_MAVLINK_Common::vfr_hud_alt();
}

// --- Messages -----------------------------------------------------------------------------

void GCS_MAVLINK_Raviri::packetReceived(const mavlink_status_t &status, const mavlink_message_t &msg)
{
    // Follow gets each packet ahead of the shared code and whatever its id, so it needs no case in
    // handle_message.
    if (NV_Follow *follow = NV_Follow::get_singleton()) {
        follow->handle_msg(msg);
    }
    GCS_MAVLINK_Common::packetReceived(status, msg);
}

void GCS_MAVLINK_Raviri::handle_message(const mavlink_message_t &msg)
{
    if (handle_guidance_message(msg)) {
        return;
    }
    switch (msg.msgid) {
    case MAVLINK_MSG_ID_GPS_INJECT_DATA:
    case MAVLINK_MSG_ID_GPS_RTCM_DATA:
        raviri.gps.handle_msg(chan, msg);
        break;
    case MAVLINK_MSG_ID_RADIO:
    case MAVLINK_MSG_ID_RADIO_STATUS:
        handle_radio_status(msg, raviri.should_log(LOG_BIT_PM));
        break;
    case MAVLINK_MSG_ID_TERRAIN_DATA:
    case MAVLINK_MSG_ID_TERRAIN_CHECK:
        // Without a terrain object the message is dropped here and does not go on to the shared
        // code.
        if (NV_Terrain *terrain = NV::terrain()) {
            terrain->handle_data(chan, msg);
        }
        break;
    default:
        GCS_MAVLINK_Common::handle_message(msg);
        break;
    }
}

void GCS_MAVLINK_Raviri::handle_command_ack(const mavlink_message_t &msg)
{
    // Counts acknowledgements of whatever command, before the shared code handles them; a reader
    // learns that one came in, not which.
    _command_acks_received++;
    GCS_MAVLINK_Common::handle_command_ack(msg);
}

void GCS_MAVLINK_Raviri::handle_landing_target(const mavlink_landing_target_t &packet, uint32_t timestamp_ms)
{
    raviri.precland.handle_msg(packet, timestamp_ms);
}

// Stick axes -1000..1000 onto each channel's range, the throttle 0..1000; the pitch stick
// pushed forward (positive x) lowers the pitch channel. A negative throttle is no input.
void GCS_MAVLINK_Raviri::handle_manual_control_axes(const mavlink_manual_control_t &packet, uint32_t tnow_ms)
{
    if (packet.z < 0) {
        return;
    }
    // All four overrides carry the same time, so one packet counts as one stick input.
    manual_override(raviri.channel_roll, packet.y, 1000, 2000, tnow_ms);
    manual_override(raviri.channel_pitch, packet.x, 1000, 2000, tnow_ms, true);
    manual_override(raviri.channel_throttle, packet.z, 0, 1000, tnow_ms);
    manual_override(raviri.channel_yaw, packet.r, 1000, 2000, tnow_ms);
}

// A position sent as a guided mission item: flown by Guided, or by Auto while it runs a
// guided item; every other mode refuses it.
bool GCS_MAVLINK_Raviri::handle_guided_request(NV_Mission::Mission_Command &cmd)
{
    return raviri.mode_auto.do_guided(cmd);
}

// The vehicle changes no altitude on request: the ground station hears it was not done.
bool GCS_MAVLINK_Raviri::handle_change_alt_request(NV_Mission::Mission_Command &cmd)
{
    (void)cmd;
    return false;
}

// --- Commands -----------------------------------------------------------------------------

MAV_RESULT GCS_MAVLINK_Raviri::mode_change_result(uint8_t mode) const
{
    // A refused mode change is reported as FAILED, whatever the cause of the refusal.
    return raviri.set_mode(Number(mode), gcs_reason()) ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
}

MAV_RESULT GCS_MAVLINK_Raviri::handle_command_int_packet(const mavlink_command_int_t &packet,
                                                          const mavlink_message_t &msg)
{
    MAV_RESULT result;
    // As with telemetry, result holds a value only when the guidance code has taken the command.
    if (handle_guidance_command(packet, result)) {
        return result;
    }
    switch (packet.command) {
    case MAV_CMD_NAV_LOITER_UNLIM:
        return mode_change_result(uint8_t(Number::LOITER));
    case MAV_CMD_NAV_RETURN_TO_LAUNCH:
        return mode_change_result(uint8_t(Number::RTL));
    case MAV_CMD_NAV_LAND:
    case MAV_CMD_NAV_VTOL_LAND:
        return mode_change_result(uint8_t(Number::LAND));
    case MAV_CMD_DO_FOLLOW:
        return handle_command_do_follow(packet);
    case MAV_CMD_CONDITION_YAW:
        return handle_command_condition_yaw(packet);
    case MAV_CMD_DO_CHANGE_SPEED:
        return handle_command_do_change_speed(packet);
    case MAV_CMD_DO_LAND_START:
        return raviri.mode_auto.jump_to_landing_sequence_auto_RTL(gcs_reason()) ? MAV_RESULT_ACCEPTED
                                                                                 : MAV_RESULT_FAILED;
    case MAV_CMD_DO_PAUSE_CONTINUE:
        return handle_command_do_pause_continue(packet);
    case MAV_CMD_DO_PARACHUTE:
        return handle_command_do_parachute(packet);
    case MAV_CMD_DO_MOTOR_TEST:
        return raviri.motor_test.handle_command(*this, packet);
    case MAV_CMD_MISSION_START:
        return handle_command_mission_start(packet);
    case MAV_CMD_FLY_BUTTON_CLICK:
        return handle_fly_button_click();
    case MAV_CMD_FLY_BUTTON_HOLD:
        return handle_fly_button_hold(packet);
    case MAV_CMD_PAUSE_BUTTON_CLICK:
        return handle_pause_button_click(packet);
    default:
        return GCS_MAVLINK_Common::handle_command_int_packet(packet, msg);
    }
}

MAV_RESULT GCS_MAVLINK_Raviri::handle_command_do_follow(const mavlink_command_int_t &packet)
{
    NV_Follow *follow = NV_Follow::get_singleton();
    if (follow == nullptr) {
        return MAV_RESULT_UNSUPPORTED;
    }
    // Written as a negated range so that NaN, for which both comparisons are false, is denied as
    // well. 0 is denied and 255 accepted.
    if (!(packet.param1 > 0.0f && packet.param1 <= 255.0f)) {
        return MAV_RESULT_DENIED;
    }
    follow->set_target_sysid(uint8_t(packet.param1));
    return MAV_RESULT_ACCEPTED;
}

// All parameters are checked before the heading is touched, so a command that fails leaves the yaw
// target as it was.
MAV_RESULT GCS_MAVLINK_Raviri::handle_command_condition_yaw(const mavlink_command_int_t &packet)
{
    const float angle_deg = packet.param1;
    const float relative = packet.param4;
    // param4 chooses between an absolute angle (0) and a relative one (1); values in between are
    // refused. The negated tests also catch NaN.
    if (!(angle_deg >= 0.0f && angle_deg <= 360.0f) || !(relative == 0.0f || relative == 1.0f)) {
        return MAV_RESULT_FAILED;
    }
    if (!isfinite(packet.param2) || !isfinite(packet.param3)) {
        return MAV_RESULT_FAILED;
    }
    // Limited before the cast, so 5 becomes 1 and -3 becomes -1. A fraction is cut off: 0.5
    // becomes 0.
    const int8_t direction = int8_t(constrain_float(packet.param3, -1.0f, 1.0f));
    Mode::auto_yaw.set_fixed_yaw(angle_deg, packet.param2, direction, relative > 0.0f);
    return MAV_RESULT_ACCEPTED;
}

MAV_RESULT GCS_MAVLINK_Raviri::handle_command_do_change_speed(const mavlink_command_int_t &packet)
{
    // The negated comparison refuses zero, negative speeds and NaN; isfinite refuses infinity.
    if (!(packet.param2 > 0.0f) || !isfinite(packet.param2)) {
        return MAV_RESULT_FAILED;
    }
    const float speed_cms = packet.param2 * 100.0f;
    Mode &mode = *raviri.flightmode;
    bool changed;
    // The limits sit just below the whole numbers, so a type sent as 3 sets the descent speed and
    // 2 the climb speed. Everything lower sets the horizontal speed.
    if (packet.param1 > 2.9f) {
        changed = mode.set_speed_down(speed_cms);
    } else if (packet.param1 > 1.9f) {
        changed = mode.set_speed_up(speed_cms);
    } else {
        changed = mode.set_speed_xy(speed_cms);
    }
    // The current mode has the last word: if it does not take the speed, the sender hears FAILED.
    return changed ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
}

// The current mode does the work and may refuse, which is answered with FAILED and a text. A
// param1 other than 0 or 1 is denied without asking the mode.
MAV_RESULT GCS_MAVLINK_Raviri::handle_command_do_pause_continue(const mavlink_command_int_t &packet)
{
    Mode &mode = *raviri.flightmode;
    if (packet.param1 == 0.0f) {
        if (mode.pause()) {
            return MAV_RESULT_ACCEPTED;
        }
        send_text(MAV_SEVERITY_INFO, "Failed to pause");
        return MAV_RESULT_FAILED;
    }
    if (packet.param1 == 1.0f) {
        if (mode.resume()) {
            return MAV_RESULT_ACCEPTED;
        }
        send_text(MAV_SEVERITY_INFO, "Failed to resume");
        return MAV_RESULT_FAILED;
    }
    return MAV_RESULT_DENIED;
}

MAV_RESULT GCS_MAVLINK_Raviri::handle_command_do_parachute(const mavlink_command_int_t &packet)
{
    constexpr float PARACHUTE_DISABLE = 0.0f;
    constexpr float PARACHUTE_ENABLE = 1.0f;
    constexpr float PARACHUTE_RELEASE = 2.0f;
    if (packet.param1 == PARACHUTE_DISABLE || packet.param1 == PARACHUTE_ENABLE) {
        // Serves both values: 1 passes true and 0 passes false.
        raviri.parachute.enabled(packet.param1 == PARACHUTE_ENABLE);
        return MAV_RESULT_ACCEPTED;
    }
    if (packet.param1 == PARACHUTE_RELEASE) {
        raviri.parachute_manual_release();
        // Accepted means the request was passed on, not that the parachute came out.
        return MAV_RESULT_ACCEPTED;
    }
    return MAV_RESULT_FAILED;
}

MAV_RESULT GCS_MAVLINK_Raviri::handle_command_mission_start(const mavlink_command_int_t &packet)
{
    (void)packet;
    // The mode change comes first, so when Auto is refused auto_armed and the mission are left
    // untouched.
    if (!raviri.set_mode(Number::AUTO, gcs_reason())) {
        return MAV_RESULT_FAILED;
    }
    raviri.set_auto_armed(true);
    // Entering Auto may already have set the mission running, and a running mission is not started
    // a second time.
    if (raviri.mission.state() != NV_Mission::State::RUNNING) {
        raviri.mission.start_or_resume();
    }
    return MAV_RESULT_ACCEPTED;
}

// Tries Loiter and then ALT_HOLD. During a radio failsafe it does nothing, so the button cannot
// undo the mode the failsafe chose. The sender is told ACCEPTED in each case.
MAV_RESULT GCS_MAVLINK_Raviri::handle_fly_button_click()
{
    if (!raviri.failsafe.radio && !raviri.set_mode(Number::LOITER, gcs_reason())) {
        raviri.set_mode(Number::ALT_HOLD, gcs_reason());
    }
    return MAV_RESULT_ACCEPTED;
}

// Held: arms a disarmed vehicle (through the arming checks), lands a flying one and
// takes a landed one off from Loiter to param1 metres.
MAV_RESULT GCS_MAVLINK_Raviri::handle_fly_button_hold(const mavlink_command_int_t &packet)
{
    // As with the click, a radio failsafe keeps the button from changing anything.
    if (raviri.failsafe.radio) {
        return MAV_RESULT_ACCEPTED;
    }
    if (!raviri.arming.is_armed()) {
        // The outcome is not passed back: ACCEPTED at the end means the button press was taken,
        // not that the vehicle armed.
        raviri.arming.arm(NV_Arming::Method::MAVLINK, true);
    } else if (!raviri.ap.land_complete) {
        raviri.set_mode(Number::LAND, gcs_reason());
    } else if (raviri.set_mode(Number::LOITER, gcs_reason())) {
        // Asked of flightmode after the change, so it is Loiter that takes off. The height goes
        // from metres to centimetres: 2.5 becomes 250.
        raviri.flightmode->do_user_takeoff(packet.param1 * 100.0f, true);
    }
    return MAV_RESULT_ACCEPTED;
}

// Does nothing when disarmed or in a radio failsafe. A landed vehicle is disarmed, and a flying
// one is stopped with Brake, or put in ALT_HOLD when Brake is refused.
MAV_RESULT GCS_MAVLINK_Raviri::handle_pause_button_click(const mavlink_command_int_t &packet)
{
    if (raviri.failsafe.radio || !raviri.arming.is_armed()) {
        return MAV_RESULT_ACCEPTED;
    }
    if (raviri.ap.land_complete) {
        raviri.arming.disarm(NV_Arming::Method::PAUSE_BUTTON, true);
        return MAV_RESULT_ACCEPTED;
    }
    const Number mode = raviri.flightmode->mode_number();
    // Both conditions are needed: with param1 at 0 the vehicle brakes even in a guided mode.
    if (packet.param1 != 0.0f && (mode == Number::GUIDED || mode == Number::GUIDED_NOGPS)) {
        return MAV_RESULT_ACCEPTED;  // the companion computer holds the vehicle itself
    }
    if (raviri.set_mode(Number::BRAKE, gcs_reason())) {
        // Only set once Brake has been entered, since the ALT_HOLD fallback has no such timer.
        raviri.mode_brake.timeout_to_loiter_ms(PAUSE_BRAKE_TO_LOITER_MS);
    } else {
        raviri.set_mode(Number::ALT_HOLD, gcs_reason());
    }
    return MAV_RESULT_ACCEPTED;
}

MAV_RESULT GCS_MAVLINK_Raviri::handle_flight_termination(const mavlink_command_int_t &packet)
{
    // A value of 1 terminates; 0 and NaN both fail the comparison and are refused.
    if (packet.param1 > 0.5f) {
        // Passing false leaves out the disarm checks, as a termination has to stop the motors in
        // flight too.
        raviri.arming.disarm(NV_Arming::Method::FLIGHT_TERMINATION, false);
        return MAV_RESULT_ACCEPTED;
    }
    return MAV_RESULT_FAILED;
}

MAV_RESULT GCS_MAVLINK_Raviri::handle_preflight_reboot(const mavlink_command_int_t &packet,
                                                       const mavlink_message_t &msg)
{
    // With this value the next boot runs the full-then-zero throttle sequence on the ESCs and does
    // not return from it, so a reboot over the link is turned down.
    if (raviri.g.esc_calibrate.get() == ESC_CALIBRATION_ON_REBOOT) {
        send_text(MAV_SEVERITY_CRITICAL, "Reboot rejected, ESC cal on reboot");
        return MAV_RESULT_FAILED;
    }
    return GCS_MAVLINK_Common::handle_preflight_reboot(packet, msg);
}

MAV_RESULT GCS_MAVLINK_Raviri::_handle_command_preflight_calibration(const mavlink_command_int_t &packet,
                                                                     const mavlink_message_t &msg)
{
    constexpr int32_t COMPASS_MOTOR_CALIBRATION = 1;
    // Only a y of exactly 1 starts the compass and motor calibration; the other calibrations are
    // left to the shared code.
    if (packet.y == COMPASS_MOTOR_CALIBRATION) {
        return raviri.compassmot.start(*this);
    }
    return GCS_MAVLINK_Common::_handle_command_preflight_calibration(packet, msg);
}

MAV_RESULT GCS_MAVLINK_Raviri::handle_command_do_set_roi(const Location &roi_loc)
{
    // Tested before the yaw controller sees it, so a bad position leaves the present heading
    // target in place.
    if (!roi_loc.check_latlng()) {
        return MAV_RESULT_FAILED;
    }
    Mode::auto_yaw.set_roi(roi_loc);
    return MAV_RESULT_ACCEPTED;
}

bool GCS_MAVLINK_Raviri::set_home_to_current_location(bool lock)
{
    return raviri.set_home_to_current_location(lock);
}

bool GCS_MAVLINK_Raviri::set_home(const Location &loc, bool lock)
{
    return raviri.set_home(loc, lock);
}

// --- Arming, reboot and the mission -------------------------------------------------------

void GCS_MAVLINK_Raviri::reboot(bool hold_in_bootloader)
{
    raviri.reboot(hold_in_bootloader);
}

bool GCS_MAVLINK_Raviri::vehicle_armed() const
{
    return raviri.arming.is_armed();
}

bool GCS_MAVLINK_Raviri::arm_vehicle(bool do_checks)
{
    // The method records that the request came over the link. The caller decides about the checks,
    // here and in disarm_vehicle.
    return raviri.arming.arm(NV_Arming::Method::MAVLINK, do_checks);
}

bool GCS_MAVLINK_Raviri::disarm_vehicle(bool do_checks)
{
    return raviri.arming.disarm(NV_Arming::Method::MAVLINK, do_checks);
}

bool GCS_MAVLINK_Raviri::run_prearm_checks()
{
    return raviri.arming.pre_arm_checks(true);
}

bool GCS_MAVLINK_Raviri::current_mode_runs_mission() const
{
    return raviri.current_mode_requires_mission();
}

// --- The front ----------------------------------------------------------------------------

uint32_t GCS_Raviri::custom_mode() const
{
    return raviri.get_mode();
}

// Missing motors and a type of 0 both give the quadrotor, so the vehicle is not announced with
// type 0.
uint8_t GCS_Raviri::frame_type() const
{
    if (raviri.motors == nullptr || raviri.motors->get_mav_type() == 0) {
        return MAV_TYPE_QUADROTOR;
    }
    return raviri.motors->get_mav_type();
}

const char *GCS_Raviri::frame_string() const
{
    return raviri.motors != nullptr ? raviri.motors->get_frame_string() : "MultiRaviri";
}

bool GCS_Raviri::vehicle_initialised() const
{
    return raviri.ap.initialised;
}

bool GCS_Raviri::simple_input_active() const
{
    // One variable holds both settings, 1 here and 2 for super simple, so the two cannot be active
    // together.
    return raviri.simple_mode == 1;
}

bool GCS_Raviri::supersimple_input_active() const
{
    return raviri.simple_mode == 2;
}

uint8_t GCS_Raviri::sysid_this_mav() const
{
    return uint8_t(raviri.g.sysid_this_mav.get());
}

bool GCS_Raviri::set_mode(uint8_t mode, uint8_t reason)
{
    // The number is passed on as received; whether such a mode exists and can be entered is for
    // raviri.set_mode to decide.
    return raviri.set_mode(mode, reason);
}

// Adds the vehicle's bits to the three sensor masks. Bits are only ever set here, not cleared, so
// the masks have to be reset before each update or an old health bit would stay.
void GCS_Raviri::update_vehicle_sensor_status_flags()
{
    // The three states are independent of each other, and one call may carry several bits at once.
    auto set = [this](uint32_t bit, bool present, bool enabled, bool healthy) {
        control_sensors_present |= present ? bit : 0;
        control_sensors_enabled |= enabled ? bit : 0;
        control_sensors_health |= healthy ? bit : 0;
    };
    constexpr uint32_t RATE_ATTITUDE_YAW =
        SENSOR_ANGULAR_RATE_CONTROL | SENSOR_ATTITUDE_STABILIZATION | SENSOR_YAW_POSITION;
    set(RATE_ATTITUDE_YAW, true, true, true);

    // The receiver is left out until one has been seen, so a vehicle flown without a radio does
    // not report a broken one. After that a radio failsafe takes away the health bit alone.
    const bool receiver_seen = raviri.ap.receiver_seen;
    set(SENSOR_RC_RECEIVER, receiver_seen, receiver_seen, receiver_seen && !raviri.failsafe.radio);

    const Number mode = raviri.flightmode->mode_number();
    // Both controls are present in every mode. The calls below can therefore pass false for
    // present: set adds bits and does not remove these.
    control_sensors_present |= SENSOR_Z_ALTITUDE_CONTROL | SENSOR_XY_POSITION_CONTROL;
    if (controls_position(mode)) {
        set(SENSOR_Z_ALTITUDE_CONTROL | SENSOR_XY_POSITION_CONTROL, false, true, true);
    } else if (controls_altitude_only(mode)) {
        set(SENSOR_Z_ALTITUDE_CONTROL, false, true, true);
    }

    // Every downward rangefinder the vehicle has, it uses.
    const bool rangefinder_down = raviri.rangefinder_state.present;
    set(SENSOR_LASER_POSITION, rangefinder_down, rangefinder_down,
        rangefinder_down && raviri.rangefinder.has_data_orient(ROTATION_PITCH_270));

    // The health is asked for only when precision landing is enabled.
    const bool precland_enabled = raviri.precland.enabled();
    set(SENSOR_VISION_POSITION, precland_enabled, precland_enabled, precland_enabled && raviri.precland.healthy());

    // Terrain data that is there but unhealthy is reported as such.
    if (const NV_Terrain *terrain = NV::terrain()) {
        // Read once, so the three flags agree with each other. Disabled sets none of them, OK sets
        // all, and the remaining states are present and enabled but not healthy.
        const NV_Terrain::TerrainStatus status = terrain->status();
        const bool in_use = status != NV_Terrain::TerrainStatusDisabled;
        set(SENSOR_TERRAIN, in_use, in_use, status == NV_Terrain::TerrainStatusOK);
    }

    // Thrust boost is what marks the propulsion as unhealthy. A vehicle whose motors are not yet
    // allocated reports it as healthy.
    const bool boosting = raviri.motors != nullptr && raviri.motors->get_thrust_boost();
    set(SENSOR_PROPULSION, true, true, !boosting);
}
