// The estimator's resets as the vehicle follows them in flight: each yaw reset it reports
// logged once as an event, and a change of its primary lane announced and logged.
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <functional>
#include <set>
#include <vector>

#include "tests/core/filesystem/card_board.h"
#include "tests/core/logger/log_reader.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/mode_flight.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::TempDir;

constexpr uint64_t EKF_YAW_RESET_EVENT = 62;
constexpr uint64_t ERR_EKF_PRIMARY = 24;

// The climb past the height of the estimator's in-flight yaw alignment, then an IMU
// whose accelerometer steps by 3 m/s² on the primary lane: the estimator moves to the
// other lane, "EKF primary changed:1", ERR 24/1; every yaw reset the estimator reported
// is one EV 62 in the log.
TEST(FailsafeEkfResetFlight, YawResetsAndPrimaryChangeAreFollowed)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat and mtools are needed";
    }
    TempDir dir;
    EXPECT_TRUE(fly_with_log(dir.path(), [&](Flight &f) {
        f.start(true);
        // The resets since arming.
        std::set<uint32_t> yaw_resets;
        uint32_t before_arming_ms = 0;
        auto last_yaw_reset_ms = [] {
            float angle = 0;
            return raviri.ahrs.getLastYawResetAngle(angle);
        };
        auto note_yaw_reset = [&] {
            const uint32_t at_ms = last_yaw_reset_ms();
            if (at_ms != before_arming_ms) {
                yaw_resets.insert(at_ms);
            }
        };
        auto run_noting = [&](const std::function<bool()> &done, uint64_t max_us) {
            return f.board.run_until(
                [&] {
                    note_yaw_reset();
                    return done();
                },
                max_us);
        };
        f.arm();
        before_arming_ms = last_yaw_reset_ms();
        const uint64_t armed_us = f.board.now();
        f.sticks(0, 0, 0.75, 0);
        ASSERT_TRUE(run_noting([&] { return f.height_m() > 6.0; }, 15 * SECOND));
        f.sticks(0, 0, 0.5, 0);
        ASSERT_TRUE(f.switch_to(ALTHOLD_POS, Mode::Number::ALT_HOLD));
        run_noting([] { return false; }, 3 * SECOND);
        EXPECT_FALSE(yaw_resets.empty()) << "the in-flight yaw alignment";
        ASSERT_EQ(raviri.ahrs.get_primary_core_index(), 0);

        f.board.world.faults().imu_accel_bias_step[0] = {0.0, 0.0, 3.0};
        ASSERT_TRUE(run_noting([] { return raviri.ahrs.get_primary_core_index() == 1; }, 20 * SECOND));
        ASSERT_TRUE(run_noting([&] { return heard(f.board, "EKF primary changed:1"); }, SECOND));
        run_noting([] { return false; }, SECOND);
        EXPECT_TRUE(raviri.motors->armed());

        f.board.run(2 * SECOND);
        const logreader::Log log = logreader::parse(card_board::read_last_log(f.board.card_image));
        EXPECT_TRUE(logged_error(log, ERR_EKF_PRIMARY, 1));
        EXPECT_FALSE(logged_error(log, ERR_EKF_PRIMARY, 0)) << "the first lane is no change";
        const std::vector<uint64_t> events = event_times(log, EKF_YAW_RESET_EVENT);
        EXPECT_EQ(size_t(std::count_if(events.begin(), events.end(), [&](uint64_t t) { return t > armed_us; })),
                  yaw_resets.size());
    }));
}

}  // namespace
