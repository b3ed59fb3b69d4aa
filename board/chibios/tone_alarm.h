#pragma once

#include <cstdint>

#include "platform/mcu/timer.h"

namespace ChibiOS {

// The board's tone generator: a square wave on a PWM timer channel (1 MHz counter), and,
// when asked, the same tone as beep commands to DShot ESCs while disarmed.
class ToneAlarm {
public:
    static constexpr uint32_t COUNTER_HZ = 1000000;
    static constexpr uint32_t IDLE_PERIOD = 1000;
    // Alarm type bit: also beep through DShot ESCs.
    static constexpr uint8_t TYPE_DSHOT = 1U << 1;
    static constexpr uint8_t ALL_ESCS = 255;
    static constexpr uint16_t DSHOT_BEEP_REPEATS = 10;

    // The PWM timer the buzzer hangs on.
    class PwmTimer {
    public:
        virtual void start(uint32_t counter_hz, uint32_t period, uint8_t channel, bool active_high) = 0;
        virtual void stop() = 0;
        virtual void change_period(uint32_t period) = 0;
        virtual void enable_channel(uint8_t channel, uint32_t width) = 0;
        virtual void disable_channel(uint8_t channel) = 0;

    protected:
        ~PwmTimer() = default;
    };

    // The output driver's DShot command path.
    class DshotEscs {
    public:
        // Whether a DShot ESC type is set.
        virtual bool dshot_active() const = 0;
        virtual bool send_dshot_command(uint8_t command, uint8_t channel, uint32_t duration_ms, uint16_t repeat_count,
                                        bool priority) = 0;

    protected:
        ~DshotEscs() = default;
    };

    // Starts the board's own alarm timer, if it has one, and keeps the alarm types.
    bool init(uint8_t types, PwmTimer *board_timer, uint8_t channel);
    // Takes over an output the output driver gave to the buzzer.
    void init(PwmTimer &timer, uint8_t channel, bool active_high);
    void set_dshot_escs(DshotEscs *escs) { dshot = escs; }

    void set_buzzer_tone(float frequency, float volume, uint32_t duration_ms, bool soft_armed);

    // The DShot beep command (1-5) of a frequency; 0 (stop) for silence.
    static uint8_t dshot_beep_command(float frequency);

private:
    PwmTimer *timer = nullptr;
    uint8_t timer_channel = 0;
    uint8_t alarm_types = 0;
    DshotEscs *dshot = nullptr;
};

// A timer of the processor as the buzzer's PWM timer: the board's own alarm timer, or
// the timer of an output group the output driver gave to the buzzer. Only the buzzer's
// channel drives its pin; `complementary` when that pin is the channel's N output.
class McuToneTimer : public ToneAlarm::PwmTimer {
public:
    void attach(uint8_t timer, const mcu::PwmConfig &config, bool complementary);
    bool attached() const { return timer_number != 0; }

    void start(uint32_t counter_hz, uint32_t period, uint8_t channel, bool active_high) override;
    void stop() override;
    void change_period(uint32_t period) override;
    void enable_channel(uint8_t channel, uint32_t width) override;
    void disable_channel(uint8_t channel) override;

private:
    uint8_t timer_number = 0;
    mcu::PwmConfig config{};
    bool complementary_output = false;
};

}  // namespace ChibiOS
