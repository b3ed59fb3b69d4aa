// The host's ADC1 on the simulated clock.
#include "platform/mcu/adc.h"

#include "platform/kernel/host/simulation.h"
#include "platform/mcu/host/adc_model.h"
#include "platform/mcu/host/gpio_model.h"

namespace mcu {

namespace {

constexpr uint16_t kSampleTimes[] = {3, 15, 28, 56, 84, 112, 144, 480};

struct Converter {
    bool powered = false;
    bool converting = false;
    // Set by adc_hold: no completion is scheduled, while converting stays as it was so that a
    // release can resume.
    bool held = false;
    AdcGroup group{};
    uint16_t *buffer = nullptr;
    size_t depth = 0;
    uint64_t cycles_done = 0;      // converter cycles since the conversion started
    uint64_t started_us = 0;
    sim::EventId next = sim::kNoEvent;
    uint32_t completed = 0;
};

Converter adc;

bool valid_sample_time(uint16_t cycles)
{
    for (uint16_t t : kSampleTimes) {
        if (t == cycles) {
            return true;
        }
    }
    return false;
}

// Rounds to the nearest count and clamps: 1.65 V gives 2048, while 3.3 V would give 4096 and is
// cut to 4095.
uint16_t counts(float volts)
{
    if (volts <= 0.0f) {
        return 0;
    }
    const float c = volts * float(kAdcMaxCount + 1) / kAdcReferenceVolts + 0.5f;
    return c >= float(kAdcMaxCount) ? kAdcMaxCount : uint16_t(c);
}

uint64_t buffer_cycles()
{
    return uint64_t(adc.depth) * adc.group.length * (adc.group.sample_cycles + kAdcConversionCycles);
}

void buffer_done(void *);

// The next completion falls where the converter's cycle count says, so fractional
// microseconds do not accumulate into drift.
void schedule_next()
{
    adc.cycles_done += buffer_cycles();
    // Computed from the start rather than the last completion: 768 cycles per buffer fall due at
    // 36, 73 and 109 us, not 36, 72 and 108.
    const uint64_t due = adc.started_us + adc.cycles_done * 1000000u / kAdcClockHz;
    const uint64_t now = kernel::host::clock().now();
    adc.next = kernel::host::clock().post_in(due > now ? due - now : 0, buffer_done, nullptr);
}

void buffer_done(void *)
{
    // This event has fired, so its id must be forgotten before a stop or hold could try to cancel
    // it.
    adc.next = sim::kNoEvent;
    if (!adc.converting || adc.held) {
        return;
    }
    for (size_t round = 0; round < adc.depth; round++) {
        for (uint8_t i = 0; i < adc.group.length; i++) {
            // Every round reads the pin voltage at completion time, so all samples of one channel
            // in a buffer reflect the same moment.
            adc.buffer[round * adc.group.length + i] = counts(host::pin_voltage(adc_channel_line(adc.group.sequence[i])));
        }
    }
    adc.completed++;
    // Scheduled before the callback runs, so that a callback calling adc_stop_conversion finds the
    // next event and cancels it.
    schedule_next();
    if (adc.group.callback != nullptr) {
        adc.group.callback(adc.buffer, adc.depth, adc.group.arg);
    }
}

void restart_clock()
{
    adc.started_us = kernel::host::clock().now();
    adc.cycles_done = 0;
    schedule_next();
}

}  // namespace

void adc_start()
{
    adc.powered = true;
}

bool adc_start_conversion(const AdcGroup &group, uint16_t *buffer, size_t depth)
{
    // Everything is checked before any state changes, so a refused call leaves a running
    // conversion undisturbed.
    if (!adc.powered || adc.converting || buffer == nullptr || depth == 0 || group.length == 0 ||
        group.length > kAdcMaxSequence || !valid_sample_time(group.sample_cycles)) {
        return false;
    }
    for (uint8_t i = 0; i < group.length; i++) {
        if (group.sequence[i] >= kAdcChannels) {
            return false;
        }
    }
    adc.group = group;
    // The group is copied but the buffer is only pointed to; it must stay alive until the
    // conversion stops.
    adc.buffer = buffer;
    adc.depth = depth;
    adc.converting = true;
    // Under a hold the start still succeeds; the clock begins when the hold is released.
    if (!adc.held) {
        restart_clock();
    }
    return true;
}

void adc_stop_conversion()
{
    adc.converting = false;
    if (adc.next != sim::kNoEvent) {
        kernel::host::clock().events().cancel(adc.next);
        adc.next = sim::kNoEvent;
    }
}

namespace host {

void adc_power_on()
{
    adc = Converter{};
}

void adc_hold(bool held)
{
    // Without this return, a repeated release would post a second completion event beside the
    // pending one.
    if (held == adc.held) {
        return;
    }
    adc.held = held;
    if (held && adc.next != sim::kNoEvent) {
        kernel::host::clock().events().cancel(adc.next);
        adc.next = sim::kNoEvent;
    }
    if (!held && adc.converting) {
        // Timing starts afresh with a full buffer period; progress made before the hold is
        // discarded.
        restart_clock();
    }
}

// The count runs on across stops and new starts; adc_power_on sets it back to zero.
uint32_t adc_buffers_completed()
{
    return adc.completed;
}

}  // namespace host

}  // namespace mcu
