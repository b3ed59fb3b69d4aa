// Auxiliary switch functions on the host board: what each option does to its target in
// each switch position, with the targets there and absent, what happens at start-up,
// the functions that act on the RC channels, the notification and the logger, and the
// checks over the channels' options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/hal/hal.h"
#include "board/hal/util.h"
#include "tests/core/support/test_params.h"
#include "tests/io/rc_channel/rc_test_vehicle.h"

namespace {

using namespace rc_test;
using test_board::get_param;
using test_board::set_param;
using Calls = std::vector<std::string>;

// Indexed by p = 0, 1, 2 alongside the low, middle and high columns of an OptionRow, so the order
// has to match those columns.
const AuxSwitchPos POSITIONS[] = {AuxSwitchPos::LOW, AuxSwitchPos::MIDDLE, AuxSwitchPos::HIGH};

// Builds the text expected when do_aux_function rejects an option number, for example "6 Invalid
// channel option (15)". The leading 6 belongs to the compared string.
std::string invalid(uint16_t option)
{
    return "6 Invalid channel option (" + std::to_string(option) + ")";
}

// One option with the target calls expected in low, middle and high, and the result of
// do_aux_function there. The results default to true, so a row spells them out only when one
// differs: 169 does, which is accepted in high alone.
struct OptionRow {
    uint16_t option;
    Calls low, middle, high;
    bool ok_low = true, ok_middle = true, ok_high = true;
};

// The library's options and what they do with every target but arming present (disarmed,
// the camera accepting, a flow sensor configured).
const std::vector<OptionRow> &option_rows()
{
    // Static, so the table is built once and the returned reference stays valid after the function
    // ends.
    static const std::vector<OptionRow> rows = {
        {9, {}, {}, {"camera.picture()"}},
        {11, {"fence.enable(0)"}, {"fence.enable(0)"}, {"fence.enable(1)"}},
        {24, {}, {}, {"mission.reset()"}},
        {28, {"relay(0,0)"}, {"relay(0,0)"}, {"relay(0,1)"}},
        {34, {"relay(1,0)"}, {"relay(1,0)"}, {"relay(1,1)"}},
        {35, {"relay(2,0)"}, {"relay(2,0)"}, {"relay(2,1)"}},
        {36, {"relay(3,0)"}, {"relay(3,0)"}, {"relay(3,1)"}},
        {66, {"relay(4,0)"}, {"relay(4,0)"}, {"relay(4,1)"}},
        {67, {"relay(5,0)"}, {"relay(5,0)"}, {"relay(5,1)"}},
        {29, {"gear.deploy()"}, {}, {"gear.retract()"}},
        {30, {}, {}, {}},
        {31, {"outputs.estop(0)"}, {}, {"outputs.estop(1)"}},
        {40, {"avoid.proximity(0)"}, {}, {"avoid.proximity(1)"}},
        {46, {}, {}, {}},
        {58, {}, {}, {"mission.clear()"}},
        {62, {}, {}, {}},
        {65, {"gps.disable(0)"}, {"gps.disable(0)"}, {"gps.disable(1)"}},
        {80, {}, {}, {"visodom.align_yaw()"}},
        // Arming is the vehicle's: without its target the arming functions only move
        // the emergency stop.
        {81, {}, {}, {}},
        {90, {"ekf.source_set(0)"}, {"ekf.source_set(1)"}, {"ekf.source_set(2)"}},
        {102, {}, {}, {"camera.mode_toggle()"}},
        {103, {"ekf.lane_switch()"}, {"ekf.lane_switch()"}, {"ekf.lane_switch()"}},
        {104, {"ekf.yaw_reset()"}, {"ekf.yaw_reset()"}, {"ekf.yaw_reset()"}},
        {105, {"gps.disable_yaw(0)"}, {"gps.disable_yaw(0)"}, {"gps.disable_yaw(1)"}},
        {106, {"airspeed.disable(0)"}, {}, {"airspeed.disable(1)"}},
        {153, {}, {}, {}},
        {158, {"flow.stop_cal()"}, {"flow.stop_cal()"}, {"flow.start_cal()"}},
        {164, {}, {}, {}},
        {165, {"outputs.estop(1)"}, {"outputs.estop(0)"}, {"outputs.estop(0)"}},
        {166, {"camera.video(0)"}, {"camera.video(0)"}, {"camera.video(1)"}},
        {167, {"camera.zoom(1,-1)"}, {"camera.zoom(1,0)"}, {"camera.zoom(1,1)"}},
        {168, {"camera.focus(1,-1)"}, {"camera.focus(1,0)"}, {"camera.focus(1,1)"}},
        {169, {}, {}, {"camera.focus(4,0)"}, false, false, true},
        {171, {"compass.cancel()"}, {}, {"compass.start(1,1,5,0)"}},
        {172, {"mppt.power(0)"}, {}, {"mppt.power(1)"}},
        {174, {"camera.track(0,0,0,0,0)"}, {"camera.track(0,0,0,0,0)"}, {"camera.track(1,0.5,0.5,0,0)"}},
        // Functions this system does not carry: accepted without action.
        {38, {}, {}, {}}, {78, {}, {}, {}}, {79, {}, {}, {}}, {111, {}, {}, {}}, {112, {}, {}, {}},
        {162, {}, {}, {}}, {212, {}, {}, {}}, {218, {}, {}, {}}, {300, {}, {}, {}}, {307, {}, {}, {}},
    };
    return rows;
}

// Numbers no library function performs (the vehicle's among them, since the test pair
// has none of its own).
const uint16_t INVALID_OPTIONS[] = {0, 2, 15, 85, 94, 156, 161, 175, 177, 211, 219, 299, 308, 1000};

// Options whose result is the camera's answer.
bool answers_for_camera(uint16_t option)
{
    // Covers 166 to 169 only. Options 9, 102 and 174 also call the camera, but their result does
    // not depend on it: they stay true even with no targets set.
    return option >= 166 && option <= 169;
}

// Calls do_aux_function directly, so neither RC7_OPTION nor the time a switch position must hold
// plays a part. A row is checked for its result, its target calls and its texts together, which
// also catches an option that acts on a second target.
TEST(RcAux, EveryOptionActsOnItsTargetInEachPosition)
{
    on_board([](Vehicle &v) {
        TestChannel &ch = v.ch(7);
        for (const OptionRow &row : option_rows()) {
            const Calls *expected[] = {&row.low, &row.middle, &row.high};
            const bool ok[] = {row.ok_low, row.ok_middle, row.ok_high};
            for (int p = 0; p < 3; p++) {
                SCOPED_TRACE(testing::Message() << "option " << row.option << " position " << p);
                // Calls and texts pile up over the test, so both are emptied before each step;
                // otherwise the comparison would also see the step before.
                v.targets.calls.clear();
                texts().clear();
                EXPECT_EQ(ch.do_aux_function(AUX_FUNC(row.option), POSITIONS[p]), ok[p]);
                EXPECT_EQ(v.targets.calls, *expected[p]);
                // No option of the table sends a text while its targets are present, not even
                // those accepted without action. That is what tells them from the invalid numbers
                // below, which announce themselves.
                EXPECT_EQ(texts(), Calls{});
            }
        }
        // An invalid number has to fail in the same way in the three positions: false, one text,
        // no target touched.
        for (uint16_t option : INVALID_OPTIONS) {
            for (AuxSwitchPos position : POSITIONS) {
                texts().clear();
                v.targets.calls.clear();
                EXPECT_FALSE(ch.do_aux_function(AUX_FUNC(option), position)) << option;
                EXPECT_EQ(texts(), Calls{invalid(option)});
                EXPECT_EQ(v.targets.calls, Calls{});
            }
        }

        // The camera refusing, the flow sensor missing, compass calibration while armed.
        v.targets.camera_accepts = false;
        // High is the position to test, because all four options return true there while the
        // camera accepts. For 169 it is the only such position, so in low or middle its false
        // would say nothing about the refusal.
        for (uint16_t option : {166, 167, 168, 169}) {
            EXPECT_FALSE(ch.do_aux_function(AUX_FUNC(option), AuxSwitchPos::HIGH)) << option;
        }
        v.targets.flow_enabled = false;
        v.targets.calls.clear();
        texts().clear();
        // A missing flow sensor is reported by text, but the function still counts as performed
        // and returns true.
        EXPECT_TRUE(ch.do_aux_function(AUX_FUNC::OPTFLOW_CAL, AuxSwitchPos::HIGH));
        EXPECT_EQ(texts(), Calls{"2 OptFlow Cal: failed sensor not enabled"});
        texts().clear();
        // Armed only now, after the table ran disarmed: there, option 171 in high produced
        // "compass.start(1,1,5,0)". Armed, the same switch gives a text instead and still returns
        // true.
        hal.util->set_soft_armed(true);
        EXPECT_TRUE(ch.do_aux_function(AUX_FUNC::MAG_CAL, AuxSwitchPos::HIGH));
        EXPECT_EQ(texts(), Calls{"5 Disarm to allow compass calibration"});
        // The calls were last emptied before the flow sensor step, so this also proves that no
        // flow calibration was started.
        EXPECT_EQ(v.targets.calls, Calls{}) << "no calibration starts";
    });
}

TEST(RcAux, WithoutTargetsFunctionsDoNothing)
{
    on_board([](Vehicle &v) {
        // Detaches the targets while the recorder itself lives on in the vehicle, so the check at
        // the end can still show that nothing reached it.
        RC_Channels::set_aux_targets(nullptr);
        TestChannel &ch = v.ch(7);
        for (const OptionRow &row : option_rows()) {
            const bool ok[] = {row.ok_low, row.ok_middle, row.ok_high};
            for (int p = 0; p < 3; p++) {
                texts().clear();
                // Without a camera, options 166 to 169 fail in each position; the others keep the
                // result they have with targets. For example 169 in high turns from true to false,
                // while 174 in high stays true.
                const bool expected = ok[p] && !answers_for_camera(row.option);
                EXPECT_EQ(ch.do_aux_function(AUX_FUNC(row.option), POSITIONS[p]), expected)
                    << row.option << " " << p;
                // The text is expected in low and middle too, although with a target those
                // positions merely stop a calibration.
                if (row.option == 158) {
                    EXPECT_EQ(texts(), Calls{"2 OptFlow Cal: failed sensor not enabled"});
                }
            }
        }
        EXPECT_TRUE(v.targets.calls.empty());
    });
}

TEST(RcAux, StartUpRunsSomeOptionsAndWarnsOfUnknownOnes)
{
    // Options that init_aux performs at once with the switch position it finds. 15 and 175 are
    // among them although no function here performs them, so start-up passes them on and the
    // invalid option text follows.
    const uint16_t run[] = {11, 24, 31, 40, 46, 65, 105, 106, 164, 165, 166, 167, 168, 169,
                            15, 38, 78, 79, 112, 162, 175};
    // Options accepted at start-up without being run, so a switch left in some position has no
    // effect at boot. 0, 85, 94, 156, 161 and 177 belong here although do_aux_function rejects
    // them: as they are not run, no invalid option text appears.
    const uint16_t none[] = {0,   9,   28,  29,  30,  34,  35,  36,  58,  62,  66,  67,  80,  81,  85,  90,  94,
                             102, 103, 104, 111, 153, 156, 158, 161, 171, 172, 174, 177, 212, 218, 300, 307};
    // Numbers that start-up does not recognise. They are not run, and the warning names the
    // parameter along with the number.
    const uint16_t unknown[] = {1, 2, 3, 100, 211, 219, 299, 308, 999};
    on_board([&](Vehicle &v) {
        using Call = TestChannel::Call;
        TestChannel &ch = v.ch(7);
        // Puts switch 7 high before the options are tried, which is why the recorded calls carry
        // position 2.
        ASSERT_TRUE(v.frame_with({{7, 1900}}));
        v.channels.init();
        auto start = [&](uint16_t option) {
            // The option is set first and the records are emptied after it, so what remains
            // afterwards comes from init_aux alone.
            set_param("RC7_OPTION", option);
            ch.calls.clear();
            texts().clear();
            v.targets.calls.clear();
            ch.init_aux();
        };
        for (uint16_t option : run) {
            start(option);
            // The channel's own record shows the option being passed on, whether or not a target
            // acts on it. It therefore also holds for 38 or 78, which are accepted without action,
            // and for the rejected 15 and 175.
            EXPECT_EQ(ch.calls, (std::vector<Call>{{option, 2}})) << option;
            const bool unperformed = option == 15 || option == 175;
            EXPECT_EQ(texts(), unperformed ? Calls{invalid(option)} : Calls{}) << option;
        }
        for (uint16_t option : none) {
            start(option);
            EXPECT_TRUE(ch.calls.empty()) << option;
            EXPECT_EQ(texts(), Calls{}) << option;
        }
        for (uint16_t option : unknown) {
            start(option);
            EXPECT_TRUE(ch.calls.empty()) << option;
            // The expected text ends in a newline, unlike the other texts compared in this file.
            EXPECT_EQ(texts(), Calls{"4 Failed to init: RC7_OPTION: " + std::to_string(option) + "\n"});
        }

        // The emergency stop switch high at boot stops the motors; an invalid pulse
        // starts a switch function low.
        start(31);
        EXPECT_EQ(v.targets.calls, Calls{"outputs.estop(1)"});
        // 2300 is beyond the valid pulses, which end at 2199. The switch then reads low, so the
        // stop that the high position set just before is released.
        ASSERT_TRUE(v.frame_with({{7, 2300}}));
        start(31);
        EXPECT_EQ(v.targets.calls, Calls{"outputs.estop(0)"});
    });
}

// Drives the options through parameters, frames and read_aux_all instead of direct calls, so the
// switches have to hold their position before they act. The three calls of `hold` build on each
// other: flags, overrides and recorded calls carry over from one to the next.
TEST(RcAux, SwitchesActOnOverridesNotificationLoggerAndCompassLearning)
{
    on_board([](Vehicle &v) {
        NV_Logger &logger = Vehicle::make_logger();
        set_param("RC8_OPTION", float(AUX_FUNC::RC_OVERRIDE_ENABLE));
        set_param("RC9_OPTION", float(AUX_FUNC::LOST_VEHICLE_SOUND));
        set_param("RC10_OPTION", float(AUX_FUNC::LOG_PAUSE));
        set_param("RC11_OPTION", float(AUX_FUNC::COMPASS_LEARN));
        set_param("RC12_OPTION", float(AUX_FUNC::VTX_POWER));
        // Each switch position is held over three 10 Hz reads.
        auto hold = [&](std::initializer_list<std::pair<uint8_t, uint16_t>> pulses) {
            // Three reads about 100 ms apart span the 200 ms a new position must hold, so the
            // function runs at the third. With two reads nothing would happen yet.
            for (int i = 0; i < 3; i++) {
                ASSERT_TRUE(v.frame_with(pulses));
                v.channels.read_aux_all();
                Vehicle::wait_ms(98);
            }
        };
        // Switch 8 starts in the middle, where overrides are still taken, as the mask below shows.
        hold({{8, 1500}, {9, 1900}, {10, 1900}, {11, 1900}, {12, 1100}});
        EXPECT_TRUE(NV_Notify::flags.lost_vehicle_alarm);
        EXPECT_TRUE(logger.log_paused());
        EXPECT_EQ(get_param("COMPASS_LEARN"), 3);
        // The other four switches act on the overrides, the notification flags, the logger and a
        // parameter, so the targets record the transmitter power alone.
        EXPECT_EQ(v.targets.calls, Calls{"vtx.power(0)"});
        for (uint8_t chan = 0; chan < 4; chan++) {
            RC_Channels::set_override(chan, 1600);
        }
        // set_override counts channels from 0, so channels 0 to 3 fill bits 0 to 3 of the mask.
        EXPECT_EQ(RC_Channels::get_override_mask(), 0x000F);

        // Low overrides off: every override cleared and no new one taken.
        hold({{8, 1100}, {9, 1500}, {10, 1500}, {12, 1700}});
        EXPECT_EQ(RC_Channels::get_override_mask(), 0);
        EXPECT_FALSE(v.channels.gcs_overrides_enabled());
        // Tried again while disabled: the switch has to refuse new overrides, not just clear the
        // old ones once.
        RC_Channels::set_override(0, 1600);
        EXPECT_EQ(RC_Channels::get_override_mask(), 0);
        EXPECT_TRUE(NV_Notify::flags.lost_vehicle_alarm) << "middle leaves the alarm";
        EXPECT_TRUE(logger.log_paused()) << "middle leaves the pause";
        // The list was not emptied, so it shows one call per change of the power switch. Its 1700
        // gives power step 4, although a 3-position read of that pulse is middle: the power has
        // finer steps than low, middle and high.
        EXPECT_EQ(v.targets.calls, (Calls{"vtx.power(0)", "vtx.power(4)"}));

        hold({{8, 1900}, {9, 1100}, {10, 1100}});
        EXPECT_TRUE(v.channels.gcs_overrides_enabled());
        RC_Channels::set_override(0, 1600);
        // Only the override set after re-enabling is there; the four cleared earlier do not come
        // back.
        EXPECT_EQ(RC_Channels::get_override_mask(), 0x0001);
        EXPECT_FALSE(NV_Notify::flags.lost_vehicle_alarm);
        EXPECT_FALSE(logger.log_paused());

        // Compass learning was set in memory only.
        Vehicle::wait_ms(100);
        nv_var_type type;
        EXPECT_FALSE(NV_Param::find("COMPASS_LEARN", &type)->configured_in_storage());
    });
}

TEST(RcAux, DuplicateOptionsAndConversions)
{
    on_board([](Vehicle &v) {
        struct Case {
            float fifth, sixth;
            bool duplicate;
        };
        // Sharing an option counts as a duplicate for 28 and still for 255, but not for 256 or
        // 300. Two channels at 0 have no option and so do not clash.
        const Case cases[] = {
            {28, 28, true}, {300, 300, false}, {28, 300, false}, {255, 255, true}, {256, 256, false}, {0, 0, false},
        };
        for (const Case &c : cases) {
            set_param("RC5_OPTION", c.fifth);
            set_param("RC6_OPTION", c.sixth);
            EXPECT_EQ(v.channels.duplicate_options_exist(), c.duplicate) << c.fifth << " " << c.sixth;
        }

        set_param("RC5_OPTION", 28);
        set_param("RC6_OPTION", 28);
        set_param("RC9_OPTION", 9);
        // RC5 and RC6 both carry option 28 here; the search returns the lower channel.
        EXPECT_EQ(v.channels.find_channel_for_option(AUX_FUNC::RELAY), &v.ch(5));
        EXPECT_EQ(v.channels.find_channel_for_option(AUX_FUNC::FENCE), nullptr);
        EXPECT_TRUE(v.channels.flight_mode_channel_conflicts_with_rc_option()) << "RC5 is FLTMODE_CH";

        // Changes each channel that has the old option, not just the first one found: 28 becomes
        // 34 on RC5 and RC6, while RC9 keeps its 9.
        v.channels.convert_options(AUX_FUNC::RELAY, AUX_FUNC::RELAY2);
        EXPECT_EQ(get_param("RC5_OPTION"), 34);
        EXPECT_EQ(get_param("RC6_OPTION"), 34);
        EXPECT_EQ(get_param("RC9_OPTION"), 9);
        Vehicle::wait_ms(100);  // the io thread writes the saves
        nv_var_type type;
        // The plain set_param calls above do not store anything, as RC9 shows, so the stored
        // values of RC5 and RC6 come from the conversion.
        EXPECT_TRUE(NV_Param::find("RC5_OPTION", &type)->configured_in_storage());
        EXPECT_TRUE(NV_Param::find("RC6_OPTION", &type)->configured_in_storage());
        EXPECT_FALSE(NV_Param::find("RC9_OPTION", &type)->configured_in_storage());

        // With option 0 the flight mode channel has no second job, so the conflict goes.
        set_param("RC5_OPTION", 0);
        EXPECT_FALSE(v.channels.flight_mode_channel_conflicts_with_rc_option());
    });
}

}  // namespace
