// Guided's targets on the host board: hostile guidance fields are never flown, a target
// beyond the fence is refused, the waypoint controller's arrival report, the reposition
// command, the local target report by sub-mode and the external-control velocity.
#include <gtest/gtest.h>

#include <math.h>

#include <functional>
#include <string>

#include "gcs/gcs_mavlink_common.h"
#include "tests/core/filesystem/card_board.h"
#include "tests/core/logger/log_reader.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/guided.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;
using SubMode = ModeGuided::SubMode;

// Numbers of the MAVLink coordinate frames that the targets below carry. Heights are above home in
// frame 6 and above the terrain in frame 11; the two local frames are north-east-down, from the
// estimator's origin in frame 1 and from the vehicle in frame 7. Frame 1 is also put into a global
// message below, where it has no valid meaning.
constexpr uint8_t FRAME_GLOBAL_RELATIVE_ALT_INT = 6;
constexpr uint8_t FRAME_GLOBAL_TERRAIN_ALT_INT = 11;
constexpr uint8_t FRAME_LOCAL_NED = 1;
constexpr uint8_t FRAME_LOCAL_OFFSET_NED = 7;

// Latitude and longitude go in as degrees times 1e7 (910000000 is 91 deg) and `alt` in metres. The
// message starts zeroed, so velocity, acceleration and yaw are 0 unless the caller sets them on
// the returned copy, and `mask` must ignore what is not meant.
mavlink_set_position_target_global_int_t global_target(uint8_t frame, uint16_t mask, int32_t lat, int32_t lng,
                                                        float alt)
{
    mavlink_set_position_target_global_int_t t{};
    t.target_system = VEHICLE_SYSID;
    t.target_component = 1;
    t.coordinate_frame = frame;
    t.type_mask = mask;
    t.lat_int = lat;
    t.lon_int = lng;
    t.alt = alt;
    return t;
}

// The quaternion goes out exactly as given, scalar part first and without normalising, so a row
// can send one of the wrong length. Mask bit 64 ignores the thrust and 128 the attitude; pitch and
// yaw rates stay 0.
mavlink_set_attitude_target_t attitude_target(uint8_t mask, float q0, float q1, float q2, float q3, float thrust,
                                              float roll_rate = 0)
{
    mavlink_set_attitude_target_t t{};
    t.target_system = VEHICLE_SYSID;
    t.target_component = 1;
    t.type_mask = mask;
    t.q[0] = q0, t.q[1] = q1, t.q[2] = q2, t.q[3] = q3;
    t.thrust = thrust;
    t.body_roll_rate = roll_rate;
    return t;
}

// Holds position where it is, with a position target of the present point.
void hold_here(Flight &f)
{
    // A zero offset in the vehicle's own offset frame is the present point, whatever the height or
    // the distance from the origin. The 200 ms let the board receive the message and switch
    // sub-mode.
    send_target(f, local_target(FRAME_LOCAL_OFFSET_NED, TARGET_POSITION, 0, 0, 0));
    f.board.run(200 * MS);
    // A fatal assertion leaves only this helper, not the calling test, which would go on with its
    // next step.
    ASSERT_EQ(raviri.mode_guided.submode(), SubMode::PositionTarget);
}

// Every guidance message with a field that cannot be flown: Guided starts afresh (holding
// where it is) or the message is ignored (the last target stays), and the vehicle does not
// move. A quaternion counts as unit length when |q|^2 is within 1e-3 of 1.
TEST(GuidedTargets, HostileFieldsAreNeverFlown)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        take_off_in_guided(f, 10.0f);
        const float nan = NAN;
        const float inf = INFINITY;
        const int32_t home_lat = raviri.ahrs.get_home().lat;
        const int32_t home_lng = raviri.ahrs.get_home().lng;
        // `resets` picks the outcome: true when Guided must start afresh with zero velocity and
        // acceleration, false when the message must leave the position target in force.
        struct Row {
            const char *name;
            std::function<void()> send;
            bool resets;
        };
        // Each message is built only when its row is sent. In the type mask a set bit ignores a
        // field: 0xC38 leaves position and acceleration in use without velocity, 0xFFF leaves
        // nothing, and 0x200 declares the acceleration to be a force. Both the 0xC38 and 0xFFF
        // rows carry a 5 m offset, so flying them would show as movement.
        const Row rows[] = {
            {"velocity NaN", [&] { send_target(f, local_target(FRAME_LOCAL_NED, TARGET_VELOCITY, 0, 0, 0, nan, 0, 0)); },
             true},
            {"velocity infinite",
             [&] { send_target(f, local_target(FRAME_LOCAL_NED, TARGET_VELOCITY, 0, 0, 0, 0, -inf, 0)); }, true},
            {"velocity 2000 m/s",
             [&] { send_target(f, local_target(FRAME_LOCAL_NED, TARGET_VELOCITY, 0, 0, 0, 2000, 0, 0)); }, true},
            {"climb 2000 m/s", [&] { send_target(f, local_target(FRAME_LOCAL_NED, TARGET_VELOCITY, 0, 0, 0, 0, 0, -2000)); },
             true},
            {"position NaN", [&] { send_target(f, local_target(FRAME_LOCAL_OFFSET_NED, TARGET_POSITION, nan, 0, 0)); },
             true},
            {"acceleration infinite",
             [&] { send_target(f, local_target(FRAME_LOCAL_NED, TARGET_ACCEL, 0, 0, 0, 0, 0, 0, inf, 0, 0)); }, true},
            {"yaw NaN",
             [&] {
                 // The position part is the harmless present point, so the yaw is the only field
                 // that can cause the reset.
                 send_target(f, local_target(FRAME_LOCAL_OFFSET_NED, TARGET_POSITION_YAW, 0, 0, 0, 0, 0, 0, 0, 0, 0, nan));
             },
             true},
            {"local frame 3", [&] { send_target(f, local_target(3, TARGET_POSITION, 0, 0, 0)); }, true},
            {"local frame 12", [&] { send_target(f, local_target(12, TARGET_POSITION, 0, 0, 0)); }, true},
            {"position with acceleration only",
             [&] { send_target(f, local_target(FRAME_LOCAL_OFFSET_NED, 0xC38, 5, 0, 0, 0, 0, 0, 1, 0, 0)); }, true},
            {"nothing used", [&] { send_target(f, local_target(FRAME_LOCAL_NED, 0xFFF, 5, 0, 0)); }, true},
            {"force with acceleration",
             [&] { send_target(f, local_target(FRAME_LOCAL_NED, TARGET_ACCEL | 0x200, 0, 0, 0, 0, 0, 0, 3, 0, 0)); },
             false},
            {"latitude 91 deg",
             [&] { send_target(f, global_target(FRAME_GLOBAL_RELATIVE_ALT_INT, TARGET_POSITION, 910000000, home_lng, 10)); },
             true},
            {"global altitude NaN",
             [&] { send_target(f, global_target(FRAME_GLOBAL_RELATIVE_ALT_INT, TARGET_POSITION, home_lat, home_lng, nan)); },
             true},
            {"global frame 1",
             [&] { send_target(f, global_target(FRAME_LOCAL_NED, TARGET_POSITION, home_lat, home_lng, 10)); }, true},
            {"global velocity 2000 m/s",
             [&] {
                 // The mask uses velocity alone, so the zero latitude, longitude and altitude are
                 // not a destination.
                 mavlink_set_position_target_global_int_t t =
                     global_target(FRAME_GLOBAL_RELATIVE_ALT_INT, TARGET_VELOCITY, 0, 0, 0);
                 t.vx = 2000;
                 send_target(f, t);
             },
             true},
            {"above terrain without terrain data",
             [&] { send_target(f, global_target(FRAME_GLOBAL_TERRAIN_ALT_INT, TARGET_POSITION, home_lat, home_lng, 10)); },
             true},
            {"position and velocity above terrain",
             [&] {
                 mavlink_set_position_target_global_int_t t =
                     global_target(FRAME_GLOBAL_TERRAIN_ALT_INT, TARGET_POS_VEL, home_lat, home_lng, 10);
                 // 1 m/s is an ordinary speed, which leaves the terrain frame as the reason for
                 // the refusal.
                 t.vx = 1;
                 send_target(f, t);
             },
             true},
            {"quaternion of length 0.9", [&] { send_target(f, attitude_target(0, 0.9f, 0, 0, 0, 0.5f)); }, false},
            {"quaternion 1.001", [&] { send_target(f, attitude_target(0, 1.001f, 0, 0, 0, 0.5f)); }, false},
            {"quaternion NaN", [&] { send_target(f, attitude_target(0, nan, 0, 0, 0, 0.5f)); }, false},
            {"body rate NaN", [&] { send_target(f, attitude_target(128, 0, 0, 0, 0, 0.5f, nan)); }, false},
            {"thrust infinite", [&] { send_target(f, attitude_target(0, 1, 0, 0, 0, inf)); }, false},
            {"throttle ignored", [&] { send_target(f, attitude_target(64, 1, 0, 0, 0, 0.5f)); }, false},
        };
        // The quaternion rows sit on both sides of the tolerance: 0.9 squared is 0.81 and 1.001
        // squared is 1.002, both more than 1e-3 from 1, while the 1.0004 sent after the loop gives
        // 1.0008 and passes.
        for (const Row &row : rows) {
            SCOPED_TRACE(row.name);
            // Each row starts from a position target, so the two outcomes can be told apart: a
            // reset changes the sub-mode and an ignored message does not. It also discards
            // whatever the previous row left behind.
            hold_here(f);
            // Taken anew for each row, so drift does not add up over the table.
            const sim::world::Vec3 start = truth_ned(f);
            row.send();
            f.board.run(200 * MS);
            if (row.resets) {
                // The sub-mode alone would not prove a reset, because a velocity target that was
                // accepted ends in the same one. The zero velocity and acceleration make the
                // difference.
                EXPECT_EQ(raviri.mode_guided.submode(), SubMode::VelAccelTarget);
                EXPECT_TRUE(ModeGuided::get_target_vel().is_zero());
                EXPECT_TRUE(ModeGuided::get_target_accel().is_zero());
            } else {
                EXPECT_EQ(raviri.mode_guided.submode(), SubMode::PositionTarget);
            }
            // With the 200 ms above this is 1.7 s of flight, shorter than the 3 s time-out, so a
            // velocity taken by mistake would still be flown when the distance is measured. The
            // force row's 3 m/s/s would cover about 4 m in that time, far over the 0.5 m allowed.
            f.board.run(1500 * MS);
            EXPECT_LT(distance_m(truth_ned(f), start), 0.5);
        }
        // A unit quaternion within the tolerance is taken.
        send_target(f, attitude_target(0, 1.0004f, 0, 0, 0, 0.5f));
        f.board.run(200 * MS);
        // This is the counterpart of the ignored attitude rows: the same message with a good
        // quaternion does change the sub-mode, so those rows were refused for their bad field and
        // not because attitude targets go unheard.
        EXPECT_EQ(raviri.mode_guided.submode(), SubMode::AttitudeTarget);
        EXPECT_FALSE(f.world().crash().crashed());
    }));
}

// With a circular fence: a position target beyond it is refused (ERR 22/5, the sub-mode
// unchanged) and a reposition there fails; with GUID_OPTIONS 64 a target inside is flown
// by the waypoint controller and its arrival reported once as item 0.
TEST(GuidedTargets, FenceRefusalAndTheWaypointControllersArrival)
{
    // The log is read back from the card image, so without the host tools the test is skipped
    // before a board is started.
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat and mtools are needed";
    }
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path(), with_card());
        f.start(true);
        take_off_in_guided(f, 10.0f);
        // The waypoint option is already on when the targets beyond the fence are sent, so the
        // refusals below are checked with it as well.
        f.board.set_params({{"FENCE_ENABLE", 1}, {"FENCE_TYPE", 2}, {"FENCE_RADIUS", 50}, {"GUID_OPTIONS", 64}});

        const SubMode before = raviri.mode_guided.submode();
        // 80 m north lies beyond the 50 m radius, at an ordinary height of 10 m.
        send_target(f, local_target(FRAME_LOCAL_NED, TARGET_POSITION, 80, 0, -10));
        f.board.run(200 * MS);
        EXPECT_EQ(raviri.mode_guided.submode(), before);
        Location outside = raviri.ahrs.get_home();
        outside.offset(0, 70);
        // The vehicle is already in Guided, so the change-mode flag can stay 0. The coordinates
        // are valid and 70 m from home: the answer is FAILED, where the malformed requests in
        // RepositionCommand get DENIED.
        EXPECT_EQ(result_of(f, command_int(192, FRAME_GLOBAL_RELATIVE_ALT_INT, {-1, 0, 0, 0}, outside.lat, outside.lng,
                                           10.0f)),
                  MAV_RESULT_FAILED);
        EXPECT_EQ(raviri.mode_guided.submode(), before);

        // Emptied before the target is sent, so that the count below covers this flight alone.
        f.board.gcs.clear();
        send_target(f, local_target(FRAME_LOCAL_OFFSET_NED, TARGET_POSITION, 10, 0, 0));
        f.board.run(200 * MS);
        EXPECT_EQ(raviri.mode_guided.submode(), SubMode::WaypointNav);
        ASSERT_TRUE(f.board.run_until(
            [&] { return !f.board.gcs.all<mavlink_mission_item_reached_t>(MAVLINK_MSG_ID_MISSION_ITEM_REACHED).empty(); },
            20 * SECOND));
        // Three more seconds at the destination give a repeated report the chance to appear; the
        // size check then demands exactly one and guards the access to the first element.
        f.board.run(3 * SECOND);
        const auto reached = f.board.gcs.all<mavlink_mission_item_reached_t>(MAVLINK_MSG_ID_MISSION_ITEM_REACHED);
        ASSERT_EQ(reached.size(), 1u);
        EXPECT_EQ(reached[0].seq, 0);
        EXPECT_LT(raviri.wp_nav->get_wp_distance_to_destination(), 100.0f);
        f.board.run(SECOND);

        const logreader::Log log = logreader::parse(card_board::read_last_log(f.board.card_image));
        // An unreadable log has to stop the test here, before its records are searched.
        ASSERT_EQ(log.error, "");
        EXPECT_TRUE(logged_error(log, 22, 5));
        // GUIP: the takeoff's climb is no target; the waypoint target is logged with its sub-mode.
        bool waypoint_logged = false;
        for (const logreader::Record *r : logreader::records_named(log, "GUIP")) {
            // One matching record is enough; with no GUIP records at all the flag stays false and
            // the test fails.
            waypoint_logged |= (*r)["Type"].u == uint64_t(SubMode::WaypointNav);
        }
        EXPECT_TRUE(waypoint_logged);
    }));
}

// DO_REPOSITION: outside a guided mode only with the change-mode flag; then Guided flies
// to the location. An invalid latitude, or a location that needs parts filled in, is
// denied.
TEST(GuidedTargets, RepositionCommand)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        take_off_in_guided(f, 10.0f);
        // Loiter is not a guided mode, so the change-mode flag decides whether a valid request is
        // taken.
        ASSERT_TRUE(enter(f, Mode::Number::LOITER));
        Location there = raviri.ahrs.get_home();
        there.offset(-12, 6);
        struct Row {
            const char *name;
            float change_mode;
            int32_t lat, lng;
            float alt_m;
            uint8_t result;
            Mode::Number mode_after;
        };
        // The order matters: the accepted row comes last because it switches to Guided, while the
        // refused rows before it must each find and leave the vehicle in Loiter. Apart from the
        // first, the refused rows set the flag, so it is their location that is denied.
        const Row rows[] = {
            {"outside Guided without the flag", 0, there.lat, there.lng, 12, MAV_RESULT_DENIED, Mode::Number::LOITER},
            {"invalid latitude", 1, 950000000, there.lng, 12, MAV_RESULT_DENIED, Mode::Number::LOITER},
            {"no latitude and longitude", 1, 0, 0, 12, MAV_RESULT_DENIED, Mode::Number::LOITER},
            {"no altitude", 1, there.lat, there.lng, 0, MAV_RESULT_DENIED, Mode::Number::LOITER},
            {"with the flag", 1, there.lat, there.lng, 12, MAV_RESULT_ACCEPTED, Mode::Number::GUIDED},
        };
        for (const Row &row : rows) {
            SCOPED_TRACE(row.name);
            EXPECT_EQ(result_of(f, command_int(192, FRAME_GLOBAL_RELATIVE_ALT_INT, {-1, row.change_mode, 0, 0}, row.lat,
                                               row.lng, row.alt_m)),
                      row.result);
            EXPECT_EQ(raviri.flightmode->mode_number(), row.mode_after);
        }
        EXPECT_EQ(raviri.mode_guided.submode(), SubMode::PositionTarget);
        // `there` still has home's altitude; 1200 cm above home matches the 12 m that the command
        // carried in frame 6.
        there.set_alt_cm(1200, Location::AltFrame::ABOVE_HOME);
        Vector3f goal;
        ASSERT_TRUE(there.get_vector_from_origin_NEU(goal));
        // Being still is part of the condition, so passing through the goal at speed does not
        // count as arriving.
        ASSERT_TRUE(f.board.run_until([&] { return distance_m(estimate_ned(), ned_of(goal)) < 0.3 && still(f); },
                                      30 * SECOND));

        // In Guided no flag is needed.
        Location back = raviri.ahrs.get_home();
        EXPECT_EQ(result_of(f, command_int(192, FRAME_GLOBAL_RELATIVE_ALT_INT, {-1, 0, 0, 0}, back.lat, back.lng, 8)),
                  MAV_RESULT_ACCEPTED);
        back.set_alt_cm(800, Location::AltFrame::ABOVE_HOME);
        ASSERT_TRUE(back.get_vector_from_origin_NEU(goal));
        EXPECT_TRUE(f.board.run_until([&] { return distance_m(estimate_ned(), ned_of(goal)) < 0.3 && still(f); },
                                      30 * SECOND));
        EXPECT_FALSE(f.world().crash().crashed());
    }));
}

// POSITION_TARGET_LOCAL_NED follows Guided's sub-mode: the position (3576), position,
// velocity and acceleration (3072), velocity and acceleration (3079), acceleration (3135),
// nothing for an attitude. The external-control velocity (1, 0, -0.5) m/s north-east-down
// becomes Guided's (100, 0, 50) cm/s north-east-up; refused outside a guided mode.
TEST(GuidedTargets, LocalTargetReportAndExternalControl)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        f.start(true);
        take_off_in_guided(f, 10.0f);
        // Asks for message 85, the local target report, every 100000 microseconds, so the 300 ms
        // window in `last_report` has room for about three.
        ASSERT_EQ(result_of(f, command_long(511, {85, 100000})), MAV_RESULT_ACCEPTED);
        // Clearing first keeps reports of the previous sub-mode out, and the newest one in the
        // window is used. When none arrives it returns false and leaves `out` as it was, so
        // `report` may only be read after a true result.
        auto last_report = [&](mavlink_position_target_local_ned_t &out) {
            f.board.gcs.clear();
            f.board.run(300 * MS);
            const auto sent = f.board.gcs.all<mavlink_position_target_local_ned_t>(MAVLINK_MSG_ID_POSITION_TARGET_LOCAL_NED);
            if (sent.empty()) {
                return false;
            }
            out = sent.back();
            return true;
        };
        mavlink_position_target_local_ned_t report{};

        send_target(f, local_target(FRAME_LOCAL_NED, TARGET_POSITION, 3, -2, -11));
        ASSERT_TRUE(last_report(report));
        // 3576 is 0xDF8: the three position bits are clear, while velocity, acceleration, yaw and
        // yaw rate are marked as ignored. The later masks differ in the low nine bits: 0xC00
        // clears them all, 0xC07 ignores position, and 0xC3F ignores position and velocity.
        EXPECT_EQ(report.type_mask, 3576);
        EXPECT_EQ(report.coordinate_frame, FRAME_LOCAL_NED);
        EXPECT_NEAR(report.x, 3.0, 1e-4);
        EXPECT_NEAR(report.y, -2.0, 1e-4);
        EXPECT_NEAR(report.z, -11.0, 1e-4);

        send_target(f, local_target(FRAME_LOCAL_NED, TARGET_POS_VEL_ACCEL, 3, -2, -11, 0.5f, 0, 0, 0.1f, 0, 0));
        ASSERT_TRUE(last_report(report));
        EXPECT_EQ(report.type_mask, 3072);
        // The tolerance is wider than for the other fields because 0.1 m/s/s over the 300 ms
        // window amounts to 0.03 m/s.
        EXPECT_NEAR(report.vx, 0.5, 0.05);

        send_target(f, local_target(FRAME_LOCAL_NED, TARGET_VEL_ACCEL, 0, 0, 0, 0, 0.4f, 0.2f, 0, 0, 0));
        ASSERT_TRUE(last_report(report));
        EXPECT_EQ(report.type_mask, 3079);
        EXPECT_NEAR(report.vy, 0.4, 1e-4);
        EXPECT_NEAR(report.vz, 0.2, 1e-4);

        send_target(f, local_target(FRAME_LOCAL_NED, TARGET_ACCEL, 0, 0, 0, 0, 0, 0, 0, 0.3f, 0));
        ASSERT_TRUE(last_report(report));
        EXPECT_EQ(report.type_mask, 3135);
        EXPECT_NEAR(report.afy, 0.3, 1e-4);

        send_target(f, attitude_target(0, 1, 0, 0, 0, 0.5f));
        // The interval asked for above still stands, so the silence comes from the attitude
        // sub-mode.
        EXPECT_FALSE(last_report(report));

        NV_ExternalControl *external = NV_ExternalControl::get_singleton();
        ASSERT_NE(external, nullptr);
        bool taken = false;
        // The call is made from within the board's loop and its answer carried out in `taken`. A
        // NaN yaw rate does not cause a refusal here.
        f.board.in_loop([&] { taken = external->set_linear_velocity_and_yaw_rate(Vector3f(1.0f, 0.0f, -0.5f), NAN); });
        EXPECT_TRUE(taken);
        EXPECT_EQ(raviri.mode_guided.submode(), SubMode::VelAccelTarget);
        const Vector3f vel = ModeGuided::get_target_vel();
        // Metres become centimetres and down becomes up: 1 gives 100, and -0.5 down gives 50 up.
        EXPECT_NEAR(vel.x, 100.0f, 1e-3f);
        EXPECT_NEAR(vel.y, 0.0f, 1e-3f);
        EXPECT_NEAR(vel.z, 50.0f, 1e-3f);
        ASSERT_TRUE(enter(f, Mode::Number::LOITER));
        // `taken` is still true from the first call, so the refusal has to be written by this one.
        // Velocity and yaw rate are both ordinary values, which leaves the mode as the reason.
        f.board.in_loop([&] { taken = external->set_linear_velocity_and_yaw_rate(Vector3f(1.0f, 0.0f, 0.0f), 0.0f); });
        EXPECT_FALSE(taken);
        EXPECT_FALSE(last_report(report));
    }));
}

}  // namespace
