// The vehicle with the DroneCAN node on the CAN port and simulated DroneCAN nodes
// on the bus: a monitor node (id 50) that hears everything and asks the node questions,
// and whatever devices a test adds.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "board/hal/hal.h"
#include "board/hal/util.h"
#include "can/dronecan/dronecan_node.h"
#include "sim/can/dronecan_devices.h"
#include "sim/can/dronecan_peer.h"
#include "tests/can/can_board.h"

namespace dronecan_test {

using namespace can_test;
using sim::can::DroneCanTransfer;
using sim::can::TransferKind;
using sim::can::UniqueId;

constexpr uint8_t OWN_NODE = 10;
constexpr uint8_t MONITOR_NODE = 50;

inline UniqueId unique_id(uint8_t seed)
{
    UniqueId id{};
    for (size_t i = 0; i < id.size(); i++) {
        id[i] = uint8_t(seed * 16 + i);
    }
    return id;
}

// The monitor: it asks what a test wants to know and hears the answers.
class Monitor : public sim::can::DroneCanPeer {
public:
    explicit Monitor(sim::can::Bus &bus) : DroneCanPeer(bus, MONITOR_NODE, dronecan_test::unique_id(5), "sim.monitor") {}
    using DroneCanPeer::request;
};

// The parameters of a board whose CAN port runs the DroneCAN node.
inline std::map<std::string, float> node_params(std::map<std::string, float> more = {})
{
    std::map<std::string, float> p = {{"CAN_P1_DRIVER", 1}, {"CAN_D1_PROTOCOL", 1}, {"CAN_LOGLEVEL", 4}};
    for (const auto &m : more) {
        p[m.first] = m.second;
    }
    return p;
}

struct DroneCanBoard : CanBoard {
    explicit DroneCanBoard(const std::string &folder) : CanBoard(folder), monitor(bus) {}

    NV_DroneCAN_Node &node() { return *NV_DroneCAN_Node::get_node(0); }

    // Runs until the node's thread runs.
    void start()
    {
        CanBoard::start();
        ASSERT_NE(NV_DroneCAN_Node::get_node(0), nullptr);
    }

    std::string prearm()
    {
        std::string result;
        on_firmware([&] {
            char text[60] = {};
            result = node().prearm_check(text, sizeof(text)) ? "" : text;
        });
        return result;
    }

    // The messages of type T from the node heard since `since_us`.
    template <typename T>
    std::vector<std::pair<DroneCanTransfer, T>> broadcasts(uint64_t since_us = 0) const
    {
        std::vector<std::pair<DroneCanTransfer, T>> out;
        for (const auto &m : monitor.heard_messages<T>(OWN_NODE)) {
            if (m.first.time_us >= since_us) {
                out.push_back(m);
            }
        }
        return out;
    }

    // The response of type T to the monitor's last request, waited for up to `max_us`.
    template <typename T>
    bool response(T &out, uint64_t max_us = 200 * MS)
    {
        auto find = [&] {
            for (auto it = monitor.heard().rbegin(); it != monitor.heard().rend(); ++it) {
                if (it->kind == TransferKind::response && it->decode(out)) {
                    return true;
                }
            }
            return false;
        };
        return board.run_until(find, max_us);
    }

    Monitor monitor;
};

}  // namespace dronecan_test
