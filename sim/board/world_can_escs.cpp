/*
 * Helpers for CAN ESCs that act on the world's rotors in place of the board's pins: one takes the
 * rotors' outputs off the PWM probes, the other looks up a rotor by its output number.
 */
#include "sim/board/world_can_escs.h"

namespace sim::board {

void take_rotor_outputs(WorldBoard &board)
{
    world::World &world = board.world_now();
    for (const auto &rotor : world.vehicle().frame.rotors) {
        board.probes().attach(rotor.output, outputs::Device::serial);
        // Cleared after the probe is switched, so no pulse it set earlier stays on the output.
        world.outputs().clear(rotor.output);
    }
}

EscReading read_esc_output(const world::World &world, int output)
{
    EscReading r;
    const auto &rotors = world.vehicle().frame.rotors;
    for (size_t i = 0; i < rotors.size(); i++) {
        if (rotors[i].output == output) {
            r.rpm = world.motor(int(i)).rpm();
            r.current_a = world.rotor_current_a(int(i));
        }
    }
    r.voltage = world.battery().voltage();
    return r;
}

}  // namespace sim::board
