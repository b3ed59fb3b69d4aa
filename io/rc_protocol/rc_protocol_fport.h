#pragma once

#include "io/rc_protocol/rc_protocol_backend.h"
#include "io/rc_protocol/rc_telemetry_links.h"

// The S.Port packet an FPort or FPort2 decoder answers the receiver's next poll with,
// fetched from the FrSky telemetry ahead of the poll and kept until it went out.
struct FPortTelemetryPacket {
    SPortPacket packet{};
    bool pending = false;

    // Takes the next packet from the FrSky telemetry unless one waits: an empty one when
    // the telemetry has none.
    void fetch_unless_pending();
};

// FPort: the receiver's channels in 0x7E-delimited, byte-stuffed frames and, on the same
// wire, S.Port polls that the flight controller answers with FrSky telemetry. 8N1 at 115200
// baud on an inverted line; the pin path is used only while no serial port has RC input,
// and replies go only to a receiver found on the RC serial port.
class NV_RCProtocol_FPort : public NV_RCProtocol_SerialBackend {
public:
    static constexpr uint8_t FPORT_CONTROL_FRAME_SIZE = 29;  // both delimiters included
    static constexpr uint8_t FPORT_DOWNLINK_FRAME_SIZE = 12;

    explicit NV_RCProtocol_FPort(NV_RCProtocol &_frontend);

    void process_pulse(uint32_t width_s0, uint32_t width_s1) override;

private:
    void decode_byte(uint8_t byte, uint64_t timestamp_us) override;
    void drop_frame() override { fill = 0; }
    void decode_control();
    void decode_downlink();
    void send_telemetry();

    uint8_t frame[FPORT_CONTROL_FRAME_SIZE] = {};
    uint8_t fill = 0;
    bool escaped = false;
    uint32_t last_byte_us = 0;
    // Until the receiver first polls for data, two null frames in three are answered.
    bool data_polls_seen = false;
    uint8_t null_frames = 0;
    FPortTelemetryPacket telemetry;
};

// FPort2: the same service without delimiters or stuffing; a length byte tells a control
// frame of 8, 16 or 24 channels from a downlink frame. 24-channel receivers get no
// telemetry.
class NV_RCProtocol_FPort2 : public NV_RCProtocol_SerialBackend {
public:
    static constexpr uint8_t FPORT2_MAX_FRAME_SIZE = 38;  // 24 channels

    explicit NV_RCProtocol_FPort2(NV_RCProtocol &_frontend);

    void process_pulse(uint32_t width_s0, uint32_t width_s1) override;

private:
    void decode_byte(uint8_t byte, uint64_t timestamp_us) override;
    void drop_frame() override { fill = 0; }
    // Sets the frame size (and the channel count of a control frame) the length byte
    // announces; false when it announces none.
    bool start_frame(uint8_t length_byte);
    void decode_control();
    void decode_downlink();
    void answer_poll(uint8_t primitive);

    uint8_t frame[FPORT2_MAX_FRAME_SIZE] = {};
    uint8_t fill = 0;
    uint8_t frame_size = 0;
    bool downlink = false;
    uint8_t chan_count = 0;  // of the last control frame begun
    uint32_t last_byte_us = 0;
    FPortTelemetryPacket telemetry;
};
