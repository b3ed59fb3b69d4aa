// Speed of the world alone: simulated seconds per wall-clock second while a quad
// hovers in gusty wind under the truth pilot, with its sensors sampled at
// typical rates (two IMUs at 1 kHz, baro 50 Hz, compass 100 Hz, GPS 10 Hz).

#include <chrono>
#include <cmath>
#include <cstdio>

#include "sim/world/world.h"
#include "tests/estimation/support/truth_pilot.h"

namespace {

using namespace sim::world;

double run(double sim_seconds, bool fly) {
  World w;
  WindSettings wind = WindSettings::from(5.0, 270.0);
  wind.turbulence_mps = 1.0;
  wind.gust_mps = 3.0;
  w.set_wind(wind);
  // Holds the quad level at 10 m from its truth.
  truth_pilot::TruthPilot pilot(w);
  pilot.targets.height_m = 10.0;
  double sink = 0.0;  // keeps the samples alive
  const auto start = std::chrono::steady_clock::now();
  const uint64_t steps = static_cast<uint64_t>(sim_seconds * 1e6 / w.step_us());
  for (uint64_t i = 0; i < steps; ++i) {
    if (fly && i % 4 == 0) pilot.step();  // a 250 Hz control loop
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
