#include "vehicle/gcs_raviri.h"

#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "vehicle/raviri.h"

namespace {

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
    default:
        GCS_MAVLINK_Common::handle_message(msg);
        break;
    }
}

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

bool GCS_MAVLINK_Raviri::current_mode_runs_mission() const
{
    return raviri.current_mode_requires_mission();
}

void GCS_MAVLINK_Raviri::handle_landing_target(const mavlink_landing_target_t &packet, uint32_t timestamp_ms)
{
    raviri.precland.handle_msg(packet, timestamp_ms);
}

MAV_RESULT GCS_MAVLINK_Raviri::handle_command_int_packet(const mavlink_command_int_t &packet,
                                                          const mavlink_message_t &msg)
{
    MAV_RESULT result;
    if (handle_guidance_command(packet, result)) {
        return result;
    }
    return GCS_MAVLINK_Common::handle_command_int_packet(packet, msg);
}

bool GCS_MAVLINK_Raviri::try_send_message(nv_message id)
{
    bool sent;
    if (try_send_guidance_message(id, sent)) {
        return sent;
    }
    return GCS_MAVLINK_Common::try_send_message(id);
}
