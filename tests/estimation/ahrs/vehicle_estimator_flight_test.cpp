// The vehicle's estimator on the host board, flown against the world's truth: its velocity
// in a leg flown on a heading far from north (a sign or body-to-earth frame error shows on
// both axes), and after a step in velocity that the IMUs never felt (the world placing the
// quad in the air moving): the estimator sees only the deceleration the IMUs measure, so
// its velocity changes exactly as the truth's does while the GPS is out. And a flight
// recorded on the SD card with the replay records, replayed in a fresh process through a
// fresh filter: the same filter records byte for byte and the same texts.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "board/hal/gcs_text.h"
#include "core/logger/log_structure.h"
#include "estimation/ahrs/ahrs.h"
#include "estimation/dal/dal.h"
#include "estimation/dal/dal_log_structure.h"
#include "estimation/ekf3/ekf3_log_structure.h"
#include "estimation/ekf3/ekfgsf_log_structure.h"
#include "tests/board/chibios/board_boot_support.h"
#include "tests/core/filesystem/card_board.h"
#include "tests/core/logger/log_reader.h"
#include "tests/estimation/support/memory_log.h"
#include "tests/estimation/support/replay_filter.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/flight.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

Vector3f truth_velocity(Flight &f)
{
    const sim::world::Vec3 &v = f.world().state().velocity_ned;
    return Vector3f(float(v.x), float(v.y), float(v.z));
}

Vector3f estimated_velocity(Flight &f)
{
    Vector3f v;
    f.board.in_loop([&] { EXPECT_TRUE(NV::ahrs()->get_velocity_NED(v)); });
    return v;
}

TEST(VehicleEstimator, VelocityFollowsTheTruthAndAStepTheImusNeverFeltShowsOnlyItsDeceleration)
{
    TempDir dir;
    store_params(dir.path());
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        f.arm();
        ASSERT_TRUE(f.take_off_to(8.0));
        // Turned well away from north, then full forward stick for 4 s.
        f.sticks(0, 0, 0.5, 0.5);
        ASSERT_TRUE(f.board.run_until([&] { return fabs(f.attitude().yaw_deg) > 100; }, 10 * SECOND));
        f.sticks(0, 0, 0.5, 0);
        f.board.run(SECOND);
        f.sticks(0, -0.5, 0.5, 0);
        float worst = 0.0f;
        Vector3f truth;
        for (int i = 0; i < 40; i++) {
            f.board.run(100 * MS);
            truth = truth_velocity(f);
            const Vector3f error = estimated_velocity(f) - truth;
            worst = fmaxf(worst, fmaxf(fabsf(error.x), fabsf(error.y)));
        }
        printf("leg on heading %.0f deg at (%.1f, %.1f) m/s: worst velocity error %.2f m/s\n", f.attitude().yaw_deg,
               double(truth.x), double(truth.y), double(worst));
        EXPECT_GT(fminf(fabsf(truth.x), fabsf(truth.y)), 2.0f) << "moving on both axes";
        EXPECT_LT(worst, 0.3f);

        // Braked to a hover, then, with the GPS out so that only the IMUs speak, moved at
        // 6.7 m/s at once on the same heading.
        f.sticks(0, 0, 0.5, 0);
        f.board.run(10 * SECOND);
        f.board.world.faults().gps_lost = true;
        f.world().place_in_air({0, 0, -60}, {6, 3, 0}, f.world().state().attitude);
        f.board.run(100 * MS);
        const Vector3f truth0 = truth_velocity(f), est0 = estimated_velocity(f);
        f.board.run(2500 * MS);
        const Vector3f truth_change = truth_velocity(f) - truth0, est_change = estimated_velocity(f) - est0;
        printf("after the step: truth changed (%.2f, %.2f), the estimate (%.2f, %.2f) m/s\n", double(truth_change.x),
               double(truth_change.y), double(est_change.x), double(est_change.y));
        EXPECT_LT(truth_change.x, -1.0f) << "drag slows the quad";
        EXPECT_NEAR(est_change.x, truth_change.x, 0.2f);
        EXPECT_NEAR(est_change.y, truth_change.y, 0.2f);
        // With the GPS back the estimate takes up the velocity it could not feel.
        f.board.world.faults().gps_lost = false;
        uint64_t back_us = 0;
        EXPECT_TRUE(f.board.run_until(
            [&] {
                back_us += 10 * MS;
                const Vector3f error = estimated_velocity(f) - truth_velocity(f);
                return Vector2f(error.x, error.y).length() < 0.5f;
            },
            20 * SECOND));
        printf("back within 0.5 m/s of the truth after %.1f s of GPS\n", double(back_us) * 1e-6);
    }));
}

// A gyro fault on IMU 0 in a hover: the filter moves to the lane on IMU 1 and stays there,
// and the rate loop flies on that IMU's gyro with that lane's bias, so that the quad holds
// its attitude against the truth. On the faulted gyro the rate loop would see a roll rate
// that is not there and hold the quad tilted against it.
TEST(VehicleEstimator, AfterAGyroFaultTheRateLoopFliesOnTheHealthyLanesGyro)
{
    TempDir dir;
    store_params(dir.path());  // the calibration the pre-arm checks need
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        f.arm();
        ASSERT_TRUE(f.take_off_to(8.0));
        f.board.run(20 * SECOND);
        int8_t core = -1;
        f.board.in_loop([&] { core = NV::ahrs()->get_primary_core_index(); });
        ASSERT_EQ(core, 0);
        f.board.world.faults().imu_gyro_bias_step[0] = {radians(5.0), 0, 0};
        ASSERT_TRUE(f.board.run_until(
            [&] {
                f.board.in_loop([&] { core = NV::ahrs()->get_primary_core_index(); });
                return core == 1;
            },
            20 * SECOND));
        // Over the next 15 s: the lane in use, the rate loop's gyro against the truth's
        // rates (its mean error is the bias it flies on), the estimated attitude against the
        // truth, and the quad's tilt once it has levelled from what the faulted lane flew.
        int switches = 0;
        Vector3f rate_error_sum;
        double worst_tilt_deg = 0, worst_attitude_error_deg = 0;
        const int samples = 750;
        for (int i = 0; i < samples; i++) {
            f.board.run(20 * MS);
            Vector3f gyro;
            Vector3f eulers;
            int8_t now = -1;
            f.board.in_loop([&] {
                now = NV::ahrs()->get_primary_core_index();
                gyro = NV::ahrs()->get_gyro_latest();
                eulers = Vector3f(NV::ahrs()->get_roll(), NV::ahrs()->get_pitch(), NV::ahrs()->get_yaw());
            });
            switches += now != core ? 1 : 0;
            core = now;
            const Flight::Rates truth_rates = f.rates_dps();
            rate_error_sum += Vector3f(degrees(gyro.x), degrees(gyro.y), degrees(gyro.z)) -
                              Vector3f(float(truth_rates.roll_dps), float(truth_rates.pitch_dps), float(truth_rates.yaw_dps));
            const Euler truth = f.attitude();
            if (i >= 50) {
                worst_tilt_deg = fmax(worst_tilt_deg, fmax(fabs(truth.roll_deg), fabs(truth.pitch_deg)));
            }
            worst_attitude_error_deg = fmax(worst_attitude_error_deg, fmax(fabs(double(degrees(eulers.x)) - truth.roll_deg),
                                                                           fabs(double(degrees(eulers.y)) - truth.pitch_deg)));
        }
        const Vector3f rate_bias = rate_error_sum / float(samples);
        printf("after the switch: %d lane switches, rate loop's gyro off by (%.2f, %.2f, %.2f) deg/s, worst tilt %.2f "
               "deg, worst attitude error %.2f deg\n",
               switches, double(rate_bias.x), double(rate_bias.y), double(rate_bias.z), worst_tilt_deg,
               worst_attitude_error_deg);
        EXPECT_EQ(switches, 0);
        EXPECT_EQ(core, 1);
        EXPECT_LT(rate_bias.length(), 0.5f);
        EXPECT_LT(worst_attitude_error_deg, 1.0);
        EXPECT_LT(worst_tilt_deg, 0.75);
    }));
}

// --- Replay -------------------------------------------------------------------------------

const std::set<std::string> FILTER_RECORDS = {"XKF1", "XKF2", "XKF3", "XKF4", "XKF5", "XKQ", "XKV1", "XKV2"};

// The filter's records of a log as (name, payload) in log order, and its texts.
struct FilterOutput {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> records;
    std::vector<std::string> texts;
};

FilterOutput filter_output(const logreader::Log &log, const std::vector<uint8_t> &bytes)
{
    FilterOutput out;
    for (const logreader::Record &r : log.records) {
        if (FILTER_RECORDS.count(r.name) != 0) {
            const size_t length = log.formats.at(r.id).length;
            out.records.emplace_back(r.name, std::vector<uint8_t>(bytes.begin() + long(r.offset) + 3,
                                                                  bytes.begin() + long(r.offset + length)));
        } else if (r.name == "MSG" && r["Message"].text.compare(0, 4, "EKF3") == 0) {
            out.texts.push_back(r["Message"].text);
        }
    }
    return out;
}

const LogStructure replay_log_table[] = {ESTIMATION_TEST_LOGGER_ROWS, LOG_STRUCTURE_REPLAY, LOG_STRUCTURE_EKFGSF,
                                         LOG_STRUCTURE_EKF3};
std::vector<std::string> replay_texts;

void record_replay_text(uint8_t, const char *text)
{
    if (strncmp(text, "EKF3", 4) == 0) {
        replay_texts.push_back(text);
    }
}

TEST(VehicleEstimator, AFlightReplayedThroughAFreshFilterGivesTheSameRecordsAndTexts)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat and mtools are needed";
    }
    TempDir dir;
    store_params(dir.path(), {{"LOG_DISARMED", 1}, {"LOG_REPLAY", 1}});
    // The flight on GPS, compass and barometer, with a GPS glitch and a lane switch.
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoardOptions options;
        options.card = true;
        Flight f(dir.path(), options);
        f.start(true);
        f.arm();
        ASSERT_TRUE(f.take_off_to(8.0));
        f.board.run(12 * SECOND);
        f.board.world.faults().gps_glitch_ned = {30, 0, 0};
        f.board.run(5 * SECOND);
        f.board.world.faults().gps_glitch_ned = {0, 0, 0};
        f.board.run(8 * SECOND);
        f.board.world.faults().imu_gyro_bias_step[0] = {radians(5.0), 0, 0};
        // The reference follows the new primary lane and its IMU.
        bool switched = false;
        ASSERT_TRUE(f.board.run_until(
            [&] {
                f.board.in_loop([&] {
                    switched = NV::ahrs()->get_primary_core_index() == 1 && NV::ahrs()->get_primary_IMU_index() == 1;
                });
                return switched;
            },
            20 * SECOND));
        EXPECT_TRUE(heard(f.board, "EKF3 lane switch 1"));
        f.board.run(5 * SECOND);
    }));
    // The recording read back and replayed in a process of its own (nothing of the
    // recording's filter lives on in it), on a board where the vehicle never starts: its
    // filter, logger and scheduler are this program's only ones and serve the replay.
    EXPECT_TRUE(in_fresh_process([&] {
        const std::string text = card_board::read_last_log(dir.path() + "/sdcard.img");
        const std::vector<uint8_t> bytes(text.begin(), text.end());
        const logreader::Log log = logreader::parse(bytes);
        ASSERT_EQ(log.error, "");
        const replay::Replay recorded = replay::read(log, bytes);
        ASSERT_EQ(recorded.error, "");
        const FilterOutput expected = filter_output(log, bytes);
        ASSERT_GT(expected.records.size(), 1000u);

        TempDir board_dir;
        EXPECT_TRUE(board_test::run_in_setup(
            board_dir.path(),
            [&] {
                NV_Param::setup_sketch_defaults();
                EXPECT_GT(replay::apply_filter_parameters(log), 50u);
                estimation_test::MemoryLog mlog;
                mlog.attach(raviri.logger, raviri.scheduler, replay_log_table,
                            uint8_t(sizeof(replay_log_table) / sizeof(replay_log_table[0])));
                ASSERT_TRUE(mlog.open());
                NV_HAL::set_gcs_text_sender(record_replay_text);
                replay::run_filter(NV::dal(), raviri.ahrs.ekf3(), recorded);

                const logreader::Log replayed_log = mlog.log();
                ASSERT_EQ(replayed_log.error, "");
                const FilterOutput replayed = filter_output(replayed_log, mlog.memory->bytes);
                printf("replay: %zu filter records recorded, %zu replayed; %zu texts recorded, %zu replayed\n",
                       expected.records.size(), replayed.records.size(), expected.texts.size(), replay_texts.size());
                // The recording may end inside the last two frames' records.
                ASSERT_GE(replayed.records.size() + 16, expected.records.size());
                size_t differing = 0;
                for (size_t i = 0; i < expected.records.size() && i < replayed.records.size(); i++) {
                    if (expected.records[i] != replayed.records[i] && differing++ == 0) {
                        ADD_FAILURE() << "record " << i << " (" << expected.records[i].first << ") differs";
                    }
                }
                EXPECT_EQ(differing, 0u);
                EXPECT_EQ(replay_texts, expected.texts);
            },
            3600 * SECOND));
    }));
}

}  // namespace
