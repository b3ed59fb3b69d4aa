/*
 * Drives the output driver on simulated timers and measures what reaches the pins. Calls into the
 * driver go through on_main, and the probes then give the frequency and width that an output
 * carries. Three timer groups share the eight outputs: indices 0 to 2 on TIM1, 3 to 5 on TIM2, 6
 * and 7 on TIM8; banners and failure messages count from one instead. The links object stands for
 * the rest of the board: what it holds before init decides masks, button, buzzer and GPIO
 * behaviour, and it records what the driver reports back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/common/expanding_string.h"
#include "tests/board/chibios/rc_output_fixture.h"

namespace rcout_test {
namespace {

using ::testing::ElementsAre;

TEST_F(RCOutputTest, PwmOnEveryGroupFollowsFrequencyAndWidth)
{
    start_all();
    write_all(1500);
    for (int i = 0; i < 8; i++) {
        EXPECT_DOUBLE_EQ(probes.pulse(i).frequency_hz, 50.0) << "output " << i + 1;
        EXPECT_DOUBLE_EQ(probes.pulse(i).width_us, 1500.0) << "output " << i + 1;
    }
    on_main([this] {
        // The request is clamped, not refused: the pin and get_freq both show 400 afterwards.
        out->set_freq(TIM1_OUTPUTS, 490);  // above the PWM limit
        out->set_freq(TIM2_OUTPUTS, 250);
        out->write(0, 1100);
        out->write(3, 1900);
    });
    EXPECT_DOUBLE_EQ(probes.pulse(0).frequency_hz, 400.0);
    EXPECT_DOUBLE_EQ(probes.pulse(0).width_us, 1100.0);
    // At 250 Hz the period is 4000 us, so a 1900 us pulse still fits.
    EXPECT_DOUBLE_EQ(probes.pulse(3).frequency_hz, 250.0);
    EXPECT_DOUBLE_EQ(probes.pulse(3).width_us, 1900.0);
    EXPECT_DOUBLE_EQ(probes.pulse(6).frequency_hz, 50.0);
    EXPECT_EQ(out->get_freq(0), 400);
    EXPECT_EQ(out->get_freq(15), 50);  // in no group

    // The default rate leaves the fast groups alone.
    on_main([this] { out->set_default_rate(100); });
    EXPECT_DOUBLE_EQ(probes.pulse(6).frequency_hz, 100.0);
    EXPECT_DOUBLE_EQ(probes.pulse(0).frequency_hz, 400.0);

    // A disabled output stops.
    on_main([this] { out->disable_ch(6); });
    EXPECT_DOUBLE_EQ(probes.pulse(6).frequency_hz, 0.0);
}

TEST_F(RCOutputTest, BrushedGroupTakesHighFrequenciesAndScalesTheEscRange)
{
    start_all();
    on_main([this] {
        // The scaling range turns a width into a duty: 1250 is (1250 - 1000) / 1000, a quarter of
        // the 62.5 us period at 16 kHz. Values outside the range are held at its ends, so 2100 is
        // full on and 900 further down is fully off.
        out->set_esc_scaling(1000, 2000);
        out->set_output_mode(TIM8_OUTPUTS, Mode::MODE_PWM_BRUSHED);
        out->set_freq(TIM8_OUTPUTS, 16000);
        out->write(6, 1250);
        out->write(7, 2100);
    });
    EXPECT_DOUBLE_EQ(probes.pulse(6).frequency_hz, 16000.0);
    EXPECT_DOUBLE_EQ(probes.pulse(6).width_us, 62.5 / 4);  // a quarter of the period
    EXPECT_DOUBLE_EQ(probes.pulse(7).width_us, 62.5);      // full on
    on_main([this] { out->write(7, 900); });
    EXPECT_DOUBLE_EQ(probes.pulse(7).width_us, 0.0);
    // The TIM2 group (84 MHz) cannot divide to 8 MHz and counts at 4 MHz instead.
    on_main([this] {
        out->set_output_mode(TIM2_OUTPUTS, Mode::MODE_PWM_BRUSHED);
        out->set_freq(TIM2_OUTPUTS, 20000);
        out->write(3, 1500);
    });
    // 84 / 8 is 10.5, while 84 / 4 is a whole 21. At 4 MHz a 20 kHz period is 200 counts or 50 us,
    // and 1500 lies halfway through the ESC range, hence 25 us.
    EXPECT_EQ(mcu::host::timer_state(2).config.counter_hz, 4000000u);
    EXPECT_DOUBLE_EQ(probes.pulse(3).frequency_hz, 20000.0);
    EXPECT_DOUBLE_EQ(probes.pulse(3).width_us, 25.0);
}

TEST_F(RCOutputTest, OneshotPulsesPerPushAndRetriggerAfterAGap)
{
    start_all();
    on_main([this] {
        out->set_output_mode(TIM1_OUTPUTS, Mode::MODE_PWM_ONESHOT);
        out->set_output_mode(TIM8_OUTPUTS, Mode::MODE_PWM_ONESHOT125);
    });
    write_all(1500);
    // A single write_all must give exactly one pulse, neither none nor a repeat.
    ASSERT_EQ(probes.oneshot_pulses(0).size(), 1u);
    EXPECT_DOUBLE_EQ(probes.oneshot_pulses(0)[0], 1500.0);
    ASSERT_EQ(probes.oneshot_pulses(6).size(), 1u);
    // This mode sends an eighth of the width: 1500 / 8 = 187.5 us. The half microsecond needs a
    // counter finer than 1 MHz; at 8 MHz the pulse is 1500 counts.
    EXPECT_DOUBLE_EQ(probes.oneshot_pulses(6)[0], 187.5);
    EXPECT_EQ(mcu::host::timer_state(8).config.counter_hz, 8000000u);
    EXPECT_DOUBLE_EQ(probes.pulse(3).width_us, 1500.0);  // the PWM group is not triggered
    // A oneshot group has no steady rate, and get_freq answers 1 for it.
    EXPECT_EQ(out->get_freq(0), 1);

    // Without pushes the rcout thread keeps the ESCs fed about every 4 ms.
    probes.clear();
    // 40 ms holds ten gaps of 4 ms. The lower bound of 7 allows gaps of up to about 5.7 ms, so
    // thread timing can shift a little without failing the test.
    sim.run_for(40000);
    const size_t pulses = probes.oneshot_pulses(0).size();
    EXPECT_GE(pulses, 7u);
    EXPECT_LE(pulses, 10u);
}

TEST_F(RCOutputTest, CorkHoldsWritesUntilPush)
{
    start_all();
    // A known width goes out first, so that a held write can be told from an output that never
    // ran.
    write_all(1200);
    on_main([this] {
        out->cork();
        out->write(0, 1800);
        out->write(5, 1700);
    });
    EXPECT_DOUBLE_EQ(probes.pulse(0).width_us, 1200.0);
    EXPECT_DOUBLE_EQ(probes.pulse(5).width_us, 1200.0);
    // read already returns the corked value while the pin still carries 1200.
    EXPECT_EQ(out->read(0), 1800);
    on_main([this] { out->push(); });
    EXPECT_DOUBLE_EQ(probes.pulse(0).width_us, 1800.0);
    EXPECT_DOUBLE_EQ(probes.pulse(5).width_us, 1700.0);
    // Without cork a write goes out at once.
    on_main([this] { out->write(7, 1300); });
    EXPECT_DOUBLE_EQ(probes.pulse(7).width_us, 1300.0);
}

TEST_F(RCOutputTest, SafetyOnSilencesOutputsOutsideTheMask)
{
    // Bit 2 exempts output index 2 from safety. Bring-up is done by hand here, without turning
    // safety off, so the driver stays disarmed until force_safety_off below.
    links.mask = 1u << 2;
    on_main([this] {
        out->init();
        for (uint8_t i = 0; i < 8; i++) {
            out->enable_ch(i);
        }
    });
    sim.run_for(200000);  // the mask is read by the safety task
    write_all(1500);
    EXPECT_DOUBLE_EQ(probes.pulse(2).width_us, 1500.0);
    EXPECT_DOUBLE_EQ(probes.pulse(0).width_us, 0.0);
    // For a silenced channel read gives 0, the value in effect, while read_last_sent keeps the
    // 1500 that was asked for.
    EXPECT_EQ(out->read(0), 0);
    EXPECT_EQ(out->read_last_sent(0), 1500);
    EXPECT_EQ(links.stored_safety, RCOutput::SAFETY_DISARMED);

    on_main([this] { out->force_safety_off(); });
    // The widths are written again after safety goes off; the test does not rely on the earlier
    // ones coming back by themselves.
    write_all(1500);
    EXPECT_DOUBLE_EQ(probes.pulse(0).width_us, 1500.0);
    EXPECT_EQ(links.stored_safety, RCOutput::SAFETY_ARMED);
}

// The safety LED's level every 100 ms over one pattern (true = lit, line low).
std::vector<bool> led_pattern(kernel::host::Simulation &sim)
{
    std::vector<bool> lit;
    // 16 samples of 100 ms cover 1.6 s, so a count of lit samples can be compared from one call to
    // the next.
    for (int i = 0; i < 16; i++) {
        sim.run_for(100000);
        lit.push_back(mcu::host::pin_voltage(hwdef::LINE_LED_SAFETY) < 1.0f);
    }
    return lit;
}

int count_lit(const std::vector<bool> &v)
{
    int n = 0;
    for (bool b : v) {
        n += b ? 1 : 0;
    }
    return n;
}

TEST_F(RCOutputTest, SafetyLedFlashesWhileOnAndButtonToggles)
{
    links.toggle_at_press = 10;
    on_main([this] { out->init(); });
    // The half step of 50 ms puts the samples in the middle of the LED's 100 ms steps, away from
    // the moments it changes.
    sim.run_for(50000);
    const std::vector<bool> on = led_pattern(sim);
    EXPECT_EQ(count_lit(on), 4);
    for (size_t i = 0; i + 1 < on.size(); i++) {
        EXPECT_FALSE(on[i] && on[i + 1]) << "flashes are single steps";
    }
    // Holding the button for a second turns safety off: the LED stays lit.
    mcu::host::pin_drive(hwdef::LINE_SAFETY_IN, 1);
    // The count of 10 set in toggle_at_press is reached after about a second of holding; 1.1 s
    // leaves a margin.
    sim.run_for(1100000);
    mcu::host::pin_drive(hwdef::LINE_SAFETY_IN, 0);
    EXPECT_EQ(out->_safety_switch_state(), RCOutput::SAFETY_ARMED);
    EXPECT_EQ(count_lit(led_pattern(sim)), 16);
}

TEST_F(RCOutputTest, BannerNamesRunsOfModes)
{
    // While the links report an uninitialised system the banner names no modes, even though init
    // has run.
    links.initialized = false;
    on_main([this] { out->init(); });
    EXPECT_EQ(banner(), "RCOut: Initialising");
    links.initialized = true;
    EXPECT_EQ(banner(), "RCOut: PWM:1-8");
    on_main([this] { out->set_output_mode(TIM1_OUTPUTS, Mode::MODE_PWM_DSHOT600); });
    // Neighbouring outputs in the same mode merge across timers: TIM2's 4 to 6 and TIM8's 7 and 8
    // print as one run.
    EXPECT_EQ(banner(), "RCOut: DS600:1-3 PWM:4-8");
    on_main([this] {
        out->set_output_mode(TIM1_OUTPUTS, Mode::MODE_PWM_NORMAL);
        out->set_output_mode(TIM2_OUTPUTS, Mode::MODE_PWM_NONE);
    });
    // Outputs in MODE_PWM_NONE are left out and also break a run, so the same mode appears twice.
    EXPECT_EQ(banner(), "RCOut: PWM:1-3 PWM:7-8");
    on_main([this] { out->set_output_mode(ALL_OUTPUTS, Mode::MODE_PWM_NONE); });
    EXPECT_EQ(banner(), "RCOut: None");
    on_main([this] { out->set_output_mode(TIM8_OUTPUTS, Mode::MODE_PWM_ONESHOT125); });
    EXPECT_EQ(banner(), "RCOut: OS125:7-8");

    EXPECT_STREQ(NV_HAL::RCOutput::get_output_mode_string(Mode(12)), "Unknown");
    EXPECT_STREQ(NV_HAL::RCOutput::get_output_mode_string(Mode::MODE_NEOPIXELRGB), "NeoP");
}

TEST_F(RCOutputTest, BuzzerFunctionTakesTheWholeTimerAndGpiosLeaveTheirGroup)
{
    links.functions[4] = 138;  // output 5, on TIM2 channel 3
    links.gpio_outputs = 1u << 1;
    start_all();
    // Output 2 is gone because it is a GPIO. Outputs 4 and 6 go along with 5, since the tone needs
    // the whole of TIM2 and its frequency cannot be shared with servo pulses.
    EXPECT_EQ(banner(), "RCOut: PWM:1 PWM:3 PWM:7-8");
    ASSERT_EQ(links.tones.size(), 1u);
    EXPECT_EQ(links.tones[0].timer, 2);
    // Channels count from zero in the tone record, so 2 is the timer's channel 3.
    EXPECT_EQ(links.tones[0].channel, 2);
    EXPECT_TRUE(links.tones[0].active_high);
    write_all(1500);
    EXPECT_DOUBLE_EQ(probes.pulse(3).frequency_hz, 0.0);
    EXPECT_DOUBLE_EQ(probes.pulse(5).frequency_hz, 0.0);
    EXPECT_DOUBLE_EQ(probes.pulse(1).frequency_hz, 0.0);
    EXPECT_DOUBLE_EQ(probes.pulse(2).width_us, 1500.0);
    // The answer is the rest of the channel's group, without the channels asked about. The group
    // is left with bits 0 and 2 once the GPIO is out, so asking about bit 0 gives 0x04. With all
    // three present, the query for bit 1 in the next test gives 0x05.
    EXPECT_EQ(out->get_disabled_channels(1u << 0), 0x04u);
}

TEST_F(RCOutputTest, TimerPageAndDigitalModeQueries)
{
    start_all();
    on_main([this] { out->set_output_mode(TIM1_OUTPUTS, Mode::MODE_PWM_DSHOT300); });
    ExpandingString page;
    out->timer_info(page);
    EXPECT_STREQ(page.get_string(),
                 "TIMERV1\n"
                 "TIM2  CLK=  84Mhz MODE=  PWM FREQ=       8 TGT=       8\n"
                 "TIM8  CLK= 168Mhz MODE=  PWM FREQ=       8 TGT=       8\n"
                 "TIM1  CLK= 168Mhz MODE=DS300 FREQ= 2400000 TGT= 2400000\n");
    uint32_t mask = 0;
    // mask is an output: it starts at 0 and comes back holding the channels of the digital group.
    EXPECT_EQ(out->get_output_mode(mask), Mode::MODE_PWM_DSHOT300);
    EXPECT_EQ(mask, TIM1_OUTPUTS);
    EXPECT_EQ(out->get_disabled_channels(1u << 1), 0x05u);
    // 168 MHz / 9.6 MHz is 17.5, and the last argument moves the result between 16 and 17. A
    // source slower than the target gives 0 instead of wrapping below zero.
    EXPECT_EQ(RCOutput::calculate_bitrate_prescaler(168000000, 9600000, true), 16u);
    EXPECT_EQ(RCOutput::calculate_bitrate_prescaler(168000000, 9600000, false), 17u);
    EXPECT_EQ(RCOutput::calculate_bitrate_prescaler(1000, 9600000, false), 0u);
}

}  // namespace
}  // namespace rcout_test
