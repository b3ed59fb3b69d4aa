/*
 * Judges a backend's stored distance against its limits, keeps a count of consecutive good
 * readings and averages the readings gathered for one update. A driver has to store the distance
 * in the shared state first and call `update_status()` afterwards, since the distance is read from
 * there. The queries answer from that same state and the parameters.
 */
#include "sensors/rangefinder/rangefinder_backend.h"

#include <math.h>

NV_RangeFinder_Backend::NV_RangeFinder_Backend(RangeFinder::RangeFinder_State &state_, NV_RangeFinder_Params &params_)
    : state(state_), params(params_), _backend_type(RangeFinder::Type(params_.type.get()))
{
}

RangeFinder::Status NV_RangeFinder_Backend::status() const
{
    if (RangeFinder::Type(params.type.get()) == RangeFinder::Type::NONE) {
        return RangeFinder::Status::NOT_CONNECTED;
    }
    return state.status;
}

MAV_DISTANCE_SENSOR NV_RangeFinder_Backend::get_mav_distance_sensor_type() const
{
    if (RangeFinder::Type(params.type.get()) == RangeFinder::Type::NONE) {
        return MAV_DISTANCE_SENSOR_UNKNOWN;
    }
    return _get_mav_distance_sensor_type();
}

uint16_t NV_RangeFinder_Backend::distance_cm() const
{
    const float cm = state.distance_m * 100.0f;
    // The negated comparison also catches NaN, which compares false with everything and so gives
    // 0.
    if (!(cm > 0.0f)) {
        return 0;
    }
    // Capped before the conversion, which is undefined for a float beyond uint16_t: 700 m is 70000
    // cm and gives 65535.
    return cm >= 65535.0f ? 65535 : uint16_t(cm);
}

// Limits and readings in whole cm or mm are divided, never multiplied by 0.01, so that a
// reading of exactly the limit compares equal to it whatever its unit.
void NV_RangeFinder_Backend::update_status()
{
    if (state.distance_m > max_distance_cm() / 100.0f) {
        set_status(RangeFinder::Status::OUT_OF_RANGE_HIGH);
    } else if (state.distance_m < min_distance_cm() / 100.0f) {
        set_status(RangeFinder::Status::OUT_OF_RANGE_LOW);
    } else {
        set_status(RangeFinder::Status::GOOD);
    }
}

void NV_RangeFinder_Backend::set_status(RangeFinder::Status status)
{
    state.status = status;
    if (status != RangeFinder::Status::GOOD) {
        state.range_valid_count = 0;
    } else if (state.range_valid_count < RangeFinder::VALID_COUNT_MAX) {
        // The count stops at VALID_COUNT_MAX and so cannot wrap back to 0.
        state.range_valid_count++;
    }
}

bool ReadingSum::result(float &reading_m, float units_per_metre, float beyond_m) const
{
    // Valid readings take precedence: 200, 202 and one out-of-range reading, at 100 units per
    // metre, give 2.01 m.
    if (count > 0) {
        reading_m = sum / float(count) / units_per_metre;
        return true;
    }
    if (out_of_range > 0) {
        reading_m = beyond_m;
        return true;
    }
    return false;
}
