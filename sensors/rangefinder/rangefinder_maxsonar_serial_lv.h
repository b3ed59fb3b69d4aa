#pragma once

#include "sensors/rangefinder/rangefinder_backend_serial.h"
#include "sensors/rangefinder/rangefinder_serial_parsers.h"

// The MaxSonar LV sonars' serial output: text lines of a distance in inches (SCALING
// turns them into metres), each line ended by CR.
class NV_RangeFinder_MaxsonarSerialLV : public NV_RangeFinder_Backend_Serial {
public:
    NV_RangeFinder_MaxsonarSerialLV(RangeFinder::RangeFinder_State &state, NV_RangeFinder_Params &params);

protected:
    bool get_reading(float &reading_m) override;
    uint16_t read_timeout_ms() const override { return 500; }
    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return MAV_DISTANCE_SENSOR_ULTRASOUND; }

private:
    TextLineParser line{TextLineParser::DIGITS, '\r'};
};
