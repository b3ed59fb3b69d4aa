#pragma once

#include "io/rc_protocol/rc_protocol_backend.h"

// SUMD: a header, a status, a channel count of 2 to 32, the channels in 1/8 us and a
// CRC-16, 8N1 at 115200 baud.
class NV_RCProtocol_SUMD : public NV_RCProtocol_SerialBackend {
public:
    static constexpr uint8_t SUMD_MAX_CHANNELS = 32;

    explicit NV_RCProtocol_SUMD(NV_RCProtocol &_frontend);

private:
    enum class State : uint8_t { UNSYNCED, GOT_HEADER, GOT_STATE, GOT_LEN, GOT_DATA, GOT_CRC16_BYTE_1 };

    void decode_byte(uint8_t byte, uint64_t timestamp_us) override;
    void drop_frame() override { state = State::UNSYNCED; }
    void decode_frame();

    State state = State::UNSYNCED;
    uint32_t header_time_us = 0;
    uint16_t crc16 = 0;
    uint8_t status = 0;
    uint8_t length = 0;     // channels
    uint8_t data_fill = 0;  // channel bytes stored
    uint8_t crc_high = 0;
    // A zero byte, then the channels' bytes: the frame as it is logged.
    uint8_t frame[1 + 2 * SUMD_MAX_CHANNELS] = {};
};
