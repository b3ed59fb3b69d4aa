#pragma once

#include <stdint.h>

#include "core/math/vector3.h"

class Location;

// Where a Location finds home, the estimator's origin and the terrain height
// for its altitude conversions. The attitude reference and the terrain
// database install their implementation; until then every conversion that
// needs one of them reports false.
class NV_LocationReferences {
public:
    // false when home is not set
    virtual bool home(Location &out) = 0;
    // false when the estimator has no origin (out may be written anyway)
    virtual bool origin(Location &out) = 0;
    // corrected terrain height above sea level in metres; false without data
    virtual bool terrain_height_amsl(const Location &loc, float &height_m) = 0;

protected:
    ~NV_LocationReferences() = default;
};

// A geographic position: latitude and longitude in 1e-7 degrees and an
// altitude in centimetres in the frame its flags give. Distances and bearings
// use a flat earth scaled by the cosine of the latitude.
class Location {
public:
    enum class AltFrame : uint8_t {
        ABSOLUTE = 0,
        ABOVE_HOME = 1,
        ABOVE_ORIGIN = 2,
        ABOVE_TERRAIN = 3,
    };

    struct Flags {
        uint8_t alt_relative : 1;
        uint8_t loiter_counter_clockwise : 1;
        uint8_t alt_terrain : 1;
        uint8_t alt_origin : 1;
        uint8_t loiter_crosstrack : 1;
        uint8_t unused : 3;
    };

    Flags flags;
    int32_t alt;
    int32_t lat;
    int32_t lng;

    Location() { zero(); }
    Location(int32_t latitude, int32_t longitude, int32_t alt_cm, AltFrame frame);
    // From north, east and up in cm relative to the estimator's origin; without
    // an origin only the altitude is set.
    Location(const Vector3f &offset_neu_cm, AltFrame frame);

    static void set_references(NV_LocationReferences *references);

    void zero();
    bool is_zero() const;
    bool initialised() const { return lat != 0 || lng != 0 || alt != 0; }

    void set_alt_cm(int32_t alt_cm, AltFrame frame);
    AltFrame get_alt_frame() const;
    // The altitude in another frame; false, and out untouched, when home, the
    // origin or the terrain height it needs is not available.
    bool get_alt_cm(AltFrame desired_frame, int32_t &out) const;
    bool change_alt_frame(AltFrame desired_frame);

    // metres
    float get_distance(const Location &loc2) const;
    Vector2f get_distance_NE(const Location &loc2) const;
    Vector2f get_distance_NE_ftype(const Location &loc2) const { return get_distance_NE(loc2); }
    Vector3f get_distance_NED(const Location &loc2) const;
    // radians in [0, 2pi), 0 north, pi/2 east
    float get_bearing(const Location &loc2) const;

    // centimetres from the estimator's origin
    bool get_vector_xy_from_origin_NE(Vector2f &out) const;
    bool get_vector_from_origin_NEU(Vector3f &out) const;

    void offset(float ofs_north_m, float ofs_east_m);
    void offset_bearing(float bearing_deg, float distance_m);
    static void offset_latlng(int32_t &lat, int32_t &lng, float ofs_north_m, float ofs_east_m);

    // Reflects a latitude beyond a pole back into range.
    static int32_t limit_lattitude(int32_t lat);
    static int32_t wrap_longitude(int64_t lng);
    // lng1 - lng2 wrapped into [-180, 180] degrees
    static int32_t diff_longitude(int32_t lng1, int32_t lng2);
    static float longitude_scale(int32_t lat);

    bool check_latlng() const;
    // Repairs a zero position, a zero relative altitude or an invalid position
    // from default_loc; true when anything changed.
    bool sanitize(const Location &default_loc);
};

bool check_lat(int32_t lat);
bool check_lng(int32_t lng);
bool check_latlng(int32_t lat, int32_t lng);
bool check_lat(float lat_deg);
bool check_lng(float lng_deg);
bool check_latlng(float lat_deg, float lng_deg);
