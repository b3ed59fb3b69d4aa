#pragma once

#include "sensors/rangefinder/rangefinder_backend_serial.h"
#include "sensors/rangefinder/rangefinder_serial_parsers.h"

// The TeraRanger lidars' serial frames: the mean of the valid ones; a sensor that only
// reports out of range gives a distance beyond the maximum.
class NV_RangeFinder_TeraRanger_Serial : public NV_RangeFinder_Backend_Serial {
public:
    using NV_RangeFinder_Backend_Serial::NV_RangeFinder_Backend_Serial;

protected:
    bool get_reading(float &reading_m) override;
    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return MAV_DISTANCE_SENSOR_LASER; }

private:
    TeraRangerSerialParser parser;
};
