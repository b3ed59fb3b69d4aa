// The battery monitor's front end on the host board: instances, failsafes with their
// timers and priorities, resets, pre-arm checks and the announcement of a pack that is
// powering off, over the rig's own backend and the analog inputs.
#include <gtest/gtest.h>

#include "tests/sensors/battery/battery_rig.h"

namespace {

using namespace battery_test;
using Failsafe = NV_BattMonitor::Failsafe;

// The pads that give `volts` and `amps` at the battery sense with the multipliers
// the tests configure (11 V and 40 A per input volt).
constexpr float VOLT_MULT = 11.0f;
constexpr float AMP_PERVLT = 40.0f;

// Without `amps` the current pad is set to 0 V, which also clears a current set earlier.
void set_pack(float volts, float amps = 0.0f)
{
    set_pad(hwdef::LINE_BATT_VOLTAGE, volts / VOLT_MULT);
    set_pad(hwdef::LINE_BATT_CURRENT, amps / AMP_PERVLT);
}

// Belongs before battery.init(), which chooses the backend by MONITOR; scale_analog() belongs
// after it.
void configure_analog(uint8_t i, int8_t monitor)
{
    set_batt(i, "MONITOR", monitor);
}

// The multipliers undo the divisions in set_pack(). Until they are set, a pack of 10.4 V, 0.945 V
// at the pad, does not read back as 10.4 V.
void scale_analog(uint8_t i)
{
    set_batt(i, "VOLT_MULT", VOLT_MULT);
    set_batt(i, "AMP_PERVLT", AMP_PERVLT);
}

// The slots are counted up to the configured one, so an index below num_instances() may have no
// backend, and the getters must answer for it too.
TEST(BattMonitorInstances, AnEmptyFirstInstanceCountsButAnswersAsAbsent)
{
    in_board([](Rig &rig) {
        set_batt(0, "MONITOR", 0);
        set_batt(1, "MONITOR", 4);
        battery.init();
        // The second instance defaults to the pins of the second battery sense, which is why the
        // pads set below are the BATT2 ones.
        EXPECT_EQ(test_board::get_param("BATT2_VOLT_PIN"), 12);
        EXPECT_EQ(test_board::get_param("BATT2_CURR_PIN"), 11);
        scale_analog(1);
        set_pad(hwdef::LINE_BATT2_VOLTAGE, 15.0f / VOLT_MULT);
        set_pad(hwdef::LINE_BATT2_CURRENT, 4.0f / AMP_PERVLT);
        rig.run(1.0f);

        EXPECT_EQ(battery.num_instances(), 2);
        EXPECT_TRUE(battery.healthy(1));
        EXPECT_NEAR(battery.voltage(1), 15.0f, 0.02f);
        // Passed on to the calls for instance 0 too, where the return value alone tells that there
        // is nothing to read.
        float value = -1.0f;
        EXPECT_TRUE(battery.current_amps(value, 1));
        EXPECT_NEAR(value, 4.0f, 0.05f);

        // Instance 0 has no backend: nothing to report, and it spoils no health.
        EXPECT_TRUE(battery.healthy());
        EXPECT_FALSE(battery.healthy(0));
        EXPECT_EQ(battery.voltage(0), 0.0f);
        EXPECT_FALSE(battery.current_amps(value, 0));
        EXPECT_FALSE(battery.consumed_mah(value, 0));
        EXPECT_FALSE(battery.consumed_wh(value, 0));
        EXPECT_FALSE(battery.get_temperature(value, 0));
        uint8_t pct;
        EXPECT_FALSE(battery.capacity_remaining_pct(pct, 0));
        EXPECT_FALSE(battery.has_cell_voltages(0));
        EXPECT_EQ(battery.get_cell_voltages(0).cells[0], NV_BattMonitor::CELL_UNKNOWN);
        // Instance 1 has a pack and gives a state; instance 2 lies beyond the two that are counted
        // and gives UNDEFINED.
        EXPECT_EQ(battery.get_mavlink_charge_state(1), MAV_BATTERY_CHARGE_STATE_OK);
        EXPECT_EQ(battery.get_mavlink_charge_state(2), MAV_BATTERY_CHARGE_STATE_UNDEFINED);
        char text[64];
        // An empty slot must not keep the vehicle from arming.
        EXPECT_TRUE(battery.arming_checks(sizeof(text), text));
    });
}

// One analog pack at 10.4 V below LOW_VOLT 10.5 for LOW_TIMER 10 s, armed.
TEST(BattMonitorFailsafe, LowVoltageTriggersOnceAfterTheTimerWhichAnyRecoveryRestarts)
{
    in_board([](Rig &rig) {
        // Type 3 measures the voltage only, so the text expected below says 0 mAh used.
        configure_analog(0, 3);
        set_batt(0, "FS_LOW_ACT", 2);
        battery.init();
        scale_analog(0);
        // The timers run only while armed, so arming comes before the voltage drops.
        hal.util->set_soft_armed(true);

        // 9 s low, 1 s recovered, then low again. A timer that merely paused during the recovery
        // would reach 10 s about 1 s into the second drop, long before the check that nothing has
        // been announced.
        set_pack(10.4f);
        rig.run(9.0f);
        set_pack(12.0f);
        rig.run(1.0f);
        set_pack(10.4f);
        // The inputs average over the 100 ms before each read, so the pack shows low
        // from the second read on: 10 s later the timer has not yet passed 10 s.
        rig.run(10.1f);
        EXPECT_TRUE(front.texts_with("is low").empty());
        EXPECT_EQ(battery.get_mavlink_charge_state(0), MAV_BATTERY_CHARGE_STATE_OK);

        // Brings the second drop to 10.3 s, past the 10 s of LOW_TIMER even when counted from the
        // second read.
        rig.run(0.2f);
        ASSERT_EQ(front.texts_with("is low").size(), 1u);
        EXPECT_EQ(front.texts_with("is low")[0], "Battery 1 is low 10.40V used 0 mAh");
        EXPECT_EQ(recorder.calls, (std::vector<FailsafeCall>{{"low", 2}}));
        EXPECT_TRUE(NV_Notify::flags.battery_failsafe);
        EXPECT_TRUE(battery.has_failsafed());
        EXPECT_EQ(battery.get_mavlink_charge_state(0), MAV_BATTERY_CHARGE_STATE_LOW);
        // The priority is the place of the action in the vehicle's list (5, 1, 2, 4, 3, 0),
        // counted from 0, so a smaller number ranks higher. Action 2 happens to stand at place 2.
        EXPECT_EQ(battery.get_highest_failsafe_priority(), 2);

        // The pack recovers: the failsafe stays while armed, and comes only once.
        set_pack(12.0f);
        // Both this recovery and the drop after it last longer than LOW_TIMER, so a failsafe that
        // could clear or repeat while armed would show.
        rig.run(12.0f);
        set_pack(10.4f);
        rig.run(12.0f);
        EXPECT_EQ(battery.get_failsafe(0), Failsafe::Low);
        EXPECT_EQ(front.texts_with("is low").size(), 1u);
        EXPECT_EQ(recorder.calls.size(), 1u);
        // The ground station sees the low pack.
        const bool seen = rig.run_until(
            [&] {
                // Looks at what has arrived over the link, which may lag behind the front end, so
                // the search is repeated for up to 2 s.
                for (const std::string &t : rig.peer.texts()) {
                    if (t == "Battery 1 is low 10.40V used 0 mAh") {
                        return true;
                    }
                }
                return false;
            },
            2.0f);
        EXPECT_TRUE(seen);
    });
}

// The rig's backend on each instance in `count`.
void test_backends(uint8_t count)
{
    for (uint8_t i = 0; i < count; i++) {
        set_batt(i, "MONITOR", TEST_BACKEND_TYPE);
    }
    // The backends exist only after init(), so their values are set in a second loop.
    battery.init();
    for (uint8_t i = 0; i < count; i++) {
        // A failed ASSERT returns from this helper, which therefore has to be void, but not from
        // the test that called it.
        ASSERT_NE(battery.test_backends[i], nullptr);
        // Above the LOW_VOLT of 10.5 V, so the packs start out sound and a test changes just the
        // one it is about.
        battery.test_backends[i]->voltage = 12.0f;
    }
}

// Valid only after init() and for an instance set to TEST_BACKEND_TYPE; the pointer is not checked
// here.
TestBackend &pack(uint8_t i)
{
    return *battery.test_backends[i];
}

// A critical failsafe after a low one calls the vehicle again only when the critical
// action ranks at least as high in the vehicle's list (5, 1, 2, 4, 3, 0).
TEST(BattMonitorFailsafe, ACriticalFailsafeAfterALowOneCallsAgainByPriority)
{
    // `highest_priority` is the smaller of the two places in the list. Low action 2 and critical
    // action 1 give 1; low action 0 stands at place 5, and the unlisted action 7 does not improve
    // on it.
    struct Case {
        int8_t low_action;
        int8_t critical_action;
        bool called_again;
        int8_t highest_priority;
    };
    const Case cases[] = {
        {2, 1, true, 1},   // ranks higher
        {2, 2, true, 2},   // the same action
        {1, 2, false, 1},  // ranks lower
        {0, 7, false, 5},  // an action the list does not have ranks below all
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "low " << int(c.low_action) << " critical " << int(c.critical_action));
        // A failsafe is taken once and then kept while armed, so each case needs a fresh board.
        in_board([&](Rig &rig) {
            set_batt(0, "CAPACITY", 1000);
            set_batt(0, "LOW_MAH", 500);
            set_batt(0, "CRT_MAH", 200);
            set_batt(0, "FS_LOW_ACT", c.low_action);
            set_batt(0, "FS_CRT_ACT", c.critical_action);
            test_backends(1);
            hal.util->set_soft_armed(true);
            // Leaves 400 of 1000 mAh, below LOW_MAH 500 but above CRT_MAH 200. The 900 mAh set
            // next leave 100, below both.
            pack(0).consumed_mah = 600;
            // Capacity failsafes do not wait for LOW_TIMER, so a fraction of a second is enough.
            rig.run(0.3f);
            EXPECT_EQ(battery.get_mavlink_charge_state(0), MAV_BATTERY_CHARGE_STATE_LOW);
            pack(0).consumed_mah = 900;
            rig.run(0.3f);
            EXPECT_EQ(battery.get_mavlink_charge_state(0), MAV_BATTERY_CHARGE_STATE_CRITICAL);
            // The low failsafe comes first and calls the vehicle in each case; only the second
            // call depends on the ranking. Comparing the whole list also catches repeated calls.
            std::vector<FailsafeCall> expected{{"low", c.low_action}};
            if (c.called_again) {
                expected.push_back({"critical", c.critical_action});
            }
            EXPECT_EQ(recorder.calls, expected);
            EXPECT_EQ(battery.get_highest_failsafe_priority(), c.highest_priority);
            EXPECT_EQ(front.texts_with("is critical").size(), 1u) << "announced either way";
        });
    }
}

// One pack per instance, armed only after 15 s.
TEST(BattMonitorFailsafe, TimersRunOnlyWhileArmedAndOnlyForPositiveVoltages)
{
    struct Case {
        const char *what;
        float voltage;
        int8_t low_timer;
        // Charge already used. LOW_MAH limits what is left, so a large value here makes the pack
        // low.
        float consumed_mah;
        Failsafe expected;
    };
    const Case cases[] = {
        {"low voltage", 10.0f, 10, 0, Failsafe::Low},
        {"no pack: 0 V", 0.0f, 10, 0, Failsafe::None},
        {"LOW_TIMER 0: no voltage failsafe", 10.0f, 0, 0, Failsafe::None},
        {"LOW_TIMER 0: capacity failsafes still", 12.0f, 0, 3000, Failsafe::Low},
        {"a sound pack", 12.0f, 10, 0, Failsafe::None},
    };
    // One instance for each case lets all of them share the same 25 s, with the instance number as
    // the index into `cases`.
    constexpr uint8_t N = sizeof(cases) / sizeof(cases[0]);
    in_board([&](Rig &rig) {
        for (uint8_t i = 0; i < N; i++) {
            set_batt(i, "LOW_TIMER", cases[i].low_timer);
            set_batt(i, "LOW_MAH", 1000);
        }
        test_backends(N);
        for (uint8_t i = 0; i < N; i++) {
            pack(i).voltage = cases[i].voltage;
            pack(i).consumed_mah = cases[i].consumed_mah;
        }
        // Longer than the 10 s timers: had they run while disarmed, the first pack would fail
        // right at arming.
        rig.run(15.0f);
        // This covers instance 3 as well, whose charge is already past its limit: disarmed, a
        // failsafe that needs no timer does not come either.
        EXPECT_TRUE(recorder.calls.empty()) << "nothing while disarmed";
        EXPECT_FALSE(battery.has_failsafed());

        hal.util->set_soft_armed(true);
        // 9.5 s stays short of the timer and the next second takes it to 10.5 s. Only instance 0
        // is checked in between, since the capacity failsafe of instance 3 does not wait.
        rig.run(9.5f);
        EXPECT_EQ(battery.get_failsafe(0), Failsafe::None) << "the timer starts at arming";
        rig.run(1.0f);
        for (uint8_t i = 0; i < N; i++) {
            EXPECT_EQ(battery.get_failsafe(i), cases[i].expected) << cases[i].what;
        }
    });
}

TEST(BattMonitorFailsafe, AResetEndsTheFailsafeOnceNoInstanceIsLeftInIt)
{
    in_board([](Rig &rig) {
        // Leaves bit 0 of the reset mask without a backend, for the refused reset below.
        set_batt(0, "MONITOR", 0);
        for (uint8_t i = 1; i <= 2; i++) {
            set_batt(i, "MONITOR", TEST_BACKEND_TYPE);
            set_batt(i, "CAPACITY", 1000);
            set_batt(i, "LOW_MAH", 300);
            set_batt(i, "FS_LOW_ACT", 1);
        }
        battery.init();
        for (uint8_t i = 1; i <= 2; i++) {
            pack(i).voltage = 12.0f;
            // 200 of 1000 mAh are left, below LOW_MAH 300, so both packs go low without waiting
            // for a timer.
            pack(i).consumed_mah = 800;
        }
        hal.util->set_soft_armed(true);
        rig.run(0.3f);
        ASSERT_EQ(battery.get_failsafe(1), Failsafe::Low);
        ASSERT_EQ(battery.get_failsafe(2), Failsafe::Low);
        EXPECT_EQ(battery.get_highest_failsafe_priority(), 1);

        EXPECT_FALSE(battery.reset_remaining_mask(0b001, 100)) << "instance 0 has no backend";
        // Bit 1 is instance 1. At 100 % its used charge returns to 0, and the run that follows
        // shows that the failsafe does not come back.
        EXPECT_TRUE(battery.reset_remaining_mask(0b010, 100));
        rig.run(0.3f);
        EXPECT_EQ(battery.get_failsafe(1), Failsafe::None);
        EXPECT_EQ(battery.get_highest_failsafe_priority(), 1) << "instance 2 is still low";
        EXPECT_TRUE(NV_Notify::flags.battery_failsafe);
        float consumed = 0;
        EXPECT_TRUE(battery.consumed_mah(consumed, 1));
        EXPECT_EQ(consumed, 0.0f);

        // 60 % of 1000 mAh leaves 600, above LOW_MAH, and counts 400 as used. The vehicle is still
        // armed: unlike a recovering voltage, a reset ends the failsafe, and the checks below find
        // it ended without another run.
        EXPECT_TRUE(battery.reset_remaining_mask(0b100, 60));
        EXPECT_TRUE(battery.consumed_mah(consumed, 2));
        EXPECT_FLOAT_EQ(consumed, 400.0f);
        EXPECT_EQ(battery.get_highest_failsafe_priority(), NV_BattMonitor::NO_FAILSAFE_PRIORITY);
        EXPECT_FALSE(NV_Notify::flags.battery_failsafe);
        EXPECT_FALSE(battery.has_failsafed());

        // A later failsafe calls the vehicle again.
        pack(2).consumed_mah = 900;
        rig.run(0.3f);
        // One call each for instances 1 and 2 at the start, and one for instance 2 now that only
        // 100 mAh are left.
        EXPECT_EQ(recorder.calls.size(), 3u);
    });
}

TEST(BattMonitorArming, TheFirstFailingConditionIsReported)
{
    struct Case {
        std::vector<std::pair<const char *, float>> params;  // of instance 0
        float voltage;
        float consumed_mah;
        bool healthy;
        const char *failure;  // null: the check passes
    };
    // A row may break more than one condition to fix their order: 10.4 V is below LOW_VOLT, but
    // unhealthy is reported first. LOW_VOLT 0 switches that limit off, so 9.9 V is reported as
    // critical and not as low. The last two rows set equal limits: critical has to be below low,
    // not just at it.
    const Case cases[] = {
        {{}, 12.0f, 0, true, nullptr},
        {{}, 10.4f, 0, false, "Battery 1 unhealthy"},
        {{{"ARM_VOLT", 12.5f}}, 12.0f, 0, true, "Battery 1 below minimum arming voltage"},
        {{{"ARM_MAH", 3000}}, 12.0f, 500, true, "Battery 1 below minimum arming capacity"},
        {{{"ARM_MAH", 3000}}, 10.4f, 0, true, "Battery 1 low voltage failsafe"},
        {{{"LOW_MAH", 1000}}, 12.0f, 2500, true, "Battery 1 low capacity failsafe"},
        {{{"LOW_VOLT", 0}, {"CRT_VOLT", 10}}, 9.9f, 0, true, "Battery 1 critical voltage failsafe"},
        {{{"CRT_MAH", 500}}, 12.0f, 3000, true, "Battery 1 critical capacity failsafe"},
        {{{"LOW_MAH", 500}, {"CRT_MAH", 500}}, 12.0f, 0, true, "Battery 1 capacity failsafe critical >= low"},
        {{{"CRT_VOLT", 10.5f}}, 12.0f, 0, true, "Battery 1 voltage failsafe critical >= low"},
    };
    in_board([&](Rig &rig) {
        // The second pack stays at 12 V and healthy throughout the cases, so a failure named there
        // is that of the first.
        test_backends(2);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.failure != nullptr ? c.failure : "passes");
            // The cases share one board, so the limits of the case before are switched off with 0
            // first; LOW_VOLT goes back to 10.5 V instead.
            for (const char *name : {"ARM_VOLT", "ARM_MAH", "LOW_MAH", "CRT_VOLT", "CRT_MAH"}) {
                set_batt(0, name, 0);
            }
            set_batt(0, "LOW_VOLT", 10.5f);
            for (const auto &p : c.params) {
                set_batt(0, p.first, p.second);
            }
            pack(0).voltage = c.voltage;
            pack(0).consumed_mah = c.consumed_mah;
            pack(0).healthy = c.healthy;
            // One short run is enough, even for the voltage rows: the arming check does not wait
            // for LOW_TIMER as the failsafe does.
            rig.run(0.1f);
            // Still there after a check that passes, which shows that only a failure writes the
            // text.
            char text[60] = "untouched";
            EXPECT_EQ(battery.arming_checks(sizeof(text), text), c.failure == nullptr);
            EXPECT_STREQ(text, c.failure != nullptr ? c.failure : "untouched");
        }
        // The second pack's failure, with the first one sound.
        set_batt(0, "CRT_VOLT", 0);
        // The texts count from 1, so instance 1 is battery 2. It is reached only because the first
        // pack passes, with the limit of the last case cleared.
        pack(1).healthy = false;
        rig.run(0.1f);
        char text[60];
        EXPECT_FALSE(battery.arming_checks(sizeof(text), text));
        EXPECT_STREQ(text, "Battery 2 unhealthy");
    });
}

TEST(BattMonitorPowerOff, APackPoweringOffIsAnnouncedOnceToTheOtherComponents)
{
    in_board([](Rig &rig) {
        test_backends(2);
        rig.run(0.5f);
        pack(1).powering_off = true;
        // The flag stays set for the whole 2 s, over many updates, so a single text and a single
        // command show that the announcement is not repeated.
        rig.run(2.0f);
        EXPECT_TRUE(NV_Notify::flags.power_off_pending);
        EXPECT_EQ(front.texts_with("powering off"), std::vector<std::string>{"Vehicle 1 battery 2 is powering off"});
        const std::vector<mavlink_command_long_t> commands =
            rig.peer.all<mavlink_command_long_t>(MAVLINK_MSG_ID_COMMAND_LONG);
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0].command, 42000);
        EXPECT_EQ(commands[0].param1, 2.0f);
        EXPECT_EQ(commands[0].param2, 0.0f);
    });
}

}  // namespace
