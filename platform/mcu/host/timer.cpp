// The host's timers: plain register state, with bursts timed on the simulated clock.
#include <string.h>

#include <algorithm>

#include "platform/kernel/host/simulation.h"
#include "platform/kernel/kernel.h"
#include "platform/mcu/dma.h"
#include "platform/mcu/host/dma_model.h"
#include "platform/mcu/host/timer_model.h"

namespace mcu {

namespace {

// A burst in flight on a stream.
struct Stream {
  // burst_end gets only the stream's address and needs the id to drain the DMA side. stream_at
  // fills it in on each lookup.
  uint8_t id = 0;
  bool running = false;
  sim::EventId end_event = sim::kNoEvent;
  host::BurstRecord record;
};

struct Model {
  // Timers are numbered from 1, so entry 0 stays unused.
  host::TimerState timers[host::kTimers + 1];
  Stream streams[dma::kStreamCount];
  std::vector<host::TimerObserver*> observers;
};

// Built on first use, so an observer may register even while other static objects are still being
// constructed.
Model& model() {
  static Model m;
  return m;
}

host::TimerState& timer_at(uint8_t timer) {
  if (timer == 0 || timer > host::kTimers) kernel::halt("no such timer");
  return model().timers[timer];
}

Stream& stream_at(uint8_t id) {
  if (id >= dma::kStreamCount) kernel::halt("no such DMA stream");
  Stream& s = model().streams[id];
  s.id = id;
  return s;
}

// Observers must not add or remove observers from within a call, since that would invalidate this
// loop.
void tell_changed(uint8_t timer) {
  for (host::TimerObserver* o : model().observers) o->timer_changed(timer, timer_at(timer));
}

void burst_end(void* arg) {
  // The stream is marked free first and the DMA side is drained last. Until then the record still
  // describes this burst, for the compare registers and for the observers.
  Stream& s = *static_cast<Stream*>(arg);
  s.running = false;
  s.end_event = sim::kNoEvent;
  host::TimerState& t = timer_at(s.record.timer);
  // The compare registers keep the last slot.
  const size_t n = s.record.words.size();
  if (n >= kPwmChannels) {
    // Of 8 words, the last four (4 to 7) end up in the compare registers.
    for (uint8_t c = 0; c < kPwmChannels; c++) t.compare[c] = s.record.words[n - kPwmChannels + c];
  }
  for (host::TimerObserver* o : model().observers) o->burst_sent(s.record);
  // The timer's requests have taken every word; the stream completes.
  uint8_t byte;
  while (host::dma_take(s.id, &byte)) {
  }
}

}  // namespace

bool pwm_start(uint8_t timer, const PwmConfig& config) {
  host::TimerState& t = timer_at(timer);
  // A counter clock above the input clock is refused, which keeps the divider at 1 or more and
  // `divider - 1` from wrapping.
  if (config.counter_hz == 0 || config.counter_hz > config.input_clock_hz) return false;
  const uint32_t divider = config.input_clock_hz / config.counter_hz;
  // The prescaler must fit 16 bits and give the exact rate. 84 MHz to 1 MHz divides by 84,
  // prescaler 83; 84 MHz to 5 MHz would divide by 16, giving 5.25 MHz, and is refused with the
  // timer unchanged.
  if (divider - 1 > 0xFFFF || config.input_clock_hz / divider != config.counter_hz) return false;
  // Starting clears the widths and the enabled channels, so channels have to be enabled after
  // pwm_start.
  t = host::TimerState{};
  t.running = true;
  t.config = config;
  t.prescaler = divider - 1;
  t.period = config.period;
  tell_changed(timer);
  return true;
}

void pwm_stop(uint8_t timer) {
  host::TimerState& t = timer_at(timer);
  t.running = false;
  for (bool& e : t.channel_enabled) e = false;
  tell_changed(timer);
}

// Takes effect at once, but a burst in flight keeps the end time computed from the old period.
void pwm_change_period(uint8_t timer, uint32_t period) {
  timer_at(timer).period = period;
  tell_changed(timer);
}

void pwm_enable_channel(uint8_t timer, uint8_t channel, uint32_t width) {
  host::TimerState& t = timer_at(timer);
  // A bad channel is ignored without telling the observers, whereas a bad timer number has already
  // halted.
  if (channel >= kPwmChannels) return;
  t.compare[channel] = width;
  t.channel_enabled[channel] = true;
  tell_changed(timer);
}

void pwm_disable_channel(uint8_t timer, uint8_t channel) {
  host::TimerState& t = timer_at(timer);
  if (channel >= kPwmChannels) return;
  t.channel_enabled[channel] = false;
  tell_changed(timer);
}

// Only the observers are told; no register changes, and a stopped timer gives no event.
void timer_generate_update(uint8_t timer) {
  host::TimerState& t = timer_at(timer);
  if (!t.running) return;
  for (host::TimerObserver* o : model().observers) o->timer_update_event(timer, t);
}

uint32_t timer_prescaler(uint8_t timer) { return timer_at(timer).prescaler; }

void timer_burst_start(const Burst& burst) {
  Stream& s = stream_at(burst.stream_id);
  host::TimerState& t = timer_at(burst.timer);
  // The caller must have allocated the DMA stream, and its previous burst must have ended or been
  // stopped.
  if (s.running || !dma::allocated(burst.stream_id)) kernel::halt("burst on a stream that is not free");
  if (!t.running || t.period == 0 || t.config.counter_hz == 0 || burst.count % kPwmChannels != 0) {
    kernel::halt("burst on a timer that does not run");
  }
  const uint64_t slots = burst.count / kPwmChannels;
  // Rounded up to whole microseconds: 96 words are 24 slots, which at a period of 26 and 21 MHz
  // last 29.7 us, so the burst ends after 30.
  const uint64_t duration = (slots * t.period * 1000000u + t.config.counter_hz - 1) / t.config.counter_hz;
  dma::Transfer transfer{};
  transfer.channel = burst.dma_channel;
  transfer.direction = dma::Direction::memory_to_peripheral;
  // The transfer points at the caller's own words, while the record below takes a copy. The cast
  // only satisfies the field's type, as the direction is out of memory.
  transfer.memory = const_cast<uint32_t*>(burst.words);
  transfer.count = uint16_t(burst.count * sizeof(uint32_t));
  transfer.irq_complete = true;
  transfer.irq_error = true;
  dma::start(burst.stream_id, transfer);
  s.running = true;
  s.record.timer = burst.timer;
  s.record.start_us = kernel::now_us();
  s.record.end_us = s.record.start_us + duration;
  // A snapshot, so that changes to the timer during the burst do not alter what observers see at
  // its end.
  s.record.state = t;
  s.record.words.assign(burst.words, burst.words + burst.count);
  s.end_event = kernel::host::clock().post_in(duration, burst_end, &s);
}

// A burst cut short is not reported to observers and leaves the compare registers alone, as
// burst_end never runs. The DMA stream is stopped and its flags are cleared even when no burst was
// running.
void timer_burst_stop(uint8_t stream_id) {
  Stream& s = stream_at(stream_id);
  if (s.running) {
    kernel::host::clock().events().cancel(s.end_event);
    s.end_event = sim::kNoEvent;
    s.running = false;
  }
  dma::stop(stream_id);
  dma::clear_flags(stream_id);
}

namespace host {

void add_timer_observer(TimerObserver* observer) { model().observers.push_back(observer); }

void remove_timer_observer(TimerObserver* observer) {
  auto& v = model().observers;
  v.erase(std::remove(v.begin(), v.end(), observer), v.end());
}

const TimerState& timer_state(uint8_t timer) { return timer_at(timer); }

// Observers stay registered and are not told of the change.
void timers_reset() {
  Model& m = model();
  for (auto& t : m.timers) t = TimerState{};
  for (auto& s : m.streams) {
    // Cancelling needs the simulated clock, so it is done only while the host kernel runs.
    if (s.running && kernel::host::running()) kernel::host::clock().events().cancel(s.end_event);
    s = Stream{};
  }
}

}  // namespace host
}  // namespace mcu
