/*
 * Watches the timers and works out what each output sends, by the device attached to it. Timer
 * changes give the steady PWM pulse, update events at period 0 give single pulses, and bursts are
 * split into high times per slot and decoded as DShot, LED colours or serial bytes. Results are
 * kept per output; those of ESC outputs also go to the world's inputs, DShot frames to the
 * listener and serial bytes to the peer.
 */
#include "sim/outputs/output_probes.h"

#include "board/hwdef.h"
#include "sim/world/actuator_inputs.h"

namespace sim::outputs {

namespace {

constexpr int kNoOutput = -1;

struct Place {
  uint8_t timer = 0;
  uint8_t channel = 0;
};

// Timer 0 in the result means that no group has this output; pulse() tests for it.
Place place_of(int output) {
  for (const hwdef::OutputGroup& g : hwdef::OUTPUT_GROUPS) {
    for (uint8_t j = 0; j < 4; j++) {
      if (g.outputs[j] == output) return {g.timer, j};
    }
  }
  return {};
}

int output_at(uint8_t timer, uint8_t channel) {
  for (const hwdef::OutputGroup& g : hwdef::OUTPUT_GROUPS) {
    if (g.timer == timer && g.outputs[channel] != 255) return g.outputs[channel];
  }
  return kNoOutput;
}

bool active_low(mcu::ChannelOutput mode) {
  return mode == mcu::ChannelOutput::active_low || mode == mcu::ChannelOutput::complementary_active_low;
}

// Counts the pin is high in a period whose compare register holds `compare`.
uint32_t high_counts(const mcu::host::TimerState& t, uint8_t channel, uint32_t compare) {
  // Capped at the period, or the subtraction for active-low channels would wrap. With a period of
  // 100, a compare of 30 gives 30 high counts, or 70 when active low.
  const uint32_t width = compare < t.period ? compare : t.period;
  return active_low(t.config.channels[channel]) ? t.period - width : width;
}

// The pin's high time in each slot of a burst, in counts.
std::vector<uint32_t> slot_highs(const mcu::host::BurstRecord& burst, uint8_t channel) {
  std::vector<uint32_t> highs;
  // The words of all channels lie together slot by slot, so those of one channel are kPwmChannels
  // apart.
  for (size_t i = channel; i < burst.words.size(); i += mcu::kPwmChannels) {
    highs.push_back(high_counts(burst.state, channel, burst.words[i]));
  }
  return highs;
}

// Exactly half a period counts as a zero.
bool is_one(uint32_t high, uint32_t period) { return 2 * high > period; }

DShotFrame decode_dshot(const std::vector<uint32_t>& highs, uint32_t period) {
  DShotFrame f;
  uint16_t frame = 0;
  // One empty slot, 16 bits and two empty slots make the 19; a bit slot that is all low or all
  // high also spoils the frame.
  f.well_formed = highs.size() == 19 && highs[0] == 0 && highs[17] == 0 && highs[18] == 0;
  for (size_t i = 1; i <= 16 && i < highs.size(); i++) {
    f.well_formed = f.well_formed && highs[i] != 0 && highs[i] != period;
    frame = uint16_t((frame << 1) | (is_one(highs[i], period) ? 1 : 0));
  }
  // The 16 bits are 11 of value, the telemetry bit and a checksum that is the XOR of the packet's
  // three nibbles. Frame 0x82C6 gives packet 0x82C, value 1046, no telemetry, and 8 ^ 2 ^ C = 6
  // matches.
  const uint16_t packet = frame >> 4;
  f.value = packet >> 1;
  f.telemetry = (packet & 1) != 0;
  f.checksum_ok = ((packet ^ (packet >> 4) ^ (packet >> 8)) & 0xF) == (frame & 0xF);
  return f;
}

bool sends_anything(const std::vector<uint32_t>& highs) {
  for (uint32_t h : highs) {
    if (h != 0) return true;
  }
  return false;
}

// NeoPixel: 24 bits per LED after the leading empty slot, until an empty slot.
std::vector<Rgb> decode_neopixel(const std::vector<uint32_t>& highs, uint32_t period, bool grb) {
  std::vector<Rgb> leds;
  size_t i = 1;
  while (i + 24 <= highs.size()) {
    uint32_t bits = 0;
    for (size_t b = 0; b < 24; b++) {
      // An LED broken off in the middle by the empty slot is not added.
      if (highs[i + b] == 0) return leds;
      bits = (bits << 1) | (is_one(highs[i + b], period) ? 1 : 0);
    }
    const uint8_t first = uint8_t(bits >> 16), second = uint8_t(bits >> 8), third = uint8_t(bits);
    leds.push_back(grb ? Rgb{second, first, third} : Rgb{first, second, third});
    i += 24;
  }
  return leds;
}

// ProfiLED: the string samples the data line on each rising clock edge; a frame is a
// start bit 1 then blue, red, green. Zeros between frames are idle.
std::vector<Rgb> decode_profiled(const std::vector<uint32_t>& data_highs, const std::vector<uint32_t>& clock_highs,
                                 uint32_t period) {
  std::vector<bool> bits;
  for (size_t i = 0; i < clock_highs.size() && i < data_highs.size(); i++) {
    const uint32_t clock_low = period - clock_highs[i];
    if (clock_low == 0 || clock_low == period) continue;  // no clock edge in this slot
    const uint32_t data_low = period - data_highs[i];
    // Each slot is taken as low first, then high: with a period of 100 and a clock low for 50,
    // data low for 30 gives a 1 and data low for 80 a 0.
    bits.push_back(data_low <= clock_low);  // high at the clock's rising edge
  }
  std::vector<Rgb> leds;
  size_t i = 0;
  while (i < bits.size()) {
    if (!bits[i]) {
      i++;
      continue;
    }
    if (i + 25 > bits.size()) break;
    uint32_t colour = 0;
    for (size_t b = 1; b <= 24; b++) colour = (colour << 1) | (bits[i + b] ? 1 : 0);
    // Blue was shifted in first and sits in the top byte: 0x102030 is blue 10, red 20, green 30.
    leds.push_back(Rgb{uint8_t(colour >> 8), uint8_t(colour), uint8_t(colour >> 16)});
    i += 25;
  }
  return leds;
}

}  // namespace

mcu::Line output_line(int output) {
  for (const hwdef::OutputGroup& g : hwdef::OUTPUT_GROUPS) {
    for (uint8_t j = 0; j < 4; j++) {
      if (g.outputs[j] == output) return g.lines[j];
    }
  }
  return mcu::kNoLine;
}

OutputProbes::OutputProbes(sim::world::ActuatorInputs* inputs) : inputs_(inputs) {
  mcu::host::add_timer_observer(this);
}

OutputProbes::~OutputProbes() { mcu::host::remove_timer_observer(this); }

const OutputProbes::Output& OutputProbes::at(int output) const {
  static const Output none;
  return output >= 0 && output < kOutputs ? outputs_[size_t(output)] : none;
}

// The writable form falls back to output 0, so attach and attach_serial_peer check the range
// before calling it.
OutputProbes::Output& OutputProbes::at(int output) { return outputs_[size_t(output < 0 || output >= kOutputs ? 0 : output)]; }

void OutputProbes::attach(int output, Device device, int clock_output) {
  if (output < 0 || output >= kOutputs) return;
  at(output).device = device;
  at(output).clock_output = clock_output;
}

void OutputProbes::attach_serial_peer(int output, SerialPeer* peer) {
  if (output < 0 || output >= kOutputs) return;
  at(output).device = Device::serial;
  at(output).peer = peer;
}

PulseTrain OutputProbes::pulse(int output) const {
  const Place p = place_of(output);
  if (p.timer == 0) return {};
  const mcu::host::TimerState& t = mcu::host::timer_state(p.timer);
  // A timer whose update event triggers DMA sends bursts, so it has no steady pulse to report.
  if (!t.running || !t.channel_enabled[p.channel] || t.period == 0 || t.config.counter_hz == 0 ||
      (t.config.dma_interrupt & mcu::kTimerUpdateDma) != 0) {
    return {};
  }
  const double hz = double(t.config.counter_hz);
  // At 1 MHz, a period of 20000 and an active-high compare of 1500 give 50 Hz and 1500 µs.
  return {hz / t.period, 1e6 * high_counts(t, p.channel, t.compare[p.channel]) / hz};
}

void OutputProbes::clear() {
  for (Output& o : outputs_) {
    o.oneshot.clear();
    o.frames.clear();
    o.bytes.clear();
    o.colours.clear();
    o.led_updates = 0;
  }
}

void OutputProbes::feed_world(int output) {
  if (inputs_ == nullptr || at(output).device != Device::esc) return;
  const PulseTrain p = pulse(output);
  // A pulse goes to the world and a running channel that stays low clears the input; a channel
  // that is off or fed by DMA has frequency 0 and leaves the last input as it is.
  if (p.frequency_hz > 0 && p.width_us > 0) {
    inputs_->set_pulse_us(output, p.width_us);
  } else if (p.frequency_hz > 0) {
    inputs_->clear(output);
  }
}

void OutputProbes::timer_changed(uint8_t timer, const mcu::host::TimerState&) {
  for (uint8_t j = 0; j < mcu::kPwmChannels; j++) {
    const int output = output_at(timer, j);
    if (output != kNoOutput) feed_world(output);
  }
}

void OutputProbes::timer_update_event(uint8_t timer, const mcu::host::TimerState& t) {
  // A timer with a period is covered by timer_changed. With period 0 each update event counts as
  // one pulse of the compare width: 2500 counts at 20 MHz are 125 µs.
  if (t.period != 0 || t.config.counter_hz == 0) return;
  for (uint8_t j = 0; j < mcu::kPwmChannels; j++) {
    const int output = output_at(timer, j);
    if (output == kNoOutput || !t.channel_enabled[j] || t.compare[j] == 0) continue;
    const double width = 1e6 * t.compare[j] / double(t.config.counter_hz);
    at(output).oneshot.push_back(width);
    if (inputs_ != nullptr && at(output).device == Device::esc) inputs_->set_pulse_us(output, width);
  }
}

void OutputProbes::burst_sent(const mcu::host::BurstRecord& burst) {
  const mcu::host::TimerState& t = burst.state;
  // Each slot lasts one period and carries one bit: 12 MHz over 20 counts gives 600000.
  const uint32_t bitrate = t.period == 0 ? 0 : uint32_t(t.config.counter_hz / t.period);
  for (uint8_t j = 0; j < mcu::kPwmChannels; j++) {
    const int output = output_at(burst.timer, j);
    if (output == kNoOutput || !t.channel_enabled[j]) continue;
    Output& o = at(output);
    const std::vector<uint32_t> highs = slot_highs(burst, j);
    switch (o.device) {
      case Device::esc: {
        // A burst of another length or without any pulse is not recorded. One of 19 slots that
        // decodes badly is recorded and reaches the listener, which must look at the flags; the
        // world gets only good frames.
        if (highs.size() != 19 || !sends_anything(highs)) break;
        DShotFrame f = decode_dshot(highs, t.period);
        f.time_us = burst.start_us;
        f.bitrate = bitrate;
        o.frames.push_back(f);
        if (inputs_ != nullptr && f.well_formed && f.checksum_ok) inputs_->set_dshot(output, f.value);
        if (dshot_listener_ != nullptr) dshot_listener_->dshot_frame(output, f);
        break;
      }
      case Device::neopixel_grb:
      case Device::neopixel_rgb:
        o.colours = decode_neopixel(highs, t.period, o.device == Device::neopixel_grb);
        o.led_updates++;
        break;
      case Device::profiled: {
        const Place clock = place_of(o.clock_output);
        // The clock must be a channel of the same timer, as only then does this burst hold its
        // slots too.
        if (o.clock_output < 0 || clock.timer != burst.timer) break;
        o.colours = decode_profiled(highs, slot_highs(burst, clock.channel), t.period);
        o.led_updates++;
        break;
      }
      case Device::serial: {
        // One slot per bit: start, eight data bits lowest first, stop; later slots are ignored.
        // Data levels high only in slots 1 and 7 set bits 0 and 6, which is 0x41.
        if (highs.size() < 10) break;
        bool level[10];
        for (size_t i = 0; i < 10; i++) level[i] = is_one(highs[i], t.period);
        if (level[0] || !level[9]) break;  // framing error: no start or stop bit
        uint8_t value = 0;
        for (int b = 0; b < 8; b++) value |= uint8_t((level[1 + b] ? 1 : 0) << b);
        o.bytes.push_back({burst.end_us, value, bitrate});
        if (o.peer != nullptr) o.peer->byte_received(value, burst.end_us);
        break;
      }
    }
  }
}

}  // namespace sim::outputs
