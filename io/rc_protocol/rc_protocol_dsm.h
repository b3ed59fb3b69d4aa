#pragma once

#include "io/rc_protocol/rc_protocol_backend.h"

// DSM satellite receivers: 16-byte frames of seven channel words, 8N1 at 115200 baud,
// with no checksum. Whether a word holds its channel number in 4 bits above a 10-bit or
// an 11-bit value is found by watching the first frames; the last two words may carry
// video-transmitter settings instead.
class NV_RCProtocol_DSM : public NV_RCProtocol_SerialBackend {
public:
    static constexpr uint8_t DSM_FRAME_SIZE = 16;
    static constexpr uint8_t DSM_MAX_CHANNELS = 12;

    explicit NV_RCProtocol_DSM(NV_RCProtocol &_frontend);

    // No binding on this board: the request is only noted.
    void start_bind() override { bind_requested = true; }

private:
    enum class State : uint8_t { DESYNC = 0, SYNC = 1 };

    void decode_byte(uint8_t byte, uint64_t timestamp_us) override;
    void drop_frame() override { state = State::DESYNC; }
    bool dsm_decode(uint32_t frame_time_ms, const uint8_t *frame);
    void guess_format(const uint8_t *frame, uint8_t words);
    void reset_format_guess();

    State state = State::DESYNC;
    uint8_t buf[DSM_FRAME_SIZE] = {};
    uint8_t fill = 0;
    uint32_t last_rx_time_ms = 0;
    uint16_t chan_count = 0;
    uint16_t last_values[DSM_MAX_CHANNELS] = {};
    uint32_t last_frame_time_ms = 0;
    uint16_t cs10 = 0;  // channel numbers seen, read as 10-bit values
    uint16_t cs11 = 0;  // and as 11-bit values
    uint8_t samples = 0;
    uint8_t channel_shift = 0;  // 0 until known, then 10 or 11
    bool bind_requested = false;
};
