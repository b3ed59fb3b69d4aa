#pragma once

#include "sensors/rangefinder/rangefinder_backend_serial.h"
#include "sensors/rangefinder/rangefinder_serial_parsers.h"

// The Lanbao lidar: the mean of its frames, a reading only up to 6 m.
class NV_RangeFinder_Lanbao : public NV_RangeFinder_Backend_Serial {
public:
    using NV_RangeFinder_Backend_Serial::NV_RangeFinder_Backend_Serial;

protected:
    uint32_t initial_baudrate(uint8_t) const override { return 115200; }
    bool get_reading(float &reading_m) override;
    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return MAV_DISTANCE_SENSOR_LASER; }

private:
    LanbaoParser parser;
};
