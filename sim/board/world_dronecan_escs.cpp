/*
 * Takes the rotors' outputs off the PWM probes, then puts one DroneCAN ESC node per rotor on the
 * bus. The nodes call back into measure() and drive(), which bring the world up to the clock
 * before reading a rotor or setting its pulse.
 */
#include "sim/board/world_dronecan_escs.h"

#include "sim/board/world_can_escs.h"

namespace sim::board {

namespace {

constexpr double RAW_FULL_SCALE = 8191;
constexpr double PULSE_MIN_US = 1000;
constexpr double PULSE_SPAN_US = 1000;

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
    take_rotor_outputs(board_);
    for (int i = 0; i < board_.world_now().rotor_count(); i++) {
        // The callbacks hold this, so the object must stay at its address while the nodes live.
        escs_.push_back(std::make_unique<can::DroneCanEsc>(
            bus, uint8_t(FIRST_NODE_ID + i), esc_unique_id(i), i, [this](int esc) { return measure(esc); },
            [this](int esc, int16_t command) { drive(esc, command); }));
    }
}

can::DroneCanEsc::Measurement WorldDroneCanEscs::measure(int esc)
{
    const EscReading r = read_esc_output(board_.world_now(), esc);
    can::DroneCanEsc::Measurement m;
    m.rpm = r.rpm;
    m.voltage = r.voltage;
    m.current_a = r.current_a;
    m.temperature_k = ESC_TEMPERATURE_K;
    return m;
}

void WorldDroneCanEscs::drive(int esc, int16_t command)
{
    world::World &world = board_.world_now();
    if (command > 0) {
        // Command 4096 gives 1000 + 1000 * 4096 / 8191, about 1500 us; the constants are doubles,
        // so no fraction is cut off.
        world.outputs().set_pulse_us(esc, PULSE_MIN_US + PULSE_SPAN_US * command / RAW_FULL_SCALE);
    } else {
        world.outputs().set_pulse_us(esc, PULSE_MIN_US);
    }
}

}  // namespace sim::board
