#pragma once

#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "sensors/baro/baro_backend.h"
#include "sensors/baro/dronecan_air_data.h"

// Barometers on DroneCAN: the static pressure and temperature messages of a node. The
// handlers run on the CAN thread and record every sender in a class-wide registry; the
// front end's probe, at start-up, gives a sensor to each sender heard by then. A node
// first heard later is recorded but gets none.
class NV_Baro_DroneCAN : public NV_Baro_Backend {
public:
    static constexpr uint8_t DETECTED_MAX = 3;

    // The driver of the first recorded node that has none yet; null when there is none.
    static NV_Baro_Backend *probe(NV_Baro &baro);

    // Subscribes both handlers on a DroneCAN driver (the node does, for each of its
    // drivers, at its start); nothing for a null driver.
    static void subscribe_msgs(NV_DroneCAN *driver);
    // The DroneCAN node's handlers (CAN thread); messages of a driver they are not
    // subscribed on are not taken.
    static void handle_pressure(const NV_DroneCAN_Transfer &transfer,
                                const uavcan_equipment_air_data_StaticPressure &msg);
    static void handle_temperature(const NV_DroneCAN_Transfer &transfer,
                                   const uavcan_equipment_air_data_StaticTemperature &msg);

    // Nodes recorded so far, with or without a driver.
    static uint8_t detected_count();

    void update() override;

private:
    struct DetectedModule {
        NV_DroneCAN *driver;
        uint8_t driver_index;
        uint8_t node_id;
        NV_Baro_DroneCAN *backend;
    };

    explicit NV_Baro_DroneCAN(NV_Baro &baro) : NV_Baro_Backend(baro) {}

    // The driver of (driver, node); with `create`, a node not yet recorded is recorded in
    // the first free entry. The caller holds the registry's semaphore.
    static NV_Baro_DroneCAN *get_dronecan_backend(const NV_DroneCAN_Transfer &transfer, bool create);

    static DetectedModule _detected_modules[DETECTED_MAX];
    static ChibiOS::Semaphore _sem_registry;

    uint8_t _instance = 0;
    bool _new_pressure = false;
    float _pressure_sum = 0.0f;
    uint8_t _pressure_count = 0;
    float _temperature = 0.0f;
};
