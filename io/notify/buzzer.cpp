/*
 * Turns vehicle flags into beep patterns on a GPIO pin. Each update first lets choose_pattern
 * compare the flags with those last seen and start a pattern, then play_current_bit sets the pin
 * from the time elapsed. Nothing blocks, so update must run more often than once per bit for
 * patterns to sound right.
 */
#include "io/notify/buzzer.h"

#include "board/hal/gpio.h"
#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "io/notify/notify.h"

namespace {
constexpr uint8_t GPIO_OUTPUT = 1;
}  // namespace

bool Buzzer::init()
{
    if (pNotify->get_buzzer_types() == 0 || pNotify->get_buzz_pin() <= 0) {
        return false;
    }
    pin = uint8_t(pNotify->get_buzz_pin());
    hal.gpio->pinMode(pin, GPIO_OUTPUT);
    sounding = true;  // so that the pin is written off
    on(false);
    // Takes over the current state, so starting up is not announced as an arming change.
    armed = NV_Notify::flags.armed;
    return true;
}

void Buzzer::on(bool state)
{
    if (state == sounding) {
        return;
    }
    sounding = state;
    const uint8_t level = pNotify->get_buzz_level() != 0 ? 1 : 0;
    // The configured level is the one that sounds; silence is its opposite.
    hal.gpio->write(pin, state ? level : uint8_t(!level));
}

void Buzzer::update()
{
    choose_pattern();
    play_current_bit();
}

void Buzzer::play_pattern(uint32_t new_pattern)
{
    pattern = new_pattern;
    pattern_start_ms = NV_HAL::millis();
    started_any = true;
}

void Buzzer::choose_pattern()
{
    const NV_Notify::notify_flags_and_values_type &f = NV_Notify::flags;
    if (NV_Notify::events.arm_failed) {
        play_pattern(SINGLE_BUZZ);
        return;
    }
    // Returning before the flags are compared leaves the seen values alone, so a change that
    // persists is announced after the wait.
    if (started_any && NV_HAL::millis() - pattern_start_ms < SPACING_MS) {
        return;
    }
    // A later rule may replace the pattern an earlier one chose.
    if (f.gyro_init_done != gyro_init_done) {
        gyro_init_done = f.gyro_init_done;
        play_pattern(INIT_GYRO);
    }
    if (f.prearm_passed && !prearm_beeped) {
        prearm_beeped = true;
        play_pattern(PRE_ARM_GOOD);
    }
    if (f.armed != armed) {
        armed = f.armed;
        play_pattern(armed ? ARMING_BUZZ : SINGLE_BUZZ);
        return;
    }
    if (f.ekf_unhealthy != ekf_bad) {
        ekf_bad = f.ekf_unhealthy;
        if (ekf_bad) {
            play_pattern(EKF_BAD);
        }
        return;
    }
    // These two sound again every spacing while they hold.
    if (f.lost_vehicle_alarm) {
        play_pattern(DOUBLE_BUZZ);
        return;
    }
    if (f.battery_failsafe) {
        play_pattern(SINGLE_BUZZ);
    }
}

void Buzzer::play_current_bit()
{
    if (pattern == 0) {
        return;
    }
    const uint32_t elapsed = NV_HAL::millis() - pattern_start_ms;
    if (elapsed >= PATTERN_MS) {
        pattern = 0;
        on(false);
        return;
    }
    // At 250 ms the step is 2, so bit 29 is tested; DOUBLE_BUZZ has it set and sounds. The check
    // above keeps the shift within 0..31.
    on(((pattern >> (31 - elapsed / BIT_MS)) & 1U) != 0);
}
