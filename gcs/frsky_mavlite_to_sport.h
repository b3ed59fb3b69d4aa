// MAVlite messages cut into downlink packets for the S.Port passthrough.
#pragma once

#include <stdint.h>

#include "board/hal/object_buffer.h"
#include "gcs/frsky_mavlite.h"

// Packets of a message, queued for the downlink.
class NV_Frsky_MAVlite_MAVliteToSPort {
public:
    // False, nothing queued, when the queue lacks room for the whole message.
    bool process(ObjectBuffer_TS<NV_Frsky_Backend::sport_packet_t> &queue, const NV_Frsky_MAVlite_Message &msg);

private:
    void add_byte(ObjectBuffer_TS<NV_Frsky_Backend::sport_packet_t> &queue, uint8_t byte);
    void push(ObjectBuffer_TS<NV_Frsky_Backend::sport_packet_t> &queue);
    void start_packet();

    uint8_t _packet[6] = {};
    uint8_t _fill = 0;
    uint8_t _sequence = 0;
    uint16_t _checksum = 0;
};
