// The vehicle on the host board for the GPS tests, in a world its sensors
// measure: a ground station on USB and a line on serial 3 (USART1), either a recorder the
// test scripts or a receiver model measuring the world. Each board runs in a fresh process (tests/sim/board/fresh_process.h).
#pragma once

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/mavlink/mavlink.h"
#include "platform/mcu/host/uart_model.h"
#include "sim/board/host_board.h"
#include "sim/board/world_board.h"
#include "sim/board/world_gnss.h"
#include "sim/devices/ublox_receiver.h"
#include "sim/endpoints/scripted_stream.h"
#include "vehicle/raviri.h"
#include "sim/world/world.h"
#include "tests/gcs/usb_ground_station.h"

namespace gps_test {

constexpr uint64_t MS = 1000;
constexpr uint64_t SECOND = 1000000;
constexpr uint8_t VEHICLE_SYSID = 1;
// Serial 3 is USART1, serial 2 USART3.
constexpr uint8_t SERIAL3_USART = 1;
constexpr uint8_t SERIAL2_USART = 3;

class GpsBoard : public gcs_test::UsbGroundStation {
public:
    // `serial3` is the line of serial 3; the recorder `gps_line` when null.
    explicit GpsBoard(const std::string &folder, sim::Endpoint *serial3 = nullptr)
    {
        std::string error;
        EXPECT_TRUE(state.open(folder, false, &error)) << error;
        mcu::host::uart_attach(SERIAL3_USART, serial3 != nullptr ? serial3 : &gps_line);
        sim::board::BootConfig config;
        config.console = nullptr;
        boot = std::make_unique<sim::board::Boot>(state, raviri_main, config);
        attached = std::make_unique<sim::board::WorldBoard>(the_world, boot->simulation());
    }
    virtual ~GpsBoard() = default;

    // The world the board's sensors measure, brought up to the clock.
    sim::world::World &world() { return attached->world_now(); }

    uint64_t now() { return boot->simulation().now(); }

    // Runs in 10 ms steps; the ground station parses what arrived after each.
    void run(uint64_t us, const std::function<void()> &each_step = {})
    {
        UsbGroundStation::run(*boot, us, each_step);
    }
    // Runs until `done()`, at most `max_us`; whether it was done.
    bool run_until(const std::function<bool()> &done, uint64_t max_us)
    {
        const uint64_t end = now() + max_us;
        while (!done() && now() < end) {
            run(10 * MS);
        }
        return done();
    }

    template <typename T>
    void send(uint32_t msgid, const T &fields)
    {
        UsbGroundStation::send(now(), msgid, fields);
    }
    // Makes the ground station known to the link, so that status texts go out on USB.
    void say_hello()
    {
        mavlink_heartbeat_t hello{};
        hello.type = 6;
        hello.mavlink_version = 3;
        send(MAVLINK_MSG_ID_HEARTBEAT, hello);
    }
    // Asks for the extended status stream (GPS_RAW_INT) at `hz`.
    void request_gps_raw(uint16_t hz)
    {
        mavlink_request_data_stream_t request{};
        request.target_system = VEHICLE_SYSID;
        request.target_component = 1;
        request.req_stream_id = 2;
        request.req_message_rate = hz;
        request.start_stop = 1;
        send(MAVLINK_MSG_ID_REQUEST_DATA_STREAM, request);
    }
    // Sets parameters and waits until the vehicle has answered and saved them.
    void set_params(const std::vector<std::pair<const char *, float>> &params)
    {
        for (const auto &[name, value] : params) {
            mavlink_param_set_t set{};
            set.target_system = VEHICLE_SYSID;
            set.target_component = 1;
            memcpy(set.param_id, name, strnlen(name, sizeof(set.param_id)));
            set.param_value = value;
            send(MAVLINK_MSG_ID_PARAM_SET, set);
        }
        // The answers come once the loop runs (the start-up calibrates the barometers
        // first); the saves reach the flash within the next 3 s.
        EXPECT_TRUE(run_until(
            [&] {
                size_t answered = 0;
                for (const auto &[name, value] : params) {
                    for (const mavlink_param_value_t &v : gcs.all<mavlink_param_value_t>(MAVLINK_MSG_ID_PARAM_VALUE)) {
                        if (strncmp(v.param_id, name, sizeof(v.param_id)) == 0 && v.param_value == value) {
                            answered++;
                            break;
                        }
                    }
                }
                return answered == params.size();
            },
            10 * SECOND));
        run(3 * SECOND);
    }
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (const mavlink_statustext_t &t : gcs.all<mavlink_statustext_t>(MAVLINK_MSG_ID_STATUSTEXT, VEHICLE_SYSID)) {
            out.emplace_back(t.text, strnlen(t.text, sizeof(t.text)));
        }
        return out;
    }
    size_t count_text(const std::string &text) const
    {
        size_t n = 0;
        for (const std::string &t : texts()) {
            n += t == text ? 1 : 0;
        }
        return n;
    }

    sim::board::BoardStateFile state;
    sim::ScriptedStream gps_line;
    std::unique_ptr<sim::board::Boot> boot;
    sim::world::World the_world;
    std::unique_ptr<sim::board::WorldBoard> attached;
};

// The board in a world, with a u-blox receiver model on serial 3 measuring it, and
// another on serial 2 when asked for.
class ReceiverBoard : public GpsBoard {
public:
    using Options = sim::devices::UbloxReceiver::Options;

    ReceiverBoard(const std::string &folder, const Options &options)
        : ReceiverBoard(folder, std::make_unique<sim::devices::UbloxReceiver>(truth, options), nullptr)
    {
    }
    ReceiverBoard(const std::string &folder, const Options &serial3, const Options &serial2)
        : ReceiverBoard(folder, std::make_unique<sim::devices::UbloxReceiver>(truth, serial3),
                        std::make_unique<sim::devices::UbloxReceiver>(truth, serial2))
    {
    }

    NV_GPS &gps() { return raviri.gps; }

    sim::board::WorldGnssTruth truth;
    std::unique_ptr<sim::devices::UbloxReceiver> receiver;
    std::unique_ptr<sim::devices::UbloxReceiver> receiver2;

private:
    ReceiverBoard(const std::string &folder, std::unique_ptr<sim::devices::UbloxReceiver> model,
                  std::unique_ptr<sim::devices::UbloxReceiver> model2)
        : GpsBoard(folder, model.get()), receiver(std::move(model)), receiver2(std::move(model2))
    {
        receiver->start();
        if (receiver2 != nullptr) {
            mcu::host::uart_attach(SERIAL2_USART, receiver2.get());
            receiver2->start();
        }
    }
};

}  // namespace gps_test
