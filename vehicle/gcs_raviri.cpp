#include "vehicle/gcs_raviri.h"

#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "vehicle/raviri.h"

namespace {

constexpr uint16_t MAV_CMD_PREFLIGHT_CALIBRATION = 241;
// PREFLIGHT_CALIBRATION's param5 (x) of the six-position accelerometer calibration.
constexpr int32_t CALIBRATE_ACCEL_SIX_POSITIONS = 1;
constexpr uint32_t PREFLIGHT_CALIBRATION_EXPECTED_MS = 30000;
// The compass calibration commands the link hands to the compass.
constexpr uint16_t MAV_CMD_FIXED_MAG_CAL_YAW = 42006;
constexpr uint16_t MAV_CMD_DO_START_MAG_CAL = 42424;
constexpr uint16_t MAV_CMD_DO_ACCEPT_MAG_CAL = 42425;
constexpr uint16_t MAV_CMD_DO_CANCEL_MAG_CAL = 42426;
// Heartbeat base-mode flags and system states.
constexpr uint8_t MAV_MODE_FLAG_CUSTOM_MODE_ENABLED = 1;
constexpr uint8_t MAV_MODE_FLAG_STABILIZE_ENABLED = 16;
constexpr uint8_t MAV_MODE_FLAG_MANUAL_INPUT_ENABLED = 64;
constexpr uint8_t MAV_MODE_FLAG_SAFETY_ARMED = 128;
constexpr uint8_t MAV_STATE_STANDBY = 3;
constexpr uint8_t MAV_STATE_ACTIVE = 4;
constexpr uint8_t MAV_STATE_CRITICAL = 5;
// MAV_TYPE_QUADROTOR, for a vehicle without motors.
constexpr uint8_t MAV_TYPE_QUADROTOR = 2;

}  // namespace

uint8_t GCS_MAVLINK_Raviri::sysid_my_gcs() const
{
    return uint8_t(raviri.g.sysid_my_gcs.get());
}

bool GCS_MAVLINK_Raviri::sysid_enforce() const
{
    return raviri.g2.sysid_enforce.get() != 0;
}

uint8_t GCS_MAVLINK_Raviri::base_mode() const
{
    uint8_t mode = MAV_MODE_FLAG_CUSTOM_MODE_ENABLED | MAV_MODE_FLAG_STABILIZE_ENABLED |
                   MAV_MODE_FLAG_MANUAL_INPUT_ENABLED;
    if (raviri.motors != nullptr && raviri.motors->armed()) {
        mode |= MAV_MODE_FLAG_SAFETY_ARMED;
    }
    return mode;
}

uint8_t GCS_MAVLINK_Raviri::vehicle_system_status() const
{
    if (raviri.failsafe.radio || raviri.failsafe.gcs || raviri.failsafe.ekf) {
        return MAV_STATE_CRITICAL;
    }
    return raviri.ap.land_complete ? MAV_STATE_STANDBY : MAV_STATE_ACTIVE;
}

bool GCS_MAVLINK_Raviri::params_ready() const
{
    return NV_BoardConfig::in_error_loop() || raviri.ap.params_initialised;
}

uint32_t GCS_MAVLINK_Raviri::telem_delay() const
{
    return uint32_t(raviri.g.telem_delay.get());
}

bool GCS_MAVLINK_Raviri::try_send_message(nv_message id)
{
    switch (id) {
    case MSG_GPS_RAW_INT:
        if (!check_payload_size(MAVLINK_MSG_ID_GPS_RAW_INT_LEN)) {
            return false;
        }
        raviri.gps.send_mavlink_gps_raw(chan);
        return true;
    case MSG_ESC_TELEMETRY:
        raviri.esc_telem.send_esc_telemetry_mavlink(chan);
        return true;
    case MSG_GPS2_RAW:
        if (!check_payload_size(MAVLINK_MSG_ID_GPS2_RAW_LEN)) {
            return false;
        }
        raviri.gps.send_mavlink_gps2_raw(chan);
        return true;
    case MSG_MAG_CAL_PROGRESS:
        return raviri.compass.send_mag_cal_progress(*this);
    case MSG_MAG_CAL_REPORT:
        return raviri.compass.send_mag_cal_report(*this);
    default:
        return GCS_MAVLINK::try_send_message(id);
    }
}

void GCS_MAVLINK_Raviri::handle_message(const mavlink_message_t &msg)
{
    switch (msg.msgid) {
    case MAVLINK_MSG_ID_COMMAND_ACK:
        if (NV_AccelCal *acal = raviri.ins.get_acal()) {
            mavlink_command_ack_t ack;
            mavlink_msg_command_ack_decode(&msg, &ack);
            acal->handle_command_ack(ack);
        }
        break;
    case MAVLINK_MSG_ID_GPS_INJECT_DATA:
    case MAVLINK_MSG_ID_GPS_RTCM_DATA:
        raviri.gps.handle_msg(chan, msg);
        break;
    case MAVLINK_MSG_ID_DISTANCE_SENSOR:
        raviri.rangefinder.handle_msg(msg);
        break;
    case MAVLINK_MSG_ID_OPTICAL_FLOW:
        raviri.optflow.handle_msg(msg);
        break;
    case MAVLINK_MSG_ID_VISION_POSITION_ESTIMATE:
    case MAVLINK_MSG_ID_VISION_SPEED_ESTIMATE:
    case MAVLINK_MSG_ID_VISION_POSITION_DELTA:
        handle_vision_message(msg);
        break;
    default:
        GCS_MAVLINK::handle_message(msg);
        break;
    }
}

// Until the link takes in external inputs itself: the vision messages go to visual
// odometry stamped with their arrival and without errors, which it raises to its floors.
void GCS_MAVLINK_Raviri::handle_vision_message(const mavlink_message_t &msg)
{
    NV_VisualOdom &visual_odom = raviri.visual_odom;
    const uint32_t now_ms = NV_HAL::millis();
    switch (msg.msgid) {
    case MAVLINK_MSG_ID_VISION_POSITION_ESTIMATE: {
        mavlink_vision_position_estimate_t p;
        mavlink_msg_vision_position_estimate_decode(&msg, &p);
        visual_odom.handle_pose_estimate(p.usec, now_ms, p.x, p.y, p.z, p.roll, p.pitch, p.yaw, 0.0f, 0.0f,
                                         p.reset_counter);
        break;
    }
    case MAVLINK_MSG_ID_VISION_SPEED_ESTIMATE: {
        mavlink_vision_speed_estimate_t p;
        mavlink_msg_vision_speed_estimate_decode(&msg, &p);
        visual_odom.handle_vision_speed_estimate(p.usec, now_ms, Vector3f(p.x, p.y, p.z), p.reset_counter);
        break;
    }
    default:
        visual_odom.handle_vision_position_delta_msg(msg);
        break;
    }
}

// Until the vehicle's command handling: the six-position accelerometer calibration and
// the positions the station answers it with.
MAV_RESULT GCS_MAVLINK_Raviri::handle_command_int_packet(const mavlink_command_int_t &packet, const mavlink_message_t &msg)
{
    switch (packet.command) {
    case MAV_CMD_PREFLIGHT_CALIBRATION:
        return handle_preflight_calibration(packet);
    case MAV_CMD_DO_START_MAG_CAL:
    case MAV_CMD_DO_ACCEPT_MAG_CAL:
    case MAV_CMD_DO_CANCEL_MAG_CAL:
        return raviri.compass.handle_mag_cal_command(packet);
    case MAV_CMD_FIXED_MAG_CAL_YAW:
        // The compass mask must be one a byte holds.
        if (!(packet.param2 >= 0.0f && packet.param2 <= 255.0f)) {
            return MAV_RESULT_FAILED;
        }
        return raviri.compass.mag_cal_fixed_yaw(packet.param1, uint8_t(packet.param2), packet.param3,
                                                      packet.param4, false);
    case MAV_CMD_ACCELCAL_VEHICLE_POS: {
        NV_AccelCal *acal = raviri.ins.get_acal();
        return acal != nullptr && acal->gcs_vehicle_position(packet.param1) ? MAV_RESULT_ACCEPTED
                                                                           : MAV_RESULT_FAILED;
    }
    default:
        return GCS_MAVLINK::handle_command_int_packet(packet, msg);
    }
}

MAV_RESULT GCS_MAVLINK_Raviri::handle_preflight_calibration(const mavlink_command_int_t &packet)
{
    if (hal.util->get_soft_armed()) {
        send_text(MAV_SEVERITY_NOTICE, "Disarm to allow calibration");
        return MAV_RESULT_FAILED;
    }
    if (packet.x != CALIBRATE_ACCEL_SIX_POSITIONS) {
        return MAV_RESULT_UNSUPPORTED;
    }
    EXPECT_DELAY_MS(PREFLIGHT_CALIBRATION_EXPECTED_MS);
    NV_InertialSensor &ins = raviri.ins;
    if (!ins.calibrate_gyros()) {
        return MAV_RESULT_FAILED;
    }
    ins.acal_init();
    if (ins.get_acal() == nullptr) {
        return MAV_RESULT_FAILED;
    }
    ins.get_acal()->start(this);
    return MAV_RESULT_ACCEPTED;
}

uint32_t GCS_Raviri::custom_mode() const
{
    return raviri.get_mode();
}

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
    return raviri.set_mode(mode, reason);
}
