// A test vehicle for the ground-station link on the core test board: its parameter
// table (identity, stream rates and a few settings), its front and channel classes, and
// its serial ports in memory with a ground station on each (gcs_test_port.h).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "control/fence/fence.h"
#include "control/mission/mission.h"
#include "control/mission/rally.h"
#include "gcs/gcs.h"
#include "gcs/gcs_mavlink_common.h"
#include "platform/mavlink/mavlink.h"
#include "tests/gcs/gcs_test_port.h"

namespace gcs_test {

// Parameters of the test vehicle.
struct VehicleParams {
    NV_Int16 format_version;
    NV_Int16 sysid_this_mav;
    NV_Int16 sysid_my_gcs;
    NV_Int8 sysid_enforce;
    NV_Int8 telem_delay;
    NV_Float gain;
    NV_Int32 count;
    NV_Float internal;  // internal use only
    NV_Int8 extra_enable;
    NV_Float extra_a;
    NV_Float extra_b;
    NV_Int32 board_options;
};
VehicleParams &params();
extern const NV_Param::Info var_info[];

// The mission, rally and fence stores of a test that has them; their parameters exist
// while these point at them (set before the vehicle loads its parameters).
struct StorePointers {
    NV_Mission *mission;
    NV_Rally *rally;
    SK_Fence *fence;
};
StorePointers &store_pointers();
// Every parameter back at its table default (as after power-up, before loading).
void reset_param_values();

class TestLink : public GCS_MAVLINK_Common {
public:
    using GCS_MAVLINK_Common::GCS_MAVLINK_Common;
    using GCS_MAVLINK_Common::handle_message;

    uint8_t sysid_my_gcs() const override { return uint8_t(params().sysid_my_gcs.get()); }
    bool sysid_enforce() const override { return params().sysid_enforce.get() != 0; }
    uint8_t base_mode() const override { return 81; }
    uint8_t vehicle_system_status() const override { return 3; }
    uint32_t telem_delay() const override { return uint32_t(params().telem_delay.get()); }
    // The vehicle's telemetry: a zero-filled frame of the kind's message, where it fits;
    // the link's own senders once `real_telemetry` is set.
    bool try_send_message(nv_message id) override;
    bool real_telemetry = false;
    void handle_message(const mavlink_message_t &msg) override;
    // Notes the command number the persistent data holds while the command is handled.
    MAV_RESULT handle_command_int_packet(const mavlink_command_int_t &packet, const mavlink_message_t &msg) override;

    // The vehicle's hooks, each call recorded; the results are the test's to choose.
    bool set_home_to_current_location(bool lock) override;
    bool set_home(const Location &loc, bool lock) override;
    MAV_RESULT handle_command_do_set_roi(const Location &roi_loc) override;
    void handle_manual_control_axes(const mavlink_manual_control_t &packet, uint32_t tnow_ms) override;
    void handle_landing_target(const mavlink_landing_target_t &packet, uint32_t timestamp_ms) override;
    bool arm_vehicle(bool do_checks) override;
    bool disarm_vehicle(bool do_checks) override;
    bool run_prearm_checks() override;
    void reboot(bool hold_in_bootloader) override { reboots.push_back(hold_in_bootloader); }
    bool handle_guided_request(NV_Mission::Mission_Command &cmd) override
    {
        guided_requests.push_back(cmd);
        return request_result;
    }
    bool handle_change_alt_request(NV_Mission::Mission_Command &cmd) override
    {
        alt_requests.push_back(cmd);
        return request_result;
    }

    struct HomeCall {
        bool current;  // set_home_to_current_location
        Location loc;
        bool lock;
    };
    std::vector<HomeCall> home_calls;
    bool home_result = true;
    std::vector<Location> rois;
    std::vector<mavlink_manual_control_t> manual_controls;
    std::vector<uint32_t> manual_control_times;
    std::vector<std::pair<mavlink_landing_target_t, uint32_t>> landing_targets;
    // Arm and disarm requests: whether their checks were asked for.
    std::vector<bool> arm_calls;
    std::vector<bool> disarm_calls;
    bool arming_result = true;
    uint32_t prearm_runs = 0;
    std::vector<bool> reboots;
    std::vector<NV_Mission::Mission_Command> guided_requests;
    std::vector<NV_Mission::Mission_Command> alt_requests;
    bool request_result = true;

    std::vector<uint32_t> handled;
    std::vector<uint16_t> persistent_cmd_ids;
    // Another library's handler of the messages this link receives (as the vehicle
    // hands some to the libraries that own them).
    std::function<void(GCS_MAVLINK &link, const mavlink_message_t &msg)> on_message;
};

class TestGCS : public GCS {
public:
    uint32_t custom_mode() const override { return 5; }
    uint8_t frame_type() const override { return 2; }
    GCS_MAVLINK *chan(uint8_t ofs) override { return ofs < num_gcs() ? _chan[ofs] : nullptr; }
    const GCS_MAVLINK *chan(uint8_t ofs) const override { return ofs < num_gcs() ? _chan[ofs] : nullptr; }
    uint8_t sysid_this_mav() const override { return uint8_t(params().sysid_this_mav.get()); }
    bool vehicle_initialised() const override { return initialised; }
    TestLink &link(uint8_t i) { return *static_cast<TestLink *>(chan(i)); }
    // Mode changes are recorded; the result is the test's to choose.
    bool set_mode(uint8_t mode, uint8_t reason) override
    {
        mode_requests.emplace_back(mode, reason);
        return mode_result;
    }

    bool initialised = true;
    std::vector<std::pair<uint8_t, uint8_t>> mode_requests;
    bool mode_result = true;

protected:
    GCS_MAVLINK *new_gcs_mavlink_backend(GCS_MAVLINK_Parameters &p, NV_HAL::UARTDriver &uart) override
    {
        return new TestLink(p, uart);
    }
};

// The link as the vehicle starts it, on the core test board.
struct Vehicle {
    Vehicle();
    ~Vehicle();
    // Runs the receive and send tasks at 400 Hz for `ms` of simulated time, the
    // ground stations draining their ports after every pass.
    void run(uint32_t ms);
    void start();
    // Starts with `peer` as the one ground station, which sends `hello` and is heard for `ms`.
    void start_with(Peer &peer, const mavlink_heartbeat_t &hello, uint32_t ms);

    TestGCS front;
    Ports ports;
    std::vector<Peer *> peers;
    // The logger's 400 Hz task, once per pass after the link's tasks.
    std::function<void()> logger_task;
};

// Runs `body` in a fresh process as the main thread of a freshly booted test board.
void in_board(const std::function<void()> &body);

}  // namespace gcs_test
