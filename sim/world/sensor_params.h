#pragma once
// The error models of the sensors the device models read, and what each returns.

#include <cstdint>
#include <vector>

#include "sim/world/geodesy.h"
#include "sim/world/math3d.h"

namespace sim::world {

struct ImuParams {
  Vec3 position{0.02, 0.0, 0.0};  // from the centre of mass, body axes, m
  double accel_noise = 0.05;      // m/s^2 rms per sample
  double gyro_noise = 0.002;      // rad/s rms per sample
  Vec3 accel_bias;                // m/s^2 at 25 C
  Vec3 gyro_bias;                 // rad/s at 25 C
  Vec3 accel_scale_error;         // 0.01 reads 1% high
  Vec3 gyro_scale_error;
  Vec3 accel_bias_per_k;          // bias change per kelvin away from 25 C
  Vec3 gyro_bias_per_k;
  double vibration_accel = 3.0;   // m/s^2 amplitude per rotor at full speed
  double vibration_gyro = 0.05;   // rad/s amplitude per rotor at full speed
};

struct ImuSample {
  Vec3 accel;  // specific force, body axes, m/s^2 (-9.80665 on z at rest)
  Vec3 gyro;   // rad/s, body axes
  double temperature_c = 0.0;
};

struct BaroParams {
  Vec3 position;              // body axes, m
  double noise_pa = 1.5;      // rms per sample
  double offset_pa = 0.0;
  double temperature_noise_k = 0.05;
  // A warm board reads max(T - 25 C, 0)^exponent Pa low (T the board's temperature);
  // 0: no such error.
  double warm_error_exponent = 0.0;
};

struct BaroSample {
  double pressure_pa = 0.0;
  double temperature_c = 0.0;
};

// A compass measures soft_iron * (the earth's field in body axes) + offset_nt plus the
// motors' interference and its noise.
struct CompassParams {
  Vec3 offset_nt;                 // hard-iron offset, body axes
  double noise_nt = 40.0;         // rms per sample
  Vec3 interference_nt_per_a;     // body-axes field per amp of motor current
  Mat3 soft_iron = Mat3::diagonal(1.0, 1.0, 1.0);
  // Rotor i adds entry i times that rotor's own current (rotors without an entry add nothing).
  std::vector<Vec3> interference_nt_per_rotor_a{};
};

struct GpsParams {
  Vec3 antenna{0.0, 0.0, -0.10};  // body axes, m
  double latency_s = 0.12;        // age of the solution when it is reported
  double horizontal_error_m = 0.4;  // rms of the slowly wandering position error
  double vertical_error_m = 0.7;
  double error_time_s = 30.0;       // correlation time of that error
  double velocity_noise_mps = 0.05;
  int satellites = 14;
  double hdop = 0.7;
  double horizontal_accuracy_m = 0.8;  // what the receiver reports
  double vertical_accuracy_m = 1.3;
  double speed_accuracy_mps = 0.2;
};

struct GpsFix {
  bool has_fix = false;     // false: no fix at all (lost)
  int satellites = 0;
  double hdop = 99.99;
  Geodetic position;        // antenna position
  Vec3 velocity_ned;        // m/s
  double horizontal_accuracy_m = 0.0;
  double vertical_accuracy_m = 0.0;
  double speed_accuracy_mps = 0.0;
  uint64_t measured_us = 0;  // world time the solution describes
};

}  // namespace sim::world
