// The tuner flown by the quad X in the simulated world from the default gains: roll and
// pitch tuned to success within a cap of simulated time (left and resumed on the way)
// with the gains inside the rules' limits, the records and events of the tune, the
// backed-up gains back on stopping, the pilot testing the tuned gains with a roll step,
// and the saved gains after a reboot; a gain at its limit logged.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board/hal/gcs_text.h"
#include "tests/control/autotune/test_autotune.h"
#include "tests/control/flight/flight_stats.h"
#include "tests/control/support/flight_rig.h"
#include "tests/sim/board/fresh_process.h"

namespace flight_test {
namespace {

using autotune_test::TestAutoTune;

// The hover height for the whole tune, in metres.
constexpr float HEIGHT_M = 10.0f;
// Counted in simulated time, 900000 ms, from the moment the tune is resumed. The minute flown
// before that comes on top.
constexpr uint32_t TUNE_CAP_MS = 15 * 60 * 1000;

// Filled by the sender below and not cleared during the flight, so the expected counts add up: the
// second start makes it 2, not 1. It is at file scope because a plain function has no object to
// keep it in.
std::vector<std::string> heard;

// Puts the severity in front of the text, so one string comparison checks both, as in "6 AutoTune:
// Started".
void hear(uint8_t severity, const char *text)
{
    heard.push_back(std::to_string(severity) + " " + text);
}

// Counts whole-string matches; a text with one different character or severity is not included.
size_t heard_count(const std::string &text)
{
    return size_t(std::count(heard.begin(), heard.end(), text));
}

// Plain floats without pointers, which lets keep and kept write and read the struct as raw bytes.
struct AxisResult {
    float rate_p, rate_i, rate_d, angle_p, accel;
};

// Reads the parameters now in force, so the result depends on which gain set the tuner has loaded.
// The order must follow the fields of the struct, since the values are assigned by position.
AxisResult roll_gains()
{
    return {Rig::get("ATC_RAT_RLL_P"), Rig::get("ATC_RAT_RLL_I"), Rig::get("ATC_RAT_RLL_D"), Rig::get("ATC_ANG_RLL_P"),
            Rig::get("ATC_ACCEL_R_MAX")};
}

AxisResult pitch_gains()
{
    return {Rig::get("ATC_RAT_PIT_P"), Rig::get("ATC_RAT_PIT_I"), Rig::get("ATC_RAT_PIT_D"), Rig::get("ATC_ANG_PIT_P"),
            Rig::get("ATC_ACCEL_P_MAX")};
}

void expect_within_the_rules(const AxisResult &g, const char *axis)
{
    EXPECT_GE(g.rate_p, 0.01f) << axis;
    EXPECT_LE(g.rate_p, 2.0f) << axis;
    EXPECT_FLOAT_EQ(g.rate_i, g.rate_p) << axis;
    EXPECT_GE(g.rate_d, 0.001f) << axis;
    EXPECT_LE(g.rate_d, 0.2f) << axis;
    EXPECT_GE(g.angle_p, 0.5f) << axis;
    EXPECT_LE(g.angle_p, 40.0f * 0.9f) << axis;
    EXPECT_GE(g.accel, 4000.0f) << axis;
}

void report_gains(const char *axis, const AxisResult &g)
{
    printf("[          ] %s: P %.4f I %.4f D %.5f angle P %.3f accel %.0f\n", axis, double(g.rate_p), double(g.rate_i),
           double(g.rate_d), double(g.angle_p), double(g.accel));
}

void expect_same(const AxisResult &a, const AxisResult &b, const char *what)
{
    EXPECT_FLOAT_EQ(a.rate_p, b.rate_p) << what;
    EXPECT_FLOAT_EQ(a.rate_i, b.rate_i) << what;
    EXPECT_FLOAT_EQ(a.rate_d, b.rate_d) << what;
    EXPECT_FLOAT_EQ(a.angle_p, b.angle_p) << what;
    EXPECT_FLOAT_EQ(a.accel, b.accel) << what;
}

// The gains of one boot kept for the next, which runs in another process.
void keep(const std::string &path, const AxisResult &roll, const AxisResult &pitch)
{
    // Binary mode and whole structs: the file can be read back by the same build, which is all the
    // second boot needs. A failed assertion leaves this helper but not the test that called it.
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fwrite(&roll, sizeof(roll), 1, f), 1u);
    EXPECT_EQ(fwrite(&pitch, sizeof(pitch), 1, f), 1u);
    fclose(f);
}

// Reads in the order keep wrote, roll before pitch; swapping them would compare each axis with the
// other one's gains.
void kept(const std::string &path, AxisResult &roll, AxisResult &pitch)
{
    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fread(&roll, sizeof(roll), 1, f), 1u);
    EXPECT_EQ(fread(&pitch, sizeof(pitch), 1, f), 1u);
    fclose(f);
}

// The Id of each EV record in log order, duplicates included, so callers can count repeats as well
// as look for one.
std::vector<uint32_t> events(const logreader::Log &log)
{
    std::vector<uint32_t> ids;
    for (const logreader::Record *r : logreader::records_named(log, "EV")) {
        ids.push_back(uint32_t((*r)["Id"].u));
    }
    return ids;
}

bool has(const std::vector<uint32_t> &ids, uint32_t id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A 20 degree roll step from the pilot through the tuner flying the tuned gains.
void expect_tuned_roll_step(Rig &rig, TestAutoTune &tuner)
{
    // A second with the sticks centred lets the vehicle settle, so the rise time is measured from
    // near level.
    rig.run_ms(1000);
    tuner.sticks.roll_cd = 2000.0f;
    // Negative means not reached yet. It keeps the first crossing from being overwritten and fails
    // the check below if 18 degrees, nine tenths of the step, is never met.
    double reached_s = -1.0;
    Worst peak;
    double roll = 0.0;
    for (uint32_t pass = 0; pass < 600; pass++) {
        rig.passes(1);
        roll = rig.euler_deg().x;
        if (reached_s < 0 && roll >= 18.0) {
            // The pass just flown counts as well, hence the added one. The 600 passes of the loop
            // make 1.5 s.
            reached_s = (pass + 1) * PASS_US * 1e-6;
        }
        peak.add(roll);
    }
    // Printed before the checks, so the figures are there when one of them fails.
    report("tuned: 18 deg reached after (s)", reached_s);
    report("tuned: peak roll (deg)", peak.value);
    report("tuned: roll after 1.5 s (deg)", roll);
    EXPECT_GT(reached_s, 0.0);
    EXPECT_LT(reached_s, 0.6);
    EXPECT_LT(peak.value, 22.0);
    EXPECT_NEAR(roll, 20.0, 1.0);
    // Centres the stick and waits for the roll to die down, so the caller goes on from a level
    // vehicle.
    tuner.sticks.roll_cd = 0.0f;
    rig.run_ms(2000);
}

// Two boots share one flash folder. The first flies the tune, leaves and resumes it, tests the
// gains and saves them; the second reads the parameters to show that they were stored and not just
// held in memory.
TEST(AutoTuneFlight, TunesRollAndPitchFromTheDefaultGainsAndSavesThem)
{
    sim::board::testing::TempDir flash;
    Options options;
    options.folder = flash.path();
    const std::string tuned_file = flash.path() + "/tuned_gains";
    on_board(options, [&](Rig &rig) {
        NV_HAL::set_gcs_text_sender(hear);
        rig.take_off(HEIGHT_M);
        // Taken before the tuner starts, as the later checks need the gains as they were before it
        // loaded its own.
        const AxisResult default_roll = roll_gains();
        const AxisResult default_pitch = pitch_gains();
        TestAutoTune tuner(rig.attitude, rig.position, rig.view, rig.inav);
        // One bit for each axis, so 3 asks for roll and pitch and leaves the yaw tests out.
        tuner.axis_bitmask.set(3);
        ASSERT_TRUE(tuner.init());
        EXPECT_EQ(heard_count("6 AutoTune: Started"), 1u);
        // The rig flies whatever is assigned here. It holds a reference to the tuner, so it has to
        // be cleared before the tuner goes out of scope at the end of this block.
        rig.mode = [&] {
            rig.attitude.set_throttle_mix_max(1.0f);
            tuner.run();
        };
        // Left and re-entered a minute in: the tune resumes where it was.
        rig.run_ms(60000);
        // Noted before stopping, to show that the resumed tune picks up the same test on the same
        // axis rather than beginning again with roll.
        const SK_AutoTune::TuneType type = tuner.tune_type;
        const SK_AutoTune::AxisType axis = tuner.axis;
        tuner.stop();
        // Stopping in the middle of a tune must put the original gains back, or the vehicle would
        // fly on with half-tuned ones.
        expect_same(roll_gains(), default_roll, "roll while away");
        ASSERT_TRUE(tuner.init());
        EXPECT_EQ(heard_count("6 AutoTune: Started"), 2u);
        EXPECT_EQ(tuner.tune_type, type);
        EXPECT_EQ(tuner.axis, axis);
        // Starts from the passes of the minute already flown, 60 s at 2.5 ms or 24000, so the
        // reported time covers the whole tune.
        uint32_t passes = 60000 * 1000 / PASS_US;
        const bool success = rig.run_until(
            [&] {
                // The condition also does the counting, so the reported time takes one call for
                // one pass.
                passes++;
                return tuner.mode == SK_AutoTune::SUCCESS;
            },
            TUNE_CAP_MS);
        report("tune time (s, simulated)", passes * PASS_US * 1e-6);
        // Checked after the report, so a tune that runs out of time still prints how long it flew.
        ASSERT_TRUE(success);
        EXPECT_EQ(heard_count("5 AutoTune: Success"), 1u);
        EXPECT_EQ(heard_count("5 AutoTune: Roll complete"), 1u);
        EXPECT_EQ(heard_count("5 AutoTune: Pitch complete"), 1u);
        // The completed axes use the same bits as the mask: 1 for roll plus 2 for pitch.
        EXPECT_EQ(tuner.axes_completed, 3u);
        EXPECT_FALSE(rig.world().crash().crashed());
        EXPECT_EQ(Rig::internal_errors(), 0u);

        const logreader::Log log = rig.log();
        const std::vector<const logreader::Record *> atun = logreader::records_named(log, "ATUN");
        report("ATUN records (twitches)", double(atun.size()));
        EXPECT_GT(atun.size(), 40u);
        // Axis 0 in the first record and 1 in the last show roll tuned before pitch.
        EXPECT_EQ((*atun.front())["Axis"].u, 0u);
        EXPECT_EQ((*atun.back())["Axis"].u, 1u);
        // Each twitch has one summary record but many detail records, more than ten times as many
        // over the flight.
        EXPECT_GT(logreader::records_named(log, "ATDE").size(), atun.size() * 10);
        const std::vector<uint32_t> ids = events(log);
        EXPECT_TRUE(has(ids, SK_AutoTune::EVENT_INITIALISED));
        EXPECT_TRUE(has(ids, SK_AutoTune::EVENT_SUCCESS));

        // Leaving the tune: the gains flown before it.
        tuner.stop();
        // The second stop of the flight, the first being the one a minute in.
        EXPECT_EQ(heard_count("6 AutoTune: Stopped"), 2u);
        expect_same(roll_gains(), default_roll, "roll backed up");
        expect_same(pitch_gains(), default_pitch, "pitch backed up");

        // Back in: the pilot tests the tuned gains.
        ASSERT_TRUE(tuner.init());
        EXPECT_EQ(heard_count("5 AutoTune: Pilot Testing"), 1u);
        // Starting again after a success loads the tuned set, so reading the parameters now gives
        // the result of the tune and not the backup compared above.
        const AxisResult tuned_roll = roll_gains();
        const AxisResult tuned_pitch = pitch_gains();
        keep(tuned_file, tuned_roll, tuned_pitch);
        report_gains("roll", tuned_roll);
        report_gains("pitch", tuned_pitch);
        expect_within_the_rules(tuned_roll, "roll");
        expect_within_the_rules(tuned_pitch, "pitch");
        // The mode assigned earlier still runs the tuner, so the step goes through its pilot input
        // with the tuned gains.
        expect_tuned_roll_step(rig, tuner);

        tuner.save_tuning_gains();
        // The trailing space belongs to the text, as a space follows each axis name.
        EXPECT_EQ(heard_count("5 AutoTune: Saved gains for Roll Pitch "), 1u);
        EXPECT_EQ(tuner.mode, SK_AutoTune::NOT_STARTED);
        rig.run_ms(100);
        const std::vector<uint32_t> all = events(rig.log());
        // These come from the flight as a whole: the stops, the resumed start, the test flight and
        // the saving. The log is read again because the earlier copy ends before most of them.
        for (const uint32_t id : {SK_AutoTune::EVENT_OFF, SK_AutoTune::EVENT_RESTART, SK_AutoTune::EVENT_PILOT_TESTING,
                                  SK_AutoTune::EVENT_SAVEDGAINS}) {
            EXPECT_TRUE(has(all, id)) << id;
        }

        // Takes the tuner out of the loop while it still exists; the passes after this would
        // otherwise run it once more with its gains already saved.
        rig.mode = {};
        rig.run_ms(500);
    });
    on_board(options, [&](Rig &) {
        // Zeroed first, so a file that cannot be read shows up as a mismatch and not as random
        // values.
        AxisResult tuned_roll{};
        AxisResult tuned_pitch{};
        kept(tuned_file, tuned_roll, tuned_pitch);
        expect_same(roll_gains(), tuned_roll, "roll saved");
        expect_same(pitch_gains(), tuned_pitch, "pitch saved");
    });
}

// A gain reaching its limit is logged as event 35, once per limit.
TEST(AutoTuneFlight, AGainAtItsLimitIsLogged)
{
    on_board({}, [](Rig &rig) {
        TestAutoTune tuner(rig.attitude, rig.position, rig.view, rig.inav);
        float p = 0.1f;
        float d = 0.19f;
        // The peak of 90 lies between 80 and the target of 100, and the bounce of 5 is under a
        // tenth of it, so D goes up: 0.19 * 1.1 = 0.209, cut to 0.2. That is the first event.
        tuner.updating_rate_d_up(d, 0.001f, 0.2f, 0.05f, p, 0.01f, 2.0f, 0.05f, 100.0f, 85.0f, 90.0f);
        EXPECT_FLOAT_EQ(d, 0.2f);
        // Reaching the limit fills the success count at once, which ends the test for this gain
        // without further twitches.
        EXPECT_EQ(tuner.success_count, SK_AutoTune::SUCCESS_COUNT);
        float angle_p = 0.52f;
        // An overshoot of 1100 against 1050 allowed lowers P to 0.494, which the floor lifts to
        // 0.5 and logs as the second event.
        tuner.updating_angle_p_down(angle_p, 0.5f, 0.05f, 1000.0f, 1100.0f);
        EXPECT_FLOAT_EQ(angle_p, 0.5f);
        // Within its limits: no event.
        tuner.updating_angle_p_down(angle_p, 0.4f, 0.05f, 1000.0f, 1100.0f);
        rig.run_ms(100);
        const std::vector<uint32_t> ids = events(rig.log());
        // The third call goes from 0.5 to 0.475, above its floor of 0.4, so the total stays at
        // two.
        EXPECT_EQ(std::count(ids.begin(), ids.end(), uint32_t(SK_AutoTune::EVENT_REACHED_LIMIT)), 2);
    });
}

}  // namespace
}  // namespace flight_test
