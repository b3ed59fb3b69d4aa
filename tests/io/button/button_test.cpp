// Buttons on the host board: GPIO buttons debounced by the 1 kHz sampling, PWM buttons
// read like a switch, the functions they run (as RC channel 2's, source 2), inverted
// buttons at start-up, the BUTTON_CHANGE reports, the pre-arm check and the singleton.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "platform/mcu/gpio.h"
#include "sim/pins/pulse_generator.h"
#include "tests/io/camera/peripheral_rig.h"

namespace {

using namespace peripheral_test;
using Call = rc_test::TestChannel::Call;

// An accepted function that does nothing itself.
constexpr uint16_t FUNCTION = 300;
// The positions expected as the second value of a Call. No test here expects 1.
constexpr uint8_t LOW = 0;
constexpr uint8_t HIGH = 2;
// Output 6's pin is PA1.
const mcu::Line OUTPUT6_LINE = mcu::line(mcu::PORT_A, 1);

// The buttons start disabled, so that the test sets its pins first; this enables them.
void enable(Rig &rig)
{
    // Updates come every 200 ms, so this run takes in the first one, at which each enabled button
    // runs its function once.
    Rig::set("BTN_ENABLE", 1);
    rig.run_ms(200);
}

// The times of the function's log records, in microseconds and in log order. Each record is
// checked on the way for the right function and source.
std::vector<uint64_t> aux_times(const Rig &rig)
{
    std::vector<uint64_t> out;
    for (const logreader::Record &r : rig.records("AUXF")) {
        EXPECT_EQ(r["function"].u, FUNCTION);
        EXPECT_EQ(r["source"].u, 2u) << "a button";
        out.push_back(r["TimeUS"].u);
    }
    return out;
}

TEST(Button, GpioPressesAreDebouncedAndReported)
{
    // SERVO6_FUNCTION = -1 takes the pin away from the servo output, so that the button can use
    // it. BTN_REPORT_SEND is the number of seconds for which a change is reported.
    const Params params = {{"SERVO6_FUNCTION", -1}, {"BTN_PIN1", OUTPUT6_PIN}, {"BTN_FUNC1", FUNCTION},
                           {"BTN_REPORT_SEND", 3}};
    on_board(params, [](Rig &rig) {
        // A reference, so calls made later in the test show up in it.
        std::vector<Call> &calls = rig.rc_ch(2).calls;
        Rig::drive(OUTPUT6_PIN, 0);
        enable(rig);
        EXPECT_EQ(calls, (std::vector<Call>{{FUNCTION, LOW}})) << "every button acts at the first update";
        EXPECT_EQ(rig.peer.count(MAVLINK_MSG_ID_BUTTON_CHANGE), 0u) << "no change yet";

        Rig::drive(OUTPUT6_PIN, 1);
        rig.run_ms(40);
        Rig::drive(OUTPUT6_PIN, 0);
        // Long enough for at least two updates, so a press wrongly accepted would have shown.
        rig.run_ms(500);
        EXPECT_EQ(calls.size(), 1u) << "a 40 ms press is a bounce";

        const uint64_t press_us = NV_HAL::micros64();
        Rig::drive(OUTPUT6_PIN, 1);
        // 50 ms of debounce and at most 200 ms to the next update make 250 ms, which leaves 60 ms
        // to spare.
        rig.run_ms(310);
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[1], (Call{FUNCTION, HIGH}));
        const std::vector<uint64_t> times = aux_times(rig);
        ASSERT_EQ(times.size(), 2u);
        EXPECT_GT(times[1], press_us + 50000);
        EXPECT_LT(times[1], press_us + 50000 + 200000 + 2500) << "at the first update after the debounce";
        Rig::drive(OUTPUT6_PIN, 0);
        // Well past the 3 s of reporting, so that the reports counted below have come to an end.
        rig.run_ms(6000);
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls[2], (Call{FUNCTION, LOW}));

        // About once a second for 3 s after the last change.
        const std::vector<uint64_t> reports = rig.peer.times(MAVLINK_MSG_ID_BUTTON_CHANGE);
        // Reports leave at updates, more than 1 s apart, so the count depends on how the updates
        // fall and only a range can be expected.
        ASSERT_GE(reports.size(), 2u);
        ASSERT_LE(reports.size(), 4u);
        for (size_t i = 1; i < reports.size(); i++) {
            EXPECT_GT(reports[i] - reports[i - 1], 1000000u);
        }
        // The release comes about 310 ms after the press and is debounced at about 360 ms.
        // Reporting then ends near 3360 ms, within the 3700 ms allowed here.
        EXPECT_LT(reports.back(), press_us + 300000 + 3000000 + 400000);
        const mavlink_button_change_t last =
            rig.peer.all<mavlink_button_change_t>(MAVLINK_MSG_ID_BUTTON_CHANGE).back();
        EXPECT_EQ(last.state, 0) << "released";
        // The debounced release, at about 360 ms, lies within 150 to 450 ms after the press. The
        // debounced press, at about 50 ms, does not, so a time left over from it would fail.
        EXPECT_NEAR(double(last.last_change_ms), double(press_us / 1000 + 300), 150.0) << "the release";

        // 60 ms, with the update 70 ms after the press: seen pressed, then released.
        rig.run_past_button_update();
        // The next update is now 70 ms away. The press counts from 50 ms on, and the release at 60
        // ms counts only from 110 ms on, so that update still sees the button pressed and the
        // following one sees it released.
        rig.run_ms(130);
        Rig::drive(OUTPUT6_PIN, 1);
        rig.run_ms(60);
        Rig::drive(OUTPUT6_PIN, 0);
        rig.run_ms(500);
        ASSERT_EQ(calls.size(), 5u);
        EXPECT_EQ(calls[3], (Call{FUNCTION, HIGH}));
        EXPECT_EQ(calls[4], (Call{FUNCTION, LOW}));
    });
}

TEST(Button, PwmButtonsReadLikeASwitch)
{
    // Option value 1 makes this a PWM button.
    const Params params = {{"SERVO6_FUNCTION", -1}, {"BTN_PIN2", OUTPUT6_PIN}, {"BTN_OPTIONS2", 1},
                           {"BTN_FUNC2", FUNCTION}};
    on_board(params, [](Rig &rig) {
        std::vector<Call> &calls = rig.rc_ch(2).calls;
        sim::pins::PulseGenerator generator(OUTPUT6_LINE);
        // One 20 ms frame, repeated: 1850 us high is followed by 18150 us low. The width must stay
        // below 20000, or the unsigned subtraction wraps.
        const auto pulses = [&](uint32_t width_us) { generator.play({{1, width_us}, {0, 20000 - width_us}}, true); };
        pulses(1500);
        enable(rig);
        EXPECT_EQ(calls, (std::vector<Call>{{FUNCTION, LOW}}));
        rig.run_ms(1000);
        EXPECT_EQ(calls.size(), 1u) << "1500 us keeps the state";

        pulses(1850);
        rig.run_ms(200);
        EXPECT_EQ(calls.size(), 1u) << "one update is not yet more than 50 ms";
        // The first update after the change only notes the new reading. The second, 200 ms later,
        // finds it has lasted more than 50 ms and accepts it.
        rig.run_ms(200);
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[1], (Call{FUNCTION, HIGH}));
        // The state has one bit per button: button 2 is bit 1, hence 2.
        EXPECT_EQ(rig.peer.all<mavlink_button_change_t>(MAVLINK_MSG_ID_BUTTON_CHANGE).back().state, 2);

        pulses(1500);
        rig.run_ms(1000);
        EXPECT_EQ(calls.size(), 2u) << "1500 us keeps it pressed";
        pulses(900);
        // Two updates are needed here too, at most 400 ms.
        rig.run_ms(600);
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls[2], (Call{FUNCTION, LOW}));
    });
}

// Option value 2 inverts the button, so a low pin reads as HIGH. The call comes from the first
// update alone, without any edge on the pin.
TEST(Button, InvertedButtonsRunHighWhenReleasedAtStartUp)
{
    const Params params = {{"SERVO6_FUNCTION", -1}, {"BTN_PIN1", OUTPUT6_PIN}, {"BTN_OPTIONS1", 2},
                           {"BTN_FUNC1", FUNCTION}};
    on_board(params, [](Rig &rig) {
        Rig::drive(OUTPUT6_PIN, 0);
        enable(rig);
        EXPECT_EQ(rig.rc_ch(2).calls, (std::vector<Call>{{FUNCTION, HIGH}}));
    });
}

TEST(Button, NothingRunsWithoutRcChannelTwo)
{
    const Params params = {{"SERVO6_FUNCTION", -1}, {"BTN_PIN1", OUTPUT6_PIN}, {"BTN_FUNC1", FUNCTION}};
    on_board(params, [](Rig &rig) {
        // Takes channel 2 away before the buttons are enabled, so neither the first update nor the
        // later press has a channel to run on, and neither is logged.
        rig.g2.rc_channels.present = 1;
        Rig::drive(OUTPUT6_PIN, 0);
        enable(rig);
        Rig::drive(OUTPUT6_PIN, 1);
        rig.run_ms(1000);
        EXPECT_TRUE(rig.rc_ch(2).calls.empty());
        EXPECT_TRUE(rig.records("AUXF").empty());
    });
}

TEST(Button, ThePreArmCheckNamesTheFirstBadPin)
{
    struct Case {
        Params params;
        bool passes;
        const char *text;
    };
    // A disabled set of buttons passes even with pin 99. The last two cases swap pins 50 and 99
    // between a lower and a higher button, and each time the lower button's pin is the one named.
    const Case cases[] = {
        {{{"BTN_ENABLE", 0}, {"BTN_PIN1", 99}}, true, ""},
        {{{"SERVO6_FUNCTION", -1}, {"BTN_PIN1", OUTPUT6_PIN}}, true, ""},
        {{{"SERVO1_FUNCTION", 33}, {"BTN_PIN2", 50}, {"BTN_PIN3", 99}}, false, "BTN_PIN2=50, set SERVO1_FUNCTION=-1"},
        {{{"BTN_PIN3", 99}, {"BTN_PIN4", 50}}, false, "BTN_PIN3=99 invalid"},
    };
    for (const Case &c : cases) {
        Params params = c.params;
        // Only the first parameter is looked at, so a case that sets BTN_ENABLE itself must list
        // it first, and no case may have an empty list.
        if (params.front().first != std::string("BTN_ENABLE")) {
            params.push_back({"BTN_ENABLE", 1});
        }
        on_board(params, [&](Rig &rig) {
            // Starts empty, so the comparison with "" also shows that a passing check writes no
            // message.
            char text[64] = "";
            EXPECT_EQ(rig.button().arming_checks(sizeof(text), text), c.passes) << c.text;
            EXPECT_STREQ(text, c.text);
        });
    }
}

TEST(Button, ASecondOneStopsTheSystem)
{
    expect_panic(
        [] {
            // Statics inside the lambda are built only when it runs, so the second constructor
            // panics there and not while the test program starts.
            static NV_Button first;
            static NV_Button second;
        },
        "NV_Button must be singleton");
}

}  // namespace
