#include "sim/board/world_piccolo_escs.h"

namespace sim::board {

namespace {

// The rotor wired to output `output`, -1 when none is.
int rotor_on_output(const world::World &world, int output)
{
    const auto &rotors = world.vehicle().frame.rotors;
    for (size_t r = 0; r < rotors.size(); r++) {
        if (rotors[r].output == output) {
            return int(r);
        }
    }
    return -1;
}

}  // namespace

WorldPiccoloEscs::WorldPiccoloEscs(WorldBoard &board, can::Bus &bus, int servos) : board_(board)
{
    world::World &world = board_.world_now();
    for (const auto &rotor : world.vehicle().frame.rotors) {
        board_.probes().attach(rotor.output, outputs::Device::serial);
        world.outputs().clear(rotor.output);
    }
    devices_ = std::make_unique<can::PiccoloDevices>(
        bus, world.rotor_count(), servos, [this](int esc) { return measure(esc); },
        [this](int esc, double pulse_us) { drive(esc, pulse_us); });
}

can::PiccoloDevices::EscMeasurement WorldPiccoloEscs::measure(int esc)
{
    const world::World &world = board_.world_now();
    can::PiccoloDevices::EscMeasurement m;
    const int rotor = rotor_on_output(world, esc);
    m.rpm = rotor >= 0 ? world.motor(rotor).rpm() : 0;
    m.voltage = world.battery().voltage();
    m.current_a = rotor >= 0 ? world.rotor_current_a(rotor) : 0;
    m.esc_temperature_c = ESC_TEMPERATURE_C;
    m.motor_temperature_c = MOTOR_TEMPERATURE_C;
    return m;
}

void WorldPiccoloEscs::drive(int esc, double pulse_us)
{
    world::World &world = board_.world_now();
    if (pulse_us > 0) {
        world.outputs().set_pulse_us(esc, pulse_us);
    } else {
        world.outputs().clear(esc);
    }
}

}  // namespace sim::board
