/*
 * Turns throttle and supply into a rotor speed, and that speed into thrust and electrical power.
 * step() moves the stored speed toward the target speed while settle() jumps to it. The load
 * methods only read speed and health, so they describe the rotor as it was last set.
 */
#include "sim/world/motor.h"

#include <cmath>

#include "sim/world/atmosphere.h"
#include "sim/world/math3d.h"

namespace sim::world {

double Motor::target_speed(double throttle, double supply_ratio) const {
  if (health_ <= 0.0 || throttle <= p_.start_throttle) return 0.0;
  // With start_throttle 0.05, a throttle of 0.525 gives 0.475 / 0.95 = 0.5; a supply ratio of 0.9
  // then makes the target 0.45.
  const double drive = (throttle - p_.start_throttle) / (1.0 - p_.start_throttle);
  return drive * (supply_ratio > 0.0 ? supply_ratio : 0.0);
}

void Motor::step(double throttle, double supply_ratio, double dt) {
  const double target = target_speed(throttle, supply_ratio);
  if (dt != lag_dt_) {
    // Exact step of the first-order lag, stable for any dt.
    lag_dt_ = dt;
    lag_up_ = 1.0 - std::exp(-dt / p_.spin_up_tau_s);
    lag_down_ = 1.0 - std::exp(-dt / p_.spin_down_tau_s);
  }
  speed_ += (target - speed_) * (target > speed_ ? lag_up_ : lag_down_);
}

void Motor::settle(double throttle, double supply_ratio) {
  speed_ = target_speed(throttle, supply_ratio);
}

void Motor::set_health(double thrust_scale) {
  health_ = thrust_scale < 0.0 ? 0.0 : (thrust_scale > 1.0 ? 1.0 : thrust_scale);
  // A dead motor stops at once instead of coasting down through the lag.
  if (health_ == 0.0) speed_ = 0.0;
}

double Motor::thrust_n(double air_density) const {
  const double shape = (1.0 - p_.expo) * speed_ + p_.expo * speed_ * speed_;
  return p_.max_thrust_n * shape * (air_density / kSeaLevelDensity) * health_;
}

double Motor::electrical_power_w(double air_density) const {
  // Momentum theory: induced power T^1.5 / sqrt(2 rho A).
  const double thrust = thrust_n(air_density);
  // Leaving here also avoids 0 / 0 below when the air density is zero.
  if (thrust <= 0.0) return 0.0;
  const double radius = p_.prop_diameter_m / 2.0;
  const double disc_area = kPi * radius * radius;
  return thrust * std::sqrt(thrust / (2.0 * air_density * disc_area)) / p_.efficiency;
}

}  // namespace sim::world
