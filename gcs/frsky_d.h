// FrSky D telemetry: the receiver listens at 9600 baud to frames of one value each,
// sent in two groups, every 200 ms and every second.
#pragma once

#include "gcs/frsky_backend.h"

class NV_Frsky_D : public NV_Frsky_Backend {
public:
    // Value ids.
    enum : uint8_t {
        DATA_ID_GPS_ALT_BP = 0x01,
        DATA_ID_TEMP1 = 0x02,
        DATA_ID_FUEL = 0x04,
        DATA_ID_TEMP2 = 0x05,
        DATA_ID_GPS_ALT_AP = 0x09,
        DATA_ID_BARO_ALT_BP = 0x10,
        DATA_ID_GPS_SPEED_BP = 0x11,
        DATA_ID_GPS_LONG_BP = 0x12,
        DATA_ID_GPS_LAT_BP = 0x13,
        DATA_ID_GPS_COURS_BP = 0x14,
        DATA_ID_GPS_SPEED_AP = 0x19,
        DATA_ID_GPS_LONG_AP = 0x1A,
        DATA_ID_GPS_LAT_AP = 0x1B,
        DATA_ID_BARO_ALT_AP = 0x21,
        DATA_ID_GPS_LONG_EW = 0x22,
        DATA_ID_GPS_LAT_NS = 0x23,
        DATA_ID_CURRENT = 0x28,
        DATA_ID_VFAS = 0x39,
    };

    using NV_Frsky_Backend::NV_Frsky_Backend;

    void send() override;
    uint32_t initial_baud() const override { return 9600; }

private:
    void send_200ms_group();
    void send_1000ms_group();

    uint32_t _last_200ms_frame = 0;
    uint32_t _last_1000ms_frame = 0;
};
