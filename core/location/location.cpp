/*
 * Handles positions stored as integers in 1e-7 degrees with an altitude in centimetres, whose
 * reference is encoded in flags. Distances, bearings and offsets use a flat-earth approximation:
 * longitude differences are wrapped at the antimeridian and shrunk by the cosine of a middle
 * latitude. Altitude conversions go through the absolute altitude and ask the installed references
 * for home, origin or terrain height. Those lookups can fail, so the methods that depend on them
 * return false, and they do so until references are installed.
 */
#include "core/location/location.h"

namespace {

NV_LocationReferences *references;

constexpr float LATLON_TO_M = 0.0111318845f;   // metres per 1e-7 degree
constexpr float LATLON_TO_CM = 1.1131885f;     // centimetres per 1e-7 degree
constexpr float M_TO_LATLON = 89.83205f;       // 1e-7 degrees per metre
constexpr float LATLON_TO_RAD = 1.7453292e-9f;

bool get_home(Location &out)
{
    return references != nullptr && references->home(out);
}

bool get_origin(Location &out)
{
    return references != nullptr && references->origin(out);
}

bool get_terrain_cm(const Location &loc, float &terrain_cm)
{
    float height_m;
    if (references == nullptr || !references->terrain_height_amsl(loc, height_m)) {
        return false;
    }
    terrain_cm = height_m * 100.0f;
    return true;
}

// Two latitudes within 90 degrees add up to at most 1800000000, which still fits in 32 bits.
int32_t mean_latitude(int32_t lat1, int32_t lat2)
{
    return (lat1 + lat2) / 2;
}

}  // namespace

void Location::set_references(NV_LocationReferences *refs)
{
    references = refs;
}

Location::Location(int32_t latitude, int32_t longitude, int32_t alt_cm, AltFrame frame)
{
    zero();
    lat = latitude;
    lng = longitude;
    set_alt_cm(alt_cm, frame);
}

// Without an origin the altitude is still set, but latitude and longitude stay zero.
Location::Location(const Vector3f &offset_neu_cm, AltFrame frame)
{
    zero();
    set_alt_cm(int32_t(offset_neu_cm.z), frame);
    Location origin;
    if (get_origin(origin)) {
        lat = origin.lat;
        lng = origin.lng;
        offset(offset_neu_cm.x / 100.0f, offset_neu_cm.y / 100.0f);
    }
}

void Location::zero()
{
    flags = Flags{};
    alt = 0;
    lat = 0;
    lng = 0;
}

bool Location::is_zero() const
{
    return !flags.alt_relative && !flags.loiter_counter_clockwise && !flags.alt_terrain &&
           !flags.alt_origin && !flags.loiter_crosstrack && !flags.unused && alt == 0 &&
           lat == 0 && lng == 0;
}

void Location::set_alt_cm(int32_t alt_cm, AltFrame frame)
{
    alt = alt_cm;
    // All three flags are cleared first so that nothing of the former frame survives.
    flags.alt_relative = 0;
    flags.alt_terrain = 0;
    flags.alt_origin = 0;
    switch (frame) {
    case AltFrame::ABSOLUTE:
        break;
    case AltFrame::ABOVE_HOME:
        flags.alt_relative = 1;
        break;
    case AltFrame::ABOVE_ORIGIN:
        flags.alt_origin = 1;
        break;
    case AltFrame::ABOVE_TERRAIN:
        // terrain altitudes are relative too
        flags.alt_relative = 1;
        flags.alt_terrain = 1;
        break;
    }
}

// Terrain must be tested before relative, because a terrain altitude sets both flags and would
// otherwise be taken for one above home.
Location::AltFrame Location::get_alt_frame() const
{
    if (flags.alt_terrain) {
        return AltFrame::ABOVE_TERRAIN;
    }
    if (flags.alt_origin) {
        return AltFrame::ABOVE_ORIGIN;
    }
    if (flags.alt_relative) {
        return AltFrame::ABOVE_HOME;
    }
    return AltFrame::ABSOLUTE;
}

// Converts to absolute altitude and from there to the desired frame. With home at 10000 and the
// origin at 10200, 500 above home becomes 10500 absolute and 300 above the origin. The result is
// written only on success.
bool Location::get_alt_cm(AltFrame desired_frame, int32_t &out) const
{
    const AltFrame frame = get_alt_frame();
    if (desired_frame == frame) {
        out = alt;
        return true;
    }
    float terrain_cm = 0.0f;
    // Terrain is looked up at this position, and only when one of the two frames needs it, so
    // other conversions work without terrain data.
    if ((frame == AltFrame::ABOVE_TERRAIN || desired_frame == AltFrame::ABOVE_TERRAIN) &&
        !get_terrain_cm(*this, terrain_cm)) {
        return false;
    }

    int32_t absolute;
    Location reference;
    switch (frame) {
    case AltFrame::ABSOLUTE:
        absolute = alt;
        break;
    case AltFrame::ABOVE_HOME:
        if (!get_home(reference)) {
            return false;
        }
        absolute = alt + reference.alt;
        break;
    case AltFrame::ABOVE_ORIGIN:
        if (!get_origin(reference)) {
            return false;
        }
        absolute = alt + reference.alt;
        break;
    case AltFrame::ABOVE_TERRAIN:
    default:
        absolute = int32_t(float(alt) + terrain_cm);
        break;
    }

    switch (desired_frame) {
    case AltFrame::ABSOLUTE:
        out = absolute;
        return true;
    case AltFrame::ABOVE_HOME:
        if (!get_home(reference)) {
            return false;
        }
        out = absolute - reference.alt;
        return true;
    case AltFrame::ABOVE_ORIGIN:
        if (!get_origin(reference)) {
            return false;
        }
        out = absolute - reference.alt;
        return true;
    case AltFrame::ABOVE_TERRAIN:
    default:
        out = int32_t(float(absolute) - terrain_cm);
        return true;
    }
}

// If the conversion fails, both the altitude and its frame stay as they were.
bool Location::change_alt_frame(AltFrame desired_frame)
{
    int32_t new_alt;
    if (!get_alt_cm(desired_frame, new_alt)) {
        return false;
    }
    set_alt_cm(new_alt, desired_frame);
    return true;
}

float Location::get_distance(const Location &loc2) const
{
    const Vector2f ne = get_distance_NE(loc2);
    return ne.length();
}

// Points from this location to loc2, in metres. Using the mean latitude gives the same distance in
// both directions.
Vector2f Location::get_distance_NE(const Location &loc2) const
{
    const float scale = longitude_scale(mean_latitude(lat, loc2.lat));
    return Vector2f(float(loc2.lat - lat) * LATLON_TO_M,
                    float(diff_longitude(loc2.lng, lng)) * LATLON_TO_M * scale);
}

Vector3f Location::get_distance_NED(const Location &loc2) const
{
    const Vector2f ne = get_distance_NE(loc2);
    // Down is positive when loc2 is lower. The altitudes are subtracted as stored, so both
    // locations must use the same frame.
    return Vector3f(ne.x, ne.y, float(alt - loc2.alt) / 100.0f);
}

float Location::get_bearing(const Location &loc2) const
{
    const int32_t off_east = diff_longitude(loc2.lng, lng);
    // Dividing north by the scale gives the same angle as multiplying east by it.
    const int32_t off_north =
        int32_t(float(loc2.lat - lat) / longitude_scale(mean_latitude(lat, loc2.lat)));
    // Turns the angle into radians clockwise from north: due north gives -π/2 + π/2 = 0 and due
    // east gives π/2. Due west gives -π/2, which the next step lifts to 3π/2.
    float bearing = NV_PI_2 + std::atan2(-float(off_north), float(off_east));
    if (bearing < 0.0f) {
        bearing += NV_2PI;
    }
    return bearing;
}

bool Location::get_vector_xy_from_origin_NE(Vector2f &out) const
{
    Location origin;
    if (!get_origin(origin)) {
        return false;
    }
    out.x = float(lat - origin.lat) * LATLON_TO_CM;
    out.y = float(diff_longitude(lng, origin.lng)) * LATLON_TO_CM *
            longitude_scale(mean_latitude(lat, origin.lat));
    return true;
}

// The horizontal part is stored before the altitude is converted, so x and y may already have
// changed when this returns false.
bool Location::get_vector_from_origin_NEU(Vector3f &out) const
{
    Vector2f ne;
    if (!get_vector_xy_from_origin_NE(ne)) {
        return false;
    }
    out.x = ne.x;
    out.y = ne.y;
    int32_t alt_above_origin;
    if (!get_alt_cm(AltFrame::ABOVE_ORIGIN, alt_above_origin)) {
        return false;
    }
    out.z = float(alt_above_origin);
    return true;
}

void Location::offset(float ofs_north_m, float ofs_east_m)
{
    offset_latlng(lat, lng, ofs_north_m, ofs_east_m);
}

void Location::offset_bearing(float bearing_deg, float distance_m)
{
    const float b = bearing_deg * DEG_TO_RAD;
    // The bearing is clockwise from north, so the cosine gives the north part: 90 degrees moves
    // the point purely east.
    offset(std::cos(b) * distance_m, std::sin(b) * distance_m);
}

void Location::offset_latlng(int32_t &lat, int32_t &lng, float ofs_north_m, float ofs_east_m)
{
    const int32_t dlat = int32_t(ofs_north_m * M_TO_LATLON);
    // Scaled at the latitude halfway along the move. Near the poles the division can enlarge the
    // value a hundredfold, hence 64 bits.
    const int64_t dlng = int64_t((ofs_east_m * M_TO_LATLON) / longitude_scale(lat + dlat / 2));
    lat = limit_lattitude(lat + dlat);
    lng = wrap_longitude(int64_t(lng) + dlng);
}

// Folds a latitude that has passed a pole back down the other side: 910000000 becomes 890000000.
int32_t Location::limit_lattitude(int32_t lat)
{
    if (lat > 900000000) {
        return 1800000000 - lat;
    }
    if (lat < -900000000) {
        return -1800000000 - lat;
    }
    return lat;
}

// Takes off or adds one full turn at most, so 1810000000 becomes -1790000000. The input must lie
// within one turn of the valid range.
int32_t Location::wrap_longitude(int64_t lng)
{
    if (lng > 1800000000) {
        lng -= 3600000000LL;
    } else if (lng < -1800000000) {
        lng += 3600000000LL;
    }
    return int32_t(lng);
}

int32_t Location::diff_longitude(int32_t lng1, int32_t lng2)
{
    if ((lng1 < 0) == (lng2 < 0)) {
        // same sign: the difference cannot overflow
        return lng1 - lng2;
    }
    // With opposite signs the difference may exceed 32 bits. From 1799000000 to -1799000000 it is
    // -3598000000, which wraps to 2000000, the short way east.
    return wrap_longitude(int64_t(lng1) - int64_t(lng2));
}

// The lower limit keeps the divisions in get_bearing() and offset_latlng() finite at the poles,
// where the cosine approaches zero.
float Location::longitude_scale(int32_t lat)
{
    const float scale = std::cos(float(lat) * LATLON_TO_RAD);
    return scale < 0.01f ? 0.01f : scale;
}

bool Location::check_latlng() const
{
    return check_lat(lat) && check_lng(lng);
}

bool Location::sanitize(const Location &default_loc)
{
    bool changed = false;
    if (lat == 0 && lng == 0) {
        lat = default_loc.lat;
        lng = default_loc.lng;
        changed = true;
    }
    // A zero altitude counts as unset only in the home and terrain frames. The default is
    // converted to this location's frame; if that fails, the zero stays.
    if (alt == 0 && flags.alt_relative) {
        int32_t default_alt;
        if (default_loc.get_alt_cm(get_alt_frame(), default_alt)) {
            alt = default_alt;
            changed = true;
        }
    }
    if (!check_latlng()) {
        lat = default_loc.lat;
        lng = default_loc.lng;
        changed = true;
    }
    return changed;
}

// The integer overloads take 1e-7 degrees and the float ones degrees, so the argument type selects
// the unit. Converting before fabs avoids integer overflow for the most negative value.
bool check_lat(int32_t lat) { return std::fabs(float(lat)) <= 900000000.0f; }
bool check_lng(int32_t lng) { return std::fabs(float(lng)) <= 1800000000.0f; }
bool check_latlng(int32_t lat, int32_t lng) { return check_lat(lat) && check_lng(lng); }
// NaN fails the comparison and is therefore rejected.
bool check_lat(float lat_deg) { return std::fabs(lat_deg) <= 90.0f; }
bool check_lng(float lng_deg) { return std::fabs(lng_deg) <= 180.0f; }
bool check_latlng(float lat_deg, float lng_deg) { return check_lat(lat_deg) && check_lng(lng_deg); }
