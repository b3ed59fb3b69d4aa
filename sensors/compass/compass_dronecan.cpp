/*
 * Turns magnetic field messages from DroneCAN nodes into compass samples. A fixed table remembers
 * each sender by bus, node and sensor. A sender's first message only fills an entry and its field
 * is dropped; probe() later creates a driver for that entry, and from then on its messages reach
 * that driver. Messages and probing share the table under _sem_registry, and a sender that finds
 * the table full is ignored.
 */
#include "sensors/compass/compass_dronecan.h"

#include <new>
#include <utility>

#include "board/hal/can_iface.h"
#include "board/hal/device.h"

namespace {

constexpr uint8_t LOG_LEVEL_INFO = 3;
constexpr const char *LOG_TAG = "COMPASS";
constexpr float MGAUSS_PER_GAUSS = 1000.0f;

}  // namespace

NV_Compass_DroneCAN::DetectedModule NV_Compass_DroneCAN::_detected_modules[DETECTION_ENTRIES];
HAL_Semaphore NV_Compass_DroneCAN::_sem_registry;

void NV_Compass_DroneCAN::handle_magnetic_field(uint8_t driver_index, uint8_t node_id,
                                                const MagneticFieldStrength &msg)
{
    // This message carries no sensor id, so its sender counts as sensor 0 of the node, the same
    // entry that the other message type uses for id 0.
    handle_field(driver_index, node_id, 0, msg.magnetic_field_ga);
}

void NV_Compass_DroneCAN::handle_magnetic_field_2(uint8_t driver_index, uint8_t node_id,
                                                  const MagneticFieldStrength2 &msg)
{
    handle_field(driver_index, node_id, msg.sensor_id, msg.magnetic_field_ga);
}

void NV_Compass_DroneCAN::handle_field(uint8_t driver_index, uint8_t node_id, uint8_t sensor_id,
                                       const float field_ga[3])
{
    WITH_SEMAPHORE(_sem_registry);
    NV_Compass_DroneCAN *backend = get_dronecan_backend(driver_index, node_id, sensor_id);
    if (backend == nullptr) {
        return;
    }
    Vector3f field(field_ga[0], field_ga[1], field_ga[2]);
    // From gauss to the milligauss that samples use: 0.45 becomes 450.
    field *= MGAUSS_PER_GAUSS;
    backend->accumulate_sample(field, backend->_instance, 10);
}

NV_Compass_DroneCAN *NV_Compass_DroneCAN::get_dronecan_backend(uint8_t driver_index, uint8_t node_id,
                                                               uint8_t sensor_id)
{
    const auto is = [&](const DetectedModule &m) {
        return m.used && m.driver_index == driver_index && m.node_id == node_id && m.sensor_id == sensor_id;
    };
    for (const DetectedModule &m : _detected_modules) {
        if (is(m)) {
            return m.driver;
        }
    }
    for (DetectedModule &m : _detected_modules) {
        if (!m.used) {
            // The sensor number goes into the id plus one, so sensors 0 and 1 of a node become 1
            // and 2 and have distinct ids.
            m = DetectedModule{true, driver_index, node_id, sensor_id, nullptr,
                               NV_HAL::Device::make_bus_id(NV_HAL::Device::BUS_TYPE_DRONECAN, driver_index, node_id,
                                                           uint8_t(sensor_id + 1))};
            // Sorting can move the new entry, so m must not be used after this call.
            sort_by_node_id();
            break;
        }
    }
    return nullptr;
}

// Larger node ids first: detection binds entry 0 first.
void NV_Compass_DroneCAN::sort_by_node_id()
{
    for (uint8_t i = 1; i < DETECTION_ENTRIES; i++) {
        // The strict comparison keeps sensors of one node in order of arrival: nodes 10, 42, 42
        // become 42, 42, 10 with the two 42s unswapped.
        for (uint8_t j = i; j > 0 && _detected_modules[j].node_id > _detected_modules[j - 1].node_id; j--) {
            std::swap(_detected_modules[j], _detected_modules[j - 1]);
        }
    }
}

NV_Compass_Backend *NV_Compass_DroneCAN::probe(uint8_t entry)
{
    if (entry >= DETECTION_ENTRIES) {
        return nullptr;
    }
    WITH_SEMAPHORE(_sem_registry);
    DetectedModule &m = _detected_modules[entry];
    if (!m.used || m.driver != nullptr) {
        return nullptr;
    }
    NV_Compass_DroneCAN *backend = new (std::nothrow) NV_Compass_DroneCAN(m.devid);
    // When registration is refused the entry's driver stays null, so a later probe can try this
    // compass again.
    if (backend == nullptr || !backend->init()) {
        delete backend;
        return nullptr;
    }
    // Set only after init() succeeded, so samples reach a driver only once its _instance is a
    // granted slot.
    m.driver = backend;
    NV_HAL::can_log_text(LOG_LEVEL_INFO, LOG_TAG, "Found Mag Node %d on Bus %d Sensor ID %d\n", int(m.node_id),
                         int(m.driver_index), int(m.sensor_id));
    return backend;
}

uint32_t NV_Compass_DroneCAN::get_detected_devid(uint8_t entry)
{
    if (entry >= DETECTION_ENTRIES) {
        return 0;
    }
    WITH_SEMAPHORE(_sem_registry);
    return _detected_modules[entry].used ? _detected_modules[entry].devid : 0;
}

bool NV_Compass_DroneCAN::init()
{
    if (!register_compass(int32_t(_devid), _instance)) {
        return false;
    }
    set_dev_id(_instance, _devid);
    set_external(_instance, true);
    NV_HAL::can_log_text(LOG_LEVEL_INFO, LOG_TAG, "NV_Compass_DroneCAN loaded\n\r");
    return true;
}
