// The yaw estimator's steps on hand-made IMU and GPS samples and its records' layouts.
#include <gtest/gtest.h>

#include <math.h>

#include "core/logger/log_structure.h"
#include "core/math/math_util.h"
#include "estimation/ekf3/ekfgsf_log_structure.h"
#include "estimation/ekf3/ekfgsf_yaw.h"

// Reads and sets the estimator's models.
struct EKFGSFYawProbe {
    EKFGSF_yaw &gsf;
    const Matrix3f &R(int i) const { return gsf._ahrs[i].R; }
    Vector3f &bias(int i) { return gsf._ahrs[i].gyro_bias; }
    float &X(int i, int s) { return gsf._ekf[i].X[s]; }
    float &P(int i, int r, int c) { return gsf._ekf[i].P[r][c]; }
    float weight(int i) const { return gsf._weights[i]; }
    bool aligned() const { return gsf._tilt_aligned; }
    bool running() const { return gsf._vel_fuse_running; }
    const Vector3f &filtered_accel() const { return gsf._ahrs_accel; }
    bool correct(int i, const Vector2f &v, float var) { return gsf.correct(uint8_t(i), v, var); }
};

namespace {

constexpr float DT = 0.0025f;

// One IMU step of a vehicle at rest whose specific force in body axes is `accel_g` g
// times `direction`, turning at `rate`.
void imu_step(EKFGSF_yaw &gsf, const Vector3f &direction, float accel_g, const Vector3f &rate = Vector3f(),
              bool run = true)
{
    gsf.update(rate * DT, direction.normalized() * (accel_g * GRAVITY_MSS * DT), DT, DT, run, 0.0f);
}

const Vector3f LEVEL(0, 0, -1);

// Aligned and running with velocity fusion started at 1 m/s north.
void start(EKFGSF_yaw &gsf, float accuracy = 0.2f)
{
    imu_step(gsf, LEVEL, 1.0f);
    imu_step(gsf, LEVEL, 1.0f);
    gsf.fuseVelData(Vector2f(1, 0), accuracy);
}

TEST(EKFGSFYaw, TiltAlignsOnlyNearOneG)
{
    struct Case {
        float g;
        bool aligns;
    } cases[] = {{0.85f, false}, {1.15f, false}, {0.95f, true}, {1.0f, true}};
    for (const Case &c : cases) {
        EKFGSF_yaw gsf;
        EKFGSFYawProbe probe{gsf};
        imu_step(gsf, LEVEL, c.g);
        EXPECT_EQ(probe.aligned(), c.aligns) << c.g;
        // The accelerometer filter runs in every case: alpha 0.005.
        if (!c.aligns) {
            EXPECT_NEAR(probe.filtered_accel().z, -c.g * GRAVITY_MSS * 0.005f, 1e-4f) << c.g;
            EXPECT_TRUE(probe.R(0).a.is_zero());
        }
    }

    // Pitched up 20 degrees and rolled 10: all five models take the same attitude, the
    // body x axis projected on the horizontal as north.
    EKFGSF_yaw gsf;
    EKFGSFYawProbe probe{gsf};
    Matrix3f truth;
    truth.from_euler(radians(10), radians(20), 0);
    imu_step(gsf, truth.mul_transpose(Vector3f(0, 0, -1)), 1.0f);
    ASSERT_TRUE(probe.aligned());
    for (int i = 0; i < 5; i++) {
        float roll, pitch, yaw;
        probe.R(i).to_euler(&roll, &pitch, &yaw);
        EXPECT_NEAR(degrees(roll), 10, 1e-3f);
        EXPECT_NEAR(degrees(pitch), 20, 1e-3f);
        EXPECT_NEAR(yaw, 0, 1e-5f);
    }
    float yaw = 7, var = 7;
    EXPECT_FALSE(gsf.getYawData(yaw, var));
    EXPECT_EQ(yaw, 7);
}

TEST(EKFGSFYaw, FirstVelocityOnlyInitialisesTheBank)
{
    EKFGSF_yaw gsf;
    EKFGSFYawProbe probe{gsf};
    imu_step(gsf, LEVEL, 1.0f);
    // Without the run flag a velocity is ignored.
    imu_step(gsf, LEVEL, 1.0f, Vector3f(), false);
    gsf.fuseVelData(Vector2f(3, -2), 0.2f);
    EXPECT_FALSE(probe.running());

    imu_step(gsf, LEVEL, 1.0f);
    gsf.fuseVelData(Vector2f(3, -2), 0.2f);
    ASSERT_TRUE(probe.running());
    const float yaws[] = {-144, -72, 0, 72, 144};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(probe.X(i, 0), 3);
        EXPECT_EQ(probe.X(i, 1), -2);
        EXPECT_NEAR(degrees(probe.X(i, 2)), yaws[i], 1e-4f);
        // An accuracy of 0.2 m/s is floored at 0.5: variance 0.25.
        EXPECT_FLOAT_EQ(probe.P(i, 0, 0), 0.25f);
        EXPECT_FLOAT_EQ(probe.P(i, 1, 1), 0.25f);
        EXPECT_FLOAT_EQ(probe.P(i, 2, 2), 0.3947842f);
        EXPECT_FLOAT_EQ(probe.weight(i), 0.2f);
        // Each attitude model takes its hypothesis' heading and keeps its tilt.
        float roll, pitch, yaw;
        probe.R(i).to_euler(&roll, &pitch, &yaw);
        EXPECT_NEAR(degrees(yaw), yaws[i], 1e-3f);
    }
    float yaw, var;
    uint8_t clips = 9;
    ASSERT_TRUE(gsf.getYawData(yaw, var, &clips));
    EXPECT_FLOAT_EQ(var, 0.3947842f);
    EXPECT_EQ(clips, 0);
    float innov_len = -1;
    EXPECT_TRUE(gsf.getVelInnovLength(innov_len));
    EXPECT_EQ(innov_len, 0);
}

TEST(EKFGSFYaw, ClearRunFlagEndsFusionAndTheNextStartIsAfresh)
{
    EKFGSF_yaw gsf;
    EKFGSFYawProbe probe{gsf};
    start(gsf);
    // One model predicts another velocity: the weights move.
    probe.X(0, 0) = 4.0f;
    for (int n = 0; n < 5; n++) {
        imu_step(gsf, LEVEL, 1.0f, Vector3f(0, 0, 0.1f));
        gsf.fuseVelData(Vector2f(1.5f, 0.3f), 0.3f);
    }
    EXPECT_NE(probe.weight(0), 0.2f);
    imu_step(gsf, LEVEL, 1.0f, Vector3f(), false);
    EXPECT_FALSE(probe.running());
    float yaw, var;
    EXPECT_FALSE(gsf.getYawData(yaw, var));
    float len;
    EXPECT_FALSE(gsf.getVelInnovLength(len));

    imu_step(gsf, LEVEL, 1.0f);
    gsf.fuseVelData(Vector2f(1, 0), 0.3f);
    ASSERT_TRUE(probe.running());
    for (int i = 0; i < 5; i++) {
        EXPECT_FLOAT_EQ(probe.weight(i), 0.2f);
    }
}

TEST(EKFGSFYaw, TiltGainFollowsTheAccelerationLength)
{
    struct Case {
        float ratio;
        float tas;
        float gain;
    } cases[] = {
        {1.0f, 0, 0.2f},  {1.25f, 0, 0.05f},  {1.5f, 0, 0.0f}, {1.45f, 0, 0.002f}, {2.0f, 0, 0.0f},
        {0.75f, 0, 0.05f}, {0.5f, 0, 0.0f},   {0.3f, 0, 0.0f},  {1.5f, 20, 0.05f}, {3.0f, 20, 0.2f},
    };
    for (const Case &c : cases) {
        EXPECT_NEAR(EKFGSF_yaw::tilt_gain_for(c.ratio, c.tas), c.gain, 1e-6f) << c.ratio << " g, " << c.tas;
    }
}

TEST(EKFGSFYaw, LargeInnovationsApplyALimitedStateCorrection)
{
    // Two models alike but for the measurement; the NIS of 100 gets half the correction.
    EKFGSF_yaw gsf;
    EKFGSFYawProbe probe{gsf};
    start(gsf, 0.5f);
    // P velocity 0.25, R 0.25: S = 0.5 I; innovation of 5 m/s north gives NIS 50, of
    // 5 * sqrt(2) m/s gives 100.
    const float big = 5.0f * sqrtf(2.0f);
    const float x0 = probe.X(1, 0);
    ASSERT_TRUE(probe.correct(1, Vector2f(x0 - big, 0), 0.25f));
    // The full gain on north velocity is 0.5: half of it gives a quarter of the innovation.
    EXPECT_NEAR(probe.X(1, 0) - x0, -0.25f * big, 1e-4f);
    // The covariance update is not scaled.
    EXPECT_NEAR(probe.P(1, 0, 0), 0.125f, 1e-6f);

    const float x2 = probe.X(2, 0);
    ASSERT_TRUE(probe.correct(2, Vector2f(x2 - 1.0f, 0), 0.25f));
    EXPECT_NEAR(probe.X(2, 0) - x2, -0.5f, 1e-5f);

    // A singular innovation covariance skips the correction and the weight update.
    for (int i = 0; i < 5; i++) {
        probe.P(0, 0, 0) = 1e-7f;
    }
    const float w0 = probe.weight(3);
    const float before = probe.X(0, 0);
    EXPECT_FALSE(probe.correct(0, Vector2f(0, 0), 1e-7f));
    EXPECT_EQ(probe.X(0, 0), before);
    EXPECT_EQ(probe.weight(3), w0);
}

TEST(EKFGSFYaw, GyroBiasLearnsOnlyWhileTurningSlowly)
{
    // Tilted 5 degrees against what the models believe: the correction moves the bias
    // while the body turns below 0.175 rad/s, and not above.
    struct Case {
        float rate;
        bool learns;
    } cases[] = {{0.0f, true}, {0.17f, true}, {0.18f, false}, {1.0f, false}};
    for (const Case &c : cases) {
        EKFGSF_yaw gsf;
        EKFGSFYawProbe probe{gsf};
        imu_step(gsf, LEVEL, 1.0f);
        Matrix3f tilt;
        tilt.from_euler(radians(5), 0, 0);
        const Vector3f tilted = tilt.mul_transpose(LEVEL);
        for (int n = 0; n < 50; n++) {
            imu_step(gsf, tilted, 1.0f, Vector3f(0, 0, c.rate));
        }
        EXPECT_EQ(!probe.bias(0).is_zero(), c.learns) << c.rate;
    }

    // A NaN bias becomes zero; a large one is limited to 5 deg/s.
    EKFGSF_yaw gsf;
    EKFGSFYawProbe probe{gsf};
    imu_step(gsf, LEVEL, 1.0f);
    gsf.setGyroBias(Vector3f(NAN, 0, 0));
    imu_step(gsf, LEVEL, 1.0f);
    EXPECT_TRUE(probe.bias(0).is_zero());
    gsf.setGyroBias(Vector3f(1, -1, 0));
    EXPECT_EQ(probe.bias(4).x, 1);
    imu_step(gsf, LEVEL, 1.0f);
    EXPECT_FLOAT_EQ(probe.bias(4).x, 0.08726646f);
    EXPECT_FLOAT_EQ(probe.bias(4).y, -0.08726646f);
}

TEST(EKFGSFYaw, AllWeightsClippedRestartsTheBank)
{
    EKFGSF_yaw gsf;
    EKFGSFYawProbe probe{gsf};
    start(gsf, 0.5f);
    // A velocity 500 m/s off makes every model's density vanish.
    imu_step(gsf, LEVEL, 1.0f);
    gsf.fuseVelData(Vector2f(500, 500), 0.5f);
    EXPECT_FALSE(probe.running());
    float yaw, var;
    EXPECT_FALSE(gsf.getYawData(yaw, var));
    imu_step(gsf, LEVEL, 1.0f);
    gsf.fuseVelData(Vector2f(1, 0), 0.5f);
    EXPECT_TRUE(probe.running());
}

TEST(EKFGSFYaw, RecordLayouts)
{
    EXPECT_EQ(log_format_record_length("QBffffffffffff"), int16_t(sizeof(log_XKY0)));
    EXPECT_EQ(log_format_record_length("QBffffffffff"), int16_t(sizeof(log_XKY1)));
    const LogStructure rows[] = {LOG_STRUCTURE_EKFGSF};
    EXPECT_EQ(rows[0].msg_len, 60);
    EXPECT_STREQ(rows[0].units, "s#hdhhhhh-----");
    EXPECT_STREQ(rows[0].labels, "TimeUS,C,YC,YCS,Y0,Y1,Y2,Y3,Y4,W0,W1,W2,W3,W4");
    EXPECT_EQ(rows[1].msg_len, 52);
    EXPECT_STREQ(rows[1].units, "s#nnnnnnnnnn");
    for (const LogStructure &row : rows) {
        EXPECT_EQ(strlen(row.units), strlen(row.format)) << row.name;
        EXPECT_EQ(strlen(row.multipliers), strlen(row.format)) << row.name;
    }
}

}  // namespace
