// The vehicle's ground-station front and channels: the heartbeat's identity (mode,
// base mode, status, frame, landed state, capabilities), the vehicle's sensor bits, its
// own telemetry (navigation output, targets, controller tuning, wind, terrain requests),
// the vehicle's commands and the messages it handles itself (manual control, radio
// status, terrain data, GPS corrections), its ids and delays, and its reboot.
#pragma once

#include "gcs/gcs.h"
#include "gcs/gcs_mavlink_common.h"

class GCS_MAVLINK_Raviri : public GCS_MAVLINK_Common {
public:
    using GCS_MAVLINK_Common::GCS_MAVLINK_Common;

    // The COMMAND_ACKs other systems have sent on this channel.
    uint32_t command_acks_received() const { return _command_acks_received; }

    // The vehicle's share of AUTOPILOT_VERSION's capabilities: mission float and int,
    // command int, attitude and position targets, flight termination.
    static constexpr uint64_t VEHICLE_CAPABILITIES = 2509;
    static constexpr uint64_t CAPABILITY_TERRAIN = 512;

protected:
    // Identity and state.
    uint8_t sysid_my_gcs() const override;
    bool sysid_enforce() const override;
    uint8_t base_mode() const override;
    uint8_t vehicle_system_status() const override;
    uint8_t mission_state(const NV_Mission &mission) const override;
    uint8_t vtol_state() const override;
    uint8_t landed_state() const override;
    uint64_t capabilities() const override;
    uint32_t telem_delay() const override;
    bool params_ready() const override;
    void send_banner() override;

    // Telemetry.
    bool try_send_message(nv_message id) override;
    void send_nav_controller_output() const override;
    void send_attitude_target() override;
    void send_position_target_global_int() override;
    void send_pid_tuning() override;
    float vfr_hud_airspeed() const override;
    int16_t vfr_hud_throttle() const override;
    float vfr_hud_alt() const override;

    // Messages and commands.
    void packetReceived(const mavlink_status_t &status, const mavlink_message_t &msg) override;
    void handle_message(const mavlink_message_t &msg) override;
    MAV_RESULT handle_command_int_packet(const mavlink_command_int_t &packet, const mavlink_message_t &msg) override;
    void handle_command_ack(const mavlink_message_t &msg) override;
    MAV_RESULT handle_flight_termination(const mavlink_command_int_t &packet) override;
    MAV_RESULT handle_preflight_reboot(const mavlink_command_int_t &packet, const mavlink_message_t &msg) override;
    MAV_RESULT _handle_command_preflight_calibration(const mavlink_command_int_t &packet,
                                                     const mavlink_message_t &msg) override;
    MAV_RESULT handle_command_do_set_roi(const Location &roi_loc) override;
    bool set_home_to_current_location(bool lock) override;
    bool set_home(const Location &loc, bool lock) override;
    void handle_landing_target(const mavlink_landing_target_t &packet, uint32_t timestamp_ms) override;
    void handle_manual_control_axes(const mavlink_manual_control_t &packet, uint32_t tnow_ms) override;
    bool handle_guided_request(NV_Mission::Mission_Command &cmd) override;
    bool handle_change_alt_request(NV_Mission::Mission_Command &cmd) override;

    // Arming, reboot and the mission, as the library's commands reach them.
    void reboot(bool hold_in_bootloader) override;
    bool vehicle_armed() const override;
    bool arm_vehicle(bool do_checks) override;
    bool disarm_vehicle(bool do_checks) override;
    bool run_prearm_checks() override;
    bool current_mode_runs_mission() const override;

    // Guided flight (gcs_raviri_guidance.cpp): the guidance messages, the takeoff and
    // reposition commands, the frame of a long takeoff command and Guided's local target.
    bool mav_frame_for_command_long(uint8_t &frame, uint16_t command) const override;
    // True when `msg` is a guidance message, taken or ignored.
    bool handle_guidance_message(const mavlink_message_t &msg);
    // True when `packet` is a guided-flight command, with `result` its answer.
    bool handle_guidance_command(const mavlink_command_int_t &packet, MAV_RESULT &result);
    void handle_set_attitude_target(const mavlink_message_t &msg);
    void handle_set_position_target_local_ned(const mavlink_message_t &msg);
    void handle_set_position_target_global_int(const mavlink_message_t &msg);
    MAV_RESULT handle_command_nav_takeoff(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_do_reposition(const mavlink_command_int_t &packet);
    // True when `id` is Guided's local target report, with `sent` its result.
    bool try_send_guidance_message(nv_message id, bool &sent);
    void send_position_target_local_ned() override;

private:
    void send_wind() const;
    MAV_RESULT mode_change_result(uint8_t mode) const;
    MAV_RESULT handle_command_do_follow(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_condition_yaw(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_do_change_speed(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_do_pause_continue(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_do_parachute(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_mission_start(const mavlink_command_int_t &packet);
    MAV_RESULT handle_fly_button_click();
    MAV_RESULT handle_fly_button_hold(const mavlink_command_int_t &packet);
    MAV_RESULT handle_pause_button_click(const mavlink_command_int_t &packet);

    uint32_t _command_acks_received = 0;
};

class GCS_Raviri : public GCS {
public:
    uint32_t custom_mode() const override;
    uint8_t frame_type() const override;
    const char *frame_string() const override;
    GCS_MAVLINK *chan(uint8_t ofs) override { return ofs < num_gcs() ? _chan[ofs] : nullptr; }
    const GCS_MAVLINK *chan(uint8_t ofs) const override { return ofs < num_gcs() ? _chan[ofs] : nullptr; }
    uint16_t min_loop_time_remaining_for_message_send_us() const override { return 250; }
    bool vehicle_initialised() const override;
    bool simple_input_active() const override;
    bool supersimple_input_active() const override;
    uint8_t sysid_this_mav() const override;
    bool set_mode(uint8_t mode, uint8_t reason) override;

protected:
    GCS_MAVLINK *new_gcs_mavlink_backend(GCS_MAVLINK_Parameters &params, NV_HAL::UARTDriver &uart) override
    {
        return new GCS_MAVLINK_Raviri(params, uart);
    }
    void update_vehicle_sensor_status_flags() override;
};
