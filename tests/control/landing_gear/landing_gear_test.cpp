// The landing gear on the host board: the gear servo at its limits, the start-up
// position, enabling a gear set up without LGR_ENABLE, the position and weight-on-wheels
// switches driven on their pins, the deploy and retract heights crossed once each, and
// the LGR records and events.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/mcu/host/gpio_model.h"
#include "tests/control/motors/motors_rig.h"

namespace {

using namespace motors_test;
using Gear = NV_LandingGear;

// The gear servo on output 8 (SERVO8_MIN 1100 retracted, SERVO8_MAX 1900 deployed).
const Params GEAR = {{"LGR_ENABLE", 1}, {"SERVO8_FUNCTION", 29}};
// The deployed switch on output 6's pin (GPIO 55), high when deployed; the
// weight-on-wheels switch on output 7's pin (GPIO 56), low with weight.
const Params SWITCHES = {{"SERVO6_FUNCTION", -1}, {"LGR_DEPLOY_PIN", 55}, {"LGR_DEPLOY_POL", 1},
                         {"SERVO7_FUNCTION", -1}, {"LGR_WOW_PIN", 56},    {"LGR_WOW_POL", 0}};

Params with(Params params, const Params &more)
{
    params.insert(params.end(), more.begin(), more.end());
    return params;
}

std::vector<uint8_t> gear_events(Rig &rig)
{
    std::vector<uint8_t> ids;
    const logreader::Log log = rig.log();
    for (const logreader::Record &r : log.records) {
        if (r.name == "EV" && (r["Id"].u == 52 || r["Id"].u == 53)) {
            ids.push_back(uint8_t(r["Id"].u));
        }
    }
    return ids;
}

TEST(LandingGear, ServoAtItsLimitsWithTextsAndEvents)
{
    on_board(GEAR, [](Rig &rig) {
        rig.landing_gear.deploy();
        rig.run_ms(20);
        EXPECT_EQ(rig.pulse(7), 1900);
        EXPECT_TRUE(rig.landing_gear.deployed());
        rig.landing_gear.deploy();  // already down: no text, the event again
        rig.landing_gear.set_position(Gear::LandingGear_Retract);
        rig.run_ms(20);
        EXPECT_EQ(rig.pulse(7), 1100);
        rig.landing_gear.retract();  // the text every time
        rig.landing_gear.set_position(Gear::LandingGearCommand(7));  // nothing
        rig.run_ms(100);
        EXPECT_EQ(texts(), (std::vector<std::string>{"6 LandingGear: DEPLOY", "6 LandingGear: RETRACT",
                                                     "6 LandingGear: RETRACT"}));
        EXPECT_EQ(gear_events(rig), (std::vector<uint8_t>{52, 52, 53, 53}));
    });
}

TEST(LandingGear, StartUpPositionAndEnablingAGearSetUpWithoutIt)
{
    struct Case {
        Params params;
        bool enabled;
        double pulse;  // 0: the servo was never moved
    };
    const Case cases[] = {
        {with(GEAR, {{"LGR_STARTUP", 1}}), true, 1100},
        {with(GEAR, {{"LGR_STARTUP", 2}}), true, 1900},
        {{{"SERVO8_FUNCTION", 29}, {"LGR_STARTUP", 2}}, true, 1900},  // enabled by its output
        {{{"LGR_ENABLE", 0}, {"SERVO8_FUNCTION", 29}, {"LGR_STARTUP", 2}}, false, 0},  // the user's 0 holds
        {{{"LGR_STARTUP", 2}}, false, 0},
    };
    for (const Case &c : cases) {
        on_board(c.params, [&](Rig &rig) {
            EXPECT_EQ(rig.landing_gear.enabled(), c.enabled);
            EXPECT_EQ(rig.get("LGR_ENABLE"), c.enabled ? 1 : 0);
            rig.run_ms(20);
            EXPECT_EQ(rig.pulse(7), c.pulse);
        });
    }
}

TEST(LandingGear, SwitchesGiveThePositionAndTheWeight)
{
    on_board(with(GEAR, SWITCHES), [](Rig &rig) {
        const mcu::Line deployed_pin = sim::outputs::output_line(5);
        const mcu::Line wow_pin = sim::outputs::output_line(6);
        Gear &gear = rig.landing_gear;
        auto update = [&] {
            gear.update(0);
            rig.run_ms(10);
        };
        // Undriven, each switch reads its inactive level.
        update();
        EXPECT_FALSE(gear.deployed());
        EXPECT_EQ(gear.get_wow_state(), Gear::LG_NO_WOW);
        EXPECT_EQ(gear.get_gear_estimate(), Gear::LG_RETRACTED);

        mcu::host::pin_drive(wow_pin, 0);
        update();
        EXPECT_EQ(gear.get_wow_state(), Gear::LG_WOW);

        gear.deploy();
        update();
        EXPECT_EQ(gear.get_gear_estimate(), Gear::LG_DEPLOYING);
        mcu::host::pin_drive(deployed_pin, 1);
        update();
        EXPECT_TRUE(gear.deployed());
        EXPECT_EQ(gear.get_gear_estimate(), Gear::LG_DEPLOYED);
        gear.retract();
        update();
        EXPECT_EQ(gear.get_gear_estimate(), Gear::LG_RETRACTING);
        mcu::host::pin_drive(deployed_pin, 0);
        mcu::host::pin_drive(wow_pin, 1);
        update();
        EXPECT_EQ(gear.get_gear_estimate(), Gear::LG_RETRACTED);
        EXPECT_EQ(gear.get_wow_state(), Gear::LG_NO_WOW);
        update();  // no change, no record

        // One record per change (those of the start came before the log).
        std::vector<std::pair<int64_t, int64_t>> records;
        const logreader::Log log = rig.log();
        for (const logreader::Record &r : log.records) {
            if (r.name == "LGR") {
                records.push_back({r["LandingGear"].i, r["WeightOnWheels"].i});
            }
        }
        const std::vector<std::pair<int64_t, int64_t>> expected = {
            {-1, 0}, {0, 0}, {0, 1}, {3, 1}, {1, 1}, {2, 1}, {2, 0}, {0, 0}};
        EXPECT_EQ(records, expected);
    });
}

TEST(LandingGear, HeightsCrossedOnceEachWhileArmed)
{
    on_board(with(GEAR, {{"LGR_DEPLOY_ALT", 10}, {"LGR_RETRACT_ALT", 20}}), [](Rig &rig) {
        Gear &gear = rig.landing_gear;
        auto fly = [&](float from, float to) {
            const float step = from < to ? 0.5f : -0.5f;
            for (float h = from; step > 0 ? h <= to : h >= to; h += step) {
                gear.update(h);
            }
            rig.run_ms(20);
        };
        fly(0, 30);  // disarmed: nothing moves
        fly(30, 0);
        EXPECT_TRUE(gear_events(rig).empty());

        rig.arm();
        fly(0, 15);  // through the deploy height upward: nothing
        EXPECT_TRUE(gear_events(rig).empty());
        fly(15, 30);
        EXPECT_EQ(gear_events(rig), std::vector<uint8_t>{53});
        EXPECT_EQ(rig.pulse(7), 1100);
        fly(30, 12);
        fly(12, 25);  // retracted already: the retract height does nothing again
        EXPECT_EQ(gear_events(rig), std::vector<uint8_t>{53});
        fly(25, 9);
        EXPECT_EQ(gear_events(rig), (std::vector<uint8_t>{53, 52}));
        EXPECT_EQ(rig.pulse(7), 1900);
        fly(9, 0);
        EXPECT_EQ(gear_events(rig), (std::vector<uint8_t>{53, 52}));
    });
}

TEST(LandingGear, RetractHeightGoesByTheSwitchOnceCommanded)
{
    on_board(with(with(GEAR, SWITCHES), {{"LGR_RETRACT_ALT", 20}}), [](Rig &rig) {
        const mcu::Line deployed_pin = sim::outputs::output_line(5);
        Gear &gear = rig.landing_gear;
        auto climb = [&] {
            for (float h = 0; h <= 30; h += 1) {
                gear.update(h);
            }
            gear.update(0);
            rig.run_ms(20);
        };
        rig.arm();
        // Commanded up, but the switch still reads the gear down: climbing through the
        // height retracts it again.
        mcu::host::pin_drive(deployed_pin, 1);
        gear.retract();
        climb();
        EXPECT_EQ(gear_events(rig), (std::vector<uint8_t>{53, 53}));
        // Up by the switch too: nothing more.
        mcu::host::pin_drive(deployed_pin, 0);
        climb();
        EXPECT_EQ(gear_events(rig), (std::vector<uint8_t>{53, 53}));
    });
}

TEST(LandingGear, DeployHeightWithoutRetractHeight)
{
    on_board(with(GEAR, {{"LGR_DEPLOY_ALT", 10}}), [](Rig &rig) {
        rig.arm();
        Gear &gear = rig.landing_gear;
        for (float h = 0; h <= 20; h += 1) {
            gear.update(h);
        }
        EXPECT_TRUE(gear_events(rig).empty()) << "climbing through 10 m";
        for (float h = 20; h >= 9; h -= 1) {
            gear.update(h);
        }
        rig.run_ms(20);
        EXPECT_EQ(gear_events(rig), std::vector<uint8_t>{52});
    });
}

TEST(LandingGear, TakeoffAndLandingFollowTheOptions)
{
    for (int options = 0; options <= 3; options++) {
        SCOPED_TRACE(testing::Message() << "LGR_OPTIONS " << options);
        on_board(with(GEAR, {{"LGR_OPTIONS", float(options)}}), [&](Rig &rig) {
            rig.landing_gear.retract_after_takeoff();
            rig.landing_gear.deploy_for_landing();
            rig.run_ms(20);
            std::vector<uint8_t> expected;
            if (options & 1) {
                expected.push_back(53);
            }
            if (options & 2) {
                expected.push_back(52);
            }
            EXPECT_EQ(gear_events(rig), expected);
        });
    }
}

}  // namespace
