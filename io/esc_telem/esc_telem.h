#pragma once

#include <stdint.h>

#include "core/param/param.h"
#include "io/esc_telem/esc_telem_backend.h"
#include "platform/mavlink/mavlink_types.h"

// The latest telemetry and RPM of up to 16 ESCs (indexed by motor output, 0..15),
// whatever their source. Readers: the inertial sensors' harmonic notch (motor
// frequencies), the vehicle's motor-running checks, the battery monitor, the
// ground-station link and the logger.
//
// Sources write from their own threads without a lock; every field is one aligned word,
// so a reader may see a record half updated but never a torn value.
class NV_ESC_Telem {
public:
    static constexpr uint8_t ESC_TELEM_MAX_ESCS = 16;
    using TelemetryData = NV_ESC_Telem_Backend::TelemetryData;
    using RpmData = NV_ESC_Telem_Backend::RpmData;

    NV_ESC_Telem();
    NV_ESC_Telem(const NV_ESC_Telem &) = delete;
    NV_ESC_Telem &operator=(const NV_ESC_Telem &) = delete;

    static NV_ESC_Telem *get_singleton() { return _singleton; }

    // --- Queries (false when the ESC has no fresh value of that kind) -------------------

    bool get_temperature(uint8_t esc_index, int16_t &temp_cdeg) const;
    bool get_motor_temperature(uint8_t esc_index, int16_t &temp_cdeg) const;
    bool get_voltage(uint8_t esc_index, float &volts) const;
    bool get_current(uint8_t esc_index, float &amps) const;
    bool get_consumption_mah(uint8_t esc_index, float &consumption_mah) const;
    // The RPM interpolated between the last two updates, within 1 s of the last.
    bool get_rpm(uint8_t esc_index, float &rpm) const;
    // The latest RPM, within 1 s.
    bool get_raw_rpm(uint8_t esc_index, float &rpm) const;
    // The whole telemetry record, stale or not.
    const TelemetryData &get_telem_data(uint8_t esc_index) const;

    // True unless some ESC of the mask has never sent telemetry nor RPM.
    bool is_telemetry_active(uint32_t esc_mask) const;
    // Every ESC of the mask has RPM of the last 210 ms, at least `min_rpm` and, when
    // `max_rpm` > 0, at most `max_rpm`.
    bool are_motors_running(uint32_t esc_mask, float min_rpm, float max_rpm) const;
    float get_average_motor_rpm(uint32_t esc_mask) const;
    // Up to `nfreqs` motor frequencies (rpm / 60) in ESC order: 0 for an ESC whose RPM
    // went stale, nothing for one that never had RPM. Returns the number filled.
    uint8_t get_motor_frequencies_hz(uint8_t nfreqs, float *freqs) const;

    // --- Work ---------------------------------------------------------------------------

    // Logs the ESCs with news (ESC records) and marks RPM older than 1 s not valid.
    void update();
    // The ESC_TELEMETRY messages of the four groups of four ESCs that have fresh data,
    // from the group that last ran out of room.
    void send_esc_telemetry_mavlink(uint8_t mav_chan);

    static const NV_Param::GroupInfo var_info[];

private:
    friend class NV_ESC_Telem_Backend;

    static constexpr uint8_t ESC_GROUPS = 4;

    void update_rpm(uint8_t esc_index, float new_rpm, float error_rate);
    void update_telem_data(uint8_t esc_index, const TelemetryData &new_data, uint16_t data_present_mask);
    bool rpm_within(uint8_t esc_index, uint32_t now_us, uint32_t timeout_us) const;
    // Fresh telemetry or RPM of the last second.
    bool has_fresh_data(uint8_t esc_index, uint32_t now_ms, uint32_t now_us) const;
    void send_group(mavlink_channel_t chan, uint8_t group, uint8_t first_esc);
    void log_esc(uint8_t esc_index, uint64_t now_us);

    static NV_ESC_Telem *_singleton;

    RpmData _rpm_data[ESC_TELEM_MAX_ESCS] = {};
    TelemetryData _telem_data[ESC_TELEM_MAX_ESCS] = {};
    uint32_t _last_telem_log_ms[ESC_TELEM_MAX_ESCS] = {};
    uint32_t _last_rpm_log_us[ESC_TELEM_MAX_ESCS] = {};
    bool _have_data = false;
    uint8_t _next_group = 0;
    NV_Int8 _mavlink_offset;
};

namespace NV {
// The ESC telemetry store; null before the vehicle constructed it.
NV_ESC_Telem *esc_telem();
}  // namespace NV
