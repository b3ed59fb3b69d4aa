// The servo and relay commands on the host board, read on the outputs' probes and the
// relays' pins: repeats and their timing, channels a command may not take, the scaled RC
// functions, the hold until the RC input moves, and relay toggles from commands and
// from the pilot's switches.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "board/hal/system.h"
#include "io/relay/relay.h"
#include "io/relay/servo_relay_events.h"
#include "tests/io/srv_channel/servo_rig.h"

namespace {

using namespace servo_test;

// The pulse widths an output took after `start_ms`, with the time each began (ms after
// it), over `ms` of passes.
std::vector<std::pair<uint32_t, double>> changes(Rig &rig, uint8_t output, uint32_t start_ms, uint32_t ms)
{
    // The first pass is recorded whatever the width is, so entry 0 is the state after one pass and
    // each later entry is a change. Times are read after the pass that showed the change, so they
    // can be late by up to a pass.
    std::vector<std::pair<uint32_t, double>> seen;
    for (uint32_t i = 0; i < ms * 1000 / Rig::PASS_US; i++) {
        rig.passes(1);
        const double w = rig.width(output);
        // Exact comparison is intended: a width that stays the same, even when commanded again,
        // adds no entry, so a caller can tell two steps apart just where their widths differ.
        if (seen.empty() || seen.back().second != w) {
            seen.push_back({NV_HAL::millis() - start_ms, w});
        }
    }
    return seen;
}

TEST(ServoRelayEvents, ARepeatStartsAtOnceAlternatesWithTheTrimAndEndsOnIt)
{
    // The trim is set to 1450, away from a round middle value, so that the steps back can be
    // recognised as this channel's trim.
    on_board({{"SERVO4_TRIM", 1450}}, [](Rig &rig) {
        rig.run_ms(20);
        // An output that no function and no command drives sends no pulses, which the probe shows
        // as width 0.
        EXPECT_EQ(rig.width(4), 0);
        const uint32_t start = NV_HAL::millis();
        ASSERT_TRUE(rig.events.do_repeat_servo(4, 1900, 3, 1000));
        const auto seen = changes(rig, 4, start, 4000);
        // A count of 3 gives six steps, the value and the trim three times each. With a period of
        // 1000 ms a step lasts 500 ms, so step 5, the last trim, begins at 2500 ms. The remaining
        // 1500 ms of the 4000 would show a seventh entry if the repeat went on.
        const double expected[] = {1900, 1450, 1900, 1450, 1900, 1450};
        // Fatal, because the loop below indexes `expected`, which has six entries, by the size of
        // `seen`.
        ASSERT_EQ(seen.size(), 6u);
        for (size_t i = 0; i < seen.size(); i++) {
            EXPECT_NEAR(double(seen[i].first), 500.0 * double(i), 5.0) << "step " << i;
            EXPECT_EQ(seen[i].second, expected[i]) << "step " << i;
        }
    });
}

TEST(ServoRelayEvents, ACountOfMinusOneRepeatsForEver)
{
    on_board({}, [](Rig &rig) {
        const uint32_t start = NV_HAL::millis();
        ASSERT_TRUE(rig.events.do_repeat_servo(3, 1200, -1, 100));
        // A period of 100 ms changes the width every 50 ms: 3000 / 50 = 60 steps, the last of them
        // at about 2950 ms.
        const auto seen = changes(rig, 3, start, 3000);
        EXPECT_GE(seen.size(), 60u);
        EXPECT_GE(seen.back().first, 2950u) << "still going";
    });
}

TEST(ServoRelayEvents, ChannelsOfOtherProducersAreRefused)
{
    on_board({{"SERVO2_FUNCTION", F::k_motor1}, {"SERVO5_FUNCTION", F::k_landing_gear_control}}, [](Rig &rig) {
        EXPECT_FALSE(rig.events.do_set_servo(2, 1500));
        EXPECT_FALSE(rig.events.do_repeat_servo(5, 1500, 2, 1000));
        EXPECT_FALSE(rig.events.do_set_servo(0, 1500));
        EXPECT_FALSE(rig.events.do_set_servo(17, 1500));
        // The 6 in front is the severity that the rig's text recorder adds. Channels 0 and 17 are
        // refused as well but send no text, so the list holds two entries for four refusals.
        EXPECT_EQ(texts(), (std::vector<std::string>{"6 ServoRelayEvent: Channel 2 is already in use",
                                                     "6 ServoRelayEvent: Channel 5 is already in use"}));
        rig.run_ms(20);
        // A refused command must leave the output untouched, so output 2 still has no pulses after
        // several passes.
        EXPECT_EQ(rig.width(2), 0);
    });
}

TEST(ServoRelayEvents, ScaledRcFunctionsTakeTheCommandAsAnAngle)
{
    // Both outputs take RC input 2, output 1 scaled and output 2 raw, so one command shows both
    // treatments.
    const Params params = {{"SERVO1_FUNCTION", F::k_rcin1_mapped + 1}, {"SERVO2_FUNCTION", F::k_rcin1 + 1}};
    on_board(params, [](Rig &rig) {
        struct Case {
            uint16_t pwm;
            double mapped;  // 1500 + (pwm * 9 - 13500) over +-4500 onto 1100-1900
        };
        // 1750 gives 1750 * 9 - 13500 = 2250, half of 4500, so half of the 400 us above 1500:
        // 1700. 2100 gives 5400, which is held to 4500 and ends at 1900. The raw channel passes
        // 2100 and 900 on unchanged.
        const Case cases[] = {{1750, 1700}, {2100, 1900}, {900, 1100}, {1400, 1420}, {1500, 1500}};
        rig.run_ms(50);  // the RC inputs are there, and steady: the commands hold
        for (const Case &c : cases) {
            ASSERT_TRUE(rig.events.do_set_servo(1, c.pwm));
            ASSERT_TRUE(rig.events.do_set_servo(2, c.pwm));
            rig.run_ms(10);
            EXPECT_EQ(rig.width(1), c.mapped) << c.pwm;
            EXPECT_EQ(rig.width(2), c.pwm) << c.pwm;
        }
    });
}

TEST(ServoRelayEvents, APassThroughChannelHoldsTheCommandUntilItsInputMovesBeyondTheDeadZone)
{
    on_board({{"SERVO1_FUNCTION", F::k_rcin1}, {"RC1_DZ", 20}}, [](Rig &rig) {
        rig.set_rc(1, 1500);
        rig.run_ms(50);
        EXPECT_EQ(rig.width(1), 1500);
        ASSERT_TRUE(rig.events.do_set_servo(1, 1800));
        struct Step {
            uint16_t rc;
            double output;
        };
        // The input stood at 1500 when the command came. 1480 and 1520 are exactly 20 away, which
        // still holds; 1525 is 25 away and ends the hold. The last row shows that the hold does
        // not come back: 1500 is the old position again, yet the output follows it instead of
        // returning to 1800.
        const Step steps[] = {{1500, 1800}, {1510, 1800}, {1480, 1800}, {1520, 1800}, {1525, 1525}, {1500, 1500}};
        for (const Step &s : steps) {
            rig.set_rc(1, s.rc);
            rig.run_ms(50);
            EXPECT_EQ(rig.width(1), s.output) << "RC " << s.rc;
        }
    });
}

TEST(ServoRelayEvents, RelayCommandsSetToggleAndCancelRepeats)
{
    // Function -1 makes outputs 2 and 3 plain GPIO pins, which the relays on pins 51 and 52 need.
    // The commands count relays from 0, so index 0 is RELAY1 and index 1 is RELAY2.
    const Params params = {
        {"SERVO2_FUNCTION", -1}, {"RELAY1_FUNCTION", 1}, {"RELAY1_PIN", 51},
        {"SERVO3_FUNCTION", -1}, {"RELAY2_FUNCTION", 1}, {"RELAY2_PIN", 52},
        {"RC9_OPTION", float(RC_Channel::AUX_FUNC::RELAY2)},
    };
    on_board(params, [](Rig &rig) {
        NV_ServoRelayEvents &events = rig.events;
        struct Step {
            uint8_t state;
            bool on;
        };
        // The order of the rows matters: state 2 toggles, so each result builds on the row before,
        // beginning with a relay that is off. 1 twice leaves it on, and the last row leaves it on
        // for the repeat below.
        const Step steps[] = {{2, true}, {2, false}, {1, true}, {1, true}, {0, false}, {7, true}};
        for (const Step &s : steps) {
            EXPECT_TRUE(events.do_set_relay(0, s.state));
            EXPECT_EQ(rig.relay.get(0), s.on) << "state " << int(s.state);
        }
        EXPECT_FALSE(events.do_set_relay(2, 1)) << "relay 3 has no pin";
        EXPECT_FALSE(events.do_repeat_relay(6, 3, 1000));

        // A repeat toggles at once and every half period, until a command ends it.
        ASSERT_TRUE(events.do_repeat_relay(0, 5, 400));
        // The relay was on, so the immediate first toggle turns it off. The next comes 200 ms
        // later, half of 400, and the check at 210 ms finds it on.
        EXPECT_FALSE(rig.relay.get(0));
        rig.run_ms(210);
        EXPECT_TRUE(rig.relay.get(0));
        ASSERT_TRUE(events.do_set_relay(0, 0));
        // A repeat that kept running would toggle at about 400, 600, 800, 1000 and 1200 ms, an odd
        // number of times, and leave the relay on here.
        rig.run_ms(1000);
        EXPECT_FALSE(rig.relay.get(0));

        // The pilot's switch of relay 2.
        rig.set_rc(9, 1900);
        // The switches are read once in 40 passes and debounced, so a new position needs this long
        // to act.
        rig.run_ms(400);
        EXPECT_TRUE(rig.relay.get(1));
        rig.set_rc(9, 1100);
        rig.run_ms(400);
        EXPECT_FALSE(rig.relay.get(1));
    });
}

}  // namespace
