#pragma once

#include <cstddef>
#include <cstdint>

#include "board/hal/bound_function.h"

namespace NV_HAL {

// One processor line as an object: drivers that own a pin keep one of these.
class DigitalSource {
public:
    virtual void mode(uint8_t output) = 0;
    virtual uint8_t read() = 0;
    virtual void write(uint8_t value) = 0;
    virtual void toggle() = 0;
    virtual ~DigitalSource() = default;
};

// The board's user-visible pins, known by small numbers.
class GPIO {
public:
    enum INTERRUPT_TRIGGER_TYPE : uint8_t {
        INTERRUPT_NONE = 0,
        INTERRUPT_FALLING = 1,
        INTERRUPT_RISING = 2,
        INTERRUPT_BOTH = 3,
    };

    // An edge handler, called in interrupt context with (pin, level, time in us from
    // NV_HAL::micros).
    using irq_handler_fn_t = BoundFunction<void(uint8_t, bool, uint32_t)>;
    // A plain edge handler without arguments.
    using irq_handler_plain_t = void (*)();

    virtual void init() = 0;
    virtual void pinMode(uint8_t pin, uint8_t output) = 0;
    virtual void pinMode(uint8_t pin, uint8_t output, uint8_t alternate) = 0;
    virtual uint8_t read(uint8_t pin) = 0;
    virtual void write(uint8_t pin, uint8_t value) = 0;
    virtual void toggle(uint8_t pin) = 0;
    virtual bool valid_pin(uint8_t pin) const = 0;
    // The output channel (0-based) a pin belongs to; false when it has none.
    virtual bool pin_to_servo_channel(uint8_t pin, uint8_t &servo_ch) const = 0;
    // The line's whole mode word.
    virtual bool get_mode(uint8_t pin, uint32_t &mode) = 0;
    virtual void set_mode(uint8_t pin, uint32_t mode) = 0;
    // A new object for the pin's line; null for an unknown pin.
    virtual DigitalSource *channel(uint16_t pin) = 0;
    virtual bool attach_interrupt(uint8_t pin, irq_handler_fn_t fn, INTERRUPT_TRIGGER_TYPE mode) = 0;
    virtual bool attach_interrupt(uint8_t pin, irq_handler_plain_t fn, INTERRUPT_TRIGGER_TYPE mode) = 0;
    // Waits up to `timeout_us` for an edge of the pin; true when it came.
    virtual bool wait_pin(uint8_t pin, INTERRUPT_TRIGGER_TYPE mode, uint32_t timeout_us) = 0;
    // Whether the USB device has been seen active.
    virtual bool usb_connected() = 0;
    // The interrupt-flood guard: every 100 ms from the monitor thread.
    virtual void timer_tick() = 0;
    // False, with a text in `buffer`, while a pin is disabled by the flood guard.
    virtual bool arming_checks(size_t buflen, char *buffer) const = 0;

    // True when `pin` is a usable GPIO. Otherwise writes why into `buffer`, as
    // "<name>=<pin>, set SERVOn_FUNCTION=-1" for an output's pin or "<name>=<pin> invalid".
    bool check_pin_usable(int16_t pin, const char *name, char *buffer, size_t buflen) const;

    // Detaching is attaching nothing.
    bool detach_interrupt(uint8_t pin)
    {
        if (attach_interrupt(pin, irq_handler_fn_t(), INTERRUPT_NONE)) {
            return true;
        }
        return attach_interrupt(pin, irq_handler_plain_t(nullptr), INTERRUPT_NONE);
    }

protected:
    ~GPIO() = default;
};

// Measures the pulse widths on one pin: the width of the last high pulse and the
// average since the previous average.
class PWMSource {
public:
    PWMSource() = default;
    ~PWMSource();
    PWMSource(const PWMSource &) = delete;
    PWMSource &operator=(const PWMSource &) = delete;

    // Measures on `pin` (below 1: nothing, false); `subsystem` names the user in the
    // texts sent when the pin's interrupt cannot be changed.
    bool set_pin(int16_t pin, const char *subsystem);
    int16_t pin() const { return _pin; }

    // The last width in us, cleared by reading; 0 when no new pulse came.
    uint16_t get_pwm_us();
    // The mean width since the previous call; 0 when no pulse came.
    uint16_t get_pwm_avg_us();

private:
    void irq_handler(uint8_t pin, bool pin_state, uint32_t timestamp);
    bool interrupt_attached() const { return _interrupt_attached; }

    uint16_t _irq_value_us = 0;
    uint32_t _pulse_start_us = 0;
    int16_t _pin = -1;
    bool _interrupt_attached = false;
    uint32_t _irq_value_us_sum = 0;
    uint32_t _irq_value_us_count = 0;
};

}  // namespace NV_HAL
