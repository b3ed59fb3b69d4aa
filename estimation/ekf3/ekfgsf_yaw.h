#pragma once

// Heading from IMU data and GPS horizontal velocity alone, without a compass: a bank of
// five yaw hypotheses, each a complementary-filter attitude model with its own gyro bias
// coupled to a three-state Kalman filter (north velocity, east velocity, yaw). GPS
// velocity corrects every model, the likelihood of each model's innovation re-weights
// the bank, and the weighted circular mean of the five yaws is the estimate.

#include <stdint.h>

#include "core/math/matrix3.h"
#include "core/math/vector2.h"
#include "core/math/vector3.h"

class EKFGSF_yaw {
public:
    static constexpr uint8_t N_MODELS = 5;

    EKFGSF_yaw();

    // One IMU step: delta angle (rad) and delta velocity (m/s) in body axes with their
    // intervals (s); `run` asks for velocity fusion; `tas` is the true airspeed, 0 when
    // none.
    void update(const Vector3f &del_ang, const Vector3f &del_vel, float del_ang_dt, float del_vel_dt, bool run,
                float tas);
    // One GPS horizontal velocity (north, east, m/s) with its one-sigma accuracy.
    void fuseVelData(const Vector2f &vel, float vel_acc);

    // false (outputs untouched) while velocity fusion has not started.
    bool getYawData(float &yaw, float &yaw_variance, uint8_t *clip_count = nullptr) const;
    bool getVelInnovLength(float &vel_innov_len) const;

    void setGyroBias(const Vector3f &gyro_bias);

    // The XKY0 and XKY1 records, only while velocity fusion runs.
    void Log_Write(uint64_t time_us, uint8_t id0, uint8_t id1, uint8_t core_index) const;

    // The tilt-correction gain for a filtered acceleration of `accel_ratio` g.
    static float tilt_gain_for(float accel_ratio, float tas);

private:
    friend struct EKFGSFYawProbe;  // tests read and set the models

    struct AhrsModel {
        Matrix3f R;  // body to NED
        Vector3f gyro_bias;
    };
    struct EkfModel {
        float X[3];  // north velocity, east velocity, yaw
        float P[3][3];
        float S[2][2];
        float innov[2];  // predicted minus measured
    };

    void alignTilt();
    void alignYaw();
    void resetEKFGSF();
    void predictAHRS(uint8_t i);
    void predict(uint8_t i);
    bool correct(uint8_t i, const Vector2f &vel, float obs_variance);
    float gaussianDensity(uint8_t i) const;
    void forceSymmetry(uint8_t i);
    static Matrix3f updateRotMat(const Matrix3f &R, const Vector3f &g);
    void update_weights();
    void update_composite();
    static float model_yaw(const Matrix3f &R);
    static bool use_321(const Matrix3f &R);

    // Tuning constants.
    const float _yaw_rate_noise;
    const float _accel_noise;
    const float _tilt_gain;
    const float _gyro_bias_gain;
    const float _accel_filter_ratio;

    Vector3f _del_ang;
    Vector3f _del_vel;
    float _del_ang_dt = 0.0f;
    float _del_vel_dt = 0.0f;
    float _true_airspeed = 0.0f;

    AhrsModel _ahrs[N_MODELS]{};
    bool _tilt_aligned = false;
    float _ahrs_accel_gain = 0.0f;
    Vector3f _ahrs_accel;
    float _ahrs_accel_norm = 0.0f;

    EkfModel _ekf[N_MODELS]{};
    bool _vel_fuse_running = false;
    bool _run_ekf_gsf = false;

    float _gsf_yaw = 0.0f;
    float _gsf_yaw_variance = 0.0f;
    float _weights[N_MODELS]{};
    uint8_t _n_clips = 0;
};
