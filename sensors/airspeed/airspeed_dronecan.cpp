/*
 * Subscribes to raw air data on DroneCAN drivers and records which nodes send it. A message from a
 * driver outside the subscription list is dropped before the registry is touched, and
 * _sem_registry guards each access after that.
 */
#include "sensors/airspeed/airspeed_dronecan.h"

#include "can/manager/dronecan_subscriptions.h"
#include "core/board_config/board_config.h"

namespace {

NV_DroneCAN_Subscriptions raw_air_data_subscriptions;

}  // namespace

NV_Airspeed_DroneCAN::DetectedModule NV_Airspeed_DroneCAN::_detected_modules[DETECTED_MAX];
ChibiOS::Semaphore NV_Airspeed_DroneCAN::_sem_registry;

void NV_Airspeed_DroneCAN::subscribe_msgs(NV_DroneCAN *driver)
{
    if (!raw_air_data_subscriptions.add(driver)) {
        NV_BoardConfig::allocation_error("airspeed_sub");
    }
}

// A node not yet recorded takes the first free entry; with both taken it is not recorded.
void NV_Airspeed_DroneCAN::handle_airspeed(const NV_DroneCAN_Transfer &transfer,
                                           const uavcan_equipment_air_data_RawAirData &)
{
    if (!raw_air_data_subscriptions.contains(transfer.driver)) {
        return;
    }
    WITH_SEMAPHORE(_sem_registry);
    find_sender(_detected_modules, transfer, true);
}

uint8_t NV_Airspeed_DroneCAN::detected_count()
{
    // Locked because the handler can be filling the registry on the CAN thread during the count.
    WITH_SEMAPHORE(_sem_registry);
    return count_senders(_detected_modules);
}
