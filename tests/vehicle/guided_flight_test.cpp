// Guided flown on the host board against the world's truth: the ground station's takeoff,
// position targets in the local, offset and body frames, velocity and acceleration
// targets with their time-out, and a global position target.
#include <gtest/gtest.h>

#include <math.h>

#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/guided.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;
using SubMode = ModeGuided::SubMode;

constexpr uint8_t FRAME_GLOBAL_RELATIVE_ALT_INT = 6;
constexpr uint8_t FRAME_LOCAL_NED = 1;
constexpr uint8_t FRAME_LOCAL_OFFSET_NED = 7;
constexpr uint8_t FRAME_BODY_NED = 8;
constexpr uint8_t FRAME_BODY_OFFSET_NED = 9;

// How far the truth may end from a position target: the GPS's error wanders by a few
// decimetres between the estimate and the truth.
constexpr double TRUTH_TOLERANCE_M = 0.8;

sim::world::Vec3 plus(const sim::world::Vec3 &a, double north, double east, double down)
{
    return {a.x + north, a.y + east, a.z + down};
}

// Flies to a target the estimator's `goal` is, and compares the truth with the same move:
// the truth's end position against its start moved by the estimate's planned move.
void expect_reached(Flight &f, const sim::world::Vec3 &goal_estimate)
{
    const sim::world::Vec3 truth0 = truth_ned(f);
    const sim::world::Vec3 est0 = estimate_ned();
    ASSERT_TRUE(f.board.run_until([&] { return distance_m(estimate_ned(), goal_estimate) < 0.3 && still(f); },
                                  30 * SECOND));
    const sim::world::Vec3 truth_goal = plus(truth0, goal_estimate.x - est0.x, goal_estimate.y - est0.y,
                                             goal_estimate.z - est0.z);
    EXPECT_LT(distance_m(truth_ned(f), truth_goal), TRUTH_TOLERANCE_M);
}

// NAV_TAKEOFF to 10 m (frame 6 denied), then position targets in the local frame, the
// local offset frame and, heading east, the two body frames: body forward 1 m is 1 m east,
// body right 2 m is 2 m south.
TEST(GuidedFlight, TakesOffAndFliesPositionTargetsInEachFrame)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        f.board.set_params({{"WP_YAW_BEHAVIOR", 0}});
        ASSERT_TRUE(enter(f, Mode::Number::GUIDED));
        arm_forced(f);
        const double ground_m = f.height_m();
        EXPECT_EQ(result_of(f, command_int(22, FRAME_GLOBAL_RELATIVE_ALT_INT, {}, 0, 0, 10.0f)), MAV_RESULT_DENIED);
        EXPECT_EQ(raviri.mode_guided.submode(), SubMode::VelAccelTarget);
        ASSERT_EQ(result_of(f, command_long(22, {0, 0, 0, 0, 0, 0, 10.0f})), MAV_RESULT_ACCEPTED);
        EXPECT_EQ(raviri.mode_guided.submode(), SubMode::TakeoffClimb);
        EXPECT_TRUE(raviri.is_taking_off());
        ASSERT_TRUE(f.board.run_until([] { return Mode::auto_takeoff.complete; }, 30 * SECOND));
        ASSERT_TRUE(f.board.run_until([&] { return still(f); }, 10 * SECOND));
        EXPECT_FALSE(raviri.is_taking_off());
        EXPECT_NEAR(f.height_m() - ground_m, 10.0, 0.5);

        // Local NED from the origin: 8 m north, 4 m east, 12 m up.
        send_target(f, local_target(FRAME_LOCAL_NED, TARGET_POSITION, 8, 4, -12));
        f.board.run(100 * MS);
        EXPECT_EQ(raviri.mode_guided.submode(), SubMode::PositionTarget);
        expect_reached(f, {8, 4, -12});

        // Offset from here: 5 m west, 2 m down.
        send_target(f, local_target(FRAME_LOCAL_OFFSET_NED, TARGET_POSITION, 0, -5, 2));
        expect_reached(f, plus(estimate_ned(), 0, -5, 2));

        // Here, nose east.
        const sim::world::Vec3 here = estimate_ned();
        send_target(f, local_target(FRAME_LOCAL_NED, TARGET_POSITION_YAW, float(here.x), float(here.y),
                                    float(here.z), 0, 0, 0, 0, 0, 0, float(M_PI / 2)));
        ASSERT_TRUE(f.board.run_until([&] { return fabs(f.attitude().yaw_deg - 90.0) < 1.0 && still(f); },
                                      15 * SECOND));

        send_target(f, local_target(FRAME_BODY_OFFSET_NED, TARGET_POSITION, 1, 0, 0));
        expect_reached(f, plus(estimate_ned(), 0, 1, 0));
        send_target(f, local_target(FRAME_BODY_NED, TARGET_POSITION, 0, 2, 0));
        expect_reached(f, plus(estimate_ned(), -2, 0, 0));
        EXPECT_NEAR(f.attitude().yaw_deg, 90.0, 3.0);
        EXPECT_FALSE(flow_of_control_raised());
        EXPECT_FALSE(f.world().crash().crashed());
    }));
}

// A velocity target is flown while it keeps coming and for GUID_TIMEOUT (3 s) after the
// last one, then the vehicle stops and a commanded yaw rate gives way to holding the
// heading; with GUID_TIMEOUT 0 a target lasts 100 ms. Velocity with acceleration, and an
// acceleration alone, are flown too.
TEST(GuidedFlight, FliesVelocityAndAccelerationTargetsUntilTheyTimeOut)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        take_off_in_guided(f, 10.0f);

        // 2 m/s north turning at 10 deg/s.
        const auto north = local_target(FRAME_LOCAL_NED, TARGET_VELOCITY_YAW_RATE, 0, 0, 0, 2.0f, 0, 0, 0, 0, 0, 0,
                                        float(10.0 * M_PI / 180.0));
        stream_target(f, north, 5 * SECOND);
        EXPECT_EQ(raviri.mode_guided.submode(), SubMode::VelAccelTarget);
        EXPECT_NEAR(f.world().state().velocity_ned.x, 2.0, 0.2);
        EXPECT_NEAR(f.rates_dps().yaw_dps, 10.0, 2.0);
        EXPECT_EQ(Mode::auto_yaw.mode(), AutoYaw::Mode::Rate);
        f.board.run(2800 * MS);
        EXPECT_NEAR(f.world().state().velocity_ned.x, 2.0, 0.3);
        f.board.run(400 * MS);
        EXPECT_TRUE(ModeGuided::get_target_vel().is_zero());
        EXPECT_EQ(Mode::auto_yaw.mode(), AutoYaw::Mode::Hold);
        ASSERT_TRUE(f.board.run_until([&] { return still(f); }, 10 * SECOND));
        f.board.run(SECOND);
        const double held_yaw_deg = f.attitude().yaw_deg;
        f.board.run(2 * SECOND);
        EXPECT_NEAR(f.attitude().yaw_deg, held_yaw_deg, 1.5);  // turning on would be 20 deg

        // Velocity with acceleration: 1.5 m/s east.
        stream_target(f, local_target(FRAME_LOCAL_NED, TARGET_VEL_ACCEL, 0, 0, 0, 0, 1.5f, 0, 0, 0.2f, 0), 5 * SECOND);
        EXPECT_NEAR(f.world().state().velocity_ned.y, 1.5, 0.25);
        ASSERT_TRUE(f.board.run_until([&] { return still(f); }, 15 * SECOND));

        // Acceleration alone: 1 m/s/s south for 2 s.
        const double v0 = f.world().state().velocity_ned.x;
        stream_target(f, local_target(FRAME_LOCAL_NED, TARGET_ACCEL, 0, 0, 0, 0, 0, 0, -1.0f, 0, 0), 2 * SECOND);
        EXPECT_EQ(raviri.mode_guided.submode(), SubMode::AccelTarget);
        EXPECT_NEAR(f.world().state().velocity_ned.x - v0, -2.0, 0.6);
        ASSERT_TRUE(f.board.run_until([&] { return still(f); }, 15 * SECOND));

        // GUID_TIMEOUT 0: a target lasts 100 ms.
        f.board.set_params({{"GUID_TIMEOUT", 0}});
        send_target(f, local_target(FRAME_LOCAL_NED, TARGET_VELOCITY, 0, 0, 0, 3.0f, 0, 0));
        f.board.run(60 * MS);
        EXPECT_FALSE(ModeGuided::get_target_vel().is_zero());
        f.board.run(100 * MS);
        EXPECT_TRUE(ModeGuided::get_target_vel().is_zero());
        f.board.run(2 * SECOND);
        EXPECT_LT(f.ground_speed_mps(), 0.5);
        EXPECT_FALSE(f.world().crash().crashed());
    }));
}

// SET_POSITION_TARGET_GLOBAL_INT: a location 15 m north and 10 m west of home at 12 m
// above home is reached (passing a segment's distance limit on the way; its height and
// time limits too); a location with a velocity moves on with the velocity until it times
// out.
TEST(GuidedFlight, FliesGlobalPositionTargets)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        f.board.set_params({{"WP_YAW_BEHAVIOR", 0}});
        take_off_in_guided(f, 8.0f);
        Location target = raviri.ahrs.get_home();
        target.offset(15.0f, -10.0f);
        mavlink_set_position_target_global_int_t t{};
        t.target_system = VEHICLE_SYSID;
        t.target_component = 1;
        t.coordinate_frame = FRAME_GLOBAL_RELATIVE_ALT_INT;
        t.type_mask = TARGET_POSITION;
        t.lat_int = target.lat;
        t.lon_int = target.lng;
        t.alt = 12.0f;
        ModeGuided &guided = raviri.mode_guided;
        f.board.in_loop([&] {
            guided.limit_init_time_and_pos();
            guided.limit_set(0, 0.0f, 0.0f, 1000.0f);
        });
        EXPECT_FALSE(guided.limit_check());
        send_target(f, t);
        f.board.run(100 * MS);
        EXPECT_EQ(guided.submode(), SubMode::PositionTarget);
        target.set_alt_cm(1200, Location::AltFrame::ABOVE_HOME);
        Vector3f goal_neu;
        ASSERT_TRUE(target.get_vector_from_origin_NEU(goal_neu));
        expect_reached(f, ned_of(goal_neu));

        // The limits of a guided segment: 10 m from the start passed; the height between
        // bounds or not; the time.
        EXPECT_TRUE(guided.limit_check());
        const float height_cm = raviri.inertial_nav.get_position_z_up_cm();
        struct Limit {
            float alt_min_cm, alt_max_cm;
            bool reached;
        };
        for (const Limit &l : {Limit{height_cm - 100, height_cm + 100, false}, Limit{height_cm + 100, 0, true},
                               Limit{0, height_cm - 100, true}}) {
            guided.limit_set(0, l.alt_min_cm, l.alt_max_cm, 0.0f);
            EXPECT_EQ(guided.limit_check(), l.reached) << l.alt_min_cm << " " << l.alt_max_cm;
        }
        f.board.in_loop([&] {
            guided.limit_init_time_and_pos();
            guided.limit_set(500, 0.0f, 0.0f, 0.0f);
        });
        EXPECT_FALSE(guided.limit_check());
        f.board.run(600 * MS);
        EXPECT_TRUE(guided.limit_check());
        guided.limit_clear();
        EXPECT_FALSE(guided.limit_check());

        // Over home with a velocity: the position target moves with it until the
        // velocity times out after 3 s, then stays there.
        t.type_mask = TARGET_POS_VEL;
        t.lat_int = raviri.ahrs.get_home().lat;
        t.lon_int = raviri.ahrs.get_home().lng;
        t.vx = -0.5f;
        t.vy = 0.5f;
        send_target(f, t);
        f.board.run(100 * MS);
        EXPECT_EQ(raviri.mode_guided.submode(), SubMode::PosVelAccelTarget);
        Location home = raviri.ahrs.get_home();
        home.set_alt_cm(1200, Location::AltFrame::ABOVE_HOME);
        ASSERT_TRUE(home.get_vector_from_origin_NEU(goal_neu));
        expect_reached(f, plus(ned_of(goal_neu), -1.5, 1.5, 0));
        EXPECT_FALSE(f.world().crash().crashed());
    }));
}

// Guided does not arm from the sticks (unless GUID_OPTIONS 1 allows it); the ground
// station arms it.
TEST(GuidedArming, RefusedFromTheSticksAllowedFromTheLink)
{
    TempDir dir;
    store_params(dir.path());
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        // In the modes that need a position the GPS health and configuration checks hold
        // arming back until the host board's receiver settles; this flight is about the
        // mode's own answer, so it goes without them.
        constexpr uint32_t every_check = (NV_Arming::CHECK_VISODOM << 1) - 1;
        constexpr uint32_t checks = every_check & ~(NV_Arming::CHECK_ALL | NV_Arming::CHECK_LOGGING |
                                                    NV_Arming::CHECK_GPS | NV_Arming::CHECK_GPS_CONFIG);
        f.board.set_params({{"ARMING_CHECK", float(checks)}});
        ASSERT_TRUE(enter(f, Mode::Number::GUIDED));
        ASSERT_TRUE(f.board.run_until([] { return raviri.ap.prearm_passed; }, 60 * SECOND));
        f.sticks(0, 0, 0, 1);
        f.board.run(4 * SECOND);
        f.sticks(0, 0, 0, 0);
        f.board.run(500 * MS);
        EXPECT_FALSE(raviri.motors->armed());
        EXPECT_TRUE(heard(f.board, "Arm: GUIDED mode not armable")) << all_heard(f.board.gcs);

        EXPECT_EQ(result_of(f, command_long(400, {1})), MAV_RESULT_ACCEPTED) << all_heard(f.board.gcs);
        EXPECT_TRUE(raviri.motors->armed());
        EXPECT_EQ(raviri.arming.last_arm_method(), NV_Arming::Method::MAVLINK);
        EXPECT_EQ(result_of(f, command_long(400, {0})), MAV_RESULT_ACCEPTED);
        ASSERT_FALSE(raviri.motors->armed());

        f.board.set_params({{"GUID_OPTIONS", 1}});
        f.arm();
        EXPECT_EQ(raviri.arming.last_arm_method(), NV_Arming::Method::RUDDER);
        EXPECT_EQ(raviri.flightmode->mode_number(), Mode::Number::GUIDED);
    }));
}

}  // namespace
