#pragma once

#include <stdint.h>

// What the battery monitor reads from libraries above it: the throttle output and the
// ESC telemetry store. The vehicle installs an implementation (NV_BattMonitor::set_links);
// until then each source is absent.
class NV_BattMonitor_Links {
public:
    // One ESC's telemetry record as the store keeps it.
    struct EscTelemetry {
        int16_t temperature_cdeg;
        float voltage;
        float current;
        float consumption_mah;
        uint32_t last_update_ms;  // 0: never updated
        uint16_t types;           // the ESC_TELEMETRY_* bits of every value received
    };
    static constexpr uint16_t ESC_TELEMETRY_TEMPERATURE = 0x01;
    static constexpr uint16_t ESC_TELEMETRY_VOLTAGE = 0x04;
    static constexpr uint16_t ESC_TELEMETRY_CURRENT = 0x08;
    static constexpr uint16_t ESC_TELEMETRY_CONSUMPTION = 0x10;
    static constexpr uint16_t ESC_TELEMETRY_TEMPERATURE_EXTERNAL = 0x40;
    // A record not updated for longer than this is stale.
    static constexpr uint32_t ESC_TELEMETRY_TIMEOUT_MS = 5000;
    static constexpr uint8_t ESC_TELEMETRY_MAX_ESCS = 16;

    // The scaled output of the throttle output function, 0 to 100 %.
    virtual float throttle_pct() { return 0.0f; }
    // The record of ESC `esc` (0-15); false without an ESC telemetry store.
    virtual bool esc_telemetry(uint8_t esc, EscTelemetry &record)
    {
        (void)esc, (void)record;
        return false;
    }

protected:
    ~NV_BattMonitor_Links() = default;
};
