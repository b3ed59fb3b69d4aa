#pragma once

#include <stdint.h>

// The FrSky telemetry as the RC protocols that carry S.Port telemetry (FPort, FPort2) see
// it: packets to send down to the receiver, and packets the transmitter sent up. Held here
// until the FrSky telemetry library takes this place behind the same two calls; meanwhile
// the packets handed down are the ones queued with `queue_downlink` (none in the firmware:
// the receivers get empty packets), and the packets sent up are recorded.
class NV_Frsky_Backend {
public:
    // One S.Port packet.
    struct sport_packet_t {
        uint8_t sensor;
        uint8_t frame;
        uint16_t appid;
        uint32_t data;
    };
};

class NV_Frsky_Telem {
public:
    static constexpr uint8_t QUEUE_SIZE = 8;

    // Fills up to `max_size` packets; false when none is ready.
    static bool get_telem_data(NV_Frsky_Backend::sport_packet_t *packets, uint8_t &count, uint8_t max_size);
    // One packet the transmitter sent up; true when taken (frames 0x30 and 0x31).
    static bool set_telem_data(uint8_t frame, uint16_t appid, uint32_t data);

    // The stand-in's own: a packet for a later get_telem_data (false when QUEUE_SIZE are
    // waiting), the calls of set_telem_data and the last one's packet, and back to the
    // start.
    static bool queue_downlink(const NV_Frsky_Backend::sport_packet_t &packet);
    static uint32_t uplink_count();
    static NV_Frsky_Backend::sport_packet_t last_uplink();
    static void reset();
};
