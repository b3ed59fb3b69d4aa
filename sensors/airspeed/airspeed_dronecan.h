#pragma once

#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "sensors/baro/dronecan_air_data.h"

// Raw air data from DroneCAN nodes. This system has no airspeed backend, so the handler
// only records which nodes send it, in a class-wide registry of two entries.
class NV_Airspeed_DroneCAN {
public:
    static constexpr uint8_t DETECTED_MAX = 2;

    // Subscribes the handler on a DroneCAN driver (the node does, for each of its drivers,
    // at its start); nothing for a null driver.
    static void subscribe_msgs(NV_DroneCAN *driver);
    // The DroneCAN node's handler (CAN thread); messages of a driver it is not subscribed
    // on are not taken.
    static void handle_airspeed(const NV_DroneCAN_Transfer &transfer, const uavcan_equipment_air_data_RawAirData &msg);

    // Nodes recorded so far.
    static uint8_t detected_count();

private:
    struct DetectedModule {
        NV_DroneCAN *driver;
        uint8_t node_id;
    };

    static DetectedModule _detected_modules[DETECTED_MAX];
    static ChibiOS::Semaphore _sem_registry;
};
