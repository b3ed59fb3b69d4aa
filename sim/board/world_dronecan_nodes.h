// DroneCAN sensor and input nodes measuring the world: a GNSS receiver reporting the
// world's GPS solution (with its latency and faults), a battery reporting the world's
// pack and an RC receiver sending what the world's transmitter holds (nothing while the
// radio is lost), and a sensor node with the world's compass, barometer and the height
// of the ground below.
#pragma once

#include <stdint.h>

#include "sim/board/world_board.h"
#include "sim/board/world_gnss.h"
#include "sim/can/dronecan_sensor_nodes.h"

namespace sim::board {

class WorldDroneCanGnss {
public:
    static constexpr uint8_t DEFAULT_NODE_ID = 125;

    explicit WorldDroneCanGnss(can::Bus &bus, uint8_t node_id = DEFAULT_NODE_ID);

    can::DroneCanGnss &node() { return node_; }

private:
    can::DroneCanGnss::Solution measure(uint64_t now_us);

    WorldGnssTruth truth_;
    can::DroneCanGnss node_;
};

class WorldDroneCanBattery {
public:
    static constexpr uint8_t DEFAULT_NODE_ID = 40;
    static constexpr double TEMPERATURE_K = 303.15;
    static constexpr double CELL_NOMINAL_V = 3.7;

    WorldDroneCanBattery(WorldBoard &board, can::Bus &bus, uint8_t node_id = DEFAULT_NODE_ID, uint8_t battery_id = 0);

    can::DroneCanBattery &node() { return node_; }

private:
    can::DroneCanBattery::Reading measure();

    WorldBoard &board_;
    can::DroneCanBattery node_;
};

class WorldDroneCanRc {
public:
    static constexpr uint8_t DEFAULT_NODE_ID = 60;
    static constexpr int CHANNELS = 16;

    WorldDroneCanRc(WorldBoard &board, can::Bus &bus, uint8_t node_id = DEFAULT_NODE_ID);

    can::DroneCanRcReceiver &node() { return node_; }

private:
    std::vector<uint16_t> channels();

    WorldBoard &board_;
    can::DroneCanRcReceiver node_;
};

class WorldDroneCanSensors {
public:
    static constexpr uint8_t DEFAULT_NODE_ID = 50;
    static constexpr double NT_PER_GAUSS = 100000;

    WorldDroneCanSensors(WorldBoard &board, can::Bus &bus, uint8_t node_id = DEFAULT_NODE_ID, uint8_t range_id = 1);

    can::DroneCanSensorNode &node() { return node_; }

private:
    can::DroneCanSensorNode::Sources sources();

    WorldBoard &board_;
    can::DroneCanSensorNode node_;
};

}  // namespace sim::board
