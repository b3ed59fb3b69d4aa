// The LED patterns on the four I2C controller models: one table over flag states, each
// pattern's ten 100 ms steps read from every chip, then the brightness levels, the
// ground station's colour, and the bus traffic.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "board/hal/gpio.h"
#include "board/hal/hal.h"
#include "board/hal/rc_output.h"
#include "board/hal/system.h"
#include "platform/mavlink/mavlink_table.h"
#include "tests/io/notify/led_chips_rig.h"

namespace notify_rig {
namespace {

using Flags = NV_Notify::notify_flags_and_values_type;

// The lights of the ten steps of the pattern now, sampled 70 ms into each 100 ms slot
// from the next whole second on.
std::vector<std::vector<Light>> ten_steps(Rig &rig, Chips &chips)
{
    // One list per chip, in the order of chips.all(). The samples fall at 70, 170 and so on to 970
    // ms of one second. Updates come every 20 ms, so each new colour has had time to reach the
    // chip before it is read.
    std::vector<std::vector<Light>> seen(chips.all().size());
    rig.run_to(1000);
    for (int step = 0; step < 10; step++) {
        rig.run_ms(step == 0 ? 70 : 100);
        const std::vector<Chips::Entry> all = chips.all();
        for (size_t c = 0; c < all.size(); c++) {
            seen[c].push_back(all[c].chip->shown());
        }
    }
    return seen;
}

// Unpacks a pattern word, three bits per step with step 0 in the lowest bits, into the lights this
// chip should show at `level`. 0x231188C gives 4, 1, 2, 4, 1, 2, 4, 1, 2, 0 for steps 0 to 9. The
// top two bits of the word are not read.
std::vector<Light> expected_steps(const Chips &chips, const Chips::Entry &e, uint32_t word, uint8_t level)
{
    std::vector<Light> lights;
    for (int step = 0; step < 10; step++) {
        lights.push_back(chips.step_light(e, uint8_t((word >> (3 * step)) & 7), level));
    }
    return lights;
}

// One case of the table: the LED source and safety state to select, the flags to raise on top of
// an all-zero set, and the ten expected colours packed as expected_steps() reads them.
struct Row {
    const char *name;
    int8_t override_mode;
    bool safety_on;
    std::function<void(Flags &)> set;
    uint32_t word;
};

TEST(LedPatterns, EveryFlagStateOnEveryChip)
{
    // USB is off because a connected PC would hold the LEDs low, while the rows are compared with
    // the high level, the one for the default NTF_LED_BRIGHT of 3.
    Options options;
    options.usb = false;
    options.alt_config = 1;
    options.params = {{"NTF_LED_TYPES", ALL_FOUR}};
    on_board(options, [](Rig &rig) {
        Chips chips;
        rig.notify.init();
        ASSERT_EQ(rig.notify.num_devices(), 4);
        // Several rows raise competing flags to pin the precedence: initialising wins over armed,
        // trim over a radio failsafe, a battery failsafe over armed. With the filter unhealthy and
        // status bit 14 both set, the filter's 0x24926DB6 is expected (five steps of 6, then five
        // of 4), not bit 14's 0x924EDB6 (five of 6, then five of 1).
        const Row rows[] = {
            {"initialising", 0, false, [](Flags &f) { f.sensors_initialising = true; f.armed = true; }, 0xC30C30C},
            {"trim", 0, false, [](Flags &f) { f.trim_in_progress = true; f.radio_failsafe = true; }, 0x231188C},
            {"motor test", 0, false, [](Flags &f) { f.esc_cal_or_motor_test = true; }, 0x231188C},
            {"compass calibration", 0, false, [](Flags &f) { f.compass_cal_active = true; }, 0x231188C},
            {"radio failsafe, filter unhealthy", 0, false,
             [](Flags &f) { f.radio_failsafe = true; f.ekf_unhealthy = true; f.nav_status_14 = true; }, 0x24926DB6},
            {"ground station failsafe, status bit 14", 0, false,
             [](Flags &f) { f.gcs_failsafe = true; f.nav_status_14 = true; }, 0x924EDB6},
            {"battery failsafe", 0, false, [](Flags &f) { f.battery_failsafe = true; f.armed = true; }, 0x6DB6},
            {"filter unhealthy", 0, false, [](Flags &f) { f.ekf_unhealthy = true; }, 0x24926DB6},
            {"status bit 14", 0, false, [](Flags &f) { f.nav_status_14 = true; f.armed = true; }, 0x924EDB6},
            {"armed, 3-D fix", 0, false, [](Flags &f) { f.armed = true; f.gps_fix_type = 3; }, 0x12492492},
            {"armed, 2-D fix", 0, false, [](Flags &f) { f.armed = true; f.gps_fix_type = 2; }, 0x9249249},
            {"pre-arm failing", 0, false, [](Flags &f) { f.gps_fix_type = 6; f.prearm_gps_passed = true; }, 0x36036},
            {"ready, good fix", 0, false,
             [](Flags &f) { f.prearm_passed = true; f.prearm_gps_passed = true; f.gps_fix_type = 4; }, 0x2082082},
            {"ready, 3-D fix", 0, false,
             [](Flags &f) { f.prearm_passed = true; f.prearm_gps_passed = true; f.gps_fix_type = 3; }, 0x2492},
            {"ready, GPS checks failing", 0, false,
             [](Flags &f) { f.prearm_passed = true; f.gps_fix_type = 4; }, 0x1249},
            {"ready, no fix", 0, false, [](Flags &f) { f.prearm_passed = true; f.prearm_gps_passed = true; }, 0x1249},
            {"by arming: armed", 2, false, [](Flags &f) { f.armed = true; f.sensors_initialising = true; }, 0x24924924},
            {"by arming: disarmed", 2, false, [](Flags &f) { f.radio_failsafe = true; }, 0x12492492},
            {"traffic light: initialising", 3, false,
             [](Flags &f) { f.sensors_initialising = true; f.armed = true; }, 0x150A854},
            {"traffic light: armed", 3, true, [](Flags &f) { f.armed = true; }, 0x4924},
            {"traffic light: safe, ready", 3, true, [](Flags &f) { f.prearm_passed = true; }, 0x2492},
            {"traffic light: safe, not ready", 3, true, [](Flags &) {}, 0x2082082},
            {"traffic light: live, ready", 3, false, [](Flags &f) { f.prearm_passed = true; }, 0x6DB6},
            {"traffic light: live, not ready", 3, false, [](Flags &) {}, 0x6186186},
            {"no such source", 7, false, [](Flags &f) { f.armed = true; }, 0},
        };
        for (const Row &row : rows) {
            // The flags are static and outlive a row, so they are zeroed before the row raises its
            // own. The LED source and the safety state persist too, which is why both are set for
            // every row.
            memset(&NV_Notify::flags, 0, sizeof(NV_Notify::flags));
            row.set(NV_Notify::flags);
            Rig::set("NTF_LED_OVERRIDE", row.override_mode);
            if (row.safety_on) {
                hal.rcout->force_safety_on();
            } else {
                hal.rcout->force_safety_off();
            }
            // The previous row's sampling ended 970 ms into a second, so the new flags get about
            // 30 ms, enough for at least one update, before the sampled second begins.
            const std::vector<std::vector<Light>> seen = ten_steps(rig, chips);
            const std::vector<Chips::Entry> all = chips.all();
            for (size_t c = 0; c < all.size(); c++) {
                EXPECT_EQ(seen[c], expected_steps(chips, all[c], row.word, all[c].levels.high))
                    << row.name << " on the " << all[c].name;
            }
        }
    });
}

// NTF_LED_BRIGHT 0 to 3 on a steady green, with and without a PC on the USB port, which
// holds the LEDs low. Green that stays green costs no bus traffic.
TEST(LedPatterns, BrightnessLevelsAndUsb)
{
    for (const bool usb : {false, true}) {
        Options options;
        options.usb = usb;
        options.alt_config = 1;
        options.params = {{"NTF_LED_TYPES", ALL_FOUR}};
        on_board(options, [usb](Rig &rig) {
            Chips chips;
            rig.notify.init();
            // This is the "armed, 3-D fix" state of the table above, whose word 0x12492492 holds a
            // 2 in all ten steps. The colour stands still, so only the brightness can alter what
            // is shown.
            NV_Notify::flags.armed = true;
            NV_Notify::flags.gps_fix_type = 3;
            rig.run_ms(1000);
            EXPECT_EQ(hal.gpio->usb_connected(), usb);
            for (int8_t bright = 0; bright <= 3; bright++) {
                Rig::set("NTF_LED_BRIGHT", bright);
                rig.run_ms(100);
                std::vector<uint32_t> traffic;
                for (const Chips::Entry &e : chips.all()) {
                    const uint8_t levels[] = {e.levels.off, e.levels.low, e.levels.medium, e.levels.high};
                    // USB limits the level but does not raise it: 2 and 3 drop to low, while 0
                    // stays off and 1 is low already.
                    const uint8_t level = usb && bright > 1 ? e.levels.low : levels[bright];
                    EXPECT_EQ(e.chip->shown(), chips.step_light(e, RGBLed::GREEN, level))
                        << e.name << " at " << int(bright) << (usb ? " with USB" : "");
                    traffic.push_back(e.chip->transactions());
                }
                // Another second brings about 50 updates with the same colour, and the transaction
                // counts must stay where they were.
                rig.run_ms(1000);
                for (size_t c = 0; c < traffic.size(); c++) {
                    EXPECT_EQ(chips.all()[c].chip->transactions(), traffic[c]) << "a colour repeated is not sent";
                }
            }
            // Low as the Toshiba-style chip takes it: 17 in the top four bits.
            EXPECT_EQ(chips.toshiba.get(sim::devices::ToshibaLed::REG_PWM_GREEN), usb ? 1 : 15);
        });
    }
}

// Builds the message for a direct call of the handler, so header fields other than the id and
// length stay zero. `len` is independent of the number of bytes given, and the handler goes by it:
// 3 is a steady colour, 4 adds a blink rate. `bytes` must hold no more than custom_bytes does;
// whatever it leaves unfilled stays zero.
mavlink_message_t led_control(uint8_t len, std::vector<uint8_t> bytes)
{
    mavlink_led_control_t packet{};
    packet.custom_len = len;
    std::copy(bytes.begin(), bytes.end(), packet.custom_bytes);
    mavlink_message_t msg{};
    msg.msgid = MAVLINK_MSG_ID_LED_CONTROL;
    msg.len = MAVLINK_MSG_ID_LED_CONTROL_LEN;
    mavlink_pack_struct(mavlink_msg_led_control_entry(), &packet, msg.payload);
    return msg;
}

// NTF_LED_OVERRIDE 1: the ground station's colour as it sent it, steady or blinking,
// and nothing of the patterns.
TEST(LedPatterns, GroundStationColour)
{
    Options options;
    options.usb = false;
    options.params = {{"NTF_LED_TYPES", TOSHIBA_BUS0}};
    on_board(options, [](Rig &rig) {
        Chips chips;
        rig.notify.init();
        NV_Notify::flags.armed = true;
        rig.run_ms(500);
        // No GPS fix is set, so the armed pattern is steady blue.
        EXPECT_EQ(chips.toshiba.shown(), (Light{0, 0, 15}));
        // Not taken while the patterns run.
        rig.notify.handle_led_control(led_control(3, {255, 0, 0}));
        rig.run_ms(200);
        EXPECT_EQ(chips.toshiba.shown(), (Light{0, 0, 15}));

        Rig::set("NTF_LED_OVERRIDE", 1);
        // The chip shows the top four bits of each byte, so 0x80, 0x40 and 0x20 become 8, 4 and 2.
        // The override is switched first because a message that arrives while it is 0 is not
        // taken.
        rig.notify.handle_led_control(led_control(3, {0x80, 0x40, 0x20}));
        rig.run_ms(200);
        EXPECT_EQ(chips.toshiba.shown(), (Light{8, 4, 2})) << "steady, at its own levels";
        rig.notify.handle_led_control(led_control(5, {255, 255, 255, 1, 1}));
        rig.notify.handle_led_control(led_control(0, {}));
        rig.run_ms(200);
        EXPECT_EQ(chips.toshiba.shown(), (Light{8, 4, 2})) << "other lengths are ignored";

        // Rate 2: off for 250 ms, lit for 250 ms, counted from the message.
        rig.run_to(1000, 5);
        rig.notify.handle_led_control(led_control(4, {0xF0, 0xF0, 0, 2}));
        const uint64_t sent_ms = NV_HAL::millis64();
        std::vector<std::pair<uint64_t, Light>> changes;
        // Still the steady 8, 4, 2, so the first dark phase counts as a change.
        Light last = chips.toshiba.shown();
        // 110 polls of 10 ms cover 1100 ms: the changes due near 0, 250, 500, 750 and 1000 ms fall
        // inside, the one at 1250 ms does not.
        for (int i = 0; i < 110; i++) {
            rig.run_ms(10);
            if (chips.toshiba.shown() != last) {
                last = chips.toshiba.shown();
                changes.emplace_back(NV_HAL::millis64() - sent_ms, last);
            }
        }
        // Off at the next update, then turns of 250 ms.
        const std::vector<Light> expected = {{0, 0, 0}, {15, 15, 0}, {0, 0, 0}, {15, 15, 0}, {0, 0, 0}};
        ASSERT_EQ(changes.size(), expected.size());
        for (size_t i = 0; i < changes.size(); i++) {
            EXPECT_EQ(changes[i].second, expected[i]);
            // The tolerance takes in the wait for the next update, up to 20 ms, and the 10 ms
            // between polls.
            EXPECT_NEAR(double(changes[i].first), 250.0 * double(i), 40.0) << "change " << i;
        }
    });
}

}  // namespace
}  // namespace notify_rig
