// The vehicle booted for the CAN tests: the bxCAN model on a 1 Mbit/s virtual bus
// with a scripted node, the ground station on serial 0, and helpers to run firmware code
// and send commands.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "can/manager/can_manager.h"
#include "core/common/expanding_string.h"
#include "platform/kernel/kernel.h"
#include "platform/mcu/host/bxcan_model.h"
#include "sim/can/bus.h"
#include "sim/can/scripted_node.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/vehicle_board.h"

namespace can_test {

using namespace vehicle_test;

constexpr uint16_t MAV_CMD_CAN_FORWARD = 32000;

// The board booted on the parameters of an earlier boot, with the bxCAN model on a
// 1 Mbit/s bus that a scripted node shares.
struct CanBoard {
    explicit CanBoard(const std::string &folder)
        : board(folder), bus(board.boot->simulation().clock(), 1000000), node(bus)
    {
        mcu::host::bxcan_attach(&bus);
    }
    ~CanBoard() { mcu::host::bxcan_attach(nullptr); }

    // Booted, with the ground station (type 6) heard from: texts go to channels that are.
    void start()
    {
        board.start();
        board.gcs.send(board.now(), MAVLINK_MSG_ID_HEARTBEAT, heartbeat(6));
        board.run(50 * MS);
    }

    // Runs `body` on a firmware thread and waits for it.
    void on_firmware(std::function<void()> body)
    {
        struct Call {
            std::function<void()> body;
            bool done = false;
        } call{std::move(body)};
        kernel::create_thread_from_heap(nullptr, 16384, "test", 100,
                                        [](void *p) {
                                            Call &c = *static_cast<Call *>(p);
                                            c.body();
                                            c.done = true;
                                        },
                                        &call);
        ASSERT_TRUE(board.run_until([&] { return call.done; }, SECOND));
    }

    MAV_RESULT command(uint16_t command, float param1)
    {
        mavlink_command_long_t c{};
        c.target_system = VEHICLE_SYSID;
        c.target_component = 1;
        c.command = command;
        c.param1 = param1;
        board.gcs.clear();
        board.gcs.send(board.now(), MAVLINK_MSG_ID_COMMAND_LONG, c);
        EXPECT_TRUE(board.run_until([&] { return !acks().empty(); }, SECOND));
        return acks().empty() ? MAV_RESULT(255) : MAV_RESULT(acks().back().result);
    }
    std::vector<mavlink_command_ack_t> acks() const
    {
        return board.gcs.all<mavlink_command_ack_t>(MAVLINK_MSG_ID_COMMAND_ACK);
    }

    // The CAN_FRAME messages the ground station received.
    std::vector<mavlink_can_frame_t> forwarded() const
    {
        return board.gcs.all<mavlink_can_frame_t>(MAVLINK_MSG_ID_CAN_FRAME);
    }

    // One frame from the node, given time to reach the ground station.
    void from_node(uint32_t id, bool extended, std::vector<uint8_t> data)
    {
        sim::can::Frame f;
        f.id = id;
        f.extended = extended;
        f.dlc = uint8_t(data.size());
        memcpy(f.data, data.data(), data.size());
        node.send(f);
        board.run(20 * MS);
    }

    std::string can_log()
    {
        std::string text;
        on_firmware([&] {
            ExpandingString s;
            NV::can().log_retrieve(s);
            text.assign(s.get_string() != nullptr ? s.get_string() : "", s.get_length());
        });
        return text;
    }

    VehicleBoard board;
    sim::can::Bus bus;
    sim::can::ScriptedNode node;
};

// Boots once to store `params`, so that the next boot starts on them.
inline void store_params(const std::string &folder, const std::map<std::string, float> &params)
{
    EXPECT_TRUE(sim::board::testing::in_fresh_process([&] {
        VehicleBoard board(folder);
        board.start();
        board.set_params(params);
        board.run(3 * SECOND);
    }));
}

}  // namespace can_test
