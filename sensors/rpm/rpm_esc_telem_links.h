#pragma once

#include <stdint.h>

#include "io/esc_telem/esc_telem_backend.h"
#include "sensors/rpm/rpm_links.h"

// The RPM sensors' side of the ESC telemetry store: the mean motor speed the ESC
// telemetry source reads, and the speeds the sensors measure, which reach the store as
// one of its sources. Constructed once the store exists (a source needs it).
class NV_RPM_ESC_Telem_Links final : public NV_RPMLinks, public NV_ESC_Telem_Backend {
public:
    float esc_average_motor_rpm(uint32_t mask) override;
    void esc_update_rpm(uint8_t esc, float rpm, float error_rate) override;
};
