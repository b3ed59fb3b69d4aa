// The common part of the FrSky telemetry forms: the thread that owns the serial port and
// calls the form's `send` every millisecond, the S.Port and FrSky D framing, and the
// values the forms share (altitude, vertical speed, GPS position in the degree-minute
// form, speed, heading, RPM).
#pragma once

#include <stdint.h>

#include "io/rc_protocol/rc_telemetry_links.h"

namespace NV_HAL {
class UARTDriver;
}

class NV_Frsky_Backend {
public:
    using sport_packet_t = SPortPacket;

    // Frame ids of S.Port packets.
    static constexpr uint8_t SPORT_DATA_FRAME = 0x10;
    static constexpr uint8_t SPORT_UPLINK_FRAME = 0x30;
    static constexpr uint8_t SPORT_UPLINK_FRAME_RW = 0x31;
    static constexpr uint8_t SPORT_DOWNLINK_FRAME = 0x32;
    // Line bytes.
    static constexpr uint8_t FRAME_HEAD = 0x7E;
    static constexpr uint8_t FRAME_DLE = 0x7D;
    static constexpr uint8_t FRAME_XOR = 0x20;
    static constexpr uint8_t D_FRAME_HEAD = 0x5E;
    static constexpr uint8_t D_FRAME_ESCAPE = 0x5D;

    explicit NV_Frsky_Backend(NV_HAL::UARTDriver *port) : _port(port) {}
    virtual ~NV_Frsky_Backend() = default;
    NV_Frsky_Backend(const NV_Frsky_Backend &) = delete;
    NV_Frsky_Backend &operator=(const NV_Frsky_Backend &) = delete;

    virtual bool init() { return init_serial_port(); }
    virtual void send() = 0;
    virtual uint32_t initial_baud() const { return 57600; }
    virtual bool get_telem_data(sport_packet_t *packets, uint8_t &count, uint8_t max_size)
    {
        (void)packets;
        (void)max_size;
        count = 0;
        return false;
    }
    virtual bool set_telem_data(uint8_t frame, uint16_t appid, uint32_t data)
    {
        (void)frame;
        (void)appid;
        (void)data;
        return false;
    }
    virtual void queue_text_message(uint8_t severity, const char *text)
    {
        (void)severity;
        (void)text;
    }

    // The 8 bytes of an S.Port answer with the CRC, each delimiter or escape stuffed.
    static uint8_t sport_frame_bytes(uint8_t frame, uint16_t appid, uint32_t data, uint8_t out[16]);
    // The carry-folded sum of the bytes, as S.Port checks a frame.
    static uint16_t sport_sum(const uint8_t *bytes, uint8_t n)
    {
        uint16_t sum = 0;
        for (uint8_t i = 0; i < n; i++) {
            sum = uint16_t(sum + bytes[i]);
            sum = uint16_t((sum & 0xFF) + (sum >> 8));
        }
        return sum;
    }

    // Shared values.
    struct NavAlt {
        int32_t vario_cms;    // vertical speed, cm/s
        int32_t alt_m;        // above home: whole metres
        int32_t alt_cm;       // and centimetres
    };
    struct GpsPosition {
        uint16_t lat_deg_min;   // degrees × 100 + whole minutes
        uint16_t lat_frac;      // minutes' fraction × 10000
        uint8_t lat_ns;         // 'N' or 'S'
        uint16_t lon_deg_min;
        uint16_t lon_frac;
        uint8_t lon_ew;         // 'E' or 'W'
        int16_t alt_m, alt_cm;  // GPS altitude
        int16_t speed_ms, speed_cm;
    };
    static float get_vspeed_ms();
    static NavAlt calc_nav_alt();
    static GpsPosition calc_gps_position();
    static float format_gps(float dec);
    static uint16_t heading_deg();
    // RPM sensor `instance`, rounded; false without it.
    static bool calc_rpm(uint8_t instance, int32_t &value);

protected:
    bool init_serial_port();
    void send_sport_frame(uint8_t frame, uint16_t appid, uint32_t data);
    // FrSky D: 0x5E, the id, the value's two bytes, each 0x5E and 0x5D after the head
    // escaped.
    void send_uint16(uint16_t id, uint16_t value);

    NV_HAL::UARTDriver *_port;

private:
    void loop();
};
