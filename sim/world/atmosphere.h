#pragma once
// The International Standard Atmosphere from sea level to 32 km geopotential altitude.

namespace sim::world {

struct AirState {
  double pressure_pa;
  double temperature_k;
  double density_kg_m3;
};

constexpr double kStandardGravity = 9.80665;     // m/s^2
constexpr double kSeaLevelPressure = 101325.0;   // Pa
constexpr double kSeaLevelTemperature = 288.15;  // K
constexpr double kSeaLevelDensity = 1.225;       // kg/m^3

// Air at a geopotential altitude (m above mean sea level); altitudes outside
// -1,000..32,000 m are clamped to that range. temperature_offset_k shifts the
// temperature of the whole column (a hot or cold day) at the standard pressures.
AirState isa_air(double altitude_m, double temperature_offset_k = 0.0);

}  // namespace sim::world
