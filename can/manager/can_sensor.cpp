/*
 * Connects a CAN sensor driver to the port and feeds it received frames. register_driver() first
 * asks the manager for the port itself; on success the manager has already called add_interface()
 * and init() on this object, and init() has started the thread that runs loop(). Failing that, the
 * sensor attaches beside the existing driver as an 11-bit driver, without a thread of its own from
 * init(). In the thread, frames go one at a time to handle_frame().
 */
#include "can/manager/can_sensor.h"

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "can/manager/can_manager.h"
#include "core/scheduler/scheduler.h"

namespace {

constexpr uint16_t DEFAULT_LOOP_RATE_HZ = 400;

}  // namespace

CANSensor::CANSensor(const char *driver_name, uint16_t stack_size) : _driver_name(driver_name), _stack_size(stack_size)
{
}

void CANSensor::register_driver(NV_CAN::Protocol protocol)
{
    NV_CANManager &manager = NV::can();
    if (manager.register_driver(protocol, this)) {
        manager.log_text(NV_CANManager::LOG_INFO, _driver_name, "%s: constructed", _driver_name);
        return;
    }
    if (manager.register_11bit_driver(protocol, this, _driver_index)) {
        // The manager does not call init() on this route, so the sensor is marked as initialized
        // here.
        _is_aux_11bit_driver = true;
        _can_driver = manager.get_driver(_driver_index);
        _initialized = true;
        return;
    }
    manager.log_text(NV_CANManager::LOG_ERROR, _driver_name, "Failed to register CANSensor %s", _driver_name);
}

void CANSensor::init(uint8_t driver_index, bool enable_filters)
{
    (void)enable_filters;
    NV_CANManager &manager = NV::can();
    manager.log_text(NV_CANManager::LOG_INFO, _driver_name, "starting init");
    // The manager's init() starts a sensor that had registered earlier a second time; this stops a
    // second reader thread.
    if (_initialized) {
        manager.log_text(NV_CANManager::LOG_ERROR, _driver_name, "already initialized");
        return;
    }
    if (driver_index != 0 || manager.get_driver(driver_index) == nullptr) {
        manager.log_text(NV_CANManager::LOG_ERROR, _driver_name, "no CAN driver");
        return;
    }
    _driver_index = driver_index;
    if (!hal.scheduler->thread_create(FUNCTOR_BIND_MEMBER(&CANSensor::loop, CANSensor), _driver_name, _stack_size,
                                      NV_HAL::Scheduler::PRIORITY_CAN, 0)) {
        manager.log_text(NV_CANManager::LOG_ERROR, _driver_name, "couldn't create thread");
        return;
    }
    // Set once the thread exists, so a failed attempt can be repeated.
    _initialized = true;
    manager.log_text(NV_CANManager::LOG_INFO, _driver_name, "init done");
}

bool CANSensor::add_interface(NV_HAL::CANIface *can_iface)
{
    NV_CANManager &manager = NV::can();
    const char *refusal = nullptr;
    // The order matters: the null test protects the calls after it, and the event handle is set
    // last because it changes the interface. A refusal leaves _can_iface null, so a later call can
    // still succeed.
    if (_can_iface != nullptr) {
        refusal = "Multiple Interface not supported";
    } else if (can_iface == nullptr) {
        refusal = "CAN driver not found";
    } else if (!can_iface->is_initialized()) {
        refusal = "Driver not initialized";
    } else if (!can_iface->set_event_handle(&sem_handle)) {
        refusal = "Cannot add event handle";
    }
    if (refusal != nullptr) {
        manager.log_text(NV_CANManager::LOG_ERROR, _driver_name, "%s", refusal);
        return false;
    }
    _can_iface = can_iface;
    return true;
}

// Waits for the system to finish starting, then hands every frame to the driver. A
// sensor that was given no working interface has nothing to read and waits for ever.
void CANSensor::loop()
{
    while (!hal.scheduler->is_system_initialized()) {
        hal.scheduler->delay_microseconds(1000);
    }
    NV_Scheduler *scheduler = NV::scheduler();
    const uint16_t rate_hz = scheduler != nullptr ? scheduler->get_loop_rate_hz() : DEFAULT_LOOP_RATE_HZ;
    // At 400 Hz this is 2500 microseconds. A rate of 0 falls back to the default, which avoids a
    // division by zero.
    const uint32_t period_us = 1000000UL / (rate_hz > 0 ? rate_hz : DEFAULT_LOOP_RATE_HZ);
    while (true) {
        // Tested on each pass because the manager may attach the interface after this thread has
        // started.
        if (_can_iface == nullptr) {
            hal.scheduler->delay_microseconds(uint16_t(period_us));
            continue;
        }
        // Set again on each pass, since select() overwrites the flags with what is ready.
        bool read_select = true;
        bool write_select = false;
        _can_iface->select(read_select, write_select, nullptr, period_us);
        if (!read_select) {
            continue;
        }
        NV_HAL::CANFrame frame;
        uint64_t timestamp_us = 0;
        NV_HAL::CANIface::CanIOFlags flags = 0;
        // handle_frame() runs on this thread, so a slow one delays reading the next frame. Results
        // other than 1 bring no frame and are skipped.
        if (_can_iface->receive(frame, timestamp_us, flags) == 1) {
            handle_frame(frame);
        }
    }
}
