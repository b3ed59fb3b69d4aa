// The simulated world wired to the host board: the driver that keeps it up to the
// board's clock, the output probes that hand what the eight outputs send to the ESCs
// and servos of the world, the battery's voltage and current on the board's analog
// inputs through the board's battery sense, the board's sensor chips sampling it, and
// the RC receiver on the RC input pin sending what the world's transmitter holds.
//
// A probe changes a signal only after the world has been brought up to that instant,
// so the old signal acts until then. Create it after the boot (on the boot's
// simulation) and let it go before the boot ends.
#pragma once

#include "sim/board/board_sensors.h"
#include "sim/board/rc_receiver.h"
#include "sim/board/world_driver.h"
#include "sim/outputs/output_probes.h"
#include "sim/world/world.h"

namespace kernel::host {
class Simulation;
}

namespace sim::board {

// Input volts at the battery sense for a battery voltage and current, as the
// board's divider and current sensor give them (held within the converter's range).
float battery_voltage_sense_volts(double battery_volts);
float battery_current_sense_volts(double battery_amps);

class WorldBoard {
public:
    WorldBoard(world::World &world, kernel::host::Simulation &simulation);
    WorldBoard(const WorldBoard &) = delete;
    WorldBoard &operator=(const WorldBoard &) = delete;

    outputs::OutputProbes &probes() { return probes_; }
    BoardSensors &sensors() { return sensors_; }
    RcReceiver &rc_receiver() { return rc_receiver_; }
    // The world brought up to the present instant of the clock.
    world::World &world_now();

private:
    // Told of every timer change before the probes are: advances the world.
    class AdvanceFirst : public mcu::host::TimerObserver {
    public:
        explicit AdvanceFirst(kernel::host::Simulation &simulation);
        ~AdvanceFirst();
        void timer_changed(uint8_t timer, const mcu::host::TimerState &state) override;
        void timer_update_event(uint8_t timer, const mcu::host::TimerState &state) override;
        void burst_sent(const mcu::host::BurstRecord &burst) override;

    private:
        kernel::host::Simulation &simulation_;
    };

    static void set_battery_pads(world::World &world, void *arg);

    world::World &world_;
    kernel::host::Simulation &simulation_;
    WorldDriver driver_;
    AdvanceFirst advance_first_;
    outputs::OutputProbes probes_;
    BoardSensors sensors_;
    RcReceiver rc_receiver_;
};

}  // namespace sim::board
