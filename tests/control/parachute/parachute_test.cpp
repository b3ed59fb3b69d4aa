// The parachute on the host board: the release pulse on its servo output or relay pin
// after the delay, the hold-open option, the critical sink rate, enabling and disabling,
// the arming texts and the relay index of older settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "io/notify/notify.h"
#include "platform/mcu/host/gpio_model.h"
#include "tests/control/motors/motors_rig.h"

namespace {

using namespace motors_test;

// The parachute's servo on output 8.
const Params SERVO_CHUTE = {{"CHUTE_ENABLED", 1}, {"CHUTE_TYPE", 10}, {"SERVO8_FUNCTION", 27}};
// The parachute's relay on output 7's pin (GPIO 56).
const Params RELAY_CHUTE = {{"CHUTE_ENABLED", 1}, {"CHUTE_TYPE", 0}, {"SERVO7_FUNCTION", -1},
                            {"RELAY1_FUNCTION", 3}, {"RELAY1_PIN", 56}};

// Takes params by value, so the shared constants stay unchanged. The additions go last and may
// repeat a name: SERVO_CHUTE with CHUTE_ENABLED 0 added holds both 1 and 0, and the later one is
// meant to win.
Params with(Params params, const Params &more)
{
    params.insert(params.end(), more.begin(), more.end());
    return params;
}

// When the release output was on, in ms after the release command, as [first, last].
struct Pulse {
    // Negative means the output was never seen on; a measured time is 0 or more.
    double first_ms = -1;
    double last_ms = -1;
};

// Commands the release, then samples the output once per pass. A pass sends its outputs after
// each_pass, so a change is seen one pass later; with 2.5 ms passes this is why the tests allow 3
// ms.
Pulse release_pulse(Rig &rig, const std::function<bool()> &output_on, uint32_t run_ms)
{
    Pulse pulse;
    const uint32_t released_at = NV_HAL::millis();
    rig.parachute.release();
    rig.each_pass = [&](uint32_t) {
        rig.parachute.update();
        if (output_on()) {
            const double t = double(NV_HAL::millis() - released_at);
            pulse.first_ms = pulse.first_ms < 0 ? t : pulse.first_ms;
            pulse.last_ms = t;
        }
    };
    rig.run_ms(run_ms);
    // The callback refers to locals of this function and must be gone before it returns. From here
    // on update() is no longer called.
    rig.each_pass = {};
    return pulse;
}

uint32_t count_events(Rig &rig, uint8_t id)
{
    uint32_t n = 0;
    const logreader::Log log = rig.log();
    for (const logreader::Record &r : log.records) {
        // The conditional covers the whole && expression, so Id is read only from EV records.
        n += r.name == "EV" && r["Id"].u == id ? 1 : 0;
    }
    return n;
}

TEST(Parachute, ServoPulseFromTheDelayForTwoSeconds)
{
    on_board(SERVO_CHUTE, [](Rig &rig) {
        // The parachute is updated before release too, so that its servo is driven to the off
        // position.
        rig.each_pass = [&](uint32_t) { rig.parachute.update(); };
        rig.run_ms(100);
        EXPECT_EQ(rig.pulse(7), 1100) << "CHUTE_SERVO_OFF";
        bool flag_seen = false;
        const Pulse p = release_pulse(rig, [&] {
            // The flag is sampled during the run because it is cleared when the pulse ends; a
            // check afterwards would miss it.
            flag_seen = flag_seen || NV_Notify::flags.parachute_released;
            return rig.pulse(7) == 1300;
        }, 3500);
        // No delay is set here, so this is the default: on at 500 ms, off two seconds later at
        // 2500 ms.
        EXPECT_NEAR(p.first_ms, 500, 3);
        EXPECT_NEAR(p.last_ms, 2500, 3);
        EXPECT_EQ(rig.pulse(7), 1100);
        EXPECT_TRUE(flag_seen);
        EXPECT_FALSE(NV_Notify::flags.parachute_released) << "cleared once the pulse ended";
        EXPECT_TRUE(rig.parachute.released()) << "stays released";
        EXPECT_EQ(texts(), std::vector<std::string>{"6 Parachute: Released"});
        EXPECT_EQ(count_events(rig, 51), 1u);
    });
}

TEST(Parachute, RelayPulseAndASecondReleaseKeepsTheFirstTime)
{
    on_board(RELAY_CHUTE, [](Rig &rig) {
        // Outputs count from 0 here, so 6 is output 7, the pin RELAY_CHUTE assigns to the relay.
        const mcu::Line pin = sim::outputs::output_line(6);
        const uint32_t released_at = NV_HAL::millis();
        rig.parachute.release();
        rig.each_pass = [&](uint32_t) { rig.parachute.update(); };
        rig.run_ms(300);
        // Comes at 300 ms. If it restarted the delay, the pulse would run from about 800 to 2800
        // ms instead of 500 to 2500.
        rig.parachute.release();  // again: the first command's time holds
        Pulse p;
        rig.each_pass = [&](uint32_t) {
            rig.parachute.update();
            if (mcu::host::pin_voltage(pin) > 1.6f) {
                const double t = double(NV_HAL::millis() - released_at);
                p.first_ms = p.first_ms < 0 ? t : p.first_ms;
                p.last_ms = t;
            }
        };
        // Ends about 3300 ms after the first command, well past the pulse, so the pin can be
        // checked as off again.
        rig.run_ms(3000);
        EXPECT_NEAR(p.first_ms, 500, 3);
        EXPECT_NEAR(p.last_ms, 2500, 3);
        EXPECT_LT(mcu::host::pin_voltage(pin), 1.6f);
    });
}

TEST(Parachute, DelayAndHoldOpenOptions)
{
    struct Case {
        float delay_ms;
        float options;
        double first_ms;
        double last_ms;  // -1: still on at the end
    };
    // A delay of -100 acts as 0 and the pulse still lasts two seconds, from 0 to 2000 ms. Option 1
    // removes the end of the pulse.
    const Case cases[] = {{-100, 0, 0, 2000}, {1000, 0, 1000, 3000}, {500, 1, 500, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "DELAY_MS " << c.delay_ms << " OPTIONS " << c.options);
        on_board(with(SERVO_CHUTE, {{"CHUTE_DELAY_MS", c.delay_ms}, {"CHUTE_OPTIONS", c.options}}), [&](Rig &rig) {
            const Pulse p = release_pulse(rig, [&] { return rig.pulse(7) == 1300; }, 4000);
            EXPECT_NEAR(p.first_ms, c.first_ms, 3);
            // With hold-open there is no last time to compare. At 4000 ms a normal pulse would
            // have ended at 2500, so an output still on shows that it is held.
            if (c.last_ms < 0) {
                EXPECT_EQ(rig.pulse(7), 1300) << "held on";
                EXPECT_TRUE(rig.parachute.release_in_progress());
            } else {
                EXPECT_NEAR(p.last_ms, c.last_ms, 3);
            }
        });
    }
}

TEST(Parachute, CriticalSinkReleasesAfterMoreThanASecond)
{
    on_board(with(SERVO_CHUTE, {{"CHUTE_CRT_SINK", 3}}), [](Rig &rig) {
        NV_Parachute &chute = rig.parachute;
        // Not flying, or sinking no faster than the critical rate: nothing starts.
        chute.set_sink_rate(10);
        // Time passes here without Rig::passes, so only the calls made in this test feed the sink
        // rate check.
        hal.scheduler->delay(1500);
        chute.check_sink_rate();
        chute.set_is_flying(true);
        // Exactly the critical rate of 3 does not count as sinking too fast.
        chute.set_sink_rate(3);
        hal.scheduler->delay(1500);
        chute.check_sink_rate();
        EXPECT_FALSE(chute.released());

        // A dip below the critical rate starts the count again.
        chute.set_sink_rate(3.5f);
        hal.scheduler->delay(800);
        // The two fast stretches add up to 1600 ms, but only 800 ms lie after this dip, which is
        // below the limit of one second.
        chute.set_sink_rate(2);
        chute.set_sink_rate(3.5f);
        hal.scheduler->delay(800);
        chute.check_sink_rate();
        EXPECT_FALSE(chute.released());

        // Clears the count left by the previous step, so the 1000 ms below start at the next line.
        chute.set_sink_rate(2);
        chute.set_sink_rate(4);
        hal.scheduler->delay(1000);
        // Reporting a fast sink again must not restart the count, or the release 1 ms later would
        // not happen.
        chute.set_sink_rate(4);
        chute.check_sink_rate();
        EXPECT_FALSE(chute.released()) << "1000 ms is not enough";
        hal.scheduler->delay(1);
        chute.check_sink_rate();
        EXPECT_TRUE(chute.released()) << "1001 ms is";
    });
}

TEST(Parachute, DisabledRefusesAndEnablingIsLogged)
{
    on_board(with(SERVO_CHUTE, {{"CHUTE_ENABLED", 0}}), [](Rig &rig) {
        // While disabled, the command is dropped entirely: no released state and no text.
        rig.parachute.release();
        EXPECT_FALSE(rig.parachute.released());
        EXPECT_TRUE(texts().empty());
        rig.parachute.enabled(true);
        rig.parachute.enabled(false);
        rig.parachute.enabled(true);
        rig.run_ms(100);
        // Two of the three calls enable and one disables, so event 50 is expected twice and event
        // 49 once.
        EXPECT_EQ(count_events(rig, 50), 2u);
        EXPECT_EQ(count_events(rig, 49), 1u);
        // enabled(true) at run time is enough; the parameter the board booted with was 0.
        rig.parachute.release();
        EXPECT_TRUE(rig.parachute.released());
    });
}

TEST(Parachute, ArmingTexts)
{
    struct Case {
        Params params;
        bool release;
        const char *text;
    };
    // An empty text stands for a passed check. Type 10 is checked for a servo channel, types 0 and
    // 5 for a relay, and a released parachute fails even when its output is set up.
    const Case cases[] = {
        {{{"CHUTE_TYPE", 10}}, false, ""},  // disabled: nothing to check
        {{{"CHUTE_ENABLED", 1}, {"CHUTE_TYPE", 10}}, false, "Chute has no channel"},
        {{{"CHUTE_ENABLED", 1}, {"CHUTE_TYPE", 0}}, false, "Chute has no relay"},
        {{{"CHUTE_ENABLED", 1}, {"CHUTE_TYPE", 5}}, false, "Chute has no relay"},
        {SERVO_CHUTE, false, ""},
        {RELAY_CHUTE, false, ""},
        {SERVO_CHUTE, true, "Chute is released"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        on_board(c.params, [&](Rig &rig) {
            if (c.release) {
                rig.parachute.release();
            }
            // Starts empty so that a passed check, which may leave the buffer alone, compares
            // equal to the expected empty text.
            char text[50] = "";
            EXPECT_EQ(rig.parachute.arming_checks(sizeof(text), text), c.text[0] == '\0');
            EXPECT_STREQ(text, c.text);
        });
    }
}

TEST(Parachute, RelayIndexOfOlderSettings)
{
    struct Case {
        Params params;
        bool found;
        int8_t index;
    };
    // The second and third cases both leave the parachute disabled; what differs is that the
    // second sets CHUTE_ENABLED explicitly. Type 10 is the servo and has no relay index.
    const Case cases[] = {
        {{{"CHUTE_ENABLED", 1}, {"CHUTE_TYPE", 2}}, true, 2},
        {{{"CHUTE_ENABLED", 0}, {"CHUTE_TYPE", 3}}, true, 3},  // disabled, but set by the user
        {{{"CHUTE_TYPE", 1}}, false, 0},                      // never configured
        {{{"CHUTE_ENABLED", 1}, {"CHUTE_TYPE", 10}}, false, 0},
    };
    for (const Case &c : cases) {
        on_board(c.params, [&](Rig &rig) {
            int8_t index = -1;
            EXPECT_EQ(rig.parachute.get_legacy_relay_index(index), c.found);
            // The index is compared only when one was found; the 0 in the other cases is a filler.
            if (c.found) {
                EXPECT_EQ(index, c.index);
            }
        });
    }
}

}  // namespace
