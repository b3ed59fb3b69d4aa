/*
 * Decides which geofences the vehicle has just crossed and keeps that state between calls. check()
 * runs the per-fence tests, which set bits in _breached_fences through record_breach(); a bit
 * already set keeps its test quiet until the vehicle is back inside or, for the altitude and
 * circle fences, clearly further out. Those fences share check_limit(), each with its own Limit
 * holding the distance beyond and the next report threshold. enable(), the floor switches and the
 * parameters choose which tests run, while the status getters and the pre-arm check read the mask
 * without changing it.
 */
#include "control/fence/fence.h"

#include "board/hal/gcs_text.h"
#include "board/hal/system.h"
#include "core/logger/logger.h"
#include "core/math/math_util.h"
#include "estimation/ahrs/ahrs.h"
#include "gcs/gcs.h"

SK_Fence *SK_Fence::_singleton;

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo SK_Fence::var_info[] = {
    // Fence enabled; also set at run time, unsaved, by the fence-enable sources.
    PARAM_ROW("ENABLE", 0, SK_Fence, _enabled, 0),
    // Fences in use: 1 maximum altitude, 2 circle around home, 4 stored polygons and
    // circles, 8 minimum altitude.
    PARAM_ROW("TYPE", 1, SK_Fence, _enabled_fences, 7),
    // What the vehicle does on a breach; 0 reports only.
    PARAM_ROW("ACTION", 2, SK_Fence, _action, 1),
    // Maximum altitude above home, m.
    PARAM_ROW("ALT_MAX", 3, SK_Fence, _alt_max, 100.0f),
    // Radius of the circle around home, m.
    PARAM_ROW("RADIUS", 4, SK_Fence, _circle_radius, 300.0f),
    // Distance kept inside every fence by avoidance, m.
    PARAM_ROW("MARGIN", 5, SK_Fence, _margin, 2.0f),
    // Point count of the legacy fence points.
    PARAM_ROW("TOTAL", 6, SK_Fence, _total, 0),
    // Minimum altitude above home, m.
    PARAM_ROW("ALT_MIN", 7, SK_Fence, _alt_min, -10.0f),
    // Not offered on this vehicle: they keep their defaults.
    PARAM_ROW_FLAGS("RET_RALLY", 8, SK_Fence, _ret_rally, 0, NV_Param::FLAG_HIDDEN),
    PARAM_ROW_FLAGS("RET_ALT", 9, SK_Fence, _ret_altitude, 0, NV_Param::FLAG_HIDDEN),
    PARAM_ROW_FLAGS("AUTOENABLE", 10, SK_Fence, _auto_enabled, 0, NV_Param::FLAG_HIDDEN),
    PARAM_ROW_FLAGS("OPTIONS", 11, SK_Fence, _options, 1, NV_Param::FLAG_HIDDEN),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

SK_Fence::SK_Fence() : _poly_loader(_total, _options)
{
    _singleton = this;
    // The table's defaults are applied here, after _poly_loader has been constructed from _total
    // and _options, so the loader's constructor cannot count on seeing them.
    NV_Param::setup_object_defaults(this, var_info);
}

// The old state is read before the parameter changes, so an event is logged only for a real
// change. The floor and breach updates below run on each call: enable(true) on a fence that is
// already on still turns a disabled floor back on.
void SK_Fence::enable(bool value)
{
    const bool was_enabled = enabled();
    _enabled.set(value ? 1 : 0);
    if (!was_enabled && value) {
        NV::log_event(LOG_EVENT_FENCE_ENABLE);
    } else if (was_enabled && !value) {
        NV::log_event(LOG_EVENT_FENCE_DISABLE);
    }
    if (value) {
        enable_floor();
    } else {
        _breached_fences = 0;
        disable_floor();
    }
}

void SK_Fence::enable_floor()
{
    if (!_floor_enabled) {
        NV::log_event(LOG_EVENT_FENCE_FLOOR_ENABLE);
    }
    _floor_enabled = true;
}

void SK_Fence::disable_floor()
{
    if (_floor_enabled) {
        NV::log_event(LOG_EVENT_FENCE_FLOOR_DISABLE);
    }
    _floor_enabled = false;
    // check() skips the minimum altitude test while the floor is off, so that test could not clear
    // a standing breach later.
    _breached_fences &= uint8_t(~FENCE_TYPE_ALT_MIN);
}

// Only DISABLE_ON_LANDING and DISABLE_FLOOR_ON_LANDING act; the other modes leave the fence and
// its floor as they are and send no text.
void SK_Fence::auto_disable_fence_for_landing()
{
    switch (auto_enabled()) {
    case AutoEnable::DISABLE_ON_LANDING:
        enable(false);
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_NOTICE, "Fence disabled (auto disable)");
        break;
    case AutoEnable::DISABLE_FLOOR_ON_LANDING:
        disable_floor();
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_NOTICE, "Fence floor disabled (auto disable)");
        break;
    default:
        break;
    }
}

bool SK_Fence::present() const
{
    const uint8_t types = uint8_t(_enabled_fences.get());
    if (types & (FENCE_TYPE_ALT_MAX | FENCE_TYPE_CIRCLE | FENCE_TYPE_ALT_MIN)) {
        return true;
    }
    // Selecting the polygon type is not enough: at least one polygon or circle must be loaded. A
    // return point alone does not count.
    return (types & FENCE_TYPE_POLYGON) &&
           (_poly_loader.get_inclusion_polygon_count() > 0 || _poly_loader.get_exclusion_polygon_count() > 0 ||
            _poly_loader.get_inclusion_circle_count() > 0 || _poly_loader.get_exclusion_circle_count() > 0);
}

// A nonzero FENCE_AUTOENABLE yields the selected types even while FENCE_ENABLE is 0, the same
// condition under which check() runs its tests.
uint8_t SK_Fence::get_enabled_fences() const
{
    return (_enabled.get() != 0 || _auto_enabled.get() != 0) ? uint8_t(_enabled_fences.get()) : 0;
}

uint8_t SK_Fence::check()
{
    // Drops breaches of fences deselected since the last call. Their tests return early, so the
    // bits would otherwise stay set.
    _breached_fences &= uint8_t(_enabled_fences.get());
    if ((_enabled.get() == 0 && _auto_enabled.get() == 0) || _enabled_fences.get() == 0) {
        return 0;
    }
    if (_manual_recovery_start_ms != 0) {
        // The unsigned difference stays correct when millis() wraps. During the 10 s no test runs,
        // so existing breach bits are neither cleared nor added to.
        if (NV_HAL::millis() - _manual_recovery_start_ms < MANUAL_RECOVERY_MS) {
            return 0;
        }
        _manual_recovery_start_ms = 0;
    }
    uint8_t ret = 0;
    if (check_fence_alt_max()) {
        ret |= FENCE_TYPE_ALT_MAX;
    }
    if (_floor_enabled && check_fence_alt_min()) {
        ret |= FENCE_TYPE_ALT_MIN;
    }
    if (check_fence_circle()) {
        ret |= FENCE_TYPE_CIRCLE;
    }
    if (check_fence_polygon()) {
        ret |= FENCE_TYPE_POLYGON;
    }
    return ret;
}

// Converts the down position to altitude above home. Without an attitude reference the previous
// _curr_alt stays in use.
void SK_Fence::read_current_alt()
{
    const NV_AHRS *ahrs = NV_AHRS::get_singleton();
    if (ahrs != nullptr) {
        float down;
        ahrs->get_relative_position_D_home(down);
        _curr_alt = -down;
    }
}

// Multiplying by sign turns both directions into one comparison. With a maximum of 100 m, an
// altitude of 101 gives beyond = 1, a report and a threshold of 121; 110 is then silent, and 121
// reports again and moves the threshold to 141. For a minimum of -10 m, an altitude of -12 gives
// beyond = 2 and a threshold of -32. Exactly on the limit counts as a breach.
bool SK_Fence::check_limit(uint8_t fence_type, Limit &limit, float fence_value, float value, float sign)
{
    const float beyond = (value - fence_value) * sign;
    if (beyond < 0.0f) {
        if (_breached_fences & fence_type) {
            clear_breach(fence_type, limit);
        }
        return false;
    }
    // Updated before the repeat test, so the distance follows the vehicle even in calls that
    // report nothing new.
    limit.distance = beyond;
    if ((_breached_fences & fence_type) && (is_zero(limit.backup) || (value - limit.backup) * sign < 0.0f)) {
        return false;
    }
    record_breach(fence_type);
    // Measured from the present value, not from the fence, so a vehicle first seen far outside
    // must still go another 20 m before the next report.
    limit.backup = value + sign * BREACH_REPEAT_M;
    return true;
}

bool SK_Fence::check_fence_alt_max()
{
    if (!(_enabled_fences.get() & FENCE_TYPE_ALT_MAX)) {
        return false;
    }
    read_current_alt();
    return check_limit(FENCE_TYPE_ALT_MAX, _alt_max_limit, _alt_max.get(), _curr_alt, 1.0f);
}

bool SK_Fence::check_fence_alt_min()
{
    if (!(_enabled_fences.get() & FENCE_TYPE_ALT_MIN)) {
        return false;
    }
    read_current_alt();
    return check_limit(FENCE_TYPE_ALT_MIN, _alt_min_limit, _alt_min.get(), _curr_alt, -1.0f);
}

bool SK_Fence::check_fence_circle()
{
    if (!(_enabled_fences.get() & FENCE_TYPE_CIRCLE)) {
        return false;
    }
    const NV_AHRS *ahrs = NV_AHRS::get_singleton();
    Vector2f home;
    // When no home-relative position is available, the last _home_distance is tested again, so a
    // standing circle breach is not cleared by losing the position.
    if (ahrs != nullptr && ahrs->get_relative_position_NE_home(home)) {
        _home_distance = home.length();
    }
    return check_limit(FENCE_TYPE_CIRCLE, _circle_limit, _circle_radius.get(), _home_distance, 1.0f);
}

bool SK_Fence::check_fence_polygon()
{
    if (!(_enabled_fences.get() & FENCE_TYPE_POLYGON)) {
        return false;
    }
    if (!_poly_loader.breached()) {
        _breached_fences &= uint8_t(~FENCE_TYPE_POLYGON);
        return false;
    }
    // Unlike the other fences, this one has no distance threshold: it reports once and then stays
    // silent until the loader finds the vehicle inside again.
    if (_breached_fences & FENCE_TYPE_POLYGON) {
        return false;
    }
    record_breach(FENCE_TYPE_POLYGON);
    return true;
}

// Must run before the new bit is set, because an empty mask is what marks the start of a breach.
// The breach time therefore stays that of the first fence crossed while others join in, and the
// status message is tied to that start, with more than 1 s between sends. The count also rises on
// the repeated reports of one fence and stops at BREACH_COUNT_MAX instead of wrapping.
void SK_Fence::record_breach(uint8_t fence_type)
{
    if (_breached_fences == 0) {
        const uint32_t now = NV_HAL::millis();
        _breach_time_ms = now;
        if (now - _last_status_send_ms > STATUS_SEND_INTERVAL_MS) {
            _last_status_send_ms = now;
            GCS *gcs = GCS::get_singleton();
            if (gcs != nullptr) {
                gcs->send_message(MSG_FENCE_STATUS);
            }
        }
    }
    if (_breach_count < BREACH_COUNT_MAX) {
        _breach_count++;
    }
    _breached_fences |= fence_type;
}

void SK_Fence::clear_breach(uint8_t fence_type, Limit &limit)
{
    _breached_fences &= uint8_t(~fence_type);
    // Resets the threshold and the distance too, so get_breach_distance() returns 0 for this fence
    // once the vehicle is back inside.
    limit = Limit();
}

// Polygon breaches have no stored distance, so a mask holding only that bit gives 0.
float SK_Fence::get_breach_distance(uint8_t fence_type) const
{
    float distance = 0.0f;
    if ((fence_type & FENCE_TYPE_ALT_MAX) && _alt_max_limit.distance > distance) {
        distance = _alt_max_limit.distance;
    }
    if ((fence_type & FENCE_TYPE_ALT_MIN) && _alt_min_limit.distance > distance) {
        distance = _alt_min_limit.distance;
    }
    if ((fence_type & FENCE_TYPE_CIRCLE) && _circle_limit.distance > distance) {
        distance = _circle_limit.distance;
    }
    return distance;
}

// Does nothing without a breach. Calling it again during a breach restarts the 10 s.
void SK_Fence::manual_recovery_start()
{
    if (_breached_fences != 0) {
        _manual_recovery_start_ms = NV_HAL::millis();
    }
}

bool SK_Fence::check_destination_within_fence(const Location &loc)
{
    const uint8_t fences = get_enabled_fences();
    int32_t alt_cm;
    // A location whose altitude cannot be expressed above home skips the altitude limits but is
    // still tested against the circle and polygons. The minimum applies here whether or not the
    // floor is enabled.
    if ((fences & (FENCE_TYPE_ALT_MAX | FENCE_TYPE_ALT_MIN)) && loc.get_alt_cm(Location::AltFrame::ABOVE_HOME, alt_cm)) {
        const float alt_m = float(alt_cm) * 0.01f;
        // A destination exactly on a limit is accepted: with a maximum of 100 m, 10000 cm passes
        // and 10001 cm is refused.
        if (((fences & FENCE_TYPE_ALT_MAX) && alt_m > _alt_max.get()) ||
            ((fences & FENCE_TYPE_ALT_MIN) && alt_m < _alt_min.get())) {
            return false;
        }
    }
    const NV_AHRS *ahrs = NV_AHRS::get_singleton();
    if ((fences & FENCE_TYPE_CIRCLE) && ahrs != nullptr && ahrs->get_home().get_distance(loc) > _circle_radius.get()) {
        return false;
    }
    return !((fences & FENCE_TYPE_POLYGON) && _poly_loader.breached(loc));
}

// The first failing check's message, in this order.
bool SK_Fence::pre_arm_check(const char *&fail_msg) const
{
    fail_msg = nullptr;
    const auto fail = [&fail_msg](const char *msg) {
        fail_msg = msg;
        return false;
    };
    if (enabled() && !present()) {
        return fail("Fences enabled, but none selected");
    }
    if (!enabled() && _auto_enabled.get() == 0) {
        return true;
    }
    const uint8_t types = uint8_t(_enabled_fences.get());
    if (types == 0) {
        return true;
    }
    const NV_AHRS *ahrs = NV_AHRS::get_singleton();
    Vector2f home;
    // Only the circle and polygon fences need a horizontal position relative to home; altitude
    // fences alone can pass without one.
    if ((types & (FENCE_TYPE_CIRCLE | FENCE_TYPE_POLYGON)) &&
        (ahrs == nullptr || !ahrs->get_relative_position_NE_home(home))) {
        return fail("Fence requires position");
    }
    if (types & FENCE_TYPE_POLYGON) {
        if (_poly_loader.load_time_ms() == 0) {
            return fail("Fences invalid");
        }
        if (!_poly_loader.check_inclusion_circle_margin(_margin.get())) {
            return fail("Margin is greater than inclusion circle radius");
        }
    }
    // From here on the values are checked whichever types are selected, so a bad radius blocks
    // arming even with only an altitude fence in use.
    if (_circle_radius.get() < 0.0f) {
        return fail("Invalid FENCE_RADIUS value");
    }
    if (_circle_radius.get() < _margin.get()) {
        return fail("FENCE_MARGIN is greater than FENCE_RADIUS");
    }
    if (_alt_max.get() < 0.0f) {
        return fail("Invalid FENCE_ALT_MAX value");
    }
    if (_alt_min.get() < -100.0f) {
        return fail("Invalid FENCE_ALT_MIN value");
    }
    if (_breached_fences != 0) {
        return fail("vehicle outside fence");
    }
    if (_margin.get() < 0.0f) {
        return fail("Invalid FENCE_MARGIN value");
    }
    if (_alt_max.get() < _alt_min.get()) {
        return fail("FENCE_ALT_MAX < FENCE_ALT_MIN");
    }
    // The band must be wider than a margin at each end. The defaults give 110 > 4; a band of 4 m
    // with a 2 m margin is refused, since nothing would be left between the margins. The negated
    // form also refuses NaN.
    if (!(_alt_max.get() - _alt_min.get() > 2.0f * _margin.get())) {
        return fail("FENCE_MARGIN too big");
    }
    return true;
}

// Looks at FENCE_ENABLE alone, not FENCE_AUTOENABLE, and a report-only fence (action 0) does not
// count as enabled.
bool SK_Fence::sys_status_enabled() const { return present() && _action.get() != 0 && _enabled.get() != 0; }

bool SK_Fence::sys_status_failed() const { return present() && _breached_fences != 0; }

namespace NV {
SK_Fence *fence() { return SK_Fence::get_singleton(); }
}  // namespace NV
