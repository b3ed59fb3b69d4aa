// What CAN ESCs in place of the PWM ESCs share: the rotors' outputs taken off the output
// probes, and what an ESC measures of the rotor on its output.
#pragma once

#include "sim/board/world_board.h"

namespace sim::board {

struct EscReading {
    double rpm = 0;
    double voltage = 0;
    double current_a = 0;
};

// The rotors' outputs no longer drive their motors from the board's pins.
void take_rotor_outputs(WorldBoard &board);
// The rotor wired to `output` (its speed and current, 0 when none is) and the battery.
EscReading read_esc_output(const world::World &world, int output);

}  // namespace sim::board
