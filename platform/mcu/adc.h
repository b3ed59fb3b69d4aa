// The analog-to-digital converter ADC1: 12-bit conversions of a sequence of channels,
// written by DMA into a caller's buffer.
//
// Channels 0-7 are pads PA0-PA7, 8-9 PB0-PB1, 10-15 PC0-PC5. A count is
// volts * 4096 / 3.3, at most 4095. The converter runs at 21 MHz; one conversion
// takes the channel's sample time plus 12 cycles.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/mcu/gpio.h"

namespace mcu {

constexpr uint8_t kAdcBits = 12;
constexpr uint16_t kAdcMaxCount = 4095;
constexpr float kAdcReferenceVolts = 3.3f;
constexpr uint32_t kAdcClockHz = 21000000;
constexpr uint32_t kAdcConversionCycles = 12;
constexpr uint8_t kAdcChannels = 16;
constexpr uint8_t kAdcMaxSequence = 16;

// The pad an analog channel reads; kNoLine for a channel without one.
constexpr Line adc_channel_line(uint8_t channel)
{
    return channel < 8 ? line(PORT_A, channel)
           : channel < 10 ? line(PORT_B, uint8_t(channel - 8))
           : channel < kAdcChannels ? line(PORT_C, uint8_t(channel - 10))
           : kNoLine;
}

// Called in interrupt context each time the buffer has been filled: `samples` holds
// `depth` rounds of the sequence, round by round.
using AdcCallback = void (*)(const uint16_t *samples, size_t depth, void *arg);

struct AdcGroup {
    uint8_t length;                       // channels in the sequence
    uint8_t sequence[kAdcMaxSequence];    // channel numbers, in conversion order
    uint16_t sample_cycles;               // sample time of every channel: 3, 15, 28, 56, 84, 112, 144 or 480
    AdcCallback callback;
    void *arg;
};

// Powers the converter.
void adc_start();
// Starts continuous conversion of the group into `buffer` (depth rounds of
// group.length samples), over and over: the buffer is circular. False when the
// converter is not powered, already converting, or the group is not valid.
bool adc_start_conversion(const AdcGroup &group, uint16_t *buffer, size_t depth);
void adc_stop_conversion();

}  // namespace mcu
