// A test vehicle for the ground-station link on the core test board: its parameter
// table (identity, stream rates and a few settings), its front and channel classes,
// serial ports in memory, and a ground station on each port that speaks the project's
// codec.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "board/hal/uart_driver.h"
#include "core/common/expanding_string.h"
#include "gcs/gcs.h"
#include "platform/mavlink/mavlink.h"
#include "tests/gcs/mavlink_peer.h"

namespace gcs_test {

// A serial port whose transmit buffer holds `tx_capacity` bytes until the peer drains it.
class MemoryPort : public NV_HAL::UARTDriver {
public:
    bool is_initialized() override { return true; }
    bool tx_pending() override { return !tx.empty(); }
    uint32_t txspace() override { return tx.size() >= tx_capacity ? 0 : uint32_t(tx_capacity - tx.size()); }
    void uart_info(ExpandingString &) override {}
    void set_flow_control(flow_control f) override { flow = f; }
    flow_control get_flow_control() override { return flow; }
    uint32_t bw_in_bytes_per_second() const override { return bandwidth; }

    std::deque<uint8_t> rx;
    std::vector<uint8_t> tx;
    size_t tx_capacity = 4096;
    uint32_t bandwidth = 5760;
    flow_control flow = FLOW_CONTROL_DISABLE;
    std::vector<uint32_t> begin_bauds;
    // Bytes written that did not fit (must stay 0: frames are never cut).
    size_t overflow = 0;

protected:
    void _begin(uint32_t baud, uint16_t, uint16_t) override { begin_bauds.push_back(baud); }
    size_t _write(const uint8_t *data, size_t length) override;
    int32_t _read(uint8_t *buffer, uint16_t count) override;
    void _end() override {}
    void _flush() override {}
    uint32_t _available() override { return uint32_t(rx.size()); }
    bool _discard_input() override
    {
        rx.clear();
        return true;
    }
};

// A ground station on one port: parses every byte the board sent and sends frames.
class Peer : public MavlinkPeer {
public:
    Peer(MemoryPort &port, uint8_t sysid = 255, uint8_t compid = 190) : MavlinkPeer(sysid, compid), port(port) {}

    // Takes what the board sent so far (the link drains the whole buffer).
    void poll();

    // Frames a message struct and puts it on the wire towards the board.
    template <typename T>
    void send(uint32_t msgid, const T &fields, bool mavlink1 = false)
    {
        send_payload(msgid, &fields, mavlink1);
    }
    void send_payload(uint32_t msgid, const void *fields, bool mavlink1) { send_bytes(frame(msgid, fields, mavlink1)); }
    void send_bytes(const std::vector<uint8_t> &bytes) { port.rx.insert(port.rx.end(), bytes.begin(), bytes.end()); }
    // The status texts received, in order.
    std::vector<std::string> texts() const;

    MemoryPort &port;
    bool draining = true;
};

// The text of a status text (at full length its field holds no terminator).
std::string text_of(const mavlink_statustext_t &t);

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
// Every parameter back at its table default (as after power-up, before loading).
void reset_param_values();

class TestLink : public GCS_MAVLINK {
public:
    using GCS_MAVLINK::GCS_MAVLINK;
    using GCS_MAVLINK::handle_message;

    uint8_t sysid_my_gcs() const override { return uint8_t(params().sysid_my_gcs.get()); }
    bool sysid_enforce() const override { return params().sysid_enforce.get() != 0; }
    uint8_t base_mode() const override { return 81; }
    uint8_t vehicle_system_status() const override { return 3; }
    uint32_t telem_delay() const override { return uint32_t(params().telem_delay.get()); }
    // The vehicle's telemetry: a zero-filled frame of the kind's message, where it fits.
    bool try_send_message(nv_message id) override;
    void handle_message(const mavlink_message_t &msg) override;
    // Notes the command number the persistent data holds while the command is handled.
    MAV_RESULT handle_command_int_packet(const mavlink_command_int_t &packet, const mavlink_message_t &msg) override;

    std::vector<uint32_t> handled;
    std::vector<uint16_t> persistent_cmd_ids;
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

    bool initialised = true;

protected:
    GCS_MAVLINK *new_gcs_mavlink_backend(GCS_MAVLINK_Parameters &p, NV_HAL::UARTDriver &uart) override
    {
        return new TestLink(p, uart);
    }
};

// Serial ports 0 to 2 in memory; `protocol[n]` 0 leaves port n without MAVLink.
struct Ports : GCS_PortFinder {
    bool find_mavlink_port(uint8_t instance, GCS_PortState &state) override;
    MemoryPort port[3];
    int8_t protocol[3] = {2, 0, 0};
    uint16_t options[3] = {};
    uint32_t baud[3] = {115200, 57600, 57600};
};

// The link as the vehicle starts it, on the core test board.
struct Vehicle {
    Vehicle();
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
