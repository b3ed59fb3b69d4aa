#include "sim/world/battery.h"

#include <cmath>

namespace sim::world {
namespace {

// Resting cell voltage at 0%, 10%, ..., 100% charge.
constexpr double kCellCurve[] = {3.27, 3.61, 3.69, 3.73, 3.77, 3.80,
                                 3.84, 3.89, 3.95, 4.04, 4.20};

double cell_voltage(double charge) {
  if (charge <= 0.0) return kCellCurve[0];
  if (charge >= 1.0) return kCellCurve[10];
  const double pos = charge * 10.0;
  const int i = static_cast<int>(pos);
  return kCellCurve[i] + (kCellCurve[i + 1] - kCellCurve[i]) * (pos - i);
}

}  // namespace

Battery::Battery(const BatteryParams& params)
    : p_(params), charge_(params.initial_charge), voltage_(0.0), current_(params.avionics_current_a) {
  voltage_ = open_circuit_voltage() - current_ * p_.internal_resistance_ohm;
}

double Battery::full_voltage() const { return p_.cells * kCellCurve[10]; }

double Battery::open_circuit_voltage() const { return p_.cells * cell_voltage(charge_); }

void Battery::step(double motor_power_w, double dt, double sag_v) {
  // Terminal voltage V with current P/V + I_avionics through R:
  // V^2 - (E - R I_avionics) V + P R = 0, taking the upper root.
  const double e = open_circuit_voltage() - sag_v - p_.internal_resistance_ohm * p_.avionics_current_a;
  const double disc = e * e - 4.0 * motor_power_w * p_.internal_resistance_ohm;
  voltage_ = disc > 0.0 ? 0.5 * (e + std::sqrt(disc)) : 0.5 * e;  // past the peak-power point
  current_ = (voltage_ > 0.0 ? motor_power_w / voltage_ : 0.0) + p_.avionics_current_a;
  const double used = current_ * dt / 3.6;  // mAh
  consumed_mah_ += used;
  charge_ -= used / p_.capacity_mah;
  if (charge_ < 0.0) charge_ = 0.0;
}

}  // namespace sim::world
