// The analog, synthetic-current, sum and ESC-telemetry backends on the host board's
// analog inputs, and the backends' parameter groups across reboots.
#include <gtest/gtest.h>

#include "tests/sensors/battery/battery_rig.h"

namespace {

using namespace battery_test;
using Links = NV_BattMonitor_Links;

// Pack volts for one volt at the input, so the full scale of 3.3 V stands for 36.3 V of pack.
constexpr float VOLT_MULT = 11.0f;
constexpr float AMP_PERVLT = 40.0f;
// One step of the analog inputs at the battery sense, in pack volts and amperes.
constexpr float VOLT_STEP = 3.3f / 4095.0f * VOLT_MULT;
// About 0.032 A, with VOLT_STEP at about 0.009 V. A comparison with a converted reading cannot be
// held tighter than its step.
constexpr float AMP_STEP = 3.3f / 4095.0f * AMP_PERVLT;

// Undoes the scaling of the backend, so the pack reads back as given only while the instance uses
// VOLT_MULT and AMP_PERVLT with no offsets: 22 A puts 0.55 V on the current pad.
void set_analog_pack(float volts, float amps)
{
    set_pad(hwdef::LINE_BATT_VOLTAGE, volts / VOLT_MULT);
    set_pad(hwdef::LINE_BATT_CURRENT, amps / AMP_PERVLT);
}

// The start value of -1 cannot pass for a real current if the call fails without writing.
// EXPECT_TRUE does not end the test, so the caller still gets a number to compare.
float current(uint8_t i)
{
    float amps = -1.0f;
    EXPECT_TRUE(battery.current_amps(amps, i));
    return amps;
}

// The total since the start or the last reset. Tests that want the charge of an interval take the
// difference of two calls.
float consumed(uint8_t i)
{
    float mah = -1.0f;
    EXPECT_TRUE(battery.consumed_mah(mah, i));
    return mah;
}

// The offsets are subtracted in input volts before the multiplier applies: (1.0 - 0.05) x 11 gives
// 10.45 V, and (0.35 - 0.1) x 40 gives 10 A.
TEST(BattMonitorAnalog, ScalesTheInputsIntegratesTheChargeAndFollowsPinChangesAtOnce)
{
    in_board([](Rig &rig) {
        // MONITOR comes before init(), which chooses the backend by it; the parameters of the
        // backend itself are set afterwards.
        set_batt(0, "MONITOR", 4);
        battery.init();
        set_batt(0, "VOLT_MULT", VOLT_MULT);
        set_batt(0, "AMP_PERVLT", AMP_PERVLT);
        set_batt(0, "VLT_OFFSET", 0.05f);
        set_batt(0, "AMP_OFFSET", 0.1f);
        set_pad(hwdef::LINE_BATT_VOLTAGE, 1.0f);
        set_pad(hwdef::LINE_BATT_CURRENT, 0.35f);
        // Not read yet: instance 0 moves to this input further down, where it gives (2.0 - 0.05) x
        // 11 = 21.45 V.
        set_pad(hwdef::LINE_BATT2_VOLTAGE, 2.0f);
        rig.run(0.1f);  // the first read starts the integration
        const float before = consumed(0);
        // 1 A for 3.6 s is 1 mAh, so over this interval the charge in mAh has the same number as
        // the current in amperes.
        rig.run(3.6f);
        EXPECT_NEAR(battery.voltage(0), (1.0f - 0.05f) * VOLT_MULT, VOLT_STEP);
        EXPECT_NEAR(current(0), (0.35f - 0.1f) * AMP_PERVLT, AMP_STEP);
        EXPECT_NEAR(consumed(0) - before, 10.0f, 0.05f);  // 10 A for 3.6 s
        float wh = 0;
        EXPECT_TRUE(battery.consumed_wh(wh, 0));
        // Charge times the present voltage equals the energy here because the voltage has not
        // changed since the integration began.
        EXPECT_NEAR(wh, consumed(0) * 0.001f * battery.voltage(0), 1e-3f);

        // Another input: the reading after the next follows it.
        set_batt(0, "VOLT_PIN", 12);
        // A single reading after the change may still belong to the old input, so the wait is
        // longer than one read.
        rig.run(0.2f);
        EXPECT_NEAR(battery.voltage(0), (2.0f - 0.05f) * VOLT_MULT, VOLT_STEP);
        EXPECT_TRUE(battery.healthy(0));

        // Pins that are not analog inputs leave the pack unhealthy until mended.
        for (const char *pin : {"VOLT_PIN", "CURR_PIN"}) {
            SCOPED_TRACE(pin);
            // Keeps the working pin, so that it can be put back and the second round starts from a
            // healthy pack with one bad pin at a time.
            const float good = test_board::get_param((std::string("BATT_") + pin).c_str());
            set_batt(0, pin, 13);
            rig.run(0.2f);
            EXPECT_FALSE(battery.healthy(0));
            EXPECT_EQ(battery.get_mavlink_charge_state(0), MAV_BATTERY_CHARGE_STATE_UNHEALTHY);
            char text[60];
            EXPECT_FALSE(battery.arming_checks(sizeof(text), text));
            EXPECT_STREQ(text, "Battery 1 unhealthy");
            set_batt(0, pin, good);
            rig.run(0.2f);
            EXPECT_TRUE(battery.healthy(0));
        }
    });
}

// A pack of 16 V behind 50 mOhm, its load switching between 2 A and 22 A every second.
TEST(BattMonitorAnalog, TheResistanceEstimateFollowsTheSagUnderLoad)
{
    in_board([](Rig &rig) {
        set_batt(0, "MONITOR", 4);
        battery.init();
        set_batt(0, "VOLT_MULT", VOLT_MULT);
        set_batt(0, "AMP_PERVLT", AMP_PERVLT);
        constexpr float E = 16.0f;
        constexpr float R = 0.05f;
        for (int step = 0; step < 30; step++) {
            // At 2 A the pack shows 15.9 V, at 22 A 14.9 V: 1.0 V over 20 A is the 0.05 Ohm to be
            // found. Step 29, the last, is an odd one and leaves the load on.
            const float amps = step % 2 == 0 ? 2.0f : 22.0f;
            set_analog_pack(E - amps * R, amps);
            rig.run(1.0f);
        }
        EXPECT_NEAR(battery.get_resistance(0), R, 0.1f * R);
        EXPECT_NEAR(battery.voltage_resting_estimate(0), E, 0.1f);
        EXPECT_LT(battery.voltage(0), E - 1.0f) << "the last step is loaded";
        // With the load on, the resting estimate is near 16 V and the measured voltage 14.9 V, so
        // each of the two equalities can hold for one setting of OPTIONS but not for the other.
        set_batt(0, "OPTIONS", 64);
        EXPECT_EQ(battery.gcs_voltage(0), battery.voltage_resting_estimate(0));
        set_batt(0, "OPTIONS", 0);
        EXPECT_EQ(battery.gcs_voltage(0), battery.voltage(0));
    });
}

// The expected current is AMP_OFFSET + AMP_PERVLT x throttle² x voltage / MAX_VOLT. Half throttle
// at 12.6 V gives 0.5 + 40 x 0.25 = 10.5 A; full throttle at 6.3 V gives 0.5 + 40 x 0.5 = 20.5 A.
// AMP_OFFSET is added here in amperes, whereas the analog backend subtracts it in input volts.
TEST(BattMonitorSyntheticCurrent, TheCurrentGrowsWithTheThrottleSquaredAndTheVoltage)
{
    in_board([](Rig &rig) {
        set_batt(0, "MONITOR", 25);
        battery.init();
        // The default the cases below are worked out from; a different one would shift the
        // currents.
        EXPECT_EQ(test_board::get_param("BATT_MAX_VOLT"), 12.6f);
        set_batt(0, "VOLT_MULT", VOLT_MULT);
        set_batt(0, "AMP_PERVLT", 40.0f);
        set_batt(0, "AMP_OFFSET", 0.5f);
        struct Case {
            float throttle_pct;
            float volts;
            float amps;
        };
        for (const Case &c : {Case{0, 12.6f, 0.5f}, Case{50, 12.6f, 10.5f}, Case{100, 6.3f, 20.5f}}) {
            links.throttle = c.throttle_pct;
            set_pad(hwdef::LINE_BATT_VOLTAGE, c.volts / VOLT_MULT);
            // Lets the new throttle and voltage take effect before the baseline is read, so the
            // charge of the previous case stays out of the difference.
            rig.run(0.2f);
            const float before = consumed(0);
            rig.run(3.6f);
            EXPECT_NEAR(current(0), c.amps, 0.02f) << c.throttle_pct << " %";
            EXPECT_NEAR(consumed(0) - before, c.amps, 0.05f) << "for 3.6 s";
        }
        EXPECT_TRUE(battery.healthy(0));
        // The current is worked out from the throttle, yet a CURR_PIN that is no analog input
        // still makes the pack unhealthy.
        set_batt(0, "CURR_PIN", 13);
        rig.run(0.2f);
        EXPECT_FALSE(battery.healthy(0)) << "the current pin is checked";
    });
}

// Instances 0 (voltage and current), 2 and 3 (voltage only) around a sum on instance 1.
TEST(BattMonitorSum, TheMaskChoosesTheInstancesToCombine)
{
    // Bit i of the mask stands for instance i. A `volts` of 0 means that the sum is expected to be
    // unhealthy, and `amps` counts only with `has_current`.
    struct Case {
        int16_t mask;
        float volts;
        bool has_current;
        float amps;
    };
    // The voltage is the mean of the chosen instances: 14.3 V for mask 0 and 13.2 V for 0b1101. A
    // current is there only when instance 0, the one that measures it, is chosen.
    const Case cases[] = {
        {0, (13.2f + 15.4f) / 2, false, 0},        // every instance after this one
        {0b0001, 11.0f, true, 10.0f},              // instance 0 only
        {0b1101, (11.0f + 13.2f + 15.4f) / 3, true, 10.0f},
        {0b0010, 0.0f, false, 0},                  // itself only: nothing
    };
    in_board([&](Rig &rig) {
        set_batt(0, "MONITOR", 4);
        set_batt(1, "MONITOR", 10);
        set_batt(2, "MONITOR", 3);
        set_batt(3, "MONITOR", 3);
        battery.init();
        for (uint8_t i : {0, 2, 3}) {
            set_batt(i, "VOLT_MULT", VOLT_MULT);
        }
        set_batt(0, "AMP_PERVLT", AMP_PERVLT);
        set_batt(2, "VOLT_PIN", 12);
        set_batt(3, "VOLT_PIN", 11);
        set_analog_pack(11.0f, 10.0f);
        set_pad(hwdef::LINE_BATT2_VOLTAGE, 13.2f / VOLT_MULT);
        // Instance 3 reads its voltage from the second sense's current input (pin 11), hence the
        // volt multiplier on a current pad.
        set_pad(hwdef::LINE_BATT2_CURRENT, 15.4f / VOLT_MULT);
        rig.run(0.3f);
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "mask " << c.mask);
            set_batt(1, "SUM_MASK", c.mask);
            rig.run(0.2f);
            EXPECT_EQ(battery.healthy(1), c.volts > 0.0f);
            if (c.volts > 0.0f) {
                EXPECT_NEAR(battery.voltage(1), c.volts, 2 * VOLT_STEP);
            }
            float amps = 0;
            EXPECT_EQ(battery.current_amps(amps, 1), c.has_current);
            if (c.has_current) {
                EXPECT_NEAR(amps, c.amps, AMP_STEP);
            }
        }
    });
}

// Flags all four values as present, so records differ only in their numbers and their age. The
// temperature is in hundredths of a degree: 4000 is 40 C.
Links::EscTelemetry esc_record(float volts, float amps, float mah, int16_t cdeg, uint32_t time_ms)
{
    Links::EscTelemetry r{};
    r.voltage = volts;
    r.current = amps;
    r.consumption_mah = mah;
    r.temperature_cdeg = cdeg;
    r.last_update_ms = time_ms;
    r.types = Links::ESC_TELEMETRY_VOLTAGE | Links::ESC_TELEMETRY_CURRENT | Links::ESC_TELEMETRY_CONSUMPTION |
              Links::ESC_TELEMETRY_TEMPERATURE;
    return r;
}

TEST(BattMonitorESC, TheFreshEscsGiveThePackAndEveryEscItsConsumption)
{
    in_board([](Rig &rig) {
        set_batt(0, "MONITOR", 9);
        set_batt(0, "CAPACITY", 1000);
        battery.init();
        rig.run(0.3f);
        EXPECT_FALSE(battery.healthy(0)) << "no telemetry";
        EXPECT_EQ(battery.voltage(0), 0.0f);
        float value;
        EXPECT_FALSE(battery.current_amps(value, 0)) << "no current seen yet";

        links.have_escs = true;
        // One time for all records gives them ages of 0, 100 and 6000 ms. The subtraction is
        // unsigned: on a clock still below 6000 ms it wraps, and an unsigned difference gives the
        // age back.
        const uint32_t now = NV_HAL::millis();
        links.escs[0] = esc_record(16.0f, 5.0f, 10.0f, 4000, now);
        links.escs[1] = esc_record(15.0f, 6.0f, 20.0f, 5000, now - 100);
        links.escs[2] = esc_record(1.0f, 90.0f, 30.0f, 9000, now - 6000);  // stale
        rig.run(0.1f);
        EXPECT_TRUE(battery.healthy(0));
        // The two fresh ESCs give the mean voltage (16 + 15) / 2, the summed current 5 + 6 and the
        // mean temperature (40 + 50) / 2, while the consumption adds up all three: 10 + 20 + 30.
        EXPECT_FLOAT_EQ(battery.voltage(0), 15.5f);
        EXPECT_FLOAT_EQ(current(0), 11.0f);
        EXPECT_FLOAT_EQ(consumed(0), 60.0f) << "a stale ESC's consumption counts";
        ASSERT_TRUE(battery.get_temperature(value, 0));
        EXPECT_FLOAT_EQ(value, 45.0f);

        // After a reset the ESCs' totals go on from the reset value.
        ASSERT_TRUE(battery.reset_remaining_mask(1, 80));
        // 80 % left of 1000 mAh means 200 mAh used, whatever the ESCs themselves have counted.
        EXPECT_FLOAT_EQ(consumed(0), 200.0f);
        links.escs[0].consumption_mah += 4.0f;
        rig.run(0.1f);
        EXPECT_FLOAT_EQ(consumed(0), 204.0f);
        uint8_t pct;
        ASSERT_TRUE(battery.capacity_remaining_pct(pct, 0));
        // 796 of 1000 mAh are left, 79.6 %, and the fraction is dropped.
        EXPECT_EQ(pct, 79);

        // Telemetry stops: no pack, but the current sensor stays known.
        rig.run(5.5f);
        // Even the newest record is at least 5.7 s old by now.
        EXPECT_FALSE(battery.healthy(0));
        EXPECT_EQ(battery.voltage(0), 0.0f);
        EXPECT_TRUE(battery.current_amps(value, 0));
        EXPECT_FLOAT_EQ(consumed(0), 204.0f);
    });
}

// Older firmware kept VOLT_PIN, CURR_PIN, VOLT_MULT, AMP_PERVLT, AMP_OFFSET and I2C_BUS
// in the instance's own group, at the MONITOR element plus (old index - 1) x 64.
TEST(BattMonitorParameters, OldValuesMoveIntoTheBackendGroupUnlessStoredThere)
{
    // Outlives the boards started below, so each boot finds what the one before it stored.
    sim::board::testing::TempDir dir;
    in_board(
        [](Rig &) {
            set_batt(1, "MONITOR", 4, true);
            battery.init();
            // Stored in the new group, while an old record of 40 is written for the same parameter
            // below: the two values differ to show which one wins.
            set_batt(1, "AMP_PERVLT", 33.0f, true);
            const uint32_t monitor = group_element_of("BATT2_MONITOR");
            const int8_t old_pin = 15;
            const float old_mult = 10.1f;
            const float old_amps = 40.0f;
            hal.scheduler->delay(100);  // the saves are written before the old records
            // VOLT_PIN had the old index 2, hence 1 x 64; VOLT_MULT had 4 and AMP_PERVLT 5.
            // CURR_PIN gets no old record, so it must keep its default.
            test_board::store_old_record(36, monitor + 1 * 64, nv_var_type::INT8, &old_pin);
            test_board::store_old_record(36, monitor + 3 * 64, nv_var_type::FLOAT, &old_mult);
            test_board::store_old_record(36, monitor + 4 * 64, nv_var_type::FLOAT, &old_amps);
            hal.scheduler->delay(2000);  // into the flash
        },
        600 * SECOND, dir.path());
    // The first boot finds the old records and moves them; the second must come to the same values
    // from what the first left in the flash.
    for (int boot = 0; boot < 2; boot++) {
        in_board(
            [](Rig &) {
                    battery.init();
                EXPECT_EQ(test_board::get_param("BATT2_VOLT_PIN"), 15);
                EXPECT_FLOAT_EQ(test_board::get_param("BATT2_VOLT_MULT"), 10.1f);
                EXPECT_EQ(test_board::get_param("BATT2_AMP_PERVLT"), 33.0f) << "stored in the new group";
                EXPECT_EQ(test_board::get_param("BATT2_CURR_PIN"), 11) << "nothing to move";
                hal.scheduler->delay(2000);
            },
            600 * SECOND, dir.path());
    }
}

}  // namespace
