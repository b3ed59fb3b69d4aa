/*
 * Answers the decoders' telemetry calls from queues that a test fills, and keeps what the decoders
 * pass in for the test to check. A test calls reset() first, then queues data, and sets
 * ghst_present if GHST is wanted.
 */
#include "tests/io/rc_protocol/recording_telemetry.h"

RecordingTelemetry &RecordingTelemetry::reset()
{
    // Static, so the state outlives a test and has to be cleared field by field.
    static RecordingTelemetry telemetry;
    telemetry.downlink.clear();
    telemetry.frames.clear();
    telemetry.last_uplink = {};
    telemetry.uplink_count = 0;
    telemetry.ghst_present = false;
    telemetry.frames_processed = 0;
    telemetry.last_frame_type = 0;
    telemetry.telemetry_requests = 0;
    telemetry.last_tx_active = false;
    RC_TelemetryLinks::install(&telemetry);
    return telemetry;
}

bool RecordingTelemetry::sport_get_telem_data(SPortPacket *packets, uint8_t &count, uint8_t max_size)
{
    count = 0;
    // Room is checked before popping, so a packet that does not fit stays queued.
    while (count < max_size && downlink.pop(packets[count])) {
        count++;
    }
    return count > 0;
}

bool RecordingTelemetry::sport_set_telem_data(uint8_t frame, uint16_t appid, uint32_t data)
{
    last_uplink = SPortPacket{0, frame, appid, data};
    uplink_count++;
    return frame == UPLINK_FRAME_MAVLITE || frame == UPLINK_FRAME_MAVLITE_RC;
}

bool RecordingTelemetry::ghst_process_frame(NV_RCProtocol_GHST::FrameType frame_type, const void *)
{
    frames_processed++;
    last_frame_type = frame_type;
    return ghst_present;
}

bool RecordingTelemetry::ghst_get_telem_data(NV_RCProtocol_GHST::Frame *frame, bool is_tx_active)
{
    telemetry_requests++;
    last_tx_active = is_tx_active;
    // While GHST is absent nothing is popped, though the request was still counted.
    return ghst_present && frames.pop(*frame);
}
