/*
 * Evolves the changing part of the wind. Each step updates the turbulence, then the gust, which is
 * either waiting for a random start or running through its profile.
 */
#include "sim/world/wind.h"

#include <cmath>

namespace sim::world {

WindSettings WindSettings::from(double speed_mps, double from_deg) {
  WindSettings w;
  const double a = deg_to_rad(from_deg);
  // The minus signs turn "from" into "toward": 10 m/s from 90 degrees gives y = -10, air moving
  // west.
  w.mean_ned = {-speed_mps * std::cos(a), -speed_mps * std::sin(a), 0.0};
  return w;
}

void Wind::step(double dt) {
  const WindSettings& s = settings_;
  if (s.turbulence_mps > 0.0 && s.turbulence_time_s > 0.0) {
    const double decay = std::exp(-dt / s.turbulence_time_s);
    // This factor holds the variance at sigma squared for any dt, as decay^2 + drive^2 = 1.
    const double drive = std::sqrt(1.0 - decay * decay);
    const Vec3 sigma{s.turbulence_mps, s.turbulence_mps, 0.5 * s.turbulence_mps};
    turbulence_ = turbulence_ * decay +
                  Vec3{random_.gaussian(), random_.gaussian(), random_.gaussian()}.scaled(sigma) *
                      drive;
  } else {
    turbulence_ = {};
  }

  gust_now_ = {};
  if (s.gust_mps <= 0.0 || s.gust_duration_s <= 0.0) {
    gust_elapsed_ = -1.0;
    return;
  }
  if (gust_elapsed_ < 0.0) {
    // At 0.05 Hz and a 1 ms step, a gust starts with probability 0.00005.
    if (random_.uniform() >= s.gust_rate_hz * dt) return;
    const double heading = random_.uniform(0.0, 2.0 * kPi);
    gust_direction_ = {std::cos(heading), std::sin(heading), 0.0};
    gust_peak_ = s.gust_mps * random_.uniform(0.5, 1.0);
    gust_elapsed_ = 0.0;
  }
  gust_elapsed_ += dt;
  if (gust_elapsed_ >= s.gust_duration_s) {
    gust_elapsed_ = -1.0;
    return;
  }
  // Zero at both ends and 1 halfway, so the gust causes no jump.
  const double shape = 0.5 * (1.0 - std::cos(2.0 * kPi * gust_elapsed_ / s.gust_duration_s));
  gust_now_ = gust_direction_ * (gust_peak_ * shape);
}

}  // namespace sim::world
