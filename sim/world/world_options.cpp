/*
 * Supplies the default IMU errors of a world and reads a home position from text. parse_home
 * gathers up to four numbers in a scratch array and copies them to the caller's home after the
 * last range check.
 */
#include "sim/world/world_options.h"

#include <cmath>
#include <cstdlib>

namespace sim::world {

std::vector<ImuParams> WorldOptions::default_imus() {
  ImuParams a;
  a.position = {0.02, 0.01, -0.01};
  a.accel_bias = {0.06, -0.04, 0.09};
  a.gyro_bias = {0.002, -0.001, 0.0015};
  a.accel_scale_error = {0.002, -0.001, 0.003};
  a.gyro_scale_error = {0.001, 0.002, -0.001};
  a.accel_bias_per_k = {0.001, 0.0005, -0.002};
  a.gyro_bias_per_k = {1e-5, -2e-5, 1e-5};

  ImuParams b;
  b.position = {-0.01, -0.02, -0.01};
  b.accel_noise = 0.07;
  b.gyro_noise = 0.003;
  b.accel_bias = {-0.05, 0.07, -0.06};
  b.gyro_bias = {-0.0015, 0.002, -0.001};
  b.accel_scale_error = {-0.002, 0.002, -0.002};
  b.gyro_scale_error = {-0.002, 0.001, 0.002};
  b.accel_bias_per_k = {-0.0015, 0.001, 0.0015};
  b.gyro_bias_per_k = {-1e-5, 1e-5, 2e-5};
  b.vibration_accel = 2.0;
  return {a, b};
}

bool parse_home(const std::string& text, Home& home) {
  // A text of three numbers leaves the caller's present heading in the fourth slot, where it is
  // range-checked and wrapped like a given one.
  double v[4] = {0.0, 0.0, 0.0, home.heading_deg};
  const char* p = text.c_str();
  int count = 0;
  while (count < 4) {
    char* end = nullptr;
    v[count] = std::strtod(p, &end);
    // strtod also reads "nan", which would slip through the range tests below because comparisons
    // with it are false.
    if (end == p || !std::isfinite(v[count])) return false;
    ++count;
    p = end;
    if (*p == '\0') break;
    if (*p != ',') return false;
    ++p;
  }
  if (*p != '\0' || count < 3) return false;
  if (std::fabs(v[0]) > 90.0 || std::fabs(v[1]) > 180.0 || v[2] < -500.0 || v[2] > 10000.0 ||
      std::fabs(v[3]) > 360.0)
    return false;
  home.lat_deg = v[0];
  home.lon_deg = v[1];
  home.alt_m = v[2];
  // fmod keeps the sign, so -90 stays negative and becomes 270 on the next line, while 360 becomes
  // 0.
  home.heading_deg = std::fmod(v[3], 360.0);
  if (home.heading_deg < 0.0) home.heading_deg += 360.0;
  return true;
}

}  // namespace sim::world
