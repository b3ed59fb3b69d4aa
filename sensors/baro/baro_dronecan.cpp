/*
 * Turns air data messages from CAN nodes into barometer sensors. A pressure message records its
 * sender in the shared registry, probe later attaches a driver to a recorded sender, and from then
 * on the handlers fill that driver's accumulator, which update averages and publishes.
 * _sem_registry guards the table and each driver's _sem its samples; the handlers take them in
 * that order, and code needing both must do the same to avoid a deadlock.
 */
#include "sensors/baro/baro_dronecan.h"

#include <new>

#include "board/hal/can_iface.h"
#include "board/hal/device.h"
#include "can/manager/dronecan_subscriptions.h"
#include "core/board_config/board_config.h"

namespace {

constexpr uint8_t PRESSURE_SAMPLES_MAX = 32;
constexpr float KELVIN_OFFSET = 273.15f;
constexpr uint8_t LOG_LEVEL_ERROR = 1;
constexpr uint8_t LOG_LEVEL_INFO = 3;
constexpr const char *LOG_TAG = "Baro";

NV_DroneCAN_Subscriptions pressure_subscriptions;
NV_DroneCAN_Subscriptions temperature_subscriptions;

}  // namespace

NV_Baro_DroneCAN::DetectedModule NV_Baro_DroneCAN::_detected_modules[DETECTED_MAX];
ChibiOS::Semaphore NV_Baro_DroneCAN::_sem_registry;

NV_Baro_DroneCAN *NV_Baro_DroneCAN::get_dronecan_backend(const NV_DroneCAN_Transfer &transfer, bool create)
{
    DetectedModule *entry = find_sender(_detected_modules, transfer, create);
    if (entry == nullptr) {
        return nullptr;
    }
    // The index is refreshed only until a driver exists, because probe builds the bus id from it.
    if (entry->backend == nullptr) {
        entry->driver_index = transfer.driver_index;
    }
    return entry->backend;
}

void NV_Baro_DroneCAN::subscribe_msgs(NV_DroneCAN *driver)
{
    if (!pressure_subscriptions.add(driver)) {
        NV_BoardConfig::allocation_error("pressure_sub");
    }
    if (!temperature_subscriptions.add(driver)) {
        NV_BoardConfig::allocation_error("temperature_sub");
    }
}

void NV_Baro_DroneCAN::handle_pressure(const NV_DroneCAN_Transfer &transfer,
                                       const uavcan_equipment_air_data_StaticPressure &msg)
{
    if (!pressure_subscriptions.contains(transfer.driver)) {
        return;
    }
    WITH_SEMAPHORE(_sem_registry);
    // Only pressure creates an entry. A node that sends temperature alone therefore never uses up
    // one of the DETECTED_MAX places.
    NV_Baro_DroneCAN *backend = get_dronecan_backend(transfer, true);
    if (backend == nullptr) {
        return;
    }
    WITH_SEMAPHORE(backend->_sem);
    backend->_pressure_sum += msg.static_pressure;
    // At 32 samples the sum and the count are both halved, to a count of 16. The mean stays the
    // same, later samples weigh more than earlier ones, and the 8-bit count cannot overflow.
    if (++backend->_pressure_count == PRESSURE_SAMPLES_MAX) {
        backend->_pressure_sum /= 2.0f;
        backend->_pressure_count /= 2;
    }
    backend->_new_pressure = true;
}

void NV_Baro_DroneCAN::handle_temperature(const NV_DroneCAN_Transfer &transfer,
                                          const uavcan_equipment_air_data_StaticTemperature &msg)
{
    if (!temperature_subscriptions.contains(transfer.driver)) {
        return;
    }
    WITH_SEMAPHORE(_sem_registry);
    NV_Baro_DroneCAN *backend = get_dronecan_backend(transfer, false);
    if (backend == nullptr) {
        return;
    }
    WITH_SEMAPHORE(backend->_sem);
    // Stored without setting _new_pressure: a temperature goes out with the next pressure, and
    // 293.15 K becomes 20 C.
    backend->_temperature = msg.static_temperature - KELVIN_OFFSET;
}

uint8_t NV_Baro_DroneCAN::detected_count()
{
    WITH_SEMAPHORE(_sem_registry);
    return count_senders(_detected_modules);
}

NV_Baro_Backend *NV_Baro_DroneCAN::probe(NV_Baro &baro)
{
    WITH_SEMAPHORE(_sem_registry);
    for (DetectedModule &m : _detected_modules) {
        // Passes over free entries and senders already served. One call makes at most one driver,
        // so several nodes take several calls.
        if (m.driver == nullptr || m.backend != nullptr) {
            continue;
        }
        auto *backend = new (std::nothrow) NV_Baro_DroneCAN(baro);
        if (backend == nullptr) {
            NV_HAL::can_log_text(LOG_LEVEL_ERROR, LOG_TAG, "Failed register DroneCAN Baro Node %d on Bus %d\n",
                                 int(m.node_id), int(m.driver_index));
            return nullptr;
        }
        backend->_instance = baro.register_sensor();
        baro.set_bus_id(backend->_instance,
                        NV_HAL::Device::make_bus_id(NV_HAL::Device::BUS_TYPE_DRONECAN, m.driver_index, m.node_id, 0));
        // Attached only after the instance and bus id are set. The handlers find the driver
        // through this pointer and wait on the registry's semaphore until then.
        m.backend = backend;
        NV_HAL::can_log_text(LOG_LEVEL_INFO, LOG_TAG, "Registered DroneCAN Baro Node %d on Bus %d\n", int(m.node_id),
                             int(m.driver_index));
        return backend;
    }
    return nullptr;
}

void NV_Baro_DroneCAN::update()
{
    WITH_SEMAPHORE(_sem);
    // The flag is set under the same semaphore that counts a sample, so the count below is at
    // least 1.
    if (!_new_pressure) {
        return;
    }
    const float pressure = _pressure_sum / float(_pressure_count);
    _pressure_sum = 0.0f;
    _pressure_count = 0;
    _copy_to_frontend(_instance, pressure, _temperature);
    _frontend.set_external_temperature(_temperature);
    _new_pressure = false;
}
