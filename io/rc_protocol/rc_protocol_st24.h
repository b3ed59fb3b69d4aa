#pragma once

#include "io/rc_protocol/rc_protocol_backend.h"

// ST24: 0x55 0x55, a length, a frame type (12 or 24 channels of 12 bits) and a CRC-8,
// 8N1 at 115200 baud.
class NV_RCProtocol_ST24 : public NV_RCProtocol_SerialBackend {
public:
    static constexpr uint8_t ST24_MIN_LEN = 9;
    static constexpr uint8_t ST24_MAX_LEN = 66;

    explicit NV_RCProtocol_ST24(NV_RCProtocol &_frontend);

private:
    enum class State : uint8_t { UNSYNCED, GOT_STX1, GOT_STX2, GOT_LEN, GOT_TYPE, GOT_DATA };

    void decode_byte(uint8_t byte, uint64_t timestamp_us) override;
    void drop_frame() override { state = State::UNSYNCED; }
    void decode_frame();

    State state = State::UNSYNCED;
    uint8_t length = 0;
    uint8_t fill = 0;  // bytes of the frame stored, the two 0x55 included
    // 0x55 0x55, length, type, data, CRC.
    uint8_t frame[3 + ST24_MAX_LEN] = {};
};
