/*
 * Takes the rotors' outputs off the PWM probes, then puts one set of PiccoloCAN devices on the bus
 * for all rotors and the given number of servos. The devices call back into measure() and drive(),
 * which first bring the world up to the clock.
 */
#include "sim/board/world_piccolo_escs.h"

#include "sim/board/world_can_escs.h"

namespace sim::board {

WorldPiccoloEscs::WorldPiccoloEscs(WorldBoard &board, can::Bus &bus, int servos) : board_(board)
{
    take_rotor_outputs(board_);
    world::World &world = board_.world_now();
    devices_ = std::make_unique<can::PiccoloDevices>(
        bus, world.rotor_count(), servos, [this](int esc) { return measure(esc); },
        [this](int esc, double pulse_us) { drive(esc, pulse_us); });
}

can::PiccoloDevices::EscMeasurement WorldPiccoloEscs::measure(int esc)
{
    const EscReading r = read_esc_output(board_.world_now(), esc);
    can::PiccoloDevices::EscMeasurement m;
    m.rpm = r.rpm;
    m.voltage = r.voltage;
    m.current_a = r.current_a;
    m.esc_temperature_c = ESC_TEMPERATURE_C;
    m.motor_temperature_c = MOTOR_TEMPERATURE_C;
    return m;
}

void WorldPiccoloEscs::drive(int esc, double pulse_us)
{
    world::World &world = board_.world_now();
    // A pulse of 0 or less clears the output instead of setting a pulse of no width.
    if (pulse_us > 0) {
        world.outputs().set_pulse_us(esc, pulse_us);
    } else {
        world.outputs().clear(esc);
    }
}

}  // namespace sim::board
