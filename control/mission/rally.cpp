/*
 * Keeps a list of alternative return points in a storage area and picks the place a return to
 * launch should head for. Points lie back to back as fixed-size records, while a separate count
 * parameter says how many slots are in use, so reads and updates check an index against both the
 * count and the capacity. The choice runs from a search for the nearest usable point, through a
 * distance limit, to a comparison with home.
 */
#include "control/mission/rally.h"

#include "board/hal/system.h"
#include "core/logger/logger.h"
#include "core/storage/storage_manager.h"
#include "estimation/ahrs/ahrs.h"

NV_Rally *NV_Rally::_singleton;

namespace {

const StorageAccess &storage()
{
    static const StorageAccess area(StorageManager::AREA_RALLY);
    return area;
}

}  // namespace

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_Rally::var_info[] = {
    // Number of stored rally points.
    PARAM_ROW("TOTAL", 0, NV_Rally, _rally_point_total_count, 0),
    // Rally points farther than this are not used, km; 0 or less: no limit.
    PARAM_ROW("LIMIT_KM", 1, NV_Rally, _rally_limit_km, 0.3f),
    // 1: home competes with the rally points; 0: a usable rally point always wins.
    PARAM_ROW("INCL_HOME", 2, NV_Rally, _rally_incl_home, 1),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_Rally::NV_Rally()
{
    NV_Param::setup_object_defaults(this, var_info);
    _singleton = this;
}

uint8_t NV_Rally::get_rally_max() const
{
    // Indexes are 8 bits wide, so the capacity stops at 255: 300 bytes hold 20 records of 15
    // bytes, while 4000 bytes would hold 266 and give 255.
    const uint16_t n = storage().size() / sizeof(RallyLocation);
    return n > 255 ? 255 : uint8_t(n);
}

bool NV_Rally::get_rally_point_with_index(uint8_t i, RallyLocation &out) const
{
    if (i >= get_rally_total() || i >= get_rally_max()) {
        return false;
    }
    if (!storage().read_block(&out, uint16_t(i * sizeof(RallyLocation)), sizeof(RallyLocation))) {
        return false;
    }
    // A slot with latitude and longitude both zero counts as empty. The record is already in out
    // by then, so callers must not use out after a false return.
    return out.lat != 0 || out.lng != 0;
}

bool NV_Rally::write_point(uint8_t i, const RallyLocation &point)
{
    // Must come before the block write, because the saved count is kept in order with the points
    // it covers. The index is not checked here; both callers check it first.
    _stored_total.before_write();
    if (!storage().write_block(uint16_t(i * sizeof(RallyLocation)), &point, sizeof(point))) {
        return false;
    }
    _changed_ms = NV_HAL::millis();
    return true;
}

bool NV_Rally::set_rally_point_with_index(uint8_t i, const RallyLocation &point)
{
    if (i >= get_rally_total() || i >= get_rally_max() || !write_point(i, point)) {
        return false;
    }
    NV_Logger *logger = NV_Logger::get_singleton();
    if (logger != nullptr) {
        logger->Write_RallyPoint(get_rally_total(), i,
                                 NV_LoggerLinks::RallyPoint{point.lat, point.lng, point.alt, point.flags});
    }
    return true;
}

// The point is written before the count is raised, so the count never covers a slot
// that was not written; a refused point leaves the count as it was.
bool NV_Rally::append(const RallyLocation &point)
{
    const uint8_t old_total = get_rally_total();
    if (old_total >= get_rally_max() || !write_point(old_total, point)) {
        return false;
    }
    _stored_total.set(old_total + 1);
    return true;
}

void NV_Rally::truncate(uint8_t count)
{
    if (get_rally_total() > count) {
        // Only ever lowers the count. The dropped records are not erased, and the next append
        // overwrites the first of them.
        _stored_total.set(count);
    }
}

Location NV_Rally::rally_location_to_location(const RallyLocation &point) const
{
    // With flags 12 (binary 01100), bit 2 is set and bits 3-4 give frame 1; without bit 2 the
    // frame bits are ignored.
    const Location::AltFrame frame = (point.flags & FLAG_FRAME_VALID)
                                         ? Location::AltFrame((point.flags >> FRAME_SHIFT) & 3)
                                         : Location::AltFrame::ABOVE_HOME;
    // Metres to centimetres, widened first because 400 m is already 40000, beyond 16 bits.
    return Location(point.lat, point.lng, int32_t(point.alt) * 100, frame);
}

bool NV_Rally::find_nearest_rally_point(const Location &current, RallyLocation &out) const
{
    // Negative means no usable point found yet.
    float best = -1;
    for (uint8_t i = 0; i < get_rally_total(); i++) {
        RallyLocation point;
        if (!get_rally_point_with_index(i, point)) {
            continue;
        }
        const Location loc = rally_location_to_location(point);
        const float distance = current.get_distance(loc);
        if (!is_valid(loc)) {
            continue;
        }
        if (best < 0 || best > distance) {
            best = distance;
            out = point;
        }
    }
    // Testing the nearest point is enough, since the others are no closer. With 0.3 km, 300 m
    // passes and 301 m fails, although out has been filled by then.
    if (_rally_limit_km.get() > 0 && best > _rally_limit_km.get() * 1000) {
        return false;
    }
    return best >= 0;
}

Location NV_Rally::calc_best_rally_or_home_location(const Location &current, float rtl_home_alt_amsl_cm) const
{
    Location home;
    const NV_AHRS *ahrs = NV_AHRS::get_singleton();
    if (ahrs != nullptr) {
        home = ahrs->get_home();
    }
    home.set_alt_cm(int32_t(rtl_home_alt_amsl_cm), Location::AltFrame::ABSOLUTE);
    RallyLocation point;
    if (find_nearest_rally_point(current, point)) {
        const Location loc = rally_location_to_location(point);
        // With home at 80 m and the point at 120 m, home wins unless INCL_HOME is 0. Equal
        // distances also go to home.
        if (_rally_incl_home.get() == 0 || current.get_distance(loc) < current.get_distance(home)) {
            return loc;
        }
    }
    return home;
}

namespace NV {
NV_Rally *rally() { return NV_Rally::get_singleton(); }
}  // namespace NV
