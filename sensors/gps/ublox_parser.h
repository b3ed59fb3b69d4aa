#pragma once

// Framing of the UBX byte stream: 0xB5 0x62, class, id, a little-endian 16-bit payload
// length, the payload and the two bytes of an 8-bit Fletcher checksum over everything
// from the class to the end of the payload.

#include <stdint.h>

#include "sensors/gps/ublox_detect_state.h"

class UBX_Parser {
public:
    static constexpr uint8_t PREAMBLE1 = 0xB5;
    static constexpr uint8_t PREAMBLE2 = 0x62;
    // The largest payload kept; a frame announcing more is dropped.
    static constexpr uint16_t MAX_PAYLOAD = 1040;
    // The largest payload the recogniser waits for during detection.
    static constexpr uint16_t MAX_DETECT_PAYLOAD = 255;
    // Header and checksum around the payload.
    static constexpr uint8_t FRAME_OVERHEAD = 8;

    // True when the byte completed a frame whose checksum matched.
    bool read(uint8_t byte) { return frame_byte(state, byte, MAX_PAYLOAD, class_id, buffer); }
    void reset() { state.step = 0; }

    uint8_t msg_class() const { return class_id[0]; }
    uint8_t msg_id() const { return class_id[1]; }
    uint16_t payload_length() const { return state.payload_length; }
    const uint8_t *payload() const { return buffer; }
    // The payload of the last frame, for replies built by changing it.
    uint8_t *payload() { return buffer; }

    // The recogniser used during detection: true when the byte completes a frame with a
    // short payload and a matching checksum.
    static bool detect(UBLOX_detect_state &state, uint8_t byte)
    {
        return frame_byte(state, byte, MAX_DETECT_PAYLOAD, nullptr, nullptr);
    }

private:
    // One byte through the framing steps. A frame announcing more than `max_payload`
    // bytes is dropped; the length or checksum byte that ends a frame this way may start
    // the next one.
    // The class and id go to `class_id` and the payload to `payload` when they are given.
    static bool frame_byte(UBLOX_detect_state &s, uint8_t byte, uint16_t max_payload, uint8_t *class_id,
                           uint8_t *payload);

    UBLOX_detect_state state = {};
    uint8_t class_id[2] = {};
    uint8_t buffer[MAX_PAYLOAD] = {};
};
