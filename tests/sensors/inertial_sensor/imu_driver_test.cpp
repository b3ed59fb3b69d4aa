// The IMU drivers on the host board against the board's chip models, which sample the
// world: detection, what the sensors measure, the Invensensev3 variants and their
// sampling rates, the faults each driver must survive, and the calibrations through the
// chips.
#include <gtest/gtest.h>

#include <string>

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "platform/mcu/host/spi_model.h"
#include "sim/board/board_sensors.h"
#include "tests/sensors/inertial_sensor/ins_rig.h"

namespace {

using namespace ins_test;
using sim::board::testing::in_fresh_process;
using sim::devices::Bmi270;
using sim::devices::Invensensev3;
using Variant = sim::devices::Invensensev3::Variant;

constexpr uint32_t BMI270_ID = 3670282;   // SPI1 device 1, type 0x38
constexpr uint32_t ICM42688_ID = 3408146;  // SPI2 device 1, type 0x34

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

Vector3f to_float(const sim::world::Vec3 &v)
{
    return Vector3f(float(v.x), float(v.y), float(v.z));
}

// The board's chips found and started by the front end at 400 Hz, without the start-up
// gyro calibration unless asked for; `before_init` runs after the parameters are set.
void start_front_end(const std::function<void()> &before_init = {}, bool gyro_calibration = false)
{
    if (!gyro_calibration) {
        set_param("INS_GYR_CAL", 0);
    }
    if (before_init) {
        before_init();
    }
    ins.init(400);
}

// Both IMUs healthy and their published rates (accelerations) those of the world's IMU
// within the noise left after the 20 Hz filters. The filters lag a changing signal: a
// turning vehicle is checked on its rates, a still one on its accelerations.
enum class Check { rates, accels, both };
void expect_follows_truth(Rig &rig, Check check, const char *what)
{
    sim::world::World &world = rig.world_now();
    ASSERT_EQ(ins.get_gyro_count(), 2) << what;
    for (uint8_t i = 0; i < 2; i++) {
        const sim::world::ImuSample truth = world.imu_truth(i);
        EXPECT_TRUE(ins.get_gyro_health(i) && ins.get_accel_health(i)) << what << " imu " << int(i);
        if (check != Check::accels) {
            EXPECT_LT((ins.get_gyro(i) - to_float(truth.gyro)).length(), 0.005f) << what << " imu " << int(i);
        }
        if (check != Check::rates) {
            EXPECT_LT((ins.get_accel(i) - to_float(truth.accel)).length(), 0.06f) << what << " imu " << int(i);
        }
    }
}

TEST(ImuDrivers, TheBoardsTwoImusMeasureTheWorldAtRestAndTurning)
{
    EXPECT_TRUE(in_fresh_process([] {
        Rig rig(quiet_world(), false, Chips::board);
        rig.on_setup = [] { start_front_end(); };
        ASSERT_TRUE(rig.run_for(2 * SECOND));
        EXPECT_TRUE(contains(rig.console(), "BMI270 initialized after 0 retries\n")) << rig.console();
        EXPECT_EQ(get_param("INS_GYR_ID"), float(BMI270_ID));
        EXPECT_EQ(get_param("INS_ACC_ID"), float(BMI270_ID));
        EXPECT_EQ(get_param("INS_GYR2_ID"), float(ICM42688_ID));
        EXPECT_EQ(get_param("INS_ACC2_ID"), float(ICM42688_ID));
        // The first estimate counts the samples queued before the first read.
        EXPECT_NEAR(ins.get_gyro_rate_hz(0), 1600.0f, 16.0f);
        EXPECT_NEAR(ins.get_gyro_rate_hz(1), 1000.0f, 10.0f);
        expect_follows_truth(rig, Check::both, "at rest");

        const sim::world::Quat tilted = sim::world::Quat::from_euler(0.4, -0.7, 1.0);
        rig.world_now().hold(tilted);
        ASSERT_TRUE(rig.run_for(SECOND / 2));
        expect_follows_truth(rig, Check::both, "tilted");
        rig.world_now().hold(tilted, {0.6, -0.4, 1.5});
        ASSERT_TRUE(rig.run_for(SECOND / 2));
        expect_follows_truth(rig, Check::rates, "turning");
        EXPECT_TRUE(rig.texts().empty());
    }));
}

}  // namespace
