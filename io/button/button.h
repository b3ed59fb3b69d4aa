#pragma once

#include <stddef.h>
#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "board/hal/gpio.h"
#include "core/param/param.h"

// Up to four buttons, each on a GPIO pin or on a PWM input read like an RC switch. They
// are debounced (GPIO pins sampled at 1 kHz on the timer thread), each change is reported
// to the ground station with BUTTON_CHANGE for a while, and each button runs its
// auxiliary function on press (high) and release (low), as if from a switch.
class NV_Button {
public:
    static constexpr uint8_t NUM_BUTTONS = 4;

    // BTN_OPTIONSn bits.
    static constexpr int8_t OPTION_PWM_INPUT = 1 << 0;
    static constexpr int8_t OPTION_INVERT_FUNCTION = 1 << 1;

    // A second one stops the system.
    NV_Button();
    NV_Button(const NV_Button &) = delete;
    NV_Button &operator=(const NV_Button &) = delete;

    static NV_Button *get_singleton() { return _singleton; }

    // The 5 Hz task.
    void update();
    // False, with the reason in `buffer`, while a configured pin is not a usable GPIO.
    bool arming_checks(size_t buflen, char *buffer) const;

    static const NV_Param::GroupInfo var_info[];

private:
    // A level or PWM state must hold longer than this to count.
    static constexpr uint32_t DEBOUNCE_MS = 50;
    static constexpr uint32_t REPORT_INTERVAL_MS = 1000;
    // Pulse widths (us) of a PWM button: valid range, press above, release below.
    static constexpr uint16_t PWM_VALID_MIN_US = 800;
    static constexpr uint16_t PWM_VALID_MAX_US = 2200;
    static constexpr uint16_t PWM_PRESS_US = 1800;
    static constexpr uint16_t PWM_RELEASE_US = 1200;

    bool is_pwm_input(uint8_t i) const { return (options[i].get() & OPTION_PWM_INPUT) != 0; }
    // The 1 kHz timer callback: the GPIO levels, debounced.
    void timer_update();
    // The levels of the configured GPIO (not PWM) buttons, bit i for button i.
    uint8_t get_mask();
    void setup_pins();
    // The PWM buttons' states from their pulses, debounced.
    void update_pwm_state(uint64_t now_ms);
    void send_report() const;
    // Runs the function of every button whose state changed (every button when forced).
    void run_aux_functions(bool force);

    NV_Int8 enable;
    NV_Int8 pin[NUM_BUTTONS];
    NV_Int16 report_send_time;
    NV_Int8 options[NUM_BUTTONS];
    NV_Int16 pin_func[NUM_BUTTONS];

    // Written by the timer thread, read by the main thread (single bytes).
    volatile uint8_t last_mask = 0;
    volatile uint8_t debounce_mask = 0;
    uint8_t pwm_state = 0;
    uint8_t state_actioned_mask = 0;
    NV_HAL::PWMSource pwm_pin_source[NUM_BUTTONS];
    uint64_t last_debounce_ms = 0;
    uint64_t pwm_start_debounce_ms = 0;
    uint8_t tentative_pwm_state = 0;
    // The change time as the timer thread saw it (under the semaphore) and as the main
    // thread acts on it.
    uint64_t last_change_time_ms = 0;
    HAL_Semaphore last_change_time_mutex;
    uint64_t last_change_time_ms_main = 0;
    uint64_t last_action_time_ms = 0;
    uint32_t last_report_ms = 0;
    bool initialised = false;
    bool aux_functions_initialised = false;

    static NV_Button *_singleton;
};

namespace NV {
NV_Button *button();
}
