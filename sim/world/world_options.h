#pragma once
// How a world is set up: the frame, home, seed, step and the vehicle's and
// sensors' parameters. raviri-sim fills the frame and home from --frame and
// --home; pacing, the data folder and a clean start belong to the board.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/world/geodesy.h"
#include "sim/world/sensor_params.h"
#include "sim/world/vehicle_params.h"

namespace sim::world {

struct WorldOptions {
  std::string frame = "quad-x";       // a name from all_frames()
  Home home;
  uint64_t seed = 1;
  uint32_t step_us = 1000;            // fixed physics step, 50..1000 us
  int64_t start_unix_s = 1685620800;  // 1 June 2023 12:00 UTC
  double temperature_offset_k = 0.0;  // a day this much warmer than standard
  std::string magnetic_model_path;    // coefficient file; empty for the built-in model
  double mass_kg = 1.5;
  double thrust_to_weight = 2.3;
  std::optional<VehicleParams> vehicle;  // replaces frame, mass and thrust_to_weight
                                         // (and holds the battery)
  std::vector<ImuParams> imus = default_imus();
  std::vector<BaroParams> baros = {BaroParams{}, BaroParams{{0.01, 0.0, 0.0}, 2.0, 8.0, 0.05}};
  // The board's own compass and one on a GPS module, each with its hard iron.
  std::vector<CompassParams> compasses = {CompassParams{{2400.0, -1500.0, 3100.0}, 40.0, {}},
                                          CompassParams{{-700.0, 450.0, -900.0}, 40.0, {}}};
  GpsParams gps;
  double board_warmup_k = 12.0;       // board temperature rise over ambient once warm
  double board_warmup_time_s = 180.0;
  // The gyros also measure the earth's rotation (off: they measure the body's rates
  // against the earth alone).
  bool earth_rotation = false;

  // Two IMUs at different places on the board with small, different errors.
  static std::vector<ImuParams> default_imus();
};

// Parses "lat,lon,alt,heading" (degrees, metres above mean sea level, degrees from
// -360 to 360); the heading may be left out. False, with home unchanged, on anything
// else.
bool parse_home(const std::string& text, Home& home);

}  // namespace sim::world
