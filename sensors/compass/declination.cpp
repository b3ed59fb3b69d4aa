#include "sensors/compass/declination.h"

#include <math.h>

#include "core/math/matrix3.h"

namespace {

// The south-west corner of the grid cell of a coordinate and whether the coordinate lies
// strictly inside [min, max]. On or past the lower edge the first cell is used, on or
// past the upper edge the last one, so that values there are extrapolated from it.
float cell_origin(float value, float min, float max, bool &inside)
{
    constexpr float res = NV_Declination::SAMPLING_RES;
    if (value <= min) {
        inside = false;
        return min;
    }
    if (value >= max) {
        inside = false;
        return float(int32_t(value / res)) * res - res;
    }
    return float(int32_t(floorf(value / res))) * res;
}

// The cell's index, limited to the last cell that has a neighbour to interpolate with.
unsigned cell_index(float origin, float min, unsigned last)
{
    const unsigned index = unsigned(int32_t((origin - min) / NV_Declination::SAMPLING_RES));
    return index > last ? last : index;
}

float interpolate(const float table[NV_Declination::LAT_ROWS][NV_Declination::LON_COLUMNS], unsigned row,
                  unsigned col, float fx, float fy)
{
    const float sw = table[row][col];
    const float se = table[row][col + 1];
    const float nw = table[row + 1][col];
    const float ne = table[row + 1][col + 1];
    const float south = sw + fx * (se - sw);
    const float north = nw + fx * (ne - nw);
    return south + fy * (north - south);
}

}  // namespace

bool NV_Declination::get_mag_field_ef(float latitude_deg, float longitude_deg, float &intensity_gauss,
                                      float &declination_deg, float &inclination_deg)
{
    // Beyond any place on earth (or not a number) there is nothing to extrapolate from,
    // and the integer conversions below would be undefined.
    if (!(fabsf(latitude_deg) <= 1000.0f) || !(fabsf(longitude_deg) <= 1000.0f)) {
        intensity_gauss = declination_deg = inclination_deg = 0.0f;
        return false;
    }
    bool valid = true;
    const float min_lat = cell_origin(latitude_deg, SAMPLING_MIN_LAT, SAMPLING_MAX_LAT, valid);
    const float min_lon = cell_origin(longitude_deg, SAMPLING_MIN_LON, SAMPLING_MAX_LON, valid);
    const unsigned row = cell_index(min_lat, SAMPLING_MIN_LAT, LAT_ROWS - 2);
    const unsigned col = cell_index(min_lon, SAMPLING_MIN_LON, LON_COLUMNS - 2);
    const float fx = (longitude_deg - min_lon) / SAMPLING_RES;
    const float fy = (latitude_deg - min_lat) / SAMPLING_RES;

    intensity_gauss = interpolate(intensity_table, row, col, fx, fy);
    declination_deg = interpolate(declination_table, row, col, fx, fy);
    inclination_deg = interpolate(inclination_table, row, col, fx, fy);
    return valid;
}

float NV_Declination::get_declination(float latitude_deg, float longitude_deg)
{
    float intensity, declination, inclination;
    get_mag_field_ef(latitude_deg, longitude_deg, intensity, declination, inclination);
    return declination;
}

Vector3f NV_Declination::get_earth_field_ga(const Location &loc)
{
    float intensity, declination, inclination;
    get_mag_field_ef(loc.lat * 1.0e-7f, loc.lng * 1.0e-7f, intensity, declination, inclination);
    Matrix3f R;
    R.from_euler(0.0f, -radians(inclination), radians(declination));
    return R * Vector3f(intensity, 0.0f, 0.0f);
}
