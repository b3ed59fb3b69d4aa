/*
 * Builds one battery reading from the ESC records that the installed links supply. A call of
 * read() walks the ESC slots once, sums what the records hold and writes the result straight into
 * the instance's state. reset_remaining() depends on read(): it runs it with no offset to learn
 * the ESCs' raw total, then keeps the difference that later reads start from.
 */
#include "sensors/battery/battery_monitor_esc.h"

#include "board/hal/system.h"
#include "sensors/battery/battery_monitor_links.h"

namespace {

using Links = NV_BattMonitor_Links;

// The unsigned difference stays right when the millisecond counter wraps; an age of exactly 5000
// ms is still fresh.
bool fresh(const Links::EscTelemetry &record, uint32_t now_ms)
{
    return record.last_update_ms != 0 && now_ms - record.last_update_ms <= Links::ESC_TELEMETRY_TIMEOUT_MS;
}

}  // namespace

// Consumption counts every ESC that ever reported it, stale or not; the other values
// only those with fresh data.
void NV_BattMonitor_ESC::read()
{
    const uint32_t now_ms = NV_HAL::millis();
    float voltage_sum = 0.0f;
    uint8_t voltage_count = 0;
    float current_sum = 0.0f;
    float temperature_sum = 0.0f;
    uint8_t temperature_count = 0;
    float consumed_mah = _mah_offset;
    uint32_t newest_ms = 0;
    for (uint8_t esc = 0; esc < Links::ESC_TELEMETRY_MAX_ESCS; esc++) {
        Links::EscTelemetry record;
        if (!NV_BattMonitor::links().esc_telemetry(esc, record) || record.last_update_ms == 0) {
            continue;
        }
        if ((record.types & Links::ESC_TELEMETRY_CONSUMPTION) != 0) {
            consumed_mah += record.consumption_mah;
        }
        // Taken before the freshness test, so once the ESCs go silent the state keeps the time of
        // their last data.
        newest_ms = record.last_update_ms > newest_ms ? record.last_update_ms : newest_ms;
        if (!fresh(record, now_ms)) {
            continue;
        }
        if ((record.types & Links::ESC_TELEMETRY_VOLTAGE) != 0) {
            voltage_sum += record.voltage;
            voltage_count++;
        }
        if ((record.types & Links::ESC_TELEMETRY_CURRENT) != 0) {
            current_sum += record.current;
        }
        if ((record.types & (Links::ESC_TELEMETRY_TEMPERATURE | Links::ESC_TELEMETRY_TEMPERATURE_EXTERNAL)) != 0) {
            temperature_sum += float(record.temperature_cdeg) * 0.01f;
            temperature_count++;
        }
    }
    _state.consumed_mah = consumed_mah;
    _state.healthy = voltage_count > 0;
    _state.voltage = voltage_count > 0 ? voltage_sum / float(voltage_count) : 0.0f;
    _state.current_amps = current_sum;
    // Latched: after one positive sum the instance goes on reporting a current, even when the
    // motors stop and the sum returns to 0.
    _have_current = _have_current || current_sum > 0.0f;
    _have_temperature = _have_temperature || temperature_count > 0;
    _state.temperature = temperature_count > 0 ? temperature_sum / float(temperature_count) : 0.0f;
    if (newest_ms != 0) {
        _state.last_time_micros = newest_ms * 1000U;
        _state.temperature_time = newest_ms;
    }
}

// The offset makes the ESCs' totals read as the reset value from now on.
bool NV_BattMonitor_ESC::reset_remaining(float percentage)
{
    _mah_offset = 0.0f;
    read();
    const float esc_total_mah = _state.consumed_mah;
    if (!NV_BattMonitor_Backend::reset_remaining(percentage)) {
        return false;
    }
    // With an ESC total of 1200 mAh and a reset value of 500 mAh the offset is -700, so a later
    // total of 1300 reads as 600.
    _mah_offset = _state.consumed_mah - esc_total_mah;
    return true;
}
