#include "sim/board/world_dronecan_escs.h"

namespace sim::board {

namespace {

constexpr double RAW_FULL_SCALE = 8191;
constexpr double PULSE_MIN_US = 1000;
constexpr double PULSE_SPAN_US = 1000;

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

can::UniqueId esc_unique_id(int esc)
{
    can::UniqueId id{};
    for (size_t i = 0; i < id.size(); i++) {
        id[i] = uint8_t(0xE0 + i);
    }
    id[15] = uint8_t(esc);
    return id;
}

}  // namespace

WorldDroneCanEscs::WorldDroneCanEscs(WorldBoard &board, can::Bus &bus) : board_(board)
{
    world::World &world = board_.world_now();
    for (const auto &rotor : world.vehicle().frame.rotors) {
        board_.probes().attach(rotor.output, outputs::Device::serial);
        world.outputs().clear(rotor.output);
    }
    for (int i = 0; i < world.rotor_count(); i++) {
        escs_.push_back(std::make_unique<can::DroneCanEsc>(
            bus, uint8_t(FIRST_NODE_ID + i), esc_unique_id(i), i, [this](int esc) { return measure(esc); },
            [this](int esc, int16_t command) { drive(esc, command); }));
    }
}

can::DroneCanEsc::Measurement WorldDroneCanEscs::measure(int esc)
{
    const world::World &world = board_.world_now();
    can::DroneCanEsc::Measurement m;
    const int rotor = rotor_on_output(world, esc);
    m.rpm = rotor >= 0 ? world.motor(rotor).rpm() : 0;
    m.voltage = world.battery().voltage();
    m.current_a = rotor >= 0 ? world.rotor_current_a(rotor) : 0;
    m.temperature_k = ESC_TEMPERATURE_K;
    return m;
}

void WorldDroneCanEscs::drive(int esc, int16_t command)
{
    world::World &world = board_.world_now();
    if (command > 0) {
        world.outputs().set_pulse_us(esc, PULSE_MIN_US + PULSE_SPAN_US * command / RAW_FULL_SCALE);
    } else {
        world.outputs().set_pulse_us(esc, PULSE_MIN_US);
    }
}

}  // namespace sim::board
