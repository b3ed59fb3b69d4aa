#pragma once

#include "io/rc_protocol/rc_protocol_backend.h"
#include "io/rc_protocol/single_decoder.h"

// GHST on the RC serial port (no pulse path): frames of an address, a length, a type, up
// to 10 payload bytes and a CRC-8 (DVB-S2) at 420000 baud (416666 on the front end's
// setting). It takes four 12-bit and four 8-bit channels a frame and the link statistics,
// and writes the frames the GHST telemetry prepares while the receiver listens.
class NV_RCProtocol_GHST : public NV_RCProtocol_Backend, public NV_RCProtocol_SingleDecoder<NV_RCProtocol_GHST> {
public:
    static constexpr uint8_t GHST_MAX_CHANNELS = 16;
    static constexpr uint8_t GHST_FRAME_PAYLOAD_MAX = 10;
    static constexpr uint8_t GHST_FRAMELEN_MAX = 14;
    static constexpr uint32_t GHST_BAUDRATE = 420000;
    // The RF mode before any link statistics: none.
    static constexpr uint8_t GHST_RF_MODE_NONE = 15;

    enum FrameType : uint8_t {
        GHST_UL_RC_CHANS_LEGACY_5TO8 = 0x10,
        GHST_UL_RC_CHANS_LEGACY_9TO12 = 0x11,
        GHST_UL_RC_CHANS_LEGACY_13TO16 = 0x12,
        GHST_UL_RC_CHANS_LEGACY_RSSI = 0x13,
        GHST_UL_RC_CHANS_5TO8 = 0x30,
        GHST_UL_RC_CHANS_9TO12 = 0x31,
        GHST_UL_RC_CHANS_13TO16 = 0x32,
        GHST_UL_RC_CHANS_RSSI = 0x33,
    };

    // One frame, received or sent: the length counts type, payload and CRC, which
    // follows the payload.
    struct Frame {
        uint8_t device_address;
        uint8_t length;
        uint8_t type;
        uint8_t payload[GHST_FRAME_PAYLOAD_MAX + 1];
    };
    static_assert(sizeof(Frame) == GHST_FRAMELEN_MAX, "a frame is its bytes");

    // Only one: a second stops the system.
    explicit NV_RCProtocol_GHST(NV_RCProtocol &_frontend);

    void process_byte(uint8_t byte, uint32_t baudrate, uint64_t timestamp_us) override;
    // On the 416666 setting, unless CRSF is enabled too, reopens the port at 420000.
    void process_handshake(uint32_t baudrate) override;
    // A good frame within the last 150 ms.
    bool is_rx_active() const override;

    const char *get_protocol_string() const { return "GHST"; }
    // The link rate of the receiver's RF mode, Hz; 0 for a mode without one.
    uint16_t get_link_rate() const;
    bool is_telemetry_supported() const;
    uint8_t get_rf_mode() const { return rf_mode; }

    // Sends the telemetry frame waiting, or asks the GHST telemetry for one.
    void process_telemetry();

private:
    void decode_frame(uint64_t timestamp_us);
    // True when the frame carried channels.
    bool decode_channels(const Frame &f);
    void decode_link_statistics(const uint8_t *payload);
    // Only just after the receiver's last byte; true when written.
    bool write_frame(Frame &f);

    Frame rx{};
    uint8_t fill = 0;
    uint8_t crc = 0;
    uint16_t channels[GHST_MAX_CHANNELS] = {};
    int16_t rssi = -1;
    int16_t link_quality = -1;
    uint8_t rf_mode = GHST_RF_MODE_NONE;
    Frame telemetry_frame{};
    bool telemetry_pending = false;
    uint64_t frame_start_us = 0;
    uint64_t last_frame_us = 0;     // 0 until the first good frame
    uint64_t last_rc_frame_us = 0;  // 0 until the first channels
};

namespace NV {
NV_RCProtocol_GHST *ghost();
}
