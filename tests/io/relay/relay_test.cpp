// Relays on the host board: the levels of their GPIO pins and the RELY records, the start
// states, the carry-over of the old settings, the arming checks, and the DroneCAN
// hardpoints with their broadcasts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/chibios/board_pin_table.h"
#include "board/hal/gpio.h"
#include "board/hal/hal.h"
#include "can/manager/dronecan.h"
#include "io/relay/relay.h"
#include "platform/mcu/gpio.h"
#include "tests/core/support/test_params.h"
#include "tests/io/srv_channel/servo_rig.h"
#include "tests/sim/board/fresh_process.h"

namespace {

using namespace servo_test;
using Function = NV_Relay_Params::FUNCTION;

// Storage key of the relay settings, under which the carry-over test plants records in the old
// layout.
constexpr uint16_t RELAY_KEY = 13;
// GPIO pins: the blue LED, and the pins of outputs 2 and 6.
constexpr uint8_t LED_PIN = 0;
constexpr uint8_t OUTPUT2_PIN = 51;
constexpr uint8_t OUTPUT6_PIN = 55;

// Reads the level from the MCU line itself, independent of what the relay code believes it set. An
// unknown pin fails the test and returns 0xFF, which matches neither 0 nor 1.
uint8_t level(uint8_t pin)
{
    for (const board_pins::GpioPin &p : board_pins::GPIO_PINS) {
        if (p.pin_num == pin) {
            return mcu::line_read(p.line);
        }
    }
    ADD_FAILURE() << "no pin " << int(pin);
    return 0xFF;
}

struct Rely {
    uint64_t instance, state;
    bool operator==(const Rely &o) const { return instance == o.instance && state == o.state; }
};

// Picks the relay records out of the log in the order they were written, so a test can compare the
// whole sequence of changes.
std::vector<Rely> rely_records(const Rig &rig)
{
    std::vector<Rely> out;
    for (const logreader::Record &r : rig.log().records) {
        if (r.name == "RELY") {
            out.push_back({r["Instance"].u, r["State"].u});
        }
    }
    return out;
}

TEST(Relays, PlainRelaysDriveTheirPinsAndLogEveryChange)
{
    // Parameter names count relays from 1 and the calls below count from 0, so RELAY4 is index 3.
    // SERVO2_FUNCTION and SERVO6_FUNCTION at -1 release those outputs for use as GPIO pins.
    const Params params = {
        {"SERVO2_FUNCTION", -1},       {"RELAY1_FUNCTION", 1}, {"RELAY1_PIN", OUTPUT2_PIN},
        {"RELAY2_FUNCTION", 1},        {"RELAY2_PIN", LED_PIN},
        {"RELAY3_FUNCTION", 1},  // no pin
        {"SERVO6_FUNCTION", -1},       {"RELAY4_FUNCTION", 4}, {"RELAY4_PIN", OUTPUT6_PIN},
    };
    on_board(params, [](Rig &rig) {
        NV_Relay &relay = rig.relay;
        EXPECT_TRUE(relay.enabled(uint8_t(0)));
        EXPECT_FALSE(relay.enabled(uint8_t(2))) << "no pin";
        EXPECT_FALSE(relay.enabled(uint8_t(3))) << "the camera's";
        EXPECT_TRUE(relay.enabled(Function::CAMERA));
        EXPECT_FALSE(relay.enabled(Function::PARACHUTE));

        relay.set(uint8_t(0), true);
        relay.set(uint8_t(0), true);  // no change, no record
        EXPECT_EQ(level(OUTPUT2_PIN), 1);
        EXPECT_TRUE(relay.get(0));
        relay.toggle(0);
        EXPECT_EQ(level(OUTPUT2_PIN), 0);
        // Switching by function reaches every relay with function 1 that has a pin: index 0,
        // turned off by the toggle, and index 1 on the LED.
        relay.set(Function::RELAY, true);
        EXPECT_EQ(level(OUTPUT2_PIN), 1);
        EXPECT_EQ(level(LED_PIN), 1);
        // A relay of another function is switched by its function only.
        relay.set(uint8_t(3), true);
        EXPECT_EQ(level(OUTPUT6_PIN), 0);
        relay.set(Function::CAMERA, true);
        EXPECT_EQ(level(OUTPUT6_PIN), 1);
        // Index 2 has no pin and index 6 was never set up; both read as off.
        EXPECT_FALSE(relay.get(2));
        EXPECT_FALSE(relay.get(6));

        rig.run_ms(20);
        // In order: index 0 on, off by the toggle, then on again by function together with index
        // 1, and last the camera relay. The repeated set and the refused set(3) leave no record.
        const std::vector<Rely> expected = {{0, 1}, {0, 0}, {0, 1}, {1, 1}, {3, 1}};
        EXPECT_EQ(rely_records(rig), expected);
        for (const logreader::Record &r : rig.log().records) {
            if (r.name == "RELY") {
                EXPECT_EQ(rig.log().formats.at(r.id).format, "QBB");
                break;
            }
        }
    });
}

TEST(Relays, StartStatesFollowTheDefaults)
{
    // A default of 0 starts the relay off, 1 starts it on and 2 leaves the pin as it was. Pins 50
    // to 53 belong to outputs 1 to 4, hence the four SERVO functions at -1.
    const Params params = {
        {"RELAY1_FUNCTION", 1}, {"RELAY1_PIN", 50}, {"RELAY1_DEFAULT", 0},
        {"RELAY2_FUNCTION", 1}, {"RELAY2_PIN", 51}, {"RELAY2_DEFAULT", 1},
        {"RELAY3_FUNCTION", 1}, {"RELAY3_PIN", 52}, {"RELAY3_DEFAULT", 2},
        {"RELAY4_FUNCTION", 4}, {"RELAY4_PIN", 53}, {"RELAY4_DEFAULT", 1},  // not a plain relay: off
        {"SERVO1_FUNCTION", -1}, {"SERVO2_FUNCTION", -1}, {"SERVO3_FUNCTION", -1}, {"SERVO4_FUNCTION", -1},
    };
    on_board(params, [](Rig &rig) {
        // Both earlier levels are tried, so a pin that merely happened to be at the expected level
        // cannot pass.
        for (uint8_t before : {1, 0}) {
            for (uint8_t pin = 50; pin <= 53; pin++) {
                // The pin is made an output and driven to the earlier level by hand before init()
                // runs again on the same board.
                hal.gpio->pinMode(pin, 1);
                hal.gpio->write(pin, before);
            }
            rig.relay.init();
            EXPECT_EQ(level(50), 0) << "before " << int(before);
            EXPECT_EQ(level(51), 1) << "before " << int(before);
            EXPECT_EQ(level(52), before) << "unchanged";
            EXPECT_EQ(level(53), 0) << "before " << int(before);
        }
    });
}

TEST(Relays, OldSettingsAreCarriedOver)
{
    // Both boots share this directory: the first leaves the old records in storage, the second
    // starts from them and converts.
    sim::board::testing::TempDir dir;
    // What older firmware left: 8-bit pins of relays 1-6 at elements 0, 1, 2, 3, 5, 6 and
    // one start state at 4. Relay 2's pin and relay 5's function were set since.
    on_board({{"RELAY5_FUNCTION", 0}}, [](Rig &rig) {
        test_board::set_param("RELAY2_PIN", 57, true);
        NV_Param::flush();
        const int8_t pins[] = {50, 51, -1, 54, 56, 55};
        // Element 4 is skipped here because it holds the start state, so relays 5 and 6 sit at
        // elements 5 and 6.
        const uint8_t elements[] = {0, 1, 2, 3, 5, 6};
        for (int i = 0; i < 6; i++) {
            test_board::store_old_record(RELAY_KEY, elements[i], nv_var_type::INT8, &pins[i]);
        }
        const int8_t start_on = 1;
        test_board::store_old_record(RELAY_KEY, 4, nv_var_type::INT8, &start_on);
        rig.run_ms(200);  // the storage thread writes the records to flash
    }, dir.path());

    on_board({}, [](Rig &rig) {
        // The parachute and the engine named relays 4 and 3 (0-based 3 and 2), the camera relay 6.
        struct Legacy : NV_Relay::LegacyIndexes {
            bool parachute(int8_t &i) override { i = 3; return true; }
            bool ignition(int8_t &i) override { i = 2; return true; }
            bool camera(int8_t &i) override { i = 5; return true; }
        };
        // Static, so the address handed to the relay code stays valid after this body returns.
        static Legacy legacy;
        NV_Relay::set_legacy_indexes(&legacy);
        rig.relay.init();
        struct Expected {
            float function, pin, start;
        };
        // The one old start state goes to every converted relay. Relay 2 keeps its newer pin 57
        // instead of 51, and relay 3 gets its function from the ignition index even without a pin.
        // Relay 5 had its function set already, so its old pin 56 is not taken over.
        const Expected expected[] = {
            {1, 50, 1}, {1, 57, 1}, {2, -1, 1}, {3, 54, 1}, {0, -1, 0}, {4, 55, 1},
        };
        for (int i = 0; i < 6; i++) {
            const std::string relay = "RELAY" + std::to_string(i + 1);
            EXPECT_EQ(Rig::get((relay + "_FUNCTION").c_str()), expected[i].function) << relay;
            EXPECT_EQ(Rig::get((relay + "_PIN").c_str()), expected[i].pin) << relay;
            EXPECT_EQ(Rig::get((relay + "_DEFAULT").c_str()), expected[i].start) << relay;
        }
        // Once converted, the old values are not read again.
        NV_Param::flush();
        // The value 52 differs from the old record's 50, so a second reading of that record would
        // show.
        Rig::set("RELAY1_PIN", 52);
        rig.relay.init();
        EXPECT_EQ(Rig::get("RELAY1_PIN"), 52);
    }, dir.path());
}

TEST(Relays, ArmingChecksNameTheBadPin)
{
    struct Case {
        Params params;
        const char *text;  // null: the checks pass
    };
    // Pin 50 exists but output 1 still drives it, while 77 and 300 are no pins at all. In the
    // passing case relay 1's bad pin does not count because its function is 0, 1015 is a hardpoint
    // and not a GPIO pin, and SERVO1_FUNCTION at -1 frees pin 50.
    const Case cases[] = {
        {{{"RELAY1_FUNCTION", 1}, {"RELAY1_PIN", 50}}, "RELAY1_PIN=50, set SERVO1_FUNCTION=-1"},
        {{{"RELAY2_FUNCTION", 1}, {"RELAY2_PIN", 77}}, "RELAY2_PIN=77 invalid"},
        {{{"RELAY6_FUNCTION", 3}, {"RELAY6_PIN", 300}}, "RELAY6_PIN=300 invalid"},
        {{{"RELAY1_FUNCTION", 1}, {"RELAY1_PIN", 0}, {"RELAY3_FUNCTION", 2}, {"RELAY3_PIN", 0}},
         "pin conflict RELAY1_PIN = RELAY3_PIN"},
        {{{"RELAY1_FUNCTION", 0}, {"RELAY1_PIN", 77}, {"RELAY2_FUNCTION", 1}, {"RELAY2_PIN", 0},
          {"RELAY3_FUNCTION", 1}, {"RELAY3_PIN", 1015}, {"SERVO1_FUNCTION", -1}, {"RELAY4_FUNCTION", 1},
          {"RELAY4_PIN", 50}},
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "passes");
        on_board(c.params, [&](Rig &rig) {
            char text[60] = "";
            // The text starts empty, so a passing check must also leave it untouched.
            EXPECT_EQ(rig.relay.arming_checks(sizeof(text), text), c.text == nullptr);
            EXPECT_STREQ(text, c.text != nullptr ? c.text : "");
        });
    }
}

TEST(Relays, HardpointsAreSetOnDroneCANAndBroadcastInTurn)
{
    // Pins from 1000 up stand for DroneCAN hardpoints, the id being the pin less 1000: 1015 is
    // hardpoint 15 and 1007 is hardpoint 7.
    const Params params = {
        {"RELAY1_FUNCTION", 1}, {"RELAY1_PIN", 1000}, {"RELAY2_FUNCTION", 1}, {"RELAY2_PIN", 1015},
        {"RELAY3_FUNCTION", 1}, {"RELAY3_PIN", 1007}, {"RELAY3_DEFAULT", 1},
    };
    on_board(params, [](Rig &rig) {
        static DroneCANRecorder dronecan;
        // The start state of relay 3 went out before the driver ran: it is only kept.
        EXPECT_TRUE(rig.relay.get(2));
        rig.can->install_first_driver(&dronecan);
        rig.relay.set(uint8_t(1), true);
        rig.relay.set(uint8_t(0), false);  // already off: nothing sent
        rig.relay.toggle(0);
        // Only real changes are sent at once: relay 2 going on as id 15, then relay 1 toggled on
        // as id 0.
        ASSERT_EQ(dronecan.hardpoints.size(), 2u);
        EXPECT_EQ(dronecan.hardpoints[0].hardpoint_id, 15);
        EXPECT_EQ(dronecan.hardpoints[0].command, 1);
        EXPECT_EQ(dronecan.hardpoints[1].hardpoint_id, 0);
        EXPECT_EQ(dronecan.hardpoints[1].command, 1);

        // The periodic broadcast walks the enabled ids, 15 included, and starts over.
        rig.relay.set(uint8_t(1), false);
        // Serves as the cursor of the walk: each call looks for the next enabled id after it and
        // stores the id found. Starting from 0, the first answer is therefore 7, and id 0 comes
        // only after the wrap.
        uint8_t last = 0;
        std::vector<std::pair<int, int>> sent;
        // Five calls over three enabled ids take the walk past its end and show that it repeats.
        // The commands are the present states: 7 on from its default, 15 just switched off, 0 on
        // from the toggle.
        for (int i = 0; i < 5; i++) {
            uavcan_equipment_hardpoint_Command command{};
            ASSERT_TRUE(rig.relay.dronecan.populate_next_command(last, command));
            EXPECT_EQ(last, command.hardpoint_id);
            sent.push_back({command.hardpoint_id, command.command});
        }
        EXPECT_EQ(sent, (std::vector<std::pair<int, int>>{{7, 1}, {15, 0}, {0, 1}, {7, 1}, {15, 0}}));
        // With no hardpoint enabled the search ends with false instead of circling on.
        NV_Relay::DroneCAN none;
        uavcan_equipment_hardpoint_Command command{};
        EXPECT_FALSE(none.populate_next_command(last, command));
    });
}

}  // namespace
