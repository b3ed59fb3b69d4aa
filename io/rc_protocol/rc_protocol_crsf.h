#pragma once

#include "io/rc_protocol/rc_protocol_backend.h"
#include "io/rc_protocol/single_decoder.h"

// CRSF on the RC serial port (no pulse path): frames of an address, a length, a type, a
// payload and a CRC-8 (DVB-S2) at 416666 (or 420000), 1000000 or 2000000 baud, 8N1. It
// takes the channels, packed or as a subset at a chosen resolution, and the link
// statistics from which it derives RSSI and link quality. Nothing is ever sent back.
class NV_RCProtocol_CRSF : public NV_RCProtocol_Backend, public NV_RCProtocol_SingleDecoder<NV_RCProtocol_CRSF> {
public:
    static constexpr uint8_t CRSF_FRAMELEN_MAX = 64;
    static constexpr uint8_t CRSF_MAX_CHANNELS = 24;
    // The baud number of the front end's setting and the rate of receivers that need it.
    static constexpr uint32_t CRSF_BAUDRATE = 416666;
    static constexpr uint32_t CRSF_BAUDRATE_420K = 420000;

    // Only one: a second stops the system.
    explicit NV_RCProtocol_CRSF(NV_RCProtocol &_frontend);

    void process_byte(uint8_t byte, uint32_t baudrate, uint64_t timestamp_us) override;
    // On the 416666 setting, with RC_OPTIONS bit 13, reopens the port at 420000.
    void process_handshake(uint32_t baudrate) override;
    void update() override;
    // A good frame within the last 150 ms.
    bool is_rx_active() const override;

private:
    enum class Check : uint8_t { WAIT, BAD, GOOD };

    Check check_frame() const;
    // Moves the next frame address after the first byte to the front; false when there
    // is none (the buffer is then empty).
    bool resync();
    void accept_frame(uint64_t timestamp_us);
    // True when the frame carried channels.
    bool decode_frame(uint8_t type, const uint8_t *payload, uint8_t payload_len);
    bool decode_packed_channels(const uint8_t *payload, uint8_t payload_len);
    bool decode_subset_channels(const uint8_t *payload, uint8_t payload_len);
    void decode_link_statistics(const uint8_t *payload, uint8_t payload_len);
    void decode_rx_tx_link_statistics(const uint8_t *payload, uint8_t payload_len);
    int16_t scaled_link_quality(uint8_t percent) const;

    uint8_t frame[CRSF_FRAMELEN_MAX] = {};
    uint8_t fill = 0;
    uint16_t channels[CRSF_MAX_CHANNELS] = {};
    int16_t rssi = -1;
    int16_t link_quality = -1;
    bool use_lq_as_rssi = false;  // RC_OPTIONS bit 11, read by every update
    uint64_t frame_start_us = 0;
    uint64_t last_frame_us = 0;   // 0 until the first good frame
};
