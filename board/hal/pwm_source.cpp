/*
 * Measures pulse widths on a GPIO pin: set_pin attaches an interrupt on both edges, the handler
 * times each high pulse, and two readers fetch the latest or average width. The readers clear only
 * their own figures, so using one does not disturb the other.
 */
#include "board/hal/gcs_text.h"
#include "board/hal/gpio.h"
#include "board/hal/hal.h"
#include "platform/kernel/kernel.h"

namespace NV_HAL {

PWMSource::~PWMSource()
{
    if (_interrupt_attached) {
        hal.gpio->detach_interrupt(uint8_t(_pin));
    }
}

bool PWMSource::set_pin(int16_t new_pin, const char *subsystem)
{
    // Repeating the same pin does not try to attach again.
    if (new_pin == _pin) {
        return interrupt_attached();
    }
    if (_interrupt_attached) {
        if (!hal.gpio->detach_interrupt(uint8_t(_pin))) {
            gcs_send_text(SEVERITY_WARNING, "%s: Failed to detach interrupt from %d", subsystem, _pin);
        }
        _interrupt_attached = false;
    }
    _pin = new_pin;
    if (_pin < 1) {
        return false;
    }
    hal.gpio->pinMode(uint8_t(_pin), 0);
    const auto handler = GPIO::irq_handler_fn_t::bind<PWMSource, &PWMSource::irq_handler>(this);
    if (!hal.gpio->attach_interrupt(uint8_t(_pin), handler, GPIO::INTERRUPT_BOTH)) {
        gcs_send_text(SEVERITY_WARNING, "%s: Failed to attach interrupt to %d", subsystem, _pin);
        return false;
    }
    _interrupt_attached = true;
    return true;
}

void PWMSource::irq_handler(uint8_t, bool pin_state, uint32_t timestamp)
{
    if (pin_state) {
        _pulse_start_us = timestamp;
        return;
    }
    // Zero means no rising edge is pending, so a falling edge seen first is ignored.
    if (_pulse_start_us == 0) {
        return;
    }
    _irq_value_us = uint16_t(timestamp - _pulse_start_us);
    _irq_value_us_sum += _irq_value_us;
    _irq_value_us_count++;
    _pulse_start_us = 0;
}

uint16_t PWMSource::get_pwm_us()
{
    // The lock makes reading and clearing one step against the interrupt; 0 means no new pulse
    // since the last call.
    kernel::SysLock lock;
    const uint16_t value = _irq_value_us;
    _irq_value_us = 0;
    return value;
}

uint16_t PWMSource::get_pwm_avg_us()
{
    kernel::SysLock lock;
    const uint16_t average = _irq_value_us_count == 0 ? 0 : uint16_t(_irq_value_us_sum / _irq_value_us_count);
    _irq_value_us_sum = 0;
    _irq_value_us_count = 0;
    return average;
}

}  // namespace NV_HAL
