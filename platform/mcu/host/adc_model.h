// The host model of ADC1: each buffer's worth of conversions takes its real time on
// the simulated clock; every sample is the voltage at its pad at the end of the
// buffer (mcu::host::pin_voltage).
#pragma once

#include <stdint.h>

namespace mcu::host {

// The converter off, no conversion, nothing held. Call at each power-on.
void adc_power_on();

// While held, conversions stall (as with a blocked DMA stream): no buffer completes.
// Releasing resumes from the next full buffer period.
void adc_hold(bool held);

// Buffers completed since power-on.
uint32_t adc_buffers_completed();

}  // namespace mcu::host
