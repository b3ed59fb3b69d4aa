#pragma once

#include "sensors/rangefinder/rangefinder_backend_serial.h"
#include "sensors/rangefinder/rangefinder_serial_parsers.h"

// The LightWare serial lidars: text lines in metres or binary pairs in cm, the form
// chosen once one of them gave more than 10 valid readings. The lidar is woken with
// "www\r\n" and asked for each reading with 'd'.
class NV_RangeFinder_LightWareSerial : public NV_RangeFinder_Backend_Serial {
public:
    using NV_RangeFinder_Backend_Serial::NV_RangeFinder_Backend_Serial;

protected:
    bool get_reading(float &reading_m) override;
    int8_t get_signal_quality_pct() const override { return no_signal ? 0 : 100; }
    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return MAV_DISTANCE_SENSOR_LASER; }

private:
    enum class Protocol : uint8_t { UNKNOWN, BINARY, TEXT };

    void request_reading();
    // A valid distance, not a lost-signal code or negative.
    bool is_valid(float distance_cm) const;
    // Counts a reading of one form; the form is chosen after enough valid ones.
    void count_valid(Protocol form);

    TextLineParser text{TextLineParser::DIGITS | TextLineParser::POINT_AND_MINUS, '\r'};
    LightWareBinaryParser binary;
    Protocol protocol = Protocol::UNKNOWN;
    uint8_t valid_text = 0;
    uint8_t valid_binary = 0;
    uint32_t last_wakeup_ms = 0;
    bool no_signal = false;
};
