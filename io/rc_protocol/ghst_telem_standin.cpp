/*
 * Answers the GHST decoder's two telemetry calls from one shared state object and records how they
 * were made. The presence flag decides both answers, while queue_frame() fills the queue that
 * get_telem_data() empties; reset() returns all of it to the start.
 */
#include "io/rc_protocol/ghst_telem_standin.h"

#include "board/hal/object_buffer.h"

namespace {

struct Standin {
    bool present = false;
    ObjectBuffer<NV_RCProtocol_GHST::Frame> frames{NV_GHST_Telem::QUEUE_SIZE};
    uint32_t frames_processed = 0;
    uint8_t last_frame_type = 0;
    uint32_t telemetry_requests = 0;
    bool last_tx_active = false;
};

Standin &standin()
{
    static Standin s;
    return s;
}

}  // namespace

bool NV_GHST_Telem::process_frame(NV_RCProtocol_GHST::FrameType frame_type, const void *)
{
    // Counted and recorded even when no telemetry is present; the payload is not looked at.
    standin().frames_processed++;
    standin().last_frame_type = frame_type;
    return standin().present;
}

bool NV_GHST_Telem::get_telem_data(NV_RCProtocol_GHST::Frame *frame, bool is_tx_active)
{
    standin().telemetry_requests++;
    standin().last_tx_active = is_tx_active;
    // The presence test comes first, so without telemetry nothing is popped: queued frames wait
    // until set_present(true).
    return standin().present && standin().frames.pop(*frame);
}

void NV_GHST_Telem::set_present(bool present)
{
    standin().present = present;
}

bool NV_GHST_Telem::queue_frame(const NV_RCProtocol_GHST::Frame &frame)
{
    return standin().frames.push(frame);
}

uint32_t NV_GHST_Telem::frames_processed()
{
    return standin().frames_processed;
}

uint8_t NV_GHST_Telem::last_frame_type()
{
    return standin().last_frame_type;
}

uint32_t NV_GHST_Telem::telemetry_requests()
{
    return standin().telemetry_requests;
}

bool NV_GHST_Telem::last_tx_active()
{
    return standin().last_tx_active;
}

void NV_GHST_Telem::reset()
{
    Standin &s = standin();
    s.present = false;
    s.frames.clear();
    s.frames_processed = 0;
    s.last_frame_type = 0;
    s.telemetry_requests = 0;
    s.last_tx_active = false;
}
