// FrSky S.Port telemetry: the receiver polls sensor ids at 57600 baud and the system
// answers as several sensors (vario, battery, GPS, state, RPM), each with its own
// rotation of values. Also the S.Port receive parser, the sensor-id form of the polls and
// the number packing of the passthrough words.
#pragma once

#include <stdint.h>

#include "gcs/frsky_backend.h"

class NV_Frsky_SPort : public NV_Frsky_Backend {
public:
    // Physical ids polled.
    static constexpr uint8_t SENSOR_ID_VARIO = 0x00;
    static constexpr uint8_t SENSOR_ID_FAS = 0x22;
    static constexpr uint8_t SENSOR_ID_GPS = 0x83;
    static constexpr uint8_t SENSOR_ID_RPM = 0xE4;
    static constexpr uint8_t SENSOR_ID_SP2UR = 0xC6;
    // The transmit room an answer needs.
    static constexpr uint8_t SEND_ROOM = 19;
    static constexpr uint16_t MAX_READ = 1024;

    using NV_Frsky_Backend::NV_Frsky_Backend;

    void send() override;

    // The wire form of sensor id n (0-27): n with three parity bits.
    static uint8_t calc_sensor_id(uint8_t sensor_id);
    // Packs |n| into `digits` decimal digits and a scale of 10^0..10^3 (`power` scale
    // bits), with the sign bit above them.
    static uint32_t prep_number(int32_t number, uint8_t digits, uint8_t power);
    // The 0x0800 position word of a coordinate (1e-7 degree).
    static uint32_t calc_gps_latlng(int32_t coordinate, bool longitude);

protected:
    void answer_poll(uint8_t sensor);

private:
    uint8_t _vario_call = 0;
    uint8_t _fas_call = 0;
    uint8_t _gps_call = 0;
    bool _gps_lat_next = true;
    uint8_t _various_call = 0;
    uint8_t _rpm_call = 0;
    bool _need_nav_alt = true;
    bool _need_gps_position = true;
    NavAlt _nav{};
    GpsPosition _position{};
    uint8_t _previous_byte = 0;
};
