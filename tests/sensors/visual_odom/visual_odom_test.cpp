// Visual odometry on the booted host board with the estimator fake: a vision system's
// poses, speeds and body-frame increments scaled, held to their error limits, turned by
// the camera's mounting and passed on when their quality suffices, each logged with
// whether it was; a tracking camera's yaw and position alignment with the estimator, its
// pause after a position reset (or, for the kind that keeps its track, the re-alignment),
// its pre-arm checks; and the health, lost 300 ms after the last estimate.
#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

#include "board/hal/system.h"
#include "core/math/math_util.h"
#include "sensors/visual_odom/visual_odom.h"
#include "tests/sensors/optical_flow/flow_board.h"

namespace flow_test {
namespace {

using sim::board::testing::in_fresh_process;

// Values for VISO_TYPE. Type 1 passes poses on in its own frame; types 2 and 3 are tracking
// cameras, which differ in what a changed reset counter does: 2 pauses the output, 3 shifts its
// offset so that the track goes on.
constexpr float MAV = 1;
constexpr float TRACKING = 2;
constexpr float TRACKING_CONTINUOUS = 3;

// Dereferences the singleton without a check, so it is called only inside a running board.
NV_VisualOdom &vo()
{
    return *NV::visualodom();
}

// An empty string means the check passed; otherwise it is the check's own failure text, copied out
// before the local buffer goes away.
std::string prearm()
{
    char text[60] = "";
    return vo().pre_arm_check(text, sizeof(text)) ? "" : text;
}

Quaternion yawed(float yaw_deg, float roll_deg = 0.0f)
{
    Quaternion q;
    q.from_euler(radians(roll_deg), 0.0f, radians(yaw_deg));
    return q;
}

// A pose stamped with the board's present time; the remote time is a fixed 1234. The defaults keep
// the reset counter at 0, and quality 0 is still passed on as long as VISO_QUAL_MIN is not raised.
void pose(const Vector3f &p, const Quaternion &att, uint8_t reset = 0, int8_t quality = 0, float pos_err = 0.0f,
          float ang_err = 0.0f)
{
    vo().handle_pose_estimate(1234, NV_HAL::millis(), p.x, p.y, p.z, att, pos_err, ang_err, reset, quality);
}

void expect_vec(const Vector3f &v, const Vector3f &expected, const char *what)
{
    EXPECT_NEAR(v.x, expected.x, 1e-4f) << what;
    EXPECT_NEAR(v.y, expected.y, 1e-4f) << what;
    EXPECT_NEAR(v.z, expected.z, 1e-4f) << what;
}

// The steps build on each other: later record indexes and list sizes count every pose sent before
// them, so an added or removed pose shifts the numbers further down.
TEST(VisualOdom, MavlinkEstimatesScaledLimitedAndPassedOnByQuality)
{
    EXPECT_TRUE(in_fresh_process([] {
        FlowBoard board;
        board.run({{"VISO_TYPE", MAV}, {"VISO_SCALE", 2}, {"VISO_DELAY_MS", -5}}, [&](NV_OpticalFlow &flow) {
            FakeEstimator &e = estimator();
            EXPECT_FALSE(vo().healthy());
            EXPECT_EQ(prearm(), "not healthy");

            // Roll 10, yaw -90: logged as 270.
            vo().handle_pose_estimate(5000, 42, 1.0f, -2.0f, 0.5f, radians(10), 0.0f, radians(-90), 0.0f, 0.0f, 0);
            ASSERT_EQ(e.ext_nav.size(), 1u);
            expect_vec(e.ext_nav[0].pos, {2.0f, -4.0f, 1.0f}, "doubled");
            EXPECT_EQ(e.ext_nav[0].time_ms, 42u);
            EXPECT_EQ(e.ext_nav[0].delay_ms, 0) << "a negative delay counts as none";
            EXPECT_TRUE(vo().healthy());
            EXPECT_EQ(prearm(), "");

            struct Errors {
                float pos_in, pos_out, ang_in, ang_out;
            };
            // Each error is held to a range before it is passed on: position to 0.2 to 100, angle
            // to 0.2 to 1.5. The first row is raised to the lower limits, the second cut to the
            // upper ones, and the third lies inside and stays as it is.
            const Errors errors[] = {{0.0f, 0.2f, 0.0f, 0.2f}, {500.0f, 100.0f, 3.0f, 1.5f}, {5.0f, 5.0f, 0.7f, 0.7f}};
            for (const Errors &row : errors) {
                pose({}, Quaternion(), 0, 0, row.pos_in, row.ang_in);
                EXPECT_FLOAT_EQ(e.ext_nav.back().pos_err, row.pos_out) << row.pos_in;
                EXPECT_FLOAT_EQ(e.ext_nav.back().ang_err, row.ang_out) << row.ang_in;
            }

            // Below VISO_QUAL_MIN: logged as ignored, not passed on.
            set("VISO_QUAL_MIN", 50);
            pose({1, 1, 1}, Quaternion(), 0, 30);
            vo().handle_vision_speed_estimate(6000, 43, Vector3f(0.5f, 0, 0), 0, 30);
            // Still the Euler pose and the three error rows; the pose of quality 30 added nothing.
            EXPECT_EQ(e.ext_nav.size(), 4u);
            EXPECT_TRUE(e.ext_nav_vel.empty());
            // A quality equal to the minimum is enough.
            pose({1, 1, 1}, Quaternion(), 0, 50);
            vo().handle_vision_speed_estimate(6000, 43, Vector3f(0.5f, -0.25f, 0.1f), 0, 60);
            EXPECT_EQ(e.ext_nav.size(), 5u);
            ASSERT_EQ(e.ext_nav_vel.size(), 1u);
            // VISO_SCALE is 2 here, yet only positions are scaled, not speeds.
            expect_vec(e.ext_nav_vel[0].vel, {0.5f, -0.25f, 0.1f}, "velocity as it is");
            // The call carries no error of its own, so 0.1 is the value filled in on the way.
            EXPECT_FLOAT_EQ(e.ext_nav_vel[0].err, 0.1f);

            // A new reset counter: its time goes with the poses.
            updates(flow, 10);
            // Read just before the pose, with no update between, so that the expected reset time
            // can be compared exactly.
            const uint32_t reset_ms = NV_HAL::millis();
            pose({}, Quaternion(), 3, 90);
            EXPECT_EQ(e.ext_nav.back().reset_time_ms, reset_ms);
            updates(flow, 10);
            // The same counter after ten more updates: the reset time must stay that of the first
            // pose with counter 3, not move on with the clock.
            pose({}, Quaternion(), 3, 90);
            EXPECT_EQ(e.ext_nav.back().reset_time_ms, reset_ms);

            const std::vector<logreader::Record> visp = records("VISP");
            // One Euler pose, three error rows, two around the quality limit and two with the
            // reset counter. Ignored poses are logged too, so index 4 is the one of quality 30.
            ASSERT_EQ(visp.size(), 8u);
            EXPECT_EQ(visp[0]["RTimeUS"].u, 5000u);
            EXPECT_EQ(visp[0]["CTimeMS"].u, 42u);
            // The record holds the values after scaling and limiting: 1.0 doubled to 2.0, and
            // below, an error of 0 raised to 0.2.
            EXPECT_NEAR(visp[0]["PX"].d, 2.0, 1e-5);
            EXPECT_NEAR(visp[0]["R"].d, 10.0, 1e-3);
            EXPECT_NEAR(visp[0]["Y"].d, 270.0, 1e-3);
            EXPECT_NEAR(visp[0]["PErr"].d, 0.2, 1e-6);
            EXPECT_EQ(visp[4]["Ign"].u, 1u);
            EXPECT_EQ(visp[4]["Q"].i, 30);
            EXPECT_EQ(visp[5]["Ign"].u, 0u);
            const std::vector<logreader::Record> visv = records("VISV");
            ASSERT_EQ(visv.size(), 2u);
            EXPECT_EQ(visv[0]["Ign"].u, 1u);
            EXPECT_EQ(visv[1]["Ign"].u, 0u);
            EXPECT_NEAR(visv[1]["VErr"].d, 0.1, 1e-6);

            // The health: 300 ms after the last estimate.
            const uint32_t last_ms = NV_HAL::millis();
            // No update has run since the last pose, so last_ms is also the time of the last
            // estimate. The loss may show up to one update period late.
            ASSERT_TRUE(updates_until(flow, [] { return !vo().healthy(); }, 1000));
            EXPECT_GE(NV_HAL::millis() - last_ms, NV_VisualOdom::HEALTH_TIMEOUT_MS);
            EXPECT_LE(NV_HAL::millis() - last_ms, NV_VisualOdom::HEALTH_TIMEOUT_MS + UPDATE_MS);
            EXPECT_EQ(prearm(), "not healthy");
        });
    }));
}

// Sends the increment as a received MAVLink message, so the decoding is covered as well as the
// rotation. An angle change of 0.01 about x must come out about y, just as the 0.2 along x comes
// out along y.
TEST(VisualOdom, BodyFrameIncrementsTurnedByTheCameraMounting)
{
    EXPECT_TRUE(in_fresh_process([] {
        FlowBoard board;
        board.run({{"VISO_TYPE", MAV}, {"VISO_ORIENT", 2}, {"VISO_POS_X", 0.1f}}, [&](NV_OpticalFlow &) {
            mavlink_vision_position_delta_t delta{};
            delta.time_delta_usec = 50000;
            delta.angle_delta[0] = 0.01f;
            delta.position_delta[0] = 0.2f;
            delta.position_delta[2] = -0.05f;
            delta.confidence = 80.0f;
            vo().handle_vision_position_delta_msg(received_message(MAVLINK_MSG_ID_VISION_POSITION_DELTA, delta));
            ASSERT_EQ(estimator().body_odom.size(), 1u);
            const FakeEstimator::BodyOdom &odom = estimator().body_odom[0];
            // Yawed 90 degrees: x becomes y.
            expect_vec(odom.delta_pos, {0.0f, 0.2f, -0.05f}, "position change");
            expect_vec(odom.delta_angles, {0.0f, 0.01f, 0.0f}, "angle change");
            EXPECT_FLOAT_EQ(odom.delta_time_s, 0.05f);
            EXPECT_FLOAT_EQ(odom.quality, 80.0f);
            // VISO_DELAY_MS is not set here, so this is the default delay.
            EXPECT_EQ(odom.delay_ms, 10);
            // The mounting position goes along as configured; the rotation applies to the
            // increments only.
            expect_vec(odom.pos_offset, {0.1f, 0.0f, 0.0f}, "camera position");
            EXPECT_TRUE(vo().healthy());
            const std::vector<logreader::Record> viso = records("VISO");
            ASSERT_EQ(viso.size(), 1u);
            EXPECT_NEAR(viso[0]["PosDY"].d, 0.2, 1e-6);
            EXPECT_NEAR(viso[0]["dt"].d, 0.05, 1e-6);
            EXPECT_NEAR(viso[0]["conf"].d, 80.0, 1e-6);
        });
    }));
}

// The backend is made at start-up from VISO_TYPE. Setting the type later enables the library
// without one: the pre-arm check must fail, and a pose must be dropped without harm.
TEST(VisualOdom, PreArmWithoutBackendAndDisabled)
{
    EXPECT_TRUE(in_fresh_process([] {
        FlowBoard board;
        board.run({}, [&](NV_OpticalFlow &) {
            EXPECT_EQ(prearm(), "") << "disabled";
            // Enabled after start-up: no backend was made.
            set("VISO_TYPE", MAV);
            EXPECT_EQ(prearm(), "out of memory");
            pose({1, 2, 3}, Quaternion());
            EXPECT_TRUE(estimator().ext_nav.empty());
        });
    }));
}

TEST(VisualOdom, TrackingCameraYawAlignedToTheEstimator)
{
    struct Row {
        float camera_yaw_deg;
        const char *text;
    };
    // The shift is the estimator's yaw less the camera's, logged from 0 to 360: 30 - (-60) = 90,
    // and 30 - 120 = -90, shown as 270.
    const Row rows[] = {
        {-60.0f, "6 VisOdom: yaw shifted 90 to 30 deg"},
        {120.0f, "6 VisOdom: yaw shifted 270 to 30 deg"},
    };
    for (const Row &row : rows) {
        EXPECT_TRUE(in_fresh_process([&] {
            FlowBoard board;
            board.run({{"VISO_TYPE", TRACKING}}, [&](NV_OpticalFlow &) {
                FakeEstimator &e = estimator();
                e.started = true;
                e.has_attitude = true;
                e.attitude = yawed(30);
                // Without a yaw the estimator cannot be aligned to.
                pose({1, 0, 0}, yawed(row.camera_yaw_deg));
                EXPECT_TRUE(texts_starting("6 VisOdom").empty());
                e.has_yaw = true;
                pose({1, 0, 0}, yawed(row.camera_yaw_deg));
                // Comparing with a list of one also checks that the alignment is announced once
                // only.
                EXPECT_EQ(texts_starting("6 VisOdom"), std::vector<std::string>{row.text});
                // The output does not jump at the alignment, and then follows the camera
                // turned by the trim.
                expect_vec(e.ext_nav.back().pos, {1, 0, 0}, "at the alignment");
                EXPECT_NEAR(e.ext_nav.back().quat.get_euler_yaw(), radians(30), 1e-4f);
                // One unit along the camera's x since the alignment. With a trim of 90 degrees the
                // output goes from (1, 0, 0) to (1, 1, 0); with -90 to (1, -1, 0).
                pose({2, 0, 0}, yawed(row.camera_yaw_deg));
                const float trim = radians(30.0f - row.camera_yaw_deg);
                expect_vec(e.ext_nav.back().pos, {1 + cosf(trim), sinf(trim), 0}, "turned by the trim");
                // A speed is turned by the trim but takes no position offset.
                vo().handle_vision_speed_estimate(0, NV_HAL::millis(), Vector3f(1, 0, 0), 0, 0);
                expect_vec(e.ext_nav_vel.back().vel, {cosf(trim), sinf(trim), 0}, "velocity turned");
                EXPECT_EQ(prearm(), "");

                // Pre-arm: the estimator's attitude against the camera's.
                e.attitude = yawed(50);
                // The camera's side of the comparison is its aligned yaw of 30, not the raw one,
                // hence 50 - 30 = 20.
                EXPECT_EQ(prearm(), "yaw diff 20.0 deg (>10)");
                // The yaw is back at 30, so that only the roll differs and the other message is
                // reached.
                e.attitude = yawed(30, 15);
                EXPECT_EQ(prearm(), "roll/pitch diff 15.0 deg (>10)");
                e.has_attitude = false;
                EXPECT_EQ(prearm(), "waiting for AHRS attitude");

                // Aligned to the estimator's position on request.
                e.has_position = true;
                e.position = Vector3f(5, 6, -7);
                // The camera stays at (2, 0, 0) for the next pose, so that point must come out as
                // the estimator's position on all three axes. The yaw trim is kept: with 90
                // degrees, a further unit along x gives (5, 7, -7).
                vo().align_position_to_ahrs(true, true);
                pose({2, 0, 0}, yawed(row.camera_yaw_deg));
                expect_vec(e.ext_nav.back().pos, {5, 6, -7}, "aligned");
                pose({3, 0, 0}, yawed(row.camera_yaw_deg));
                expect_vec(e.ext_nav.back().pos, {5 + cosf(trim), 6 + sinf(trim), -7}, "and moving from there");
            });
        }));
    }
}

TEST(VisualOdom, TrackingCameraResets)
{
    // Type 2: a new reset counter makes the next second of poses and speeds ignored.
    EXPECT_TRUE(in_fresh_process([] {
        FlowBoard board;
        board.run({{"VISO_TYPE", TRACKING}}, [&](NV_OpticalFlow &flow) {
            FakeEstimator &e = estimator();
            pose({1, 0, 0}, Quaternion(), 0);
            EXPECT_EQ(e.ext_nav.size(), 1u);
            const uint32_t reset_ms = NV_HAL::millis();
            pose({0, 0, 0}, Quaternion(), 1);
            // Repeating counter 1 must not restart the pause. The loop ends only once more than
            // 1000 ms have passed, so the pose after it is the first one due to be passed on.
            while (NV_HAL::millis() - reset_ms <= 1000) {
                pose({0, 0, 0}, Quaternion(), 1);
                vo().handle_vision_speed_estimate(0, NV_HAL::millis(), Vector3f(1, 0, 0), 1, 0);
                updates(flow, 10);
            }
            EXPECT_EQ(e.ext_nav.size(), 1u);
            EXPECT_TRUE(e.ext_nav_vel.empty());
            pose({0, 0, 0}, Quaternion(), 1);
            EXPECT_EQ(e.ext_nav.size(), 2u);
            // The estimator hears of the reset with the first pose it is given after it.
            EXPECT_EQ(e.ext_nav.back().reset_time_ms, NV_HAL::millis());
            const std::vector<logreader::Record> visp = records("VISP");
            // Record 1 is the pose that brought the new counter; it is itself ignored.
            EXPECT_EQ(visp[1]["Ign"].u, 1u);
            EXPECT_EQ(visp.back()["Ign"].u, 0u);
        });
    }));
    // Type 3: the track continues across the reset, announced.
    EXPECT_TRUE(in_fresh_process([] {
        FlowBoard board;
        board.run({{"VISO_TYPE", TRACKING_CONTINUOUS}}, [&](NV_OpticalFlow &) {
            FakeEstimator &e = estimator();
            pose({4, -3, -1}, Quaternion(), 0);
            // The camera jumps back to its origin with a new counter. The offset takes up the last
            // output, (4, -3, -1), so the next pose at (1, 0, 0) comes out as (5, -3, -1).
            pose({0, 0, 0}, Quaternion(), 1);
            EXPECT_EQ(texts_starting("4 VisOdom"), std::vector<std::string>{"4 VisOdom: reset"});
            // Unlike type 2, the pose that carries the reset is passed on at once.
            ASSERT_EQ(e.ext_nav.size(), 2u);
            expect_vec(e.ext_nav.back().pos, {4, -3, -1}, "continuous");
            pose({1, 0, 0}, Quaternion(), 1);
            expect_vec(e.ext_nav.back().pos, {5, -3, -1}, "moving on from there");
        });
    }));
}

}  // namespace
}  // namespace flow_test
