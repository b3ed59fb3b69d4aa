/*
 * Carries out what a ground station asks of the vehicle over MAVLink. Commands enter through
 * handle_command_int_packet, which picks a handler by number; other messages enter through
 * handle_message. A handler checks its parameters, looks up the library it needs, and turns the
 * outcome into a MAV_RESULT. Work that outlasts the call reserves an in-progress task and answers
 * IN_PROGRESS, and service_long_running_commands follows it up later. Home and origin reports are
 * sent at once if they fit, otherwise queued and sent again through try_send_message.
 */
#include "gcs/gcs_mavlink_common.h"

#include <math.h>

#include "board/hal/hal.h"
#include "board/hal/rc_output.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "control/landing_gear/landing_gear.h"
#include "control/mission/mission.h"
#include "core/internal_error/internal_error.h"
#include "core/logger/logger.h"
#include "estimation/ahrs/ahrs.h"
#include "gcs/float_to_integer.h"
#include "gcs/gcs.h"
#include "gcs/gcs_in_progress.h"
#include "io/rc_channel/rc_channel.h"
#include "io/rc_channel/rc_channels.h"
#include "sensors/airspeed/airspeed.h"
#include "sensors/baro/baro.h"
#include "sensors/battery/battery_monitor.h"
#include "sensors/compass/compass.h"
#include "sensors/inertial_sensor/accel_cal.h"
#include "sensors/inertial_sensor/inertial_sensor.h"
#include "sensors/optical_flow/optical_flow.h"
#include "sensors/rangefinder/rangefinder.h"
#include "sensors/visual_odom/visual_odom.h"

namespace {

// These numbers travel in the command field of the packet, so they are fixed by the protocol: a
// changed value would route a ground station's request to another handler or to none.
constexpr uint16_t MAV_CMD_DO_SET_HOME = 179;
constexpr uint16_t MAV_CMD_DO_SET_RELAY = 181;
constexpr uint16_t MAV_CMD_DO_REPEAT_RELAY = 182;
constexpr uint16_t MAV_CMD_DO_SET_SERVO = 183;
constexpr uint16_t MAV_CMD_DO_REPEAT_SERVO = 184;
constexpr uint16_t MAV_CMD_DO_FLIGHTTERMINATION = 185;
constexpr uint16_t MAV_CMD_DO_SET_ROI_LOCATION = 195;
constexpr uint16_t MAV_CMD_DO_SET_ROI_NONE = 197;
constexpr uint16_t MAV_CMD_DO_SET_ROI = 201;
constexpr uint16_t MAV_CMD_DO_AUX_FUNCTION = 218;
constexpr uint16_t MAV_CMD_DO_SET_MISSION_CURRENT = 224;
constexpr uint16_t MAV_CMD_DO_FENCE_ENABLE = 207;
constexpr uint16_t MAV_CMD_PREFLIGHT_CALIBRATION = 241;
constexpr uint16_t MAV_CMD_PREFLIGHT_STORAGE = 245;
constexpr uint16_t MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN = 246;
constexpr uint16_t MAV_CMD_COMPONENT_ARM_DISARM = 400;
constexpr uint16_t MAV_CMD_RUN_PREARM_CHECKS = 401;
constexpr uint16_t MAV_CMD_GET_HOME_POSITION = 410;
constexpr uint16_t MAV_CMD_START_RX_PAIR = 500;
constexpr uint16_t MAV_CMD_REQUEST_AUTOPILOT_CAPABILITIES = 520;
constexpr uint16_t MAV_CMD_STORAGE_FORMAT = 526;
constexpr uint16_t MAV_CMD_DO_JUMP_TAG = 601;
constexpr uint16_t MAV_CMD_AIRFRAME_CONFIGURATION = 2520;
constexpr uint16_t MAV_CMD_FIXED_MAG_CAL_YAW = 42006;
constexpr uint16_t MAV_CMD_SET_EKF_SOURCE_SET = 42007;
constexpr uint16_t MAV_CMD_DO_START_MAG_CAL = 42424;
constexpr uint16_t MAV_CMD_DO_ACCEPT_MAG_CAL = 42425;
constexpr uint16_t MAV_CMD_DO_CANCEL_MAG_CAL = 42426;
constexpr uint16_t MAV_CMD_DO_SEND_BANNER = 42428;
constexpr uint16_t MAV_CMD_FLASH_BOOTLOADER = 42650;
constexpr uint16_t MAV_CMD_BATTERY_RESET = 42651;
constexpr uint16_t MAV_CMD_DEBUG_TRAP = 42700;

// The arming method of a ground-station request.
constexpr uint8_t ARMING_METHOD_MAVLINK = 1;
// How long a calibration may hold the main thread.
constexpr uint32_t PREFLIGHT_CALIBRATION_EXPECTED_MS = 30000;
// Room a COMMAND_ACK needs beyond the channel's overhead.
constexpr uint16_t COMMAND_ACK_ROOM = 10;

// The camera commands the camera library answers; the rest of the camera's number range
// is not offered.
bool is_camera_command(uint16_t command)
{
    // A number missing from this list is not lost: it goes on to the command switch and from there
    // to the base class.
    switch (command) {
    case 202:  // DO_DIGICAM_CONFIGURE
    case 203:  // DO_DIGICAM_CONTROL
    case 206:  // DO_SET_CAM_TRIGG_DIST
    case 531:  // SET_CAMERA_ZOOM
    case 532:  // SET_CAMERA_FOCUS
    case 534:  // SET_CAMERA_SOURCE
    case 2000: // IMAGE_START_CAPTURE
    case 2001: // IMAGE_STOP_CAPTURE
    case 2004: // CAMERA_TRACK_POINT
    case 2005: // CAMERA_TRACK_RECTANGLE
    case 2010: // CAMERA_STOP_TRACKING
    case 2500: // VIDEO_START_CAPTURE
    case 2501: // VIDEO_STOP_CAPTURE
        return true;
    default:
        return false;
    }
}

// True for values less than half a unit apart, so 1.4 counts as 1 while 1.5 and 0.5 do not. A NaN
// on either side compares as unequal.
bool params_equal(float a, float b)
{
    return fabsf(a - b) < 0.5f;
}

}  // namespace

// --- Locations -------------------------------------------------------------------------

bool GCS_MAVLINK_Common::mavlink_coordinate_frame_to_location_alt_frame(uint8_t frame, Location::AltFrame &out)
{
    // Each altitude reference has two frame numbers, the plain one and its _INT twin, and both
    // give the same result. `out` is left untouched for a frame that is not listed, so read it
    // only after true.
    switch (frame) {
    case 0:  // GLOBAL
    case 5:  // GLOBAL_INT
        out = Location::AltFrame::ABSOLUTE;
        return true;
    case 3:  // GLOBAL_RELATIVE_ALT
    case 6:  // GLOBAL_RELATIVE_ALT_INT
        out = Location::AltFrame::ABOVE_HOME;
        return true;
    case 10:  // GLOBAL_TERRAIN_ALT
    case 11:  // GLOBAL_TERRAIN_ALT_INT
        out = Location::AltFrame::ABOVE_TERRAIN;
        return true;
    default:
        return false;
    }
}

bool GCS_MAVLINK_Common::location_from_command_t(const mavlink_command_int_t &in, Location &out)
{
    if (!command_long_stores_location(in.command)) {
        return false;
    }
    // The finite test has to stand beside the range test: a comparison with NaN is false, so NaN
    // would pass the limit and then reach the integer conversion below, which has no defined
    // result for it.
    if (!isfinite(in.z) || fabsf(in.z) > MAX_COMMAND_ALTITUDE_M) {
        return false;
    }
    Location::AltFrame frame;
    if (!mavlink_coordinate_frame_to_location_alt_frame(in.frame, frame)) {
        return false;
    }
    // Altitude goes from metres to whole centimetres, so 12.5 m becomes 1250. At the 83000 m limit
    // the product is 8300000, well inside an int32_t. This is the one place `out` is written;
    // every refusal above leaves the caller's location as it was.
    out = Location(in.x, in.y, int32_t(in.z * 100.0f), frame);
    return true;
}

// --- The command table -----------------------------------------------------------------

MAV_RESULT GCS_MAVLINK_Common::handle_command_int_packet(const mavlink_command_int_t &packet,
                                                          const mavlink_message_t &msg)
{
    // Asked before the switch, so a listed camera number never reaches the cases below or the base
    // class, even when there is no camera and the answer is UNSUPPORTED.
    if (is_camera_command(packet.command)) {
        return handle_command_camera(packet);
    }
    switch (packet.command) {
    case MAV_CMD_DO_SET_HOME:
        return handle_command_do_set_home(packet);
    case MAV_CMD_DO_SET_RELAY:
    case MAV_CMD_DO_REPEAT_RELAY:
    case MAV_CMD_DO_SET_SERVO:
    case MAV_CMD_DO_REPEAT_SERVO:
        return handle_servorelay_message(packet);
    case MAV_CMD_DO_FLIGHTTERMINATION:
        return handle_flight_termination(packet);
    case MAV_CMD_DO_SET_ROI_LOCATION:
    case MAV_CMD_DO_SET_ROI:
        return handle_command_do_set_roi_command(packet);
    // Clearing the region of interest uses the same vehicle hook as setting it. A
    // default-constructed Location is what marks the clearing, so an override of the hook has to
    // handle that value.
    case MAV_CMD_DO_SET_ROI_NONE:
        return handle_command_do_set_roi(Location());
    case MAV_CMD_DO_AUX_FUNCTION:
        return handle_command_aux_function(packet);
    case MAV_CMD_DO_SET_MISSION_CURRENT:
        return handle_command_do_set_mission_current(packet);
    case MAV_CMD_DO_FENCE_ENABLE:
        return handle_command_do_fence_enable(packet);
    case MAV_CMD_PREFLIGHT_CALIBRATION:
        return handle_command_preflight_calibration(packet, msg);
    case MAV_CMD_PREFLIGHT_STORAGE:
        return handle_command_preflight_storage(packet);
    case MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN:
        return handle_preflight_reboot(packet, msg);
    case MAV_CMD_COMPONENT_ARM_DISARM:
        return handle_command_component_arm_disarm(packet);
    case MAV_CMD_RUN_PREARM_CHECKS:
        return handle_command_run_prearm_checks();
    case MAV_CMD_GET_HOME_POSITION:
        return handle_command_get_home_position();
    case MAV_CMD_START_RX_PAIR:
        return handle_command_start_rx_pair(packet);
    case MAV_CMD_REQUEST_AUTOPILOT_CAPABILITIES:
        return handle_command_request_autopilot_capabilities(packet);
    case MAV_CMD_STORAGE_FORMAT:
        return handle_command_storage_format(packet, msg);
    case MAV_CMD_DO_JUMP_TAG:
        return handle_command_do_jump_tag(packet);
    case MAV_CMD_AIRFRAME_CONFIGURATION:
        return handle_command_airframe_configuration(packet);
    case MAV_CMD_FIXED_MAG_CAL_YAW:
        return handle_command_fixed_mag_cal_yaw(packet);
    case MAV_CMD_SET_EKF_SOURCE_SET:
        return handle_command_set_ekf_source_set(packet);
    case MAV_CMD_DO_START_MAG_CAL:
    case MAV_CMD_DO_ACCEPT_MAG_CAL:
    case MAV_CMD_DO_CANCEL_MAG_CAL:
        return handle_command_mag_cal(packet);
    case MAV_CMD_DO_SEND_BANNER:
        send_banner();
        return MAV_RESULT_ACCEPTED;
    case MAV_CMD_ACCELCAL_VEHICLE_POS:
        return handle_command_accelcal_vehicle_pos(packet);
    case MAV_CMD_FLASH_BOOTLOADER:
        return handle_command_flash_bootloader(packet);
    case MAV_CMD_BATTERY_RESET:
        return handle_command_battery_reset(packet);
    case MAV_CMD_DEBUG_TRAP:
        return handle_command_debug_trap(packet);
    // The base class has the last word on a number this table does not hold.
    default:
        return GCS_MAVLINK::handle_command_int_packet(packet, msg);
    }
}

MAV_RESULT GCS_MAVLINK_Common::handle_command_do_set_home(const mavlink_command_int_t &packet)
{
    // Zero in both coordinates selects the current location whatever param1 says, so a request
    // cannot place home at exactly latitude 0, longitude 0.
    if (params_equal(packet.param1, 1.0f) || (packet.x == 0 && packet.y == 0)) {
        return set_home_to_current_location(true) ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
    }
    // Past this point param1 must be exactly 0, meaning that the packet's own coordinates count. A
    // param1 of 0.3 with coordinates fails here, while 1.2 was already taken as 1 above.
    if (packet.param1 != 0.0f) {
        return MAV_RESULT_FAILED;
    }
    // DENIED tells the sender that the location itself was not acceptable; FAILED below means that
    // the vehicle hook refused a well-formed one.
    Location new_home_loc;
    if (!location_from_command_t(packet, new_home_loc)) {
        return MAV_RESULT_DENIED;
    }
    return set_home(new_home_loc, true) ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
}

MAV_RESULT GCS_MAVLINK_Common::handle_command_do_set_roi_command(const mavlink_command_int_t &packet)
{
    // The location is checked before the vehicle hook sees it, so an unusable frame or altitude is
    // answered DENIED and the hook is not called.
    Location roi_loc;
    if (!location_from_command_t(packet, roi_loc)) {
        return MAV_RESULT_DENIED;
    }
    return handle_command_do_set_roi(roi_loc);
}

MAV_RESULT GCS_MAVLINK_Common::handle_command_aux_function(const mavlink_command_int_t &packet)
{
    uint16_t function;
    uint8_t position;
    // A function number or switch position with a fraction is refused here rather than truncated
    // as in most other handlers. Positions 0, 1 and 2 pass; the limit keeps the cast to
    // AuxSwitchPos below within those three.
    if (!float_to_integer(packet.param1, function, Fraction::refuse) ||
        !float_to_integer(packet.param2, position, Fraction::refuse) || position > 2) {
        return MAV_RESULT_DENIED;
    }
    // Channel 0 only supplies an object to call run_aux_function on; the function to run comes
    // from the packet. The singleton is tested first, so rc_channel is not called without one.
    RC_Channel *c = RC_Channels::get_singleton() != nullptr ? RC_Channels::rc_channel(0) : nullptr;
    if (c == nullptr) {
        return MAV_RESULT_FAILED;
    }
    return c->run_aux_function(RC_Channel::AUX_FUNC(function), RC_Channel::AuxSwitchPos(position),
                               RC_Channel::AuxFuncTriggerSource::MAVLINK)
               ? MAV_RESULT_ACCEPTED
               : MAV_RESULT_FAILED;
}

MAV_RESULT GCS_MAVLINK_Common::handle_command_do_set_mission_current(const mavlink_command_int_t &packet)
{
    NV_Mission *mission = NV::mission();
    if (mission == nullptr) {
        return MAV_RESULT_UNSUPPORTED;
    }
    // With five commands stored, sequence numbers 0 to 4 pass and 5 is denied; an empty mission
    // denies every number. The check comes before the reset, so a bad number leaves the mission as
    // it was.
    uint16_t seq;
    if (!float_to_integer(packet.param1, seq, Fraction::truncate) || seq >= mission->num_commands()) {
        return MAV_RESULT_DENIED;
    }
    const bool reset_and_resume = params_equal(packet.param2, 1.0f);
    // The order is reset, select, resume. Selecting after the reset makes the requested command
    // the last choice made, and resuming waits until that choice was accepted.
    if (reset_and_resume) {
        mission->reset();
    }
    if (!mission->set_current_cmd(seq)) {
        return MAV_RESULT_FAILED;
    }
    if (reset_and_resume) {
        mission->resume();
    }
    // Reported through gcs() rather than through this channel's own send_message, since the
    // current command concerns more than the station that changed it.
    gcs().send_message(MSG_MISSION_CURRENT);
    return MAV_RESULT_ACCEPTED;
}

MAV_RESULT GCS_MAVLINK_Common::handle_command_preflight_storage(const mavlink_command_int_t &packet)
{
    // Erasing is the one storage action offered, asked for with a param1 of about 2. Other values,
    // including those for reading or writing, are denied before anything is touched.
    if (!params_equal(packet.param1, 2.0f)) {
        return MAV_RESULT_DENIED;
    }
    NV_Param::erase_all();
    send_text(MAV_SEVERITY_WARNING, "All parameters reset, reboot board");
    return MAV_RESULT_ACCEPTED;
}

bool GCS_MAVLINK_Common::vehicle_armed() const
{
    // Overriding this changes only what the arm and disarm command sees. The calibration, pre-arm,
    // bootloader and reboot handlers read the soft-armed state directly.
    return hal.util->get_soft_armed();
}

bool GCS_MAVLINK_Common::arm_vehicle(bool do_checks)
{
    // Without an arming target the result is false, which the arm command reports as FAILED. A
    // vehicle that arms in another way overrides this method together with disarm_vehicle.
    RC_Aux::Arming *arming = RC_Channels::aux_targets().arming();
    return arming != nullptr && arming->arm(ARMING_METHOD_MAVLINK, do_checks);
}

bool GCS_MAVLINK_Common::disarm_vehicle(bool do_checks)
{
    // The counterpart of arm_vehicle, with the same target and the same false result when there is
    // none.
    RC_Aux::Arming *arming = RC_Channels::aux_targets().arming();
    return arming != nullptr && arming->disarm(ARMING_METHOD_MAVLINK, do_checks);
}

MAV_RESULT GCS_MAVLINK_Common::handle_command_component_arm_disarm(const mavlink_command_int_t &packet)
{
    // Arming a vehicle that is already armed succeeds without calling arm_vehicle, so a station
    // may repeat the request after a lost acknowledgement.
    if (params_equal(packet.param1, 1.0f)) {
        if (vehicle_armed()) {
            return MAV_RESULT_ACCEPTED;
        }
        // The comparison is exact on purpose: the guard value is a whole number that a float holds
        // without rounding, and a value merely near it must keep the checks on.
        const bool do_checks = packet.param2 != FORCE_ARM_MAGIC;
        return arm_vehicle(do_checks) ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
    }
    // Disarming wants exactly 0, unlike arming with its half-unit tolerance: 0.7 arms, 0.3 does
    // neither and ends as UNSUPPORTED.
    if (packet.param1 == 0.0f) {
        if (!vehicle_armed()) {
            return MAV_RESULT_ACCEPTED;
        }
        // Disarming has a guard value of its own, so the one that forces arming does not skip the
        // disarm checks.
        const bool do_checks = packet.param2 != FORCE_DISARM_MAGIC;
        return disarm_vehicle(do_checks) ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
    }
    return MAV_RESULT_UNSUPPORTED;
}

MAV_RESULT GCS_MAVLINK_Common::handle_command_run_prearm_checks()
{
    if (hal.util->get_soft_armed()) {
        return MAV_RESULT_TEMPORARILY_REJECTED;
    }
    // ACCEPTED says that the checks ran, not that they passed. Their return value is not used
    // here; the findings reach the station through the reports the checks make.
    run_prearm_checks();
    return MAV_RESULT_ACCEPTED;
}

MAV_RESULT GCS_MAVLINK_Common::handle_command_get_home_position()
{
    // Only a missing home fails the request. A missing origin does not, because
    // send_gps_global_origin returns true when it has nothing to tell.
    const NV_AHRS *ahrs = NV::ahrs();
    if (ahrs == nullptr || !ahrs->home_is_set()) {
        return MAV_RESULT_FAILED;
    }
    // False from the sender means that the message did not fit into the channel now. Queuing the
    // id brings it back through try_send_message, which calls the same sender again.
    if (!send_home_position()) {
        send_message(MSG_HOME_POSITION);
    }
    if (!send_gps_global_origin()) {
        send_message(MSG_GPS_GLOBAL_ORIGIN);
    }
    return MAV_RESULT_ACCEPTED;
}

MAV_RESULT GCS_MAVLINK_Common::handle_command_start_rx_pair(const mavlink_command_int_t &packet)
{
    // A positive param2 wins over param1: (0, 4) binds with 4 and (3, 0) with 3. A NaN in param2
    // is not greater than zero, so it falls back to param1 too.
    const float bind_type = packet.param2 > 0.0f ? packet.param2 : packet.param1;
    int32_t dsm_mode;
    if (RC_Channels::get_singleton() == nullptr || !float_to_integer(bind_type, dsm_mode, Fraction::truncate)) {
        return MAV_RESULT_FAILED;
    }
    RC_Channels::receiver_bind(dsm_mode);
    return MAV_RESULT_ACCEPTED;
}

MAV_RESULT GCS_MAVLINK_Common::handle_command_request_autopilot_capabilities(const mavlink_command_int_t &packet)
{
    // The version message is queued rather than sent here, so the acceptance does not mean that it
    // has already gone out.
    if (!params_equal(packet.param1, 1.0f)) {
        return MAV_RESULT_FAILED;
    }
    send_message(MSG_AUTOPILOT_VERSION);
    return MAV_RESULT_ACCEPTED;
}

MAV_RESULT GCS_MAVLINK_Common::handle_command_storage_format(const mavlink_command_int_t &packet,
                                                             const mavlink_message_t &msg)
{
    // Both parameters must be about 1, so a single stray value cannot start a format.
    if (!params_equal(packet.param1, 1.0f) || !params_equal(packet.param2, 1.0f)) {
        return MAV_RESULT_UNSUPPORTED;
    }
    // The task is reserved before the format starts, because it holds the command, the requester
    // and the channel needed for the final answer. If none can be had, nothing is formatted and
    // the station may try again.
    GCS_MAVLINK_InProgress *task =
        GCS_MAVLINK_InProgress::get_task(packet.command, GCS_MAVLINK_InProgress::Type::SD_FORMAT, msg.sysid,
                                         msg.compid, chan);
    if (task == nullptr) {
        return MAV_RESULT_TEMPORARILY_REJECTED;
    }
    // From here to the successful start, each early return has to free the task first: no format
    // will follow that could complete it.
    GCS_Filesystem *filesystem = gcs().filesystem();
    if (filesystem == nullptr) {
        task->free();
        return MAV_RESULT_UNSUPPORTED;
    }
    if (!filesystem->format()) {
        task->free();
        return MAV_RESULT_FAILED;
    }
    // The task stays reserved on this path; service_long_running_commands checks on it later.
    return MAV_RESULT_IN_PROGRESS;
}

MAV_RESULT GCS_MAVLINK_Common::handle_command_do_jump_tag(const mavlink_command_int_t &packet)
{
    NV_Mission *mission = NV::mission();
    if (mission == nullptr) {
        return MAV_RESULT_UNSUPPORTED;
    }
    // Only the conversion is checked here. Whether the tag exists is for the mission to say, and
    // its refusal is reported as FAILED rather than DENIED.
    uint16_t tag;
    if (!float_to_integer(packet.param1, tag, Fraction::truncate)) {
        return MAV_RESULT_DENIED;
    }
    if (!mission->jump_to_tag(tag)) {
        return MAV_RESULT_FAILED;
    }
    gcs().send_message(MSG_MISSION_CURRENT);
    return MAV_RESULT_ACCEPTED;
}

MAV_RESULT GCS_MAVLINK_Common::handle_command_camera(const mavlink_command_int_t &packet)
{
    // The camera's own result becomes the command's result.
    GCS_Camera *camera = gcs().camera();
    return camera != nullptr ? camera->handle_command(packet) : MAV_RESULT_UNSUPPORTED;
}

MAV_RESULT GCS_MAVLINK_Common::handle_command_airframe_configuration(const mavlink_command_int_t &packet)
{
    NV_LandingGear *gear = NV_LandingGear::get_singleton();
    if (gear == nullptr) {
        return MAV_RESULT_UNSUPPORTED;
    }
    // Only param2 decides, and only a value of about 1 retracts. Everything else deploys: 0, 0.4,
    // 2 and NaN as well.
    if (params_equal(packet.param2, 1.0f)) {
        gear->retract();
    } else {
        gear->deploy();
    }
    return MAV_RESULT_ACCEPTED;
}

MAV_RESULT GCS_MAVLINK_Common::handle_command_fixed_mag_cal_yaw(const mavlink_command_int_t &packet)
{
    Compass *compass = NV::compass();
    uint8_t compass_mask;
    if (compass == nullptr) {
        return MAV_RESULT_UNSUPPORTED;
    }
    // The mask must fit into 8 bits, so 256 or a negative number such as -1 is denied before the
    // compass is called.
    if (!float_to_integer(packet.param2, compass_mask, Fraction::truncate)) {
        return MAV_RESULT_DENIED;
    }
    // param1 is the vehicle's yaw, param3 and param4 the latitude and longitude that go with it.
    // They are passed on unchecked, and the compass's result is returned as it is.
    return compass->mag_cal_fixed_yaw(packet.param1, compass_mask, packet.param3, packet.param4, false);
}

MAV_RESULT GCS_MAVLINK_Common::handle_command_set_ekf_source_set(const mavlink_command_int_t &packet)
{
    uint32_t source_set;
    // Stations count source sets from 1, the estimator from 0: 1 becomes 0 and 3 becomes 2. The
    // lower bound also keeps 0 from wrapping round in the unsigned subtraction below.
    if (!float_to_integer(packet.param1, source_set, Fraction::truncate) || source_set < 1 || source_set > 3) {
        return MAV_RESULT_DENIED;
    }
    NV_AHRS *ahrs = NV::ahrs();
    if (ahrs == nullptr) {
        return MAV_RESULT_UNSUPPORTED;
    }
    ahrs->set_posvelyaw_source_set(uint8_t(source_set - 1));
    return MAV_RESULT_ACCEPTED;
}

MAV_RESULT GCS_MAVLINK_Common::handle_command_mag_cal(const mavlink_command_int_t &packet)
{
    // Start, accept and cancel all arrive here. The whole packet is handed over so that the
    // compass can tell them apart by the command number.
    Compass *compass = NV::compass();
    return compass != nullptr ? compass->handle_mag_cal_command(packet) : MAV_RESULT_UNSUPPORTED;
}

MAV_RESULT GCS_MAVLINK_Common::handle_command_accelcal_vehicle_pos(const mavlink_command_int_t &packet)
{
    // Answers a step of the six-position calibration begun by PREFLIGHT_CALIBRATION. A missing
    // sensor, a missing calibrator and a position the calibrator refuses all give the same FAILED.
    NV_InertialSensor *ins = NV::ins();
    NV_AccelCal *acal = ins != nullptr ? ins->get_acal() : nullptr;
    return acal != nullptr && acal->gcs_vehicle_position(packet.param1) ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
}

// Rewriting the bootloader stalls the processor while the sector erases: never in flight.
MAV_RESULT GCS_MAVLINK_Common::handle_command_flash_bootloader(const mavlink_command_int_t &packet)
{
    // The guard value sits in the integer field x, so it is compared exactly. It is tested before
    // the armed state, so a request without it gets its explanation even in flight.
    if (packet.x != FLASH_BOOTLOADER_MAGIC) {
        send_text(MAV_SEVERITY_INFO, "Magic not set");
        return MAV_RESULT_FAILED;
    }
    if (hal.util->get_soft_armed()) {
        return MAV_RESULT_TEMPORARILY_REJECTED;
    }
    switch (hal.util->flash_bootloader()) {
    // A bootloader that needed no rewriting counts as success, since the board ends up with the
    // wanted one either way.
    case NV_HAL::Util::FlashBootloader::OK:
    case NV_HAL::Util::FlashBootloader::NO_CHANGE:
        return MAV_RESULT_ACCEPTED;
    default:
        return MAV_RESULT_FAILED;
    }
}

MAV_RESULT GCS_MAVLINK_Common::handle_command_battery_reset(const mavlink_command_int_t &packet)
{
    NV_BattMonitor *battery = NV::battery();
    uint16_t mask;
    // A missing battery monitor and an unusable mask give the same FAILED. The condition tests the
    // monitor first, and `mask` is read below only after a successful conversion.
    if (battery == nullptr || !float_to_integer(packet.param1, mask, Fraction::truncate)) {
        return MAV_RESULT_FAILED;
    }
    return battery->reset_remaining_mask(mask, packet.param2) ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
}

MAV_RESULT GCS_MAVLINK_Common::handle_command_debug_trap(const mavlink_command_int_t &packet)
{
    uint32_t magic;
    // The guard value is compared as an integer after conversion, so a fraction in param1 is
    // dropped first. UNSUPPORTED below means that the trap call returned false.
    if (!float_to_integer(packet.param1, magic, Fraction::truncate) || magic != DEBUG_TRAP_MAGIC) {
        return MAV_RESULT_DENIED;
    }
    return hal.util->trap() ? MAV_RESULT_ACCEPTED : MAV_RESULT_UNSUPPORTED;
}

// --- Calibration ---------------------------------------------------------------------

MAV_RESULT GCS_MAVLINK_Common::handle_command_preflight_calibration(const mavlink_command_int_t &packet,
                                                                    const mavlink_message_t &msg)
{
    // This wrapper holds the armed check for every kind of calibration. The work sits in a
    // separate virtual method, so a vehicle that overrides it keeps the check.
    if (hal.util->get_soft_armed()) {
        send_text(MAV_SEVERITY_NOTICE, "Disarm to allow calibration");
        return MAV_RESULT_FAILED;
    }
    // The long delay is announced before the virtual step runs, so it covers an override's
    // calibration as well.
    EXPECT_DELAY_MS(PREFLIGHT_CALIBRATION_EXPECTED_MS);
    return _handle_command_preflight_calibration(packet, msg);
}

MAV_RESULT GCS_MAVLINK_Common::_handle_command_preflight_calibration_baro(const mavlink_message_t &msg)
{
    NV_Baro *baro = NV::baro();
    if (baro == nullptr) {
        return MAV_RESULT_UNSUPPORTED;
    }
    send_text(MAV_SEVERITY_INFO, "Updating barometer calibration");
    // The barometer is finished before the airspeed sensor is looked at. With no airspeed sensor
    // enabled the command is therefore complete and can be accepted at once.
    baro->update_calibration();
    send_text(MAV_SEVERITY_INFO, "Barometer calibration complete");

    NV_Airspeed *airspeed = NV::airspeed();
    if (airspeed == nullptr || !airspeed->enabled()) {
        return MAV_RESULT_ACCEPTED;
    }
    // Reserved before the airspeed calibration starts, so that its end can be reported to the
    // requester. The command number is the constant because this method is not given the packet. A
    // rejection here comes after the barometer was updated; a repeated request updates it again.
    GCS_MAVLINK_InProgress *task = GCS_MAVLINK_InProgress::get_task(
        MAV_CMD_PREFLIGHT_CALIBRATION, GCS_MAVLINK_InProgress::Type::AIRSPEED_CAL, msg.sysid, msg.compid, chan);
    if (task == nullptr) {
        return MAV_RESULT_TEMPORARILY_REJECTED;
    }
    airspeed->calibrate(false);
    return MAV_RESULT_IN_PROGRESS;
}

MAV_RESULT GCS_MAVLINK_Common::_handle_command_preflight_calibration(const mavlink_command_int_t &packet,
                                                                     const mavlink_message_t &msg)
{
    NV_InertialSensor *ins = NV::ins();
    // Gyro and barometer requests return at once and so exclude the rest of the packet: with both
    // param1 and param3 at 1, only the gyros are calibrated.
    if (params_equal(packet.param1, 1.0f)) {
        return ins != nullptr && ins->calibrate_gyros() ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
    }
    if (params_equal(packet.param3, 1.0f)) {
        return _handle_command_preflight_calibration_baro(msg);
    }

    // Every request that gets this far sets or clears the radio calibration state, so one with
    // param4 at 0 ends a radio calibration in progress.
    if (RC_Channels *rc_channels = RC_Channels::get_singleton()) {
        rc_channels->set_calibrating(packet.param4 > 0.0f);
    }
    constexpr int32_t ACCEL_SIX_POSITIONS = 1;
    constexpr int32_t LEVEL_TRIM = 2;
    constexpr int32_t SIMPLE_ACCEL = 4;
    constexpr int32_t FORCE_SAVE = 76;
    MAV_RESULT result = MAV_RESULT_UNSUPPORTED;
    if (ins != nullptr) {
        switch (packet.x) {
        // The gyros come first, and their failure stops the whole request. The calibrator is
        // looked up only after acal_init, which has to run before get_acal can be expected to
        // return one.
        case ACCEL_SIX_POSITIONS:
            if (!ins->calibrate_gyros()) {
                return MAV_RESULT_FAILED;
            }
            ins->acal_init();
            if (ins->get_acal() == nullptr) {
                return MAV_RESULT_FAILED;
            }
            // This channel is handed over so that the calibrator can talk to the station that
            // asked. ACCEPTED means only that the procedure has started; the vehicle positions
            // follow as COMMAND_ACK messages or ACCELCAL_VEHICLE_POS commands.
            ins->get_acal()->start(this);
            return MAV_RESULT_ACCEPTED;
        case LEVEL_TRIM:
            return ins->calibrate_trim();
        case SIMPLE_ACCEL:
            return ins->simple_accel_cal();
        // Breaks instead of returning, unlike the cases above, so that one packet can save both
        // calibrations: x = 76 and y = 76 stores the inertial sensor's and then the compass's.
        case FORCE_SAVE:
            ins->force_save_calibration();
            result = MAV_RESULT_ACCEPTED;
            break;
        default:
            break;
        }
    }
    // Stands outside the inertial sensor block, so the compass can be saved without such a sensor
    // or with an x that matched no case.
    if (packet.y == FORCE_SAVE) {
        if (Compass *compass = NV::compass()) {
            compass->force_save_calibration();
            result = MAV_RESULT_ACCEPTED;
        }
    }
    return result;
}

// --- Reboot ----------------------------------------------------------------------------

bool GCS_MAVLINK_Common::run_diagnostic_hook(const mavlink_command_int_t &packet, MAV_RESULT &result)
{
    // False means that this is not a diagnostic request and the reboot handler should go on.
    // `result` is written only on the paths that return true.
    if (!params_equal(packet.param1, DIAG_MAGIC_1) || !params_equal(packet.param2, DIAG_MAGIC_2) ||
        !params_equal(packet.param3, DIAG_MAGIC_3)) {
        return false;
    }
    uint8_t selector;
    if (!float_to_integer(packet.param4, selector, Fraction::refuse)) {
        return false;
    }
    // The enum has a fixed uint8_t base, so casting an unlisted number is well defined. It matches
    // no case, and the method returns false.
    switch (DiagnosticHook(selector)) {
    case DiagnosticHook::PANIC:
        send_text(MAV_SEVERITY_WARNING, "calling NV_HAL::panic(...)");
        // Leaves 200 ms between the text and the panic, so that the warning has a chance to go out
        // first.
        hal.scheduler->delay(200);
        NV_HAL::panic("panicing");
    case DiagnosticHook::LONG_LOOP:
        send_text(MAV_SEVERITY_WARNING, "Creating long loop");
        // 250 waits of 1000 microseconds hold the calling thread for about 250 ms.
        for (uint16_t i = 0; i < 250; i++) {
            hal.scheduler->delay_microseconds(1000);
        }
        result = MAV_RESULT_ACCEPTED;
        return true;
    case DiagnosticHook::INTERNAL_ERROR:
        send_text(MAV_SEVERITY_WARNING, "Creating internal error");
        // The reported line number is that of this statement, so it shifts whenever code above it
        // is added or removed.
        NV::internalerror().error(NV_InternalError::error_t::flow_of_ctrl, __LINE__);
        result = MAV_RESULT_ACCEPTED;
        return true;
    }
    return false;
}

MAV_RESULT GCS_MAVLINK_Common::handle_preflight_reboot(const mavlink_command_int_t &packet,
                                                       const mavlink_message_t &msg)
{
    // Has to come before the reading of param1 below: the diagnostic value there is neither 1 nor
    // 3 and would be turned away as UNSUPPORTED. The result stays uninitialised unless the hook
    // returns true.
    MAV_RESULT diagnostic_result;
    if (run_diagnostic_hook(packet, diagnostic_result)) {
        return diagnostic_result;
    }
    // An armed vehicle needs the guard value in y. That field is an integer, so the match is
    // exact.
    if (hal.util->get_soft_armed() && packet.y != REBOOT_WHILE_ARMED_MAGIC) {
        return MAV_RESULT_FAILED;
    }
    // param1 accepts 1 for a plain restart and 3 for staying in the bootloader, each within half a
    // unit. Shutdown, which is 2, lies between the two ranges and is not offered.
    const bool reboot = params_equal(packet.param1, 1.0f);
    const bool hold_in_bootloader = params_equal(packet.param1, 3.0f);
    if (!reboot && !hold_in_bootloader) {
        return MAV_RESULT_UNSUPPORTED;
    }
    // The requester hears of it before the board goes.
    mavlink_msg_command_ack_send(chan, packet.command, MAV_RESULT_ACCEPTED, 0, 0, msg.sysid, msg.compid);
    // `this->` is required: the local bool named reboot hides the method.
    this->reboot(hold_in_bootloader);
    return MAV_RESULT_ACCEPTED;  // only a reboot that cannot reset the board gets here
}

void GCS_MAVLINK_Common::reboot(bool hold_in_bootloader)
{
    hal.scheduler->reboot(hold_in_bootloader);
}

// --- Messages --------------------------------------------------------------------------

void GCS_MAVLINK_Common::handle_command_ack(const mavlink_message_t &msg)
{
    // Acknowledgements from other systems matter here only as answers to the accelerometer
    // calibration; without a calibrator the message is dropped undecoded.
    NV_InertialSensor *ins = NV::ins();
    NV_AccelCal *acal = ins != nullptr ? ins->get_acal() : nullptr;
    if (acal == nullptr) {
        return;
    }
    mavlink_command_ack_t ack;
    mavlink_msg_command_ack_decode(&msg, &ack);
    acal->handle_command_ack(ack);
}

void GCS_MAVLINK_Common::handle_set_gps_global_origin(const mavlink_message_t &msg)
{
    mavlink_set_gps_global_origin_t packet;
    mavlink_msg_set_gps_global_origin_decode(&msg, &packet);
    // Coordinates out of range are dropped without a reply, as this is a message and not a command
    // with a result.
    if (!check_latlng(packet.latitude, packet.longitude)) {
        return;
    }
    // The message carries altitude in millimetres and Location in centimetres, so 584000 becomes
    // 58400. The integer division drops a remaining fraction of a centimetre.
    set_ekf_origin(Location(packet.latitude, packet.longitude, packet.altitude / 10, Location::AltFrame::ABSOLUTE));
}

void GCS_MAVLINK_Common::set_ekf_origin(const Location &loc)
{
    NV_AHRS *ahrs = NV::ahrs();
    Location existing;
    // An origin that already exists is never replaced from here; a second request ends silently.
    // `existing` only receives the value and is not used.
    if (ahrs == nullptr || !loc.check_latlng() || ahrs->get_origin(existing)) {
        return;
    }
    if (!ahrs->set_origin(loc)) {
        return;
    }
    // Logged and announced only once the estimator has taken the origin.
    ahrs->Log_Write_Home_And_Origin();
    // The estimator may tell its new origin only from its next update: the one given is told.
    if (!send_gps_global_origin(loc)) {
        // The retry goes through the overload without arguments, which asks the estimator for the
        // origin at the time of sending.
        send_message(MSG_GPS_GLOBAL_ORIGIN);
    }
}

bool GCS_MAVLINK_Common::send_gps_global_origin()
{
    const NV_AHRS *ahrs = NV::ahrs();
    Location origin;
    // True stands for "no retry needed", not for "sent". Returning false without an origin would
    // make the callers queue a message that has no content.
    if (ahrs == nullptr || !ahrs->get_origin(origin)) {
        return true;  // nothing to tell
    }
    return send_gps_global_origin(origin);
}

bool GCS_MAVLINK_Common::send_gps_global_origin(const Location &origin)
{
    // Space is checked before writing, and false asks the caller to try again later. The altitude
    // goes out in millimetres, hence the factor 10 on centimetres.
    if (!check_payload_size(MAVLINK_MSG_ID_GPS_GLOBAL_ORIGIN_LEN)) {
        return false;
    }
    mavlink_msg_gps_global_origin_send(chan, origin.lat, origin.lng, origin.alt * 10, NV_HAL::micros64());
    return true;
}

bool GCS_MAVLINK_Common::send_home_position()
{
    const NV_AHRS *ahrs = NV::ahrs();
    // As with the origin, an unset home counts as done, so that nothing is queued for it.
    if (ahrs == nullptr || !ahrs->home_is_set()) {
        return true;
    }
    if (!check_payload_size(MAVLINK_MSG_ID_HOME_POSITION_LEN)) {
        return false;
    }
    const Location &home = ahrs->get_home();
    // NaN marks the local position as unknown and stays in place when the estimator has no origin
    // to measure from.
    Vector3f home_ned{NAN, NAN, NAN};
    Location origin;
    if (ahrs->get_origin(origin)) {
        // North and east are metres from the origin to home. Down is the negated height
        // difference, turned from centimetres into metres: home at 1250 and origin at 1000 give
        // -2.5.
        const Vector2f ne = origin.get_distance_NE(home);
        home_ned = Vector3f(ne.x, ne.y, -(home.alt - origin.alt) * 0.01f);
    }
    // No orientation is known for the home position, so the quaternion is sent as NaN.
    const float q[4] = {NAN, NAN, NAN, NAN};
    mavlink_msg_home_position_send(chan, home.lat, home.lng, home.alt * 10, home_ned.x, home_ned.y, home_ned.z, q,
                                   0.0f, 0.0f, 0.0f, NV_HAL::micros64());
    return true;
}

bool GCS_MAVLINK_Common::try_send_message(nv_message id)
{
    // The mission senders are asked first. `sent` has meaning only when they claim the id;
    // otherwise it is ignored and the id goes on to the switch and then to the telemetry class.
    bool sent = false;
    if (try_send_mission_message(id, sent)) {
        return sent;
    }
    switch (id) {
    case MSG_HOME_POSITION:
        return send_home_position();
    case MSG_GPS_GLOBAL_ORIGIN:
        return send_gps_global_origin();
    default:
        return GCS_MAVLINK_Telemetry::try_send_message(id);
    }
}

void GCS_MAVLINK_Common::service_long_running_commands()
{
    // Follows up the storage format and airspeed calibration tasks reserved above. It must keep
    // being called, or a command answered with IN_PROGRESS would get no final result from here.
    GCS_MAVLINK_InProgress::check_tasks();
}

void GCS_MAVLINK_Common::handle_message(const mavlink_message_t &msg)
{
    // Messages that need a library are either passed to a handler or, in a few cases, given to the
    // library directly. Commands do not pass through this switch but through
    // handle_command_int_packet.
    switch (msg.msgid) {
    case MAVLINK_MSG_ID_COMMAND_ACK:
        handle_command_ack(msg);
        break;
    case MAVLINK_MSG_ID_SET_GPS_GLOBAL_ORIGIN:
        handle_set_gps_global_origin(msg);
        break;
    case MAVLINK_MSG_ID_VISION_POSITION_ESTIMATE:
        handle_vision_position_estimate(msg);
        break;
    case MAVLINK_MSG_ID_GLOBAL_VISION_POSITION_ESTIMATE:
        handle_global_vision_position_estimate(msg);
        break;
    case MAVLINK_MSG_ID_VICON_POSITION_ESTIMATE:
        handle_vicon_position_estimate(msg);
        break;
    case MAVLINK_MSG_ID_VISION_SPEED_ESTIMATE:
        handle_vision_speed_estimate(msg);
        break;
    case MAVLINK_MSG_ID_ATT_POS_MOCAP:
        handle_att_pos_mocap(msg);
        break;
    case MAVLINK_MSG_ID_ODOMETRY:
        handle_odometry(msg);
        break;
    case MAVLINK_MSG_ID_VISION_POSITION_DELTA:
        // Without the library the message is dropped silently, and the same goes for optical flow
        // and distance sensor messages below. The break stays outside the condition, so a missing
        // library does not fall through into the next case.
        if (NV_VisualOdom *visual_odom = NV::visualodom()) {
            visual_odom->handle_vision_position_delta_msg(msg);
        }
        break;
    case MAVLINK_MSG_ID_LANDING_TARGET:
        handle_landing_target_message(msg);
        break;
    case MAVLINK_MSG_ID_RC_CHANNELS_OVERRIDE:
        handle_rc_channels_override(msg);
        break;
    case MAVLINK_MSG_ID_MANUAL_CONTROL:
        handle_manual_control(msg);
        break;
    case MAVLINK_MSG_ID_SYSTEM_TIME:
        handle_system_time_message(msg);
        break;
    case MAVLINK_MSG_ID_OPTICAL_FLOW:
        if (NV_OpticalFlow *optflow = NV::opticalflow()) {
            optflow->handle_msg(msg);
        }
        break;
    case MAVLINK_MSG_ID_DISTANCE_SENSOR:
        if (RangeFinder *rangefinder = NV::rangefinder()) {
            rangefinder->handle_msg(msg);
        }
        break;
    case MAVLINK_MSG_ID_STATUSTEXT:
        handle_statustext(msg);
        break;
    case MAVLINK_MSG_ID_NAMED_VALUE_FLOAT:
        handle_named_value(msg);
        break;
    case MAVLINK_MSG_ID_DEVICE_OP_READ:
        handle_device_op_read(msg);
        break;
    case MAVLINK_MSG_ID_DEVICE_OP_WRITE:
        handle_device_op_write(msg);
        break;
    case MAVLINK_MSG_ID_SERIAL_CONTROL:
        handle_serial_control(msg);
        break;
    // The mission protocol's messages share one handler, which tells them apart by msgid; both the
    // float and the _INT forms of the items belong here.
    case MAVLINK_MSG_ID_MISSION_WRITE_PARTIAL_LIST:
    case MAVLINK_MSG_ID_MISSION_ITEM:
    case MAVLINK_MSG_ID_MISSION_REQUEST:
    case MAVLINK_MSG_ID_MISSION_SET_CURRENT:
    case MAVLINK_MSG_ID_MISSION_REQUEST_LIST:
    case MAVLINK_MSG_ID_MISSION_COUNT:
    case MAVLINK_MSG_ID_MISSION_CLEAR_ALL:
    case MAVLINK_MSG_ID_MISSION_ACK:
    case MAVLINK_MSG_ID_MISSION_REQUEST_INT:
    case MAVLINK_MSG_ID_MISSION_ITEM_INT:
        handle_common_mission_message(msg);
        break;
    case MAVLINK_MSG_ID_FENCE_POINT:
    case MAVLINK_MSG_ID_FENCE_FETCH_POINT:
        handle_fence_message(msg);
        break;
    case MAVLINK_MSG_ID_RALLY_POINT:
        handle_rally_point(msg);
        break;
    case MAVLINK_MSG_ID_RALLY_FETCH_POINT:
        handle_rally_fetch_point(msg);
        break;
    // Whatever is not listed goes to GCS_MAVLINK itself, so a case added above takes that message
    // away from the base class.
    default:
        GCS_MAVLINK::handle_message(msg);
        break;
    }
}
