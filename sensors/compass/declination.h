#pragma once

#include "core/location/location.h"
#include "core/math/vector3.h"

// The earth's magnetic field by position, from three tables of the World Magnetic Model
// sampled every 10 degrees at sea level: total intensity (gauss), declination and
// inclination (degrees). Between the grid points the values are interpolated bilinearly.
class NV_Declination {
public:
    static constexpr float SAMPLING_RES = 10.0f;
    static constexpr float SAMPLING_MIN_LAT = -90.0f;
    static constexpr float SAMPLING_MAX_LAT = 90.0f;
    static constexpr float SAMPLING_MIN_LON = -180.0f;
    static constexpr float SAMPLING_MAX_LON = 180.0f;
    static constexpr int LAT_ROWS = 19;
    static constexpr int LON_COLUMNS = 37;

    // Row r is latitude -90 + 10 r, column c longitude -180 + 10 c; the first and the last
    // column are the same meridian.
    static const float intensity_table[LAT_ROWS][LON_COLUMNS];
    static const float declination_table[LAT_ROWS][LON_COLUMNS];
    static const float inclination_table[LAT_ROWS][LON_COLUMNS];

    // The field at a position; true when it lies strictly inside the tables' range. On the
    // range's edge the edge cell answers, beyond it the values are extrapolated from the
    // last cell (and false). A position that is not a number gives zeros and false.
    static bool get_mag_field_ef(float latitude_deg, float longitude_deg, float &intensity_gauss,
                                 float &declination_deg, float &inclination_deg);

    // Declination in degrees; outside the range the extrapolated value.
    static float get_declination(float latitude_deg, float longitude_deg);

    // The expected field at a location, in gauss, north-east-down.
    static Vector3f get_earth_field_ga(const Location &loc);
};
