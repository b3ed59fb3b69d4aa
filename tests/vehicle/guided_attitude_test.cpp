// Attitude targets on the host board against the world's truth: GuidedNoGPS holds the
// attitude it is sent and climbs by the thrust mapping, levels and holds its height when
// the targets stop, and lifts off from the ground; the GUIA records.
#include <gtest/gtest.h>

#include <math.h>

#include "tests/core/filesystem/card_board.h"
#include "tests/core/logger/log_reader.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/guided.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

// A level attitude, or one rolled by `roll_deg`, at the heading `yaw_deg`, with `thrust`.
mavlink_set_attitude_target_t attitude(double roll_deg, double yaw_deg, float thrust)
{
    Quaternion q;
    q.from_euler(float(roll_deg * M_PI / 180.0), 0.0f, float(yaw_deg * M_PI / 180.0));
    mavlink_set_attitude_target_t t{};
    t.target_system = VEHICLE_SYSID;
    t.target_component = 1;
    t.type_mask = 0x07;  // body rates ignored
    t.q[0] = q.q1, t.q[1] = q.q2, t.q[2] = q.q3, t.q[3] = q.q4;
    t.thrust = thrust;
    return t;
}

// In flight in GuidedNoGPS: a 10 deg roll at thrust 0.5 holds the height; level at thrust
// 0.75 climbs at (0.75 - 0.5) x 2 x WPNAV_SPEED_UP = 1.25 m/s, at 0.25 descends at
// 0.25 x 2 x WPNAV_SPEED_DN = 0.75 m/s. When the targets stop, the vehicle levels and
// holds its height after GUID_TIMEOUT; with thrust targets (GUID_OPTIONS 8) likewise.
TEST(GuidedAttitudeFlight, HoldsAnAttitudeAndClimbsByTheThrustMapping)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat and mtools are needed";
    }
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path(), with_card());
        f.start(true);
        take_off_in_guided(f, 15.0f);
        ASSERT_TRUE(enter(f, Mode::Number::GUIDED_NOGPS));
        const double yaw_deg = f.attitude().yaw_deg;

        double h0 = f.height_m();
        stream_target(f, attitude(10, yaw_deg, 0.5f), 2 * SECOND);
        EXPECT_NEAR(f.attitude().roll_deg, 10.0, 1.5);
        EXPECT_NEAR(f.height_m(), h0, 0.5);
        stream_target(f, attitude(0, yaw_deg, 0.5f), 3 * SECOND);

        stream_target(f, attitude(0, yaw_deg, 0.75f), 4 * SECOND);
        EXPECT_NEAR(f.climb_mps(), 1.25, 0.15);
        stream_target(f, attitude(0, yaw_deg, 0.25f), 4 * SECOND);
        EXPECT_NEAR(f.climb_mps(), -0.75, 0.15);

        // The last target rolled and climbing: after 3 s level, holding the height.
        stream_target(f, attitude(8, yaw_deg, 0.6f), 200 * MS);
        f.board.run(2500 * MS);
        EXPECT_NEAR(f.attitude().roll_deg, 8.0, 1.5);
        f.board.run(2500 * MS);
        EXPECT_NEAR(f.attitude().roll_deg, 0.0, 1.5);
        h0 = f.height_m();
        f.board.run(2 * SECOND);
        EXPECT_NEAR(f.height_m(), h0, 0.3);

        // Thrust targets: a little more than the hover's thrust climbs on; lost, the
        // vertical controller takes over after the time-out, stops the climb and holds.
        f.board.set_params({{"GUID_OPTIONS", 8}});
        stream_target(f, attitude(0, yaw_deg, 0.47f), SECOND);
        f.board.run(2 * SECOND);
        EXPECT_GT(f.climb_mps(), 0.3);
        ASSERT_TRUE(f.board.run_until([&] { return fabs(f.climb_mps()) < 0.1; }, 10 * SECOND));
        h0 = f.height_m();
        f.board.run(3 * SECOND);
        EXPECT_NEAR(f.height_m(), h0, 0.3);
        EXPECT_FALSE(f.world().crash().crashed());
        f.board.run(SECOND);

        const logreader::Log log = logreader::parse(card_board::read_last_log(f.board.card_image));
        ASSERT_EQ(log.error, "");
        bool rolled = false;
        bool climbing = false;
        for (const logreader::Record *r : logreader::records_named(log, "GUIA")) {
            EXPECT_EQ((*r)["Type"].u, uint64_t(ModeGuided::SubMode::AttitudeTarget));
            rolled |= fabs((*r)["Roll"].d - 10.0) < 0.01;
            climbing |= fabs((*r)["ClimbRt"].d - 1.25) < 0.001;
        }
        EXPECT_TRUE(rolled);
        EXPECT_TRUE(climbing);
    }));
}

// Armed on the ground in GuidedNoGPS, a climb target spools the motors up, clears the
// landed state and lifts off at the climb rate.
TEST(GuidedAttitudeFlight, ClimbFromTheGroundSpoolsUpAndLiftsOff)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        ASSERT_TRUE(enter(f, Mode::Number::GUIDED_NOGPS));
        arm_forced(f);
        f.board.run(2 * SECOND);
        ASSERT_TRUE(raviri.ap.land_complete);
        EXPECT_NE(raviri.motors->get_spool_state(), NV_Motors::SpoolState::THROTTLE_UNLIMITED);
        const double ground_m = f.height_m();
        const double yaw_deg = f.attitude().yaw_deg;

        // 0.7: a climb of 1 m/s.
        send_target(f, attitude(0, yaw_deg, 0.7f));
        ASSERT_TRUE(f.board.run_until(
            [] { return raviri.motors->get_spool_state() == NV_Motors::SpoolState::THROTTLE_UNLIMITED; }, 3 * SECOND));
        EXPECT_TRUE(f.board.run_until([] { return !raviri.ap.land_complete; }, SECOND));
        stream_target(f, attitude(0, yaw_deg, 0.7f), 4 * SECOND);
        EXPECT_GT(f.height_m() - ground_m, 2.0);
        EXPECT_NEAR(f.climb_mps(), 1.0, 0.15);
        EXPECT_LT(fabs(f.attitude().roll_deg), 2.0);
        EXPECT_FALSE(f.world().crash().crashed());
    }));
}

}  // namespace
