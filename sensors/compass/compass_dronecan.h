#pragma once

#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "sensors/compass/compass_backend.h"

// Compasses on DroneCAN. A node is recorded in a detection table of three entries by its
// first magnetic-field message; detection then binds each entry to a backend, which
// takes the node's later messages. The handlers run on the CAN thread of the DroneCAN
// driver that decoded the message, named by its index.
class NV_Compass_DroneCAN : public NV_Compass_Backend {
public:
    static constexpr uint8_t DETECTION_ENTRIES = 3;

    // The decoded standard messages uavcan.equipment.ahrs.MagneticFieldStrength (data
    // type 1001) and MagneticFieldStrength2 (1002), as far as they are used.
    struct MagneticFieldStrength {
        float magnetic_field_ga[3];
    };
    struct MagneticFieldStrength2 {
        uint8_t sensor_id;
        float magnetic_field_ga[3];
    };
    static void handle_magnetic_field(uint8_t driver_index, uint8_t node_id, const MagneticFieldStrength &msg);
    static void handle_magnetic_field_2(uint8_t driver_index, uint8_t node_id, const MagneticFieldStrength2 &msg);

    // Binds detection entry `entry` to a new backend; null when the entry is free or
    // bound already, or its compass got no slot.
    static NV_Compass_Backend *probe(uint8_t entry);
    // The device id recorded in detection entry `entry`; 0 when it is free.
    static uint32_t get_detected_devid(uint8_t entry);

    void read() override { drain_accumulated_samples(_instance); }

private:
    explicit NV_Compass_DroneCAN(uint32_t devid) : _devid(devid) {}

    struct DetectedModule {
        bool used;
        uint8_t driver_index;
        uint8_t node_id;
        uint8_t sensor_id;
        NV_Compass_DroneCAN *driver;
        uint32_t devid;
    };

    bool init();
    static void handle_field(uint8_t driver_index, uint8_t node_id, uint8_t sensor_id, const float field_ga[3]);
    // The backend bound to a node's sensor; a sensor heard for the first time takes a free
    // entry (the entries kept in falling order of node id) and gets none yet.
    static NV_Compass_DroneCAN *get_dronecan_backend(uint8_t driver_index, uint8_t node_id, uint8_t sensor_id);
    static void sort_by_node_id();

    static DetectedModule _detected_modules[DETECTION_ENTRIES];
    static HAL_Semaphore _sem_registry;

    uint32_t _devid;
    uint8_t _instance = 0;
};
