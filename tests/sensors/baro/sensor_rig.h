// The barometers, their temperature calibration, the airspeed interface and the RPM
// sensors on the host board, for tests that boot in a fresh process each. The test body
// runs in the vehicle's setup on the main thread with the parameters loaded, the world
// attached to the board's clock and the bus threads running; it makes the chips it
// needs and starts the libraries. Rig::run then drives main-loop passes at 400 Hz: the
// logger's task (into a log in memory), and at their vehicle rates the barometers'
// update (10 Hz) and accumulate (50 Hz), the temperature calibration (10 Hz) and the
// RPM sensors (40 Hz). The estimator and the GPS are fakes; the ESC telemetry store is
// the real one, which the tests feed through sources of their own.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "io/esc_telem/esc_telem.h"
#include "sensors/airspeed/airspeed.h"
#include "sensors/baro/baro.h"
#include "sensors/baro/temp_calibration.h"
#include "sensors/inertial_sensor/inertial_sensor.h"
#include "sensors/rpm/rpm.h"
#include "sim/world/world.h"
#include "tests/core/logger/log_reader.h"
#include "tests/core/support/test_params.h"

namespace sensor_rig {

constexpr uint64_t MS = 1000;
constexpr uint64_t SECOND = 1000000;
// LOG_BITMASK category of the BARO records, as the vehicle sets it.
constexpr int32_t LOG_BARO_BIT = 128;

// The estimator and the GPS as the barometer front end sees them.
struct FakeEstimator : NV_BaroLinks {
    bool get_origin(Location &out) override
    {
        out = origin;
        return have_origin;
    }
    bool reset_height_datum() override
    {
        datum_resets++;
        return true;
    }
    bool airspeed_vector_true(Vector3f &out) override
    {
        out = airspeed;
        return have_airspeed;
    }
    bool gps_altitude_m(float &out) override
    {
        out = gps_altitude;
        return have_gps;
    }

    bool have_origin = false;
    Location origin;
    uint32_t datum_resets = 0;
    bool have_airspeed = false;
    Vector3f airspeed;
    bool have_gps = false;
    float gps_altitude = 0.0f;
};

extern NV_Baro baro;
extern NV_TempCalibration tcal;
extern NV_RPM rpm;
extern NV_InertialSensor ins;
extern NV_Airspeed airspeed;
extern FakeEstimator estimator;
// The ESC telemetry store, with the RPM sensors' side of it installed.
extern NV_ESC_Telem esc_telem;

// A world whose barometers and board keep still: no temperature rise, the default
// noise.
sim::world::WorldOptions steady_world();

class Rig {
public:
    // Which libraries the passes run.
    bool run_baro = true;
    bool run_tcal = false;
    bool run_rpm = false;

    // Passes for `seconds`; `each_pass` runs at the start of every pass.
    void run(float seconds, const std::function<void()> &each_pass = {});
    // Passes until `done()` or `max_s`; true when done.
    bool run_until(const std::function<bool()> &done, float max_s);

    // The world brought up to the board's clock.
    sim::world::World &world();
    // The operator texts as "severity text", and the console since the boot.
    const std::vector<std::string> &texts() const;
    bool has_text(const std::string &text) const;
    std::string console() const;
    // The log written so far (the logger logs while disarmed).
    logreader::Log log() const;
    std::vector<logreader::Record> records(const std::string &name) const;
};

// How a boot starts: the world, a watchdog reset before it, the folder of the board's
// state (a fresh one unless given, so that a second boot can find the first's).
struct Boot {
    sim::world::WorldOptions world = steady_world();
    bool after_watchdog_reset = false;
    std::string folder;
};

// Boots the board in a fresh process and runs `body`; failures are reported, also when
// the body did not return.
void in_board(const std::function<void(Rig &)> &body, const Boot &boot = Boot());

using test_board::get_param;
using test_board::set_param;
using test_board::stored_param;

}  // namespace sensor_rig
