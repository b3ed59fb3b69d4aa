#pragma once

#include "sensors/rangefinder/rangefinder_backend_serial.h"
#include "sensors/rangefinder/rangefinder_serial_parsers.h"

// The Blue Robotics Ping echo sounder: while it reports no data it is asked, once a
// second, for a ping every 50 ms and for its distance messages (1211), which give the
// mean distance and the confidence.
class NV_RangeFinder_BLPing : public NV_RangeFinder_Backend_Serial {
public:
    using NV_RangeFinder_Backend_Serial::NV_RangeFinder_Backend_Serial;

    static constexpr uint16_t MSG_SET_PING_INTERVAL = 1004;
    static constexpr uint16_t MSG_CONTINUOUS_START = 1400;
    static constexpr uint16_t MSG_DISTANCE_SIMPLE = 1211;
    static constexpr uint16_t PING_INTERVAL_MS = 50;

protected:
    bool get_reading(float &reading_m) override;
    int8_t get_signal_quality_pct() const override;
    uint16_t read_timeout_ms() const override { return 1000; }
    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return MAV_DISTANCE_SENSOR_ULTRASOUND; }

private:
    void send_message(uint16_t id, uint16_t payload);
    void request_readings();

    BLPingParser parser;
    uint32_t last_request_ms = 0;
    uint8_t confidence = 0;
};
