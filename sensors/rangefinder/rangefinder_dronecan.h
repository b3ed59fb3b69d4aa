#pragma once

#include <stdint.h>

#include "sensors/rangefinder/rangefinder_backend.h"

class NV_DroneCAN;

// Rangefinders publishing the DroneCAN range_sensor Measurement (type 24). The backend of
// an instance is made by the first Measurement whose sensor id is the instance's ADDR,
// and binds the instance to that message's driver and node; the handler runs on the
// driver's CAN thread.
class NV_RangeFinder_DroneCAN : public NV_RangeFinder_Backend {
public:
    // uavcan.equipment.range_sensor.Measurement, as far as it is used.
    static constexpr uint16_t MEASUREMENT_DATA_TYPE_ID = 1050;
    struct Measurement {
        enum SensorType : uint8_t { UNDEFINED = 0, SONAR = 1, LIDAR = 2, RADAR = 3 };
        enum ReadingType : uint8_t { READING_UNDEFINED = 0, VALID_RANGE = 1, TOO_CLOSE = 2, TOO_FAR = 3 };
        uint8_t sensor_id;
        uint8_t sensor_type;
        uint8_t reading_type;
        float range_m;
    };

    // Subscribes `driver`'s decoded Measurements to the handler; the system stops when
    // that cannot be allocated.
    static void subscribe_msgs(NV_DroneCAN *driver);
    // One Measurement decoded by `driver` from node `node_id`; a driver that never
    // subscribed is not heard.
    static void handle_measurement(NV_DroneCAN *driver, uint8_t node_id, const Measurement &msg);

    void update() override;

protected:
    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return _sensor_type; }

private:
    NV_RangeFinder_DroneCAN(RangeFinder::RangeFinder_State &state, NV_RangeFinder_Params &params, NV_DroneCAN *driver,
                            uint8_t node_id);

    // The backend of the instance whose ADDR is `sensor_id`, made and bound to the driver
    // and node when it has none; null when no instance has that id or its backend is
    // bound to another node.
    static NV_RangeFinder_DroneCAN *get_backend(NV_DroneCAN *driver, uint8_t node_id, uint8_t sensor_id);
    void handle(const Measurement &msg);

    NV_DroneCAN *const _driver;
    const uint8_t _node_id;
    RangeFinder::Status _status = RangeFinder::Status::NO_DATA;
    uint16_t _distance_cm = 0;
    uint32_t _last_reading_ms = 0;
    MAV_DISTANCE_SENSOR _sensor_type = MAV_DISTANCE_SENSOR_UNKNOWN;
    bool _new_data = false;
};
