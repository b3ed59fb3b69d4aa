/*
 * Cuts a message into downlink packets of one sequence byte and five stream bytes each, and queues
 * them. process first makes sure that the queue has room for the whole message, then sends length,
 * id, payload and checksum through add_byte, which opens and pushes packets as they fill. The
 * packet under construction, its sequence number and the running checksum are members, so calls on
 * one object must not overlap.
 */
#include "gcs/frsky_mavlite_to_sport.h"

#include <string.h>

namespace {

constexpr uint8_t BYTES_PER_PACKET = 5;

uint16_t fold(uint16_t checksum, uint8_t byte)
{
    checksum = uint16_t(checksum + byte);
    return uint16_t((checksum & 0xFF) + (checksum >> 8));
}

}  // namespace

// --- Encoding --------------------------------------------------------------------------------

bool NV_Frsky_MAVlite_MAVliteToSPort::process(ObjectBuffer_TS<NV_Frsky_Backend::sport_packet_t> &queue,
                                              const NV_Frsky_MAVlite_Message &msg)
{
    constexpr uint8_t max_len = NV_Frsky_MAVlite_Message::MAX_PAYLOAD;
    const uint8_t len = msg.len < max_len ? msg.len : max_len;
    // Rounds up the payload plus three bytes for length, id and checksum: a full payload of 31
    // gives 34 stream bytes, so (34 + 4) / 5 = 7 packets.
    const uint32_t needed = (uint32_t(len) + 3 + BYTES_PER_PACKET - 1) / BYTES_PER_PACKET;
    if (queue.space() < needed) {
        return false;
    }
    _fill = 0;
    _sequence = 0;
    _checksum = 0;
    add_byte(queue, len);
    add_byte(queue, msg.msgid);
    for (uint8_t i = 0; i < len; i++) {
        add_byte(queue, msg.payload[i]);
    }
    // The checksum counts the sequence number of the packet that carries it.
    start_packet();
    add_byte(queue, uint8_t(_checksum));
    // The last packet is filled with zeros, which also clears bytes left from the packet before.
    // When the checksum filled the packet, add_byte has already pushed it.
    if (_fill > 0) {
        memset(_packet + _fill, 0, sizeof(_packet) - _fill);
        push(queue);
    }
    return true;
}

// Every packet: its sequence number, then five stream bytes; the checksum counts both.
void NV_Frsky_MAVlite_MAVliteToSPort::add_byte(ObjectBuffer_TS<NV_Frsky_Backend::sport_packet_t> &queue,
                                               uint8_t byte)
{
    start_packet();
    _packet[_fill++] = byte;
    _checksum = fold(_checksum, byte);
    if (_fill == sizeof(_packet)) {
        push(queue);
    }
}

// Opens a packet with its sequence number if none is open and does nothing otherwise, so calling
// it ahead of add_byte is harmless.
void NV_Frsky_MAVlite_MAVliteToSPort::start_packet()
{
    if (_fill == 0) {
        _packet[_fill++] = _sequence;
        _checksum = fold(_checksum, _sequence);
        _sequence++;
    }
}

void NV_Frsky_MAVlite_MAVliteToSPort::push(ObjectBuffer_TS<NV_Frsky_Backend::sport_packet_t> &queue)
{
    NV_Frsky_Backend::sport_packet_t packet{};
    packet.frame = NV_Frsky_Backend::SPORT_DOWNLINK_FRAME;
    packet.appid = uint16_t(_packet[0] | _packet[1] << 8);
    packet.data = uint32_t(_packet[2]) | uint32_t(_packet[3]) << 8 | uint32_t(_packet[4]) << 16 |
                  uint32_t(_packet[5]) << 24;
    queue.push(packet);
    _fill = 0;
}
