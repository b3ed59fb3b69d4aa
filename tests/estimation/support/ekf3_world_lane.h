// The world's sensors as the data-layer frames of a filter lane on the booted host board
// (as a replay feeds them): its IMUs summed over each 2.5 ms sample, its GPS receiver at
// 5 Hz with the receiver's lag equal to the world's latency, and its barometer at 20 Hz,
// and, when asked for, a downward rangefinder read every frame and an optical-flow sensor
// whose rates are averaged over 100 ms, while the truth pilot flies the world.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>

#include "core/location/location.h"
#include "estimation/dal/dal_log_structure.h"
#include "core/math/quaternion.h"
#include "core/math/vector3.h"
#include "sim/devices/optical_flow/flow_truth.h"
#include "sim/world/world.h"
#include "tests/estimation/support/ekf3_lane_rig.h"
#include "tests/estimation/support/truth_pilot.h"

namespace ekf3_lane_rig {

// The world's home.
constexpr double HOME_LAT = -41.29;
constexpr double HOME_LON = 174.78;

struct WorldLane {
    struct Options {
        bool sensor_errors = true;  // the world's default errors; false: none at all
        bool gps = true;
        bool baro = true;
        uint8_t compasses = 2;  // the board's and the GPS module's, calibrated
        bool rangefinder = false;  // downward, at the centre of mass
        bool flow = false;         // downward, at the centre of mass
    };

    Lane &lane;
    std::unique_ptr<sim::world::World> world;
    std::unique_ptr<truth_pilot::TruthPilot> pilot;
    bool gps_on = true;       // false: the receiver loses its fix
    Vector3f gps_glitch_ned;  // m, added to the reported position
    uint8_t gps_sats = 0;     // reported instead of the world's count when not 0
    // A compass that has failed reports nothing; a misalignment turns its reading about
    // the body's down axis (rad).
    bool compass_failed[2] = {};
    float compass_misalignment[2] = {};
    float baro_error = 0.0f;  // m, the last barometer height less the truth's

    WorldLane(Lane &l, const Options &options);
    // One 2.5 ms sample: the pilot steers, the world moves and is measured.
    void sample();
    // One frame of every sensor for the lane.
    void frame();
    // Samples and frames until the filter starts.
    bool start();
    // `n` samples with the filter stepping; `each` after every step.
    void fly(uint32_t n, const std::function<void()> &each = {});
    void arm(bool armed);

    Quaternion truth_attitude() const;
    Vector3f truth_velocity() const;
    Vector3f truth_position() const;  // NED from the home ground point
    // A lane's reported place in the world's home frame (NED, m).
    Vector3f lane_position(const NavEKF3_core &core) const;

private:
    void feed_gps();
    void feed_baro();
    void feed_compasses();
    void feed_range();
    void integrate_flow();
    void feed_flow();
    bool gps_enabled_;
    bool rangefinder_;
    bool flow_;
    sim::devices::FlowIntegral flow_integral_;
    uint64_t next_flow_us_ = 0;
    bool baro_enabled_;
    uint64_t t0_us_ = 0;
    uint64_t next_gps_us_ = 0;
    uint64_t next_baro_us_ = 0;
    uint8_t compasses_;
    uint64_t next_compass_us_ = 0;
    uint32_t compass_update_us_[2] = {};
    double ground_pressure_pa_ = 0.0;
    log_RGPI last_gpi_{};
};


}  // namespace ekf3_lane_rig
