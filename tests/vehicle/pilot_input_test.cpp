// The pilot's input on the host board: the world's transmitter through the receiver model
// on the RC pin, the six-position mode switch, the radio failsafe from silence and from low
// throttle frames, the zero-throttle flag, the vehicle's switch functions and the tuning
// knob with its records.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/core/filesystem/card_board.h"
#include "tests/core/logger/log_reader.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/status_texts.h"
#include "tests/vehicle/support/flight.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;
using AuxPos = RC_Channel::AuxSwitchPos;

TEST(PilotInput, TransmitterReachesTheControlChannelsThroughTheReceiver)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.board.start();
        // A throttle below the failsafe value passes as it is; the sticks scale to their
        // ranges.
        f.sticks(1, -1, 0, -1);
        f.tx().set_channel(3, 900);
        f.board.run(200 * MS);
        EXPECT_NEAR(raviri.channel_throttle->get_radio_in(), 900, 1);
        EXPECT_EQ(raviri.channel_throttle->get_control_in(), 0);
        EXPECT_EQ(raviri.channel_roll->get_control_in(), 4500);
        EXPECT_EQ(raviri.channel_pitch->get_control_in(), -4500);
        EXPECT_EQ(raviri.channel_yaw->get_control_in(), -4500);
        EXPECT_TRUE(raviri.ap.receiver_seen);
        EXPECT_TRUE(raviri.failsafe.radio);  // three frames under FS_THR_VALUE

        f.tx().set_channel(3, 1500);
        f.board.run(200 * MS);
        EXPECT_FALSE(raviri.failsafe.radio);
        EXPECT_EQ(raviri.channel_throttle->get_control_in(), 480);  // past the 30 dead zone

        // While the radio is lost no frame arrives.
        f.board.world.faults().radio_lost = true;
        f.board.run(50 * MS);
        const uint32_t last_ms = rc().last_input_ms();
        f.board.run(500 * MS);
        EXPECT_EQ(rc().last_input_ms(), last_ms);
        f.board.world.faults().radio_lost = false;
        f.board.run(100 * MS);
        EXPECT_GT(rc().last_input_ms(), last_ms);
    }));
}

TEST(PilotInput, SixPositionSwitchOnChannel5SelectsTheFlightModes)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.board.start();
        f.board.set_params(
            {{"FLTMODE1", 1}, {"FLTMODE2", 2}, {"FLTMODE3", 11}, {"FLTMODE4", 0}, {"FLTMODE5", 2}, {"FLTMODE6", 1}});
        const Mode::Number expected[6] = {Mode::Number::ACRO,      Mode::Number::ALT_HOLD, Mode::Number::DRIFT,
                                          Mode::Number::STABILIZE, Mode::Number::ALT_HOLD, Mode::Number::ACRO};
        // The switch starts low: position 0 is read again only after the others.
        for (int position : {1, 2, 3, 4, 5, 0}) {
            SCOPED_TRACE(position);
            f.tx().set_channel(5, MODE_SWITCH_US[position]);
            EXPECT_TRUE(f.board.run_until([&] { return raviri.flightmode->mode_number() == expected[position]; },
                                          SECOND));
            EXPECT_EQ(raviri.control_mode_reason, ModeReason::RC_SWITCH);
        }
    }));
}

// Three frames in a row under FS_THR_VALUE start the radio failsafe, three good ones end
// it; FS_THR_ENABLE 0 ignores the throttle.
TEST(PilotInput, LowThrottleFramesStartTheRadioFailsafe)
{
    struct Row {
        const char *name;
        std::vector<uint16_t> pulses;
        bool failsafe;
    };
    const Row rows[] = {
        {"three low", {900, 900, 900}, true},
        {"two low, then a good one", {900, 900, 1100}, false},
        {"two low, a good one, one low", {900, 900, 1100, 900}, false},
        {"two low, a good one, two low", {900, 900, 1100, 900, 900}, true},
        {"three low, two good", {900, 900, 900, 1100, 1100}, true},
        {"three low, three good", {900, 900, 900, 1100, 1100, 1100}, false},
        {"at the failsafe value", {975, 975, 975}, false},
    };
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.board.start();
        f.board.run(200 * MS);
        for (const Row &row : rows) {
            SCOPED_TRACE(row.name);
            bool failsafe = false;
            f.board.in_loop([&] {
                raviri.failsafe_radio_counter = 0;
                raviri.set_failsafe_radio(false);
                for (uint16_t pulse : row.pulses) {
                    raviri.set_throttle_and_failsafe(pulse);
                }
                failsafe = raviri.failsafe.radio;
                raviri.failsafe_radio_counter = 0;
                raviri.set_failsafe_radio(false);
            });
            EXPECT_EQ(failsafe, row.failsafe);
        }
        f.board.set_params({{"FS_THR_ENABLE", 0}});
        f.tx().set_channel(3, 900);
        f.board.run(200 * MS);
        EXPECT_FALSE(raviri.failsafe.radio);
    }));
}

// A receiver that falls silent starts the radio failsafe after RC_FS_TIMEOUT, never before
// 100 ms, with an error record of the radio.
TEST(PilotInput, SilenceStartsTheRadioFailsafeAfterTheTimeout)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat and mtools are needed";
    }
    TempDir dir;
    EXPECT_TRUE(fly_with_log(dir.path(), [&](Flight &f) {
        f.board.start();
        struct Row {
            float timeout_s;
            uint64_t wait_ms;
        };
        const Row rows[] = {{0.05f, 100}, {1.0f, 1000}};
        for (const Row &row : rows) {
            SCOPED_TRACE(row.timeout_s);
            f.board.set_params({{"RC_FS_TIMEOUT", row.timeout_s}});
            f.board.run(200 * MS);
            ASSERT_FALSE(raviri.failsafe.radio);
            f.board.world.faults().radio_lost = true;
            const uint64_t lost_us = f.board.now();
            ASSERT_TRUE(f.board.run_until([&] { return raviri.failsafe.radio; }, 3 * SECOND));
            const double after_ms = double(f.board.now() - lost_us) / 1000.0;
            // The last frame came up to one frame period before the radio was lost.
            EXPECT_GE(after_ms, double(row.wait_ms) - 15.0);
            EXPECT_LE(after_ms, double(row.wait_ms) + 15.0);
            EXPECT_TRUE(NV_Notify::flags.radio_failsafe);
            f.board.world.faults().radio_lost = false;
            EXPECT_TRUE(f.board.run_until([&] { return !raviri.failsafe.radio; }, SECOND));
        }
        f.board.run(2 * SECOND);
        const logreader::Log log = logreader::parse(card_board::read_last_log(f.board.card_image));
        ASSERT_EQ(log.error, "");
        size_t radio_errors = 0;
        for (const logreader::Record *r : logreader::records_named(log, "ERR")) {
            radio_errors += (*r)["Subsys"].u == 2 && (*r)["ECode"].u == 2 ? 1 : 0;
        }
        EXPECT_EQ(radio_errors, 2u);
    }));
}

TEST(PilotInput, ThrottleCountsAsZeroAfter400MsUnlessInAirMode)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.board.start();
        f.sticks(0, 0, 0.5, 0);
        f.board.run(500 * MS);
        EXPECT_FALSE(raviri.ap.throttle_zero);
        f.sticks(0, 0, 0, 0);
        f.board.run(350 * MS);
        EXPECT_FALSE(raviri.ap.throttle_zero);
        f.board.run(100 * MS);
        EXPECT_TRUE(raviri.ap.throttle_zero);

        f.board.in_loop([] { raviri.air_mode = AirMode::ENABLED; });
        f.board.run(100 * MS);
        EXPECT_FALSE(raviri.ap.throttle_zero);
        f.board.run(2 * SECOND);
        EXPECT_FALSE(raviri.ap.throttle_zero);
    }));
}

// What each of the vehicle's switch functions does, one row per function and position, on
// a disarmed vehicle in Stabilize, and some of the library's on the vehicle's libraries;
// one runs from the pilot's switch.
TEST(PilotInput, VehicleSwitchFunctions)
{
    struct Row {
        uint16_t option;
        AuxPos position;
        std::function<bool()> done;
        const char *text;  // sent, or null
    };
    const Row rows[] = {
        {3, AuxPos::HIGH, [] { return raviri.simple_mode == 1; }, "SIMPLE mode on"},
        {3, AuxPos::LOW, [] { return raviri.simple_mode == 0; }, "SIMPLE mode off"},
        {13, AuxPos::HIGH, [] { return raviri.simple_mode == 2; }, "SUPERSIMPLE mode on"},
        {13, AuxPos::MIDDLE, [] { return raviri.simple_mode == 1; }, nullptr},
        {152, AuxPos::HIGH, [] { return true; }, "Simple heading reset"},
        {14, AuxPos::LOW, [] { return raviri.g.acro_trainer.get() == 0; }, nullptr},
        {14, AuxPos::MIDDLE, [] { return raviri.g.acro_trainer.get() == 1; }, nullptr},
        {25, AuxPos::LOW, [] { return !raviri.attitude_control->get_bf_feedforward(); }, nullptr},
        {25, AuxPos::HIGH, [] { return raviri.attitude_control->get_bf_feedforward(); }, nullptr},
        {32, AuxPos::MIDDLE, [] { return raviri.ap.interlock_switch_on != 0; }, nullptr},
        {32, AuxPos::LOW, [] { return raviri.ap.interlock_switch_on == 0; }, nullptr},
        {21, AuxPos::HIGH, [] { return raviri.parachute.enabled(); }, nullptr},
        {23, AuxPos::LOW, [] { return !raviri.parachute.enabled(); }, nullptr},
        {23, AuxPos::MIDDLE, [] { return raviri.parachute.enabled(); }, nullptr},
        {76, AuxPos::HIGH, [] { return raviri.standby_active; }, "Stand By Enabled"},
        {76, AuxPos::MIDDLE, [] { return !raviri.standby_active; }, "Stand By Disabled"},
        {84, AuxPos::HIGH, [] { return raviri.air_mode == AirMode::ENABLED; }, nullptr},
        {84, AuxPos::MIDDLE, [] { return raviri.air_mode == AirMode::ENABLED; }, nullptr},
        {84, AuxPos::LOW, [] { return raviri.air_mode == AirMode::DISABLED; }, nullptr},
        {159, AuxPos::HIGH, [] { return raviri.force_flying; }, nullptr},
        {159, AuxPos::MIDDLE, [] { return raviri.force_flying; }, nullptr},
        {10, AuxPos::HIGH, [] { return !raviri.rangefinder_state.present; }, nullptr},
        {75, AuxPos::HIGH,
         [] { return raviri.surface_tracking.get_surface() == SurfaceTracking::Surface::GROUND; },
         "SurfaceTracking: no upward rangefinder"},
        {75, AuxPos::MIDDLE,
         [] { return raviri.surface_tracking.get_surface() == SurfaceTracking::Surface::NONE; }, nullptr},
        {5, AuxPos::HIGH, [] { return raviri.ahrs.get_trim().x != 0.0f; }, "Trim saved"},
        {52, AuxPos::HIGH, [] { return raviri.flightmode->mode_number() == Mode::Number::ACRO; }, nullptr},
        {70, AuxPos::HIGH, [] { return raviri.flightmode->mode_number() == Mode::Number::ALT_HOLD; }, nullptr},
        {73, AuxPos::HIGH, [] { return raviri.flightmode->mode_number() == Mode::Number::DRIFT; }, nullptr},
        // Leaving the switch of the mode it selected: back to the mode switch's mode.
        {73, AuxPos::LOW, [] { return raviri.flightmode->mode_number() == Mode::Number::STABILIZE; }, nullptr},
        {4, AuxPos::HIGH, [] { return raviri.flightmode->mode_number() == Mode::Number::RTL; }, nullptr},
        // The library's functions reach the vehicle's libraries.
        {11, AuxPos::HIGH, [] { return raviri.fence.enabled(); }, nullptr},
        {11, AuxPos::LOW, [] { return !raviri.fence.enabled(); }, nullptr},
        {40, AuxPos::LOW, [] { return !raviri.avoid.proximity_enabled(); }, nullptr},
        {65, AuxPos::HIGH, [] { return raviri.gps.is_force_disabled(); }, nullptr},
        {65, AuxPos::LOW, [] { return !raviri.gps.is_force_disabled(); }, nullptr},
    };
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.board.start();
        f.board.run(500 * MS);
        for (const Row &row : rows) {
            SCOPED_TRACE(std::to_string(row.option) + " at " + std::to_string(int(row.position)));
            if (row.option == 5) {
                // Save trim at zero throttle with the roll stick to one side.
                f.sticks(0.5, 0, 0, 0);
                f.board.run(200 * MS);
            }
            f.board.gcs.clear();
            bool result = false;
            f.board.in_loop([&] {
                result = raviri.g2.rc_channels.obj_channels[6].do_aux_function(RC_Channel::AUX_FUNC(row.option),
                                                                               row.position);
            });
            EXPECT_TRUE(result);
            // A return to the mode switch's mode waits for the switch's debounce.
            EXPECT_TRUE(f.board.run_until(row.done, SECOND));
            if (row.text != nullptr) {
                EXPECT_TRUE(f.board.run_until([&] { return heard(f.board.gcs, row.text); }, SECOND))
                    << row.text << " among " << ::testing::PrintToString(status_texts(f.board.gcs));
            }
            f.sticks(0, 0, 0, 0);
        }

        // From the pilot's switch on channel 7, after its debounce.
        f.board.set_params({{"RC7_OPTION", 76}});
        f.board.gcs.clear();
        f.tx().set_switch(7, 2);
        EXPECT_TRUE(f.board.run_until([&] { return heard(f.board.gcs, "Stand By Enabled"); }, SECOND));
        EXPECT_TRUE(raviri.standby_active);
    }));
}

// The knob on channel 6 sets the gain TUNE names between TUNE_MIN and TUNE_MAX, three
// times a second with a PTUN record each; TUNE 2 names no gain; a knob channel with a
// switch function is left alone.
TEST(PilotInput, TuningKnobOnChannel6)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat and mtools are needed";
    }
    TempDir dir;
    EXPECT_TRUE(fly_with_log(dir.path(), [&](Flight &f) {
        f.board.start();
        f.tx().set_channel(6, 1500);
        const float roll_p = raviri.attitude_control->get_angle_roll_p().kP();
        f.board.set_params({{"TUNE_MIN", 2.0f}, {"TUNE_MAX", 10.0f}, {"TUNE", 2}});
        const uint64_t tune2_us = f.board.now();
        f.board.run(2 * SECOND);
        EXPECT_FLOAT_EQ(raviri.attitude_control->get_angle_roll_p().kP(), roll_p);

        f.board.set_params({{"TUNE", 1}});
        const uint64_t tune1_us = f.board.now();
        f.board.run(3 * SECOND);
        // Half way between RC6_MIN 1100 and RC6_MAX 1900.
        EXPECT_NEAR(raviri.attitude_control->get_angle_roll_p().kP(), 6.0f, 1e-3f);
        EXPECT_NEAR(raviri.attitude_control->get_angle_pitch_p().kP(), 6.0f, 1e-3f);
        mavlink_param_value_t stored{};
        ASSERT_TRUE(f.board.read_param("ATC_ANG_RLL_P", stored));
        EXPECT_NEAR(stored.param_value, 6.0f, 1e-3f);

        f.board.set_params({{"RC6_OPTION", 4}});
        const uint64_t switch_us = f.board.now();
        f.tx().set_channel(6, 1900);
        f.board.run(2 * SECOND);
        EXPECT_NEAR(raviri.attitude_control->get_angle_roll_p().kP(), 6.0f, 1e-3f);

        const logreader::Log log = logreader::parse(card_board::read_last_log(f.board.card_image));
        ASSERT_EQ(log.error, "");
        size_t tune2 = 0, tune1 = 0, after_switch = 0;
        for (const logreader::Record *r : logreader::records_named(log, "PTUN")) {
            const uint64_t t = (*r)["TimeUS"].u;
            if (t > switch_us + 200 * MS) {
                after_switch++;
            } else if (t > tune1_us + 400 * MS && t < tune1_us + 2400 * MS) {
                EXPECT_EQ((*r)["Param"].u, 1u);
                EXPECT_NEAR((*r)["TunVal"].d, 6.0, 1e-3);
                tune1++;
            } else if (t > tune2_us + 400 * MS && t < tune2_us + 1400 * MS) {
                EXPECT_EQ((*r)["Param"].u, 2u);
                EXPECT_NEAR((*r)["TunMin"].d, 2.0, 1e-6);
                EXPECT_NEAR((*r)["TunMax"].d, 10.0, 1e-6);
                tune2++;
            }
        }
        EXPECT_NEAR(double(tune1), 6.0, 1.0);  // 3 Hz over 2 s
        EXPECT_NEAR(double(tune2), 3.0, 1.0);
        EXPECT_EQ(after_switch, 0u);
    }));
}

}  // namespace
