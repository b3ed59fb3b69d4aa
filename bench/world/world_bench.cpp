// Speed of the world alone: simulated seconds per wall-clock second while a quad
// hovers in gusty wind under a small stabiliser, with its sensors sampled at
// typical rates (two IMUs at 1 kHz, baro 50 Hz, compass 100 Hz, GPS 10 Hz).

#include <chrono>
#include <cmath>
#include <cstdio>

#include "sim/world/world.h"

namespace {

using namespace sim::world;

// Thrust per rotor (N) to ESC throttle, inverting the world's motor curve.
double throttle_for(const World& w, double thrust) {
  const MotorParams& m = w.vehicle().motor;
  const double share = thrust / (m.max_thrust_n * w.air().density_kg_m3 / kSeaLevelDensity);
  const double e = m.expo;
  const double s = share <= 0.0 ? 0.0
                                : (-(1 - e) + std::sqrt((1 - e) * (1 - e) + 4 * e * share)) / (2 * e);
  const double t = m.start_throttle + (1 - m.start_throttle) * s / w.battery().supply_ratio();
  return t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
}

// Holds the quad level at 10 m with proportional-derivative loops on truth.
void stabilise(World& w) {
  const BodyState& s = w.state();
  const Vec3 rates = s.rates_body;
  const Vec3 torque{-2.0 * s.attitude.roll() - 0.3 * rates.x, -2.0 * s.attitude.pitch() - 0.3 * rates.y,
                    -0.2 * rates.z};
  const double weight = w.vehicle().mass_kg * kStandardGravity;
  const double lift = weight + 3.0 * (s.position_ned.z + 10.0) + 2.0 * s.velocity_ned.z;
  const auto& rotors = w.vehicle().frame.rotors;
  const double n = static_cast<double>(rotors.size());
  double sxx = 0.0, syy = 0.0;
  for (const RotorGeometry& r : rotors) {
    sxx += r.position.x * r.position.x;
    syy += r.position.y * r.position.y;
  }
  const double k = w.vehicle().motor.torque_per_thrust_m;
  for (const RotorGeometry& r : rotors) {
    const double spin = r.spin == Spin::CounterClockwise ? 1.0 : -1.0;
    const double thrust = lift / n - torque.x * r.position.y / syy + torque.y * r.position.x / sxx +
                          torque.z * spin / (n * k);
    w.outputs().set_pulse_us(r.output, 1000.0 + 1000.0 * throttle_for(w, thrust));
  }
}

double run(double sim_seconds, bool fly) {
  World w;
  WindSettings wind = WindSettings::from(5.0, 270.0);
  wind.turbulence_mps = 1.0;
  wind.gust_mps = 3.0;
  w.set_wind(wind);
  double sink = 0.0;  // keeps the samples alive
  const auto start = std::chrono::steady_clock::now();
  const uint64_t steps = static_cast<uint64_t>(sim_seconds * 1e6 / w.step_us());
  for (uint64_t i = 0; i < steps; ++i) {
    if (fly && i % 4 == 0) stabilise(w);  // a 250 Hz control loop
    w.step();
    const uint64_t t = w.time_us();
    sink += w.imu(0, t).accel.z + w.imu(1, t).gyro.x;
    if (i % 20 == 0) sink += w.baro(0).pressure_pa + w.baro(1).pressure_pa;
    if (i % 10 == 0) {
      Vec3 field;
      if (w.compass(0, field)) sink += field.x;
    }
    if (i % 100 == 0) sink += w.gps(t).position.lat_deg;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (fly && (w.crash().crashed() || std::fabs(w.state().position_ned.z + 10.0) > 3.0))
    std::printf("warning: the benchmark flight did not hold its hover (z %.2f m)\n",
                w.state().position_ned.z);
  if (sink == 12345.678) std::printf(" ");
  return sim_seconds / wall;
}

}  // namespace

int main() {
  constexpr double kTarget = 200.0;
  const double flying = run(600.0, true);
  const double resting = run(600.0, false);
  std::printf("world: %.0fx real time hovering in gusty wind, %.0fx resting on the ground "
              "(target %.0fx)%s\n",
              flying, resting, kTarget, flying < kTarget || resting < kTarget ? " BELOW TARGET" : "");
  return 0;
}
