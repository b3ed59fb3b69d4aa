#pragma once

#include <cstdint>

#include "platform/mcu/timer.h"

namespace ChibiOS {

// What the output driver needs from the rest of the board (scheduler, utilities) and
// from the libraries above it (servo functions, board configuration, ground-station
// text, the buzzer). The board hands its implementation to the driver's constructor;
// the library-side answers default to "nothing configured" until those libraries
// supply them.
class RCOutputLinks {
public:
    using Callback = void (*)(void *arg);

    virtual bool system_initialized() = 0;
    virtual bool in_main_thread() = 0;
    // Calls `fn(arg)` at 1 kHz from the timer thread.
    virtual void register_timer_process(Callback fn, void *arg) = 0;
    // A thread of the LED priority class running `fn(arg)`.
    virtual bool create_led_thread(Callback fn, void *arg, const char *name, uint32_t stack_size) = 0;
    virtual bool soft_armed() = 0;
    virtual bool was_watchdog_reset() = 0;
    // Keeps the safety state in the persistent diagnostic record.
    virtual void store_safety_state(uint8_t state) = 0;

    // The servo library: whether an output is used as a GPIO, and its SERVOn_FUNCTION.
    virtual bool output_is_gpio(uint8_t chan) { (void)chan; return false; }
    virtual uint16_t output_function(uint8_t chan) { (void)chan; return 0; }
    // The board configuration: BRD_SAFETY_MASK, and whether a press held for
    // `press_count` tenths of a second toggles the safety state.
    virtual uint32_t safety_mask() { return 0; }
    virtual bool safety_button_handle_pressed(uint8_t press_count) { (void)press_count; return false; }
    // A text for the ground station.
    virtual void send_text(uint8_t severity, const char *text) { (void)severity, (void)text; }
    // Hands a timer channel to the buzzer.
    virtual void tone_alarm_init(const mcu::PwmConfig &config, uint8_t timer, uint8_t channel, bool active_high)
    {
        (void)config, (void)timer, (void)channel, (void)active_high;
    }

protected:
    ~RCOutputLinks() = default;
};

}  // namespace ChibiOS
