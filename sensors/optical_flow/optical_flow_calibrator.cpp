/*
 * Finds, for each axis, the factor on the flow rate that makes flow plus body rate match the
 * predicted line-of-sight rate. After start, each update call takes at most one sample from the
 * links and files it per axis, until both buffers are full or the time runs out. The next call
 * then does the fit and returns true if both axes succeeded, which tells the front end to fetch
 * the scalars. A finished or failed run stays idle until start is called again.
 */
#include "sensors/optical_flow/optical_flow_calibrator.h"

#include <float.h>
#include <math.h>

#include "board/hal/gcs_text.h"
#include "board/hal/system.h"
#include "core/internal_error/internal_error.h"
#include "core/logger/logger.h"
#include "sensors/optical_flow/optical_flow.h"

namespace {

constexpr const char *PREFIX = "FlowCal:";
const char *const AXIS_NAMES[2] = {"x", "y"};
// Returned when there is nothing to average: a huge value reads as a bad fit, where 0 would read
// as a perfect one.
constexpr float NO_FIT = 1.0e30f;

float axis_of(const Vector2f &v, uint8_t axis)
{
    return axis == 0 ? v.x : v.y;
}

// How far the flow is from the prediction without correction.
float sample_error(const NV_OpticalFlow_Calibrator::sample_t &s)
{
    return fabsf(s.flow_rate - s.los_pred + s.body_rate);
}

}  // namespace

void NV_OpticalFlow_Calibrator::start()
{
    // A repeated request must not throw away the samples gathered so far; from any other state a
    // new run begins.
    if (_cal_state == CalState::RUNNING) {
        return;
    }
    _cal_state = CalState::RUNNING;
    _start_time_ms = NV_HAL::millis();
    _last_report_ms = _start_time_ms;
    // Resetting the counts is enough, because entries at or beyond num_samples are not read.
    _cal_data[0].num_samples = 0;
    _cal_data[1].num_samples = 0;
    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "%s Started", PREFIX);
}

void NV_OpticalFlow_Calibrator::stop()
{
    if (_cal_state == CalState::NOT_STARTED) {
        return;
    }
    // Also clears a finished or failed state. The samples stay in place until the next start
    // resets their counts.
    _cal_state = CalState::NOT_STARTED;
    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "%s Stopped", PREFIX);
}

bool NV_OpticalFlow_Calibrator::update()
{
    switch (_cal_state) {
    case CalState::RUNNING: {
        uint32_t timestamp_ms;
        Vector2f flow_rate, body_rate, los_pred;
        if (NV_OpticalFlow::links().getOptFlowSample(timestamp_ms, flow_rate, body_rate, los_pred)) {
            add_sample(timestamp_ms, flow_rate, body_rate, los_pred);
        }
        const uint32_t now_ms = NV_HAL::millis();
        if (now_ms - _last_report_ms >= PROGRESS_INTERVAL_MS) {
            _last_report_ms = now_ms;
            // Multiplied by 100 before the integer division; the other way round it would show 0%
            // until the buffer was full.
            NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "%s x:%d%% y:%d%%", PREFIX,
                                  int(_cal_data[0].num_samples) * 100 / NUM_SAMPLES,
                                  int(_cal_data[1].num_samples) * 100 / NUM_SAMPLES);
        }
        // Tested before the timeout, so a run whose last sample arrives on the final pass still
        // counts as complete. The fit itself waits for the next call, in the READY case.
        if (sample_buffers_full()) {
            _cal_state = CalState::READY;
            NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "%s samples collected", PREFIX);
        } else if (now_ms - _start_time_ms > TIMEOUT_MS) {
            NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "%s timeout", PREFIX);
            _cal_state = CalState::FAILED;
        }
        return false;
    }
    case CalState::READY: {
        const bool success = run_calibration();
        // READY is left whatever the result, so the fit runs once and true is returned for a
        // single call.
        _cal_state = success ? CalState::SUCCESS : CalState::FAILED;
        return success;
    }
    default:
        return false;
    }
}

void NV_OpticalFlow_Calibrator::add_sample(uint32_t timestamp_ms, const Vector2f &flow_rate,
                                           const Vector2f &body_rate, const Vector2f &los_pred)
{
    // The links can hand out the same sample on successive calls; without the timestamp test,
    // copies of one measurement would fill the buffers.
    if (_cal_state != CalState::RUNNING || timestamp_ms == _last_sample_timestamp_ms) {
        return;
    }
    // Noted before the yaw test, so a sample turned down for its yaw rate is not taken on a later
    // call when the yaw has slowed.
    _last_sample_timestamp_ms = timestamp_ms;
    if (fabsf(NV_OpticalFlow::links().yaw_rate()) > MIN_RATE) {
        return;
    }
    for (uint8_t axis = 0; axis < 2; axis++) {
        AxisData &data = _cal_data[axis];
        const float flow = axis_of(flow_rate, axis);
        const float body = axis_of(body_rate, axis);
        const float los = axis_of(los_pred, axis);
        // Each axis is judged alone: one sample may serve x and not y, and a full axis is passed
        // over while the other fills. Demanding a minimum flow matters because the flow is the
        // divisor in calc_sample_best_scalar, where a tiny value would give a wild scalar.
        if (fabsf(body) < MIN_RATE || fabsf(flow) < MIN_RATE || data.num_samples >= NUM_SAMPLES) {
            continue;
        }
        // Logged before the count goes up, so the logged index is the slot the sample goes into.
        log_sample(axis, data.num_samples, flow, body, los);
        data.samples[data.num_samples++] = {flow, body, los};
    }
}

bool NV_OpticalFlow_Calibrator::sample_buffers_full() const
{
    return _cal_data[0].num_samples >= NUM_SAMPLES && _cal_data[1].num_samples >= NUM_SAMPLES;
}

bool NV_OpticalFlow_Calibrator::calc_sample_best_scalar(const sample_t &sample, float &scalar) const
{
    if (fabsf(sample.flow_rate) < FLT_EPSILON) {
        return false;
    }
    // Solves scalar x flow + body = prediction. With a flow of 0.8, a body rate of 0.2 and a
    // prediction of 1.2 the scalar is 1.0 / 0.8 = 1.25.
    scalar = (sample.los_pred - sample.body_rate) / sample.flow_rate;
    return true;
}

float NV_OpticalFlow_Calibrator::calc_mean_squared_residuals(uint8_t axis, float scalar) const
{
    if (axis > 1 || _cal_data[axis].num_samples == 0) {
        return NO_FIT;
    }
    const AxisData &data = _cal_data[axis];
    float sum = 0.0f;
    for (uint8_t i = 0; i < data.num_samples; i++) {
        const sample_t &s = data.samples[i];
        // The same balance as in calc_sample_best_scalar, so a sample's own best scalar gives a
        // residual of 0.
        const float residual = scalar * s.flow_rate - s.los_pred + s.body_rate;
        sum += residual * residual;
    }
    return sum / float(data.num_samples);
}

// Takes the mean of the samples' best scalars, weighted by their uncorrected error, then accepts
// it only within the scalar limits, under the residual limit and if it fits no worse than a factor
// of 1. The outputs are written on success and also when 1 fits better; the other failures leave
// them untouched, so they mean nothing without the return value.
bool NV_OpticalFlow_Calibrator::calc_scalars(uint8_t axis, float &scalar, float &fitness)
{
    const AxisData &data = _cal_data[axis];
    const char *name = AXIS_NAMES[axis];
    if (data.num_samples == 0) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "%s failed because no samples", PREFIX);
        return false;
    }
    float total = 0.0f;
    for (uint8_t i = 0; i < data.num_samples; i++) {
        total += sample_error(data.samples[i]);
    }
    // The total is the divisor further down. When it is practically zero the flow already matches
    // the prediction, so this is a success with a factor of 1, not a failure.
    if (fabsf(total) < FLT_EPSILON) {
        scalar = 1.0f;
        fitness = 0.0f;
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "%s perfect scalar%s of 1.0", PREFIX, name);
        return true;
    }
    float weighted = 0.0f;
    for (uint8_t i = 0; i < data.num_samples; i++) {
        float best;
        if (!calc_sample_best_scalar(data.samples[i], best)) {
            NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "%s failed because of zero flow rate", PREFIX);
            NV::internalerror().error(NV_InternalError::error_t::flow_of_ctrl, __LINE__);
            return false;
        }
        // Samples that already agree weigh little. With flows of 1.0, best scalars of 1.3 and 1.1
        // have errors of 0.3 and 0.1, giving (0.39 + 0.11) / 0.4 = 1.25 and not the plain mean of
        // 1.2.
        weighted += best * sample_error(data.samples[i]);
    }
    const float best_scalar = weighted / total;
    if (best_scalar < SCALAR_MIN) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "%s scalar%s:%4.3f too low (<%3.1f)", PREFIX, name,
                              double(best_scalar), double(SCALAR_MIN));
        return false;
    }
    if (best_scalar > SCALAR_MAX) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "%s scalar%s:%4.3f too high (>%3.1f)", PREFIX, name,
                              double(best_scalar), double(SCALAR_MAX));
        return false;
    }
    const float residual = calc_mean_squared_residuals(axis, best_scalar);
    if (residual > RESIDUAL_MAX) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "%s scalar%s:%4.3f fit:%4.3f too high (>%3.1f)", PREFIX, name,
                              double(best_scalar), double(residual), double(RESIDUAL_MAX));
        return false;
    }
    // The weighted mean is not the least-squares solution, so it can fit worse than no correction
    // at all; hence the comparison with a factor of 1.
    const float residual_orig = calc_mean_squared_residuals(axis, 1.0f);
    if (residual <= residual_orig) {
        scalar = best_scalar;
        fitness = residual;
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "%s scalar%s:%4.3f fit:%4.2f", PREFIX, name, double(scalar),
                              double(fitness));
        return true;
    }
    scalar = 1.0f;
    fitness = residual_orig;
    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "%s no better scalar%s:%4.3f (fit:%4.3f > orig:%4.3f)", PREFIX,
                          name, double(best_scalar), double(residual), double(residual_orig));
    // Counts as a failure, so the whole run fails and the saved scalers stay as they are.
    return false;
}

bool NV_OpticalFlow_Calibrator::run_calibration()
{
    const bool x_ok = calc_scalars(0, _cal_data[0].scalar, _cal_data[0].fitness);
    // Evaluated even when x has failed, so the ground station gets the outcome of both axes; the
    // scalars are used only if both succeed.
    const bool y_ok = calc_scalars(1, _cal_data[1].scalar, _cal_data[1].fitness);
    return x_ok && y_ok;
}

void NV_OpticalFlow_Calibrator::log_sample(uint8_t axis, uint8_t index, float flow_rate, float body_rate,
                                           float los_pred)
{
    NV_Logger *logger = NV::logger();
    if (logger == nullptr) {
        return;
    }
    // The units, multipliers and types strings hold one character per named column, so a new
    // column needs one in each. The casts match what variable arguments are promoted to.
    logger->Write("OFCA", "TimeUS,Axis,Num,FRate,BRate,LPred", "s#-EEE", "F00000", "QBBfff", NV_HAL::micros64(),
                  unsigned(axis), unsigned(index), double(flow_rate), double(body_rate), double(los_pred));
}
