// The yaw estimator fed by the world alone (no board): the IMU's samples summed over a
// 12 ms filter step and the GPS velocity at 5 Hz, with the world's default sensor
// errors, while the truth pilot flies legs and turns above 3 m/s.
#include <gtest/gtest.h>

#include <math.h>

#include <deque>

#include "core/math/math_util.h"
#include "estimation/ekf3/ekfgsf_yaw.h"
#include "sim/world/world.h"
#include "tests/estimation/support/truth_pilot.h"

namespace {

using sim::world::Vec3;

// The IMU steps are held back by the GPS's latency, as a filter core runs on its delayed
// sample, so that each velocity meets the IMU step of the instant it describes.
struct Flight {
    struct ImuStep {
        uint64_t end_us;
        Vector3f del_ang;
        Vector3f del_vel;
        float dt;
    };

    sim::world::World world;
    truth_pilot::TruthPilot pilot{world};
    EKFGSF_yaw gsf;
    ImuStep summing{};
    std::deque<ImuStep> imu_steps;
    std::deque<sim::world::GpsFix> fixes;
    uint32_t steps = 0;

    // Flies `seconds`, with `targets` set before each pilot step.
    template <typename Targets>
    void fly(double seconds, Targets targets)
    {
        const uint64_t end = world.time_us() + uint64_t(seconds * 1e6);
        while (world.time_us() < end) {
            if (steps % 4 == 0) {
                targets();
                pilot.step();
            }
            world.step();
            steps++;
            sample_imu();
            if (steps % 200 == 0) {
                fixes.push_back(world.gps(world.time_us()));
            }
            run_estimator();
        }
    }

    void sample_imu()
    {
        const float dt = world.step_us() * 1e-6f;
        const sim::world::ImuSample imu = world.imu(0, world.time_us());
        summing.del_ang += Vector3f(float(imu.gyro.x), float(imu.gyro.y), float(imu.gyro.z)) * dt;
        summing.del_vel += Vector3f(float(imu.accel.x), float(imu.accel.y), float(imu.accel.z)) * dt;
        summing.dt += dt;
        if (steps % 12 == 0) {
            summing.end_us = world.time_us();
            imu_steps.push_back(summing);
            summing = ImuStep{};
        }
    }

    void run_estimator()
    {
        const uint64_t latency_us = uint64_t(world.options().gps.latency_s * 1e6);
        while (!imu_steps.empty() && imu_steps.front().end_us + latency_us <= world.time_us()) {
            const ImuStep &step = imu_steps.front();
            gsf.update(step.del_ang, step.del_vel, step.dt, step.dt, true, 0.0f);
            while (!fixes.empty() && fixes.front().measured_us <= step.end_us) {
                const sim::world::GpsFix &fix = fixes.front();
                gsf.fuseVelData(Vector2f(float(fix.velocity_ned.x), float(fix.velocity_ned.y)),
                                float(fix.speed_accuracy_mps));
                fixes.pop_front();
            }
            imu_steps.pop_front();
        }
    }

    float yaw_error_deg(float yaw) const { return fabsf(degrees(wrap_PI(yaw - float(world.state().attitude.yaw())))); }
};

// The attitude models correct their tilt towards the measured specific force, which on a
// multirotor stays near the thrust axis while it accelerates: each turn leaves them
// leaning a little too level and the yaw a few degrees behind the turn. Turns one way
// only add these up (about 4 deg a 90 deg turn); a staircase of legs turning right and
// left in turn, as a survey or a route flies, keeps the heading within a degree or two.
TEST(EKFGSFYawFlight, FindsTheHeadingFromGpsVelocityInTurns)
{
    Flight f;
    f.pilot.targets.height_m = 10.0;
    f.fly(8.0, [] {});
    ASSERT_FALSE(f.world.crash().crashed());

    // 20 s of legs at 5 m/s, the course turning 90 deg right and left in turn every 5 s,
    // the nose following it.
    const uint64_t turn_start = f.world.time_us();
    float worst_last_leg = 0.0f;
    f.fly(20.0, [&] {
        const double t = (f.world.time_us() - turn_start) * 1e-6;
        const double course = (int(t / 5.0) % 2) * M_PI / 2;
        f.pilot.targets.north_mps = 5.0 * cos(course);
        f.pilot.targets.east_mps = 5.0 * sin(course);
        f.pilot.targets.yaw_rad = float(course);
        float yaw, var;
        if (t > 17.0 && f.gsf.getYawData(yaw, var)) {
            worst_last_leg = fmaxf(worst_last_leg, f.yaw_error_deg(yaw));
        }
    });
    ASSERT_FALSE(f.world.crash().crashed());
    const double speed = hypot(f.world.state().velocity_ned.x, f.world.state().velocity_ned.y);
    EXPECT_GT(speed, 3.0);

    float yaw = 0, var = 0;
    uint8_t clips = 0;
    ASSERT_TRUE(f.gsf.getYawData(yaw, var, &clips));
    EXPECT_LT(f.yaw_error_deg(yaw), 5.0f);
    EXPECT_LT(worst_last_leg, 5.0f);
    EXPECT_LT(var, 0.06853893f);
}

}  // namespace
