#pragma once

#include "sensors/rangefinder/rangefinder_backend_serial.h"
#include "sensors/rangefinder/rangefinder_serial_parsers.h"

// The GY-US42v2 sonar: at most one frame per update, read as far as it is missing.
class NV_RangeFinder_GYUS42v2 : public NV_RangeFinder_Backend_Serial {
public:
    using NV_RangeFinder_Backend_Serial::NV_RangeFinder_Backend_Serial;

protected:
    uint32_t initial_baudrate(uint8_t) const override { return 9600; }
    bool get_reading(float &reading_m) override;
    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return MAV_DISTANCE_SENSOR_ULTRASOUND; }

private:
    GYUS42v2Frame frame;
};
