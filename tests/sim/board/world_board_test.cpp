// The world attached to a booted board: what the output driver sends drives the
// vehicle, and the battery shows on the analog inputs.
#include "sim/board/world_board.h"

#include <gtest/gtest.h>

#include <cmath>

#include "board/chibios/board_pin_table.h"
#include "board/hwdef.h"
#include "platform/kernel/host/simulation.h"
#include "platform/kernel/kernel.h"
#include "platform/mcu/timer.h"
#include "board/hal/analog_in.h"
#include "board/hal/rc_output.h"
#include "board/hal/scheduler.h"
#include "board/hal/util.h"
#include "tests/board/chibios/board_boot_support.h"

namespace {

using board_test::BootedBoard;
using board_test::vehicle;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;
using Mode = NV_HAL::RCOutput::output_mode;
using Cause = sim::world::CrashReport::Cause;

// Simulated time is counted in microseconds.
constexpr uint64_t SECOND = 1000000;
constexpr uint8_t MOTORS = 4;

// The vehicle's side: the board's output driver and analog inputs as the vehicle
// runs them, one set of motor commands every loop pass at 400 Hz.
struct Firmware {
    Mode mode = Mode::MODE_PWM_NORMAL;
    uint16_t commands[MOTORS] = {};
    NV_HAL::AnalogSource *battery_input = nullptr;
    NV_HAL::AnalogSource *current_input = nullptr;
    // Volts at the analog pins, not at the pack. They stay here after the last loop pass so that
    // fly() can scale them and compare them with the simulated battery.
    float battery_input_volts = 0.0f;
    float current_input_volts = 0.0f;

    // Reads mode once, so the case must have stored it before the board runs.
    void setup()
    {
        battery_input = hal.analogin->channel(board_pins::BATT_VOLTAGE_PIN);
        current_input = hal.analogin->channel(board_pins::BATT_CURRENT_PIN);
        hal.rcout->init();
        hal.rcout->set_esc_scaling(1000, 2000);
        for (uint8_t i = 0; i < MOTORS; i++) {
            hal.rcout->enable_ch(i);
        }
        // The mask 0x0F has bits 0 to 3 set, one for each of the four motors.
        hal.rcout->set_output_mode(0x0F, mode);
        hal.rcout->force_safety_off();
        hal.util->set_soft_armed(true);
    }

    void loop()
    {
        // The writes between cork() and push() go out as one set, so the motors do not get a mix
        // of old and new commands.
        hal.rcout->cork();
        for (uint8_t i = 0; i < MOTORS; i++) {
            hal.rcout->write(i, commands[i]);
        }
        hal.rcout->push();
        battery_input_volts = battery_input->voltage_average();
        current_input_volts = current_input->voltage_average();
        // 2500 us per pass gives the 400 passes per second.
        hal.scheduler->delay_microseconds(2500);
    }
};
// Global because the vehicle hooks in fly() capture nothing. Each case runs in a forked child with
// its own copy, so nothing carries over from one case to the next.
Firmware firmware;

struct Case {
    const char *name;
    Mode mode;
    uint16_t commands[MOTORS];
    enum { rests, lifts, tips } outcome;
};

// Boots a board with the case's mode and commands, flies it for three simulated seconds and checks
// the outcome. It has to run in a child process; failures recorded here reach the parent through
// the child's exit status.
void fly(const Case &c)
{
    firmware.mode = c.mode;
    std::copy(c.commands, c.commands + MOTORS, firmware.commands);
    vehicle.on_setup = [] { firmware.setup(); };
    vehicle.on_loop = [](uint32_t) { firmware.loop(); };

    TempDir dir;
    BootedBoard board(dir.path());
    sim::world::World world;
    sim::board::WorldBoard attached(world, board.boot->simulation());
    // Both reference values are taken before any time runs, while the vehicle still stands on the
    // ground with no load on the pack.
    const double rest_z = world.state().position_ned.z;
    const double rest_volts = world.battery().voltage();
    ASSERT_TRUE(board.boot->run_for(3 * SECOND));

    const sim::world::World &now = attached.world_now();
    EXPECT_EQ(now.time_us(), board.boot->simulation().now()) << "the world keeps up with the clock";
    switch (c.outcome) {
    case Case::rests:
        EXPECT_TRUE(now.resting());
        EXPECT_FALSE(now.crash().crashed());
        // Compared exactly: a vehicle at rest must not drift even by a rounding error.
        EXPECT_EQ(now.state().position_ned.z, rest_z);
        for (int i = 0; i < now.rotor_count(); i++) {
            EXPECT_EQ(now.motor(i).speed(), 0.0) << "rotor " << i;
        }
        break;
    case Case::lifts:
        EXPECT_FALSE(now.crash().crashed());
        // In north-east-down coordinates z shrinks with height, so this asks for a climb of more
        // than 5 m.
        EXPECT_LT(now.state().position_ned.z, rest_z - 5.0) << "climbs";
        EXPECT_LT(now.state().attitude.tilt(), 0.1) << "level: all four motors pull alike";
        EXPECT_GT(now.battery().current_a(), 10.0);
        EXPECT_LT(now.battery().voltage(), rest_volts - 0.2) << "the pack sags under load";
        break;
    case Case::tips:
        EXPECT_EQ(now.crash().cause, Cause::TippedOver);
        break;
    }
    // What the firmware measures on its analog inputs follows the pack (within the
    // 10 ms averaging and one count of the converter).
    EXPECT_NEAR(double(firmware.battery_input_volts * hwdef::BATTERY_VOLT_MULT), now.battery().voltage(), 0.1);
    EXPECT_NEAR(double(firmware.current_input_volts * hwdef::BATTERY_AMP_PER_VOLT), now.battery().current_a(), 0.5);
}

TEST(WorldBoard, MotorOutputsDriveTheVehicle)
{
    // With the scaling of 1000 to 2000 us set in setup(), 1000 means no thrust and 1900 means
    // (1900 - 1000) / 1000 = 0.9 of the range. The DShot case sends the same commands, so it must
    // give the same outcome as PWM.
    const Case cases[] = {
        {"PWM at the bottom of the range", Mode::MODE_PWM_NORMAL, {1000, 1000, 1000, 1000}, Case::rests},
        {"PWM high on every motor", Mode::MODE_PWM_NORMAL, {1900, 1900, 1900, 1900}, Case::lifts},
        {"DShot high on every motor", Mode::MODE_PWM_DSHOT600, {1900, 1900, 1900, 1900}, Case::lifts},
        {"one motor alone", Mode::MODE_PWM_NORMAL, {2000, 1000, 1000, 1000}, Case::tips},
    };
    for (const Case &c : cases) {
        // Capturing by reference works across the fork because the child has a copy of the
        // parent's memory at the same addresses. A failed case does not stop the ones after it.
        EXPECT_TRUE(in_fresh_process([&] { fly(c); })) << c.name;
    }
}

// Links the test body to the simulated main function, which is started with a null argument. It
// must be set before the simulation runs.
sim::world::World *signal_world = nullptr;
uint64_t world_time_at_change = 0;

// At 15.5 ms, between two refreshes of the world: output 1 (timer 1 channel 3) starts
// sending 1900 us pulses.
void start_output_one_at_15500_us(void *)
{
    kernel::sleep(15500);
    mcu::PwmConfig config{};
    config.input_clock_hz = 168000000;
    config.counter_hz = 1000000;
    // 2500 counts at 1 MHz last 2.5 ms, which is the 400 Hz the test later expects from the probe.
    config.period = 2500;
    // Channels are indexed from 0, so index 2 is channel 3.
    config.channels[2] = mcu::ChannelOutput::active_high;
    mcu::pwm_start(1, config);
    mcu::pwm_enable_channel(1, 2, 1900);
    world_time_at_change = signal_world->time_us();
    for (;;) {
        kernel::sleep(kernel::kLongestWait);
    }
}

// The world is brought up to the instant an output changes, so the old signal acts
// until then and the new one from then on, not from the last periodic refresh.
TEST(WorldBoard, ASignalChangeTakesEffectAtItsInstant)
{
    EXPECT_TRUE(in_fresh_process([] {
        sim::world::World world;
        signal_world = &world;
        kernel::host::Simulation simulation;
        simulation.start(start_output_one_at_15500_us, nullptr);
        sim::board::WorldBoard attached(world, simulation);
        // Ends 4.5 ms after the change, longer than one 2.5 ms period of the new signal.
        simulation.run_for(20000);
        EXPECT_EQ(world_time_at_change, 15000u) << "the last whole step before the change";
        EXPECT_DOUBLE_EQ(world.outputs().signal(0).pulse_us, 1900.0);
        EXPECT_DOUBLE_EQ(attached.probes().pulse(0).frequency_hz, 400.0);
    }));
}

// The voltage divider is 11 to 1 (16.5 V reads 1.5 V) and the current sense gives 1 V per 40 A (20
// A reads 0.5 V). A 50 V pack would give about 4.5 V and is held at 3.3 V. NaN has its own check
// because it fails every comparison, so a simple clamp could let it through.
TEST(WorldBoard, BatterySenseScalesAndLimits)
{
    EXPECT_FLOAT_EQ(sim::board::battery_voltage_sense_volts(16.5), 1.5f);
    EXPECT_FLOAT_EQ(sim::board::battery_current_sense_volts(20.0), 0.5f);
    EXPECT_FLOAT_EQ(sim::board::battery_voltage_sense_volts(50.0), 3.3f) << "held at the converter's top";
    EXPECT_FLOAT_EQ(sim::board::battery_current_sense_volts(-2.0), 0.0f);
    EXPECT_FLOAT_EQ(sim::board::battery_current_sense_volts(NAN), 0.0f);
}

}  // namespace
