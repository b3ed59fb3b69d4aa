// The part of a MAVLink channel that reaches the vehicle's libraries: the command table,
// the data other systems send in (vision, overrides, time, sensor messages, texts) and
// the device tools (register access, servo and relay commands, serial control). It sits
// between GCS_MAVLINK and the vehicle's channel class so that the libraries that only
// send through the link do not link every library a command reaches.
#pragma once

#include <stdint.h>

#include "control/mission/mission.h"
#include "core/location/location.h"
#include "core/rtc/jitter_correction.h"
#include "gcs/gcs_mavlink_telemetry.h"

namespace NV_HAL {
class UARTDriver;
}

class GCS_MAVLINK_Common : public GCS_MAVLINK_Telemetry {
public:
    using GCS_MAVLINK_Telemetry::GCS_MAVLINK_Telemetry;

    // Guard values a ground station puts into fixed fields to confirm a dangerous request;
    // each is a whole number a float carries exactly, so that COMMAND_LONG can hold it.
    // COMPONENT_ARM_DISARM param2: arm without the arming checks, disarm without the
    // disarm checks.
    static constexpr float FORCE_ARM_MAGIC = 7341.0f;
    static constexpr float FORCE_DISARM_MAGIC = 16529.0f;
    // PREFLIGHT_REBOOT_SHUTDOWN param6 (y): reboot although armed.
    static constexpr int32_t REBOOT_WHILE_ARMED_MAGIC = 9160473;
    // PREFLIGHT_REBOOT_SHUTDOWN param1-param3: the diagnostic hooks, param4 picks one.
    static constexpr float DIAG_MAGIC_1 = 13.0f;
    static constexpr float DIAG_MAGIC_2 = 57.0f;
    static constexpr float DIAG_MAGIC_3 = 29.0f;
    enum class DiagnosticHook : uint8_t { PANIC = 1, LONG_LOOP = 2, INTERNAL_ERROR = 3 };
    // FLASH_BOOTLOADER x (param5).
    static constexpr int32_t FLASH_BOOTLOADER_MAGIC = 5113847;
    // DEBUG_TRAP param1.
    static constexpr uint32_t DEBUG_TRAP_MAGIC = 48613;

    // Every channel sends MISSION_ITEM_REACHED with `seq`.
    static void send_mission_item_reached_message(uint16_t seq);

    // A command's location: its frame must name an altitude frame and its altitude must be
    // finite and within 83 km.
    static bool location_from_command_t(const mavlink_command_int_t &in, Location &out);
    // The location altitude frame of a MAVLink global frame; false for other frames.
    static bool mavlink_coordinate_frame_to_location_alt_frame(uint8_t frame, Location::AltFrame &out);
    // The longest altitude a command or target may carry, in metres.
    static constexpr float MAX_COMMAND_ALTITUDE_M = 83000.0f;

protected:
    void handle_message(const mavlink_message_t &msg) override;
    MAV_RESULT handle_command_int_packet(const mavlink_command_int_t &packet, const mavlink_message_t &msg) override;
    bool try_send_message(nv_message id) override;
    void service_long_running_commands() override;

    // --- Vehicle hooks; the defaults refuse or ignore.
    virtual bool set_home_to_current_location(bool lock)
    {
        (void)lock;
        return false;
    }
    virtual bool set_home(const Location &loc, bool lock)
    {
        (void)loc, (void)lock;
        return false;
    }
    virtual MAV_RESULT handle_command_do_set_roi(const Location &roi_loc)
    {
        (void)roi_loc;
        return MAV_RESULT_UNSUPPORTED;
    }
    // This vehicle carries no advanced failsafe that could terminate the flight.
    virtual MAV_RESULT handle_flight_termination(const mavlink_command_int_t &packet)
    {
        (void)packet;
        return MAV_RESULT_UNSUPPORTED;
    }
    virtual MAV_RESULT handle_command_do_set_mission_current(const mavlink_command_int_t &packet);
    virtual MAV_RESULT handle_preflight_reboot(const mavlink_command_int_t &packet, const mavlink_message_t &msg);
    virtual MAV_RESULT _handle_command_preflight_calibration(const mavlink_command_int_t &packet,
                                                             const mavlink_message_t &msg);
    virtual MAV_RESULT _handle_command_preflight_calibration_baro(const mavlink_message_t &msg);
    virtual void handle_manual_control_axes(const mavlink_manual_control_t &packet, uint32_t tnow_ms)
    {
        (void)packet, (void)tnow_ms;
    }
    virtual void handle_landing_target(const mavlink_landing_target_t &packet, uint32_t timestamp_ms)
    {
        (void)packet, (void)timestamp_ms;
    }
    // Arming as a ground station asks for it (`do_checks` false skips the checks): by
    // default through the arming target of the auxiliary switches.
    virtual bool vehicle_armed() const;
    virtual bool arm_vehicle(bool do_checks);
    virtual bool disarm_vehicle(bool do_checks);
    // The pre-arm checks with their reports; false when one failed.
    virtual bool run_prearm_checks() { return false; }
    // Restarts the board; on a board it does not return.
    virtual void reboot(bool hold_in_bootloader);

    // Mission items that are requests: fly to a position (MISSION_ITEM `current` 2) or
    // change altitude (3); true when taken.
    virtual bool handle_guided_request(NV_Mission::Mission_Command &cmd)
    {
        (void)cmd;
        return false;
    }
    virtual bool handle_change_alt_request(NV_Mission::Mission_Command &cmd)
    {
        (void)cmd;
        return false;
    }
    virtual bool current_mode_runs_mission() const { return false; }
    // A COMMAND_ACK another system sent: the accelerometer calibration's answers.
    virtual void handle_command_ack(const mavlink_message_t &msg);
    virtual void handle_mission_set_current(NV_Mission &mission, const mavlink_message_t &msg);
    // MISSION_STATE of MISSION_CURRENT.
    virtual uint8_t mission_state(const NV_Mission &mission) const;
    void send_mission_current(const NV_Mission &mission, uint16_t seq);

    // Pilot-stick overrides: `value` -1000..1000 (32767 releases) scaled onto the channel.
    static void manual_override(class RC_Channel *c, int16_t value, uint16_t offset, float scaler, uint32_t tnow,
                                bool reversed = false);

    // The local time (ms) of a companion computer's timestamp, from when a frame of
    // `payload_size` bytes arrived.
    uint32_t correct_offboard_timestamp_usec_to_ms(uint64_t offboard_usec, uint16_t payload_size);

private:
    MAV_RESULT handle_command_do_set_home(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_do_set_roi_command(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_aux_function(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_preflight_calibration(const mavlink_command_int_t &packet,
                                                    const mavlink_message_t &msg);
    MAV_RESULT handle_command_preflight_storage(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_component_arm_disarm(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_run_prearm_checks();
    MAV_RESULT handle_command_get_home_position();
    MAV_RESULT handle_command_start_rx_pair(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_request_autopilot_capabilities(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_storage_format(const mavlink_command_int_t &packet, const mavlink_message_t &msg);
    MAV_RESULT handle_command_do_jump_tag(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_camera(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_airframe_configuration(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_fixed_mag_cal_yaw(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_set_ekf_source_set(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_mag_cal(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_accelcal_vehicle_pos(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_flash_bootloader(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_battery_reset(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_debug_trap(const mavlink_command_int_t &packet);
    MAV_RESULT handle_servorelay_message(const mavlink_command_int_t &packet);
    bool run_diagnostic_hook(const mavlink_command_int_t &packet, MAV_RESULT &result);

    // Mission, fence and rally lists.
    void handle_common_mission_message(const mavlink_message_t &msg);
    void handle_mission_item(const mavlink_message_t &msg);
    void handle_rally_point(const mavlink_message_t &msg);
    void handle_rally_fetch_point(const mavlink_message_t &msg);
    void handle_fence_message(const mavlink_message_t &msg);
    MAV_RESULT handle_command_do_fence_enable(const mavlink_command_int_t &packet);
    bool send_fence_status();
    // The senders of the item requests, MISSION_CURRENT, MISSION_ITEM_REACHED and
    // FENCE_STATUS: true when `id` is one of them, with `sent` its result.
    bool try_send_mission_message(nv_message id, bool &sent);
    // The reports of commands reached that a channel has not sent yet, oldest first: a
    // command completing before the report of the one before it went out must not replace
    // that report. A full queue forgets its oldest report.
    class ReachedQueue {
    public:
        static constexpr uint8_t SIZE = 8;
        void push(uint16_t seq);
        bool front(uint16_t &seq) const;
        void pop();

    private:
        uint16_t _seq[SIZE] = {};
        uint8_t _first = 0;
        uint8_t _count = 0;
    };
    static ReachedQueue mission_items_reached[MAVLINK_NUM_CHANNELS];

    void handle_set_gps_global_origin(const mavlink_message_t &msg);
    void set_ekf_origin(const Location &loc);
    bool send_home_position();
    bool send_gps_global_origin();
    bool send_gps_global_origin(const Location &origin);

    // External inputs.
    void handle_common_vision_position_estimate_data(uint64_t usec, float x, float y, float z, float roll,
                                                     float pitch, float yaw, const float covariance[21],
                                                     uint8_t reset_counter, uint16_t payload_size);
    void handle_vision_position_estimate(const mavlink_message_t &msg);
    void handle_global_vision_position_estimate(const mavlink_message_t &msg);
    void handle_vicon_position_estimate(const mavlink_message_t &msg);
    void handle_vision_speed_estimate(const mavlink_message_t &msg);
    void handle_att_pos_mocap(const mavlink_message_t &msg);
    void handle_odometry(const mavlink_message_t &msg);
    void handle_landing_target_message(const mavlink_message_t &msg);
    void handle_rc_channels_override(const mavlink_message_t &msg);
    void handle_manual_control(const mavlink_message_t &msg);
    void handle_system_time_message(const mavlink_message_t &msg);
    void handle_statustext(const mavlink_message_t &msg) const;
    void handle_named_value(const mavlink_message_t &msg) const;

    // Device tools.
    void handle_device_op_read(const mavlink_message_t &msg);
    void handle_device_op_write(const mavlink_message_t &msg);
    void handle_serial_control(const mavlink_message_t &msg);
    NV_HAL::UARTDriver *serial_control_port(uint8_t device, bool exclusive);
    void serial_control_respond(uint8_t device, uint16_t timeout_ms, uint8_t flags, NV_HAL::BetterStream &stream);

    JitterCorrection lag_correction{500, 100};
};
