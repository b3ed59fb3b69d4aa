// The host's capture timers, fed by pad edges on the simulated clock.
#include "platform/mcu/capture.h"

#include "platform/kernel/host/simulation.h"
#include "platform/mcu/gpio.h"
#include "platform/mcu/host/capture_model.h"
#include "platform/mcu/host/gpio_model.h"

namespace mcu {

namespace {

// Capture frequencies have to divide this clock exactly, by at most 65536. 1 MHz divides by 84 and
// is accepted; 1 kHz would need 84000 and is refused.
constexpr uint32_t kTimerClockHz = 84000000;
constexpr uint8_t kFirstTimer = 3;
constexpr uint8_t kTimerCount = 3;  // TIM3, TIM4, TIM5
constexpr uint8_t kCaptureAlternate = 2;

// Several pads may carry the same channel. The table does not choose between them: whichever is in
// the capture alternate function when its level changes feeds the timer.
struct InputPad {
    uint8_t timer;
    uint8_t channel;
    Line line;
};

constexpr InputPad kInputPads[] = {
    {3, 0, line(PORT_A, 6)}, {3, 0, line(PORT_B, 4)}, {3, 0, line(PORT_C, 6)},
    {3, 1, line(PORT_A, 7)}, {3, 1, line(PORT_B, 5)}, {3, 1, line(PORT_C, 7)},
    {3, 2, line(PORT_B, 0)}, {3, 2, line(PORT_C, 8)},
    {3, 3, line(PORT_B, 1)}, {3, 3, line(PORT_C, 9)},
    {4, 0, line(PORT_B, 6)}, {4, 1, line(PORT_B, 7)}, {4, 2, line(PORT_B, 8)}, {4, 3, line(PORT_B, 9)},
    {5, 0, line(PORT_A, 0)}, {5, 1, line(PORT_A, 1)}, {5, 2, line(PORT_A, 2)}, {5, 3, line(PORT_A, 3)},
};

// captured means latched and not yet read; missed means another edge was latched before that read.
// value holds the latest latch, so the older one is lost.
struct Channel {
    CaptureEdge edge = CaptureEdge::off;
    CaptureCallback callback = nullptr;
    bool enabled = false;
    uint8_t input = TIMER_INPUT_OWN;
    uint8_t filter = 0;
    uint16_t value = 0;
    bool captured = false;
    bool missed = false;
};

struct TimerState {
    bool configured = false;
    bool counting = false;
    uint32_t frequency_hz = 0;
    uint64_t enabled_at_us = 0;
    uint32_t interrupt_delay_us = 0;
    void *arg = nullptr;
    Channel channels[kTimerChannels];
};

struct Timers {
    TimerState timers[kTimerCount];
    bool listening = false;
};

Timers model;

TimerState *timer_of(uint8_t timer)
{
    if (timer < kFirstTimer || timer >= kFirstTimer + kTimerCount) {
        return nullptr;
    }
    return &model.timers[timer - kFirstTimer];
}

Channel *channel_of(uint8_t timer, uint8_t channel)
{
    TimerState *t = timer_of(timer);
    return t == nullptr || channel >= kTimerChannels ? nullptr : &t->channels[channel];
}

// Flipping the lowest bit swaps channels 0 and 1, and 2 and 3.
uint8_t pair_of(uint8_t channel)
{
    return uint8_t(channel ^ 1u);
}

// The count is derived from elapsed time, with no ticking event, and the cast gives the 16-bit
// wrap. At 1 MHz, 70000 us after the enable, it reads 70000 - 65536 = 4464. Multiplying before
// dividing keeps fractions of a count from being lost.
uint16_t counter(const TimerState &t)
{
    const uint64_t elapsed = kernel::host::clock().now() - t.enabled_at_us;
    return uint16_t(elapsed * t.frequency_hz / 1000000u);
}

struct LateInterrupt {
    uint8_t timer;
    uint8_t channel;
};

// The state is checked again here because a delayed interrupt may arrive after the timer was
// stopped; its callback must not run then.
void run_interrupt(uint8_t timer, uint8_t channel)
{
    TimerState *t = timer_of(timer);
    const Channel &ch = t->channels[channel];
    if (t->counting && ch.enabled && ch.callback != nullptr) {
        ch.callback(t->arg, channel);
    }
}

void run_late_interrupt(void *arg)
{
    LateInterrupt *late = static_cast<LateInterrupt *>(arg);
    run_interrupt(late->timer, late->channel);
    delete late;
}

// The value is latched before the callback runs, so the callback can read it with capture_value.
// With a delay of 100 us, matching edges at 0 and 50 us both latch before the first callback: the
// second sets missed and replaces the value.
void capture(uint8_t timer, TimerState &t, uint8_t index)
{
    Channel &ch = t.channels[index];
    if (ch.captured) {
        ch.missed = true;
    }
    ch.value = counter(t);
    ch.captured = true;
    if (ch.callback == nullptr) {
        return;
    }
    if (t.interrupt_delay_us == 0) {
        run_interrupt(timer, index);
    } else {
        // The event owns this object, and run_late_interrupt deletes it after use.
        kernel::host::clock().post_in(t.interrupt_delay_us, run_late_interrupt, new LateInterrupt{timer, index});
    }
}

// An edge on timer input `source` (0-3) reaches every channel listening to it.
void input_edge(uint8_t timer, uint8_t source, uint8_t level)
{
    TimerState &t = *timer_of(timer);
    if (!t.counting) {
        return;
    }
    const CaptureEdge edge = level != 0 ? CaptureEdge::rising : CaptureEdge::falling;
    for (uint8_t i = 0; i < kTimerChannels; i++) {
        const Channel &ch = t.channels[i];
        // Two channels of a pair can listen to one pad, for instance one latching the rising and
        // the other the falling edge to time a pulse.
        const uint8_t listens_to = ch.input == TIMER_INPUT_PAIR ? pair_of(i) : i;
        // enabled is tested for each channel in turn, so a callback that stops the timer also
        // keeps the same edge from the channels after it.
        if (ch.enabled && ch.edge == edge && listens_to == source) {
            capture(timer, t, i);
        }
    }
}

void pad_changed(Line l, uint8_t level, void *)
{
    // The pad's mode is read at each edge, so a pad switched to or from the alternate function
    // takes effect without restarting the timer.
    const uint32_t mode = line_read_mode(l);
    if ((mode & MODE_MASK) != MODE_ALTERNATE || (mode & MODE_AF_MASK) >> MODE_AF_SHIFT != kCaptureAlternate) {
        return;
    }
    for (const InputPad &pad : kInputPads) {
        if (pad.line == l) {
            input_edge(pad.timer, pad.channel, level);
        }
    }
}

}  // namespace

// Leaves the timer configured but not counting; capture_enable starts it. A refused configuration
// changes nothing. The whole timer state is cleared, so input selection and filters have to be set
// after this call, while the interrupt delay is carried over because it belongs to the simulation
// and not to the timer.
bool capture_start(uint8_t timer, const CaptureConfig &config)
{
    TimerState *t = timer_of(timer);
    if (t == nullptr || config.frequency_hz == 0 || kTimerClockHz % config.frequency_hz != 0 ||
        kTimerClockHz / config.frequency_hz > 65536u) {
        return false;
    }
    if (!model.listening) {
        model.listening = host::add_level_listener(pad_changed, nullptr);
    }
    const uint32_t delay = t->interrupt_delay_us;
    *t = TimerState{};
    t->interrupt_delay_us = delay;
    t->configured = true;
    t->frequency_hz = config.frequency_hz;
    t->arg = config.arg;
    for (uint8_t i = 0; i < kTimerChannels; i++) {
        Channel &ch = t->channels[i];
        ch.edge = config.channels[i].edge;
        ch.callback = config.channels[i].callback;
        ch.enabled = ch.edge != CaptureEdge::off;
    }
    return true;
}

void capture_enable(uint8_t timer)
{
    TimerState *t = timer_of(timer);
    // A second call while counting is ignored, since it would move the counter's zero point under
    // captures already taken.
    if (t == nullptr || !t->configured || t->counting) {
        return;
    }
    t->counting = true;
    t->enabled_at_us = kernel::host::clock().now();
}

// Latched values and missed flags survive and can still be read. Counting again needs a new
// capture_start, because configured is cleared.
void capture_stop(uint8_t timer)
{
    TimerState *t = timer_of(timer);
    if (t != nullptr) {
        t->counting = false;
        t->configured = false;
        for (Channel &ch : t->channels) {
            ch.enabled = false;
        }
    }
}

uint16_t capture_value(uint8_t timer, uint8_t channel)
{
    Channel *ch = channel_of(timer, channel);
    if (ch == nullptr) {
        return 0;
    }
    // Reading is what acknowledges a capture: without it the next matching edge counts as missed.
    ch->captured = false;
    return ch->value;
}

bool capture_missed(uint8_t timer, uint8_t channel)
{
    const Channel *ch = channel_of(timer, channel);
    return ch != nullptr && ch->missed;
}

void capture_clear_missed(uint8_t timer, uint8_t channel)
{
    Channel *ch = channel_of(timer, channel);
    if (ch != nullptr) {
        ch->missed = false;
    }
}

void timer_set_input_filter(uint8_t timer, uint8_t channel, uint8_t filter)
{
    Channel *ch = channel_of(timer, channel);
    if (ch != nullptr) {
        // The setting is only recorded for capture_filter; edges reach the channel whatever its
        // value.
        ch->filter = uint8_t((ch->filter | filter) & 15u);
    }
}

void timer_set_channel_input(uint8_t timer, uint8_t channel, uint8_t source)
{
    Channel *ch = channel_of(timer, channel);
    if (ch == nullptr) {
        return;
    }
    // On the chip the input selection can only be written while the channel is off, hence the
    // order. The channel ends up enabled whatever it was before.
    ch->enabled = false;
    ch->input = source;
    ch->enabled = true;
}

namespace host {

void capture_power_on()
{
    // Clearing the model also clears listening, so the listener has to go first; the next
    // capture_start then registers it afresh.
    remove_level_listener(pad_changed, nullptr);
    model = Timers{};
}

void capture_delay_interrupts(uint8_t timer, uint32_t delay_us)
{
    TimerState *t = timer_of(timer);
    if (t != nullptr) {
        t->interrupt_delay_us = delay_us;
    }
}

uint8_t capture_filter(uint8_t timer, uint8_t channel)
{
    const Channel *ch = channel_of(timer, channel);
    return ch == nullptr ? 0 : ch->filter;
}

bool capture_running(uint8_t timer)
{
    const TimerState *t = timer_of(timer);
    return t != nullptr && t->counting;
}

}  // namespace host

}  // namespace mcu
