/*
 * Connects the RC receiver protocols and the ground station code to the FrSky and GHST telemetry.
 * One stateless object implements both interfaces and forwards each call, and
 * install_rc_link_telemetry() registers it on both sides.
 */
#include "gcs/rc_link_telemetry.h"

#include "gcs/frsky_telem.h"
#include "gcs/gcs.h"
#include "gcs/ghst_telem.h"
#include "io/rc_protocol/rc_telemetry_links.h"

namespace {

class RCLinkTelemetry : public RC_TelemetryLinks, public GCS_RCLinkTelemetry {
public:
    bool sport_get_telem_data(SPortPacket *packets, uint8_t &count, uint8_t max_size) override
    {
        return NV_Frsky_Telem::get_telem_data(packets, count, max_size);
    }
    bool sport_set_telem_data(uint8_t frame, uint16_t appid, uint32_t data) override
    {
        return NV_Frsky_Telem::set_telem_data(frame, appid, data);
    }
    bool ghst_process_frame(NV_RCProtocol_GHST::FrameType frame_type, const void *payload) override
    {
        return NV_GHST_Telem::process_frame(frame_type, payload);
    }
    bool ghst_get_telem_data(NV_RCProtocol_GHST::Frame *frame, bool is_tx_active) override
    {
        return NV_GHST_Telem::get_telem_data(frame, is_tx_active);
    }

    // A FrSky front when a port has a FrSky protocol.
    void setup_uarts() override
    {
        // An existing front is kept, so a repeated call adds no second one.
        if (NV_Frsky_Telem::get_singleton() != nullptr) {
            return;
        }
        NV_Frsky_Telem *telem = new NV_Frsky_Telem();
        if (telem != nullptr && !telem->init(false)) {
            delete telem;
        }
    }
    void queue_text(uint8_t severity, const char *text) override
    {
        // Without a FrSky front the text is dropped here.
        if (NV_Frsky_Telem *telem = NV_Frsky_Telem::get_singleton()) {
            telem->queue_message(severity, text);
        }
    }
};

// Static, so the pointers handed out at installation stay valid while the program runs.
RCLinkTelemetry links;

}  // namespace

void NV::install_rc_link_telemetry(const frsky_values::VehicleHooks &vehicle)
{
    RC_TelemetryLinks::install(&links);
    GCS::set_rc_link_telemetry(&links);
    frsky_values::set_vehicle_hooks(vehicle);
}
