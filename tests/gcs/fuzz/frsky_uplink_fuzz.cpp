// libFuzzer target of the S.Port uplink: bytes through the receive parser, the uplink
// frames into the MAVlite decoder, and each message it completes read as the message
// handler reads it. No crash, no read past a buffer; a frame or message that does not
// check out is dropped.
#include <stddef.h>
#include <stdint.h>

#include "gcs/frsky_mavlite.h"
#include "gcs/frsky_sport_parser.h"

namespace {

void require(bool ok)
{
    if (!ok) {
        __builtin_trap();
    }
}

// The handler's reads: a name, a float and a name, a command with its parameters.
void read_as_handler(const NV_Frsky_MAVlite_Message &msg)
{
    require(msg.len <= NV_Frsky_MAVlite_Message::MAX_PAYLOAD);
    char name[NV_Frsky_MAVlite_Message::MAX_STRING + 1];
    if (msg.get_string(name, 0)) {
        require(name[NV_Frsky_MAVlite_Message::MAX_STRING] == 0 || __builtin_strlen(name) <= 16);
    }
    float value;
    if (msg.get_float(value, 0) && msg.get_string(name, 4)) {
        require(__builtin_strlen(name) <= NV_Frsky_MAVlite_Message::MAX_STRING);
    }
    uint16_t command;
    uint8_t count;
    if (msg.get_uint16(command, 0) && msg.get_uint8(count, 2)) {
        for (uint8_t i = 0; i < (count & 0x0F); i++) {
            float p;
            (void)msg.get_float(p, uint8_t(3 + 4 * i));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    NV_Frsky_SPortParser parser;
    NV_Frsky_MAVlite_SPortToMAVlite decoder;
    for (size_t i = 0; i < size; i++) {
        NV_Frsky_Backend::sport_packet_t packet;
        if (!parser.process_byte(packet, data[i])) {
            continue;
        }
        const bool uplink = packet.frame == NV_Frsky_Backend::SPORT_UPLINK_FRAME ||
                            packet.frame == NV_Frsky_Backend::SPORT_UPLINK_FRAME_RW;
        if (!uplink) {
            continue;
        }
        NV_Frsky_MAVlite_Message msg;
        if (decoder.process(msg, packet)) {
            read_as_handler(msg);
        }
    }
    return 0;
}
