// MAVlite: a small MAVLink-like message tunnelled through S.Port packets in both
// directions, for reading and setting parameters and a few commands from the
// transmitter. A message is an id, a length and at most 31 payload bytes; on the wire a
// stream of the length, the id, the payload and a checksum, five bytes to a packet after
// its sequence number.
#pragma once

#include <stdint.h>

#include "gcs/frsky_backend.h"

class NV_Frsky_MAVlite_Message {
public:
    static constexpr uint8_t MAX_PAYLOAD = 31;
    static constexpr uint8_t MAX_STRING = 16;

    uint8_t msgid = 0;
    uint8_t len = 0;
    uint8_t payload[MAX_PAYLOAD] = {};

    // False when the bytes would reach past the payload.
    bool get_bytes(uint8_t *bytes, uint8_t offset, uint8_t count) const;
    bool set_bytes(const uint8_t *bytes, uint8_t offset, uint8_t count);
    // At most 16 characters from `offset` to the message's end, NUL-terminated.
    bool get_string(char (&value)[MAX_STRING + 1], uint8_t offset) const;
    bool set_string(const char *value, uint8_t offset);
    bool get_float(float &value, uint8_t offset) const;
    bool set_float(float value, uint8_t offset);
    bool get_uint16(uint16_t &value, uint8_t offset) const;
    bool set_uint16(uint16_t value, uint8_t offset);
    bool get_uint8(uint8_t &value, uint8_t offset) const { return get_bytes(&value, offset, 1); }
    bool set_uint8(uint8_t value, uint8_t offset) { return set_bytes(&value, offset, 1); }
};

// A message put together from the uplink's packets.
class NV_Frsky_MAVlite_SPortToMAVlite {
public:
    // True when the packet completed a message with a good checksum.
    bool process(NV_Frsky_MAVlite_Message &msg, const NV_Frsky_Backend::sport_packet_t &packet);

private:
    enum class State : uint8_t { IDLE, ERROR, WANT_LEN, WANT_MSGID, WANT_PAYLOAD, WANT_CHECKSUM, MESSAGE_RECEIVED };
    void parse(uint8_t byte);
    void update_checksum(uint8_t byte);

    State _state = State::IDLE;
    uint8_t _expected_sequence = 0;
    uint8_t _payload_next = 0;
    uint16_t _checksum = 0;
    NV_Frsky_MAVlite_Message _msg;
};
