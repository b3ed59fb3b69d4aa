// The filter's front end and lanes on the booted host board, fed data-layer frames built
// by the test (as a replay feeds them): start-up and its failures, the histories' sizes,
// the IMU down-sampling, the prediction's constraints and its covariance over a long
// run, the measurement intake, health, status and the log records.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "board/hal/gcs_text.h"
#include "core/internal_error/internal_error.h"
#include "core/logger/log_structure.h"
#include "core/math/math_util.h"
#include "core/scheduler/scheduler.h"
#include "estimation/dal/dal.h"
#include "estimation/ekf3/ekf3_log_structure.h"
#include "estimation/ekf3/ekfgsf_log_structure.h"
#include "estimation/ekf3/nav_ekf3.h"
#include "estimation/ekf3/nav_ekf3_core.h"
#include "tests/board/chibios/board_boot_support.h"
#include "tests/estimation/support/memory_log.h"
#include "sim/world/world.h"
#include "tests/estimation/support/scripted_filter.h"
#include "tests/estimation/support/truth_pilot.h"
#include "tests/estimation/support/ekf3_lane_rig.h"
#include "tests/sim/board/fresh_process.h"

namespace {

using namespace ekf3_lane_rig;

// The record formats handed to the in-memory log of the log record test at the end. They must
// cover the record names that test expects, and the length is passed on as a uint8_t, so the table
// has to stay within 255 rows.
const LogStructure log_table[] = {ESTIMATION_TEST_LOGGER_ROWS, LOG_STRUCTURE_REPLAY, LOG_STRUCTURE_EKFGSF, LOG_STRUCTURE_EKF3};

// --- Start-up ---------------------------------------------------------------------------

TEST(Ekf3Start, LanesInitialiseASecondAfterTheFirstRequestAndLevelAndStillGiveZeroAttitude)
{
    on_board([](Lane &lane) {
        // Taken before the first frame, so the measured interval includes the first request
        // itself.
        const uint64_t first_us = lane.now_us;
        uint64_t initialised_us = 0;
        // At 400 Hz the 2000 frames are 5 s. If the text never comes, initialised_us stays 0: the
        // unsigned difference below then wraps to a huge number, or is 0 when first_us is 0, and
        // one of the two bounds fails instead of the loop running on.
        for (int i = 0; i < 2000 && initialised_us == 0; i++) {
            lane.frame();
            lane.ekf.InitialiseFilter();
            if (count_text("6 EKF3 IMU0 initialised") != 0) {
                initialised_us = lane.now_us;
            }
        }
        EXPECT_GE(initialised_us - first_us, 1000000u);
        // The 10 ms above the second are four frames of 2.5 ms.
        EXPECT_LE(initialised_us - first_us, 1010000u);
        // The loop ended with the request that brought lane 0's text and no request was made
        // since, so lane 1 must have been initialised by that same call.
        EXPECT_EQ(count_text("6 EKF3 IMU1 initialised"), 1u);
        ASSERT_EQ(lane.ekf.activeCores(), 2u);
        ASSERT_TRUE(lane.start());
        // 400 steps are one second. The attitude has that long to drift from zero, and healthy()
        // needs it too: a lane reports unhealthy within a second of its start, as the health test
        // below checks.
        lane.steps(400);
        Vector3f euler;
        lane.ekf.getEulerAngles(euler);
        EXPECT_NEAR(degrees(euler.x), 0.0f, 0.01f);
        EXPECT_NEAR(degrees(euler.y), 0.0f, 0.01f);
        EXPECT_NEAR(degrees(euler.z), 0.0f, 0.01f);
        EXPECT_TRUE(lane.ekf.healthy()) << "a second after its states were set";
    });
}

TEST(Ekf3Start, AnImuMaskForTwoOnABoardWithOneMakesOneLaneAndReadsBackOne)
{
    on_board([](Lane &lane) {
        // Set before start(), because the number of IMUs decides how many lanes start() makes.
        lane.imus = 1;
        ASSERT_TRUE(lane.start());
        EXPECT_EQ(lane.ekf.activeCores(), 1u);
        // The parameter itself is cut down to what the board has: after the start it reads 1, the
        // bit of IMU 0 alone.
        EXPECT_EQ(lane.ekf._imuMask.get(), 1);
    });
}

TEST(Ekf3Start, FreeMemoryOneByteShortOfTwoLanesAndTheReserveKeepsTheFilterOff)
{
    on_board([](Lane &lane) {
        lane.frame();
        log_RFRN frn{};
        // Two lanes plus a reserve of 4096 bytes are needed, and one byte is taken off, so this
        // pins the exact edge of the comparison. Going through sizeof keeps the case on that edge
        // when the core grows.
        frn.available_memory = uint32_t(2 * sizeof(NavEKF3_core) + 4096 - 1);
        // Handed over after frame() and with no further frame before the request, so that the
        // request sees this memory figure.
        lane.dal.handle_message(frn);
        EXPECT_FALSE(lane.ekf.InitialiseFilter());
        EXPECT_EQ(count_text("2 EKF3 not enough memory"), 1u);
        // The refusal is stored by clearing the enable parameter. That is what makes the second
        // request below fail without a second text.
        EXPECT_EQ(lane.ekf.enable().get(), 0);
        EXPECT_EQ(lane.ekf.activeCores(), 0u);
        EXPECT_FALSE(lane.ekf.InitialiseFilter()) << "off until the next boot";
        EXPECT_EQ(count_text("2 EKF3 not enough memory"), 1u);
    });
}

TEST(Ekf3Start, AReceiverWithoutItsLagHoldsTheFilterBackWithTextsThatGrowInSeverity)
{
    on_board([](Lane &lane) {
        lane.gps_lag_known = false;
        // The severity bands depend on the system time, so the clock starts from zero to place the
        // requests at known points in them.
        lane.now_us = 0;
        // 40 s of start requests at 400 Hz (the system time is the frame's).
        for (int i = 0; i < 16000; i++) {
            // The request has to be refused on each of the 16000 frames, including the many that
            // bring no text.
            lane.frame();
            EXPECT_FALSE(lane.ekf.InitialiseFilter());
        }
        // At most every 10 s: info up to 15 s of system time, warning up to 30 s, then
        // error.
        const std::vector<std::string> expected = {
            "6 EKF3 waiting for GPS config data",
            "4 EKF3 waiting for GPS config data",
            "3 EKF3 waiting for GPS config data",
        };
        // The leading digit is the severity: 6 info, 4 warning, 3 error. Comparing the whole list
        // fixes the order and the number of texts, and also shows that nothing else was sent in
        // the 40 s.
        EXPECT_EQ(texts, expected);
        lane.gps_lag_known = true;
        // Unlike the memory failure, this refusal does not stick: once the lag is known the same
        // filter starts.
        EXPECT_TRUE(lane.start());
    });
}

// --- Histories ---------------------------------------------------------------------------

TEST(Ekf3Histories, TheLongestDelaySizesTheImuAndObservationHistories)
{
    // The longest delay D in ms gives both lengths in whole numbers. The IMU history is D / 12 +
    // 1: 250 gives 20 + 1 = 21, 200 gives 16 + 1 = 17, 60 gives 5 + 1 = 6. The observation history
    // adds half of D first: for 60 it is (60 + 30) / 50 + 1 = 2.
    struct Case {
        float gps_lag_s;
        int16_t hgt_delay_ms;
        uint8_t imu_length;
        uint8_t obs_length;
    } cases[] = {
        {0.25f, 60, 21, 8},  // 250 ms: (250 + 125) / 50 + 1
        {0.0f, 60, 6, 2},    // the magnetometer's and the height's 60 ms
        {0.5f, 60, 21, 8},   // a lag is counted up to 250 ms
        {0.1f, 200, 17, 7},  // 200 ms of height delay: (200 + 100) / 50 + 1
    };
    // A case gets a process and a board of its own, so nothing one filter leaves behind reaches
    // the next. The outer checks carry a failure in the child back to this test.
    for (const Case &c : cases) {
        sim::board::testing::TempDir dir;
        EXPECT_TRUE(sim::board::testing::in_fresh_process([&] {
            EXPECT_TRUE(board_test::run_in_setup(dir.path(), [&] {
                Lane lane;
                // Both delays have to be in place before start(), since the lengths read after it
                // follow from them.
                lane.gps_lag_s = c.gps_lag_s;
                lane.ekf._hgtDelay_ms.set(c.hgt_delay_ms);
                lane.start();
                EXPECT_EQ(lane.core().imuBufferLength(), c.imu_length) << c.gps_lag_s;
                EXPECT_EQ(lane.core().obsBufferLength(), c.obs_length) << c.gps_lag_s;
            }, 600000000));
        }));
    }
}

// --- Down-sampling ------------------------------------------------------------------------

TEST(Ekf3DownSampling, AStepCompletesOnTheSampleThatFillsTwelveMilliseconds)
{
    // At 400 Hz a sample is 2.5 ms. With prediction allowed, half a sample is taken off the 12 ms,
    // so four samples (10 ms) miss 10.75 ms and the fifth completes the step. Held back, the
    // target is 24 ms: nine samples give 22.5 ms, the tenth 25 ms. At 100 Hz a single 10 ms sample
    // is past 7 ms.
    struct Case {
        uint16_t rate;
        bool predict;
        uint32_t samples;
    } cases[] = {
        {400, true, 5},    // 12.5 ms >= 12 - 1.25 ms, 10 ms is not
        {400, false, 10},  // held back: 25 ms >= 24 ms
        {100, true, 1},    // 10 ms >= 12 - 5 ms
    };
    for (const Case &c : cases) {
        sim::board::testing::TempDir dir;
        EXPECT_TRUE(sim::board::testing::in_fresh_process([&] {
            EXPECT_TRUE(board_test::run_in_setup(dir.path(), [&] {
                Lane lane;
                lane.rate = c.rate;
                ASSERT_TRUE(lane.start());
                NavEKF3_core &core = lane.core();
                // Let the averaged IMU interval settle, then count from a completed step.
                for (int i = 0; i < 2000; i++) {
                    lane.frame();
                    // The core is driven directly, without the front end, so the test alone
                    // decides whether a step may complete.
                    core.UpdateFilter(c.predict);
                }
                // Runs on until a step has just completed, so that the count below begins with
                // nothing accumulated. Starting in the middle of a step would make the first count
                // too small.
                while (!core.runUpdates()) {
                    lane.frame();
                    core.UpdateFilter(c.predict);
                }
                for (int step = 0; step < 3; step++) {
                    uint32_t n = 0;
                    // The sample that completes the step is counted too, hence the test at the end
                    // of the loop. Three steps in a row show that the count is steady and not a
                    // matter of how the first one began.
                    do {
                        lane.frame();
                        core.UpdateFilter(c.predict);
                        n++;
                    } while (!core.runUpdates());
                    EXPECT_EQ(n, c.samples) << c.rate << " Hz predict " << c.predict;
                }
            }, 600000000));
        }));
    }
}

// --- Prediction constraints ----------------------------------------------------------------

// A started lane with every state group active.
NavEKF3_core &active_lane(Lane &lane)
{
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a reference.
    EXPECT_TRUE(lane.start());
    NavEKF3_core &core = lane.core();
    NavEKF3_core::Inhibits &inh = core.inhibits();
    // The inhibit flags and the state limit are two separate switches and have to agree: with the
    // limit left at 9 the states from 10 on would stay out of the prediction even with the flags
    // cleared.
    inh.dAngBias = inh.dVelBias = inh.mag = inh.wind = false;
    core.setStateIndexLim(23);
    return core;
}

TEST(Ekf3Constraints, AVerticalVelocityVarianceClippedInSixPredictionsInARowResetsAtTheSixth)
{
    // A clip leaves the counter 82 higher: 82, 164, up to 410 after the fifth. The sixth would
    // bring 492; instead the variance goes to 0.25 and the counter back to 0. Before that the
    // variance is just lifted to its floor of 1e-4.
    on_board([](Lane &lane) {
        NavEKF3_core &core = active_lane(lane);
        core.control_state().onGround = false;
        struct {
            int clip;
            uint16_t counter;
            float p66;
        } expected[] = {{1, 82, 1e-4f}, {2, 164, 1e-4f}, {3, 246, 1e-4f}, {4, 328, 1e-4f}, {5, 410, 1e-4f}, {6, 0, 0.25f}};
        // The rows build on each other. The covariance is written anew in each round and the
        // counter is not, so the rows have to stay in this order without gaps.
        for (const auto &e : expected) {
            // Nothing but a vanishing vertical velocity variance: the step's own noise
            // leaves it below the limit.
            memset(core.covariance(), 0, sizeof(core.covariance()));
            // Well under the 1e-4 floor, so that the prediction has to clip it.
            core.covariance()[6][6] = 1e-8f;
            core.CovariancePrediction(nullptr);
            EXPECT_EQ(core.vertVelVarClipCounter(), e.counter) << "clip " << e.clip;
            EXPECT_NEAR(core.covariance()[6][6], e.p66, 1e-9f) << "clip " << e.clip;
        }
    });
}

TEST(Ekf3Constraints, DeltaVelocityBiasVariancesCollapseOnlyBehindTheRunningMaximum)
{
    on_board([](Lane &lane) {
        NavEKF3_core &core = active_lane(lane);
        // The variance the three axes restart with: 0.2 times a 1 m/s/s limit over one filter
        // step, squared. With a step of 12 ms that is 0.0024 squared, or 5.76e-6.
        const float start = powf(0.2f * 1.0f * core.dtEkfAvg(), 2.0f);
        // The axes are compared with the largest variance met so far, from x to z. In the first
        // case y holds 4e-9 after x held 1e-6, which is a collapse, and all three axes restart. In
        // the second the small value comes first, with nothing larger before it, so x is merely
        // lifted to 1e-8, a hundredth of the largest, and the biases are kept. The third is the
        // undisturbed case.
        struct Case {
            float var[3];
            bool collapse;
            float after[3];
        } cases[] = {
            {{1e-6f, 4e-9f, 1e-6f}, true, {start, start, start}},
            {{4e-9f, 1e-6f, 1e-6f}, false, {1e-8f, 1e-6f, 1e-6f}},
            {{1e-6f, 1e-6f, 1e-6f}, false, {1e-6f, 1e-6f, 1e-6f}},
        };
        for (const Case &c : cases) {
            for (uint8_t i = 0; i < 3; i++) {
                core.covariance()[13 + i][13 + i] = c.var[i];
                // A bias that is not zero, written again for each case, tells a collapse, which
                // zeroes the three biases, from a mere lift of a variance, which leaves them.
                core.state(13 + i) = 0.001f;
            }
            core.ConstrainVariances();
            for (uint8_t i = 0; i < 3; i++) {
                EXPECT_NEAR(core.covariance()[13 + i][13 + i], c.after[i], 1e-12f) << c.var[0] << " axis " << int(i);
                EXPECT_EQ(core.state(13 + i), c.collapse ? 0.0f : 0.001f);
            }
        }
    });
}

TEST(Ekf3Constraints, AtStateLimitNineOnlyTheFirstTenStatesArePredicted)
{
    on_board([](Lane &lane) {
        ASSERT_TRUE(lane.start());
        // The lanes turn, so the prediction has rotation to work through, and a state beyond the
        // limit would show if it were let in.
        lane.gyro[0] = lane.gyro[1] = Vector3f(0.2f, -0.1f, 0.3f);
        lane.steps(400);
        NavEKF3_core &core = lane.core();
        EXPECT_EQ(core.stateIndexLim(), 9u) << "no bias is learned before the tilt is aligned";
        // A second more of prediction at that limit, so that a variance leaking past state 9 has
        // time to grow before the matrix is read.
        lane.steps(400);
        const auto &P = core.covariance();
        for (uint8_t i = 10; i < 24; i++) {
            for (uint8_t j = 0; j < 24; j++) {
                // The expected matrix beyond state 9 is exactly zero, apart from the delta
                // velocity bias variances at 13 to 15, which are held at 5e-8. Rows and columns
                // are both checked, so a correlation with one of the first ten states would fail
                // too.
                const float expected = i == j && i >= 13 && i <= 15 ? 5e-8f : 0.0f;
                ASSERT_EQ(P[i][j], expected) << i << "," << j;
                ASSERT_EQ(P[j][i], expected) << j << "," << i;
            }
        }
        // The states within the limit did gain variance; without this, a filter that predicted
        // nothing would pass the loop above.
        EXPECT_GT(P[0][0], 0.0f);
        EXPECT_GT(P[7][7], 0.0f);
    });
}

TEST(Ekf3Constraints, WithoutAidingAHorizontalAccelerationOfTenIsHalved)
{
    on_board([](Lane &lane) {
        ASSERT_TRUE(lane.start());
        // Level, accelerating north at 10 m/s/s.
        lane.accel[0] = lane.accel[1] = Vector3f(10.0f, 0.0f, -G);
        lane.steps(4000);  // the low-pass acceleration settles
        NavEKF3_core &core = lane.core();
        ASSERT_EQ(core.control_state().PV_AidingMode, NavEKF3_core::AID_NONE);
        // Over a whole number of filter steps (the front end lets a step complete every
        // ninth sample here).
        const float v0 = core.state(4);
        // 3600 samples are 9 s and exactly 400 steps of nine samples, so no part of a step is left
        // over. Halved from 10 m/s/s, the velocity grows by 45 m/s, which divided by 9 s is 5.
        lane.steps(3600);
        EXPECT_NEAR((core.state(4) - v0) / 9.0f, 5.0f, 0.02f) << "m/s gained per second";
    });
}

// Positive semi-definite within float rounding: P plus a millionth of its largest
// diagonal on the diagonal has a Cholesky factor (the quaternion block is singular, the
// norm being fixed).
bool positive_semidefinite(const NavEKF3_core::Matrix24 &P, uint8_t n)
{
    double largest = 0;
    for (int i = 0; i < n; i++) {
        largest = fmax(largest, fabs(double(P[i][i])));
    }
    // Scaled by the largest diagonal, so the allowance follows the matrix: a largest variance of
    // 1000 allows 0.001. For a matrix of zeros it is zero, and the function returns false at the
    // first pivot.
    const double eps = 1e-6 * largest;
    // Sized for the full matrix, so n may be at most 24.
    double L[24][24] = {};
    for (int i = 0; i < n; i++) {
        // The lower triangle alone is read. An asymmetric matrix could pass, which is why the
        // caller checks symmetry first. Within a row the columns go upwards, because each entry
        // needs those to its left.
        for (int j = 0; j <= i; j++) {
            double sum = double(P[i][j]) + (i == j ? eps : 0.0);
            for (int k = 0; k < j; k++) {
                sum -= L[i][k] * L[j][k];
            }
            if (i == j) {
                // A pivot must be positive: its root is stored on the diagonal and divides the
                // rows below it. The first one that is not ends the factorisation, and the print
                // names the state to look at.
                if (sum <= 0) {
                    printf("pivot %d: %g (diagonal %g)\n", i, sum, double(P[i][i]));
                    return false;
                }
                L[i][i] = sqrt(sum);
            } else {
                L[i][j] = sum / L[j][j];
            }
        }
    }
    return true;
}

// Over ten minutes of predictions alone, the vehicle turning, the covariance stays
// symmetric, and positive semi-definite until a variance limit cuts a diagonal without its
// correlations: without aiding the velocity variance reaches its limit within a minute
// (the fusions keep it far below).
TEST(Ekf3Covariance, StaysSymmetricAndPositiveSemiDefiniteUntilALimitActs)
{
    on_board([](Lane &lane) {
        ASSERT_TRUE(lane.start());
        NavEKF3_core &core = lane.core();
        // Put in flight by hand, so that the lane predicts as it would in the air.
        core.control_state().onGround = false;
        // A fixed seed, so that a failure at some second comes back in the next run.
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        int limited_at = -1;
        for (int second = 0; second < 600; second++) {
            // New rates once a second, up to 0.3 rad/s in roll and pitch and 0.5 rad/s in yaw,
            // held for the 400 steps.
            lane.gyro[0] = lane.gyro[1] = Vector3f(0.3f * u(rng), 0.3f * u(rng), 0.5f * u(rng));
            lane.steps(400);
            const auto &P = core.covariance();
            // Exact equality, without a tolerance: the two halves must be copies of each other,
            // not merely close. This goes on for all ten minutes, also after a limit has acted.
            for (int i = 0; i < 24; i++) {
                for (int j = 0; j < 24; j++) {
                    ASSERT_EQ(P[i][j], P[j][i]) << i << "," << j << " at " << second << " s";
                }
            }
            // The velocity variances are compared just below 1000, so that a value sitting at the
            // limit is caught despite rounding. The second is recorded once and before the
            // factorisation, so the matrix of the second in which a limit shows is already exempt.
            if (limited_at < 0 && (P[4][4] >= 999.0f || P[5][5] >= 999.0f || P[7][7] + P[8][8] > 1e4f)) {
                limited_at = second;
            }
            if (limited_at < 0) {
                ASSERT_TRUE(positive_semidefinite(P, 24)) << "at " << second << " s";
            }
        }
        // Also fails if no limit acted in the ten minutes, since limited_at is then still -1. In
        // that case the test no longer covers what its comment describes.
        EXPECT_GT(limited_at, 10) << "positive semi-definite for the first 10 s at least";
        RecordProperty("limited_at_s", limited_at);
    });
}

// --- Health, status and lanes --------------------------------------------------------------

TEST(Ekf3Health, TheHealthRule)
{
    // Each case changes one condition from a healthy lane on the ground without aiding. Some come
    // in pairs that show where the rule ends: three ratios above 1 fail and two do not, and the
    // same position innovations fail on the ground and pass in flight. 0.8 squared twice is 1.28,
    // above 1.
    struct Case {
        const char *name;
        std::function<void(NavEKF3_core::ControlState &)> set;
        bool healthy;
    } cases[] = {
        {"nothing wrong", [](NavEKF3_core::ControlState &) {}, true},
        {"a fusion fault", [](NavEKF3_core::ControlState &c) { c.fusionFaults = 1U << 3; }, false},
        {"velocity, position and height ratios all above 1",
         [](NavEKF3_core::ControlState &c) { c.velTestRatio = c.posTestRatio = c.hgtTestRatio = 1.1f; }, false},
        {"two of the three above 1",
         [](NavEKF3_core::ControlState &c) { c.velTestRatio = c.posTestRatio = 1.1f; }, true},
        {"on the ground without aiding, position innovations 0.8 m north and east (1.28)",
         [](NavEKF3_core::ControlState &c) { c.innovVelPos[1] = Vector3f(0.8f, 0.8f, 0.0f); }, false},
        {"the same in flight",
         [](NavEKF3_core::ControlState &c) {
             // The horizontal position innovations are in the second vector; the first is left
             // alone.
             c.innovVelPos[1] = Vector3f(0.8f, 0.8f, 0.0f);
             c.onGround = false;
         },
         true},
        {"on the ground without aiding, filtered height innovation 1.1",
         [](NavEKF3_core::ControlState &c) { c.hgtInnovFiltState = -1.1f; }, false},
    };
    on_board([&](Lane &lane) {
        ASSERT_TRUE(lane.start());
        NavEKF3_core &core = lane.core();
        EXPECT_FALSE(core.healthy()) << "within a second of its start";
        nav_filter_status status;
        // The status is worked out here and merely read by getFilterStatus, so the order matters.
        core.updateFilterStatus();
        core.getFilterStatus(status);
        EXPECT_EQ(status.value, 0u) << "nothing that needs a usable filter";
        lane.steps(400);
        // A copy of the whole control state, put back before each case, so that a fault set by one
        // case does not decide the next. healthy() is asked without a step in between, which could
        // overwrite what was set.
        const NavEKF3_core::ControlState saved = core.control_state();
        for (const Case &c : cases) {
            core.control_state() = saved;
            c.set(core.control_state());
            EXPECT_EQ(core.healthy(), c.healthy) << c.name;
        }
        core.control_state() = saved;
    });
}

TEST(Ekf3Status, TheFlagsFollowTheAidingAndTheTimeOuts)
{
    struct Case {
        const char *name;
        std::function<void(NavEKF3_core::ControlState &)> set;
        uint32_t expected;
    };
    // The bit positions are written out here instead of taken from the status union, so a field
    // that moves in the union fails the test. Bits 6 and 10 to 12 are in none of the expected
    // values, and as the whole value is compared they must stay clear.
    constexpr uint32_t ATT = 1U << 0, HVEL = 1U << 1, VVEL = 1U << 2, HREL = 1U << 3, HABS = 1U << 4,
                       VPOS = 1U << 5, CONST = 1U << 7, PREL = 1U << 8, PABS = 1U << 9, GPS = 1U << 13,
                       GLITCH = 1U << 14, GOOD = 1U << 15, INIT = 1U << 16;
    // Most cases start from this: without both alignments nothing but the initialised bit is
    // expected, as the first case shows.
    const auto aligned = [](NavEKF3_core::ControlState &c) { c.tiltAlignComplete = c.yawAlignComplete = true; };
    const Case cases[] = {
        {"not aligned: only the health", [](NavEKF3_core::ControlState &) {}, INIT},
        {"aligned without aiding, no height",
         [&](NavEKF3_core::ControlState &c) {
             aligned(c);
             c.hgtTimeout = c.posTimeout = c.velTimeout = true;
         },
         ATT | CONST | INIT},
        {"aligned without aiding, a height",
         [&](NavEKF3_core::ControlState &c) {
             aligned(c);
             c.hgtTimeout = false;
             c.posTimeout = c.velTimeout = true;
         },
         ATT | VVEL | VPOS | CONST | INIT},
        {"GPS aiding with fresh positions",
         [&](NavEKF3_core::ControlState &c) {
             aligned(c);
             c.hgtTimeout = c.posTimeout = c.velTimeout = false;
             c.PV_AidingMode = NavEKF3_core::AID_ABSOLUTE;
             c.gpsGoodToAlign = c.gpsAccuracyGood = true;
             // A marker, because the lane's time is not known when the table is built. The loop
             // replaces it by the current sample time.
             c.lastPosPassTime_ms = 0xFFFFFFFF;  // set below to now
         },
         ATT | HVEL | VVEL | HREL | HABS | VPOS | PREL | PABS | GPS | GOOD | INIT},
        {"GPS aiding with a poor accuracy: glitching",
         [&](NavEKF3_core::ControlState &c) {
             // The GPS quality flags are left as saved and the last position pass becomes 0, more
             // than 4 s old. Against the case above, GPS and GOOD give way to GLITCH while the
             // position and velocity flags stay.
             aligned(c);
             c.hgtTimeout = c.posTimeout = c.velTimeout = false;
             c.PV_AidingMode = NavEKF3_core::AID_ABSOLUTE;
         },
         ATT | HVEL | VVEL | HREL | HABS | VPOS | PREL | PABS | GLITCH | INIT},
    };
    on_board([&](Lane &lane) {
        ASSERT_TRUE(lane.start());
        lane.steps(2000);  // more than 4 s of lane time: a position pass at 0 is old
        NavEKF3_core &core = lane.core();
        const NavEKF3_core::ControlState saved = core.control_state();
        for (const Case &c : cases) {
            core.control_state() = saved;
            c.set(core.control_state());
            // A case without the marker gets a pass time of 0, so that no case inherits a fresh
            // position from the saved state.
            if (core.control_state().lastPosPassTime_ms == 0xFFFFFFFF) {
                core.control_state().lastPosPassTime_ms = uint32_t(lane.ekf.imuSampleTimeUs() / 1000);
            } else {
                core.control_state().lastPosPassTime_ms = 0;
            }
            core.updateFilterStatus();
            nav_filter_status status;
            core.getFilterStatus(status);
            EXPECT_EQ(status.value, c.expected) << c.name;
        }
        // The ground station's report of the last case.
        nav_ekf_status_report report;
        // Relies on the loop having left the last case, the glitching one, in the lane: a case
        // added at the end of the table changes what is reported here.
        ASSERT_TRUE(lane.ekf.getStatusReport(report));
        // The report has a numbering of its own. Glitching is 32768 here, bit 15, while the filter
        // status has it in bit 14, so the flags are translated one by one and not copied.
        EXPECT_EQ(report.flags, 1 | 2 | 4 | 8 | 16 | 32 | 256 | 512 | 32768);
    });
}

// Both lanes aligned and healthy, armed: a frame of the vehicle's state says armed.
void arm(Lane &lane, bool armed)
{
    // Starts from the current frame message, so that position, memory and the rest are kept. The
    // state bits are replaced as a whole: any other bit that was set is cleared.
    log_RFRN frn = lane.dal.RFRN();
    frn.state_bitmask = armed ? NV_DAL::STATE_ARMED : 0;
    lane.dal.handle_message(frn);
}

void align(NavEKF3_core &core)
{
    // Sets the flags by hand, so the lane tests need not bring the lanes through a real alignment
    // before they compare them.
    NavEKF3_core::ControlState &c = core.control_state();
    c.tiltAlignComplete = c.yawAlignComplete = true;
}

TEST(Ekf3Lanes, ABetterLaneTakesOverArmedAndTheControllersSeeOneResetOfTheDifference)
{
    on_board([](Lane &lane) {
        ASSERT_TRUE(lane.start());
        ASSERT_EQ(lane.ekf.activeCores(), 2u);
        for (uint8_t i = 0; i < 2; i++) {
            align(lane.core(i));
        }
        // Lane 1 turned 20 degrees and 3 m east of lane 0.
        Quaternion turned;
        // The two differences are chosen so that they can be told apart in the result: yaw alone
        // is turned, and the position is moved along east alone.
        turned.from_euler(0, 0, radians(20));
        lane.core(1).setStateQuat(turned);
        lane.core(1).setStateVec(7, Vector3f(0, 3, 0));
        // Has to follow the two writes: it restarts the outputs from the states, and the resets
        // checked below are differences of what the lanes put out.
        lane.core(1).StoreOutputReset();
        // Both aided: positions that have just passed their checks, so that neither
        // lane stops aiding (which would move it to its last known position).
        const auto aided_steps = [&](uint32_t n) {
            // The aiding is renewed for both lanes before each single step, not once for the whole
            // run, since the control step may take it away and the position pass time grows old.
            for (uint32_t k = 0; k < n; k++) {
                for (uint8_t i = 0; i < 2; i++) {
                    NavEKF3_core::ControlState &c = lane.core(i).control_state();
                    c.PV_AidingMode = NavEKF3_core::AID_ABSOLUTE;
                    c.lastPosPassTime_ms = uint32_t(lane.ekf.imuSampleTimeUs() / 1000);
                }
                lane.steps(1);
            }
        };
        arm(lane, true);
        // Selection starts after 10 s of a healthy primary; then lane 1 scores 0.5 better.
        aided_steps(4000);
        EXPECT_EQ(lane.ekf.getPrimaryCoreIndex(), 0);
        // Set after the waiting time, so that the switch can be traced to this difference of 0.6 -
        // 0.1 = 0.5.
        lane.core(0).control_state().hgtTestRatio = 0.6f;
        lane.core(1).control_state().hgtTestRatio = 0.1f;
        // Cleared so that the count below covers just the second in which the switch is due.
        texts.clear();
        aided_steps(400);
        EXPECT_EQ(lane.ekf.getPrimaryCoreIndex(), 1);
        EXPECT_EQ(count_text("2 EKF3 lane switch 1"), 1u);
        float yaw_jump;
        Vector2f pos_jump;
        // The return value is the time of the last reset and 0 means there was none. The angle is
        // what a controller adds to its target: new lane minus old, so +20 degrees and not -20.
        EXPECT_NE(lane.ekf.getLastYawResetAngle(yaw_jump), 0u);
        EXPECT_NEAR(degrees(yaw_jump), 20.0f, 0.1f);
        EXPECT_NE(lane.ekf.getLastPosNorthEastReset(pos_jump), 0u);
        EXPECT_NEAR(pos_jump.x, 0.0f, 0.05f);
        // The tolerance of 5 cm leaves room for the lanes moving a little in the second between
        // the offset scores and this reading.
        EXPECT_NEAR(pos_jump.y, 3.0f, 0.05f);

        // A manual check right after the switch does nothing; disarmed, the preferred
        // lane is taken back at once, without a text of a switch (without a yaw source
        // the disarmed lanes stop aiding, and say so).
        lane.ekf.checkLaneSwitch();
        EXPECT_EQ(lane.ekf.getPrimaryCoreIndex(), 1);
        arm(lane, false);
        texts.clear();
        // A single step has to be enough, because the return to the preferred lane does not wait
        // for the 5 s or for a better score.
        aided_steps(1);
        EXPECT_EQ(lane.ekf.getPrimaryCoreIndex(), 0);
        EXPECT_EQ(count_text("2 EKF3 lane switch 0"), 0u);
    });
}

TEST(Ekf3Lanes, TheManualCheckSwitchesAtMostOnceInFiveSeconds)
{
    on_board([](Lane &lane) {
        ASSERT_TRUE(lane.start());
        for (uint8_t i = 0; i < 2; i++) {
            align(lane.core(i));
        }
        // Armed (the disarmed filter goes back to its preferred lane), before the
        // automatic selection starts.
        arm(lane, true);
        // The whole test takes 1 + 1 + 5 = 7 s of lane time, below the 10 s after which automatic
        // selection begins, so both switches seen here come from the manual check.
        lane.steps(400);
        lane.core(0).control_state().hgtTestRatio = 0.8f;
        lane.core(1).control_state().hgtTestRatio = 0.2f;
        lane.ekf.checkLaneSwitch();
        EXPECT_EQ(lane.ekf.getPrimaryCoreIndex(), 1);
        // The scores are turned round, so that lane 0 is now clearly better and time is the one
        // thing that can hold the check back.
        lane.core(1).control_state().hgtTestRatio = 0.85f;
        lane.core(0).control_state().hgtTestRatio = 0.1f;
        lane.steps(400);
        lane.ekf.checkLaneSwitch();
        EXPECT_EQ(lane.ekf.getPrimaryCoreIndex(), 1) << "within 5 s";
        // With the second before, 6 s have passed since the first switch. The scores are
        // unchanged, so the check that was refused now goes through.
        lane.steps(2000);
        lane.ekf.checkLaneSwitch();
        EXPECT_EQ(lane.ekf.getPrimaryCoreIndex(), 0);
        // Two switches, two texts: the refused check in between must not have sent one.
        EXPECT_EQ(count_text("2 EKF3 lane switch 1") + count_text("2 EKF3 lane switch 0"), 2u);
    });
}

// --- Measurement intake ---------------------------------------------------------------------

// A receiver's message as the data layer holds it.
void gps_message(Lane &lane, uint32_t time_ms, uint8_t sats, float hacc, uint8_t status = 3)
{
    log_RGPI gpi{};
    // The flags say which of the numbers count. The lag and the horizontal accuracy are marked
    // valid, which the intake test needs for its accuracy figures.
    gpi.flags = NV_DAL_GPS::LAG_VALID | NV_DAL_GPS::HORIZONTAL_ACCURACY_VALID | NV_DAL_GPS::HAVE_VERTICAL_VELOCITY;
    gpi.status = status;
    gpi.num_sats = sats;
    // The status and the satellites go in first and the message time second, so that once the new
    // time is visible the rest belongs to the same message.
    lane.dal.handle_message(gpi);
    log_RGPJ gpj{};
    gpj.last_message_time_ms = time_ms;
    // In 1e-7 degrees, about 39.83 north. Position and height are the same in each message, as for
    // a receiver standing still.
    gpj.lat = 398283000;
    gpj.lng = -985795000;
    gpj.alt = 56300;
    gpj.horizontal_accuracy = hacc;
    lane.dal.handle_message(gpj);
}

TEST(Ekf3Intake, GpsMessagesTheirIntervalNoiseScalerAndAccuracyDecay)
{
    on_board([](Lane &lane) {
        ASSERT_TRUE(lane.start());
        lane.steps(400);
        NavEKF3_core &core = lane.core();
        // Set by hand, so that messages are taken without the receiver having to pass its checks
        // first.
        core.control_state().gpsGoodToAlign = true;
        core.control_state().PV_AidingMode = NavEKF3_core::AID_ABSOLUTE;
        // Message times are built on the lane's own time, so that they are neither old nor ahead
        // of the IMU samples.
        const uint32_t t0 = uint32_t(lane.ekf.imuSampleTimeUs() / 1000);

        gps_message(lane, t0, 8, 3.0f);
        core.readGpsData();
        EXPECT_EQ(core.gpsBuffer().count(), 1u) << "the first message is taken; it sets the origin";
        EXPECT_FLOAT_EQ(core.gpsPosAccuracy(), 3.0f);

        // 50 ms later is not yet a new message; 51 ms is, with the accuracy decayed by
        // 1 - 2e-4 x 51 but not below what the receiver reports.
        gps_message(lane, t0 + 50, 8, 1.0f);
        core.readGpsData();
        EXPECT_EQ(core.gpsBuffer().count(), 1u);
        gps_message(lane, t0 + 51, 8, 1.0f);
        core.readGpsData();
        EXPECT_EQ(core.gpsBuffer().count(), 2u);
        // 51 ms take off 0.0102 of the value: 3.0 becomes 2.9694 m. The receiver reports 1.0 m, so
        // the decay decides here and an improvement is believed gradually.
        EXPECT_NEAR(core.gpsPosAccuracy(), 3.0f * (1.0f - 2e-4f * 51), 1e-5f);

        // With absolute aiding the satellites decide: six or more give 1.0, five 1.4, four 2.0. In
        // the other two modes the scaler is 2.0 whatever the count, even with nine.
        struct {
            uint8_t sats;
            uint8_t aiding;
            float scaler;
        } cases[] = {
            {6, NavEKF3_core::AID_ABSOLUTE, 1.0f}, {5, NavEKF3_core::AID_ABSOLUTE, 1.4f},
            {4, NavEKF3_core::AID_ABSOLUTE, 2.0f}, {5, NavEKF3_core::AID_NONE, 2.0f},
            {9, NavEKF3_core::AID_RELATIVE, 2.0f},
        };
        // Starts at the last message that was taken. The steps of 100 ms are well past the 50 ms
        // limit, so each message counts as new and the scaler is worked out again.
        uint32_t t = t0 + 51;
        for (const auto &c : cases) {
            core.control_state().PV_AidingMode = c.aiding;
            t += 100;
            gps_message(lane, t, c.sats, 1.0f);
            core.readGpsData();
            EXPECT_EQ(core.gpsNoiseScaler(), c.scaler) << int(c.sats) << " satellites, aiding " << int(c.aiding);
        }

        // Without a 3-D fix the message is not taken and the pre-arm text says why.
        const uint8_t before = core.gpsBuffer().count();
        // New in time and with satellites enough, so that the fix status of 2 is the one reason to
        // refuse it.
        gps_message(lane, t + 100, 8, 1.0f, 2);
        core.readGpsData();
        EXPECT_EQ(core.gpsBuffer().count(), before);
        // Set to true at the top of this test; it has to be false again for the pre-arm text to
        // name the GPS.
        core.control_state().gpsGoodToAlign = false;
        EXPECT_STREQ(core.prearm_failure_reason(), "Waiting for 3D fix");
    });
}

TEST(Ekf3Intake, NewCompassOffsetsZeroTheBodyFieldOnceAndEmptyTheHistory)
{
    on_board([](Lane &lane) {
        log_RMGH mgh{};
        // The compass is announced before start(), so that the lane finds one to use when it comes
        // up.
        mgh.available = 1;
        mgh.count = 1;
        lane.dal.handle_message(mgh);
        log_RMGI mgi{};
        mgi.use_for_yaw = 1;
        mgi.healthy = 1;
        mgi.field_x = 200;
        mgi.offsets_x = 10;
        lane.dal.handle_message(mgi);
        ASSERT_TRUE(lane.start());
        NavEKF3_core &core = lane.core();
        ASSERT_TRUE(core.use_compass());
        // Holds mgi by reference, so the time goes on by 100 ms from call to call. Without that
        // the second sample would not count as a new one and the offsets would not be looked at.
        const auto sample = [&](float offset_x) {
            mgi.last_update_usec += 100000;
            mgi.offsets_x = offset_x;
            lane.dal.handle_message(mgi);
            core.readMagData();
        };
        // The first row repeats the offset given before the start and must not count as a change.
        // 25 is a change once; the row after it shows that the new offset has been remembered.
        struct {
            float offset_x;
            bool zeroed;
        } steps[] = {{10, false}, {10, false}, {25, true}, {25, false}};
        for (const auto &st : steps) {
            // Written before each sample, so that a zero found afterwards comes from this sample
            // and not from an earlier one.
            core.setStateVec(19, Vector3f(0.01f, 0.02f, 0.03f));
            sample(st.offset_x);
            EXPECT_EQ(core.stateVec(19).is_zero(), st.zeroed) << st.offset_x;
            if (st.zeroed) {
                EXPECT_EQ(core.magBuffer().count(), 1u) << "emptied, then the new sample";
            }
        }
    });
}

TEST(Ekf3Intake, ANonFiniteImuSampleIsNotTakenAndTheAttitudeStaysFinite)
{
    // NaN and infinity are tried on both sensors because they behave differently: a comparison
    // with NaN is false, so a plain range check that stops one may let the other through.
    struct Case {
        const char *name;
        Vector3f gyro;
        Vector3f accel;
    } cases[] = {
        {"NaN rate", Vector3f(NAN, 0, 0), Vector3f(0, 0, -G)},
        {"infinite rate", Vector3f(0, INFINITY, 0), Vector3f(0, 0, -G)},
        {"NaN specific force", Vector3f(), Vector3f(0, NAN, -G)},
        {"infinite specific force", Vector3f(), Vector3f(0, 0, -INFINITY)},
    };
    on_board([&](Lane &lane) {
        ASSERT_TRUE(lane.start());
        lane.steps(800);
        // Counted from here, so that errors of the start do not matter, and compared once after
        // the four cases.
        const uint32_t errors = NV::internalerror().count();
        for (const Case &c : cases) {
            // Both IMUs get the bad sample, so there is no lane with good data to fall back on.
            lane.gyro[0] = lane.gyro[1] = c.gyro;
            lane.accel[0] = lane.accel[1] = c.accel;
            // Three bad samples fit within one filter step, and the second of good ones that
            // follows gives a value that got into the states time to spread to the outputs.
            lane.steps(3);
            lane.gyro[0] = lane.gyro[1] = Vector3f();
            lane.accel[0] = lane.accel[1] = Vector3f(0, 0, -G);
            lane.steps(400);
            Quaternion q;
            Vector3f v;
            lane.ekf.getQuaternion(q);
            lane.ekf.getVelNED(v);
            EXPECT_FALSE(isnan(q.q1) || isnan(q.q2) || isnan(q.q3) || isnan(q.q4)) << c.name;
            EXPECT_FALSE(v.is_nan() || v.is_inf()) << c.name;
            Vector3f euler;
            lane.ekf.getEulerAngles(euler);
            // More than being finite: the vehicle was level and still throughout, so the attitude
            // must not have moved by the bad samples either.
            EXPECT_NEAR(degrees(euler.x), 0.0f, 0.05f) << c.name;
            EXPECT_LT(v.length(), 0.2f) << c.name << " (prediction alone drifts a little)";
            EXPECT_EQ(lane.ekf.getFilterFaults(), 0u) << c.name;
        }
        EXPECT_EQ(NV::internalerror().count(), errors) << "no clamp met a NaN";
    });
}

// --- Log records ------------------------------------------------------------------------------

TEST(Ekf3Log, TheLogLevelChoosesTheRecordsInTheirOrder)
{
    // Lane 0 (the primary) then lane 1; the flow and variance records are the primary's.
    struct Case {
        int8_t level;
        std::vector<std::string> records;
    } cases[] = {
        {0, {"XKF4", "XKF1", "XKF2", "XKF3", "XKF5", "XKFS", "XKQ", "XKV1", "XKV2", "XKT", "XKF4", "XKF1", "XKF2",
             "XKF3", "XKFS", "XKQ", "XKT"}},
        {1, {"XKF4", "XKF4"}},
        {3, {}},
    };
    for (const Case &c : cases) {
        sim::board::testing::TempDir dir;
        EXPECT_TRUE(sim::board::testing::in_fresh_process([&] {
            EXPECT_TRUE(board_test::run_in_setup(dir.path(), [&] {
                estimation_test::MemoryLog mlog;
                // The log is opened before the lane is made, so that it is ready for whatever the
                // filter writes from its start on.
                mlog.start(logger_storage, scheduler_storage, log_bitmask, log_table,
                           uint8_t(sizeof(log_table) / sizeof(log_table[0])));
                ASSERT_TRUE(mlog.open());
                Lane lane;
                lane.ekf._log_level.set(c.level);
                lane.ekf._gsfRunMask.set(0);
                ASSERT_TRUE(lane.start());
                lane.steps(2400);
                // The length before the call marks where its records begin. What the start and the
                // 6 s of steps wrote lies below this offset and is left out.
                const size_t before = mlog.memory->bytes.size();
                lane.ekf.Log_Write();
                lane.ekf.Log_Write();  // the same frame: nothing more
                const logreader::Log log = mlog.log();
                ASSERT_EQ(log.error, "");
                std::vector<std::string> names;
                for (const logreader::Record &r : log.records) {
                    // rfind with position 0 matches at the start of the name or not at all, so
                    // this keeps the names beginning with XK.
                    if (r.offset >= before && r.name.rfind("XK", 0) == 0) {
                        names.push_back(r.name);
                    }
                }
                EXPECT_EQ(names, c.records) << "level " << int(c.level);
            }, 600000000));
        }));
    }
}

// --- Prediction against the world ------------------------------------------------------------

// The world without IMU errors or vibration, its gyros measuring the earth's rotation too,
// heading north; the lane's IMU samples are the world's summed over each 2.5 ms.
struct WorldLane {
    Lane &lane;
    std::unique_ptr<sim::world::World> world;
    // Owned by this struct and bound to the world. The destructor's body deletes it before the
    // members go, so the world outlives its pilot.
    truth_pilot::TruthPilot *pilot = nullptr;
    // The lane's clock minus the world's, fixed at construction, so that the lane's time goes on
    // from where it stood and does not jump back to the world's zero.
    uint64_t t0_us = 0;

    explicit WorldLane(Lane &l) : lane(l)
    {
        sim::world::WorldOptions options;
        options.step_us = 500;
        options.earth_rotation = true;
        for (sim::world::ImuParams &imu : options.imus) {
            // Resets each IMU to its defaults and then takes away the lever arm, noise and
            // vibration, so that an error found in the test belongs to the prediction and not to
            // the sensors.
            imu = sim::world::ImuParams{};
            imu.position = {0, 0, 0};
            imu.accel_noise = imu.gyro_noise = 0;
            imu.vibration_accel = imu.vibration_gyro = 0;
        }
        world = sim::world::World::create(options);
        pilot = new truth_pilot::TruthPilot(*world);
        t0_us = lane.now_us - world->time_us();
        log_RFRN frn{};
        // The filter gets the world's home position, so that the earth rotation it removes from
        // the gyros is that of the latitude the world adds it for.
        frn.lat = int32_t(options.home.lat_deg * 1e7);
        frn.lng = int32_t(options.home.lon_deg * 1e7);
        // The message starts out as zeros, so the memory has to be filled in, or the lanes would
        // be refused as in the memory test above.
        frn.available_memory = 100000;
        lane.dal.handle_message(frn);
    }
    ~WorldLane() { delete pilot; }

    // One 2.5 ms sample: the pilot steers, the world moves and is measured.
    void sample()
    {
        pilot->step();
        Vector3f gyro, accel;
        for (int i = 0; i < 5; i++) {
            world->step();
            const sim::world::ImuSample imu = world->imu(0, world->time_us());
            // Five world steps of 0.5 ms, each weighted 0.2, give the mean over the 2.5 ms. A
            // single reading at the end would miss what changed within the sample. The factor, the
            // loop count and step_us belong together.
            gyro += Vector3f(float(imu.gyro.x), float(imu.gyro.y), float(imu.gyro.z)) * 0.2f;
            accel += Vector3f(float(imu.accel.x), float(imu.accel.y), float(imu.accel.z)) * 0.2f;
        }
        // Both lanes fly on the world's first IMU, so they should agree with each other as well as
        // with the truth.
        lane.gyro[0] = lane.gyro[1] = gyro;
        lane.accel[0] = lane.accel[1] = accel;
        // Worked out anew from the world's clock and not added up, so the two cannot drift apart
        // over a long run.
        lane.now_us = t0_us + world->time_us();
    }

    Quaternion truth_attitude() const
    {
        const sim::world::Quat &q = world->state().attitude;
        return Quaternion(float(q.w), float(q.x), float(q.y), float(q.z));
    }
    Vector3f truth_velocity() const
    {
        const sim::world::Vec3 &v = world->state().velocity_ned;
        return Vector3f(float(v.x), float(v.y), float(v.z));
    }
};

TEST(Ekf3Prediction, AloneItFollowsTheWorldsAttitudeAndVelocityThroughTenSecondsOfFlight)
{
    on_board([](Lane &lane) {
        WorldLane w(lane);
        // On the ground until the lanes run.
        bool started = false;
        // Up to 5 s of samples: the world runs on while the lanes wait for their start, so the
        // samples they align on are real ones.
        for (int i = 0; i < 2000 && !started; i++) {
            w.sample();
            lane.frame();
            started = lane.ekf.InitialiseFilter();
        }
        ASSERT_TRUE(started);
        // Each lane takes the truth once, then predicts alone (aiding absolute, so that the
        // acceleration limit without aiding stays out of it, and in flight, so that no
        // synthetic heading is fused).
        for (uint8_t c = 0; c < lane.ekf.activeCores(); c++) {
            NavEKF3_core &core = lane.core(c);
            // Attitude, velocity and position are written first and the outputs restarted after
            // them, because the comparison below reads the outputs from the first sample on.
            core.setStateQuat(w.truth_attitude());
            core.setStateVec(4, w.truth_velocity());
            core.setStateVec(7, Vector3f());
            core.StoreOutputReset();
            core.control_state().PV_AidingMode = NavEKF3_core::AID_ABSOLUTE;
            // In flight, aided: no control step takes the aiding away, no synthetic yaw
            // holds the heading.
            NavEKF3_core::ControlState &cs = core.control_state();
            // Keeps the control step from working out the flags set here anew, which would
            // otherwise undo them during the flight.
            cs.scripted = true;
            cs.onGround = false;
            cs.inFlight = true;
        }
        // Climb, lean into legs north and east, turn.
        float worst_att_deg = 0.0f, worst_vel = 0.0f;
        for (int i = 0; i < 4000; i++) {
            // 4000 samples of 2.5 ms are 10 s. Height is asked for from the start, north at 2 s,
            // west at 5 s and a turn of 1 rad at 6 s, so the turn comes while the vehicle is
            // already leaning and moving.
            const double t = i * 0.0025;
            w.pilot->targets.height_m = 5.0;
            w.pilot->targets.north_mps = t > 2.0 ? 3.0 : 0.0;
            w.pilot->targets.east_mps = t > 5.0 ? -2.0 : 0.0;
            w.pilot->targets.yaw_rad = t > 6.0 ? 1.0 : 0.0;
            // The order is the real one: the world moves, the frame hands its sample to the data
            // layer, the filter runs. The truth read below is then of the same instant as the
            // outputs.
            w.sample();
            lane.frame();
            lane.ekf.UpdateFilter();
            Quaternion q;
            lane.ekf.getQuaternion(q);
            const Quaternion err = w.truth_attitude().angular_difference(q);
            // The angle of the difference rotation is twice the arc cosine of its first element.
            // The absolute value is needed because q and -q are the same attitude, and the minimum
            // because rounding can give slightly more than 1, where acosf returns NaN. Next to 1 a
            // float resolves about 0.04 degrees here, so the worst value moves in coarse steps.
            worst_att_deg = fmaxf(worst_att_deg, degrees(2.0f * acosf(fminf(1.0f, fabsf(err.q1)))));
            Vector3f v;
            lane.ekf.getVelNED(v);
            worst_vel = fmaxf(worst_vel, (v - w.truth_velocity()).length());
        }
        ASSERT_FALSE(w.world->crash().crashed());
        // The targets add up to about 3.6 m/s over the ground. A vehicle that stayed where it was
        // would be easy to predict, and the two limits below would say little.
        EXPECT_GT(w.truth_velocity().length(), 2.0f) << "it flew";
        EXPECT_LT(worst_att_deg, 0.1f);
        EXPECT_LT(worst_vel, 0.1f);
        printf("worst attitude error %.4f deg, velocity error %.4f m/s over 10 s\n", double(worst_att_deg),
               double(worst_vel));
    });
}

}  // namespace
