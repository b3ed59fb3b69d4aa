// The closed loop on the host board, booted with the simulated world: the board's IMU
// and compass chips and a u-blox receiver on serial 3 measure the world, and the rig plays
// the vehicle until it exists. It starts the sensor front ends, the attitude reference
// with its view and navigation cache, the quad's matrix mixer and the attitude and
// position controllers with the navigators under their parameter groups (INS, COMPASS_,
// GPS, AHRS_, MOT_, ATC_, PSC, WPNAV_, LOIT_, CIRCLE_, WVANE_, ANGLE_MAX), and runs the
// vehicle's main loop on the IMU's samples: every 2.5 ms the inertial update, the time
// step handed to the motors and controllers with the rate controller, the motor output,
// the reference and navigation cache, then the test's "mode"; at 10 Hz the CTRL and PSC
// records.
//
// The estimate comes from the direction-cosine estimator on the sensors, or, for the tight
// bounds, from a truth source: the Kalman filter's scripted stand-in reports the world's
// attitude, position and velocity, so the controllers read the truth through the same
// view and navigation cache.
//
// Each flight boots the board in a fresh process (the mixer and controllers are
// singletons) and runs its body on the main thread, in the vehicle's first loop pass.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "control/attitude/attitude_control_multi.h"
#include "control/motors/motors_matrix.h"
#include "control/position/pos_control.h"
#include "control/weathervane/weathervane.h"
#include "control/wpnav/circle.h"
#include "control/wpnav/loiter.h"
#include "control/wpnav/wpnav.h"
#include "estimation/ahrs/ahrs.h"
#include "estimation/ahrs/ahrs_view.h"
#include "estimation/inertial_nav/inertial_nav.h"
#include "sim/world/world.h"
#include "tests/control/support/world_vehicle.h"
#include "tests/core/logger/log_reader.h"

namespace flight_test {

constexpr uint32_t PASS_US = 2500;
constexpr uint64_t SECOND = 1000000;

using Spool = NV_Motors::DesiredSpoolState;
// Parameters set and stored as the libraries start.
using Params = world_vehicle::Params;

enum class Estimate {
    TRUTH,      // the world's truth behind the reference
    ESTIMATOR,  // the direction-cosine estimator on the sensors
};

struct Options {
    Estimate estimate = Estimate::TRUTH;
    Params params;
    // The board's flash is kept here when set, and with `card` the card image, which the
    // test formats; otherwise the board starts afresh and logs into memory.
    std::string folder;
    bool card = false;
    // With the truth: the Kalman filter's origin on the globe, where the world's start
    // lies, so that the estimator gives the vehicle's position on the globe.
    bool origin_set = false;
    Location origin;
    // BRD_ALT_CONFIG 1: the external I2C bus (bus 1) on its pins, for the models a test
    // puts there once the board has booted.
    bool external_i2c = false;
};

struct Rig {
    NV_MotorsMatrix &motors;
    SK_AttitudeControl_Multi &attitude;
    SK_PosControl &position;
    NV_AHRS &ahrs;
    NV_AHRS_View &view;
    NV_InertialNav &inav;
    // The navigators under WPNAV_, LOIT_ and CIRCLE_, and the weathervane under WVANE_.
    SK_WPNav &wpnav;
    SK_Loiter &loiter;
    SK_Circle &circle;
    SK_WeatherVane &weathervane;

    // The test's flight mode: runs in every pass after the reference and navigation cache.
    std::function<void()> mode;

    void arm();
    void disarm();
    // Main-loop passes, each on the next IMU sample (400 Hz).
    void passes(uint32_t n);
    void run_ms(uint32_t ms) { passes(ms * 1000 / PASS_US); }
    // Passes until `done()` or `max_ms`; true when done.
    bool run_until(const std::function<bool()> &done, uint32_t max_ms);

    // Arms and climbs to `height_m` with the vertical cascade holding the start's
    // position, the controllers level and heading north, until the reference shows
    // the height and the climb has settled.
    void take_off(float height_m);

    // The world brought up to the present instant.
    sim::world::World &world();
    // The world's attitude (deg), rates (deg/s), position (m north-east-up from home)
    // and velocity (m/s north-east-up).
    sim::world::Vec3 euler_deg();
    sim::world::Vec3 rates_degs();
    // The attitude controller's body-rate demand, deg/s.
    sim::world::Vec3 rate_target_degs() const;
    sim::world::Vec3 position_neu();
    sim::world::Vec3 velocity_neu();

    // The internal-error mask so far.
    static uint32_t internal_errors();
    static void set(const char *name, float value);
    static float get(const char *name);
    // The log so far: from memory, or the newest log on the card as far as the board
    // has written it out.
    logreader::Log log() const;
};

// Boots the board in a fresh process with the world and runs `body` once the vehicle's
// libraries have started with the options' parameters.
void on_board(const Options &options, const std::function<void(Rig &)> &body);

}  // namespace flight_test
