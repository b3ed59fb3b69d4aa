#pragma once

#include <stdint.h>

#include "sensors/rangefinder/rangefinder_backend.h"

// A sensor reported in DISTANCE_SENSOR messages by the ground station or a companion
// computer (type 10): the messages of the instance's orientation give the distance, the
// signal quality and, when they carry them, the limits.
class NV_RangeFinder_MAVLink : public NV_RangeFinder_Backend {
public:
    using NV_RangeFinder_Backend::NV_RangeFinder_Backend;

    void update() override;
    void handle_msg(const mavlink_message_t &msg) override;
    // While the last message carries limits they narrow the parameters'.
    int16_t max_distance_cm() const override;
    int16_t min_distance_cm() const override;

protected:
    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return sensor_type; }

private:
    bool have_limits() const { return minimum_cm != 0 || maximum_cm != 0; }

    bool have_message = false;
    uint32_t last_message_ms = 0;
    uint16_t distance_cm = 0;
    uint16_t minimum_cm = 0;
    uint16_t maximum_cm = 0;
    int8_t signal_quality = -1;
    MAV_DISTANCE_SENSOR sensor_type = MAV_DISTANCE_SENSOR_UNKNOWN;
};
