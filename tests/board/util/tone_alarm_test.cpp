/*
 * Checks how a requested tone becomes timer settings or ESC beep commands. The fakes stand in for
 * the PWM timer and the ESCs and write down each request as a line of text, so one comparison
 * covers arguments, order and unwanted calls. One test drives a timer with a table of tones. The
 * other covers the choice of beep command by frequency, then the conditions under which a command
 * is sent at all.
 */
#include "board/chibios/tone_alarm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ChibiOS::ToneAlarm;

struct FakeTimer final : ToneAlarm::PwmTimer {
    std::vector<std::string> calls;
    void start(uint32_t hz, uint32_t period, uint8_t ch, bool high) override
    {
        calls.push_back("start " + std::to_string(hz) + " " + std::to_string(period) + " ch" + std::to_string(ch) +
                        (high ? " high" : " low"));
    }
    void stop() override { calls.push_back("stop"); }
    void change_period(uint32_t period) override { calls.push_back("period " + std::to_string(period)); }
    void enable_channel(uint8_t ch, uint32_t width) override
    {
        calls.push_back("enable ch" + std::to_string(ch) + " " + std::to_string(width));
    }
    void disable_channel(uint8_t ch) override { calls.push_back("disable ch" + std::to_string(ch)); }
};

struct FakeEscs final : ToneAlarm::DshotEscs {
    bool active = true;
    std::vector<std::string> commands;
    bool dshot_active() const override { return active; }
    // Reports success each time, so what the tests see depends on whether ToneAlarm decides to
    // send.
    bool send_dshot_command(uint8_t command, uint8_t ch, uint32_t ms, uint16_t repeat, bool priority) override
    {
        commands.push_back(std::to_string(command) + " ch" + std::to_string(ch) + " " + std::to_string(ms) + "ms x" +
                           std::to_string(repeat) + (priority ? " prio" : ""));
        return true;
    }
};

TEST(ToneAlarm, SquareWaveOfTheFrequencyAtItsVolume)
{
    FakeTimer timer;
    ToneAlarm alarm;
    alarm.init(timer, 2, false);
    // Periods are 1000000 / frequency in ticks, rounded: 3000 Hz gives 333.3, so 333, and half of
    // that is cut to 166. Volume scales the width and leaves the period alone.
    const struct {
        float frequency;
        float volume;
        std::vector<std::string> calls;
    } table[] = {
        {1000.0f, 1.0f, {"period 1000", "enable ch2 500"}},
        {440.0f, 0.5f, {"period 2273", "enable ch2 568"}},  // round(1136.4) * 0.5
        {3000.0f, 1.0f, {"period 333", "enable ch2 166"}},
        {0.0f, 1.0f, {"disable ch2"}},
        {1000.0f, 0.0f, {"disable ch2"}},
        {-500.0f, 1.0f, {"disable ch2"}},  // no wave for a negative frequency
    };
    // Init stops the timer before starting it, at a period of 1000 ticks and with no channel
    // enabled yet.
    EXPECT_EQ(timer.calls, (std::vector<std::string>{"stop", "start 1000000 1000 ch2 low"}));
    for (const auto &row : table) {
        // Drops the calls of init or the row before, so each row is compared with its own.
        timer.calls.clear();
        alarm.set_buzzer_tone(row.frequency, row.volume, 100, false);
        EXPECT_EQ(timer.calls, row.calls) << row.frequency << " Hz";
    }
}

TEST(ToneAlarm, DshotBeepsOnlyWhenAskedAndDisarmed)
{
    // The frequencies sit on both sides of each band's edge: 1174.9 Hz still gives command 2 and
    // 1175 Hz gives 3. Zero gives command 0, the stop.
    const struct {
        float frequency;
        uint8_t command;
    } beeps[] = {{1046.0f, 1}, {1047.0f, 2}, {1174.9f, 2}, {1175.0f, 3}, {1318.0f, 3},
                 {1319.0f, 4}, {1396.0f, 4}, {1397.0f, 5}, {5000.0f, 5}, {0.0f, 0}};
    for (const auto &row : beeps) {
        EXPECT_EQ(ToneAlarm::dshot_beep_command(row.frequency), row.command) << row.frequency;
    }

    FakeEscs escs;
    ToneAlarm alarm;
    ASSERT_TRUE(alarm.init(ToneAlarm::TYPE_DSHOT, nullptr, 0));  // no tone timer on this board
    alarm.set_dshot_escs(&escs);
    alarm.set_buzzer_tone(0.0f, 1.0f, 100, false);  // silences, and stops the ESC beep
    alarm.set_buzzer_tone(1200.0f, 1.0f, 250, true);  // armed: the ESCs stay quiet
    // Even disarmed, nothing may be sent while the outputs are not running DShot.
    escs.active = false;
    alarm.set_buzzer_tone(1200.0f, 1.0f, 250, false);
    escs.active = true;
    alarm.set_buzzer_tone(1200.0f, 1.0f, 250, false);
    // Four tones were requested and two commands came out, the stop and the last beep; the armed
    // request and the one without active DShot left no trace.
    EXPECT_EQ(escs.commands, (std::vector<std::string>{"0 ch255 100ms x10", "3 ch255 250ms x10"}));

    ToneAlarm no_dshot;
    // Type 0 leaves out DShot, so the ESCs get nothing although they are attached and active; the
    // count stays at the 2 from before.
    no_dshot.init(0, nullptr, 0);
    no_dshot.set_dshot_escs(&escs);
    no_dshot.set_buzzer_tone(1200.0f, 1.0f, 250, false);
    EXPECT_EQ(escs.commands.size(), 2u);
}

}  // namespace
