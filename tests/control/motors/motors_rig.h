// The motor mixers on the host board, booted with the simulated world. The rig plays the
// vehicle until the vehicle exists: it constructs the mixer of FRAME_CLASS with the loop
// rate, loads its parameters, initialises it with the frame, sets the output rate to
// RC_SPEED and the pulse range, and then, every 2.5 ms, gives it the test's demands,
// spool state and interlock and runs the output between the servo library's pass steps.
// The output probes hand what the eight outputs send to the world's ESCs and servos; the
// motors of frames with more than eight are handed to the world's inputs directly from
// their output channels. Around the mixer: the servo outputs, relays, parachute, landing
// gear, battery monitor (reading the world's pack on the board's analog inputs), a logger
// writing to memory and the barometers' air density ratio as the test sets it.
//
// Every test boots the board in a fresh process (the mixer and the landing gear are
// singletons) and runs its body on the main thread, in the vehicle's first loop pass.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/landing_gear/landing_gear.h"
#include "control/motors/motors_matrix.h"
#include "control/motors/motors_multiraviri.h"
#include "control/parachute/parachute.h"
#include "io/relay/relay.h"
#include "sensors/battery/battery_monitor.h"
#include "sim/outputs/output_probes.h"
#include "sim/world/world.h"
#include "tests/control/support/world_vehicle.h"
#include "tests/core/logger/log_reader.h"

namespace motors_test {

constexpr uint32_t PASS_US = 2500;
constexpr float PASS_S = 0.0025f;
constexpr uint64_t SECOND = 1000000;

using Spool = NV_Motors::DesiredSpoolState;
using State = NV_Motors::SpoolState;

// Parameters set and stored after the load and before the libraries start.
using Params = world_vehicle::Params;

struct Options {
    // The world's frame by name; by default the one of FRAME_CLASS and FRAME_TYPE among
    // the parameters (a quad X when the world has none such).
    std::string frame;
    std::optional<sim::world::VehicleParams> vehicle;  // in place of the frame
    std::string folder;                             // the board's flash kept here when set
};

// The demands of the attitude controller and the flight mode.
struct Demand {
    float roll = 0.0f;
    float pitch = 0.0f;
    float yaw = 0.0f;
    float throttle = 0.0f;
};

struct Rig {
    NV_MotorsMultiraviri &motors;
    // The matrix mixer when FRAME_CLASS builds one, else null.
    NV_MotorsMatrix *matrix;
    NV_Parachute &parachute;
    NV_LandingGear &landing_gear;
    NV_Relay &relay;
    NV_BattMonitor &battery;
    sim::outputs::OutputProbes &probes;

    Demand demand;
    Spool spool = Spool::SHUT_DOWN;
    // The pilot's interlock switch; the interlock also needs the motors armed.
    bool interlock_switch = true;
    // Runs in every pass before the motors' output, with the pass number from 0.
    std::function<void(uint32_t)> each_pass;
    // Runs in place of the motors' output (the motor test), when set.
    std::function<void()> instead_of_output;

    // Arms and disarms as the vehicle does: the board's soft-armed state and the motors.
    void arm();
    void disarm();
    // Main-loop passes at 400 Hz.
    void passes(uint32_t n);
    void run_ms(uint32_t ms) { passes(ms * 1000 / PASS_US); }
    // Passes until `done()` or `max_ms`; true when done.
    bool run_until(const std::function<bool()> &done, uint32_t max_ms);

    // The world brought up to the present instant.
    sim::world::World &world();
    // The pulse width output `output` (0-7) sends now, 0 when none.
    double pulse(int output) const { return probes.pulse(output).width_us; }
    // The barometers' air density ratio the motors read.
    static void set_air_density_ratio(float ratio);

    static void set(const char *name, float value);
    static float get(const char *name);
    logreader::Log log() const;
};

// Status texts sent since the libraries started, as "severity text".
std::vector<std::string> &texts();

// Boots the board in a fresh process with the world and runs `body` once the motors and
// the libraries around them have started with `params`.
void on_board(const Params &params, const std::function<void(Rig &)> &body, const Options &options = {});

// The world's frame for a frame class and type.
std::string world_frame(int frame_class, int frame_type);

}  // namespace motors_test
