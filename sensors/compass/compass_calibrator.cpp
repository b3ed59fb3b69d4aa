/*
 * Works out a magnetometer's offsets, soft-iron matrix and, when asked, its mounting, by fitting
 * field samples to a sphere and then to an ellipsoid. Requesting threads leave settings, a wanted
 * status and the latest sample behind two semaphores, and read back published copies. update() has
 * to be called repeatedly from a single thread, because the working members are used there without
 * a lock; a call takes in a sample, applies a request, publishes, then does one step of the fit or
 * its judgement. Step one fills the buffer and fits a sphere; step two thins the buffer, waits for
 * it to refill, fits again and judges the result.
 */
#include "sensors/compass/compass_calibrator.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include <new>

#include "board/hal/gcs_text.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "core/internal_error/internal_error.h"
#include "core/math/geodesic_grid.h"
#include "core/math/math_util.h"
#include "core/math/matrix_alg.h"
#include "sensors/compass/compass.h"
#include "sensors/compass/declination.h"

namespace {

// Fit steps: step one fits the sphere ten times; step two fits the sphere up to step 15,
// then the ellipsoid, and judges the result at step 35.
constexpr uint16_t STEP_ONE_FITS = 10;
constexpr uint16_t STEP_TWO_SPHERE_FITS = 15;
constexpr uint16_t STEP_TWO_FITS = 35;
// The damping of the Levenberg-Marquardt steps: the second trial uses lambda / 10.
constexpr float LMA_DAMPING = 10.0f;
// Half the spacing of NUM_SAMPLES points spread evenly over a unit sphere.
constexpr float SAMPLE_SPACING = 0.054971546f;
// Mean squared residual reported when there are no samples. Step one starts from an empty buffer,
// so this is the baseline its first trial has to beat, and practically any finite fit does.
constexpr float NO_SAMPLES_FITNESS = 1.0e30f;
constexpr float MIN_RADIUS = 150.0f;
constexpr float MAX_RADIUS = 950.0f;
constexpr float MIN_DIAGONAL = 0.2f;
constexpr float MAX_DIAGONAL = 5.0f;
constexpr float MAX_OFFDIAGONAL = 1.0f;
constexpr float MAX_SCALE_FACTOR = 1.5f;
constexpr float MIN_SCALE_FACTOR = 0.6666667f;
// The orientation search: how much better the winner must be than the runner-up.
constexpr float CONFIDENCE_ANY = 4.0f;
constexpr float CONFIDENCE_45 = 2.0f;
constexpr float CONFIDENCE_90 = 2.0f;
constexpr uint32_t ORIENTATION_SEARCH_MS = 1000;
// Attitudes in one signed byte each: roll and yaw over +-pi, pitch over +-pi/2.
constexpr float ROLL_YAW_TO_BYTE = 127.0f / NV_PI;
constexpr float PITCH_TO_BYTE = 127.0f / NV_PI_2;
constexpr float BYTE_TO_ROLL_YAW = 0.02473695f;
constexpr float BYTE_TO_PITCH = 0.012368475f;
// Samples are kept in eighths of a milligauss, so an int16_t spans roughly +-4096 mGauss in steps
// of 0.125.
constexpr float MGAUSS_TO_SAMPLE = 8.0f;

// The mountings the search tries: every rotation but the four that duplicate others.
constexpr uint8_t AUTO_ROTATION_COUNT = 40;

Rotation auto_rotation_index(uint8_t n)
{
    static const Rotation candidates[AUTO_ROTATION_COUNT] = {
        ROTATION_NONE,
        ROTATION_YAW_45,
        ROTATION_YAW_90,
        ROTATION_YAW_135,
        ROTATION_YAW_180,
        ROTATION_YAW_225,
        ROTATION_YAW_270,
        ROTATION_YAW_315,
        ROTATION_ROLL_180,
        ROTATION_ROLL_180_YAW_45,
        ROTATION_ROLL_180_YAW_90,
        ROTATION_ROLL_180_YAW_135,
        ROTATION_PITCH_180,
        ROTATION_ROLL_180_YAW_225,
        ROTATION_ROLL_180_YAW_270,
        ROTATION_ROLL_180_YAW_315,
        ROTATION_ROLL_90,
        ROTATION_ROLL_90_YAW_45,
        ROTATION_ROLL_90_YAW_90,
        ROTATION_ROLL_90_YAW_135,
        ROTATION_ROLL_270,
        ROTATION_ROLL_270_YAW_45,
        ROTATION_ROLL_270_YAW_90,
        ROTATION_ROLL_270_YAW_135,
        ROTATION_PITCH_90,
        ROTATION_PITCH_270,
        ROTATION_ROLL_90_PITCH_90,
        ROTATION_ROLL_180_PITCH_90,
        ROTATION_ROLL_270_PITCH_90,
        ROTATION_ROLL_90_PITCH_180,
        ROTATION_ROLL_270_PITCH_180,
        ROTATION_ROLL_90_PITCH_270,
        ROTATION_ROLL_180_PITCH_270,
        ROTATION_ROLL_270_PITCH_270,
        ROTATION_ROLL_90_PITCH_180_YAW_90,
        ROTATION_ROLL_90_YAW_270,
        ROTATION_PITCH_315,
        ROTATION_ROLL_90_PITCH_315,
        ROTATION_ROLL_45,
        ROTATION_ROLL_315,
    };
    // An index past the table is reported as an internal error and answered with a valid rotation,
    // so the caller never reads beyond the array.
    if (n >= AUTO_ROTATION_COUNT) {
        NV::internalerror().error(NV_InternalError::error_t::flow_of_ctrl, __LINE__);
        return ROTATION_NONE;
    }
    return candidates[n];
}

// Rotations by multiples of 90 degrees about the axes.
bool right_angle_rotation(Rotation r)
{
    // Depends on the numeric values of Rotation: up to ROTATION_ROLL_270_YAW_135 the even values
    // count as right angles, and from ROTATION_PITCH_90 to ROTATION_ROLL_90_YAW_270 all values do.
    // Renumbering the enum would change which mountings compete in the right-angle fallback of
    // calculate_orientation().
    return (r <= ROTATION_ROLL_270_YAW_135 && r % 2 == 0) || (r >= ROTATION_PITCH_90 && r <= ROTATION_ROLL_90_YAW_270);
}

// Truncates toward zero, then clamps to a symmetric +-127. A yaw of 90 degrees scales to 63.5, is
// stored as 63 and reads back as about 89.3 degrees.
int8_t to_byte(float value)
{
    return int8_t(constrain_value(int32_t(value), int32_t(-127), int32_t(127)));
}

// Rounds to the nearest step before clamping: 100.06 mGauss becomes 800.48, is stored as 800 and
// reads back as 100.0. Fields beyond the int16_t range saturate instead of wrapping.
int16_t to_sample(float mgauss)
{
    return int16_t(constrain_value(int32_t(lrintf(mgauss * MGAUSS_TO_SAMPLE)), int32_t(INT16_MIN), int32_t(INT16_MAX)));
}

}  // namespace

// --- Samples and parameters ---------------------------------------------------------------

void CompassCalibrator::AttitudeSample::set_from_estimator()
{
    Matrix3f dcm;
    float r = 0.0f, p = 0.0f, y = 0.0f;
    // Without a rotation from the estimator the angles stay zero, so the sample is stored as level
    // and facing north.
    if (Compass::links().get_rotation_body_to_ned(dcm)) {
        dcm.to_euler(&r, &p, &y);
    }
    roll = to_byte(r * ROLL_YAW_TO_BYTE);
    pitch = to_byte(p * PITCH_TO_BYTE);
    yaw = to_byte(y * ROLL_YAW_TO_BYTE);
}

Matrix3f CompassCalibrator::AttitudeSample::get_rotmat() const
{
    Matrix3f dcm;
    dcm.from_euler(roll * BYTE_TO_ROLL_YAW, pitch * BYTE_TO_PITCH, yaw * BYTE_TO_ROLL_YAW);
    return dcm;
}

Vector3f CompassCalibrator::CompassSample::get() const
{
    return Vector3f(x, y, z) / MGAUSS_TO_SAMPLE;
}

void CompassCalibrator::CompassSample::set(const Vector3f &in)
{
    x = to_sample(in.x);
    y = to_sample(in.y);
    z = to_sample(in.z);
}

void CompassCalibrator::param_t::reset()
{
    // A starting guess that matters before any fit has run: accept_sample() derives the minimum
    // spacing of the first samples from it.
    radius = 200.0f;
    offset.zero();
    diag = Vector3f(1.0f, 1.0f, 1.0f);
    offdiag.zero();
    scale_factor = 0.0f;
}

// The order radius, then offsets has to match set_sphere() and the columns written by
// calc_sphere_jacob(), since run_fit() treats the parameters as a bare array.
void CompassCalibrator::param_t::get_sphere(float p[4]) const
{
    p[0] = radius;
    p[1] = offset.x;
    p[2] = offset.y;
    p[3] = offset.z;
}

void CompassCalibrator::param_t::set_sphere(const float p[4])
{
    radius = p[0];
    offset = Vector3f(p[1], p[2], p[3]);
}

// Offsets go to 0-2, the diagonal to 3-5 and the off-diagonal to 6-8, matching
// calc_ellipsoid_jacob(). The radius is left out, so the ellipsoid fit holds it at the sphere's
// value; freeing it too would let radius and diagonal scale against each other without changing
// the fit.
void CompassCalibrator::param_t::get_ellipsoid(float p[9]) const
{
    const Vector3f *parts[] = {&offset, &diag, &offdiag};
    for (uint8_t i = 0; i < 3; i++) {
        p[3 * i] = parts[i]->x;
        p[3 * i + 1] = parts[i]->y;
        p[3 * i + 2] = parts[i]->z;
    }
}

void CompassCalibrator::param_t::set_ellipsoid(const float p[9])
{
    offset = Vector3f(p[0], p[1], p[2]);
    diag = Vector3f(p[3], p[4], p[5]);
    offdiag = Vector3f(p[6], p[7], p[8]);
}

Matrix3f CompassCalibrator::param_t::soft_iron() const
{
    // Symmetric by construction: offdiag.x couples x with y, offdiag.y couples x with z, and
    // offdiag.z couples y with z. The Jacobian relies on this symmetry.
    return Matrix3f(Vector3f(diag.x, offdiag.x, offdiag.y), Vector3f(offdiag.x, diag.y, offdiag.z),
                    Vector3f(offdiag.y, offdiag.z, diag.z));
}

// --- The requesting threads ---------------------------------------------------------------

CompassCalibrator::CompassCalibrator()
{
    memset(&_requested, 0, sizeof(_requested));
    _requested.tolerance = 5.0f;
    _settings = _requested;
    _params.reset();
    _published_report.diag = Vector3f(1.0f, 1.0f, 1.0f);
}

CompassCalibrator::~CompassCalibrator()
{
    delete[] _sample_buffer;
}

// Only files a request, which update() picks up later. It is dropped without notice for an index
// above 3 or while the published status shows a run in progress; a calibration still waiting to
// start can be restarted with new settings.
void CompassCalibrator::start(bool retry, float delay_s, uint16_t offset_max, uint8_t compass_idx, float tolerance)
{
    WITH_SEMAPHORE(_state_sem);
    if (compass_idx > 3 || running_status()) {
        return;
    }
    _requested.retry = retry;
    _requested.delay_start_sec = delay_s;
    _requested.offset_max = offset_max;
    _requested.compass_idx = compass_idx;
    _requested.tolerance = tolerance;
    _requested.attempt = 1;
    _requested.start_time_ms = NV_HAL::millis();
    _requested_status = Status::WAITING_TO_START;
    _status_set_requested = true;
}

// There is one slot for a wanted status, so the last caller before the next update() wins: a
// start() followed at once by stop() ends as a stop.
void CompassCalibrator::stop()
{
    WITH_SEMAPHORE(_state_sem);
    _requested_status = Status::NOT_STARTED;
    _status_set_requested = true;
}

// The values go into _requested, which update() copies only outside a run, so a call made during a
// calibration affects the next one. Calling it also turns the orientation check on, and start()
// leaves these fields as they are.
void CompassCalibrator::set_orientation(Rotation orientation, bool is_external, bool fix_orientation,
                                        bool always_45_deg)
{
    WITH_SEMAPHORE(_state_sem);
    _requested.check_orientation = true;
    _requested.orientation = orientation;
    _requested.orig_orientation = orientation;
    _requested.is_external = is_external;
    _requested.fix_orientation = fix_orientation;
    _requested.always_45_deg = always_45_deg;
}

// Holds a single sample: a newer one overwrites it if update() has not collected it yet. The
// attitude is taken together with the field because the orientation search needs the pair to
// belong to the same moment.
void CompassCalibrator::new_sample(const Vector3f &sample)
{
    WITH_SEMAPHORE(_sample_sem);
    _pending_sample.set(sample);
    _pending_sample.att.set_from_estimator();
    _new_sample = true;
}

// Reads the published status, so the caller must hold _state_sem. The calibration thread uses
// is_running() on its own _status instead.
bool CompassCalibrator::running_status() const
{
    const Status s = _published_state.status;
    return s == Status::RUNNING_STEP_ONE || s == Status::RUNNING_STEP_TWO;
}

bool CompassCalibrator::running()
{
    WITH_SEMAPHORE(_state_sem);
    return running_status();
}

bool CompassCalibrator::failed()
{
    WITH_SEMAPHORE(_state_sem);
    const Status s = _published_state.status;
    return s == Status::FAILED || s == Status::BAD_ORIENTATION || s == Status::BAD_RADIUS;
}

CompassCalibrator::State CompassCalibrator::get_state()
{
    WITH_SEMAPHORE(_state_sem);
    return _published_state;
}

CompassCalibrator::Report CompassCalibrator::get_report()
{
    WITH_SEMAPHORE(_state_sem);
    return _published_report;
}

// --- The calibration thread ---------------------------------------------------------------

void CompassCalibrator::update()
{
    pull_sample();
    {
        WITH_SEMAPHORE(_state_sem);
        // Settings are frozen during a run. Copying them then would also overwrite the attempt
        // count that set_failure() raises. The copy comes before the status change because
        // set_status() reads the start delay and the original orientation from _settings.
        if (!is_running()) {
            _settings = _requested;
        }
        if (_status_set_requested) {
            _status_set_requested = false;
            set_status(_requested_status);
        }
        publish_snapshots();
    }
    // Runs after the lock is released so that a slow fit or orientation search does not hold up
    // the requesting threads. Its results are therefore published by the following update().
    run_fit_step();
}

bool CompassCalibrator::is_running() const
{
    return _status == Status::RUNNING_STEP_ONE || _status == Status::RUNNING_STEP_TWO;
}

void CompassCalibrator::pull_sample()
{
    CompassSample sample;
    bool have_sample;
    {
        WITH_SEMAPHORE(_sample_sem);
        sample = _pending_sample;
        have_sample = _new_sample;
        _new_sample = false;
    }
    // Retried on each update() because set_status() refuses while the start delay runs or while
    // the buffer cannot be allocated.
    if (_status == Status::WAITING_TO_START) {
        set_status(Status::RUNNING_STEP_ONE);
    }
    // The count check keeps the write below inside the buffer. accept_sample() comes last because
    // it compares the new sample with the stored ones.
    if (have_sample && is_running() && _samples_collected < NUM_SAMPLES && accept_sample(sample.get())) {
        update_completion_mask(sample.get());
        _sample_buffer[_samples_collected++] = sample;
    }
}

void CompassCalibrator::run_fit_step()
{
    // Fitting waits for a full buffer. When thin_samples() lowers the count at the start of step
    // two, this holds the fit back until fresh samples have filled the gap.
    if (_samples_collected != NUM_SAMPLES) {
        return;
    }
    if (_status == Status::RUNNING_STEP_ONE) {
        if (_fit_step >= STEP_ONE_FITS) {
            // A sphere fit that never improved found nothing to go on.
            const bool improved = !is_equal(_fitness, _initial_fitness) && !isnan(_fitness);
            set_status(improved ? Status::RUNNING_STEP_TWO : Status::FAILED);
            return;
        }
        if (_fit_step == 0) {
            // Done once, ahead of the first fit, to start the search near the centre of the
            // samples instead of at zero offset.
            calc_initial_offset();
        }
        run_sphere_fit();
        _fit_step++;
    } else if (_status == Status::RUNNING_STEP_TWO) {
        if (_fit_step >= STEP_TWO_FITS) {
            // The order matters: orientation is searched only with a fit and radius that already
            // passed. A failed radius or orientation check has changed _status itself, and with
            // retry on it may already be back in step one, so the test below keeps that one
            // failure from being counted as two attempts.
            if (fit_acceptable() && fix_radius() && calculate_orientation()) {
                set_status(Status::SUCCESS);
            } else if (_status == Status::RUNNING_STEP_TWO) {
                // The radius and orientation checks set their own failures.
                set_status(Status::FAILED);
            }
            return;
        }
        if (_fit_step < STEP_TWO_SPHERE_FITS) {
            run_sphere_fit();
        } else {
            run_ellipsoid_fit();
        }
        _fit_step++;
    }
}

// Called by update() with _state_sem held, which keeps the state and the report consistent with
// each other for readers.
void CompassCalibrator::publish_snapshots()
{
    _published_state.status = _status;
    _published_state.attempt = _settings.attempt;
    _published_state.completion_pct = completion_percent();
    memcpy(_published_state.completion_mask, _completion_mask, sizeof(_completion_mask));

    Report &r = _published_report;
    r.status = _status;
    // _fitness is a mean of squares, so the report carries the root mean square residual in
    // milligauss. With no samples, 1e30 is reported as 1e15.
    r.fitness = sqrtf(_fitness);
    r.ofs = _params.offset;
    r.diag = _params.diag;
    r.offdiag = _params.offdiag;
    r.orientation_confidence = _orientation_confidence;
    r.original_orientation = _settings.orig_orientation;
    r.orientation = _orientation_solution;
    r.scale_factor = _params.scale_factor;
    r.check_orientation = _settings.check_orientation;
}

float CompassCalibrator::completion_percent() const
{
    switch (_status) {
    case Status::RUNNING_STEP_ONE:
        return 33.3f * _samples_collected / NUM_SAMPLES;
    case Status::RUNNING_STEP_TWO:
        return 33.3f + 65.7f * float(_samples_collected - _samples_thinned) / float(NUM_SAMPLES - _samples_thinned);
    // A full buffer in step two gives 33.3 + 65.7 = 99, so 100 is reserved for a finished
    // calibration.
    case Status::SUCCESS:
        return 100.0f;
    default:
        return 0.0f;
    }
}

// --- Status changes -------------------------------------------------------------------

void CompassCalibrator::reset_state()
{
    _samples_collected = 0;
    _samples_thinned = 0;
    _params.reset();
    memset(_completion_mask, 0, sizeof(_completion_mask));
    _orientation_solution = _settings.orig_orientation;
    _orientation_confidence = 0.0f;
    // Has to come last: it works out the fitness from the parameters and the sample count cleared
    // above.
    initialize_fit();
}

// Takes the current parameters as the baseline to beat and restarts damping and step count. Needed
// whenever the sample set is replaced, since a fitness measured on other samples would accept or
// reject trials wrongly.
void CompassCalibrator::initialize_fit()
{
    _fitness = calc_mean_squared_residuals(_params);
    _initial_fitness = _fitness;
    _sphere_lambda = 1.0f;
    _ellipsoid_lambda = 1.0f;
    _fit_step = 0;
}

bool CompassCalibrator::set_status(Status status)
{
    // Repeating the current status does nothing and counts as success, so a second stop request
    // does not reset anything again.
    if (status == _status) {
        return true;
    }
    switch (status) {
    case Status::NOT_STARTED:
        reset_state();
        _status = status;
        delete[] _sample_buffer;
        _sample_buffer = nullptr;
        return true;

    case Status::WAITING_TO_START:
        reset_state();
        _status = status;
        // Tries to start at once. _status must already be WAITING_TO_START, as step one accepts no
        // other predecessor. A refusal is ignored here because pull_sample() tries again.
        set_status(Status::RUNNING_STEP_ONE);
        return true;

    case Status::RUNNING_STEP_ONE:
        if (_status != Status::WAITING_TO_START) {
            return false;
        }
        // Only the first attempt waits for the start delay.
        if (_settings.attempt == 1 &&
            float(NV_HAL::millis() - _settings.start_time_ms) < _settings.delay_start_sec * 1000.0f) {
            return false;
        }
        // A retry keeps the buffer of the attempt before it. If allocation fails, the status stays
        // at waiting and the next update() tries again.
        if (_sample_buffer == nullptr) {
            _sample_buffer = new (std::nothrow) CompassSample[NUM_SAMPLES];
            if (_sample_buffer == nullptr) {
                return false;
            }
        }
        initialize_fit();
        _status = status;
        return true;

    case Status::RUNNING_STEP_TWO:
        if (_status != Status::RUNNING_STEP_ONE) {
            return false;
        }
        // Thinning comes first so that the new baseline is measured on the samples that remain.
        thin_samples();
        initialize_fit();
        _status = status;
        return true;

    case Status::SUCCESS:
        if (_status != Status::RUNNING_STEP_TWO) {
            return false;
        }
        // The samples are no longer needed, but the fitted parameters stay in place for the
        // report.
        delete[] _sample_buffer;
        _sample_buffer = nullptr;
        _status = status;
        return true;

    case Status::FAILED:
        // A bad orientation or radius stays what it is.
        if (_status == Status::BAD_ORIENTATION || _status == Status::BAD_RADIUS) {
            return false;
        }
        return set_failure(status);

    case Status::BAD_ORIENTATION:
    case Status::BAD_RADIUS:
        return set_failure(status);
    }
    return false;
}

// With retry on, a failure never becomes the status: the attempt count goes up and a fresh run
// begins, without the start delay since the count is now above 1. Otherwise the buffer is freed
// and the failure stays until a new request. Before any start there is nothing to fail, so the
// call is refused.
bool CompassCalibrator::set_failure(Status status)
{
    if (_status == Status::NOT_STARTED) {
        return false;
    }
    if (_settings.retry) {
        _settings.attempt++;
        set_status(Status::WAITING_TO_START);
        return true;
    }
    delete[] _sample_buffer;
    _sample_buffer = nullptr;
    _status = status;
    return true;
}

// --- Samples ------------------------------------------------------------------------

bool CompassCalibrator::accept_sample(const Vector3f &sample, uint16_t skip_index) const
{
    if (_sample_buffer == nullptr) {
        return false;
    }
    const float min_distance = _params.radius * 2.0f * SAMPLE_SPACING;
    for (uint16_t i = 0; i < _samples_collected; i++) {
        if (i != skip_index && (sample - _sample_buffer[i].get()).length() < min_distance) {
            return false;
        }
    }
    return true;
}

// Keeps the samples of step one that stay apart at the fitted radius, in a random order.
void CompassCalibrator::thin_samples()
{
    if (_sample_buffer == nullptr) {
        return;
    }
    _samples_thinned = 0;
    // A Fisher-Yates shuffle: with three samples, i takes 2 and then 1, and j falls in 0 to i. Of
    // two close samples the loop below drops the one it meets first, so without the shuffle the
    // choice would follow the order of arrival. A larger fitted radius raises the limit: at 450 it
    // is about 49 mGauss.
    for (uint16_t i = _samples_collected; i-- > 1;) {
        const uint16_t j = get_random16() % (i + 1);
        const CompassSample swapped = _sample_buffer[i];
        _sample_buffer[i] = _sample_buffer[j];
        _sample_buffer[j] = swapped;
    }
    for (uint16_t i = 0; i < _samples_collected; i++) {
        if (!accept_sample(_sample_buffer[i].get(), i)) {
            _sample_buffer[i] = _sample_buffer[_samples_collected - 1];
            _samples_collected--;
            _samples_thinned++;
        }
    }
    update_completion_mask();
}

void CompassCalibrator::update_completion_mask(const Vector3f &sample)
{
    // The section is found for the corrected field, so the mask shows coverage of the fitted
    // sphere, not of the raw readings. Section 13 sets bit 5 of byte 1; a negative section sets
    // nothing.
    const int section = NV_GeodesicGrid::section(_params.soft_iron() * (sample + _params.offset), true);
    if (section >= 0 && section < NV_GeodesicGrid::NUM_SUBTRIANGLES) {
        _completion_mask[section / 8] |= uint8_t(1U << (section % 8));
    }
}

// Rebuilds from scratch, because new parameters can move samples already counted into other
// sections.
void CompassCalibrator::update_completion_mask()
{
    memset(_completion_mask, 0, sizeof(_completion_mask));
    for (uint16_t i = 0; i < _samples_collected; i++) {
        update_completion_mask(_sample_buffer[i].get());
    }
}

// --- The fit ------------------------------------------------------------------------

float CompassCalibrator::calc_residual(const Vector3f &sample, const param_t &params) const
{
    // Positive when the corrected sample falls inside the sphere: with a radius of 500 and a
    // corrected length of 480 the residual is 20.
    return params.radius - (params.soft_iron() * (sample + params.offset)).length();
}

float CompassCalibrator::calc_mean_squared_residuals(const param_t &params) const
{
    if (_sample_buffer == nullptr || _samples_collected == 0) {
        return NO_SAMPLES_FITNESS;
    }
    float sum = 0.0f;
    for (uint16_t i = 0; i < _samples_collected; i++) {
        const float r = calc_residual(_sample_buffer[i].get(), params);
        sum += r * r;
    }
    return sum / _samples_collected;
}

CompassCalibrator::JacobianTerms CompassCalibrator::jacobian_terms(const Vector3f &sample, const param_t &params)
{
    const Matrix3f m = params.soft_iron();
    JacobianTerms t;
    t.v = sample + params.offset;
    t.mv = m * t.v;
    t.length = safe_sqrt(t.mv.length_squared());
    // The soft-iron matrix is symmetric: the residual's gradient in the offsets is -M (M v) / |M v|.
    t.offset = -(m * t.mv) / t.length;
    return t;
}

void CompassCalibrator::calc_sphere_jacob(const Vector3f &sample, const param_t &params, float ret[4]) const
{
    const JacobianTerms t = jacobian_terms(sample, params);
    // The residual is radius minus length, so its derivative in the radius is 1 for any sample.
    ret[0] = 1.0f;
    ret[1] = t.offset.x;
    ret[2] = t.offset.y;
    ret[3] = t.offset.z;
}

void CompassCalibrator::calc_ellipsoid_jacob(const Vector3f &sample, const param_t &params, float ret[9]) const
{
    const JacobianTerms t = jacobian_terms(sample, params);
    const Vector3f &v = t.v;
    const Vector3f &mv = t.mv;
    ret[0] = t.offset.x;
    ret[1] = t.offset.y;
    ret[2] = t.offset.z;
    // A diagonal term sits in one cell of the soft-iron matrix and gives one product. An
    // off-diagonal term sits in two mirrored cells and gives two: offdiag.x multiplies v.y in the
    // x row and v.x in the y row, hence the sum in ret[6].
    ret[3] = -(v.x * mv.x) / t.length;
    ret[4] = -(v.y * mv.y) / t.length;
    ret[5] = -(v.z * mv.z) / t.length;
    ret[6] = -(v.y * mv.x + v.x * mv.y) / t.length;
    ret[7] = -(v.z * mv.x + v.x * mv.z) / t.length;
    ret[8] = -(v.z * mv.y + v.y * mv.z) / t.length;
}

void CompassCalibrator::calc_initial_offset()
{
    Vector3f sum;
    for (uint16_t i = 0; i < _samples_collected; i++) {
        sum += _sample_buffer[i].get();
    }
    // Negated because offsets are added to samples: readings centred on (50, 0, 0) need an offset
    // of (-50, 0, 0).
    _params.offset = -sum / _samples_collected;
}

// One Levenberg-Marquardt step over the N parameters of the sphere or the ellipsoid: two
// trials damped by lambda and lambda / 10; the better one is kept when it improves the
// fit, and lambda follows.
template <uint8_t N>
void CompassCalibrator::run_fit(float &lambda)
{
    static_assert(N == SPHERE_PARAMS || N == ELLIPSOID_PARAMS, "a sphere or an ellipsoid");
    if (_sample_buffer == nullptr) {
        return;
    }
    // The sums of the normal equations, J^T J and J^T times the residuals. They are built once at
    // the current parameters and shared by both trials, which differ only in damping.
    float JTJ[N * N] = {};
    float JTFI[N] = {};
    for (uint16_t k = 0; k < _samples_collected; k++) {
        const Vector3f sample = _sample_buffer[k].get();
        float J[N];
        if constexpr (N == SPHERE_PARAMS) {
            calc_sphere_jacob(sample, _params, J);
        } else {
            calc_ellipsoid_jacob(sample, _params, J);
        }
        const float residual = calc_residual(sample, _params);
        for (uint8_t i = 0; i < N; i++) {
            for (uint8_t j = 0; j < N; j++) {
                JTJ[i * N + j] += J[i] * J[j];
            }
            JTFI[i] += J[i] * residual;
        }
    }

    const float damping[2] = {lambda, lambda / LMA_DAMPING};
    param_t trial[2] = {_params, _params};
    float trial_fitness[2];
    for (uint8_t t = 0; t < 2; t++) {
        float damped[N * N];
        memcpy(damped, JTJ, sizeof(JTJ));
        for (uint8_t i = 0; i < N; i++) {
            damped[i * N + i] += damping[t];
        }
        float inverse[N * N];
        // A matrix that cannot be inverted ends the step with parameters, fitness and lambda
        // untouched, even if the first trial had worked.
        if (!mat_inverse(damped, inverse, N)) {
            return;
        }
        param_t &candidate = trial[t];
        float p[N];
        if constexpr (N == SPHERE_PARAMS) {
            candidate.get_sphere(p);
        } else {
            candidate.get_ellipsoid(p);
        }
        for (uint8_t row = 0; row < N; row++) {
            for (uint8_t col = 0; col < N; col++) {
                p[row] -= JTFI[col] * inverse[row * N + col];
            }
        }
        if constexpr (N == SPHERE_PARAMS) {
            candidate.set_sphere(p);
        } else {
            candidate.set_ellipsoid(p);
        }
        trial_fitness[t] = calc_mean_squared_residuals(trial[t]);
    }

    float fitness = _fitness;
    const param_t *taken = &trial[0];
    // With a fitness of 100, trials of 120 and 130 keep the parameters and raise lambda tenfold
    // for a more cautious next step; 90 and 80 take the second trial and cut lambda to a tenth; 80
    // and 90 take the first and leave lambda alone. A NaN fails these comparisons and is not
    // taken.
    if (trial_fitness[0] > _fitness && trial_fitness[1] > _fitness) {
        lambda *= LMA_DAMPING;
    } else if (trial_fitness[1] < _fitness && trial_fitness[1] < trial_fitness[0]) {
        lambda /= LMA_DAMPING;
        taken = &trial[1];
        fitness = trial_fitness[1];
    } else if (trial_fitness[0] < _fitness) {
        fitness = trial_fitness[0];
    }
    if (!isnan(fitness) && fitness < _fitness) {
        _fitness = fitness;
        _params = *taken;
        // The mask depends on the parameters, so it is redone only when they change.
        update_completion_mask();
    }
}

void CompassCalibrator::run_sphere_fit()
{
    run_fit<SPHERE_PARAMS>(_sphere_lambda);
}

void CompassCalibrator::run_ellipsoid_fit()
{
    run_fit<ELLIPSOID_PARAMS>(_ellipsoid_lambda);
}

// --- Judging the result ---------------------------------------------------------------

bool CompassCalibrator::fit_acceptable() const
{
    const Vector3f &ofs = _params.offset;
    const Vector3f &dia = _params.diag;
    const Vector3f &odi = _params.offdiag;
    const float offset_max = _settings.offset_max;
    auto diagonal_ok = [](float d) { return d > MIN_DIAGONAL && d < MAX_DIAGONAL; };
    // The bounds on radius, offsets and matrix terms are strict. The tolerance is an RMS figure
    // while _fitness is a mean square, so it is squared first: a tolerance of 5 allows up to 25.
    return !isnan(_fitness) && _params.radius > MIN_RADIUS && _params.radius < MAX_RADIUS &&
           fabsf(ofs.x) < offset_max && fabsf(ofs.y) < offset_max && fabsf(ofs.z) < offset_max &&
           diagonal_ok(dia.x) && diagonal_ok(dia.y) && diagonal_ok(dia.z) && fabsf(odi.x) < MAX_OFFDIAGONAL &&
           fabsf(odi.y) < MAX_OFFDIAGONAL && fabsf(odi.z) < MAX_OFFDIAGONAL &&
           _fitness <= _settings.tolerance * _settings.tolerance;
}

// With a GPS fix, the radius must be near the earth's field there; the scale factor then
// brings it to that field.
bool CompassCalibrator::fix_radius()
{
    Location loc;
    // With no position there is no expected field to compare with, so the radius passes and the
    // scale factor is set to 0.
    if (Compass::links().gps_fix(loc) < NV_CompassLinks::GPS_FIX_2D) {
        _params.scale_factor = 0.0f;
        return true;
    }
    float intensity, declination, inclination;
    NV_Declination::get_mag_field_ef(loc.lat * 1.0e-7f, loc.lng * 1.0e-7f, intensity, declination, inclination);
    // Brings the model's gauss to the milligauss of the radius. An intensity of 0.5 expects 500: a
    // fitted radius of 400 gives a correction of 1.25 and passes, while 300 gives 1.67 and fails.
    const float expected_radius = intensity * 1000.0f;
    const float correction = expected_radius / _params.radius;
    if (correction > MAX_SCALE_FACTOR || correction < MIN_SCALE_FACTOR) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_ERROR, "Mag(%u) bad radius %.0f expected %.0f",
                              unsigned(_settings.compass_idx), double(_params.radius), double(expected_radius));
        set_status(Status::BAD_RADIUS);
        return false;
    }
    _params.scale_factor = correction;
    return true;
}

// A field taken with the compass at the orientation under test, as it would be at `r`.
Vector3f CompassCalibrator::reoriented(Vector3f field, Rotation r) const
{
    // Undoing the orientation under test returns the field to the sensor's own axes; rotating by r
    // then mounts the sensor there. The argument is a copy, so the caller's vector is unchanged.
    field.rotate_inverse(_settings.orientation);
    field.rotate(r);
    return field;
}

// The earth's field a sample gives when the compass is mounted at `r`.
Vector3f CompassCalibrator::calculate_earth_field(const CompassSample &sample, Rotation r) const
{
    // Offset and sample turn together, as both are in the same frame. The attitude then carries
    // the sum from body to earth axes, where the true mounting gives nearly the same vector for
    // each sample however the vehicle was held.
    return sample.att.get_rotmat() * (reoriented(sample.get(), r) + reoriented(_params.offset, r));
}

// Of all mountings, the one under which the samples' earth field varies least.
bool CompassCalibrator::calculate_orientation()
{
    if (!_settings.check_orientation) {
        return true;
    }
    // The search passes twice over the samples for each of the 40 mountings within one update(),
    // so the long delay is announced beforehand.
    EXPECT_DELAY_MS(ORIENTATION_SEARCH_MS);

    // Indexed by rotation, not by candidate number. Rotations outside the candidate list keep a
    // variance of 0 and would look perfect, so the loops below reach the array only through
    // auto_rotation_index().
    float variance[ROTATION_MAX] = {};
    for (uint8_t n = 0; n < AUTO_ROTATION_COUNT; n++) {
        const Rotation r = auto_rotation_index(n);
        Vector3f total;
        for (uint16_t i = 0; i < _samples_collected; i++) {
            total += calculate_earth_field(_sample_buffer[i], r);
        }
        const Vector3f mean = total / _samples_collected;
        for (uint16_t i = 0; i < _samples_collected; i++) {
            variance[r] += (calculate_earth_field(_sample_buffer[i], r) - mean).length_squared();
        }
        variance[r] /= _samples_collected;
    }

    Rotation best = ROTATION_NONE;
    Rotation best_90 = ROTATION_NONE;
    for (uint8_t n = 0; n < AUTO_ROTATION_COUNT; n++) {
        const Rotation r = auto_rotation_index(n);
        if (variance[r] < variance[best]) {
            best = r;
        }
        if (right_angle_rotation(r) && variance[r] < variance[best_90]) {
            best_90 = r;
        }
    }
    // The runner-up must start from a mounting other than the winner. Starting from the winner, no
    // variance could beat it and the confidence would come out as 1.
    Rotation second = best == ROTATION_NONE ? ROTATION_YAW_45 : ROTATION_NONE;
    Rotation second_90 = best_90 == ROTATION_NONE ? ROTATION_YAW_90 : ROTATION_NONE;
    for (uint8_t n = 0; n < AUTO_ROTATION_COUNT; n++) {
        const Rotation r = auto_rotation_index(n);
        if (r != best && variance[r] < variance[second]) {
            second = r;
        }
        if (right_angle_rotation(r) && r != best_90 && variance[r] < variance[second_90]) {
            second_90 = r;
        }
    }

    // Variances of 900 for the runner-up and 150 for the winner give 6, enough for any mounting. A
    // ratio of 3 passes only with always_45_deg, or when the winner is the orientation already
    // set, which needs no margin.
    _orientation_confidence = variance[second] / variance[best];
    bool pass;
    if (best == _settings.orientation || _orientation_confidence > CONFIDENCE_ANY) {
        pass = true;
    } else if (_settings.always_45_deg && _orientation_confidence > CONFIDENCE_45) {
        pass = true;
    } else {
        // Among the right-angle mountings alone.
        _orientation_confidence = variance[second_90] / variance[best_90];
        pass = _orientation_confidence > CONFIDENCE_90;
        best = best_90;
        second = second_90;
    }

    const unsigned idx = _settings.compass_idx;
    if (!pass) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_CRITICAL, "Mag(%u) bad orientation: %u/%u %.1f", idx, unsigned(best),
                              unsigned(second), double(_orientation_confidence));
        set_status(Status::BAD_ORIENTATION);
        return false;
    }
    if (best == _settings.orientation) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "Mag(%u) good orientation: %u %.1f", idx, unsigned(best),
                              double(_orientation_confidence));
        return true;
    }
    // Recorded before the permission check below, so that without a retry the report of a failed
    // run still names the mounting found.
    _orientation_solution = best;
    if (!_settings.is_external || !_settings.fix_orientation) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_CRITICAL, "Mag(%u) internal bad orientation: %u %.1f", idx,
                              unsigned(best), double(_orientation_confidence));
        set_status(Status::BAD_ORIENTATION);
        return false;
    }
    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "Mag(%u) new orientation: %u was %u %.1f", idx, unsigned(best),
                          unsigned(_settings.orientation), double(_orientation_confidence));
    return fix_orientation_to(best);
}

// Turns the offsets and every sample to the mounting found, and fits once more.
bool CompassCalibrator::fix_orientation_to(Rotation r)
{
    for (uint16_t i = 0; i < _samples_collected; i++) {
        _sample_buffer[i].set(reoriented(_sample_buffer[i].get(), r));
    }
    _params.offset = reoriented(_params.offset, r);
    // Must follow the rotations above: reoriented() reads this as the frame the data is in, and
    // with r already set it would undo and redo the same turn, leaving the data as it was.
    _settings.orientation = r;
    // The stored fitness belongs to the unrotated samples, so the baseline is measured again
    // before the two fits.
    initialize_fit();
    run_sphere_fit();
    run_ellipsoid_fit();
    // A false result leaves the status in step two, and run_fit_step() then turns it into FAILED.
    return fit_acceptable();
}
