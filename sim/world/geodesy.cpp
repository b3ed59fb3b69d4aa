/*
 * Scales metres north and east into degrees and back with the two radii of curvature at home's
 * latitude, and counts Unix seconds into a decimal year. Both conversions take their radii and
 * cosine from home alone, so near home one undoes the other to within rounding.
 */
#include "sim/world/geodesy.h"

#include <cmath>

namespace sim::world {
namespace {

constexpr double kWgs84A = 6378137.0;
constexpr double kWgs84F = 1.0 / 298.257223563;
constexpr double kWgs84E2 = kWgs84F * (2.0 - kWgs84F);

struct Radii {
  double meridian;   // north-south radius of curvature
  double transverse; // east-west radius of curvature
};

Radii radii_at(double lat_rad) {
  const double s = std::sin(lat_rad);
  const double d = 1.0 - kWgs84E2 * s * s;
  return {kWgs84A * (1.0 - kWgs84E2) / (d * std::sqrt(d)), kWgs84A / std::sqrt(d)};
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

Geodetic ned_to_geodetic(const Home& home, const Vec3& ned) {
  const double lat0 = deg_to_rad(home.lat_deg);
  const Radii r = radii_at(lat0);
  Geodetic g;
  g.lat_deg = home.lat_deg + rad_to_deg(ned.x / (r.meridian + home.alt_m));
  g.lon_deg = home.lon_deg + rad_to_deg(ned.y / ((r.transverse + home.alt_m) * std::cos(lat0)));
  // One turn is enough near home: 179.9 plus 0.2 degrees gives 180.1, which becomes -179.9.
  if (g.lon_deg > 180.0) g.lon_deg -= 360.0;
  if (g.lon_deg < -180.0) g.lon_deg += 360.0;
  g.alt_m = home.alt_m - ned.z;
  return g;
}

Vec3 geodetic_to_ned(const Home& home, const Geodetic& g) {
  const double lat0 = deg_to_rad(home.lat_deg);
  const Radii r = radii_at(lat0);
  double dlon = g.lon_deg - home.lon_deg;
  if (dlon > 180.0) dlon -= 360.0;
  if (dlon < -180.0) dlon += 360.0;
  return {deg_to_rad(g.lat_deg - home.lat_deg) * (r.meridian + home.alt_m),
          deg_to_rad(dlon) * (r.transverse + home.alt_m) * std::cos(lat0), home.alt_m - g.alt_m};
}

// Walks year by year from 1970, so the fraction is measured against that year's own length, 366
// days in a leap year. Earlier times stop on the first pass with a negative fraction.
double decimal_year(int64_t unix_seconds) {
  int64_t year = 1970;
  int64_t start = 0;
  for (;;) {
    const int64_t length = (leap(year) ? 366 : 365) * 86400;
    if (unix_seconds < start + length) {
      return static_cast<double>(year) +
             static_cast<double>(unix_seconds - start) / static_cast<double>(length);
    }
    start += length;
    ++year;
  }
}

}  // namespace sim::world
