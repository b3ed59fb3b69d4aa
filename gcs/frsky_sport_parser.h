#pragma once

#include <stdint.h>

#include "gcs/frsky_backend.h"

// Receives S.Port frames byte by byte: idle until 0x7E, stuffed bytes restored, a 0x7E
// inside a frame starting it again.
class NV_Frsky_SPortParser {
public:
    static constexpr uint8_t FRAME_BYTES = 9;  // sensor, frame, appid, data, CRC
    // A complete frame's packet; false until one is complete.
    bool process_byte(NV_Frsky_Backend::sport_packet_t &packet, uint8_t byte);

private:
    enum class State : uint8_t { IDLE, START, IN_FRAME, XOR };
    // A frame differing from the last one whose CRC holds (or any such frame when
    // duplicates are not discarded).
    bool should_process_packet(const uint8_t *raw, bool discard_duplicates);

    State _state = State::IDLE;
    uint8_t _len = 0;
    uint8_t _raw[FRAME_BYTES + 1] = {};
    uint8_t _last[FRAME_BYTES] = {};
};
