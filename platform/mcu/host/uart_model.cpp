/*
 * Simulates serial units on the simulated clock, between the uart calls of the firmware and an
 * endpoint attached to each unit. Outgoing bytes come from DMA or the output queue, spend a frame
 * time on the wire and reach the endpoint in tx_done, which fetches the next. Incoming bytes are
 * read whole from the endpoint, or sampled bit by bit when it drives a line; both paths meet in
 * receive_byte, which hands them to DMA or the input queue. Posted events carry the address of
 * their unit in a shared array, so stopping a unit has to cancel them.
 */
#include "platform/mcu/host/uart_model.h"

#include <deque>
#include <initializer_list>

#include "platform/kernel/host/simulation.h"
#include "platform/kernel/kernel.h"
#include "platform/mcu/dma.h"
#include "platform/mcu/host/dma_model.h"
#include "sim/endpoints/serial_line.h"

namespace mcu {

namespace {

using uart::Config;
using uart::Pin;

constexpr uint32_t kIdleSpeed = 57600;  // line pace of a unit that was never started

struct Unit {
  uint8_t number = 0;
  bool started = false;
  Config config{};
  uart::LineEventHandler handler = nullptr;
  void* handler_arg = nullptr;
  std::deque<uint8_t> input;
  std::deque<uint8_t> output;
  sim::Endpoint* endpoint = nullptr;

  bool tx_busy = false;
  sim::EventId tx_event = sim::kNoEvent;
  uint8_t tx_byte = 0;
  // End of the last frame in nanoseconds, finer than the event clock, so that rounding does not
  // add up over a run of frames.
  uint64_t tx_free_ns = 0;

  bool rx_busy = false;
  sim::EventId rx_event = sim::kNoEvent;
  uint8_t rx_byte = 0;
  bool rx_parity_error = false;
  // Used up by the next byte read whole from the endpoint; sampled frames work out their own
  // parity.
  bool parity_error_next = false;
  uint64_t rx_free_ns = 0;
  sim::EventId idle_event = sim::kNoEvent;
  bool idle_flag = false;

  // An endpoint that drives the wire: the receiver samples it (see below).
  uint64_t line_from_ns = 0;   // the receiver looks for a start bit from here
  uint64_t line_start_ns = 0;  // the start bit of the frame being sampled
  sim::EventId line_event = sim::kNoEvent;
  sim::EventId line_idle_event = sim::kNoEvent;

  // High means not ready, so a unit with CTS flow control sends nothing until uart_set_cts lowers
  // it.
  bool cts_high = true;
  host::UartPinState pins[4] = {};
  uint32_t overruns = 0;
  uint32_t framing_errors = 0;
  uint32_t parity_errors = 0;
};

// Indexed by unit number; entry 0 is unused.
Unit units[uart::kUnitCount + 1];

Unit* unit_or_null(uint8_t number) {
  return (number >= 1 && number <= uart::kUnitCount) ? &units[number] : nullptr;
}

Unit& unit_of(uint8_t number) {
  Unit* u = unit_or_null(number);
  if (u == nullptr) kernel::halt("no such USART");
  return *u;
}

// Units other than 1, 3 and 6 have no DMA request here. The lookup depends on `number`, which
// init_units must have set.
host::DmaRequest rx_request(const Unit& u) {
  switch (u.number) {
    case 1: return host::DmaRequest::usart1_rx;
    case 3: return host::DmaRequest::usart3_rx;
    case 6: return host::DmaRequest::usart6_rx;
    default: return host::DmaRequest::none;
  }
}

host::DmaRequest tx_request(const Unit& u) {
  switch (u.number) {
    case 1: return host::DmaRequest::usart1_tx;
    case 3: return host::DmaRequest::usart3_tx;
    case 6: return host::DmaRequest::usart6_tx;
    default: return host::DmaRequest::none;
  }
}

bool enabled(const Unit& u) { return u.started && (u.config.cr1 & uart::CR1_UE) != 0; }

uint64_t now_ns() { return kernel::host::clock().now() * 1000; }

// Where the next frame starts: right after the previous one when the line has not been
// idle (events run on whole microseconds, frames end in between), else now.
uint64_t frame_start(uint64_t line_free_ns) {
  const uint64_t now = now_ns();
  // At 115200 baud a 10-bit frame ends at 86805 ns, but its event runs at 87000. As 87805 is later
  // than 87000, the next frame starts at 86805 and the two are back to back.
  return line_free_ns + 1000 > now ? line_free_ns : now;
}

// Posts `fn` for the end of a line time at `at_ns` (rounded up to the microsecond).
sim::EventId post_at_ns(uint64_t at_ns, sim::EventFn fn, void* arg) {
  sim::Clock& clock = kernel::host::clock();
  // Rounding up keeps an event from running before its line time is over. A time already past
  // becomes the present.
  const uint64_t at_us = (at_ns + 999) / 1000;
  return clock.events().post(at_us < clock.now() ? clock.now() : at_us, fn, arg);
}

void tell(Unit& u, uint32_t events) {
  if (u.handler != nullptr && events != 0) u.handler(u.handler_arg, events);
}

uint64_t frame_ns(const Unit& u) {
  Config c = u.config;
  // Without a speed the frame time would be 0 and bytes would take no time at all.
  if (c.speed == 0) c.speed = kIdleSpeed;
  return host::uart_frame_ns(c);
}

// ---------------------------------------------------------------------------------
// Transmitter

void tx_done(void* p);

// DMA goes before the queue. EVENT_TX_EMPTY is told when the last queued byte is taken, before its
// frame has been sent.
bool next_tx_byte(Unit& u, uint8_t* byte) {
  if ((u.config.cr3 & uart::CR3_DMAT) != 0) {
    const uint8_t stream = host::dma_stream_for(tx_request(u));
    if (stream != dma::kNoStream && host::dma_take(stream, byte)) return true;
  }
  if (u.output.empty()) return false;
  *byte = u.output.front();
  u.output.pop_front();
  if (u.output.empty()) tell(u, uart::EVENT_TX_EMPTY);
  return true;
}

// Does nothing while a frame is out, so every event that might let a byte go can call it without
// checking first.
void kick_tx(Unit& u) {
  if (u.tx_busy || !enabled(u)) return;
  if ((u.config.cr3 & uart::CR3_CTSE) != 0 && u.cts_high) return;  // the peer is not ready
  if (!next_tx_byte(u, &u.tx_byte)) return;
  u.tx_busy = true;
  u.tx_free_ns = frame_start(u.tx_free_ns) + frame_ns(u);
  u.tx_event = post_at_ns(u.tx_free_ns, tx_done, &u);
}

void receive_byte(Unit& u, uint8_t byte, bool parity_error);

void tx_done(void* p) {
  Unit& u = *static_cast<Unit*>(p);
  u.tx_event = sim::kNoEvent;
  // Cleared before kick_tx, which would otherwise refuse the next byte. EVENT_TX_END is told only
  // if no further frame started.
  u.tx_busy = false;
  if ((u.config.cr3 & uart::CR3_HDSEL) != 0) receive_byte(u, u.tx_byte, false);  // one wire: it hears itself
  if (u.endpoint != nullptr) u.endpoint->write(&u.tx_byte, 1);
  kick_tx(u);
  if (!u.tx_busy) tell(u, uart::EVENT_TX_END);
}

// Called when the DMA stream of the unit's transmit request starts, to wake a transmitter that had
// nothing to send.
void tx_dma_started(void* p) { kick_tx(*static_cast<Unit*>(p)); }

// ---------------------------------------------------------------------------------
// Receiver

void receive_byte(Unit& u, uint8_t byte, bool parity_error) {
  u.idle_flag = false;
  // A unit that is not receiving loses the byte, and the loss is counted as an overrun.
  if (!enabled(u) || (u.config.cr1 & uart::CR1_RE) == 0) {
    u.overruns++;
    return;
  }
  // The error is told before the byte is stored, and the byte is still delivered.
  if (parity_error && (u.config.cr1 & uart::CR1_PCE) != 0) {
    u.parity_errors++;
    tell(u, uart::EVENT_PARITY);
  }
  if ((u.config.cr3 & uart::CR3_DMAR) != 0) {
    const uint8_t stream = host::dma_stream_for(rx_request(u));
    // With DMA reception the queue is never used: a missing stream or one that takes no byte costs
    // the byte.
    if (stream == dma::kNoStream || !host::dma_put(stream, byte)) u.overruns++;
    return;
  }
  if ((u.config.cr1 & uart::CR1_RXNEIE) == 0 || u.input.size() >= uart::kQueueSize) {
    u.overruns++;
    return;
  }
  u.input.push_back(byte);
}

void line_idle(void* p) {
  Unit& u = *static_cast<Unit*>(p);
  u.idle_event = sim::kNoEvent;
  // A frame that has begun since means the line is not idle.
  if (u.rx_busy) return;
  u.idle_flag = true;
  if (enabled(u) && (u.config.cr1 & uart::CR1_IDLEIE) != 0) tell(u, uart::EVENT_IDLE);
}

void rx_done(void* p);
void hunt_start_bit(Unit& u);

// Reads the endpoint even when the unit is stopped; receive_byte then drops the byte as an
// overrun, so data does not wait for a later start.
void start_rx(Unit& u) {
  if (u.endpoint != nullptr && u.endpoint->line() != nullptr) {
    hunt_start_bit(u);
    return;
  }
  if (u.rx_busy || u.endpoint == nullptr) return;
  // The byte leaves the endpoint at the start of its frame and is delivered at the end.
  if (u.endpoint->read(&u.rx_byte, 1) != 1) return;
  u.rx_busy = true;
  u.rx_parity_error = u.parity_error_next;
  u.parity_error_next = false;
  if (u.idle_event != sim::kNoEvent) kernel::host::clock().events().cancel(u.idle_event);
  u.idle_event = sim::kNoEvent;
  u.rx_free_ns = frame_start(u.rx_free_ns) + frame_ns(u);
  u.rx_event = post_at_ns(u.rx_free_ns, rx_done, &u);
}

void rx_done(void* p) {
  Unit& u = *static_cast<Unit*>(p);
  u.rx_event = sim::kNoEvent;
  u.rx_busy = false;
  receive_byte(u, u.rx_byte, u.rx_parity_error);
  start_rx(u);
  // Idle is reported after one whole frame time of silence, counted from the end of the last
  // frame.
  if (!u.rx_busy) u.idle_event = post_at_ns(u.rx_free_ns + frame_ns(u), line_idle, &u);
}


// ---------------------------------------------------------------------------------
// Receiver on a line that an endpoint drives: from a falling edge (the start bit, the
// line idling high as no inverter is fitted) the unit samples the middle of each bit at
// its own speed: 8 data bits, the parity bit of a 9-bit word, the stop bit. A start bit
// that is high again at its middle was noise; a low stop bit is a framing error, whose
// byte is still received as the wire gave it.

uint32_t line_speed(const Unit& u) { return u.config.speed != 0 ? u.config.speed : kIdleSpeed; }

uint64_t sample_ns(const Unit& u, uint64_t start_ns, uint32_t bit) {
  // The middle of a bit lies 2 * bit + 1 half bits after the edge. At 115200 baud bit 0 is sampled
  // after 4340 ns and bit 9 after 82465. Counting from the edge each time keeps rounding from
  // adding up.
  return start_ns + (2 * uint64_t(bit) + 1) * 1000000000u / (2 * uint64_t(line_speed(u)));
}

// Bit 0 is the start bit, so the stop bit is number 9, or 10 with a ninth data bit.
uint32_t stop_bit_index(const Unit& u) { return (u.config.cr1 & uart::CR1_M) != 0 ? 10 : 9; }

void line_sampled(void* p);

void line_idle_due(void* p) {
  Unit& u = *static_cast<Unit*>(p);
  u.line_idle_event = sim::kNoEvent;
  // A start bit that still lies ahead does not count, so the pause before it is reported as idle.
  if (u.line_event != sim::kNoEvent && u.line_start_ns <= now_ns()) return;  // a frame is under way
  u.idle_flag = true;
  if (enabled(u) && (u.config.cr1 & uart::CR1_IDLEIE) != 0) tell(u, uart::EVENT_IDLE);
}

// The endpoint must have a line; callers check this. Only one frame is followed at a time, and a
// disabled unit does not look for one.
void hunt_start_bit(Unit& u) {
  if (u.line_event != sim::kNoEvent || !enabled(u)) return;
  sim::SerialLine* line = u.endpoint->line();
  const uint64_t from = u.line_from_ns > now_ns() ? u.line_from_ns : now_ns();
  const uint64_t start = line->next_falling_edge(from);
  // No event is left behind here, so the search resumes only when the endpoint signals input or
  // the unit is started or reconfigured.
  if (start == sim::kNeverNs) return;
  u.line_start_ns = start;
  // Posted for the middle of the stop bit, by when the levels of the whole frame can be looked up.
  u.line_event = post_at_ns(sample_ns(u, start, stop_bit_index(u)), line_sampled, &u);
}

void line_sampled(void* p) {
  Unit& u = *static_cast<Unit*>(p);
  u.line_event = sim::kNoEvent;
  sim::SerialLine* line = u.endpoint != nullptr ? u.endpoint->line() : nullptr;
  if (line == nullptr) return;  // detached meanwhile
  const uint64_t start = u.line_start_ns;
  if (line->level_at(sample_ns(u, start, 0))) {
    u.line_from_ns = sample_ns(u, start, 0);  // noise, not a start bit
    hunt_start_bit(u);
    return;
  }
  uint16_t word = 0;
  const uint32_t stop = stop_bit_index(u);
  for (uint32_t bit = 1; bit < stop; bit++) {
    // The lowest bit comes first on the wire, so bit 1 of the frame becomes bit 0 of the word.
    if (line->level_at(sample_ns(u, start, bit))) word = uint16_t(word | 1u << (bit - 1));
  }
  bool parity_error = false;
  if ((u.config.cr1 & uart::CR1_PCE) != 0) {
    bool odd = (u.config.cr1 & uart::CR1_PS) != 0;
    // Each turn clears the lowest set bit and flips `odd`. Under even parity 0x41 with parity bit
    // 0 flips twice and ends false, no error; under odd parity it starts true and ends true, an
    // error.
    for (uint16_t w = word; w != 0; w &= uint16_t(w - 1)) odd = !odd;
    parity_error = odd;
  }
  if (!line->level_at(sample_ns(u, start, stop))) u.framing_errors++;
  // The search resumes in the middle of the stop bit, so a start bit that follows directly is not
  // missed.
  u.line_from_ns = sample_ns(u, start, stop);
  // The cast drops the ninth bit. In an 8-bit word with parity, the parity bit stays in the byte
  // as bit 7.
  receive_byte(u, uint8_t(word), parity_error);
  if (u.line_idle_event != sim::kNoEvent) kernel::host::clock().events().cancel(u.line_idle_event);
  // Each frame replaces the idle event of the one before, so idle is told only after a frame time
  // without a new frame.
  u.line_idle_event = post_at_ns(u.line_from_ns + frame_ns(u), line_idle_due, &u);
  hunt_start_bit(u);
}


// What the unit's setting is on the wire, for an endpoint that wants to know.
void tell_line_setting(const Unit& u) {
  if (u.endpoint == nullptr || u.endpoint->line() == nullptr) return;
  sim::LineFormat f;
  f.baud = line_speed(u);
  f.parity = (u.config.cr1 & uart::CR1_PCE) == 0 ? sim::LineFormat::Parity::none
             : (u.config.cr1 & uart::CR1_PS) != 0 ? sim::LineFormat::Parity::odd
                                                  : sim::LineFormat::Parity::even;
  f.stop_bits = (u.config.cr2 & uart::CR2_STOP_MASK) == uart::CR2_STOP2 ? 2 : 1;
  u.endpoint->line()->board_setting(f);
}

void input_ready(void* p) { start_rx(*static_cast<Unit*>(p)); }

// Numbers the units and registers the DMA start callbacks. It runs once, so each callback is
// registered a single time.
void init_units() {
  static bool done = false;
  if (done) return;
  done = true;
  for (uint8_t n = 1; n <= uart::kUnitCount; n++) {
    units[n].number = n;
    const host::DmaRequest tx = tx_request(units[n]);
    if (tx != host::DmaRequest::none) host::dma_on_start(tx, tx_dma_started, &units[n]);
  }
}

}  // namespace

namespace uart {

void start(uint8_t number, const Config& config, LineEventHandler handler, void* arg) {
  init_units();
  Unit& u = unit_of(number);
  u.config = config;
  // The unit, both directions and the receive interrupt are switched on whatever the caller's
  // configuration says.
  u.config.cr1 |= CR1_UE | CR1_TE | CR1_RE | CR1_RXNEIE;
  u.handler = handler;
  u.handler_arg = arg;
  // The configuration and this flag must be set before kick_tx and start_rx, which read them.
  u.started = true;
  u.line_from_ns = now_ns();  // a frame already under way is heard from its next edge
  tell_line_setting(u);
  kick_tx(u);
  start_rx(u);
}

// Both queues are emptied without telling the handler. The endpoint, pins and error counts stay.
void stop(uint8_t number) {
  Unit& u = unit_of(number);
  u.started = false;
  u.config.cr1 &= ~CR1_UE;
  u.input.clear();
  u.output.clear();
  // The frames on the wire are lost.
  for (sim::EventId* id : {&u.tx_event, &u.rx_event, &u.idle_event, &u.line_event, &u.line_idle_event}) {
    if (*id != sim::kNoEvent) kernel::host::clock().events().cancel(*id);
    *id = sim::kNoEvent;
  }
  u.tx_busy = false;
  u.rx_busy = false;
}

bool started(uint8_t number) { return unit_of(number).started; }
Config running_config(uint8_t number) { return unit_of(number).config; }

// Replaces all three registers whole, the enable bit included; the speed stays. The transmitter is
// tried again because the new bits may release a byte that was held back.
void write_control(uint8_t number, uint32_t cr1, uint32_t cr2, uint32_t cr3) {
  Unit& u = unit_of(number);
  u.config.cr1 = cr1;
  u.config.cr2 = cr2;
  u.config.cr3 = cr3;
  tell_line_setting(u);
  kick_tx(u);
  if (u.endpoint != nullptr && u.endpoint->line() != nullptr) hunt_start_bit(u);
}

// Does not wait: returns what is queued, which may be nothing.
size_t read(uint8_t number, uint8_t* data, size_t n) {
  Unit& u = unit_of(number);
  size_t count = 0;
  while (count < n && !u.input.empty()) {
    data[count++] = u.input.front();
    u.input.pop_front();
  }
  return count;
}

// Takes bytes until the queue holds kQueueSize and returns how many fitted, so the caller must
// offer the rest again. A stopped unit takes none.
size_t write(uint8_t number, const uint8_t* data, size_t n) {
  Unit& u = unit_of(number);
  if (!u.started) return 0;
  size_t count = 0;
  while (count < n && u.output.size() < kQueueSize) u.output.push_back(data[count++]);
  kick_tx(u);
  return count;
}

size_t output_pending(uint8_t number) { return unit_of(number).output.size(); }

void clear_idle(uint8_t number) { unit_of(number).idle_flag = false; }

void set_pin(uint8_t number, Pin pin, PinMode mode, Pull pull) {
  host::UartPinState& p = unit_of(number).pins[static_cast<int>(pin)];
  p.mode = mode;
  p.pull = pull;
}

void write_pin(uint8_t number, Pin pin, bool high) {
  host::UartPinState& p = unit_of(number).pins[static_cast<int>(pin)];
  // Writing a pin that is not an output has no effect and is not remembered for a later mode
  // change.
  if (p.mode == PinMode::output) p.level = high;
}

bool read_pin(uint8_t number, Pin pin) {
  Unit& u = unit_of(number);
  // CTS is driven by the peer through uart_set_cts, so it does not come from the pin table.
  if (pin == Pin::cts) return u.cts_high;
  return u.pins[static_cast<int>(pin)].level;
}

}  // namespace uart

namespace host {

uint64_t uart_frame_ns(const uart::Config& c) {
  // Start bit, 8 data bits, an optional ninth, then the stop bits. A 9-bit word with two stop bits
  // is 12 bits, 1250000 ns at 9600 baud.
  const uint32_t bits = 1 + 8 + ((c.cr1 & uart::CR1_M) != 0 ? 1 : 0) +
                        ((c.cr2 & uart::CR2_STOP_MASK) == uart::CR2_STOP2 ? 2 : 1);
  return c.speed == 0 ? 0 : uint64_t{bits} * 1000000000u / c.speed;
}

void uart_attach(uint8_t number, sim::Endpoint* endpoint) {
  init_units();
  Unit& u = unit_of(number);
  // The old endpoint is unhooked first, so that it no longer signals input to this unit. A null
  // `endpoint` just detaches.
  if (u.endpoint != nullptr) u.endpoint->attach(nullptr, nullptr);
  u.endpoint = endpoint;
  if (endpoint != nullptr) endpoint->attach(input_ready, &u);
}

void uart_set_cts(uint8_t number, bool high) {
  Unit& u = unit_of(number);
  u.cts_high = high;
  // Lowering CTS releases a waiting byte at once. Raising it lets the frame under way finish and
  // holds back the next.
  if (!high) kick_tx(u);
}

void uart_inject_parity_error(uint8_t number) { unit_of(number).parity_error_next = true; }

UartPinState uart_pin(uint8_t number, uart::Pin pin) { return unit_of(number).pins[static_cast<int>(pin)]; }

uint32_t uart_overruns(uint8_t number) { return unit_of(number).overruns; }
uint32_t uart_framing_errors(uint8_t number) { return unit_of(number).framing_errors; }
uint32_t uart_parity_errors(uint8_t number) { return unit_of(number).parity_errors; }

void uart_reset() {
  init_units();
  for (uint8_t n = 1; n <= uart::kUnitCount; n++) {
    Unit& u = units[n];
    if (u.endpoint != nullptr) u.endpoint->attach(nullptr, nullptr);
    u = Unit{};  // the events of the previous run went with its clock
    // Unit{} sets the number to 0, and without it the DMA requests would not be found. The unit
    // keeps its address, so the DMA callbacks registered once still point to it.
    u.number = n;
  }
}

}  // namespace host

}  // namespace mcu
