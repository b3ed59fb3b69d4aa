#pragma once

#include <stdint.h>

#include "core/math/vector3.h"

// Shared by the calibrators, the calibration manager and the ground-station link.
enum accel_cal_status_t : uint8_t {
    ACCEL_CAL_NOT_STARTED = 0,
    ACCEL_CAL_WAITING_FOR_ORIENTATION = 1,
    ACCEL_CAL_COLLECTING_SAMPLE = 2,
    ACCEL_CAL_SUCCESS = 3,
    ACCEL_CAL_FAILED = 4,
};

enum accel_cal_fit_type_t : uint8_t {
    // 3 offsets and 3 scale factors.
    ACCEL_CAL_AXIS_ALIGNED_ELLIPSOID = 0,
    // Also the 3 off-diagonal terms of the symmetric correction matrix.
    ACCEL_CAL_ELLIPSOID = 1,
};

// The samples of one accelerometer in several orientations, each the mean of its delta
// velocities over a sample time, and the least-squares fit of the offsets and scale
// factors that make every corrected sample as long as gravity.
class AccelCalibrator {
public:
    static constexpr uint8_t MAX_ITERATIONS = 50;

    AccelCalibrator() = default;
    ~AccelCalibrator();
    AccelCalibrator(const AccelCalibrator &) = delete;
    AccelCalibrator &operator=(const AccelCalibrator &) = delete;

    // A calibrator that ended (success or failure) starts again; one that is waiting or
    // collecting is left alone.
    void start(accel_cal_fit_type_t fit_type, uint8_t num_samples, float sample_time);
    void clear();
    // The vehicle is in position: take the next sample.
    void collect_sample();
    // A delta velocity (m/s, the sensor's frame) over dt seconds, while collecting.
    void new_sample(const Vector3f &delta_velocity, float dt);
    // A sample that stopped growing for twice the sample time plus half a second fails.
    void check_for_timeout();

    accel_cal_status_t get_status() const { return _status; }
    uint8_t get_num_samples_collected() const { return _samples_collected; }
    float get_fitness() const { return _fitness; }
    float get_min_sample_distance() const { return _min_sample_dist; }
    // The mean acceleration of sample i; false for one not collected.
    bool get_sample(uint8_t i, Vector3f &s) const;
    // Sample i through the fitted correction; only after success.
    bool get_sample_corrected(uint8_t i, Vector3f &s) const;
    // As the front end applies them: (reading - offset) * scale.
    void get_calibration(Vector3f &offset, Vector3f &scale) const;
    void get_calibration(Vector3f &offset, Vector3f &diag, Vector3f &offdiag) const;

    // One Gauss-Newton fit of the collected samples; `fitness` is the mean squared
    // residual of its last iteration.
    void run_fit(uint8_t max_iterations, float &fitness);
    bool accept_result() const;

private:
    struct AccelSample {
        Vector3f delta_velocity;
        float delta_time;
    };
    // In the order the fit's parameter vector holds them.
    struct Params {
        Vector3f offset;
        Vector3f diag;
        Vector3f offdiag;  // xy, xz, yz
    };
    static constexpr uint8_t MAX_PARAMS = 9;

    void set_status(accel_cal_status_t status);
    bool accept_sample(const Vector3f &sample) const;
    uint8_t num_params() const { return _conf_fit_type == ACCEL_CAL_ELLIPSOID ? 9 : 6; }
    float calc_residual(const Vector3f &sample, const Params &params) const;
    float calc_mean_squared_residuals(const Params &params) const;
    void calc_jacob(const Vector3f &sample, const Params &params, float *ret) const;
    static Vector3f corrected(const Vector3f &sample, const Params &params);
    static Params from_vector(const float *p);
    static void to_vector(const Params &params, float *p);

    uint8_t _conf_num_samples = 0;
    float _conf_sample_time = 0.0f;
    accel_cal_fit_type_t _conf_fit_type = ACCEL_CAL_AXIS_ALIGNED_ELLIPSOID;
    float _conf_tolerance = 0.1f;

    accel_cal_status_t _status = ACCEL_CAL_NOT_STARTED;
    AccelSample *_sample_buffer = nullptr;
    uint8_t _samples_collected = 0;
    Params _params{Vector3f(), Vector3f(1.0f, 1.0f, 1.0f), Vector3f()};
    float _fitness = 0.0f;
    uint32_t _last_samp_frag_collected_ms = 0;
    float _min_sample_dist = 0.0f;
};
