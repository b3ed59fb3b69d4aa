// The vehicle booted with the DroneCAN node on its CAN port: the vehicle's test rig with
// the bxCAN model on a 1 Mbit/s virtual bus that simulated DroneCAN nodes share, and the
// helpers the DroneCAN peripheral tests use.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "can/manager/can_manager.h"
#include "core/common/expanding_string.h"
#include "platform/mcu/host/bxcan_model.h"
#include "sim/can/bus.h"
#include "sim/can/dronecan_peer.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/flight.h"
#include "tests/vehicle/support/vehicle_board.h"

namespace dronecan_vehicle_test {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

inline sim::can::UniqueId unique_id(uint8_t seed)
{
    sim::can::UniqueId id{};
    for (size_t i = 0; i < id.size(); i++) {
        id[i] = uint8_t(seed * 16 + i);
    }
    return id;
}

// The parameters of a board whose CAN port runs the DroneCAN node, with `more`.
inline std::map<std::string, float> node_params(const std::map<std::string, float> &more = {})
{
    std::map<std::string, float> p = {{"CAN_P1_DRIVER", 1}, {"CAN_D1_PROTOCOL", 1}, {"CAN_LOGLEVEL", 4}};
    for (const auto &m : more) {
        p[m.first] = m.second;
    }
    return p;
}

// Every status text the ground station heard, one a line, for a failure's message.
inline std::string texts_heard(const Peer &gcs)
{
    std::string out;
    for (const std::string &t : status_texts(gcs)) {
        out += "\n  " + t;
    }
    return out;
}

// What the CAN manager logged.
inline std::string can_log(VehicleBoard &board)
{
    std::string text;
    board.in_loop([&] {
        ExpandingString s;
        NV::can().log_retrieve(s);
        text.assign(s.get_string() != nullptr ? s.get_string() : "", s.get_length());
    });
    return text;
}

// The board's CAN port on a 1 Mbit/s virtual bus for as long as it lives.
struct CanBusOf {
    explicit CanBusOf(VehicleBoard &board) : bus(board.boot->simulation().clock(), 1000000)
    {
        mcu::host::bxcan_attach(&bus);
    }
    ~CanBusOf() { mcu::host::bxcan_attach(nullptr); }
    CanBusOf(const CanBusOf &) = delete;
    CanBusOf &operator=(const CanBusOf &) = delete;

    sim::can::Bus bus;
};

// A flight of the vehicle (see Flight) with DroneCAN nodes on its CAN bus.
struct DroneCanFlight {
    explicit DroneCanFlight(const std::string &folder, const VehicleBoardOptions &options = {})
        : flight(folder, options), can(flight.board)
    {
    }

    Flight flight;
    CanBusOf can;
};

struct DroneCanVehicle {
    explicit DroneCanVehicle(const std::string &folder, const VehicleBoardOptions &options = {})
        : board(folder, options), can(board), bus(can.bus)
    {
        board.peer_heartbeats = true;
    }

    void start() { board.start(); }

    std::string can_log() { return dronecan_vehicle_test::can_log(board); }

    // The status texts the ground station got, a text sent in parts joined.
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (const mavlink_statustext_t &t : board.gcs.all<mavlink_statustext_t>(MAVLINK_MSG_ID_STATUSTEXT)) {
            out.emplace_back(t.text, strnlen(t.text, sizeof(t.text)));
        }
        return out;
    }
    size_t count_texts(const std::string &text) const
    {
        size_t n = 0;
        for (const std::string &t : texts()) {
            n += t == text ? 1 : 0;
        }
        return n;
    }
    size_t count_texts_starting(const std::string &start) const
    {
        size_t n = 0;
        for (const std::string &t : texts()) {
            n += t.compare(0, start.size(), start) == 0 ? 1 : 0;
        }
        return n;
    }

    VehicleBoard board;
    CanBusOf can;
    sim::can::Bus &bus;
};

}  // namespace dronecan_vehicle_test
