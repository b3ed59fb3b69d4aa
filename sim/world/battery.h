#pragma once
// A lithium-polymer pack: open-circuit voltage from its state of charge, sagging
// under load through its internal resistance.

namespace sim::world {

struct BatteryParams {
  int cells = 4;
  double capacity_mah = 5000.0;
  double internal_resistance_ohm = 0.025;  // whole pack
  double avionics_current_a = 0.4;         // flight controller, receiver, GPS
  double initial_charge = 1.0;             // 0..1
};

class Battery {
 public:
  explicit Battery(const BatteryParams& params = BatteryParams{});

  // Draws the motors' electrical power for dt, the terminals `sag_v` lower than the
  // pack's charge and load alone give.
  void step(double motor_power_w, double dt, double sag_v = 0.0);

  double voltage() const { return voltage_; }
  double current_a() const { return current_; }
  double consumed_mah() const { return consumed_mah_; }
  double charge() const { return charge_; }
  // Terminal voltage as a share of the voltage of a full, unloaded pack.
  double supply_ratio() const { return voltage_ / full_voltage(); }
  double full_voltage() const;
  double open_circuit_voltage() const;
  const BatteryParams& params() const { return p_; }
  // Puts back a state saved earlier.
  void restore(double charge, double consumed_mah, double voltage, double current_a) {
    charge_ = charge;
    consumed_mah_ = consumed_mah;
    voltage_ = voltage;
    current_ = current_a;
  }

 private:
  BatteryParams p_;
  double charge_;
  double consumed_mah_ = 0.0;
  double voltage_;
  double current_;
};

}  // namespace sim::world
