/*
 * Forwards the output driver's requests to the HAL scheduler and utilities, the board
 * configuration and the servo library. Nothing is cached: each call reads the current state of the
 * object behind it. The board configuration and the two servo functions may be absent, so they are
 * tested on each call and replaced by a neutral answer, 0 or false. The only state held here is
 * the servo function pair, which stays null until set_servo_links installs it.
 */
#include "board/chibios/rc_output_board_links.h"

#include "board/chibios/util.h"
#include "board/hal/functor.h"
#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/util.h"
#include "core/board_config/board_config.h"

namespace ChibiOS {

bool BoardRCOutputLinks::system_initialized()
{
    return hal.scheduler->is_system_initialized();
}

bool BoardRCOutputLinks::in_main_thread()
{
    return hal.scheduler->in_main_thread();
}

void BoardRCOutputLinks::register_timer_process(Callback fn, void *arg)
{
    // The functor pairs the plain function with its argument, which must stay valid as long as the
    // scheduler keeps calling it.
    hal.scheduler->register_timer_process(Functor(arg, fn));
}

bool BoardRCOutputLinks::create_led_thread(Callback fn, void *arg, const char *name, uint32_t stack_size)
{
    return hal.scheduler->thread_create(Functor(arg, fn), name, stack_size, NV_HAL::Scheduler::PRIORITY_LED, 0);
}

bool BoardRCOutputLinks::soft_armed()
{
    return hal.util->get_soft_armed();
}

bool BoardRCOutputLinks::was_watchdog_reset()
{
    return hal.util->was_watchdog_reset();
}

void BoardRCOutputLinks::store_safety_state(uint8_t state)
{
    hal.util->persistent_data.safety_state = state;
}

uint32_t BoardRCOutputLinks::safety_mask()
{
    const NV_BoardConfig *config = NV::boardConfig();
    return config != nullptr ? config->get_safety_mask() : 0;
}

bool BoardRCOutputLinks::safety_button_handle_pressed(uint8_t press_count)
{
    NV_BoardConfig *config = NV::boardConfig();
    return config != nullptr && config->safety_button_handle_pressed(press_count);
}

void BoardRCOutputLinks::send_text(uint8_t severity, const char *text)
{
    // The text goes in as an argument, not as the format, so a percent sign in it is printed as it
    // stands.
    NV_HAL::gcs_send_text(severity, "%s", text);
}

// On this board the HAL object's utility is the board's own.
void BoardRCOutputLinks::tone_alarm_init(const mcu::PwmConfig &config, uint8_t timer, uint8_t channel,
                                         bool active_high)
{
    static_cast<Util *>(hal.util)->toneAlarm_init(config, timer, channel, active_high);
}

bool BoardRCOutputLinks::output_is_gpio(uint8_t chan)
{
    return servo_links.output_is_gpio != nullptr && servo_links.output_is_gpio(chan);
}

// A GPIO's function -1 reads as 65535, which no driver rule matches.
uint16_t BoardRCOutputLinks::output_function(uint8_t chan)
{
    return servo_links.output_function != nullptr ? uint16_t(servo_links.output_function(chan)) : 0;
}

}  // namespace ChibiOS
