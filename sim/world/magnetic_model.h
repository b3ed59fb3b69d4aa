#pragma once
// The World Magnetic Model: a degree-12 spherical-harmonic main field with linear
// secular variation, loaded from the model's coefficient file.

#include <string>

#include "sim/world/geodesy.h"
#include "sim/world/math3d.h"

namespace sim::world {

struct MagneticField {
  Vec3 ned_nt;             // north, east, down components, nT
  double intensity_nt;     // total intensity F
  double declination_deg;  // east of true north
  double inclination_deg;  // below horizontal
};

class MagneticModel {
 public:
  static constexpr int kMaxDegree = 12;

  // The coefficients built into the world (epoch 2020.0).
  static const MagneticModel& builtin();

  // Parses a coefficient file: a header "epoch name date", then lines "n m g h dg dh",
  // ended by a line of nines. Returns false and leaves the model unchanged on any
  // malformed, out-of-range or incomplete text.
  bool parse(const std::string& text);
  bool load_file(const std::string& path);

  bool valid() const { return valid_; }
  double epoch() const { return epoch_; }

  // The field at a geodetic position (height above the WGS-84 ellipsoid) and decimal year.
  MagneticField field(double lat_deg, double lon_deg, double height_m, double year) const;

 private:
  bool valid_ = false;
  double epoch_ = 0.0;
  // Indexed [n][m]; n from 1.
  double g_[kMaxDegree + 1][kMaxDegree + 1] = {};
  double h_[kMaxDegree + 1][kMaxDegree + 1] = {};
  double dg_[kMaxDegree + 1][kMaxDegree + 1] = {};
  double dh_[kMaxDegree + 1][kMaxDegree + 1] = {};
};

}  // namespace sim::world
