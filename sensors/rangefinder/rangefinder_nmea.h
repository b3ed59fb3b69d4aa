#pragma once

#include "sensors/rangefinder/rangefinder_backend_serial.h"
#include "sensors/rangefinder/rangefinder_serial_parsers.h"

// Echo sounders speaking NMEA 0183: the depth of DBT, DPT and ED sentences, and the
// water temperature of MTW.
class NV_RangeFinder_NMEA : public NV_RangeFinder_Backend_Serial {
public:
    using NV_RangeFinder_Backend_Serial::NV_RangeFinder_Backend_Serial;

    bool get_temp(float &temp) const override;

protected:
    bool get_reading(float &reading_m) override;
    uint16_t read_timeout_ms() const override { return 3000; }
    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return MAV_DISTANCE_SENSOR_ULTRASOUND; }

private:
    NMEAParser parser;
    float temperature = 0.0f;
    uint32_t temperature_ms = 0;
    bool have_temperature = false;
};
