// The vehicle booted on the host board for tests, in a fresh process: the world with the
// board's chip models attached, a ground station on serial 0 (USB) and a companion
// computer on serial 1, each speaking the project's codec over a scripted endpoint, and
// the parameter messages they send.
#pragma once

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/mavlink/mavlink.h"
#include "platform/mcu/host/uart_model.h"
#include "platform/mcu/host/usb_model.h"
#include "sim/board/host_board.h"
#include "sim/board/world_board.h"
#include "sim/board/world_gnss.h"
#include "sim/devices/ublox_receiver.h"
#include "sim/sdcard/sd_card.h"
#include "tests/core/filesystem/card_board.h"
#include "sim/endpoints/scripted_stream.h"
#include "sim/world/world.h"
#include "vehicle/raviri.h"
#include "tests/gcs/mavlink_peer.h"

namespace vehicle_test {

constexpr uint64_t MS = 1000;
constexpr uint64_t SECOND = 1000000;
// Serial 1 is USART6; serial 3, USART1, carries the GPS receiver.
constexpr uint8_t SERIAL1_USART = 6;
constexpr uint8_t GPS_USART = 1;
constexpr uint8_t VEHICLE_SYSID = 1;
constexpr uint8_t COMPANION_SYSID = 2;

inline std::string param_name(const char (&id)[16])
{
    return std::string(id, strnlen(id, sizeof(id)));
}

// A parameter name in a 16-character field, NUL-padded (not terminated at 16).
inline void set_param_name(char (&id)[16], const char *name)
{
    memcpy(id, name, strnlen(name, sizeof(id)));
}

// A MAVLink peer on one port: parses everything the board sent and sends frames.
class Peer : public gcs_test::MavlinkPeer {
public:
    Peer(sim::ScriptedStream &stream, uint8_t sysid, uint8_t compid) : MavlinkPeer(sysid, compid), stream(stream) {}

    void poll(uint64_t now_us)
    {
        const std::vector<uint8_t> &sent = stream.sent();
        if (parsed < sent.size()) {
            parse(sent.data() + parsed, sent.size() - parsed, now_us);
            parsed = sent.size();
        }
    }

    template <typename T>
    std::vector<uint8_t> frame_of(uint32_t msgid, const T &fields)
    {
        return frame(msgid, &fields);
    }
    template <typename T>
    void send(uint64_t now_us, uint32_t msgid, const T &fields)
    {
        send_bytes(now_us, frame(msgid, &fields));
    }
    void send_bytes(uint64_t now_us, const std::vector<uint8_t> &bytes)
    {
        stream.feed_at(now_us, bytes.data(), bytes.size());
    }

    // Frames of one id from one system (the vehicle unless told), decoded.
    template <typename T>
    std::vector<T> all(uint32_t msgid, uint8_t from = VEHICLE_SYSID) const
    {
        return MavlinkPeer::all<T>(msgid, from);
    }
    std::vector<uint64_t> times(uint32_t msgid) const { return MavlinkPeer::times(msgid, VEHICLE_SYSID); }

    sim::ScriptedStream &stream;
    size_t parsed = 0;
};

inline mavlink_heartbeat_t heartbeat(uint8_t type)
{
    mavlink_heartbeat_t hb{};
    hb.type = type;
    hb.mavlink_version = 3;
    return hb;
}

inline mavlink_param_set_t param_set(const char *name, float value)
{
    mavlink_param_set_t set{};
    set.target_system = VEHICLE_SYSID;
    set.target_component = 1;
    set_param_name(set.param_id, name);
    set.param_value = value;
    return set;
}

inline mavlink_param_request_read_t param_read(const char *name, int16_t index = -1)
{
    mavlink_param_request_read_t read{};
    read.target_system = VEHICLE_SYSID;
    read.target_component = 1;
    read.param_index = index;
    if (name != nullptr) {
        set_param_name(read.param_id, name);
    }
    return read;
}

// Runs the vehicle for the board layer, and between two loop passes, on the main thread,
// what a test hands it.
class MainThreadHook : public NV_HAL::HAL::Callbacks {
public:
    void setup() override { raviri.setup(); }
    void loop() override
    {
        raviri.loop();
        if (pending) {
            const std::function<void()> call = std::move(pending);
            pending = nullptr;
            call();
        }
    }

    std::function<void()> pending;
};

inline MainThreadHook main_thread_hook;

// In the vehicle's place of its mode, for tests that drive the motors' outputs
// themselves: Stabilize as the link tells it, writing nothing to the motors.
class OutputsByTheTest : public Mode {
public:
    using Mode::Mode;
    Number mode_number() const override { return Number::STABILIZE; }
    void run() override {}
    bool requires_GPS() const override { return false; }
    bool has_manual_throttle() const override { return true; }
    bool allows_arming(NV_Arming::Method) const override { return true; }
    const char *name() const override { return "STABILIZE"; }
    const char *name4() const override { return "STAB"; }
    void output_to_motors() override {}
};

inline void hooked_vehicle_main()
{
    hal.run(0, nullptr, &main_thread_hook);
}

struct VehicleBoardOptions {
    sim::world::WorldOptions world;
    // How many times the board's RAM the host board has (1: the board's own).
    uint32_t memory_factor = kernel::host::Config{}.memory_factor;
    // An SD card in the slot, formatted at its first use, its image in the board's folder.
    bool card = false;
    // A GPS receiver measuring the world on serial 3; a test that puts its own line there
    // goes without.
    bool gps_receiver = true;
};

// The board with the vehicle, booted on the state file in `folder`: the world with the
// board's chip models and the pilot's transmitter, a GPS receiver on serial 3, a ground
// station on serial 0 and a companion computer on serial 1, and, when asked, an SD card.
// Each test boots it in a fresh process; the world's truth is `attached->world_now()`.
struct VehicleBoard {
    explicit VehicleBoard(const std::string &folder, const VehicleBoardOptions &options = {})
        : own_world(make_world(options.world)), world(*own_world), gps_receiver(gps_truth, {})
    {
        std::string error;
        EXPECT_TRUE(state.open(folder, false, &error)) << error;
        mcu::host::usb_attach(&serial0);
        mcu::host::uart_attach(SERIAL1_USART, &serial1);
        if (options.gps_receiver) {
            mcu::host::uart_attach(GPS_USART, &gps_receiver);
        }
        sim::board::BootConfig config;
        config.console = nullptr;
        config.kernel.memory_factor = options.memory_factor;
        boot = std::make_unique<sim::board::Boot>(state, hooked_vehicle_main, config);
        if (options.card) {
            card_image = folder + "/sdcard.img";
            if (access(card_image.c_str(), F_OK) != 0) {
                EXPECT_TRUE(card_board::format_image(card_image)) << "mkfs.fat is needed";
            }
            card = std::make_unique<sim::sdcard::SdCard>(card_image, card_board::CARD_BLOCKS);
            EXPECT_TRUE(card->open(&error)) << error;
            card->attach(3, mcu::line(mcu::PORT_C, 13));
        }
        attached = std::make_unique<sim::board::WorldBoard>(world, boot->simulation());
        if (options.gps_receiver) {
            gps_receiver.start();
        }
    }
    VehicleBoard(const std::string &folder, const sim::world::WorldOptions &world)
        : VehicleBoard(folder, VehicleBoardOptions{world})
    {
    }

    // Runs `call` on the main thread between two loop passes, and returns once it has.
    void in_loop(const std::function<void()> &call)
    {
        bool done = false;
        main_thread_hook.pending = [&] {
            call();
            done = true;
        };
        ASSERT_TRUE(run_until([&] { return done; }, SECOND));
    }

    // From the next pass on the vehicle leaves the motors' outputs to the test.
    void leave_motor_outputs_to_test()
    {
        if (outputs_by_the_test == nullptr) {
            outputs_by_the_test = std::make_unique<OutputsByTheTest>(raviri);
        }
        in_loop([&] { raviri.flightmode = outputs_by_the_test.get(); });
    }

    // Everything the board sent on serial 0: the console's text among the link's frames.
    std::string serial0_text() const { return std::string(serial0.sent().begin(), serial0.sent().end()); }

    uint64_t now() { return boot->simulation().now(); }

    // Runs in steps of 10 ms, the peers taking what arrived after each (and, when
    // `peer_heartbeats`, each sending its heartbeat once a second, as a ground station
    // and a companion computer do).
    void run(uint64_t us)
    {
        const uint64_t end = now() + us;
        while (now() < end) {
            if (peer_heartbeats && now() >= next_peer_heartbeat_us) {
                gcs.send(now(), MAVLINK_MSG_ID_HEARTBEAT, heartbeat(6));
                companion.send(now(), MAVLINK_MSG_ID_HEARTBEAT, heartbeat(18));
                next_peer_heartbeat_us = now() + SECOND;
            }
            ASSERT_TRUE(boot->run_for(10 * MS));
            gcs.poll(now());
            companion.poll(now());
            if (each_step) {
                each_step();
            }
        }
    }
    bool run_until(const std::function<bool()> &done, uint64_t max_us)
    {
        const uint64_t end = now() + max_us;
        while (!done() && now() < end) {
            run(10 * MS);
        }
        return done();
    }

    // Until the vehicle has finished its start-up and both ports have sent a heartbeat
    // since; `started_us` is when the start-up had finished.
    void start()
    {
        ASSERT_TRUE(run_until([&] { return raviri.ap.initialised; }, 30 * SECOND));
        started_us = now();
        auto heard = [&](Peer &peer) {
            const std::vector<uint64_t> at = peer.times(MAVLINK_MSG_ID_HEARTBEAT);
            return !at.empty() && at.back() >= started_us;
        };
        ASSERT_TRUE(run_until([&] { return heard(gcs) && heard(companion); }, 2 * SECOND));
    }

    // Sets parameters over the link and waits until each is answered with its value.
    void set_params(const std::map<std::string, float> &values)
    {
        for (const auto &v : values) {
            gcs.send(now(), MAVLINK_MSG_ID_PARAM_SET, param_set(v.first.c_str(), v.second));
        }
        ASSERT_TRUE(run_until(
            [&] {
                size_t answered = 0;
                for (const mavlink_param_value_t &pv : gcs.all<mavlink_param_value_t>(MAVLINK_MSG_ID_PARAM_VALUE)) {
                    const auto it = values.find(param_name(pv.param_id));
                    answered += it != values.end() && pv.param_value == it->second ? 1 : 0;
                }
                return answered >= values.size();
            },
            3 * SECOND));
    }

    // The PARAM_VALUE answering a read of `name`.
    bool read_param(const char *name, mavlink_param_value_t &out)
    {
        gcs.clear();
        gcs.send(now(), MAVLINK_MSG_ID_PARAM_REQUEST_READ, param_read(name));
        auto answered = [&] {
            for (const mavlink_param_value_t &v : gcs.all<mavlink_param_value_t>(MAVLINK_MSG_ID_PARAM_VALUE)) {
                if (param_name(v.param_id) == name) {
                    out = v;
                    return true;
                }
            }
            return false;
        };
        return run_until(answered, 2 * SECOND);
    }

    static std::unique_ptr<sim::world::World> make_world(const sim::world::WorldOptions &options)
    {
        std::string error;
        std::unique_ptr<sim::world::World> made = sim::world::World::create(options, &error);
        EXPECT_NE(made, nullptr) << error;
        return made;
    }

    uint64_t started_us = 0;
    bool peer_heartbeats = false;
    // Runs after every step, once the peers have taken what arrived (a peer that answers
    // the vehicle's requests as they come).
    std::function<void()> each_step;
    uint64_t next_peer_heartbeat_us = 0;
    sim::board::BoardStateFile state;
    std::string card_image;
    sim::ScriptedStream serial0;
    sim::ScriptedStream serial1;
    Peer gcs{serial0, 255, 190};
    Peer companion{serial1, COMPANION_SYSID, 191};
    std::unique_ptr<sim::board::Boot> boot;
    std::unique_ptr<sim::world::World> own_world;
    sim::world::World &world;
    sim::board::WorldGnssTruth gps_truth;
    sim::devices::UbloxReceiver gps_receiver;
    std::unique_ptr<sim::sdcard::SdCard> card;
    std::unique_ptr<sim::board::WorldBoard> attached;
    std::unique_ptr<OutputsByTheTest> outputs_by_the_test;
};

}  // namespace vehicle_test
