#pragma once

// The flow-scale calibration: while the vehicle is rocked about roll and pitch in flight
// it collects, per axis, the estimator's fused flow samples (flow rate, body rate and the
// line-of-sight rate the estimator predicted) and fits the scalar that makes the flow
// agree with the prediction. The front end turns the scalars into FLOW_FXSCALER and
// FLOW_FYSCALER.

#include <stdint.h>

#include "core/math/vector2.h"

class NV_OpticalFlow_Calibrator {
public:
    static constexpr uint8_t NUM_SAMPLES = 50;
    static constexpr uint32_t TIMEOUT_MS = 120000;
    static constexpr uint32_t PROGRESS_INTERVAL_MS = 3000;
    // 20 degrees per second: samples need at least this much motion on their axis, and
    // no more than this yaw.
    static constexpr float MIN_RATE = 0.34906584f;
    static constexpr float SCALAR_MIN = 0.2f;
    static constexpr float SCALAR_MAX = 4.0f;
    static constexpr float RESIDUAL_MAX = 0.5f;

    enum class CalState : uint8_t { NOT_STARTED = 0, RUNNING = 1, READY = 2, SUCCESS = 3, FAILED = 4 };

    struct sample_t {
        float flow_rate;
        float body_rate;
        float los_pred;
    };

    virtual ~NV_OpticalFlow_Calibrator() = default;

    void start();
    void stop();
    // The front end's 200 Hz update; true exactly when a calibration has just succeeded.
    bool update();
    Vector2f get_scalars() const { return Vector2f(_cal_data[0].scalar, _cal_data[1].scalar); }
    CalState state() const { return _cal_state; }

protected:
    struct AxisData {
        sample_t samples[NUM_SAMPLES];
        uint8_t num_samples;
        float scalar;
        float fitness;
    };

    void add_sample(uint32_t timestamp_ms, const Vector2f &flow_rate, const Vector2f &body_rate,
                    const Vector2f &los_pred);
    bool sample_buffers_full() const;
    bool calc_sample_best_scalar(const sample_t &sample, float &scalar) const;
    float calc_mean_squared_residuals(uint8_t axis, float scalar) const;
    bool calc_scalars(uint8_t axis, float &scalar, float &fitness);
    bool run_calibration();
    void log_sample(uint8_t axis, uint8_t index, float flow_rate, float body_rate, float los_pred);

    AxisData _cal_data[2] = {};

private:
    CalState _cal_state = CalState::NOT_STARTED;
    uint32_t _start_time_ms = 0;
    uint32_t _last_report_ms = 0;
    uint32_t _last_sample_timestamp_ms = 0;
};
