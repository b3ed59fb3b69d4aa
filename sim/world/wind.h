#pragma once
// Wind: a steady wind, seeded turbulence (first-order Gauss-Markov per axis) and
// occasional seeded gusts with a one-minus-cosine profile.

#include <cstdint>

#include "sim/world/math3d.h"
#include "sim/world/random.h"

namespace sim::world {

struct WindSettings {
  Vec3 mean_ned;                  // air velocity, m/s (a north wind blows south: x < 0)
  double turbulence_mps = 0.0;    // standard deviation per horizontal axis (half vertically)
  double turbulence_time_s = 2.0; // correlation time
  double gust_mps = 0.0;          // peak gust speed; 0 for none
  double gust_rate_hz = 0.05;     // mean gusts per second
  double gust_duration_s = 2.0;

  // A steady wind of this speed blowing from the given direction (degrees, clockwise from north).
  static WindSettings from(double speed_mps, double from_deg);
};

class Wind {
 public:
  explicit Wind(uint64_t seed) : random_(Random::stream(seed, 0x57494E44)) {}

  void set(const WindSettings& settings) { settings_ = settings; }
  const WindSettings& settings() const { return settings_; }
  void step(double dt);
  Vec3 velocity_ned() const { return settings_.mean_ned + turbulence_ + gust_now_; }

 private:
  WindSettings settings_;
  Random random_;
  Vec3 turbulence_;
  Vec3 gust_direction_;
  double gust_peak_ = 0.0;
  double gust_elapsed_ = -1.0;  // negative: no gust running
  Vec3 gust_now_;
};

}  // namespace sim::world
