/*
 * Measures speed from pulse intervals gathered in interrupt context. The handler adds to a sum and
 * a count; the update takes and clears both, and turns their mean into a speed, a quality and a
 * reading time. The two sides share those counters, so the update touches them with interrupts
 * masked.
 */
#include "sensors/rpm/rpm_pin.h"

#include <math.h>

#include "board/hal/gcs_text.h"
#include "board/hal/gpio.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "core/math/math_util.h"

namespace {

// Intervals outside these are noise or a stopped rotor.
constexpr uint32_t MIN_INTERVAL_US = 100;
constexpr uint32_t MAX_INTERVAL_US = 1000000;
constexpr uint32_t READING_TIMEOUT_MS = 1000;

}  // namespace

NV_RPM_Pin::NV_RPM_Pin(NV_RPM &rpm, uint8_t instance) : NV_RPM_Backend(rpm, instance) {}

void NV_RPM_Pin::irq_handler(uint8_t, bool, uint32_t timestamp_us)
{
    const uint32_t dt = timestamp_us - last_pulse_us;
    // Moves on even when the interval is rejected, so the next one is measured from this edge.
    last_pulse_us = timestamp_us;
    if (dt > MIN_INTERVAL_US && dt < MAX_INTERVAL_US) {
        dt_sum = dt_sum + dt;
        dt_count = dt_count + 1;
    }
}

// A new RPMn_PIN takes effect at the next update: the old pin's interrupt goes, the new
// one's comes.
void NV_RPM_Pin::follow_pin()
{
    const int8_t pin = _params.pin.get();
    if (pin == last_pin) {
        return;
    }
    if (interrupt_attached) {
        hal.gpio->detach_interrupt(uint8_t(last_pin));
        interrupt_attached = false;
    }
    // Clears what the old pin gathered, so its intervals don't enter the new pin's mean.
    void *irq_state = hal.scheduler->disable_interrupts_save();
    dt_count = 0;
    dt_sum = 0;
    hal.scheduler->restore_interrupts(irq_state);
    // Stored before the attach is tried: a failure warns once and is not retried until the
    // parameter changes.
    last_pin = pin;
    if (pin <= 0) {
        return;
    }
    hal.gpio->pinMode(uint8_t(pin), 0);
    interrupt_attached = hal.gpio->attach_interrupt(
        uint8_t(pin), NV_HAL::GPIO::irq_handler_fn_t::bind<NV_RPM_Pin, &NV_RPM_Pin::irq_handler>(this),
        NV_HAL::GPIO::INTERRUPT_RISING);
    if (!interrupt_attached) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_WARNING, "RPM: Failed to attach to pin %d", int(pin));
    }
}

void NV_RPM_Pin::update()
{
    follow_pin();
    const uint32_t now = NV_HAL::millis();
    if (dt_count > 0) {
        // Sum and count must be taken as a pair; a pulse between the reads would skew the mean.
        void *irq_state = hal.scheduler->disable_interrupts_save();
        const uint32_t sum = dt_sum;
        const uint32_t count = dt_count;
        dt_sum = 0;
        dt_count = 0;
        hal.scheduler->restore_interrupts(irq_state);

        // Two intervals summing to 20000 us average 10000 us, so 100 pulses a second, 6000 RPM at
        // scaling 1.
        const float rpm = 1.0e6f / (float(sum) / float(count)) * _params.scaling.get() * 60.0f;
        // Read before the new sample enters, so the sample is judged against the earlier ones.
        const float filter_value = signal_quality_filter.get();
        _state.rate_rpm = signal_quality_filter.apply(rpm);
        const float maximum = _params.maximum.get();
        float quality = 0.0f;
        if ((maximum <= 0.0f || rpm <= maximum) && rpm >= _params.minimum.get()) {
            if (!is_zero(filter_value)) {
                const float deviation = constrain_float(fabsf(rpm - filter_value) / filter_value, 0.0f, 1.0f);
                quality = (1.0f - deviation) * (1.0f - deviation);
            }
            _state.last_reading_ms = now;
        }
        // Moves a tenth of the way per update with pulses: from 0, perfect samples pass 0.5 at the
        // seventh.
        _state.signal_quality = 0.1f * quality + 0.9f * _state.signal_quality;
    }
    // The time advances only for speeds within the limits, so a steady out-of-range signal also
    // times out to zero.
    if (now - _state.last_reading_ms > READING_TIMEOUT_MS) {
        _state.signal_quality = 0.0f;
        _state.rate_rpm = 0.0f;
    }
}
