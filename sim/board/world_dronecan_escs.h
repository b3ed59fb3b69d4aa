// DroneCAN ESCs on the virtual CAN bus in place of the PWM ESCs: one node per rotor, ESC i
// (node FIRST_NODE_ID + i) driving the rotor wired to output i, which the output probes
// no longer feed. A raw command of 0..8191 is a pulse of 1000..2000 us to the rotor's
// motor; 0 or less stops it. Each ESC reports its rotor's speed, the battery's voltage,
// the rotor's current and a fixed temperature.
#pragma once

#include <memory>
#include <vector>

#include "sim/board/world_board.h"
#include "sim/can/dronecan_devices.h"

namespace sim::board {

class WorldDroneCanEscs {
public:
    static constexpr uint8_t FIRST_NODE_ID = 20;
    static constexpr double ESC_TEMPERATURE_K = 308.15;

    WorldDroneCanEscs(WorldBoard &board, can::Bus &bus);

    can::DroneCanEsc &esc(int i) { return *escs_.at(size_t(i)); }
    int count() const { return int(escs_.size()); }

private:
    can::DroneCanEsc::Measurement measure(int esc);
    void drive(int esc, int16_t command);

    WorldBoard &board_;
    std::vector<std::unique_ptr<can::DroneCanEsc>> escs_;
};

}  // namespace sim::board
