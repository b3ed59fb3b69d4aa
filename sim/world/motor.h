#pragma once
// A brushless motor with its ESC and propeller. The ESC turns its throttle into a
// drive level; the rotor speed follows the drive (times the battery's share of full
// voltage) with a first-order lag, slower down than up; thrust grows roughly with
// the square of speed and with air density, and the propeller's drag torque is a
// fixed share of its thrust.

namespace sim::world {

struct MotorParams {
  double max_thrust_n = 8.46;       // full throttle, full battery, sea-level air
  double expo = 0.6;                // 0 linear, 1 quadratic thrust in speed
  double start_throttle = 0.05;     // ESC throttle below which the motor stays stopped
  double spin_up_tau_s = 0.025;
  double spin_down_tau_s = 0.045;
  double torque_per_thrust_m = 0.016;
  double max_rpm = 10000.0;
  double prop_diameter_m = 0.254;
  double efficiency = 0.45;         // ideal induced power over electrical power
};

class Motor {
 public:
  explicit Motor(const MotorParams& params = MotorParams{}) : p_(params) {}

  // Advances the rotor by dt with the ESC's throttle (0..1) and the battery's
  // voltage as a share of its full-charge voltage.
  void step(double throttle, double supply_ratio, double dt);
  // Puts the rotor at the speed it settles to for this throttle and supply.
  void settle(double throttle, double supply_ratio);

  // Motor failure: 1 healthy, below 1 a damaged propeller, 0 a dead motor.
  void set_health(double thrust_scale);
  double health() const { return health_; }
  // Puts back a rotor speed and health saved earlier.
  void restore(double speed, double health) {
    speed_ = speed;
    health_ = health;
  }

  double speed() const { return speed_; }  // 0..1 of max_rpm
  double rpm() const { return speed_ * p_.max_rpm; }
  double thrust_n(double air_density) const;
  double torque_nm(double air_density) const { return thrust_n(air_density) * p_.torque_per_thrust_m; }
  double electrical_power_w(double air_density) const;
  const MotorParams& params() const { return p_; }

 private:
  double target_speed(double throttle, double supply_ratio) const;

  MotorParams p_;
  double speed_ = 0.0;
  double health_ = 1.0;
  double lag_dt_ = 0.0;  // step the lag factors below are for
  double lag_up_ = 0.0;
  double lag_down_ = 0.0;
};

}  // namespace sim::world
