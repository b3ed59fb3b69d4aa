// PiccoloCAN ESCs on the virtual CAN bus in place of the PWM ESCs: one per rotor, ESC i
// (address i + 1) driving the rotor wired to output i, which the output probes no longer
// feed. Each ESC reports its rotor's speed, the battery's voltage and the rotors' share
// of the current, and fixed temperatures.
#pragma once

#include <memory>

#include "sim/board/world_board.h"
#include "sim/can/piccolo_devices.h"

namespace sim::board {

class WorldPiccoloEscs {
public:
    static constexpr double ESC_TEMPERATURE_C = 35;
    static constexpr double MOTOR_TEMPERATURE_C = 45;

    WorldPiccoloEscs(WorldBoard &board, can::Bus &bus, int servos = 0);

    can::PiccoloDevices &devices() { return *devices_; }

private:
    can::PiccoloDevices::EscMeasurement measure(int esc);
    void drive(int esc, double pulse_us);

    WorldBoard &board_;
    std::unique_ptr<can::PiccoloDevices> devices_;
};

}  // namespace sim::board
