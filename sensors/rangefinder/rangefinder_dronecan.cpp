/*
 * Turns decoded Measurement messages into rangefinder readings. A message passes the subscription
 * check, get_backend finds or creates the instance bound to its driver and node, and handle stores
 * the result under _sem. The frontend's update takes the same semaphore and copies what was stored
 * into state, or reports that nothing has come lately.
 */
#include "sensors/rangefinder/rangefinder_dronecan.h"

#include <math.h>

#include <new>

#include "board/chibios/semaphores.h"
#include "board/hal/gcs_text.h"
#include "board/hal/system.h"
#include "can/manager/dronecan_subscriptions.h"

namespace {

constexpr uint32_t READ_TIMEOUT_MS = 500;

NV_DroneCAN_Subscriptions subscriptions;

MAV_DISTANCE_SENSOR mav_type_of(uint8_t sensor_type)
{
    using M = NV_RangeFinder_DroneCAN::Measurement;
    switch (sensor_type) {
    case M::SONAR:
        return MAV_DISTANCE_SENSOR_ULTRASOUND;
    case M::LIDAR:
        return MAV_DISTANCE_SENSOR_LASER;
    case M::RADAR:
        return MAV_DISTANCE_SENSOR_RADAR;
    default:
        return MAV_DISTANCE_SENSOR_UNKNOWN;
    }
}

// A range in metres as whole cm within 0..65535; a value that is no number is none.
bool range_to_cm(float range_m, uint16_t &cm)
{
    if (isnan(range_m)) {
        return false;
    }
    const float value = range_m * 100.0f;
    // Clamping comes before the cast because converting a float outside the range of uint16_t is
    // undefined. The cast truncates: 1.239 m gives 123 cm, and an infinite range gives 65535.
    cm = value <= 0.0f ? 0 : value >= 65535.0f ? 65535 : uint16_t(value);
    return true;
}

}  // namespace

NV_RangeFinder_DroneCAN::NV_RangeFinder_DroneCAN(RangeFinder::RangeFinder_State &state_, NV_RangeFinder_Params &params_,
                                                 NV_DroneCAN *driver, uint8_t node_id)
    : NV_RangeFinder_Backend(state_, params_), _driver(driver), _node_id(node_id)
{
}

void NV_RangeFinder_DroneCAN::subscribe_msgs(NV_DroneCAN *driver)
{
    if (!subscriptions.add(driver)) {
        NV_HAL::panic("measurement_sub");
    }
}

void NV_RangeFinder_DroneCAN::handle_measurement(NV_DroneCAN *driver, uint8_t node_id, const Measurement &msg)
{
    if (!subscriptions.contains(driver)) {
        return;
    }
    NV_RangeFinder_DroneCAN *backend = get_backend(driver, node_id, msg.sensor_id);
    if (backend != nullptr) {
        backend->handle(msg);
    }
}

NV_RangeFinder_DroneCAN *NV_RangeFinder_DroneCAN::get_backend(NV_DroneCAN *driver, uint8_t node_id, uint8_t sensor_id)
{
    RangeFinder *frontend = NV::rangefinder();
    if (frontend == nullptr) {
        return nullptr;
    }
    // Held over both search and creation, so that two callers cannot both find a slot empty and
    // fill it twice.
    WITH_SEMAPHORE(frontend->detect_sem);
    for (uint8_t i = 0; i < RangeFinder::RANGEFINDER_MAX_INSTANCES; i++) {
        NV_RangeFinder_Params &p = frontend->params[i];
        // The first instance that matches decides the result, since every path below returns. A
        // second instance with the same address is therefore not reached.
        if (RangeFinder::Type(p.type.get()) != RangeFinder::Type::DroneCAN || uint8_t(p.address.get()) != sensor_id) {
            continue;
        }
        NV_RangeFinder_Backend *existing = frontend->drivers[i];
        if (existing != nullptr) {
            // An instance switched to DroneCAN after start-up keeps its old backend.
            if (existing->type() != RangeFinder::Type::DroneCAN) {
                return nullptr;
            }
            NV_RangeFinder_DroneCAN *backend = static_cast<NV_RangeFinder_DroneCAN *>(existing);
            // The first node to claim an instance keeps it: if node 10 made the backend, a message
            // from node 11 with the same sensor id is dropped.
            return backend->_driver == driver && backend->_node_id == node_id ? backend : nullptr;
        }
        NV_RangeFinder_DroneCAN *backend =
            new (std::nothrow) NV_RangeFinder_DroneCAN(frontend->state[i], p, driver, node_id);
        if (backend == nullptr || !frontend->_add_backend(backend, i)) {
            return nullptr;
        }
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "RangeFinder[%u]: added DroneCAN node %u addr %u", unsigned(i),
                              unsigned(node_id), unsigned(sensor_id));
        return backend;
    }
    return nullptr;
}

void NV_RangeFinder_DroneCAN::handle(const Measurement &msg)
{
    WITH_SEMAPHORE(_sem);
    switch (msg.reading_type) {
    case Measurement::VALID_RANGE:
        // A NaN range returns before the time is touched, so a stream of them times out just as
        // silence does.
        if (!range_to_cm(msg.range_m, _distance_cm)) {
            return;
        }
        _last_reading_ms = NV_HAL::millis();
        _status = RangeFinder::Status::GOOD;
        _new_data = true;
        break;
    case Measurement::TOO_CLOSE:
        _last_reading_ms = NV_HAL::millis();
        // The time is refreshed but the stored distance stays, as the message carries a verdict
        // and no usable range.
        _status = RangeFinder::Status::OUT_OF_RANGE_LOW;
        break;
    case Measurement::TOO_FAR:
        _last_reading_ms = NV_HAL::millis();
        _status = RangeFinder::Status::OUT_OF_RANGE_HIGH;
        break;
    default:
        return;
    }
    _sensor_type = mav_type_of(msg.sensor_type);
}

void NV_RangeFinder_DroneCAN::update()
{
    WITH_SEMAPHORE(_sem);
    // The unsigned difference stays right when the millisecond counter wraps.
    if (NV_HAL::millis() - _last_reading_ms > READ_TIMEOUT_MS) {
        set_status(RangeFinder::Status::NO_DATA);
    } else if (_status != RangeFinder::Status::GOOD) {
        set_status(_status);
    } else if (_new_data) {
        // Clearing the flag makes each stored range count once. Between messages no branch runs,
        // so state keeps its last values until the timeout.
        _new_data = false;
        state.distance_m = _distance_cm / 100.0f;
        state.last_reading_ms = _last_reading_ms;
        update_status();
    }
}
