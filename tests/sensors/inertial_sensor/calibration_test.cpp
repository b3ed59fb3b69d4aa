// The start-up gyro calibration, the one-position accelerometer calibration and the level
// trim against the world's sensor errors.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "io/notify/notify.h"
#include "tests/sensors/inertial_sensor/ins_rig.h"

namespace {

using namespace ins_test;
using sim::board::testing::in_fresh_process;
using sim::world::Quat;
using sim::world::Vec3;

// Runs the calibration on a still board and checks the outcome four ways: the offsets in memory,
// the rates left after correction, the flags shown to the user, and the values written to storage.
TEST(InsGyroCalibration, StartUpCalibrationMeasuresTheBiases)
{
    EXPECT_TRUE(in_fresh_process([] {
        Rig rig(biased_world());
        // Static because the setup lambda captures nothing, while the checks after the run still
        // need the two IMU pointers.
        static TwoImus imus;
        rig.on_setup = [] { imus = start_two_imus(); };
        ASSERT_TRUE(rig.run_for(3 * SECOND));
        // Two passes: the first one is compared with the second.
        EXPECT_TRUE(contains(rig.console(), "Init Gyro**\n")) << rig.console();
        // With start-up calibration as the cause, the flag must have been up for a good part of
        // the samples; the strict upper bound on the next line shows that it dropped again before
        // the run ended.
        EXPECT_GT(imus.imu[0]->samples_while_initialising(), 500u) << "shown while it ran";
        EXPECT_LT(imus.imu[0]->samples_while_initialising(), imus.imu[0]->samples());
        EXPECT_FALSE(NV_Notify::flags.sensors_initialising);
        EXPECT_TRUE(NV_Notify::flags.gyro_init_done);
        EXPECT_TRUE(ins.gyro_calibrated_ok_all());
        // The tolerance is 5e-4 rad/s, about 0.03 degrees per second, well inside the 0.1 dps
        // limit at which a gyro counts as converged.
        expect_near(ins.get_gyro_offsets(0), GYRO_BIAS[0], 5e-4f, "offsets 0");
        expect_near(ins.get_gyro_offsets(1), GYRO_BIAS[1], 5e-4f, "offsets 1");
        // The board stands still, so a corrected rate is just noise plus the small error left in
        // the offset.
        EXPECT_LT(ins.get_gyro(0).length(), 1e-3f);
        EXPECT_LT(ins.get_gyro(1).length(), 1e-3f);
        // Memory and storage are checked separately, because offsets that were not saved would be
        // gone after a reboot.
        ASSERT_TRUE(rig.in_main([] {
            Vector3f stored;
            ASSERT_TRUE(stored_vector("INS_GYROFFS", stored));
            expect_near(stored, GYRO_BIAS[0], 5e-4f, "stored 0");
            ASSERT_TRUE(stored_vector("INS_GYR2OFFS", stored));
            expect_near(stored, GYRO_BIAS[1], 5e-4f, "stored 1");
            float id;
            EXPECT_TRUE(stored_param("INS_GYR_ID", id));
            // The id is 0x38 * 65536 + 266, with the device type in the upper byte. It lies below
            // 2^24, so a float holds it exactly and an equality check is sound.
            EXPECT_EQ(id, 3670282.0f);
        }));
    }));
}

// The board warms quickly and gyro 0's bias follows its temperature: it never settles,
// keeps the best average it found and is reported uncalibrated; gyro 1 converges.
TEST(InsGyroCalibration, ADriftingGyroDoesNotConverge)
{
    EXPECT_TRUE(in_fresh_process([] {
        sim::world::WorldOptions options = biased_world();
        // Just the x axis of gyro 0 follows temperature; gyro 1 keeps a constant bias and acts as
        // the control within the same run.
        options.imus[0].gyro_bias_per_k = {0.01, 0.0, 0.0};
        // A rise of 200 K over 120 s is about 1.7 K/s, or 0.017 rad/s of bias per second. Passes
        // 250 ms apart then differ by about 0.004 rad/s, which is 0.24 dps and above the 0.1 dps
        // limit.
        options.board_warmup_k = 200.0;
        options.board_warmup_time_s = 120.0;
        Rig rig(options);
        rig.on_setup = [] { start_two_imus(); };
        // The 121 passes of 250 ms take about 30 s, so 45 s leaves time for the calibration to
        // give up and for start-up to finish.
        ASSERT_TRUE(rig.run_for(45 * SECOND));
        const std::string console = rig.console();
        EXPECT_TRUE(contains(console, "Init Gyro" + std::string(121, '*') + "\n")) << console;
        const size_t at = console.find("gyro[0] did not converge: diff=");
        ASSERT_NE(at, std::string::npos) << console;
        // The measured difference is not fixed, so the text before and after it is matched, and
        // the search for the end starts at the gyro 0 message.
        EXPECT_TRUE(contains(console.substr(at), " dps (expected < 0.100000)\n"));
        EXPECT_FALSE(contains(console, "gyro[1]"));
        EXPECT_FALSE(ins.gyro_calibrated_ok_all());
        // A change of 0.01 rad/s is what 1 K of warming causes, so the average that was kept
        // belongs to a board already away from its base bias.
        EXPECT_GT(std::fabs(ins.get_gyro_offsets(0).x - float(GYRO_BIAS[0].x)), 0.01f) << "the bias moved on";
        expect_near(ins.get_gyro_offsets(1), GYRO_BIAS[1], 5e-4f, "offsets 1");
        // The flag says that the calibration has ended, not that it succeeded: it is set here
        // although gyro 0 failed.
        EXPECT_TRUE(NV_Notify::flags.gyro_init_done);
    }));
}

// The vehicle is knocked 3 degrees nose-up over 150 ms during the second pass (each pass takes 250 ms): that pass
// is discarded and the third settles against the first.
TEST(InsGyroCalibration, APassWithABumpIsDiscarded)
{
    EXPECT_TRUE(in_fresh_process([] {
        Rig rig(biased_world());
        static uint64_t first_sample_us = 0;
        // Wraps the world's reading for one IMU and adds the knock to it. Both wrappers share
        // first_sample_us, so the two IMUs feel the same movement at the same time.
        static const auto bumped = [](int index) {
            const ImuSource world = world_imu(index);
            return [world](uint64_t now_us, ImuReading &reading) {
                world(now_us, reading);
                // Zero means that no sample has been taken yet; the first IMU to be read sets the
                // time origin for both.
                if (first_sample_us == 0) {
                    first_sample_us = now_us;
                }
                // The second pass covers roughly 0.25 to 0.5 s, so a knock from 0.3 to 0.45 s
                // falls inside it. If the pass length changes, these times must move too, or the
                // knock spoils a different number of passes.
                constexpr double start_s = 0.3;
                constexpr double length_s = 0.15;
                constexpr double tilt_rad = 3.0 * sim::world::kPi / 180.0;
                const double t = (now_us - first_sample_us) * 1e-6 - start_s;
                // The tilt rises linearly and then stays: 0 before the start, 1.5 degrees after 75
                // ms, and 3 degrees from 150 ms on.
                const double tilt = t <= 0 ? 0.0 : (t >= length_s ? tilt_rad : tilt_rad * t / length_s);
                if (t > 0 && t < length_s) {
                    // 3 degrees in 0.15 s is 20 degrees per second, about 0.35 rad/s, which
                    // matches the slope of the tilt so that gyro and accelerometer tell the same
                    // story.
                    reading.gyro.y += float(tilt_rad / length_s);
                }
                // Turns the measured acceleration into the tilted body frame. Its length does not
                // change, but part of gravity moves to the x axis and remains there after the
                // knock.
                const Vec3 a = Quat::from_euler(0, tilt, 0).rotate_inverse(
                    Vec3{reading.accel.x, reading.accel.y, reading.accel.z});
                reading.accel = to_float(a);
                return true;
            };
        };
        rig.on_setup = [] {
            TestImu::add(ins, TestImuConfig{}, bumped(0));
            TestImuConfig second;
            second.device = "icm42688";
            second.devtype = 0x34;
            TestImu::add(ins, second, bumped(1));
            // The backends must be added before this call, since initialising without one is a
            // configuration error.
            ins.init(400);
        };
        ASSERT_TRUE(rig.run_for(3 * SECOND));
        // One star is printed per pass: the first, the discarded second and the third that agrees
        // with the first.
        EXPECT_TRUE(contains(rig.console(), "Init Gyro***\n")) << rig.console();
        EXPECT_TRUE(ins.gyro_calibrated_ok_all());
        expect_near(ins.get_gyro_offsets(0), GYRO_BIAS[0], 5e-4f, "offsets 0");
        expect_near(ins.get_gyro_offsets(1), GYRO_BIAS[1], 5e-4f, "offsets 1");
    }));
}

TEST(InsGyroCalibration, NoStartUpCalibration)
{
    struct Case {
        const char *name;
        float gyr_cal;
        bool watchdog_reset;
    };
    // The second case leaves INS_GYR_CAL at 1, so the watchdog reset alone must be what skips the
    // calibration.
    for (const Case &c : {Case{"INS_GYR_CAL 0", 0, false}, Case{"after a watchdog reset", 1, true}}) {
        EXPECT_TRUE(in_fresh_process([&] {
            Rig rig(biased_world(), c.watchdog_reset);
            static float gyr_cal;
            gyr_cal = c.gyr_cal;
            rig.on_setup = [] { start_two_imus([] { set_param("INS_GYR_CAL", gyr_cal); }); };
            ASSERT_TRUE(rig.run_for(2 * SECOND));
            EXPECT_FALSE(contains(rig.console(), "Init Gyro"));
            EXPECT_FALSE(NV_Notify::flags.gyro_init_done);
            EXPECT_TRUE(ins.get_gyro_offsets(0).is_zero());
            // With zero offsets the bias shows up in the rate. This is a single reading and not a
            // long average, hence a tolerance four times wider than for the offsets.
            expect_near(ins.get_gyro(0), GYRO_BIAS[0], 2e-3f, "uncorrected rate");
        })) << c.name;
    }
}

TEST(InsAccelCalibration, SimpleCalibrationMeasuresTheBiases)
{
    EXPECT_TRUE(in_fresh_process([] {
        Rig rig(biased_world());
        static TwoImus imus;
        rig.on_setup = [] {
            imus = start_two_imus([] { set_param("INS_GYR_CAL", 0); });
            // Starts with a trim that is not zero, so that the check for a cleared trim below can
            // fail.
            links.trim_rad = Vector3f(0.01f, 0.02f, 0.0f);
        };
        ASSERT_TRUE(rig.run_for(6 * SECOND));
        static MAV_RESULT result;
        static MAV_RESULT again;
        static MAV_RESULT trim;
        ASSERT_TRUE(rig.in_main(
            [] {
                result = ins.simple_accel_cal();
                // Called straight after the first calibration, so it falls within the 5 s hold;
                // the trim request after it is refused by the same hold.
                again = ins.simple_accel_cal();
                trim = ins.calibrate_trim();
            },
            20 * SECOND));
        EXPECT_EQ(result, MAV_RESULT_ACCEPTED);
        EXPECT_EQ(again, MAV_RESULT_TEMPORARILY_REJECTED) << "within 5 s";
        EXPECT_EQ(trim, MAV_RESULT_TEMPORARILY_REJECTED) << "within 5 s";
        EXPECT_TRUE(contains(rig.console(), "\nPASSED\n"));
        // Start-up calibration is switched off here, so samples counted with the flag up come from
        // the calls above.
        EXPECT_GT(imus.imu[0]->samples_while_initialising(), 500u) << "shown while it ran";
        EXPECT_FALSE(NV_Notify::flags.sensors_initialising);
        // Exactly one reset: the accepted calibration causes it and the two refused calls add
        // none.
        EXPECT_EQ(links.estimator_resets, 1u);
        EXPECT_TRUE(links.trim_rad.is_zero());
        expect_near(ins.get_accel_offsets(0), ACCEL_BIAS[0], 0.02f, "offsets 0");
        expect_near(ins.get_accel_offsets(1), ACCEL_BIAS[1], 0.02f, "offsets 1");
        EXPECT_TRUE(ins.accel_calibrated_ok_all());
        // On a level, resting vehicle the z axis points down, so the corrected accelerometer reads
        // minus one g there.
        expect_near(ins.get_accel(0), Vec3{0, 0, -GRAVITY_MSS}, 0.03f, "corrected reading");
        ASSERT_TRUE(rig.in_main([] {
            Vector3f stored;
            ASSERT_TRUE(stored_vector("INS_ACCOFFS", stored));
            expect_near(stored, ACCEL_BIAS[0], 0.02f, "stored offsets 0");
            ASSERT_TRUE(stored_vector("INS_ACC2OFFS", stored));
            expect_near(stored, ACCEL_BIAS[1], 0.02f, "stored offsets 1");
            // One position cannot measure scale, so the factors are stored as exactly 1 beside the
            // new offsets.
            ASSERT_TRUE(stored_vector("INS_ACCSCAL", stored));
            EXPECT_EQ(stored, Vector3f(1, 1, 1));
            float id;
            EXPECT_TRUE(stored_param("INS_ACC2_ID", id));
            EXPECT_EQ(id, 3408146.0f);
        }));
    }));
}

// IMU 0 mounted tilted in roll on a level vehicle.
TEST(InsAccelCalibration, LevelTrim)
{
    struct Case {
        double roll_deg;
        MAV_RESULT result;
        const char *text;
        float trim_roll;
    };
    // The expected trim is in radians: 5 degrees is 5 * pi / 180 = 0.0873. For 12 degrees the
    // limit of 10 is exceeded and the trim must stay at 0.
    const Case cases[] = {
        {5, MAV_RESULT_ACCEPTED, "6 Trim OK: roll=5.00 pitch=0.00 yaw=0.00", 0.0873f},
        {12, MAV_RESULT_FAILED, "6 trim over maximum of 10 degrees", 0.0f},
    };
    for (const Case &c : cases) {
        EXPECT_TRUE(in_fresh_process([&] {
            sim::world::WorldOptions options = quiet_world();
            // Noise would disturb the second decimal of the angles, and the message is compared as
            // a whole string.
            options.imus[0].accel_noise = 0.0;
            Rig rig(options);
            static double roll_rad;
            roll_rad = c.roll_deg * sim::world::kPi / 180.0;
            rig.on_setup = [] {
                set_param("INS_GYR_CAL", 0);
                // Just the IMU is rotated while the vehicle stays level, which is the mounting
                // error that a trim has to remove.
                TestImu::add(ins, TestImuConfig{}, world_imu(0, Quat::from_euler(roll_rad, 0, 0)));
                ins.init(400);
            };
            ASSERT_TRUE(rig.run_for(6 * SECOND));
            static MAV_RESULT result;
            ASSERT_TRUE(rig.in_main([] { result = ins.calibrate_trim(); }, 10 * SECOND));
            EXPECT_EQ(result, c.result);
            // Calling back() on an empty vector is undefined, so this has to stop the case first.
            ASSERT_FALSE(rig.texts().empty());
            EXPECT_EQ(rig.texts().back(), c.text);
            EXPECT_NEAR(links.trim_rad.x, c.trim_roll, 1e-3f);
            EXPECT_NEAR(links.trim_rad.y, 0.0f, 1e-3f);
            // Holds for the refused trim as well: the gyros are calibrated before the angle is
            // judged.
            EXPECT_EQ(links.gyro_drift_resets, 1u) << "the gyros were calibrated first";
        })) << c.roll_deg << " degrees";
    }
}

}  // namespace
