#pragma once
// Home position and the conversion of local north-east-down offsets to WGS-84.
// Within a few kilometres of home the local frame is treated as flat, with the
// ellipsoid's radii of curvature at home.

#include <cstdint>

#include "sim/world/math3d.h"

namespace sim::world {

struct Geodetic {
  double lat_deg = 0.0;
  double lon_deg = 0.0;
  double alt_m = 0.0;  // above mean sea level
};

struct Home {
  // Near the middle of a continent, on open farmland.
  double lat_deg = 39.8283;
  double lon_deg = -98.5795;
  double alt_m = 563.0;       // ground level, above mean sea level
  double heading_deg = 0.0;   // the vehicle's nose at start, clockwise from north
};

// Position of a point given in metres north, east and down of the home ground point.
Geodetic ned_to_geodetic(const Home& home, const Vec3& ned);
// The inverse, for points near home.
Vec3 geodetic_to_ned(const Home& home, const Geodetic& g);

// Decimal year (2023.5 is about 2 July 2023) of a Unix time in seconds.
double decimal_year(int64_t unix_seconds);

}  // namespace sim::world
