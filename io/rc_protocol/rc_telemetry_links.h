// The telemetry that receivers carry back to the pilot, as the decoders reach it: the
// S.Port packets of the receivers that carry them (FPort, FPort2) and the GHST frames.
// The telemetry library installs itself; until it has, no telemetry goes out.
#pragma once

#include <stdint.h>

#include "io/rc_protocol/rc_protocol_ghst.h"

// One S.Port packet: the sensor polled, the frame id, the value's id and the value.
struct SPortPacket {
    uint8_t sensor;
    uint8_t frame;
    uint16_t appid;
    uint32_t data;
};

class RC_TelemetryLinks {
public:
    static void install(RC_TelemetryLinks *links) { _installed = links; }
    static RC_TelemetryLinks *get() { return _installed; }

    // Up to `max_size` packets to send down; false when none is ready.
    virtual bool sport_get_telem_data(SPortPacket *packets, uint8_t &count, uint8_t max_size) = 0;
    // One packet the transmitter sent up; true when taken.
    virtual bool sport_set_telem_data(uint8_t frame, uint16_t appid, uint32_t data) = 0;
    // Told of every decoded GHST frame; true when telemetry should be asked for now.
    virtual bool ghst_process_frame(NV_RCProtocol_GHST::FrameType frame_type, const void *payload) = 0;
    // The next GHST frame to send; false when none is due.
    virtual bool ghst_get_telem_data(NV_RCProtocol_GHST::Frame *frame, bool is_tx_active) = 0;

protected:
    ~RC_TelemetryLinks() = default;

private:
    static RC_TelemetryLinks *_installed;
};
