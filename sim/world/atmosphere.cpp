/*
 * Computes air pressure, temperature and density at an altitude from three stacked layers, each
 * with a constant temperature gradient. The layer's base values give the pressure, and density
 * follows from the ideal gas law.
 */
#include "sim/world/atmosphere.h"

#include <cmath>

namespace sim::world {
namespace {

constexpr double kGasConstant = 287.05287;  // J/(kg K), dry air

struct Layer {
  double base_m;
  double base_temperature_k;
  double lapse_k_per_m;
  double base_pressure_pa;  // filled in from the layer below
};

double layer_pressure(const Layer& l, double h);

struct Layers {
  Layer layer[3] = {{0.0, 288.15, -0.0065, kSeaLevelPressure},
                    {11000.0, 216.65, 0.0, 0.0},
                    {20000.0, 216.65, 0.001, 0.0}};
  Layers() {
    // Runs upwards, because each base pressure is computed from the finished layer below.
    for (int i = 1; i < 3; ++i) layer[i].base_pressure_pa = layer_pressure(layer[i - 1], layer[i].base_m);
  }
};

double layer_pressure(const Layer& l, double h) {
  const double dh = h - l.base_m;
  // A constant-temperature layer needs the exponential form; the power law would divide by its
  // zero lapse rate.
  if (l.lapse_k_per_m == 0.0)
    return l.base_pressure_pa *
           std::exp(-kStandardGravity * dh / (kGasConstant * l.base_temperature_k));
  const double t = l.base_temperature_k + l.lapse_k_per_m * dh;
  return l.base_pressure_pa *
         std::pow(t / l.base_temperature_k, -kStandardGravity / (kGasConstant * l.lapse_k_per_m));
}

}  // namespace

AirState isa_air(double altitude_m, double temperature_offset_k) {
  const double h = altitude_m < -1000.0 ? -1000.0 : (altitude_m > 32000.0 ? 32000.0 : altitude_m);
  static const Layers layers;
  // The last layer whose base is at or below h wins; below sea level the first one extends
  // downwards.
  const Layer* layer = &layers.layer[0];
  for (const Layer& l : layers.layer)
    if (h >= l.base_m) layer = &l;
  AirState air;
  air.pressure_pa = layer_pressure(*layer, h);
  // The offset comes after the pressure, so it changes only temperature and density: 15 K at sea
  // level gives 303.15 K and about 1.164 kg/m^3.
  air.temperature_k =
      layer->base_temperature_k + layer->lapse_k_per_m * (h - layer->base_m) + temperature_offset_k;
  air.density_kg_m3 = air.pressure_pa / (kGasConstant * air.temperature_k);
  return air;
}

}  // namespace sim::world
