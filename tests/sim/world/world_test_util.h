#pragma once
// Small helpers shared by the world's tests.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "sim/world/world.h"

namespace sim::world {

inline std::unique_ptr<World> make_world(const WorldOptions& options = WorldOptions{}) {
  std::string error;
  std::unique_ptr<World> w = World::create(options, &error);
  EXPECT_TRUE(w) << error;
  return w;
}

// A quad X whose battery holds its voltage, so thrust depends on throttle alone.
inline VehicleParams steady_quad(const char* frame = "quad-x") {
  VehicleParams v = make_vehicle(*find_frame(frame));
  v.battery.internal_resistance_ohm = 0.0;
  v.battery.capacity_mah = 1e12;
  return v;
}

inline WorldOptions options_with(const VehicleParams& v) {
  WorldOptions o;
  o.vehicle = v;
  return o;
}

// The ESC throttle at which one rotor of the world gives this thrust in the air
// it is in now, inverting the motor's thrust curve.
inline double throttle_for_thrust(const World& w, double thrust_n) {
  const MotorParams& m = w.vehicle().motor;
  const double share = thrust_n / (m.max_thrust_n * w.air().density_kg_m3 / kSeaLevelDensity);
  const double e = m.expo;
  const double speed = (-(1.0 - e) + std::sqrt((1.0 - e) * (1.0 - e) + 4.0 * e * share)) / (2.0 * e);
  return m.start_throttle + (1.0 - m.start_throttle) * speed / w.battery().supply_ratio();
}

inline void set_throttle(World& w, int rotor, double throttle) {
  w.outputs().set_pulse_us(w.vehicle().frame.rotors[rotor].output, 1000.0 + 1000.0 * throttle);
}

inline void set_all_throttles(World& w, double throttle) {
  for (int i = 0; i < w.rotor_count(); ++i) set_throttle(w, i, throttle);
}

inline double weight_n(const World& w) { return w.vehicle().mass_kg * kStandardGravity; }

}  // namespace sim::world
