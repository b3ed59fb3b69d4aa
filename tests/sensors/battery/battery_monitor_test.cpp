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

void set_pack(float volts, float amps = 0.0f)
{
    set_pad(hwdef::LINE_BATT_VOLTAGE, volts / VOLT_MULT);
    set_pad(hwdef::LINE_BATT_CURRENT, amps / AMP_PERVLT);
}

void configure_analog(uint8_t i, int8_t monitor)
{
    set_batt(i, "MONITOR", monitor);
}

void scale_analog(uint8_t i)
{
    set_batt(i, "VOLT_MULT", VOLT_MULT);
    set_batt(i, "AMP_PERVLT", AMP_PERVLT);
}

TEST(BattMonitorInstances, AnEmptyFirstInstanceCountsButAnswersAsAbsent)
{
    in_board([](Rig &rig) {
        set_batt(0, "MONITOR", 0);
        set_batt(1, "MONITOR", 4);
        battery.init();
        EXPECT_EQ(test_board::get_param("BATT2_VOLT_PIN"), 12);
        EXPECT_EQ(test_board::get_param("BATT2_CURR_PIN"), 11);
        scale_analog(1);
        set_pad(hwdef::LINE_BATT2_VOLTAGE, 15.0f / VOLT_MULT);
        set_pad(hwdef::LINE_BATT2_CURRENT, 4.0f / AMP_PERVLT);
        rig.run(1.0f);

        EXPECT_EQ(battery.num_instances(), 2);
        EXPECT_TRUE(battery.healthy(1));
        EXPECT_NEAR(battery.voltage(1), 15.0f, 0.02f);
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
        EXPECT_EQ(battery.get_mavlink_charge_state(1), MAV_BATTERY_CHARGE_STATE_OK);
        EXPECT_EQ(battery.get_mavlink_charge_state(2), MAV_BATTERY_CHARGE_STATE_UNDEFINED);
        char text[64];
        EXPECT_TRUE(battery.arming_checks(sizeof(text), text));
    });
}

// One analog pack at 10.4 V below LOW_VOLT 10.5 for LOW_TIMER 10 s, armed.
TEST(BattMonitorFailsafe, LowVoltageTriggersOnceAfterTheTimerWhichAnyRecoveryRestarts)
{
    in_board([](Rig &rig) {
        configure_analog(0, 3);
        set_batt(0, "FS_LOW_ACT", 2);
        battery.init();
        scale_analog(0);
        hal.util->set_soft_armed(true);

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

        rig.run(0.2f);
        ASSERT_EQ(front.texts_with("is low").size(), 1u);
        EXPECT_EQ(front.texts_with("is low")[0], "Battery 1 is low 10.40V used 0 mAh");
        EXPECT_EQ(recorder.calls, (std::vector<FailsafeCall>{{"low", 2}}));
        EXPECT_TRUE(links.battery_failsafe);
        EXPECT_TRUE(battery.has_failsafed());
        EXPECT_EQ(battery.get_mavlink_charge_state(0), MAV_BATTERY_CHARGE_STATE_LOW);
        EXPECT_EQ(battery.get_highest_failsafe_priority(), 2);

        // The pack recovers: the failsafe stays while armed, and comes only once.
        set_pack(12.0f);
        rig.run(12.0f);
        set_pack(10.4f);
        rig.run(12.0f);
        EXPECT_EQ(battery.get_failsafe(0), Failsafe::Low);
        EXPECT_EQ(front.texts_with("is low").size(), 1u);
        EXPECT_EQ(recorder.calls.size(), 1u);
        // The ground station sees the low pack.
        const bool seen = rig.run_until(
            [&] {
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

}  // namespace
