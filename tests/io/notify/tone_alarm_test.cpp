// The tone alarm on the booted board, heard as the square wave on the alarm pin (PA0,
// timer 5): the tune player's language, the start tune, the tunes of the flags and
// events, the continuous tunes, and the DroneCAN beeps.
#include <gtest/gtest.h>

#include <string.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "io/notify/tone_alarm.h"
#include "platform/mcu/gpio.h"
#include "tests/io/notify/notify_rig.h"

namespace notify_rig {
namespace {

using Flags = NV_Notify::notify_flags_and_values_type;
using Events = NV_Notify::notify_events_type;

constexpr mcu::Line PA0 = mcu::line(mcu::PORT_A, 0);

// One stretch heard: from `at_ms` after the tune began, a tone (0: silence).
struct Heard {
    double at_ms;
    double hz;
    double duty;
};

// Hz of a note number, as the alarm's 1 MHz timer makes it (a whole period).
double note_hz(int note)
{
    return 1e6 / std::round(1e6 / (880.0 * std::pow(2.0, (note - 46) / 12.0)));
}

// What the alarm sounds for `ms` after `tune` is played.
std::vector<Heard> hear(Rig &rig, const char *tune, uint32_t ms)
{
    rig.alarm.clear();
    const uint64_t start_us = NV_HAL::micros64();
    rig.notify.play_tune(tune);
    rig.run_ms(ms);
    std::vector<Heard> heard;
    for (const sim::outputs::Tone &t : rig.alarm.tones()) {
        heard.push_back({double(t.start_us - start_us) / 1000.0, t.frequency_hz, t.duty});
    }
    // The first entry is what sounded before the tune.
    heard.erase(heard.begin());
    return heard;
}

// The tone alarm alone, with the buzzer types set, its start tune over.
NV_ToneAlarm *start_alarm(Rig &rig)
{
    NV_ToneAlarm *alarm = new NV_ToneAlarm();
    EXPECT_TRUE(rig.notify.add_device(alarm));
    rig.run_ms(3000);
    return alarm;
}

Options alarm_options()
{
    Options options;
    options.params = {{"NTF_BUZZ_TYPES", 1}, {"NTF_LED_TYPES", 0}};
    return options;
}

struct Expect {
    double at_ms;
    double hz;  // 0: silence
};

TEST(ToneAlarmTunes, TheTunePlayersLanguage)
{
    on_board(alarm_options(), [](Rig &rig) {
        start_alarm(rig);
        EXPECT_EQ(mcu::line_read_mode(PA0), mcu::mode_alternate(2)) << "the pin is the timer's";
        // B in octave 3 is note 48, the sharp 49: 1046.5 Hz for 0.2625 s, then 0.0375 s
        // of silence, at half the period high.
        const std::vector<Heard> b = hear(rig, "MFT200L4<B#", 500);
        ASSERT_EQ(b.size(), 2u);
        EXPECT_NEAR(b[0].hz, 1046.5, 0.5);
        EXPECT_NEAR(b[0].duty, 0.5, 0.002);
        EXPECT_NEAR(b[1].at_ms, 262.5, 1.0);
        EXPECT_EQ(b[1].hz, 0.0);

        struct Case {
            const char *tune;
            std::vector<Expect> expected;
        };
        const double c4 = note_hz(49);  // C in octave 4
        const Case cases[] = {
            // Stops at a character it does not know.
            {"MFT200L4<B#QB#", {{0, note_hz(49)}, {262.5, 0}}},
            {"MZC", {}},
            {"X", {}},
            // T240 L4: 250 ms a note, an eighth of it silent; a dot adds half, the next a quarter.
            {"T240C.C..", {{0, c4}, {328.1, 0}, {359.4, c4}, {742.2, 0}}},
            {"T240P4.C", {{375, c4}, {593.8, 0}}},
            {"T240 l2 c", {{0, c4}, {437.5, 0}}},
            // Legato has no gap, staccato a quarter.
            {"MLT240CD", {{0, c4}, {250, note_hz(51)}, {500, 0}}},
            {"MST240C", {{0, c4}, {187.5, 0}}},
            // Octaves stay within 0 to 6; no sharp above note 84, no flat below 1.
            {"T240O9C", {{0, note_hz(73)}, {218.8, 0}}},
            {"T240O6>C", {{0, note_hz(73)}, {218.8, 0}}},
            {"T240O0<C-", {{0, note_hz(1)}, {218.8, 0}}},
            {"T240O6B#", {{0, note_hz(84)}, {218.8, 0}}},
            {"T240O6A#", {{0, note_hz(83)}, {218.8, 0}}},
            // A tempo below 32 stops, 32 plays; N0 rests, above 84 stops.
            {"T31C", {}},
            {"T32L8C", {{0, c4}, {820.3, 0}}},
            {"T240N0N49", {{250, c4}, {468.8, 0}}},
            {"T240N85C", {}},
            {"T240L0C", {}},
        };
        for (const Case &c : cases) {
            const std::vector<Heard> heard = hear(rig, c.tune, 1500);
            ASSERT_EQ(heard.size(), c.expected.size()) << c.tune;
            for (size_t i = 0; i < heard.size(); i++) {
                // Each change waits for the next 1 ms tick of the player.
                EXPECT_NEAR(heard[i].at_ms, c.expected[i].at_ms, 1.1 * double(i + 1)) << c.tune << " #" << i;
                EXPECT_NEAR(heard[i].hz, c.expected[i].hz, 0.01) << c.tune << " #" << i;
            }
        }

        // Repeat starts over; a repeating tune without notes stays quiet.
        EXPECT_GE(hear(rig, "MBT240L8CD", 1000).size(), 14u);
        EXPECT_TRUE(hear(rig, "MB", 200).empty());

        // Volume: the tune's V and NTF_BUZZ_VOLUME scale the high time.
        Rig::set("NTF_BUZZ_VOLUME", 50);
        EXPECT_NEAR(hear(rig, "T240C", 100)[0].duty, 0.25, 0.002);
        EXPECT_NEAR(hear(rig, "T240V51C", 100)[0].duty, 0.05, 0.002);
    });
}

TEST(ToneAlarmTunes, StartTuneTellsWhetherTheCardIsIn)
{
    for (const bool card : {true, false}) {
        Options options = alarm_options();
        options.card = card;
        on_board(options, [card](Rig &rig) {
            rig.alarm.clear();
            rig.notify.init();
            ASSERT_EQ(rig.notify.num_devices(), 1);
            rig.run_ms(50);
            ASSERT_GT(rig.alarm.tones().size(), 1u);
            // Tune 29 starts with A in octave 4, tune 30 with B.
            EXPECT_NEAR(rig.alarm.tones()[1].frequency_hz, card ? note_hz(58) : note_hz(60), 2.0) << card;
        });
    }
}

TEST(ToneAlarmTunes, TunesOfTheFlagsAndEvents)
{
    constexpr uint8_t SAME = 254;  // no new tune
    struct Row {
        const char *name;
        std::function<void(Flags &)> before;
        std::function<void(Flags &, Events &)> after;
        uint8_t tune;
    };
    const auto none = [](Flags &) {};
    const auto armed = [](Flags &f) { f.armed = true; };
    const Row rows[] = {
        {"mission done, armed", armed, [](Flags &f, Events &e) { f.armed = true; e.mission_done = 1; }, 6},
        {"mission done, disarmed", none, [](Flags &, Events &e) { e.mission_done = 1; }, SAME},
        {"waypoint", none, [](Flags &, Events &e) { e.waypoint_reached = 1; }, 10},
        {"mode changed, armed", armed, [](Flags &f, Events &e) { f.armed = true; e.mode_changed = 1; }, 3},
        {"mode changed, disarmed", none, [](Flags &, Events &e) { e.mode_changed = 1; }, 2},
        {"mode refused, armed", armed, [](Flags &f, Events &e) { f.armed = true; e.mode_change_refused = 1; }, 1},
        {"mode refused, disarmed", none, [](Flags &, Events &e) { e.mode_change_refused = 1; }, 0},
        {"failsafe mode change", none, [](Flags &, Events &e) { e.failsafe_mode_changed = 1; }, 8},
        {"arming failed", none, [](Flags &, Events &e) { e.arm_failed = 1; }, 0},
        {"the last of several", none, [](Flags &, Events &e) { e.waypoint_reached = 1; e.arm_failed = 1; }, 0},
        {"radio failsafe, disarmed", none, [](Flags &f, Events &) { f.radio_failsafe = true; }, 0},
        {"radio failsafe, armed", armed, [](Flags &f, Events &) { f.armed = true; f.radio_failsafe = true; }, SAME},
        {"radio failsafe ends, armed", [](Flags &f) { f.armed = true; f.radio_failsafe = true; },
         [](Flags &f, Events &) { f.armed = true; }, 5},
        {"station failsafe ends, disarmed", [](Flags &f) { f.gcs_failsafe = true; }, [](Flags &, Events &) {}, 4},
        {"pre-arm passes", none, [](Flags &f, Events &) { f.prearm_passed = true; }, 7},
        {"pre-arm fails after passing", [](Flags &f) { f.prearm_passed = true; }, [](Flags &, Events &) {}, 28},
        {"armed", none, [](Flags &f, Events &) { f.armed = true; }, 9},
        {"disarmed", armed, [](Flags &, Events &) {}, 2},
        {"battery failsafe", none, [](Flags &f, Events &) { f.battery_failsafe = true; }, 13},
        {"parachute", none, [](Flags &f, Events &) { f.parachute_released = true; }, 8},
        {"vehicle lost", none, [](Flags &f, Events &) { f.lost_vehicle_alarm = true; }, 12},
        {"vehicle found", [](Flags &f) { f.lost_vehicle_alarm = true; }, [](Flags &, Events &) {},
         NV_ToneAlarm::NO_TUNE},
        {"throw pending", none, [](Flags &f, Events &) { f.throw_pending = true; }, 15},
        {"thrown", [](Flags &f) { f.throw_pending = true; }, [](Flags &, Events &) {}, NV_ToneAlarm::NO_TUNE},
        {"navigation filter failsafe", none, [](Flags &f, Events &) { f.ekf_failsafe = true; }, 31},
        {"compass calibration", none, [](Flags &f, Events &) { f.compass_cal_active = true; }, 4},
        {"compass calibration begun", none, [](Flags &, Events &e) { e.compass_cal_begun = 1; }, 2},
        {"compass calibration cancelled", none, [](Flags &, Events &e) { e.compass_cal_cancelled = 1; }, 2},
        {"compass calibration accepted", none, [](Flags &, Events &e) { e.compass_cal_accepted = 1; }, 7},
        {"compass calibration failed", none, [](Flags &, Events &e) { e.compass_cal_failed = 1; }, 0},
        {"nothing else while calibrating", [](Flags &f) { f.compass_cal_active = true; },
         [](Flags &f, Events &e) { f.compass_cal_active = true; e.mode_changed = 1; f.armed = true; }, SAME},
        {"power off", none, [](Flags &f, Events &e) { f.power_off_pending = true; e.arm_failed = 1; }, 27},
    };
    on_board(alarm_options(), [&](Rig &rig) {
        NV_ToneAlarm *alarm = start_alarm(rig);
        // The pre-arm check failing before it ever passed plays nothing.
        EXPECT_FALSE(NV_Notify::flags.prearm_passed);
        EXPECT_EQ(alarm->playing_tune(), NV_ToneAlarm::NO_CARD);
        for (const Row &row : rows) {
            // From a quiet, disarmed state with no continuous tune.
            memset(&NV_Notify::flags, 0, sizeof(NV_Notify::flags));
            NV_Notify::flags.armed = true;
            rig.run_ms(20);
            NV_Notify::flags.armed = false;
            rig.run_ms(20);
            row.before(NV_Notify::flags);
            rig.run_ms(40);
            const uint8_t before = alarm->playing_tune();
            Flags flags{};
            Events events{};
            row.after(flags, events);
            NV_Notify::flags = flags;
            NV_Notify::events = events;
            rig.run_ms(20);  // one update
            EXPECT_EQ(int(alarm->playing_tune()), int(row.tune == SAME ? before : row.tune)) << row.name;
        }
        // A power-off request plays once for the boot: falling and rising again is quiet.
        NV_Notify::flags.power_off_pending = false;
        rig.run_ms(2000);
        rig.alarm.clear();
        NV_Notify::flags.power_off_pending = true;
        rig.run_ms(500);
        EXPECT_EQ(rig.alarm.tones().size(), 1u);
    });
}

// Tune 14 repeats while the compass is calibrated: back 2 s after the tune that
// interrupted it began, and quiet once calibration ends.
TEST(ToneAlarmTunes, ContinuousTuneComesBack)
{
    on_board(alarm_options(), [](Rig &rig) {
        NV_ToneAlarm *alarm = start_alarm(rig);
        rig.alarm.clear();
        const uint64_t start = NV_HAL::micros64();
        NV_Notify::flags.compass_cal_active = true;
        rig.run_ms(20);
        EXPECT_EQ(alarm->continuous_tune(), 14);
        EXPECT_EQ(alarm->playing_tune(), 4);
        rig.run_ms(1980);
        EXPECT_EQ(alarm->playing_tune(), 4);
        rig.run_ms(40);
        EXPECT_EQ(alarm->playing_tune(), 14) << "2 s after tune 4 began";
        rig.run_ms(500);
        std::vector<std::pair<double, double>> notes;  // ms, Hz
        for (const sim::outputs::Tone &t : rig.alarm.tones()) {
            if (t.frequency_hz > 0) {
                notes.emplace_back(double(t.start_us - start) / 1000.0, t.frequency_hz);
            }
        }
        // Tune 4: A# and B in octave 3; then tune 14 from 2 s on, whose "N" (after "MB")
        // is a rest of the default length, 0.5 s at the default tempo, before its C in
        // octave 3.
        ASSERT_EQ(notes.size(), 3u);
        EXPECT_NEAR(notes[0].second, note_hz(47), 0.01);
        EXPECT_NEAR(notes[1].second, note_hz(49), 0.01);
        EXPECT_NEAR(notes[2].second, note_hz(37), 0.01);
        EXPECT_NEAR(notes[2].first, notes[0].first + 2000.0 + 500.0, 25.0);

        NV_Notify::flags.compass_cal_active = false;
        rig.run_ms(20);
        EXPECT_EQ(alarm->continuous_tune(), NV_ToneAlarm::NO_TUNE);
        rig.alarm.clear();
        rig.run_ms(3000);
        EXPECT_EQ(rig.alarm.tones().size(), 1u) << "quiet";
    });
}

TEST(ToneAlarmTunes, DroneCanBeepsWithTheirBuzzerType)
{
    for (const float types : {1.0f, 5.0f}) {
        Options options = alarm_options();
        options.params[0].second = types;
        on_board(options, [types](Rig &rig) {
            start_alarm(rig);
            rig.dronecan.beeps.clear();
            hear(rig, "MFT200L4<B#P8C", 1000);
            if (types < 4) {
                EXPECT_TRUE(rig.dronecan.beeps.empty());
                return;
            }
            ASSERT_EQ(rig.dronecan.beeps.size(), 2u) << "the notes, not the rests";
            EXPECT_NEAR(rig.dronecan.beeps[0].frequency, 1046.5f, 0.1f);
            EXPECT_NEAR(rig.dronecan.beeps[0].duration, 0.2625f, 0.0001f);
        });
    }
}

}  // namespace
}  // namespace notify_rig
