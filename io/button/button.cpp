/*
 * Turns the levels of GPIO pins and the pulse widths of PWM inputs into debounced button states,
 * then runs auxiliary functions and sends ground reports when they change. GPIO levels are
 * debounced by timer_update() on the timer thread, which passes the change time to the main thread
 * under last_change_time_mutex; PWM inputs are handled within update() itself. Both paths end in
 * last_change_time_ms_main, and a new value there is what starts the reports and the functions.
 * The first enabled update() registers the timer callback, after the pins are set up.
 */
#include "io/button/button.h"

#include <stdio.h>

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "gcs/gcs.h"
#include "io/rc_channel/rc_channels.h"

NV_Button *NV_Button::_singleton;

namespace {

using AuxSwitchPos = RC_Channel::AuxSwitchPos;

// The channel whose object runs the buttons' functions (RC channel 2).
constexpr uint8_t FUNCTION_CHANNEL = 1;

}  // namespace

// Row n of PIN, OPTIONS and FUNC fills array element n - 1, which is also the button's bit in the
// state masks: PIN3 is pin[2], bit 0x04.
PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_Button::var_info[] = {
    // Non-zero enables the buttons.
    PARAM_ROW_FLAGS("ENABLE", 0, NV_Button, enable, 0, NV_Param::FLAG_ENABLE),
    // The GPIO pin of each button; -1 none.
    PARAM_ROW("PIN1", 1, NV_Button, pin[0], -1),
    PARAM_ROW("PIN2", 2, NV_Button, pin[1], -1),
    PARAM_ROW("PIN3", 3, NV_Button, pin[2], -1),
    PARAM_ROW("PIN4", 4, NV_Button, pin[3], -1),
    // Seconds after a change during which reports keep being sent.
    PARAM_ROW("REPORT_SEND", 5, NV_Button, report_send_time, 10),
    // Bit 0: the pin is a PWM input; bit 1: the button's function sees it inverted.
    PARAM_ROW("OPTIONS1", 6, NV_Button, options[0], 0),
    PARAM_ROW("OPTIONS2", 7, NV_Button, options[1], 0),
    PARAM_ROW("OPTIONS3", 8, NV_Button, options[2], 0),
    PARAM_ROW("OPTIONS4", 9, NV_Button, options[3], 0),
    // The auxiliary function each button runs; 0 none.
    PARAM_ROW("FUNC1", 10, NV_Button, pin_func[0], 0),
    PARAM_ROW("FUNC2", 11, NV_Button, pin_func[1], 0),
    PARAM_ROW("FUNC3", 12, NV_Button, pin_func[2], 0),
    PARAM_ROW("FUNC4", 13, NV_Button, pin_func[3], 0),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_Button::NV_Button()
{
    if (_singleton != nullptr) {
        NV_HAL::panic("NV_Button must be singleton");
    }
    NV_Param::setup_object_defaults(this, var_info);
    _singleton = this;
}

NV_Button *NV::button()
{
    return NV_Button::get_singleton();
}

void NV_Button::update()
{
    if (enable.get() == 0) {
        return;
    }
    // Repeated on each enabled call, so a changed pin or option is set up without a restart.
    setup_pins();
    if (!initialised) {
        initialised = true;
        // Seeding both masks before the timer runs keeps a level already present at start-up from
        // counting as a change.
        last_mask = get_mask();
        debounce_mask = last_mask;
        hal.scheduler->register_timer_process(FUNCTOR_BIND_MEMBER(&NV_Button::timer_update, NV_Button));
    }
    {
        WITH_SEMAPHORE(last_change_time_mutex);
        // PWM changes write last_change_time_ms_main directly, so an older GPIO time must not pull
        // it back.
        if (last_change_time_ms > last_change_time_ms_main) {
            last_change_time_ms_main = last_change_time_ms;
        }
    }
    // Read after the copy above, so the change time can't lie ahead of it and the unsigned
    // subtraction below can't wrap.
    const uint64_t now_ms = NV_HAL::millis64();
    update_pwm_state(now_ms);

    if (last_change_time_ms_main != 0 && NV_HAL::millis() - last_report_ms > REPORT_INTERVAL_MS &&
        now_ms - last_change_time_ms_main < uint64_t(report_send_time.get()) * 1000) {
        last_report_ms = NV_HAL::millis();
        send_report();
    }

    // The first pass is forced so that the functions match the buttons' positions at start-up. PWM
    // states still read released then, as a press needs a second call to be accepted.
    if (!aux_functions_initialised) {
        aux_functions_initialised = true;
        last_action_time_ms = last_change_time_ms_main;
        run_aux_functions(true);
    } else if (last_action_time_ms != last_change_time_ms_main) {
        last_action_time_ms = last_change_time_ms_main;
        run_aux_functions(false);
    }
}

void NV_Button::update_pwm_state(uint64_t now_ms)
{
    uint8_t new_pwm_state = pwm_state;
    for (uint8_t i = 0; i < NUM_BUTTONS; i++) {
        if (!is_pwm_input(i) || pin[i].get() == -1) {
            continue;
        }
        const uint16_t pulse = pwm_pin_source[i].get_pwm_us();
        const uint8_t mask = uint8_t(1U << i);
        const bool pressed = (new_pwm_state & mask) != 0;
        // A pulse out of range counts as released. Between 1200 and 1800 us the state holds: 1500
        // keeps a pressed button pressed and a released one released.
        if (pulse < PWM_VALID_MIN_US || pulse > PWM_VALID_MAX_US) {
            new_pwm_state &= uint8_t(~mask);
        } else if (!pressed && pulse > PWM_PRESS_US) {
            new_pwm_state |= mask;
        } else if (pressed && pulse < PWM_RELEASE_US) {
            new_pwm_state &= uint8_t(~mask);
        }
    }
    if (new_pwm_state == pwm_state) {
        // A state that came back before it held starts its wait afresh next time.
        tentative_pwm_state = pwm_state;
        return;
    }
    // The wait covers the whole mask, so a change in another button restarts it for both. At 5 Hz
    // a press first seen at 1000 ms is accepted by the next call, at 1200 ms.
    if (new_pwm_state != tentative_pwm_state) {
        tentative_pwm_state = new_pwm_state;
        pwm_start_debounce_ms = now_ms;
    } else if (now_ms - pwm_start_debounce_ms > DEBOUNCE_MS) {
        pwm_state = new_pwm_state;
        last_change_time_ms_main = now_ms;
    }
}

void NV_Button::timer_update()
{
    if (enable.get() == 0) {
        return;
    }
    const uint8_t mask = get_mask();
    const uint64_t now_ms = NV_HAL::millis64();
    // Each bounce restarts the wait: a level that flips at 1000 ms and then holds is accepted at
    // 1051 ms.
    if (mask != last_mask) {
        last_mask = mask;
        last_debounce_ms = now_ms;
    }
    if (debounce_mask != last_mask && now_ms - last_debounce_ms > DEBOUNCE_MS) {
        // Set before the change time is published: the main thread runs the functions once per new
        // time and could otherwise miss the new state.
        debounce_mask = last_mask;
        WITH_SEMAPHORE(last_change_time_mutex);
        last_change_time_ms = now_ms;
    }
}

uint8_t NV_Button::get_mask()
{
    uint8_t mask = 0;
    for (uint8_t i = 0; i < NUM_BUTTONS; i++) {
        if (pin[i].get() == -1 || is_pwm_input(i)) {
            continue;
        }
        if (hal.gpio->read(uint8_t(pin[i].get())) != 0) {
            mask |= uint8_t(1U << i);
        }
    }
    return mask;
}

void NV_Button::setup_pins()
{
    for (uint8_t i = 0; i < NUM_BUTTONS; i++) {
        const int8_t p = pin[i].get();
        if (p == -1) {
            continue;
        }
        if (is_pwm_input(i)) {
            pwm_pin_source[i].set_pin(p, "Button");
            continue;
        }
        // An input with its pull-up.
        hal.gpio->pinMode(uint8_t(p), 0);
        // With the pull-up, an open switch to ground reads high and so counts as pressed;
        // OPTION_INVERT_FUNCTION turns that round for the function.
        hal.gpio->write(uint8_t(p), 1);
    }
}

void NV_Button::run_aux_functions(bool force)
{
    RC_Channels *channels = RC_Channels::get_singleton();
    RC_Channel *c = channels != nullptr ? channels->channel(FUNCTION_CHANNEL) : nullptr;
    if (c == nullptr) {
        return;
    }
    for (uint8_t i = 0; i < NUM_BUTTONS; i++) {
        const int16_t function = pin_func[i].get();
        if (function == 0) {
            continue;
        }
        const uint8_t mask = uint8_t(1U << i);
        bool pressed = ((is_pwm_input(i) ? pwm_state : debounce_mask) & mask) != 0;
        if ((options[i].get() & OPTION_INVERT_FUNCTION) != 0) {
            pressed = !pressed;
        }
        // The mask holds states after inversion: button 3 released with its invert bit set gives
        // HIGH and sets bit 0x04.
        if (!force && pressed == ((state_actioned_mask & mask) != 0)) {
            continue;
        }
        if (pressed) {
            state_actioned_mask |= mask;
        } else {
            state_actioned_mask &= uint8_t(~mask);
        }
        c->run_aux_function(RC_Channel::AUX_FUNC(function), pressed ? AuxSwitchPos::HIGH : AuxSwitchPos::LOW,
                            RC_Channel::AuxFuncTriggerSource::BUTTON);
    }
}

void NV_Button::send_report() const
{
    mavlink_button_change_t packet{};
    packet.time_boot_ms = NV_HAL::millis();
    packet.last_change_ms = uint32_t(last_change_time_ms_main);
    packet.state = uint8_t(pwm_state | last_mask);
    uint8_t payload[MAVLINK_MSG_ID_BUTTON_CHANGE_LEN];
    mavlink_pack_struct(mavlink_msg_button_change_entry(), &packet, payload);
    gcs().send_to_active_channels(MAVLINK_MSG_ID_BUTTON_CHANGE, payload);
}

bool NV_Button::arming_checks(size_t buflen, char *buffer) const
{
    if (enable.get() == 0) {
        return true;
    }
    for (uint8_t i = 0; i < NUM_BUTTONS; i++) {
        const int8_t p = pin[i].get();
        // Room for "BTN_PIN4" and its terminator, nine bytes.
        char name[10];
        snprintf(name, sizeof(name), "BTN_PIN%u", unsigned(i + 1));
        if (p != -1 && !hal.gpio->check_pin_usable(p, name, buffer, buflen)) {
            return false;
        }
    }
    return true;
}
