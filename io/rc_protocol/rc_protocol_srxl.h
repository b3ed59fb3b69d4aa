#pragma once

#include "io/rc_protocol/rc_protocol_backend.h"

// SRXL, variants 1, 2 and 5, told by the header byte after a silence of 8 ms; each frame
// ends with a CRC-16. 8N1 at 115200 baud.
class NV_RCProtocol_SRXL : public NV_RCProtocol_SerialBackend {
public:
    static constexpr uint8_t SRXL_MAX_FRAME = 35;
    // Channel numbers a variant-5 frame can name.
    static constexpr uint8_t SRXL_MAX_CHANNELS = 20;

    explicit NV_RCProtocol_SRXL(NV_RCProtocol &_frontend);

private:
    enum class State : uint8_t { WAIT_FOR_GAP, COLLECTING };

    void decode_byte(uint8_t byte, uint64_t timestamp_us) override;
    void drop_frame() override { state = State::WAIT_FOR_GAP; }
    void start_frame(uint8_t header);
    void decode_frame();
    void decode_variant_5();

    State state = State::WAIT_FOR_GAP;
    uint32_t last_data_us = 0;
    uint8_t frame_len = 0;
    uint8_t fill = 0;
    uint16_t crc = 0;
    uint8_t buffer[SRXL_MAX_FRAME] = {};
    uint16_t channels[SRXL_MAX_CHANNELS] = {};
    uint8_t channel_count = 0;
};
