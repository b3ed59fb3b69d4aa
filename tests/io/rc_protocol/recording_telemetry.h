// In the telemetry library's place for the decoder tests: the S.Port packets and GHST
// frames handed down are the ones a test queued, GHST telemetry exists only when made
// present, and the calls are recorded.
#pragma once

#include <stdint.h>

#include "board/hal/object_buffer.h"
#include "io/rc_protocol/rc_telemetry_links.h"

class RecordingTelemetry : public RC_TelemetryLinks {
public:
    static constexpr uint8_t QUEUE_SIZE = 8;
    static constexpr uint8_t UPLINK_FRAME_MAVLITE = 0x30;
    static constexpr uint8_t UPLINK_FRAME_MAVLITE_RC = 0x31;

    // The one instance, installed for the decoders and back at its start.
    static RecordingTelemetry &reset();

    bool sport_get_telem_data(SPortPacket *packets, uint8_t &count, uint8_t max_size) override;
    bool sport_set_telem_data(uint8_t frame, uint16_t appid, uint32_t data) override;
    bool ghst_process_frame(NV_RCProtocol_GHST::FrameType frame_type, const void *payload) override;
    bool ghst_get_telem_data(NV_RCProtocol_GHST::Frame *frame, bool is_tx_active) override;

    // False when QUEUE_SIZE are waiting.
    bool queue_downlink(const SPortPacket &packet) { return downlink.push(packet); }
    bool queue_frame(const NV_RCProtocol_GHST::Frame &frame) { return frames.push(frame); }

    ObjectBuffer<SPortPacket> downlink{QUEUE_SIZE};
    ObjectBuffer<NV_RCProtocol_GHST::Frame> frames{QUEUE_SIZE};
    SPortPacket last_uplink{};
    uint32_t uplink_count = 0;
    bool ghst_present = false;
    uint32_t frames_processed = 0;
    uint8_t last_frame_type = 0;
    uint32_t telemetry_requests = 0;
    bool last_tx_active = false;
};
