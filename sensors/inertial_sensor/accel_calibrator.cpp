/*
 * Turns the delta velocities of one accelerometer into a correction, by way of a status that every
 * step checks and only set_status() changes. start() opens a run, then collect_sample() must be
 * called for each orientation before new_sample() will add anything. Once the last sample is
 * complete, new_sample() itself runs the fit and settles the outcome in the same call. A sensor
 * that goes silent makes no such calls, so check_for_timeout() has to be polled separately. The
 * sample buffer belongs to the calibrator and lives until the status returns to not started or the
 * object is destroyed.
 */
#include "sensors/inertial_sensor/accel_calibrator.h"

#include <math.h>

#include <new>

#include "board/hal/system.h"
#include "core/math/math_util.h"
#include "core/math/matrix_alg.h"

namespace {

// A sample must not grow for longer than this many sample times, plus the grace.
constexpr float TIMEOUT_SAMPLE_TIMES = 2.0f;
constexpr uint32_t TIMEOUT_GRACE_MS = 500;
// Limits of an acceptable fit.
constexpr float MAX_OFFSET_MSS = GRAVITY_MSS;
constexpr float MIN_DIAGONAL = 0.8f;
constexpr float MAX_DIAGONAL = 1.2f;

// Half the distance between neighbours when n points are spread evenly over the sphere
// of gravity: samples closer than this are the same orientation taken twice.
float min_sample_distance(uint8_t num_samples)
{
    // For six samples a is pi/6 + pi/3 = pi/2, theta is pi/4, and the result is 2 * 9.81 *
    // sin(pi/8), about 7.5 m/s^2. Neighbouring faces, 90 degrees apart, lie about 13.9 m/s^2 from
    // each other and so pass easily.
    const float a = (4.0f * NV_PI / (3.0f * float(2 * int(num_samples) - 4))) + NV_PI / 3.0f;
    const float theta = 0.5f * acosf(cosf(a) / (1.0f - cosf(a)));
    return 2.0f * GRAVITY_MSS * sinf(theta / 2.0f);
}

}  // namespace

AccelCalibrator::~AccelCalibrator()
{
    delete[] _sample_buffer;
}

void AccelCalibrator::start(accel_cal_fit_type_t fit_type, uint8_t num_samples, float sample_time)
{
    // Clearing frees the old buffer. set_status() reuses a buffer that still exists, which would
    // have the wrong size if num_samples changed.
    if (_status == ACCEL_CAL_SUCCESS || _status == ACCEL_CAL_FAILED) {
        clear();
    }
    if (_status != ACCEL_CAL_NOT_STARTED) {
        return;
    }
    // The fit starts from no correction at all, not from the result of an earlier run.
    _params = Params{Vector3f(), Vector3f(1.0f, 1.0f, 1.0f), Vector3f()};
    _conf_num_samples = num_samples;
    _conf_sample_time = sample_time;
    _conf_fit_type = fit_type;
    _min_sample_dist = min_sample_distance(num_samples);

    // Each sample gives one equation: the fit needs more of them than parameters.
    bool enough = true;
    switch (fit_type) {
    case ACCEL_CAL_AXIS_ALIGNED_ELLIPSOID:
        enough = num_samples > 5;
        break;
    case ACCEL_CAL_ELLIPSOID:
        enough = num_samples > 7;
        break;
    }
    set_status(enough ? ACCEL_CAL_WAITING_FOR_ORIENTATION : ACCEL_CAL_FAILED);
}

void AccelCalibrator::clear()
{
    // Drops the samples and their buffer but leaves the fitted parameters, so get_calibration()
    // still returns them.
    set_status(ACCEL_CAL_NOT_STARTED);
}

void AccelCalibrator::collect_sample()
{
    set_status(ACCEL_CAL_COLLECTING_SAMPLE);
}

void AccelCalibrator::set_status(accel_cal_status_t status)
{
    // Each case tests the present status first, and a transition that is not allowed is silently
    // ignored.
    switch (status) {
    case ACCEL_CAL_NOT_STARTED:
        _status = ACCEL_CAL_NOT_STARTED;
        _samples_collected = 0;
        delete[] _sample_buffer;
        _sample_buffer = nullptr;
        break;
    case ACCEL_CAL_WAITING_FOR_ORIENTATION:
        switch (_status) {
        case ACCEL_CAL_NOT_STARTED:
        case ACCEL_CAL_SUCCESS:
        case ACCEL_CAL_FAILED:
            _samples_collected = 0;
            if (_sample_buffer == nullptr) {
                // The trailing parentheses zero the samples, which new_sample() relies on because
                // it only adds to them.
                _sample_buffer = new (std::nothrow) AccelSample[_conf_num_samples]();
                if (_sample_buffer == nullptr) {
                    set_status(ACCEL_CAL_FAILED);
                    break;
                }
            }
            _status = ACCEL_CAL_WAITING_FOR_ORIENTATION;
            break;
        default:
            // After each accepted sample, until the last.
            if (_samples_collected < _conf_num_samples) {
                _status = ACCEL_CAL_WAITING_FOR_ORIENTATION;
            }
            break;
        }
        break;
    case ACCEL_CAL_COLLECTING_SAMPLE:
        if (_status == ACCEL_CAL_WAITING_FOR_ORIENTATION) {
            // The time-out counts from here until the first delta velocity arrives.
            _last_samp_frag_collected_ms = NV_HAL::millis();
            _status = ACCEL_CAL_COLLECTING_SAMPLE;
        }
        break;
    case ACCEL_CAL_SUCCESS:
        if (_status == ACCEL_CAL_COLLECTING_SAMPLE) {
            _status = ACCEL_CAL_SUCCESS;
        }
        break;
    case ACCEL_CAL_FAILED:
        // Ignored when no run has started: the status then stays not started.
        if (_status != ACCEL_CAL_NOT_STARTED) {
            _status = ACCEL_CAL_FAILED;
        }
        break;
    }
}

void AccelCalibrator::new_sample(const Vector3f &delta_velocity, float dt)
{
    if (_status != ACCEL_CAL_COLLECTING_SAMPLE) {
        return;
    }
    // Keeps the index below inside the buffer.
    if (_samples_collected >= _conf_num_samples) {
        set_status(ACCEL_CAL_FAILED);
        return;
    }
    AccelSample &current = _sample_buffer[_samples_collected];
    current.delta_velocity += delta_velocity;
    current.delta_time += dt;
    _last_samp_frag_collected_ms = NV_HAL::millis();
    // The sample ends with the first piece that takes it past the sample time: with 0.5 s and
    // pieces of 0.2 s, the third ends it at 0.6 s. Dividing by the time really summed keeps the
    // overshoot out of the mean.
    if (current.delta_time <= _conf_sample_time) {
        return;
    }

    // One orientation taken twice fails the whole run, not just this sample. The count rises only
    // afterwards, so the new sample is not compared with itself.
    if (!accept_sample(current.delta_velocity / current.delta_time)) {
        set_status(ACCEL_CAL_FAILED);
        return;
    }
    _samples_collected++;
    set_status(ACCEL_CAL_WAITING_FOR_ORIENTATION);
    if (_samples_collected >= _conf_num_samples) {
        run_fit(MAX_ITERATIONS, _fitness);
        // The tolerance of 0.1 is a mean square, so the typical length error must stay below about
        // 0.32 m/s^2. A fitness that is not finite fails the comparison too.
        set_status(_fitness < _conf_tolerance && accept_result() ? ACCEL_CAL_SUCCESS : ACCEL_CAL_FAILED);
    }
}

void AccelCalibrator::check_for_timeout()
{
    // For a sample time of 0.5 s this gives 1000 + 500 = 1500 ms without a new delta velocity.
    const uint32_t timeout_ms = uint32_t(_conf_sample_time * TIMEOUT_SAMPLE_TIMES * 1000.0f) + TIMEOUT_GRACE_MS;
    if (_status == ACCEL_CAL_COLLECTING_SAMPLE && NV_HAL::millis() - _last_samp_frag_collected_ms > timeout_ms) {
        set_status(ACCEL_CAL_FAILED);
    }
}

bool AccelCalibrator::accept_sample(const Vector3f &sample) const
{
    for (uint8_t i = 0; i < _samples_collected; i++) {
        Vector3f other;
        get_sample(i, other);
        if ((sample - other).length() < _min_sample_dist) {
            return false;
        }
    }
    return true;
}

bool AccelCalibrator::accept_result() const
{
    const float offsets[] = {_params.offset.x, _params.offset.y, _params.offset.z};
    const float diagonals[] = {_params.diag.x, _params.diag.y, _params.diag.z};
    for (uint8_t i = 0; i < 3; i++) {
        if (fabsf(offsets[i]) > MAX_OFFSET_MSS || diagonals[i] < MIN_DIAGONAL || diagonals[i] > MAX_DIAGONAL) {
            return false;
        }
    }
    return true;
}

bool AccelCalibrator::get_sample(uint8_t i, Vector3f &s) const
{
    // Also shuts out the sample still being summed, and any access while there is no buffer, since
    // the count is then zero.
    if (i >= _samples_collected) {
        return false;
    }
    s = _sample_buffer[i].delta_velocity / _sample_buffer[i].delta_time;
    return true;
}

bool AccelCalibrator::get_sample_corrected(uint8_t i, Vector3f &s) const
{
    if (_status != ACCEL_CAL_SUCCESS || !get_sample(i, s)) {
        return false;
    }
    s = corrected(s, _params);
    return true;
}

void AccelCalibrator::get_calibration(Vector3f &offset, Vector3f &scale) const
{
    // The fit adds its offset while callers subtract theirs, hence the sign: a sensor reading 0.3
    // too high is fitted with -0.3 and reported as 0.3.
    offset = -_params.offset;
    scale = _params.diag;
}

void AccelCalibrator::get_calibration(Vector3f &offset, Vector3f &diag, Vector3f &offdiag) const
{
    offset = -_params.offset;
    diag = _params.diag;
    offdiag = _params.offdiag;
}

// M (sample + offset), M the symmetric matrix of the diagonal and off-diagonal terms.
Vector3f AccelCalibrator::corrected(const Vector3f &sample, const Params &params)
{
    const Vector3f s = sample + params.offset;
    const Vector3f &d = params.diag;
    const Vector3f &o = params.offdiag;
    return Vector3f(d.x * s.x + o.x * s.y + o.y * s.z, o.x * s.x + d.y * s.y + o.z * s.z,
                    o.y * s.x + o.z * s.y + d.z * s.z);
}

float AccelCalibrator::calc_residual(const Vector3f &sample, const Params &params) const
{
    // Positive when the corrected sample is shorter than gravity.
    return GRAVITY_MSS - corrected(sample, params).length();
}

float AccelCalibrator::calc_mean_squared_residuals(const Params &params) const
{
    // With no samples, a huge value avoids dividing by zero and cannot pass for a good fit.
    if (_samples_collected == 0) {
        return 1.0e30f;
    }
    float sum = 0.0f;
    for (uint8_t i = 0; i < _samples_collected; i++) {
        Vector3f sample;
        get_sample(i, sample);
        const float r = calc_residual(sample, params);
        sum += r * r;
    }
    return sum / float(_samples_collected);
}

// The residual's partial derivatives by offset, diagonal and off-diagonal terms.
void AccelCalibrator::calc_jacob(const Vector3f &sample, const Params &params, float *ret) const
{
    const Vector3f s = sample + params.offset;
    const Vector3f &d = params.diag;
    const Vector3f &o = params.offdiag;
    const Vector3f m = corrected(sample, params);
    const float length = m.length();

    // The residual is gravity minus the length, hence the minus signs. The matrix is symmetric, so
    // its rows serve as the columns the derivative needs.
    ret[0] = -(d.x * m.x + o.x * m.y + o.y * m.z) / length;
    ret[1] = -(o.x * m.x + d.y * m.y + o.z * m.z) / length;
    ret[2] = -(o.y * m.x + o.z * m.y + d.z * m.z) / length;
    ret[3] = -(s.x * m.x) / length;
    ret[4] = -(s.y * m.y) / length;
    ret[5] = -(s.z * m.z) / length;
    // An off-diagonal term sits in two rows of the matrix, so two products add up: o.x multiplies
    // s.y in the x row and s.x in the y row.
    ret[6] = -(s.y * m.x + s.x * m.y) / length;
    ret[7] = -(s.z * m.x + s.x * m.z) / length;
    ret[8] = -(s.z * m.y + s.y * m.z) / length;
}

AccelCalibrator::Params AccelCalibrator::from_vector(const float *p)
{
    return Params{Vector3f(p[0], p[1], p[2]), Vector3f(p[3], p[4], p[5]), Vector3f(p[6], p[7], p[8])};
}

void AccelCalibrator::to_vector(const Params &params, float *p)
{
    const Vector3f *parts[] = {&params.offset, &params.diag, &params.offdiag};
    for (uint8_t i = 0; i < 3; i++) {
        p[3 * i] = parts[i]->x;
        p[3 * i + 1] = parts[i]->y;
        p[3 * i + 2] = parts[i]->z;
    }
}

void AccelCalibrator::run_fit(uint8_t max_iterations, float &fitness)
{
    // With six parameters the off-diagonal terms are never stepped and keep their starting zeros,
    // though calc_jacob() still writes nine values.
    const uint8_t n = num_params();
    fitness = calc_mean_squared_residuals(_params);
    float min_fitness = fitness;
    float working[MAX_PARAMS];
    to_vector(_params, working);

    for (uint8_t iteration = 0; iteration < max_iterations; iteration++) {
        float JTJ[MAX_PARAMS * MAX_PARAMS] = {};
        float JTFI[MAX_PARAMS] = {};
        // Fixed for the whole pass, so that all samples are linearised about the same parameters.
        const Params current = from_vector(working);
        for (uint8_t k = 0; k < _samples_collected; k++) {
            Vector3f sample;
            get_sample(k, sample);
            float jacob[MAX_PARAMS];
            calc_jacob(sample, current, jacob);
            const float residual = calc_residual(sample, current);
            for (uint8_t i = 0; i < n; i++) {
                for (uint8_t j = 0; j < n; j++) {
                    // Packed with a stride of n, not MAX_PARAMS, to match the size given to
                    // mat_inverse().
                    JTJ[i * n + j] += jacob[i] * jacob[j];
                }
                JTFI[i] += jacob[i] * residual;
            }
        }

        float JTJ_inverse[MAX_PARAMS * MAX_PARAMS];
        // Without an inverse there is no step to take; _params keeps the best set found so far.
        if (!mat_inverse(JTJ, JTJ_inverse, n)) {
            return;
        }
        for (uint8_t row = 0; row < n; row++) {
            for (uint8_t col = 0; col < n; col++) {
                // The Gauss-Newton step: the inverse of JTJ times JTFI, subtracted from the
                // parameters.
                working[row] -= JTFI[col] * JTJ_inverse[row * n + col];
            }
        }

        fitness = calc_mean_squared_residuals(from_vector(working));
        if (!std::isfinite(fitness)) {
            return;
        }
        // A step may make things worse. The iteration carries on from it, but _params takes only a
        // set that beats all earlier ones.
        if (fitness < min_fitness) {
            min_fitness = fitness;
            _params = from_vector(working);
        }
    }
}
