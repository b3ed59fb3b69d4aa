// The rangefinder front end on the core test board: the serial manager and the front end
// with their parameters, serial ports that carry bytes straight to an endpoint (a
// scripted stream or a sensor model), and backends the tests drive themselves.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "board/hal/uart_driver.h"
#include "core/serial_manager/serial_manager.h"
#include "sensors/rangefinder/rangefinder.h"
#include "sensors/rangefinder/rangefinder_backend.h"
#include "sensors/rangefinder/rangefinder_backend_can.h"
#include "sim/devices/rangefinder/serial_rangefinder.h"
#include "sim/endpoints/endpoint.h"
#include "tests/core/support/test_board.h"
#include "tests/core/support/test_params.h"
#include "tests/sensors/rangefinder/frames.h"
#include "tests/sensors/rangefinder/rangefinder_reading.h"

namespace rangefinder_test {

using test_board::get_param;
using test_board::set_param;
using rangefinder_frames::Bytes;

constexpr uint32_t UPDATE_MS = 50;

// A serial port whose bytes go straight to and from an endpoint or a sensor model: what
// the driver writes reaches it at once, what it has sent waits to be read. A model hears
// the port's speed, as from a UART.
class EndpointPort : public NV_HAL::UARTDriver {
public:
    void attach(sim::Endpoint *e) { endpoint = e; }
    void attach(sim::devices::SerialRangefinder *m);

    bool is_initialized() override { return true; }
    bool tx_pending() override { return false; }
    uint32_t txspace() override { return 4096; }
    void uart_info(ExpandingString &) override {}
    uint32_t get_baud_rate() const override { return baud; }

    std::vector<uint32_t> begin_bauds;
    std::vector<uint16_t> begin_rx_sizes;
    std::vector<uint16_t> begin_tx_sizes;
    uint32_t baud = 0;

protected:
    void _begin(uint32_t b, uint16_t rx_space, uint16_t tx_space) override;
    size_t _write(const uint8_t *data, size_t length) override;
    int32_t _read(uint8_t *buffer, uint16_t count) override;
    void _end() override {}
    void _flush() override {}
    uint32_t _available() override;
    bool _discard_input() override;

private:
    sim::Endpoint *endpoint = nullptr;
    sim::devices::SerialRangefinder *model = nullptr;
};

// A backend whose readings the test sets; it keeps the type of its instance.
class TestBackend : public NV_RangeFinder_Backend {
public:
    using NV_RangeFinder_Backend::NV_RangeFinder_Backend;
    void update() override;
    void handle_msg(const mavlink_message_t &msg) override { messages.push_back(msg.msgid); }
    // The next update reads this distance (m); negative: no reading.
    float next_m = -1.0f;
    RangeFinder::Status forced_status = RangeFinder::Status::NOT_CONNECTED;
    bool force_status = false;
    std::vector<uint32_t> messages;

protected:
    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return MAV_DISTANCE_SENSOR_INFRARED; }
};

// A raw-CAN sensor on the CAN base: a big-endian distance in cm in data bytes 0-1 of the
// frames whose id matches.
class TestCanBackend : public NV_RangeFinder_Backend_CAN {
public:
    static constexpr uint8_t PROTOCOL = 7;
    TestCanBackend(RangeFinder::RangeFinder_State &state, NV_RangeFinder_Params &params)
        : NV_RangeFinder_Backend_CAN(state, params, PROTOCOL, "testcan")
    {
    }
    bool handle_frame(NV_HAL::CANFrame &frame) override;
    uint32_t frames_used = 0;
};

// The front end with the tests' backends on the instances they choose.
class TestRangeFinder : public RangeFinder {
public:
    uint16_t test_backend_mask = 0;
    uint16_t can_backend_mask = 0;
    TestBackend *test_backends[RANGEFINDER_MAX_INSTANCES] = {};
    TestCanBackend *can_backends[RANGEFINDER_MAX_INSTANCES] = {};
    uint32_t detections = 0;

protected:
    void detect_instance(uint8_t instance, uint8_t &serial_instance) override;
};

class RangeFinderTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // A serial manager and front end as at power-up, for the next row of a table.
    void rebuild();

    // Runs `body` on the test board's main thread in simulated time.
    void run(const std::function<void()> &body);
    // Serial `serial` (1-3) as a rangefinder port at the baud code `baud`.
    void rangefinder_port(uint8_t serial, int32_t baud = 115);
    // The start-up: the serial manager opens the ports, the front end finds its sensors.
    void start();
    // `count` front-end updates 50 ms apart; `before` runs before each.
    void updates(uint32_t count, const std::function<void(uint32_t)> &before = {});
    // Updates until `done()` or `max_ms`; true when done.
    bool updates_until(const std::function<bool()> &done, uint32_t max_ms);

    TestRangeFinder &rangefinder();
    NV_SerialManager &serial_manager();

    EndpointPort ports[NV_SerialManager::SERIALMANAGER_NUM_PORTS];
};

}  // namespace rangefinder_test
