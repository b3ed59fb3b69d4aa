/*
 * Turns the edges of an input signal into pairs of high and low times. The timer latches both
 * edges in hardware, and one interrupt per rising edge queues the two captured counter values. The
 * reader later subtracts neighbouring captures, carrying the last rising edge from one call to the
 * next, so records must be read in order and by one reader.
 */
#include "board/chibios/soft_sig_reader_int.h"

#include "platform/mcu/capture.h"

namespace ChibiOS {

namespace {

constexpr uint8_t NO_PAIR = 0xFF;

// Channels 1-2 and 3-4 share their inputs.
uint8_t pair_channel(uint8_t channel)
{
    switch (channel) {
    case 0:
        return 1;
    case 1:
        return 0;
    case 2:
        return 3;
    case 3:
        return 2;
    default:
        return NO_PAIR;
    }
}

}  // namespace

SoftSigReaderInt::SoftSigReaderInt() : sigbuf(QUEUE_RECORDS) {}

bool SoftSigReaderInt::init(uint8_t timer_number, uint8_t timer_channel)
{
    const uint8_t aux = pair_channel(timer_channel);
    if (aux == NO_PAIR) {
        return false;
    }
    timer = timer_number;
    channel = timer_channel;
    aux_channel = aux;
    mcu::CaptureConfig config{};
    config.frequency_hz = COUNTER_HZ;
    config.channels[channel] = {mcu::CaptureEdge::falling, nullptr};
    // Only the rising edge interrupts: by then the falling capture before it is already latched,
    // so one interrupt collects both.
    config.channels[aux_channel] = {mcu::CaptureEdge::rising, _irq_handler};
    config.arg = this;
    if (!mcu::capture_start(timer, config)) {
        return false;
    }
    mcu::timer_set_input_filter(timer, channel, INPUT_FILTER);
    mcu::timer_set_channel_input(timer, aux_channel, mcu::TIMER_INPUT_PAIR);
    mcu::capture_enable(timer);
    return true;
}

void SoftSigReaderInt::disable()
{
    mcu::capture_stop(timer);
}

// A rising edge, in interrupt context: two register reads and one record. Missed
// edges add a zero-width record, on which every decoder drops its partial frame.
void SoftSigReaderInt::_irq_handler(void *self, uint8_t)
{
    SoftSigReaderInt &r = *static_cast<SoftSigReaderInt *>(self);
    const pulse_t pulse{mcu::capture_value(r.timer, r.channel), mcu::capture_value(r.timer, r.aux_channel)};
    r.sigbuf.push(pulse);
    if (mcu::capture_missed(r.timer, r.channel) || mcu::capture_missed(r.timer, r.aux_channel)) {
        r.sigbuf.push(pulse_t{0, 0});
        mcu::capture_clear_missed(r.timer, r.channel);
        mcu::capture_clear_missed(r.timer, r.aux_channel);
    }
}

bool SoftSigReaderInt::read(uint32_t &widths0, uint32_t &widths1)
{
    // One record stays queued until another follows it.
    if (sigbuf.available() < 2) {
        return false;
    }
    pulse_t pulse;
    if (!sigbuf.pop(pulse)) {
        return false;
    }
    // The 16-bit cast undoes counter wrap: with last_value 65000, w0 464 and w1 764, the high time
    // is 1000 us and the low time 300 us. Times of 65536 us or more come out modulo 65536.
    widths0 = uint16_t(pulse.w0 - last_value);
    widths1 = uint16_t(pulse.w1 - pulse.w0);
    last_value = pulse.w1;
    return true;
}

}  // namespace ChibiOS
