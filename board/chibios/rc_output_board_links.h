#pragma once

#include "board/chibios/rc_output_links.h"

namespace ChibiOS {

// The output driver's links on the board: the HAL scheduler and utilities (with the
// buzzer's tone alarm), the board configuration (BRD_SAFETY_MASK and the safety button),
// the operator-text hook, and the servo library's answers, which the vehicle installs.
class BoardRCOutputLinks : public RCOutputLinks {
public:
    // Whether an output is a GPIO and its SERVOn_FUNCTION; until they are installed no
    // output is a GPIO and every function is 0.
    struct ServoLinks {
        bool (*output_is_gpio)(uint8_t chan);
        int16_t (*output_function)(uint8_t chan);
    };
    static void set_servo_links(const ServoLinks &links) { servo_links = links; }

    bool system_initialized() override;
    bool in_main_thread() override;
    void register_timer_process(Callback fn, void *arg) override;
    bool create_led_thread(Callback fn, void *arg, const char *name, uint32_t stack_size) override;
    bool soft_armed() override;
    bool was_watchdog_reset() override;
    void store_safety_state(uint8_t state) override;
    uint32_t safety_mask() override;
    bool safety_button_handle_pressed(uint8_t press_count) override;
    void send_text(uint8_t severity, const char *text) override;
    void tone_alarm_init(const mcu::PwmConfig &config, uint8_t timer, uint8_t channel, bool active_high) override;
    bool output_is_gpio(uint8_t chan) override;
    uint16_t output_function(uint8_t chan) override;

private:
    inline static ServoLinks servo_links{};
};

}  // namespace ChibiOS
