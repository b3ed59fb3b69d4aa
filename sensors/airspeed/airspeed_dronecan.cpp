#include "sensors/airspeed/airspeed_dronecan.h"

NV_Airspeed_DroneCAN::DetectedModule NV_Airspeed_DroneCAN::_detected_modules[DETECTED_MAX];
ChibiOS::Semaphore NV_Airspeed_DroneCAN::_sem_registry;

// A node not yet recorded takes the first free entry; with both taken it is not recorded.
void NV_Airspeed_DroneCAN::handle_airspeed(const NV_DroneCAN_Transfer &transfer,
                                           const uavcan_equipment_air_data_RawAirData &)
{
    WITH_SEMAPHORE(_sem_registry);
    find_sender(_detected_modules, transfer, true);
}

uint8_t NV_Airspeed_DroneCAN::detected_count()
{
    WITH_SEMAPHORE(_sem_registry);
    return count_senders(_detected_modules);
}
