/*
 * Ties the world to the board's clock, timers and analog pads. A timer event first reaches
 * AdvanceFirst, which steps the world to the present, and then the probes, which change what the
 * outputs send. The driver's refresh hook puts the battery's sense volts on the pads, and
 * world_now() gives readers a world brought up to the clock.
 */
#include "sim/board/world_board.h"

#include "board/chibios/board_pin_table.h"
#include "board/hwdef.h"
#include "platform/kernel/host/simulation.h"
#include "platform/mcu/host/gpio_model.h"

namespace sim::board {

namespace {

float within_converter(double volts)
{
    // Written as a negation so that NaN, for which volts > 0 is false, also gives 0 V.
    if (!(volts > 0.0)) {
        return 0.0f;
    }
    return volts < double(mcu::host::kSupplyVolts) ? float(volts) : mcu::host::kSupplyVolts;
}

}  // namespace

float battery_voltage_sense_volts(double battery_volts)
{
    return within_converter(battery_volts / double(hwdef::BATTERY_VOLT_MULT));
}

float battery_current_sense_volts(double battery_amps)
{
    return within_converter(battery_amps / double(hwdef::BATTERY_AMP_PER_VOLT));
}

WorldBoard::AdvanceFirst::AdvanceFirst(kernel::host::Simulation &simulation) : simulation_(simulation)
{
    mcu::host::add_timer_observer(this);
}

WorldBoard::AdvanceFirst::~AdvanceFirst()
{
    mcu::host::remove_timer_observer(this);
}

void WorldBoard::AdvanceFirst::timer_changed(uint8_t, const mcu::host::TimerState &)
{
    advance_world(simulation_.now());
}

void WorldBoard::AdvanceFirst::timer_update_event(uint8_t, const mcu::host::TimerState &)
{
    advance_world(simulation_.now());
}

void WorldBoard::AdvanceFirst::burst_sent(const mcu::host::BurstRecord &)
{
    advance_world(simulation_.now());
}

// Members are built in declaration order, so advance_first_ registers as a timer observer before
// probes_ is built; swapping them in the class could let a probe change a signal before the world
// is advanced.
WorldBoard::WorldBoard(world::World &world, kernel::host::Simulation &simulation)
    : world_(world), simulation_(simulation), driver_(world), advance_first_(simulation), probes_(&world.outputs()),
      rc_receiver_(world, board_pins::RCIN_LINE)
{
    // Set before attach(), which calls the hook once, so the pads carry the battery's values from
    // the start.
    driver_.set_refresh_hook(set_battery_pads, nullptr);
    driver_.attach(simulation);
    attach_board_sensors(sensors_);
}

world::World &WorldBoard::world_now()
{
    advance_world(simulation_.now());
    return world_;
}

// The pack's terminal voltage and the whole current through the board's sensor.
void WorldBoard::set_battery_pads(world::World &world, void *)
{
    const world::Battery &battery = world.battery();
    mcu::host::pin_set_voltage(hwdef::LINE_BATT_VOLTAGE, battery_voltage_sense_volts(battery.voltage()));
    mcu::host::pin_set_voltage(hwdef::LINE_BATT_CURRENT, battery_current_sense_volts(battery.current_a()));
}

}  // namespace sim::board
