/*
 * Reads and writes typed values in a bounded message payload, and rebuilds such messages from the
 * six content bytes of S.Port packets. The typed accessors go through get_bytes and set_bytes,
 * which hold the bounds check. On the receiving side, process hands the stream bytes of a packet
 * to parse, a state machine that takes length, id, payload and checksum in that order. Packets
 * must arrive numbered from 0 without a gap, and after an error the rest is ignored until the next
 * packet numbered 0.
 */
#include "gcs/frsky_mavlite.h"

#include <string.h>

namespace {

// Adds a byte and brings the carry back into the low eight bits, so a sum started at 0 stays
// within 0xFF: 0xFF + 0x02 = 0x101 becomes 0x02.
uint16_t fold(uint16_t checksum, uint8_t byte)
{
    checksum = uint16_t(checksum + byte);
    return uint16_t((checksum & 0xFF) + (checksum >> 8));
}

}  // namespace

// --- Message -------------------------------------------------------------------------------

bool NV_Frsky_MAVlite_Message::get_bytes(uint8_t *bytes, uint8_t offset, uint8_t count) const
{
    // The sum is wider than eight bits, so offset 250 with count 10 gives 260 and fails instead of
    // wrapping to 4. The limit is the storage, not len.
    if (uint16_t(offset) + count >= MAX_PAYLOAD + 1) {
        return false;
    }
    memcpy(bytes, payload + offset, count);
    return true;
}

bool NV_Frsky_MAVlite_Message::set_bytes(const uint8_t *bytes, uint8_t offset, uint8_t count)
{
    if (uint16_t(offset) + count >= MAX_PAYLOAD + 1) {
        return false;
    }
    memcpy(payload + offset, bytes, count);
    // len only grows, so fields can be set in any order and rewriting an early one does not cut
    // the message short.
    if (offset + count > len) {
        len = uint8_t(offset + count);
    }
    return true;
}

bool NV_Frsky_MAVlite_Message::get_string(char (&value)[MAX_STRING + 1], uint8_t offset) const
{
    // Must come before the subtraction, which would wrap for an offset past len. An offset equal
    // to len gives an empty string.
    if (offset > len) {
        return false;
    }
    uint8_t count = uint8_t(len - offset);
    if (count > MAX_STRING) {
        count = MAX_STRING;
    }
    if (!get_bytes(reinterpret_cast<uint8_t *>(value), offset, count)) {
        return false;
    }
    value[count] = 0;
    return true;
}

bool NV_Frsky_MAVlite_Message::set_string(const char *value, uint8_t offset)
{
    uint8_t length = 0;
    while (length < MAX_STRING && value[length] != 0) {
        length++;
    }
    // The terminating zero is not stored; len alone marks the end, which is what get_string relies
    // on.
    return set_bytes(reinterpret_cast<const uint8_t *>(value), offset, length);
}

bool NV_Frsky_MAVlite_Message::get_float(float &value, uint8_t offset) const
{
    return get_bytes(reinterpret_cast<uint8_t *>(&value), offset, sizeof(value));
}

bool NV_Frsky_MAVlite_Message::set_float(float value, uint8_t offset)
{
    return set_bytes(reinterpret_cast<const uint8_t *>(&value), offset, sizeof(value));
}

bool NV_Frsky_MAVlite_Message::get_uint16(uint16_t &value, uint8_t offset) const
{
    uint8_t b[2];
    if (!get_bytes(b, offset, 2)) {
        return false;
    }
    value = uint16_t(b[0] | b[1] << 8);
    return true;
}

bool NV_Frsky_MAVlite_Message::set_uint16(uint16_t value, uint8_t offset)
{
    const uint8_t b[2] = {uint8_t(value), uint8_t(value >> 8)};
    return set_bytes(b, offset, 2);
}

// --- Decoding --------------------------------------------------------------------------------

bool NV_Frsky_MAVlite_SPortToMAVlite::process(NV_Frsky_MAVlite_Message &msg,
                                              const NV_Frsky_Backend::sport_packet_t &packet)
{
    const uint8_t bytes[6] = {uint8_t(packet.appid),      uint8_t(packet.appid >> 8), uint8_t(packet.data),
                              uint8_t(packet.data >> 8),  uint8_t(packet.data >> 16), uint8_t(packet.data >> 24)};
    const uint8_t sequence = bytes[0] & 0x3F;
    if (sequence == 0) {
        _state = State::WANT_LEN;
        _checksum = 0;
        _payload_next = 0;
        _msg = NV_Frsky_MAVlite_Message();
    } else if (_state == State::IDLE || _state == State::ERROR || sequence != _expected_sequence) {
        // A packet missed: nothing more of this message until one starts again.
        _state = State::ERROR;
        return false;
    }
    _expected_sequence = uint8_t(sequence + 1);
    // The sequence byte counts in the checksum although it is not part of the stream that parse
    // sees.
    update_checksum(bytes[0]);
    for (uint8_t i = 1; i < sizeof(bytes); i++) {
        parse(bytes[i]);
        // Bytes after the checksum are padding of the last packet and are left unread.
        if (_state == State::MESSAGE_RECEIVED) {
            msg = _msg;
            _state = State::IDLE;
            return true;
        }
        if (_state == State::ERROR) {
            return false;
        }
    }
    return false;
}

void NV_Frsky_MAVlite_SPortToMAVlite::update_checksum(uint8_t byte)
{
    _checksum = fold(_checksum, byte);
}

void NV_Frsky_MAVlite_SPortToMAVlite::parse(uint8_t byte)
{
    switch (_state) {
    case State::WANT_LEN:
        // Keeps the payload writes below within their array, since _payload_next runs up to len.
        if (byte > NV_Frsky_MAVlite_Message::MAX_PAYLOAD) {
            _state = State::ERROR;
            return;
        }
        _msg.len = byte;
        update_checksum(byte);
        _state = State::WANT_MSGID;
        return;
    case State::WANT_MSGID:
        _msg.msgid = byte;
        update_checksum(byte);
        // An empty message has no payload byte to wait for, so its checksum follows the id
        // directly.
        _state = _msg.len > 0 ? State::WANT_PAYLOAD : State::WANT_CHECKSUM;
        return;
    case State::WANT_PAYLOAD:
        _msg.payload[_payload_next++] = byte;
        update_checksum(byte);
        if (_payload_next >= _msg.len) {
            _state = State::WANT_CHECKSUM;
        }
        return;
    case State::WANT_CHECKSUM:
        _state = uint8_t(_checksum) == byte ? State::MESSAGE_RECEIVED : State::ERROR;
        return;
    default:
        return;
    }
}
