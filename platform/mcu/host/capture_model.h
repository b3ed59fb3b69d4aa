// The host model of the capture timers TIM3, TIM4 and TIM5 (84 MHz timer clock).
// A channel's input is the pad that carries it in alternate function 2 (TIM3: PA6,
// PB4, PC6 / PA7, PB5, PC7 / PB0, PC8 / PB1, PC9; TIM4: PB6-PB9; TIM5: PA0-PA3); its
// edges come from the pad model (gpio_model.h) at their simulated times and latch
// the counter, (time since enable) * frequency mod 2^16.
#pragma once

#include <stdint.h>

namespace mcu::host {

// Every timer stopped and unconfigured. Call at each power-on.
void capture_power_on();

// Runs the timer's capture interrupts `delay_us` after their capture instead of at
// once, as when interrupts are held off: captures that come meanwhile find the
// previous one unread and set the over-capture flag. 0 restores prompt interrupts.
void capture_delay_interrupts(uint8_t timer, uint32_t delay_us);

// The capture filter field of a channel, and whether the timer is counting.
uint8_t capture_filter(uint8_t timer, uint8_t channel);
bool capture_running(uint8_t timer);

}  // namespace mcu::host
