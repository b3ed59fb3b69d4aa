// Serial ports in memory for tests of the ground-station link, a ground station on each
// that speaks the project's codec, and a plain channel; the link's test vehicle and
// other libraries' tests that talk to the link use them.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "board/hal/uart_driver.h"
#include "core/common/expanding_string.h"
#include "gcs/gcs.h"
#include "gcs/gcs_mavlink.h"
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

// A channel of a vehicle that answers to ground station 255 and stands by.
class StandbyChannel : public GCS_MAVLINK {
public:
    using GCS_MAVLINK::GCS_MAVLINK;
    uint8_t sysid_my_gcs() const override { return 255; }
    uint8_t base_mode() const override { return 81; }
    uint8_t vehicle_system_status() const override { return 3; }
    uint32_t telem_delay() const override { return 0; }
};

// The front of a vehicle (system 1, a quadrotor, custom mode 0) whose channels stand by.
class StandbyFront : public GCS {
public:
    uint32_t custom_mode() const override { return 0; }
    uint8_t frame_type() const override { return 2; }
    GCS_MAVLINK *chan(uint8_t ofs) override { return ofs < num_gcs() ? _chan[ofs] : nullptr; }
    const GCS_MAVLINK *chan(uint8_t ofs) const override { return ofs < num_gcs() ? _chan[ofs] : nullptr; }
    uint8_t sysid_this_mav() const override { return 1; }

protected:
    GCS_MAVLINK *new_gcs_mavlink_backend(GCS_MAVLINK_Parameters &p, NV_HAL::UARTDriver &uart) override
    {
        return new StandbyChannel(p, uart);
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

}  // namespace gcs_test
