// The processor's general and advanced timers in PWM mode, and DMA bursts that
// rewrite the four compare registers of a timer once per counter period.
//
// A timer counts at `counter_hz` (the input clock divided by the prescaler) and
// restarts every `period` counts; each of its four channels drives its pin active for
// the first `width` counts of a period. A period of 0 makes the timer count once per
// generated update event: each event sends one pulse of `width` counts per enabled
// channel (oneshot ESCs).
//
// A burst moves `count` words, four per update event, into compare registers 1-4:
// one slot of four words per period. Bursts run on a DMA stream; the stream's
// completion interrupt runs after the last slot has gone out.
#pragma once

#include <stdint.h>

namespace mcu {

constexpr uint8_t kPwmChannels = 4;

// What a channel drives on its pin.
enum class ChannelOutput : uint8_t {
  disabled,
  active_high,                // main output, high for the width
  active_low,                 // main output, low for the width
  complementary_active_high,  // complementary (N) output, high for the width
  complementary_active_low,   // complementary (N) output, low for the width
};

// The update-DMA-request bit of a configuration's DMA-interrupt word.
constexpr uint32_t kTimerUpdateDma = 1u << 8;

struct PwmConfig {
  uint32_t input_clock_hz;  // the timer's input clock
  uint32_t counter_hz;      // counter clock: input clock / (prescaler + 1)
  uint32_t period;          // counts per period; 0: one pulse per update event
  ChannelOutput channels[kPwmChannels];
  uint32_t control2;        // control register 2, as written
  uint32_t dma_interrupt;   // DMA and interrupt enables (kTimerUpdateDma)
};

// Starts timer `timer` (1-14) with `config`, every channel at width 0. False when the
// counter clock is not the input clock divided by a 16-bit prescaler (the quotient
// rounded down, as `input / (prescaler + 1)`).
bool pwm_start(uint8_t timer, const PwmConfig& config);
// Stops the counter and every channel output.
void pwm_stop(uint8_t timer);
// Loads a new period (takes effect at the next update).
void pwm_change_period(uint8_t timer, uint32_t period);
// Sets channel `channel` (0-3) to `width` counts and enables its output.
void pwm_enable_channel(uint8_t timer, uint8_t channel, uint32_t width);
void pwm_disable_channel(uint8_t timer, uint8_t channel);
// Generates an update event: restarts the period; with period 0 sends one pulse.
void timer_generate_update(uint8_t timer);
// The prescaler the timer runs with.
uint32_t timer_prescaler(uint8_t timer);

// ---------------------------------------------------------------------------------
// Bursts. The stream is allocated through the DMA streams' interface (dma.h) with
// the handler that is to see the burst's completion.

struct Burst {
  uint8_t timer;
  uint8_t stream_id;
  uint8_t dma_channel;    // the stream's request channel (0-7) of the timer's update
  const uint32_t* words;  // four words per slot, channel 1 first
  uint16_t count;         // words, a multiple of four
};

// Starts a burst on the timer's update requests: FIFO on with full threshold, very
// high priority, 32-bit transfers from memory to the timer's burst register, with
// completion and error interrupts; the timer's DMA control is set to bursts of four
// transfers from compare register 1.
void timer_burst_start(const Burst& burst);
// Stops the stream (waiting until it reports disabled) and clears its flags, so that
// no completion interrupt follows.
void timer_burst_stop(uint8_t stream_id);

}  // namespace mcu
