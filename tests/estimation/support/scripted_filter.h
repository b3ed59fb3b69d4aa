// What a test wants the Kalman filter's lanes to report, put into the real filter before
// every pass: the states of each lane (attitude, biases, velocity, position) and the
// results of the control and fusion steps (alignment, aiding, time-outs, health). The
// filter then runs its own step from there, so the reference and everything behind it
// read the scripted values through the filter's own getters.
#pragma once

#include <stdint.h>

#include "core/location/location.h"
#include "core/math/quaternion.h"
#include "core/math/vector2.h"
#include "core/math/vector3.h"

class NavEKF3;
class NV_DAL;

namespace ekf_script {

struct Core {
    Quaternion attitude;  // body to NED
    Vector3f gyro_bias;   // rad/s
    Vector3f accel_bias;  // m/s^2
    bool healthy = true;
};

struct Script {
    static constexpr uint8_t MAX_CORES = 2;
    Core cores[MAX_CORES];
    bool tilt_aligned = true;
    bool yaw_aligned = false;
    bool faulted = false;      // a fusion fault in the fault word
    bool horizontal = false;   // aiding with GPS: position, velocity
    bool vertical = true;      // a height reference
    Vector2f pos_ne;           // m from the origin
    float pos_d = 0.0f;        // m
    Vector3f velocity;         // NED, m/s
    // The lanes' origin, taken once set; with horizontal aiding the position on the
    // globe is the origin moved by `pos_ne`, its altitude the origin's less `pos_d`.
    bool origin_set = false;
    Location origin;
    // The lanes' last position resets: times (ms, 0 none) and sizes (m).
    uint32_t pos_ne_reset_ms = 0;
    Vector2f pos_ne_reset;
    uint32_t pos_d_reset_ms = 0;
    float pos_d_reset = 0.0f;
};

// Writes the script into every initialised lane of `ekf`; the lanes then run neither
// their control step nor their velocity, position and height fusion.
void apply(NavEKF3 &ekf, const Script &script);

// A data layer without sensors behind it (no inertial sensor object) takes its frame
// from the test: the time now and both IMUs' deltas over `dt` from rates (rad/s) and
// specific forces (m/s^2, body axes), and a GPS receiver without a fix that has told its
// lag. A loop rate of 0 keeps the filter from starting.
// `time_us` 0 takes the board's time. IMU i is in use while bit i of `in_use` is set (as
// the inertial front end reports a sensor it has dropped); the first one in use is the
// primary. Every lane is short of time in every frame (the slow bits all set).
void feed_frame(NV_DAL &dal, uint16_t loop_rate_hz, uint8_t imus, const Vector3f rates[], const Vector3f accels[],
                uint64_t time_us = 0, uint8_t in_use = 0xFF);

// What a test does before each update of the reference on a data layer without sensors:
// one frame fed (as `feed_frame`) and the script applied.
void before_update(NV_DAL &dal, NavEKF3 &ekf, const Script &script, uint16_t loop_rate_hz, uint8_t imus,
                   const Vector3f rates[], const Vector3f accels[]);

}  // namespace ekf_script
