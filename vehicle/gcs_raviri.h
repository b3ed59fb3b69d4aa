// The vehicle's ground-station front and channels: the heartbeat's identity (mode,
// base mode, status, frame), the vehicle's ids and delays, the correction data the GPS
// takes and the vehicle's reboot.
#pragma once

#include "gcs/gcs.h"
#include "gcs/gcs_mavlink_common.h"

class GCS_MAVLINK_Raviri : public GCS_MAVLINK_Common {
public:
    using GCS_MAVLINK_Common::GCS_MAVLINK_Common;

protected:
    uint8_t sysid_my_gcs() const override;
    bool sysid_enforce() const override;
    uint8_t base_mode() const override;
    uint8_t vehicle_system_status() const override;
    uint32_t telem_delay() const override;
    bool params_ready() const override;
    void handle_message(const mavlink_message_t &msg) override;
    void reboot(bool hold_in_bootloader) override;
    bool vehicle_armed() const override;
    bool arm_vehicle(bool do_checks) override;
    bool disarm_vehicle(bool do_checks) override;
    bool run_prearm_checks() override;
    bool current_mode_runs_mission() const override;
    void handle_landing_target(const mavlink_landing_target_t &packet, uint32_t timestamp_ms) override;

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
    void send_position_target_local_ned();
    MAV_RESULT handle_command_int_packet(const mavlink_command_int_t &packet, const mavlink_message_t &msg) override;
    bool try_send_message(nv_message id) override;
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
};
