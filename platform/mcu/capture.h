// Timers in input-capture mode: each of a timer's four channels latches the 16-bit
// counter on an edge of its input into its capture register.
//
// A channel's input is its own pad's signal or its pair channel's (channels 1 and 2
// form a pair, as do 3 and 4), so that one signal can be captured on both edges by
// two channels. A capture while the previous one has not been read sets the channel's
// over-capture flag: an edge was missed. Timers are named by number (3 is TIM3);
// channels are indexed 0-3.
#pragma once

#include <stdint.h>

namespace mcu {

constexpr uint8_t kTimerChannels = 4;

enum class CaptureEdge : uint8_t { off, rising, falling };

// Called in interrupt context after the channel captured; the value is waiting in
// its capture register.
using CaptureCallback = void (*)(void *arg, uint8_t channel);

struct CaptureChannelConfig {
    CaptureEdge edge;
    CaptureCallback callback;  // null: the channel captures without an interrupt
};

struct CaptureConfig {
    uint32_t frequency_hz;     // counting frequency; must divide the timer's clock
    CaptureChannelConfig channels[kTimerChannels];
    void *arg;
};

// Configures the timer and starts its counter; capture stays off until
// `capture_enable`. False for a timer without capture or a frequency the prescaler
// cannot make.
bool capture_start(uint8_t timer, const CaptureConfig &config);
void capture_enable(uint8_t timer);
// Stops the counter and every capture; the timer must be started again.
void capture_stop(uint8_t timer);

// Reads the channel's capture register, which clears its capture flag.
uint16_t capture_value(uint8_t timer, uint8_t channel);
// The channel's over-capture flag, and clearing it.
bool capture_missed(uint8_t timer, uint8_t channel);
void capture_clear_missed(uint8_t timer, uint8_t channel);

// Timer input helpers.
// Input selection codes of `timer_set_channel_input`.
constexpr uint8_t TIMER_INPUT_OWN = 1;
constexpr uint8_t TIMER_INPUT_PAIR = 2;
// ORs `filter` (0-15: the number and rate of samples an edge must hold for) into the
// channel's capture filter field.
void timer_set_input_filter(uint8_t timer, uint8_t channel, uint8_t filter);
// Disables the channel's capture, selects its input and enables the capture again.
void timer_set_channel_input(uint8_t timer, uint8_t channel, uint8_t source);

}  // namespace mcu
