// The front end's lanes flown against the world's truth when IMU 0 fails in flight: a gyro
// bias step or an accelerometer offset makes lane 0 worse than lane 1, the front end
// switches to lane 1 and hides the switch from the controllers as one yaw and one position
// reset of the inter-lane difference; disarmed it returns to the preferred lane quietly.
// The vehicle's own lane check switches at most once in 5 s.
#include <gtest/gtest.h>

#include <math.h>

#include "core/math/math_util.h"
#include "estimation/ekf3/nav_ekf3.h"
#include "estimation/ekf3/nav_ekf3_core.h"
#include "tests/estimation/support/ekf3_log_rig.h"
#include "tests/estimation/support/ekf3_world_lane.h"

namespace {

using namespace ekf3_lane_rig;

constexpr uint32_t SAMPLES_PER_S = 400;

// Booted on GPS, armed and hovering at 10 m for 20 s, so that lane selection has run for
// more than 10 s.
void hover_armed(WorldLane &w)
{
    ASSERT_TRUE(w.start());
    for (uint32_t i = 0; i < 40 && count_text("6 EKF3 IMU0 is using GPS") == 0; i++) {
        w.fly(SAMPLES_PER_S);
    }
    ASSERT_EQ(count_text("6 EKF3 IMU0 is using GPS"), 1u);
    w.arm(true);
    w.pilot->targets.height_m = 10.0;
    w.fly(25 * SAMPLES_PER_S);
    texts.clear();
}

float yaw_of(const NavEKF3_core &core)
{
    Vector3f e;
    core.getEulerAngles(e);
    return e.z;
}

float attitude_error_deg(Lane &lane, WorldLane &w)
{
    Vector3f est, truth;
    lane.ekf.getEulerAngles(est);
    w.truth_attitude().to_euler(truth.x, truth.y, truth.z);
    return degrees(fmaxf(fmaxf(fabsf(wrap_PI(est.x - truth.x)), fabsf(wrap_PI(est.y - truth.y))),
                         fabsf(wrap_PI(est.z - truth.z))));
}

TEST(Ekf3LaneSwitch, AnImuFaultInFlightSwitchesToTheOtherLaneWithOneYawAndOnePositionReset)
{
    struct Case {
        const char *name;
        sim::world::Vec3 gyro_step;   // rad/s
        sim::world::Vec3 accel_step;  // m/s^2
    } cases[] = {
        {"a 5 deg/s gyro bias step", {radians(5.0f), 0, 0}, {0, 0, 0}},
        {"a 3 m/s/s accelerometer offset", {0, 0, 0}, {0, 0, 3}},
    };
    for (const Case &c : cases) {
        on_logged_board([&](Lane &lane, estimation_test::MemoryLog &mlog) {
            WorldLane w(lane, WorldLane::Options{});
            hover_armed(w);
            ASSERT_EQ(lane.ekf.getPrimaryCoreIndex(), 0) << c.name;
            EXPECT_EQ(lane_records(lane, mlog).xkf4["PI"].i, 0) << c.name;
            float yaw_reset = 0.0f;
            Vector2f pos_reset;
            const uint32_t yaw_reset_before = lane.ekf.getLastYawResetAngle(yaw_reset);
            const uint32_t pos_reset_before = lane.ekf.getLastPosNorthEastReset(pos_reset);

            w.world->faults().imu_gyro_bias_step[0] = c.gyro_step;
            w.world->faults().imu_accel_bias_step[0] = c.accel_step;
            // The inter-lane differences of the pass in which the lanes are switched.
            float yaw_difference = 0.0f;
            Vector2f pos_difference;
            bool switched = false;
            uint32_t yaw_resets = 0, pos_resets = 0;
            uint32_t last_yaw_ms = yaw_reset_before, last_pos_ms = pos_reset_before;
            float yaw_at_switch = 0.0f;
            Vector2f pos_at_switch;
            w.fly(30 * SAMPLES_PER_S, [&] {
                // What a controller reads every pass: a reset shows as a new reset time.
                float y_angle;
                Vector2f p_jump;
                const uint32_t y = lane.ekf.getLastYawResetAngle(y_angle);
                const uint32_t p = lane.ekf.getLastPosNorthEastReset(p_jump);
                yaw_resets += y != last_yaw_ms ? 1 : 0;
                pos_resets += p != last_pos_ms ? 1 : 0;
                last_yaw_ms = y;
                last_pos_ms = p;
                if (!switched && lane.ekf.getPrimaryCoreIndex() == 1) {
                    switched = true;
                    yaw_difference = wrap_PI(yaw_of(lane.core(1)) - yaw_of(lane.core(0)));
                    Vector2f p0, p1;
                    lane.core(0).getPosNE(p0);
                    lane.core(1).getPosNE(p1);
                    pos_difference = p1 - p0;
                    yaw_at_switch = y_angle;
                    pos_at_switch = p_jump;
                }
            });
            yaw_reset = yaw_at_switch;
            pos_reset = pos_at_switch;
            ASSERT_TRUE(switched) << c.name;
            ASSERT_FALSE(w.world->crash().crashed()) << c.name;
            EXPECT_EQ(count_text("2 EKF3 lane switch 1"), 1u) << c.name;
            EXPECT_EQ(lane.ekf.getPrimaryCoreIndex(), 1) << c.name;
            EXPECT_EQ(lane_records(lane, mlog).xkf4["PI"].i, 1) << c.name << ": the log's primary lane";
            EXPECT_EQ(yaw_resets, 1u) << c.name;
            EXPECT_EQ(pos_resets, 1u) << c.name;
            EXPECT_NEAR(yaw_reset, yaw_difference, 1e-4f) << c.name;
            EXPECT_NEAR(pos_reset.x, pos_difference.x, 1e-3f) << c.name;
            EXPECT_NEAR(pos_reset.y, pos_difference.y, 1e-3f) << c.name;
            printf("%s: yaw reset %.3f deg, position reset (%.2f, %.2f) m, attitude error %.2f deg\n", c.name,
                   double(degrees(yaw_reset)), double(pos_reset.x), double(pos_reset.y),
                   double(attitude_error_deg(lane, w)));
            EXPECT_LT(attitude_error_deg(lane, w), 2.0f) << c.name;

            // Disarmed, back to the preferred lane at once and without a text.
            texts.clear();
            w.arm(false);
            w.fly(1);
            EXPECT_EQ(lane.ekf.getPrimaryCoreIndex(), 0) << c.name;
            EXPECT_TRUE(texts.empty()) << c.name << ": " << (texts.empty() ? "" : texts[0]);
        });
    }
}

TEST(Ekf3LaneSwitch, ALaneWhoseImuIsDroppedTakesThePrimaryGyroWithTheBiasItKeptForIt)
{
    on_board([](Lane &lane) {
        WorldLane w(lane, WorldLane::Options{});
        hover_armed(w);
        NavEKF3_core &core1 = lane.core(1);
        ASSERT_EQ(core1.activeGyroIndex(), 1);
        // IMU 1 sticks at its last sample and the inertial front end stops using it.
        const Vector3f kept_for_gyro0 = core1.storedGyroBias(0);
        const Vector3f own_bias = core1.stateVec(10);
        ASSERT_GT((kept_for_gyro0 - own_bias).length(), 1e-6f) << "the two gyros' biases differ";
        w.world->faults().imu_stuck[1] = true;
        lane.imus_in_use = 0x01;
        w.fly(1);
        EXPECT_EQ(core1.activeGyroIndex(), 0);
        EXPECT_LT((core1.stateVec(10) - kept_for_gyro0).length(), 0.01f * (kept_for_gyro0 - own_bias).length())
            << "the lane goes on from the bias it learned for gyro 0";
        // Turning on gyro 0, lane 1 keeps the attitude.
        w.pilot->targets.yaw_rad = radians(90.0f);
        float worst = 0.0f;
        w.fly(20 * SAMPLES_PER_S, [&] {
            Vector3f est, truth;
            core1.getEulerAngles(est);
            w.truth_attitude().to_euler(truth.x, truth.y, truth.z);
            worst = fmaxf(worst, degrees(fmaxf(fmaxf(fabsf(wrap_PI(est.x - truth.x)), fabsf(wrap_PI(est.y - truth.y))),
                                               fabsf(wrap_PI(est.z - truth.z)))));
        });
        printf("stuck IMU 1: lane 1 on gyro 0, worst attitude error %.2f deg\n", double(worst));
        EXPECT_EQ(core1.activeGyroIndex(), 0);
        EXPECT_LT(worst, 3.0f) << "on the stuck gyro the turn would not be seen at all";
    });
}

TEST(Ekf3LaneSwitch, TheVehiclesLaneCheckSwitchesOnceInFiveSeconds)
{
    on_board([](Lane &lane) {
        WorldLane w(lane, WorldLane::Options{});
        hover_armed(w);
        // Lane 0's innovations made worse than lane 1's for the check.
        auto worsen = [&] {
            NavEKF3_core::ControlState &c = lane.core(lane.ekf.getPrimaryCoreIndex()).control_state();
            c.velTestRatio = c.posTestRatio = c.hgtTestRatio = 0.95f;
        };
        worsen();
        lane.ekf.checkLaneSwitch();
        worsen();
        lane.ekf.checkLaneSwitch();
        EXPECT_EQ(count_text("2 EKF3 lane switch 1"), 1u);
        EXPECT_EQ(count_text("2 EKF3 lane switch 0"), 0u);
        EXPECT_EQ(lane.ekf.getPrimaryCoreIndex(), 1);
        w.fly(5 * SAMPLES_PER_S + 10);
        worsen();
        lane.ekf.checkLaneSwitch();
        EXPECT_EQ(count_text("2 EKF3 lane switch 0"), 1u) << "after 5 s the check may switch again";
    });
}

}  // namespace
