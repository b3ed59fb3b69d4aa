// The stand-in vehicle's inertial sensors on the host board, for tests in a fresh process
// each: the board's IMUs sampling a world made from options, a ground station on the USB
// port, and the parameters it sets and reads.
#pragma once

#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/mavlink/mavlink.h"
#include "sim/board/host_board.h"
#include "sim/board/world_board.h"
#include "sim/raviri_sim/standin_vehicle.h"
#include "sim/world/world.h"
#include "tests/gcs/usb_ground_station.h"

namespace standin_ins {

constexpr uint64_t MS = 1000;
constexpr uint64_t SECOND = 1000000;
constexpr uint8_t VEHICLE_SYSID = 1;

inline std::string param_name(const char (&id)[16])
{
    return std::string(id, strnlen(id, sizeof(id)));
}

inline std::string text_of(const mavlink_statustext_t &t)
{
    return std::string(t.text, strnlen(t.text, sizeof(t.text)));
}

struct InsBoard : gcs_test::UsbGroundStation {
    // `memory_factor`: how many times the board's RAM the host board has (1: the board's).
    InsBoard(const std::string &folder, const sim::world::WorldOptions &options,
             uint32_t memory_factor = kernel::host::Config{}.memory_factor)
    {
        std::string error;
        world = sim::world::World::create(options, &error);
        EXPECT_NE(world, nullptr) << error;
        EXPECT_TRUE(state.open(folder, false, &error)) << error;
        sim::board::BootConfig config;
        config.console = nullptr;
        config.kernel.memory_factor = memory_factor;
        boot = std::make_unique<sim::board::Boot>(state, standin::firmware_main, config);
        attached = std::make_unique<sim::board::WorldBoard>(*world, boot->simulation());
    }

    uint64_t now() { return boot->simulation().now(); }
    void run(uint64_t us, const std::function<void()> &each_step = {})
    {
        UsbGroundStation::run(*boot, us, each_step);
    }
    bool run_until(const std::function<bool()> &done, uint64_t max_us)
    {
        const uint64_t end = now() + max_us;
        while (!done() && now() < end) {
            run(STEP_US);
        }
        return done();
    }
    template <typename T>
    void send(uint32_t msgid, const T &fields)
    {
        UsbGroundStation::send(now(), msgid, fields);
    }
    sim::world::World &world_now() { return attached->world_now(); }

    // Until the vehicle runs and has sent its first heartbeat.
    void start()
    {
        mavlink_heartbeat_t heartbeat{};
        heartbeat.type = 6;  // a ground station
        heartbeat.mavlink_version = 3;
        send(MAVLINK_MSG_ID_HEARTBEAT, heartbeat);
        ASSERT_TRUE(run_until([&] { return gcs.count(MAVLINK_MSG_ID_HEARTBEAT) > 0; }, 5 * SECOND));
    }

    // Sets parameters as the ground station does and waits until each is answered with
    // its new value.
    void set_params(const std::map<std::string, float> &values)
    {
        for (const auto &v : values) {
            mavlink_param_set_t set{};
            set.target_system = VEHICLE_SYSID;
            set.target_component = 1;
            memcpy(set.param_id, v.first.c_str(), strnlen(v.first.c_str(), sizeof(set.param_id)));
            set.param_value = v.second;
            send(MAVLINK_MSG_ID_PARAM_SET, set);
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

    void command_long(uint16_t command, float param1, float param5 = 0.0f)
    {
        mavlink_command_long_t c{};
        c.target_system = VEHICLE_SYSID;
        c.target_component = 1;
        c.command = command;
        c.param1 = param1;
        c.param5 = param5;
        send(MAVLINK_MSG_ID_COMMAND_LONG, c);
    }

    // The texts the vehicle sent so far, the parts of a long one joined.
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        uint16_t last_id = 0;
        for (const mavlink_statustext_t &t : gcs.all<mavlink_statustext_t>(MAVLINK_MSG_ID_STATUSTEXT)) {
            if (t.id != 0 && t.id == last_id && t.chunk_seq > 0) {
                out.back() += text_of(t);
            } else {
                out.push_back(text_of(t));
            }
            last_id = t.id;
        }
        return out;
    }
    bool sent_text(const std::string &part) const
    {
        for (const std::string &t : texts()) {
            if (t.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    std::unique_ptr<sim::world::World> world;
    sim::board::BoardStateFile state;
    std::unique_ptr<sim::board::Boot> boot;
    std::unique_ptr<sim::board::WorldBoard> attached;
};

}  // namespace standin_ins
