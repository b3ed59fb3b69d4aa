#pragma once

#include <stdint.h>

#include "core/filter/mode_filter.h"
#include "sensors/rpm/rpm_backend.h"

// Pulses on a GPIO pin, one per revolution (times RPMn_SCALING): the interrupt handler
// sums the intervals between rising edges, and each update turns their mean into a
// speed, filtered by a five-sample rank filter, with a quality that grows while the
// speed stays near the filter's.
class NV_RPM_Pin : public NV_RPM_Backend {
public:
    NV_RPM_Pin(NV_RPM &rpm, uint8_t instance);

    void update() override;

private:
    void irq_handler(uint8_t pin, bool level, uint32_t timestamp_us);
    void follow_pin();

    ModeFilter<float, 5> signal_quality_filter{3};
    int8_t last_pin = -1;
    bool interrupt_attached = false;
    // Written by the interrupt handler.
    volatile uint32_t last_pulse_us = 0;
    volatile uint32_t dt_sum = 0;
    volatile uint32_t dt_count = 0;
};
