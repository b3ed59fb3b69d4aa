/*
 * Forwards a source's RPM and telemetry to the shared store and judges whether a record is stale.
 * The store must be constructed before any source, because the constructor looks it up once and
 * panics without it.
 */
#include "io/esc_telem/esc_telem_backend.h"

#include "board/hal/system.h"
#include "io/esc_telem/esc_telem.h"

namespace {
constexpr uint32_t TELEMETRY_STALE_MS = 5000;
}

bool NV_ESC_Telem_Backend::TelemetryData::stale(uint32_t now_ms) const
{
    if (now_ms == 0) {
        now_ms = NV_HAL::millis();
    }
    // A zero stamp needs its own test, as shortly after start the difference alone would look
    // fresh.
    return last_update_ms == 0 || now_ms - last_update_ms > TELEMETRY_STALE_MS;
}

NV_ESC_Telem_Backend::NV_ESC_Telem_Backend() : _frontend(NV::esc_telem())
{
    if (_frontend == nullptr) {
        NV_HAL::panic("No ESC frontend");
    }
}

void NV_ESC_Telem_Backend::update_rpm(uint8_t esc_index, float new_rpm, float error_rate)
{
    _frontend->update_rpm(esc_index, new_rpm, error_rate);
}

void NV_ESC_Telem_Backend::update_telem_data(uint8_t esc_index, const TelemetryData &new_data,
                                             uint16_t data_present_mask)
{
    _frontend->update_telem_data(esc_index, new_data, data_present_mask);
}
