// The tuner on the controllers' rig: the gain rules as decision tables (a peak above the
// target, below 0.8 of it, a bounce back beyond AGGR of the peak, a result skipped after
// one) with the limits that end a test, the post-tune floors, the four gain sets and where
// a tune starts its gains, saving with the feed-forward off, the levelling test by
// magnitudes, the warning of a vehicle that fails to level, the pilot's override and its
// release, the position hold's lean and heading, the rate step shrinking on an abort, and
// starting and resuming.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/internal_error/internal_error.h"
#include "tests/control/autotune/test_autotune.h"
#include "tests/control/support/controllers_rig.h"

namespace control_test {
namespace {

using ahrs_test::on_board;
using autotune_test::TestAutoTune;

// A tuner on the rig, the motors armed with their interlock on.
struct Tuner {
    // A reference, so the controllers must outlive the tuner. Tests that build several tuners on
    // one rig also carry the gains over from one to the next.
    Controllers &c;
    TestAutoTune t;

    // Starting a tune is refused with the motors disarmed, and with the interlock off it stands
    // still, so both are set here and a test that needs them otherwise changes them itself.
    explicit Tuner(Controllers &rig) : c(rig), t(rig.attitude, rig.position, rig.view, rig.inav)
    {
        c.motors.armed(true);
        c.motors.set_interlock(true);
    }
    // Turns milliseconds into whole passes, rounding down, and runs the tuner once in each, as a
    // flight mode would.
    void run_ms(uint32_t ms) { c.passes(ms * 1000 / ahrs_test::PASS_US, [&] { t.run(); }); }
};

// --- Gain rules --------------------------------------------------------------------------

// One twitch's result through a rule: the gains and counters before and after.
struct RuleCase {
    const char *what;
    // Calls the rule on (P, D).
    std::function<void(TestAutoTune &, float &, float &)> rule;
    float p, d;
    // Whether the twitch before this one left a mark that its successor is to be ignored.
    bool skip;
    // Good results so far. At 4 the test for this gain is over, and the rules jump straight there
    // when a gain meets its limit.
    int8_t count;
    float p_after, d_after;
    bool skip_after;
    int8_t count_after;
};

// Runs the rows through one tuner. The gains, the skip mark and the count are set anew for each,
// so a row does not depend on those before it.
void expect_rules(const std::vector<RuleCase> &cases)
{
    on_board([&] {
        Controllers c;
        Tuner tuner(c);
        TestAutoTune &t = tuner.t;
        for (const RuleCase &row : cases) {
            float p = row.p;
            float d = row.d;
            t.skip_next_result = row.skip;
            t.success_count = row.count;
            // The rules change the gains they are handed by reference, here the local copies, and
            // the skip mark and count inside the tuner.
            row.rule(t, p, d);
            EXPECT_NEAR(p, row.p_after, 1e-6f) << row.what;
            // D is about a tenth of P in the rows, hence the tighter tolerance.
            EXPECT_NEAR(d, row.d_after, 1e-7f) << row.what;
            EXPECT_EQ(t.skip_next_result, row.skip_after) << row.what;
            EXPECT_EQ(t.success_count, row.count_after) << row.what;
        }
    });
}

// Rate rules with a target of 100 cd/s and AGGR 0.1: P 0.01..2, D 0.001..0.2, steps 5 %.
std::function<void(TestAutoTune &, float &, float &)> d_up(float low, float peak)
{
    // Copies the two measurements into the function, which is called long after d_up has returned.
    // The limits come in pairs before each step, D first and then P, followed by the target.
    return [=](TestAutoTune &t, float &p, float &d) {
        t.updating_rate_d_up(d, 0.001f, 0.2f, 0.05f, p, 0.01f, 2.0f, 0.05f, 100.0f, low, peak);
    };
}
// Takes no upper limit for D, since this rule can lower D but not raise it. P keeps both limits,
// as it moves either way to hold the peak in its band.
std::function<void(TestAutoTune &, float &, float &)> d_down(float low, float peak)
{
    return [=](TestAutoTune &t, float &p, float &d) {
        t.updating_rate_d_down(d, 0.001f, 0.05f, p, 0.01f, 2.0f, 0.05f, 100.0f, low, peak);
    };
}
std::function<void(TestAutoTune &, float &, float &)> p_up(float low, float peak)
{
    return [=](TestAutoTune &t, float &p, float &d) {
        // Like the rule above, but here P is the gain being raised and D can just give way.
        t.updating_rate_p_up_d_down(d, 0.001f, 0.05f, p, 0.01f, 2.0f, 0.05f, 100.0f, low, peak);
    };
}
// Angle rules with a target of 1000 cd: P 0.5..40.
std::function<void(TestAutoTune &, float &, float &)> angle_down(float peak)
{
    // Needs a floor but no ceiling. D is unnamed because the angle rules leave it alone, which the
    // rows check with a 0 that must stay 0.
    return [=](TestAutoTune &t, float &p, float &) { t.updating_angle_p_down(p, 0.5f, 0.05f, 1000.0f, peak); };
}
// Besides the angle's peak this rule takes the lowest and highest rate, from which it sees whether
// the vehicle swung back.
std::function<void(TestAutoTune &, float &, float &)> angle_up(float peak, float rate_low, float rate_peak)
{
    return [=](TestAutoTune &t, float &p, float &) {
        t.updating_angle_p_up(p, 40.0f, 0.05f, 1000.0f, peak, rate_low, rate_peak);
    };
}

// The peak must first lie between 80 and 100, and P is moved by 5 % to bring it there: 110 gives
// 0.095, 70 gives 0.105. Inside the band a bounce counts when it exceeds a tenth of the peak: 90
// to 80 is 10, above 9, while 90 to 85 is not. Without one D rises by a tenth, 0.01 to 0.011, and
// the count drops by one but not below 0. P meeting its upper limit does not end this test; D
// meeting either of its limits does.
TEST(AutoTuneRules, RateDUp)
{
    expect_rules({
        {"peak above the target: less P", d_up(110, 110), 0.1f, 0.01f, false, 2, 0.095f, 0.01f, false, 2},
        {"and less D with P at its floor", d_up(110, 110), 0.0101f, 0.01f, false, 2, 0.01f, 0.0095f, false, 2},
        {"D at its floor ends the test", d_up(110, 110), 0.0101f, 0.00102f, false, 2, 0.01f, 0.001f, false, 4},
        {"peak below 0.8 of it: more P", d_up(70, 70), 0.1f, 0.01f, false, 2, 0.105f, 0.01f, false, 2},
        {"P up to its limit", d_up(70, 70), 1.95f, 0.01f, false, 2, 2.0f, 0.01f, false, 2},
        {"a bounce beyond AGGR counts", d_up(80, 90), 0.1f, 0.01f, false, 2, 0.1f, 0.01f, true, 3},
        {"none after one: skipped", d_up(85, 90), 0.1f, 0.01f, true, 2, 0.1f, 0.01f, false, 2},
        {"none: more D", d_up(85, 90), 0.1f, 0.01f, false, 2, 0.1f, 0.011f, false, 1},
        {"the count stays at 0", d_up(85, 90), 0.1f, 0.01f, false, 0, 0.1f, 0.011f, false, 0},
        {"D reaching 0.2 ends the test", d_up(85, 90), 0.1f, 0.19f, false, 1, 0.1f, 0.2f, false, 4},
    });
}

// The mirror image of raising D: here a twitch without a bounce counts, and one with a bounce
// lowers D by 5 %, takes one off the count and marks the next result to be skipped. At the floor
// 0.00102 * 0.95 = 0.00097 becomes 0.001 and the count goes to 4.
TEST(AutoTuneRules, RateDDown)
{
    expect_rules({
        {"peak above the target: less P", d_down(110, 110), 0.1f, 0.01f, false, 2, 0.095f, 0.01f, false, 2},
        {"peak below 0.8 of it: more P", d_down(70, 70), 0.1f, 0.01f, false, 2, 0.105f, 0.01f, false, 2},
        {"no bounce counts", d_down(85, 90), 0.1f, 0.01f, false, 2, 0.1f, 0.01f, false, 3},
        {"none after a bounce: skipped", d_down(85, 90), 0.1f, 0.01f, true, 2, 0.1f, 0.01f, false, 2},
        {"a bounce: less D", d_down(80, 90), 0.1f, 0.01f, false, 2, 0.1f, 0.0095f, true, 1},
        {"D at its floor ends the test", d_down(80, 90), 0.1f, 0.00102f, false, 2, 0.1f, 0.001f, true, 4},
    });
}

// A peak counts beyond 105, the target plus half of AGGR. Short of that P rises by 5 %, 0.1 to
// 0.105, unless the bounce exceeds a tenth of the peak; then D and P both lose 5 % and the count
// drops. Of the two limits of P, the upper one ends this test.
TEST(AutoTuneRules, RatePUp)
{
    expect_rules({
        {"peak beyond 1 + AGGR/2 counts", p_up(106, 106), 0.1f, 0.01f, false, 2, 0.1f, 0.01f, true, 3},
        {"short and bouncing: less D and P", p_up(80, 90), 0.1f, 0.01f, false, 2, 0.095f, 0.0095f, false, 1},
        {"skipped after a count", p_up(88, 90), 0.1f, 0.01f, true, 2, 0.1f, 0.01f, false, 2},
        {"short: more P", p_up(88, 90), 0.1f, 0.01f, false, 2, 0.105f, 0.01f, false, 1},
        {"P at its limit ends the test", p_up(88, 90), 1.95f, 0.01f, false, 2, 2.0f, 0.01f, false, 4},
    });
    on_board([] {
        Controllers c;
        Tuner tuner(c);
        // Less D and P turn the next twitch the same way again.
        float p = 0.1f;
        float d = 0.01f;
        // Starts as true so that the change made by the rule can be seen.
        tuner.t.twitch_positive = true;
        tuner.t.updating_rate_p_up_d_down(d, 0.001f, 0.05f, p, 0.01f, 2.0f, 0.05f, 100.0f, 80.0f, 90.0f);
        EXPECT_FALSE(tuner.t.twitch_positive);
    });
}

// Both directions compare with 1050, the target of 1000 plus half of AGGR. Lowering P counts peaks
// within it and raising P counts those beyond. A raise also counts at 1020 if the rate swings back
// by more than a tenth of its peak: -20 is past -10, -5 is not. A step is 5 %, so 4.5 becomes
// 4.275 or 4.725.
TEST(AutoTuneRules, AngleP)
{
    expect_rules({
        {"down: within 1 + AGGR/2 counts", angle_down(1000), 4.5f, 0, false, 2, 4.5f, 0, false, 3},
        {"down: skipped after an overshoot", angle_down(1000), 4.5f, 0, true, 2, 4.5f, 0, false, 2},
        {"down: overshoot lowers P", angle_down(1100), 4.5f, 0, false, 2, 4.275f, 0, true, 1},
        {"down: P at its floor ends the test", angle_down(1100), 0.52f, 0, false, 2, 0.5f, 0, true, 4},
        {"up: overshoot counts", angle_up(1100, 0, 100), 4.5f, 0, false, 2, 4.5f, 0, true, 3},
        {"up: past the target bouncing counts", angle_up(1020, -20, 100), 4.5f, 0, false, 2, 4.5f, 0, true, 3},
        {"up: past it without a bounce: more P", angle_up(1020, -5, 100), 4.5f, 0, false, 2, 4.725f, 0, false, 1},
        {"up: skipped after a count", angle_up(900, 0, 100), 4.5f, 0, true, 2, 4.5f, 0, false, 2},
        {"up: P at its limit ends the test", angle_up(900, 0, 100), 39.0f, 0, false, 2, 40.0f, 0, false, 4},
    });
}

TEST(AutoTuneRules, PostTuneFloorsAndBackOff)
{
    on_board([] {
        Controllers c;
        Tuner tuner(c);
        TestAutoTune &t = tuner.t;
        // The rate tests end with floors: D of 0 becomes 0.001 and P of 0.001 becomes 0.01, so a
        // finished axis is not left with gains below the tuner's own range.
        t.tune_type = SK_AutoTune::RATE_D_DOWN;
        t.tune_roll_rd = 0.0f;
        t.tune_roll_rp = 0.001f;
        t.set_gains_post_tune(SK_AutoTune::ROLL);
        EXPECT_FLOAT_EQ(t.tune_roll_rd, 0.001f);
        EXPECT_FLOAT_EQ(t.tune_roll_rp, 0.01f);
        // For yaw the value that needs a floor after this test is the error filter, which may not
        // end below 1.
        t.tune_yaw_rLPF = 0.5f;
        t.set_gains_post_tune(SK_AutoTune::YAW);
        EXPECT_FLOAT_EQ(t.tune_yaw_rLPF, 1.0f);

        // After the angle test P is backed off by a tenth, 10 to 9, and the measured acceleration
        // becomes the limit, at least 4000. The floor comes after the back-off: 0.52 * 0.9 = 0.468
        // is lifted to 0.5.
        t.tune_type = SK_AutoTune::ANGLE_P_UP;
        t.measured_accel = 3000.0f;
        t.tune_pitch_sp = 10.0f;
        t.set_gains_post_tune(SK_AutoTune::PITCH);
        EXPECT_FLOAT_EQ(t.tune_pitch_sp, 9.0f);
        EXPECT_FLOAT_EQ(t.tune_pitch_accel, 4000.0f);
        t.measured_accel = 50000.0f;
        t.tune_roll_sp = 0.52f;
        t.set_gains_post_tune(SK_AutoTune::ROLL);
        EXPECT_FLOAT_EQ(t.tune_roll_sp, 0.5f);
        EXPECT_FLOAT_EQ(t.tune_roll_accel, 50000.0f);
        // Checked before the odd case below, so the error found there can be put down to that
        // call.
        EXPECT_EQ(internal_errors(), 0u);

        // A test kind outside the sequence.
        t.tune_type = SK_AutoTune::RATE_FF_UP;
        // The rates, angles and floors above belong to the kinds of test a tune steps through. Any
        // kind that falls outside them is reported as an internal error of control flow.
        t.set_gains_post_tune(SK_AutoTune::ROLL);
        EXPECT_EQ(internal_errors(), uint32_t(NV_InternalError::error_t::flow_of_ctrl));
    });
}

// --- Gain sets -----------------------------------------------------------------------------

TEST(AutoTuneGains, TheFourSetsOfTheAxisUnderTest)
{
    on_board([] {
        Controllers c;
        Tuner tuner(c);
        TestAutoTune &t = tuner.t;
        // A reference to the gains the controller flies with, so each load below is seen through
        // it at once.
        SK_PID &roll = c.attitude.get_rate_roll_pid();
        // Each gain gets a value of its own before the tuner starts. Starting takes the backup,
        // and distinct values show where every number of a loaded set came from.
        roll.kP().set(0.2f);
        roll.kI().set(0.15f);
        roll.kD().set(0.004f);
        roll.ff().set(0.05f);
        roll.kDff().set(0.01f);
        roll.filt_T_hz(20.0f);
        roll.slew_limit(30.0f);
        c.attitude.get_angle_roll_p().kP().set(6.0f);
        c.attitude.set_accel_roll_max_cdss(90000.0f);
        t.axis_bitmask.set(1);
        t.aggr.set(0.5f);
        ASSERT_TRUE(t.init());
        // The setting of 0.5 was above the range, and starting the tune brought it down to 0.2 in
        // the parameter itself.
        EXPECT_FLOAT_EQ(t.aggr.get(), 0.2f);
        // Set after the start, because starting fills these from the gains in force and would
        // overwrite them.
        t.tune_roll_rp = 0.3f;
        t.tune_roll_rd = 0.006f;
        t.tune_roll_sp = 8.0f;
        t.tune_roll_accel = 120000.0f;

        struct Set {
            float p, i, d, ff, dff, fltt, smax, angle_p, accel;
        };
        // Compares all nine values, so a set that leaves one of them over from the previous load
        // is caught.
        const auto expect_set = [&](const char *what, const Set &s) {
            EXPECT_FLOAT_EQ(roll.kP(), s.p) << what;
            EXPECT_FLOAT_EQ(roll.kI(), s.i) << what;
            EXPECT_FLOAT_EQ(roll.kD(), s.d) << what;
            EXPECT_FLOAT_EQ(roll.ff(), s.ff) << what;
            EXPECT_FLOAT_EQ(roll.kDff(), s.dff) << what;
            EXPECT_FLOAT_EQ(roll.filt_T_hz(), s.fltt) << what;
            EXPECT_FLOAT_EQ(roll.slew_limit(), s.smax) << what;
            EXPECT_FLOAT_EQ(c.attitude.get_angle_roll_p().kP(), s.angle_p) << what;
            EXPECT_FLOAT_EQ(c.attitude.get_accel_roll_max_cdss(), s.accel) << what;
        };
        t.load_gains(SK_AutoTune::GAINS_TEST);
        expect_set("test", {0.3f, 0.003f, 0.006f, 0, 0, 0, 0, 8.0f, 90000.0f});
        t.load_gains(SK_AutoTune::GAINS_INTRA_TEST);
        expect_set("intra-test", {0.2f, 0.02f, 0.004f, 0.05f, 0.01f, 20.0f, 30.0f, 6.0f, 90000.0f});
        t.load_gains(SK_AutoTune::GAINS_TUNED);
        expect_set("tuned", {0.3f, 0.3f, 0.006f, 0.05f, 0.01f, 20.0f, 30.0f, 8.0f, 120000.0f});
        t.load_gains(SK_AutoTune::GAINS_BACKUP);
        // Loaded last, after the other three, to show that none of them disturbed the backup.
        expect_set("backed up", {0.2f, 0.15f, 0.004f, 0.05f, 0.01f, 20.0f, 30.0f, 6.0f, 90000.0f});

        // With the feed-forward off the tuned set turns it on without acceleration limits.
        c.attitude.bf_feedforward(false);
        // A P of 0 marks the axis as having no result, so its gains must be skipped while the
        // feed-forward and the limits are still handled.
        t.tune_roll_rp = 0.0f;
        t.load_gains(SK_AutoTune::GAINS_TUNED);
        EXPECT_TRUE(c.attitude.get_bf_feedforward());
        EXPECT_FLOAT_EQ(c.attitude.get_accel_roll_max_cdss(), 0.0f);
        EXPECT_FLOAT_EQ(c.attitude.get_accel_pitch_max_cdss(), 0.0f);
        // An axis whose tuned P is 0 keeps what it had.
        EXPECT_FLOAT_EQ(roll.kP(), 0.2f);
    });
}

// Bit 8 stands for the yaw-D test and bit 4 for the yaw test with its error filter. A value is
// given a default just when its own test is selected: the first row leaves the filter at 0 and the
// second leaves D at 0.
TEST(AutoTuneGains, WhereATuneStartsItsGains)
{
    on_board([] {
        Controllers c;
        struct Row {
            int8_t axes;
            float yaw_d, flte, aggr;
            float tune_yaw_d, tune_flte, aggr_used;
        };
        // Yaw-D from MIN_D when the yaw D is 0; yaw-E from 2.5 Hz when FLTE is 0; AGGR
        // within 0.05..0.2.
        for (const Row &row : {Row{8, 0.0f, 0.0f, 0.01f, 0.001f, 0.0f, 0.05f}, Row{4, 0.0f, 0.0f, 0.1f, 0.0f, 2.5f, 0.1f},
                               Row{12, 0.003f, 4.0f, 0.5f, 0.003f, 4.0f, 0.2f}}) {
            // A new tuner for each row, so that init begins a tune; the old one would resume and
            // keep its earlier gains.
            Tuner tuner(c);
            // The parameters have to be set before init, which copies them as the starting point
            // of the tune.
            c.attitude.get_rate_yaw_pid().kD().set(row.yaw_d);
            c.attitude.get_rate_yaw_pid().filt_E_hz(row.flte);
            tuner.t.axis_bitmask.set(row.axes);
            tuner.t.aggr.set(row.aggr);
            ASSERT_TRUE(tuner.t.init());
            EXPECT_FLOAT_EQ(tuner.t.tune_yaw_rd, row.tune_yaw_d) << int(row.axes);
            EXPECT_FLOAT_EQ(tuner.t.tune_yaw_rLPF, row.tune_flte) << int(row.axes);
            EXPECT_FLOAT_EQ(tuner.t.aggr.get(), row.aggr_used) << int(row.axes);
            // With both bits set the yaw test comes before yaw-D.
            EXPECT_EQ(tuner.t.axis, row.axes == 4 || row.axes == 12 ? SK_AutoTune::YAW : SK_AutoTune::YAW_D);
        }
    });
}

TEST(AutoTuneGains, SavingWithTheFeedForwardOffZeroesTheOtherAccelerationLimit)
{
    on_board([] {
        Controllers c;
        Tuner tuner(c);
        TestAutoTune &t = tuner.t;
        t.axis_bitmask.set(3);
        c.attitude.bf_feedforward(false);
        ASSERT_TRUE(t.init());
        // Read before saving, to prove that an axis without a result keeps its P.
        const float pitch_p = c.attitude.get_rate_pitch_pid().kP();
        // Roll completed; pitch's tuned P 0: neither loaded nor saved.
        t.axes_completed = 1;
        t.tune_roll_rp = 0.25f;
        t.tune_roll_accel = 150000.0f;
        t.tune_pitch_rp = 0.0f;
        t.save_tuning_gains();
        EXPECT_EQ(c.rig.count("5 AutoTune: Saved gains for Roll "), 1u);
        // Saving a tune switches the feed-forward on. Roll then has its tuned acceleration limit,
        // while pitch has none to go with it and is set to 0, which means no limit.
        EXPECT_TRUE(c.attitude.get_bf_feedforward());
        EXPECT_FLOAT_EQ(c.attitude.get_accel_roll_max_cdss(), 150000.0f);
        EXPECT_FLOAT_EQ(c.attitude.get_accel_pitch_max_cdss(), 0.0f);
        EXPECT_FLOAT_EQ(c.attitude.get_rate_roll_pid().kP(), 0.25f);
        EXPECT_FLOAT_EQ(c.attitude.get_rate_pitch_pid().kP(), pitch_p);
        EXPECT_EQ(t.mode, SK_AutoTune::NOT_STARTED);
        // Cleared by the save, together with the mode. This is what makes the second call below
        // find nothing to do.
        EXPECT_EQ(t.axes_completed, 0u);
        // Nothing completed: nothing saved.
        t.save_tuning_gains();
        EXPECT_EQ(c.rig.count("5 AutoTune: Saved gains for Roll "), 1u);
    });
}

// --- State machine -------------------------------------------------------------------------

TEST(AutoTuneStateMachine, LevelMeansSmallAnglesAndRatesEitherWay)
{
    on_board([] {
        Controllers c;
        Tuner tuner(c);
        ASSERT_TRUE(tuner.t.init());
        struct Row {
            const char *what;
            float roll_deg;
            Vector3f rates;  // rad/s
            bool level;
        };
        // The rates sit on both sides of the bounds: 0.07 and 0.105 rad/s are 4 and 6 deg/s, 0.122
        // and 0.14 are 7 and 8. The negative rows catch a test that forgets the magnitude, for
        // which -3 rad/s would look smaller than any bound.
        const Row rows[] = {
            {"still", 0.0f, {}, true},
            {"leaning 3 degrees", 3.0f, {}, false},
            {"rolling at 4 deg/s", 0.0f, {0.07f, 0.0f, 0.0f}, true},
            {"rolling at 6 deg/s", 0.0f, {0.105f, 0.0f, 0.0f}, false},
            {"rolling fast the negative way", 0.0f, {-3.0f, 0.0f, 0.0f}, false},
            {"pitching fast the negative way", 0.0f, {0.0f, -3.0f, 0.0f}, false},
            {"yawing at -8 deg/s", 0.0f, {0.0f, 0.0f, -0.14f}, false},
            {"yawing at -7 deg/s", 0.0f, {0.0f, 0.0f, -0.122f}, true},
        };
        for (const Row &row : rows) {
            c.set_attitude(row.roll_deg, 0, 0, row.rates);
            // The attitude and rates reach the estimate through the passes, before the levelling
            // check reads them.
            c.passes(4);
            // Restarts the levelling time for each row, so the time the earlier rows took cannot
            // affect the result.
            tuner.t.level_start_ms = NV_HAL::millis();
            EXPECT_EQ(tuner.t.currently_level(), row.level) << row.what;
        }
        EXPECT_EQ(c.rig.count("2 AutoTune: failing to level, please tune manually"), 0u);
    });
}

TEST(AutoTuneStateMachine, AVehicleFailingToLevelIsWarnedEveryFiveSeconds)
{
    on_board([] {
        Controllers c;
        Tuner tuner(c);
        ASSERT_TRUE(tuner.t.init());
        // 10 degrees of roll: beyond twice the threshold, so never level.
        c.set_attitude(10, 0, 0);
        // The four stretches end at 4.9, 5.1, 9.9 and 10.1 s, just before and after each warning
        // is due, so both the delay and the repeat are pinned down.
        tuner.run_ms(4900);
        EXPECT_EQ(c.rig.count("2 AutoTune: failing to level, please tune manually"), 0u);
        tuner.run_ms(200);
        EXPECT_EQ(c.rig.count("2 AutoTune: failing to level, please tune manually"), 1u);
        tuner.run_ms(4800);
        EXPECT_EQ(c.rig.count("2 AutoTune: failing to level, please tune manually"), 1u);
        tuner.run_ms(200);
        EXPECT_EQ(c.rig.count("2 AutoTune: failing to level, please tune manually"), 2u);
        // The warning does not end the tune; it goes on trying to level.
        EXPECT_EQ(tuner.t.step, SK_AutoTune::LEVELLING);
    });
}

TEST(AutoTuneStateMachine, ThePilotOverridesAndHandsBackHalfASecondAfterCentring)
{
    on_board([] {
        Controllers c;
        Tuner tuner(c);
        TestAutoTune &t = tuner.t;
        // The hold has to be available from the start, so that losing it later can be put down to
        // the sticks.
        t.hold_position = true;
        t.position = TestAutoTune::Position::GOOD;
        // Read before the tune begins, as the value that must come back when the pilot takes over.
        const float default_p = c.attitude.get_rate_roll_pid().kP();
        ASSERT_TRUE(t.init());
        tuner.run_ms(100);
        EXPECT_TRUE(t.hold_position_valid);

        struct Row {
            const char *what;
            TestAutoTune::Sticks sticks;
            // Roll and pitch sticks move the vehicle away from the hold point, so it is dropped.
            // Yaw and climb leave the horizontal position alone and keep it.
            bool keeps_hold;
        };
        const Row rows[] = {
            {"yaw", {0, 0, 3000, 0}, true},
            {"climb", {0, 0, 0, 100}, true},
            {"roll", {1500, 0, 0, 0}, false},
            {"pitch", {0, -1500, 0, 0}, false},
        };
        for (const Row &row : rows) {
            // Gives the tuner time to take a new hold point after a row that dropped it; the
            // assertion then makes sure each row starts with one.
            tuner.run_ms(100);
            ASSERT_TRUE(t.hold_position_valid) << row.what;
            c.rig.clear_texts();
            // Between twitches the gains under test are in force.
            c.attitude.get_rate_roll_pid().kP().set(0.5f);
            t.sticks = row.sticks;
            // Just over a second, so a notice sent at most once a second appears once or twice,
            // depending on when the last one went out.
            tuner.run_ms(1100);
            EXPECT_TRUE(t.pilot_override) << row.what;
            // At most once a second.
            EXPECT_GE(c.rig.count("6 AutoTune: pilot overrides active"), 1u) << row.what;
            EXPECT_LE(c.rig.count("6 AutoTune: pilot overrides active"), 2u) << row.what;
            // The 0.5 set above must have been replaced by the original P, so the pilot does not
            // fly with gains under test.
            EXPECT_FLOAT_EQ(c.attitude.get_rate_roll_pid().kP(), default_p) << row.what;
            EXPECT_EQ(t.hold_position_valid, row.keeps_hold) << row.what;
            t.sticks = {};
            // Still overridden at 490 ms and free at 510 ms, which places the release at half a
            // second. The tuner then goes back to levelling rather than into a twitch.
            tuner.run_ms(490);
            EXPECT_TRUE(t.pilot_override) << row.what;
            tuner.run_ms(20);
            EXPECT_FALSE(t.pilot_override) << row.what;
            EXPECT_EQ(t.step, SK_AutoTune::LEVELLING) << row.what;
        }
    });
}

TEST(AutoTuneStateMachine, PositionHoldLeansBackTowardTheHoldPoint)
{
    on_board([] {
        Controllers c;
        struct Row {
            const char *what;
            float yaw_deg;
            Vector3f off_ned;  // m from the hold point
            SK_AutoTune::AxisType axis;
            float roll_cd, pitch_cd, yaw_cd;  // the yaw target before: 0
        };
        // The lean grows by 50 centidegrees a metre: 6 m gives 300, and 30 m would give 1500 but
        // stops at 1000. Its sign depends on the heading: with the hold point 1 m to the south,
        // facing north calls for nose up and facing east for a roll to the right. The offset in
        // the first row is 7 cm, inside the 10 cm left alone.
        const Row rows[] = {
            {"closer than 10 cm: level", 0, {0.05f, 0.05f, 0}, SK_AutoTune::ROLL, 0, 0, 0},
            {"1 m north facing north: nose up", 0, {1, 0, 0}, SK_AutoTune::ROLL, 0, 50, 0},
            {"1 m east facing north: left", 0, {0, 1, 0}, SK_AutoTune::ROLL, -50, 0, 0},
            {"1 m north facing east: right", 90, {1, 0, 0}, SK_AutoTune::ROLL, 50, 0, 0},
            {"the height is not held", 0, {0, 0, -3}, SK_AutoTune::ROLL, 0, 0, 0},
            {"30 m north: 10 degrees at most", 0, {30, 0, 0}, SK_AutoTune::ROLL, 0, 1000, 0},
            // Beyond 5 m the heading turns the twitch axis across the drift.
            {"6 m east twitching roll", 0, {0, 6, 0}, SK_AutoTune::ROLL, -300, 0, 9000},
            {"6 m north twitching pitch", 0, {6, 0, 0}, SK_AutoTune::PITCH, 0, 300, 9000},
            {"6 m south twitching roll", 0, {-6, 0, 0}, SK_AutoTune::ROLL, 0, -300, 36000},
        };
        // The tuner is new for each row, so no hold point is carried over from the row before.
        for (const Row &row : rows) {
            Tuner tuner(c);
            TestAutoTune &t = tuner.t;
            t.hold_position = true;
            t.position = TestAutoTune::Position::GOOD;
            c.set_attitude(0, 0, row.yaw_deg);
            c.set_position(Vector3f());
            c.passes(4);
            ASSERT_TRUE(t.init());
            // Set after init, which chooses the axis itself.
            t.axis = row.axis;
            float roll_cd;
            float pitch_cd;
            // The yaw is passed in and changed just when the tuner wants another heading. In the
            // rows nearer than 5 m it must still be 0 afterwards, whatever way the vehicle faces.
            float yaw_cd = 0.0f;
            // The first call finds no hold point and takes the present position, the origin. The
            // second one, after the move, then measures the offset from it.
            t.get_poshold_attitude(roll_cd, pitch_cd, yaw_cd);
            c.set_position(row.off_ned);
            c.passes(4);
            t.get_poshold_attitude(roll_cd, pitch_cd, yaw_cd);
            EXPECT_NEAR(roll_cd, row.roll_cd, 2.0f) << row.what;
            EXPECT_NEAR(pitch_cd, row.pitch_cd, 2.0f) << row.what;
            // Twitching roll, the nose is turned along the drift; twitching pitch, across it. For
            // a drift to the south both ends of the line would do, and 36000 is the one nearer to
            // the previous yaw of 0.
            EXPECT_NEAR(yaw_cd, row.yaw_cd, 1.0f) << row.what;
        }
        // Without a good position nothing is held.
        Tuner tuner(c);
        tuner.t.hold_position = true;
        tuner.t.position = TestAutoTune::Position::BAD;
        ASSERT_TRUE(tuner.t.init());
        // Starts away from 0 to show that the outputs are written even when nothing is held.
        float roll_cd = 1.0f;
        float pitch_cd = 1.0f;
        float yaw_cd = 0.0f;
        tuner.t.get_poshold_attitude(roll_cd, pitch_cd, yaw_cd);
        EXPECT_EQ(roll_cd, 0.0f);
        EXPECT_EQ(pitch_cd, 0.0f);
        EXPECT_FALSE(tuner.t.hold_position_valid);
    });
}

TEST(AutoTuneStateMachine, AnAbortShrinksTheRateStepDownToHalf)
{
    on_board([] {
        Controllers c;
        Tuner tuner(c);
        TestAutoTune &t = tuner.t;
        ASSERT_TRUE(t.init());
        // Still rising at the abort angle: the rate equals its low.
        t.rotation_rate = t.meas_rate_low = t.meas_rate_peak = 5000.0f;
        float expected = 1.0f;
        // Seven aborts shrink the scale by a tenth each. Before the seventh it is 0.531, still
        // above half, and after it 0.478, so the eighth must take the other way.
        for (int repeat = 1; repeat <= 7; repeat++) {
            // Each abort moves the tuner to another step, so the twitch has to be set up again
            // before the next one.
            t.step = SK_AutoTune::TWITCH_TEST;
            t.twitching_abort_rate();
            expected *= 0.9f;
            EXPECT_EQ(t.step, SK_AutoTune::LEVELLING) << repeat;
            EXPECT_FLOAT_EQ(t.rate_step_scale, expected) << repeat;
        }
        // At 0.478 the result counts.
        t.step = SK_AutoTune::TWITCH_TEST;
        t.twitching_abort_rate();
        EXPECT_EQ(t.step, SK_AutoTune::GAIN_UPDATE);
        // The last abort leaves the scale as it was, so the step does not keep shrinking toward
        // nothing.
        EXPECT_FLOAT_EQ(t.rate_step_scale, expected);
        // A bounce back already measured ends the test at once.
        t.rate_step_scale = 1.0f;
        // A low of 4000 under a peak of 5000 means the rate has come back by a fifth, so there is
        // a result to use and the step keeps its full size.
        t.meas_rate_low = 4000.0f;
        t.step = SK_AutoTune::TWITCH_TEST;
        t.twitching_abort_rate();
        EXPECT_EQ(t.step, SK_AutoTune::GAIN_UPDATE);
        EXPECT_FLOAT_EQ(t.rate_step_scale, 1.0f);
    });
}

TEST(AutoTuneStateMachine, StartingNeedsArmedMotorsAndResumingRestartsTheTest)
{
    on_board([] {
        Controllers c;
        Tuner tuner(c);
        TestAutoTune &t = tuner.t;
        c.motors.armed(false);
        // A refused start must leave no trace, so the text that announces a tune may not have been
        // sent either.
        EXPECT_FALSE(t.init());
        EXPECT_EQ(c.rig.count("6 AutoTune: Started"), 0u);
        c.motors.armed(true);
        ASSERT_TRUE(t.init());
        EXPECT_EQ(t.mode, SK_AutoTune::TUNING);
        // A place well into the sequence, so that resuming can be told from a fresh start, which
        // would choose the test itself.
        t.tune_type = SK_AutoTune::RATE_P_UP;
        t.step = SK_AutoTune::TWITCH_TEST;
        t.stop();
        EXPECT_EQ(c.rig.count("6 AutoTune: Stopped"), 1u);
        ASSERT_TRUE(t.init());
        EXPECT_EQ(c.rig.count("6 AutoTune: Started"), 2u);
        // The kind of test survives the stop, but the interrupted twitch does not: the vehicle may
        // have moved meanwhile, so the tuner levels first.
        EXPECT_EQ(t.tune_type, SK_AutoTune::RATE_P_UP);
        EXPECT_EQ(t.step, SK_AutoTune::LEVELLING);
        // The motor interlock off: the motors idle and the tune stands still.
        c.motors.set_interlock(false);
        // The tuner is called throughout these 100 ms. The step must not advance, since nothing
        // can be measured while the motors idle.
        tuner.run_ms(100);
        EXPECT_EQ(c.motors.get_desired_spool_state(), NV_Motors::DesiredSpoolState::GROUND_IDLE);
        EXPECT_EQ(t.step, SK_AutoTune::LEVELLING);
    });
}

}  // namespace
}  // namespace control_test
