#pragma once

#include <stdint.h>

#include "io/rc_protocol/rc_protocol_ghst.h"

// The GHST telemetry as the GHST receiver protocol sees it: told of every good frame,
// asked for the next telemetry frame to send. Held here until the GHST telemetry library
// takes this place behind the same two calls; meanwhile there is no telemetry object
// unless one is made present, the frames handed out are the ones queued with
// `queue_frame`, and the calls are recorded.
class NV_GHST_Telem {
public:
    static constexpr uint8_t QUEUE_SIZE = 8;

    // False when no telemetry object exists; true asks the caller to send telemetry.
    static bool process_frame(NV_RCProtocol_GHST::FrameType frame_type, const void *payload);
    // The next frame to send (address, length, type and payload); false when none is due.
    static bool get_telem_data(NV_RCProtocol_GHST::Frame *frame, bool is_tx_active);

    // The stand-in's own.
    static void set_present(bool present);
    // False when QUEUE_SIZE frames are waiting.
    static bool queue_frame(const NV_RCProtocol_GHST::Frame &frame);
    static uint32_t frames_processed();
    static uint8_t last_frame_type();
    static uint32_t telemetry_requests();
    static bool last_tx_active();
    static void reset();
};
