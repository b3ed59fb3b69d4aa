/*
 * Passes flow messages from a CAN handler to the main thread through a single message slot.
 * handle_measurement checks the sender against the subscription list and finds the instance under
 * registry_sem; handle then fills _msg under the backend's own _sem. update empties the slot,
 * divides the integrals by their interval and hands the rates to the front end.
 */
#include "sensors/optical_flow/optical_flow_hereflow.h"

#include <float.h>
#include <math.h>

#include <new>

#include "board/hal/system.h"
#include "core/board_config/board_config.h"

NV_OpticalFlow_HereFlow::Subscription *NV_OpticalFlow_HereFlow::_subscriptions;
NV_OpticalFlow_HereFlow *NV_OpticalFlow_HereFlow::_instance;

namespace {

// Guards the subscriptions and the one instance.
HAL_Semaphore registry_sem;

}  // namespace

NV_OpticalFlow_HereFlow::NV_OpticalFlow_HereFlow(NV_OpticalFlow &frontend_) : OpticalFlow_backend(frontend_) {}

NV_OpticalFlow_HereFlow::~NV_OpticalFlow_HereFlow()
{
    WITH_SEMAPHORE(registry_sem);
    if (_instance == this) {
        _instance = nullptr;
    }
}

NV_OpticalFlow_HereFlow *NV_OpticalFlow_HereFlow::create(NV_OpticalFlow &frontend)
{
    WITH_SEMAPHORE(registry_sem);
    if (_instance != nullptr) {
        NV_HAL::panic("Only one instance of Flow supported!");
    }
    _instance = new (std::nothrow) NV_OpticalFlow_HereFlow(frontend);
    return _instance;
}

void NV_OpticalFlow_HereFlow::subscribe_msgs(NV_DroneCAN *driver)
{
    WITH_SEMAPHORE(registry_sem);
    // Subscribing a driver again changes nothing, so the list holds a driver at most once.
    if (subscribed(driver)) {
        return;
    }
    Subscription *subscription = new (std::nothrow) Subscription{driver, _subscriptions};
    if (subscription == nullptr) {
        NV_BoardConfig::allocation_error("measurement_sub");
    }
    _subscriptions = subscription;
}

// Walks the list without locking; both callers already hold registry_sem.
bool NV_OpticalFlow_HereFlow::subscribed(const NV_DroneCAN *driver)
{
    for (const Subscription *s = _subscriptions; s != nullptr; s = s->next) {
        if (s->driver == driver) {
            return true;
        }
    }
    return false;
}

void NV_OpticalFlow_HereFlow::handle_measurement(NV_DroneCAN *driver, uint8_t node_id, const Measurement &msg)
{
    NV_OpticalFlow_HereFlow *backend;
    {
        WITH_SEMAPHORE(registry_sem);
        if (!subscribed(driver)) {
            return;
        }
        backend = _instance;
    }
    if (backend != nullptr) {
        backend->handle(driver, node_id, msg);
    }
}

void NV_OpticalFlow_HereFlow::handle(NV_DroneCAN *driver, uint8_t node_id, const Measurement &msg)
{
    WITH_SEMAPHORE(_sem);
    // A null _driver means not yet bound. The first message sets driver and node together, and
    // nothing here releases them, so the binding lasts as long as the object.
    if (_driver == nullptr) {
        _driver = driver;
        _node_id = node_id;
    } else if (_driver != driver || _node_id != node_id) {
        return;
    }
    // An unread message is overwritten, so update sees only the newest one.
    _msg = msg;
    _new_data = true;
}

void NV_OpticalFlow_HereFlow::update()
{
    Measurement msg;
    {
        WITH_SEMAPHORE(_sem);
        if (!_new_data) {
            return;
        }
        msg = _msg;
        _new_data = false;
    }
    NV_OpticalFlow::OpticalFlow_state state = {};
    // Set before the interval is tested: a message whose interval is zero, NaN or infinite still
    // reaches the front end, with its quality and zero rates.
    state.surface_quality = msg.quality;
    // An interval of no length (or none at all) gives no rates.
    if (msg.integration_interval > FLT_EPSILON && isfinite(msg.integration_interval)) {
        // A gyro integral of 0.05 rad over 0.1 s gives 0.05 * 10 = 0.5 rad/s.
        const float per_second = 1.0f / msg.integration_interval;
        state.flowRate = scaled_flow(msg.flow_integral[0], msg.flow_integral[1], per_second);
        state.bodyRate = Vector2f(msg.rate_gyro_integral[0], msg.rate_gyro_integral[1]) * per_second;
        _applyYaw(state.flowRate);
        _applyYaw(state.bodyRate);
    }
    _update_frontend(state);
}
