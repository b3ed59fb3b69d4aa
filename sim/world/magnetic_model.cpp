/*
 * Reads a table of spherical-harmonic coefficients and evaluates the magnetic field from it at a
 * place and time. Parsing must succeed before the field is meaningful: it fills a scratch model
 * and replaces the object only when the table is complete. Evaluation then converts the position
 * to geocentric coordinates, builds the Legendre functions row by row, sums the harmonics, and
 * rotates the result back to geodetic axes.
 */
#include "sim/world/magnetic_model.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace sim::world {
namespace {

constexpr char kBuiltinCoefficients[] =
#include "sim/world/wmm_coefficients.inc"
    ;

constexpr double kReferenceRadiusKm = 6371.2;
constexpr double kWgs84AKm = 6378.137;
constexpr double kWgs84F = 1.0 / 298.257223563;
constexpr double kWgs84E2 = kWgs84F * (2.0 - kWgs84F);

// Reads one number token; false when the token is not entirely a number.
bool read_number(std::istringstream& in, double& out) {
  std::string token;
  if (!(in >> token)) return false;
  char* end = nullptr;
  out = std::strtod(token.c_str(), &end);
  // The whole token must be consumed, so "12x" fails. The finite check is needed because strtod
  // also accepts "nan" and "inf" and returns infinity on overflow.
  return end != token.c_str() && *end == '\0' && std::isfinite(out);
}

bool is_terminator(const std::string& line) {
  return line.size() >= 8 && line.find_first_not_of("9 \t\r") == std::string::npos;
}

}  // namespace

// Parsed once, on the first call, and shared by reference afterwards; valid() on the result tells
// whether the parse succeeded.
const MagneticModel& MagneticModel::builtin() {
  static const MagneticModel model = [] {
    MagneticModel m;
    m.parse(kBuiltinCoefficients);
    return m;
  }();
  return model;
}

bool MagneticModel::parse(const std::string& text) {
  MagneticModel m;
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line)) return false;
  {
    // Just the first token of the header is read; the name and date after it are ignored.
    std::istringstream header(line);
    if (!read_number(header, m.epoch_) || m.epoch_ < 1900.0 || m.epoch_ > 2100.0) return false;
  }
  bool seen[kMaxDegree + 1][kMaxDegree + 1] = {};
  bool terminated = false;
  while (std::getline(lines, line)) {
    // Tested before the row is read, because a line of nines would otherwise be rejected as a
    // malformed row.
    if (is_terminator(line)) {
      terminated = true;
      break;
    }
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::istringstream in(line);
    double v[6];
    for (double& x : v)
      if (!read_number(in, x)) return false;
    std::string extra;
    if (in >> extra) return false;
    const double n = v[0], mm = v[1];
    // Degree and order are checked as doubles first, so the casts below are exact and the array
    // indices stay in range.
    if (n != std::floor(n) || mm != std::floor(mm) || n < 1 || n > kMaxDegree || mm < 0 || mm > n)
      return false;
    const int ni = static_cast<int>(n), mi = static_cast<int>(mm);
    if (seen[ni][mi]) return false;
    seen[ni][mi] = true;
    m.g_[ni][mi] = v[2];
    m.h_[ni][mi] = v[3];
    m.dg_[ni][mi] = v[4];
    m.dh_[ni][mi] = v[5];
  }
  if (!terminated) return false;
  // Every pair must have appeared: degrees 1 to 12 need 2 + 3 + ... + 13 = 90 rows. Together with
  // the duplicate check, each coefficient is set exactly once.
  for (int n = 1; n <= kMaxDegree; ++n)
    for (int mi = 0; mi <= n; ++mi)
      if (!seen[n][mi]) return false;
  m.valid_ = true;
  *this = m;
  return true;
}

// Binary mode keeps carriage returns, which the parser treats as blanks. An empty file fails there
// for lack of a header.
bool MagneticModel::load_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::ostringstream text;
  text << file.rdbuf();
  return parse(text.str());
}

MagneticField MagneticModel::field(double lat_deg, double lon_deg, double height_m,
                                   double year) const {
  MagneticField out{};
  // Without a loaded table the result is all zeros.
  if (!valid_) return out;
  // Years since the epoch, negative for earlier dates; 2022.5 with epoch 2020.0 applies 2.5 years
  // of drift to each coefficient.
  const double dt = year - epoch_;
  const double lat = deg_to_rad(lat_deg);
  const double lon = deg_to_rad(lon_deg);
  const double h = height_m / 1000.0;

  // Geodetic to geocentric spherical coordinates.
  const double sin_lat = std::sin(lat), cos_lat = std::cos(lat);
  const double rc = kWgs84AKm / std::sqrt(1.0 - kWgs84E2 * sin_lat * sin_lat);
  // p is the distance from the earth's axis and z the height above the equatorial plane, both in
  // kilometres.
  const double p = (rc + h) * cos_lat;
  const double z = (rc * (1.0 - kWgs84E2) + h) * sin_lat;
  const double r = std::sqrt(p * p + z * z);
  const double lat_c = std::asin(z / r);

  // Schmidt semi-normalised associated Legendre functions of cos(colatitude) and
  // their derivatives with respect to colatitude.
  const double ct = std::sin(lat_c);
  double st = std::cos(lat_c);
  if (st < 1e-10) st = 1e-10;  // the east component's 1/sin is finite at the poles
  double P[kMaxDegree + 1][kMaxDegree + 1] = {};
  double dP[kMaxDegree + 1][kMaxDegree + 1] = {};
  P[0][0] = 1.0;
  for (int n = 1; n <= kMaxDegree; ++n) {
    // Degree 1 is set directly because the general factor would give sqrt(1/2) here, while the
    // Schmidt normalisation needs exactly sin(colatitude).
    if (n == 1) {
      P[1][1] = st;
      dP[1][1] = ct;
    } else {
      const double k = std::sqrt((2.0 * n - 1.0) / (2.0 * n));
      P[n][n] = k * st * P[n - 1][n - 1];
      dP[n][n] = k * (ct * P[n - 1][n - 1] + st * dP[n - 1][n - 1]);
    }
    // Uses the two previous rows, so n must ascend. For m = n - 1, b is zero and the entry from
    // row n - 2 is still its initial zero. For n = 2, m = 1 this gives 3 * ct * st / sqrt(3).
    for (int m = 0; m < n; ++m) {
      const double a = std::sqrt(static_cast<double>(n * n - m * m));
      const double b = std::sqrt(static_cast<double>((n - 1) * (n - 1) - m * m));
      const double p2 = n >= 2 ? P[n - 2][m] : 0.0;
      const double dp2 = n >= 2 ? dP[n - 2][m] : 0.0;
      P[n][m] = ((2.0 * n - 1.0) * ct * P[n - 1][m] - b * p2) / a;
      dP[n][m] = ((2.0 * n - 1.0) * (ct * dP[n - 1][m] - st * P[n - 1][m]) - b * dp2) / a;
    }
  }

  double x = 0.0, y = 0.0, zd = 0.0;
  const double ratio = kReferenceRadiusKm / r;
  // Starts at the square so that the first multiplication in the loop yields the cube needed for n
  // = 1.
  double ratio_pow = ratio * ratio;
  for (int n = 1; n <= kMaxDegree; ++n) {
    ratio_pow *= ratio;  // (a/r)^(n+2)
    for (int m = 0; m <= n; ++m) {
      const double g = g_[n][m] + dt * dg_[n][m];
      const double hh = h_[n][m] + dt * dh_[n][m];
      const double cm = std::cos(m * lon), sm = std::sin(m * lon);
      const double gc = g * cm + hh * sm;
      x += ratio_pow * gc * dP[n][m];
      y += ratio_pow * m * (g * sm - hh * cm) * P[n][m] / st;
      zd -= ratio_pow * (n + 1) * gc * P[n][m];
    }
  }

  // Rotate from geocentric to geodetic north and down.
  const double psi = lat_c - lat;
  out.ned_nt = {x * std::cos(psi) - zd * std::sin(psi), y, x * std::sin(psi) + zd * std::cos(psi)};
  const double horizontal = std::hypot(out.ned_nt.x, out.ned_nt.y);
  out.intensity_nt = out.ned_nt.norm();
  out.declination_deg = rad_to_deg(std::atan2(out.ned_nt.y, out.ned_nt.x));
  out.inclination_deg = rad_to_deg(std::atan2(out.ned_nt.z, horizontal));
  return out;
}

}  // namespace sim::world
