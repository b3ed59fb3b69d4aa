/*
 * Turns a frequency and a volume into a PWM square wave for the buzzer and, if the alarm types ask
 * for it, into beep commands for DShot ESCs. One of the two init functions must supply a timer
 * before the PWM half does anything; set_buzzer_tone then changes period and pulse width on it or
 * switches the channel off. McuToneTimer carries these calls to a processor timer and has to be
 * attached before it is started.
 */
#include "board/chibios/tone_alarm.h"

#include <cmath>

namespace ChibiOS {

namespace {

constexpr float EPSILON = 1.1920929e-7f;

bool is_zero(float value)
{
    return fabsf(value) < EPSILON;
}

}  // namespace

bool ToneAlarm::init(uint8_t types, PwmTimer *board_timer, uint8_t channel)
{
    // Without a board timer the current output stays as it is, yet the alarm types are still taken
    // over.
    if (board_timer != nullptr) {
        timer = board_timer;
        timer_channel = channel;
        timer->start(COUNTER_HZ, IDLE_PERIOD, channel, true);
    }
    alarm_types = types;
    return true;
}

void ToneAlarm::init(PwmTimer &output_timer, uint8_t channel, bool active_high)
{
    output_timer.stop();
    timer = &output_timer;
    timer_channel = channel;
    timer->start(COUNTER_HZ, IDLE_PERIOD, channel, active_high);
}

uint8_t ToneAlarm::dshot_beep_command(float frequency)
{
    // The bounds are tested upwards, so the first one above the frequency decides: 1100 Hz is not
    // below 1047 but is below 1175, which gives 2.
    if (is_zero(frequency)) {
        return 0;
    }
    if (frequency < 1047.0f) {
        return 1;
    }
    if (frequency < 1175.0f) {
        return 2;
    }
    if (frequency < 1319.0f) {
        return 3;
    }
    return frequency < 1397.0f ? 4 : 5;
}

void ToneAlarm::set_buzzer_tone(float frequency, float volume, uint32_t duration_ms, bool soft_armed)
{
    if (timer != nullptr) {
        // A negative (or NaN) frequency or volume would make no square wave: silence.
        if (!(frequency >= EPSILON) || !(volume >= EPSILON)) {
            timer->disable_channel(timer_channel);
        } else {
            // A square wave at full volume.
            timer->change_period(uint32_t(lroundf(float(COUNTER_HZ) / frequency)));
            // Volume sets the pulse width, not the period: 2000 Hz at volume 0.5 has a period of
            // 500 counts and a pulse of 250 / 2 = 125.
            const float pulse = float(lroundf(float(COUNTER_HZ) * volume / frequency)) * 0.5f;
            timer->enable_channel(timer_channel, uint32_t(pulse));
        }
    }
    // Does not depend on the PWM output, so ESCs can beep with no buzzer timer; silence sends
    // command 0.
    if ((alarm_types & TYPE_DSHOT) != 0 && !soft_armed && dshot != nullptr && dshot->dshot_active()) {
        dshot->send_dshot_command(dshot_beep_command(frequency), ALL_ESCS, duration_ms, DSHOT_BEEP_REPEATS, false);
    }
}

void McuToneTimer::attach(uint8_t timer, const mcu::PwmConfig &timer_config, bool complementary)
{
    timer_number = timer;
    config = timer_config;
    complementary_output = complementary;
}

void McuToneTimer::start(uint32_t counter_hz, uint32_t period, uint8_t channel, bool active_high)
{
    config.counter_hz = counter_hz;
    config.period = period;
    // The attached settings may have other channels switched on; all go off, so a channel number
    // out of range leaves no output driven.
    for (mcu::ChannelOutput &mode : config.channels) {
        mode = mcu::ChannelOutput::disabled;
    }
    if (channel < mcu::kPwmChannels) {
        if (complementary_output) {
            config.channels[channel] = active_high ? mcu::ChannelOutput::complementary_active_high
                                                   : mcu::ChannelOutput::complementary_active_low;
        } else {
            config.channels[channel] = active_high ? mcu::ChannelOutput::active_high : mcu::ChannelOutput::active_low;
        }
    }
    config.dma_interrupt = 0;
    mcu::pwm_start(timer_number, config);
}

void McuToneTimer::stop()
{
    mcu::pwm_stop(timer_number);
}

void McuToneTimer::change_period(uint32_t period)
{
    config.period = period;
    mcu::pwm_change_period(timer_number, period);
}

void McuToneTimer::enable_channel(uint8_t channel, uint32_t width)
{
    mcu::pwm_enable_channel(timer_number, channel, width);
}

void McuToneTimer::disable_channel(uint8_t channel)
{
    mcu::pwm_disable_channel(timer_number, channel);
}

}  // namespace ChibiOS
