// Telemetry for the GHST receiver link: one frame at a time (battery, GPS, GPS
// secondary, heading and barometer) for the receiver protocol to send while the receiver
// listens, scheduled by the RC telemetry base; the receiver's RF-mode changes reported
// to the operator and the frame rates fitted to the mode.
#pragma once

#include <stdint.h>

#include "gcs/rc_telemetry.h"
#include "io/rc_protocol/rc_protocol_ghst.h"

class NV_GHST_Telem : public NV_RCTelemetry {
public:
    // Frame types sent down to the receiver.
    static constexpr uint8_t GHST_DL_PACK_STAT = 0x23;
    static constexpr uint8_t GHST_DL_GPS_PRIMARY = 0x25;
    static constexpr uint8_t GHST_DL_GPS_SECONDARY = 0x26;
    static constexpr uint8_t GHST_DL_MAGBARO = 0x27;
    static constexpr uint8_t GHST_ADDR_RX = 0x89;
    static constexpr uint8_t PAYLOAD_SIZE = NV_RCProtocol_GHST::GHST_FRAME_PAYLOAD_MAX;

    // The scheduler's entries.
    enum Entry : uint8_t { ATTITUDE = 0, IDLE = 1, BATTERY = 2, GPS = 3, GPS_SECONDARY = 4 };

    NV_GHST_Telem() = default;
    ~NV_GHST_Telem() override;

    // Created, and started, on first use while disarmed; null otherwise.
    static NV_GHST_Telem *get_singleton();

    // Only with a serial port given to RC input.
    bool init() override;

    // Told of every frame the receiver protocol decoded; true when it should ask for
    // telemetry now.
    static bool process_frame(NV_RCProtocol_GHST::FrameType frame_type, const void *payload);
    // The next frame to send (address, length, type, payload); false when none is due.
    static bool get_telem_data(NV_RCProtocol_GHST::Frame *frame, bool is_tx_active);

    bool is_telemetry_supported() const { return _telem_rf_mode_supported; }

protected:
    void setup_wfq_scheduler() override;
    bool is_packet_ready(uint8_t index, bool queue_empty) override;
    void process_packet(uint8_t index) override;

private:
    bool process_rf_mode_changes();
    void update_custom_telemetry_rates(uint8_t rf_mode);
    void calc_battery();
    void calc_gps();
    void calc_gps2();
    void calc_attitude();
    void set_frame(uint8_t type);
    bool fill_frame(NV_RCProtocol_GHST::Frame &frame);

    static NV_GHST_Telem *_singleton;

    uint8_t _payload[PAYLOAD_SIZE] = {};
    uint8_t _payload_size = 0;
    uint8_t _frame_type = 0;
    uint8_t _telem_last_rf_mode = 0;
    bool _telem_rf_mode_supported = false;
    uint32_t _telem_last_report_ms = 0;  // 0: never evaluated
    bool _telem_report = false;
    bool _noted_custom_rates = false;
    bool _telem_pending = false;
    uint8_t _lq_as_rssi = 0;
};
