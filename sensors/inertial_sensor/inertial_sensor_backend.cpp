/*
 * Turns the raw samples of an IMU driver into filtered rates and accelerations plus the angle and
 * velocity gained between two main-loop passes. On the bus thread a sample refines the rate
 * estimate, gets its time step, is integrated and then filtered, and the results wait in arrays of
 * the front end. On the main thread the update methods publish what has gathered and empty the
 * accumulators. The backend's semaphore guards this exchange. The notify methods apply no
 * orientation or offset themselves, so a driver has to run the rotate-and-correct step on a sample
 * first.
 */
#include "sensors/inertial_sensor/inertial_sensor_backend.h"

#include <math.h>

#include "board/hal/hal.h"
#include "board/hal/optical_flow.h"
#include "board/hal/system.h"
#include "core/math/math_util.h"

namespace {

// During the first 30 s the rate estimate and the gyro filters converge quickly; then the
// estimate only creeps.
constexpr uint32_t CONVERGING_MS = 30000;
// The estimate is revised once a window is longer than this, so timing jitter of single samples
// hardly shows in it.
constexpr uint32_t RATE_WINDOW_US = 1000000;
// Samples of a driver that claims less than this have no usable period.
constexpr float MIN_RAW_RATE_HZ = 40.0f;
// A longer silence restarts the integration: the delta angle across it is unknown.
constexpr uint64_t SAMPLE_GAP_US = 100000;

bool converging()
{
    return NV_HAL::millis() < CONVERGING_MS;
}

// One infinite or NaN axis is enough to reject the whole vector.
bool finite(const Vector3f &v)
{
    return !v.is_nan() && !v.is_inf();
}

}  // namespace

// The order matters: offset and scale apply in the frame reached by the accel's own rotation, and
// the board rotation comes last. With offset 0.2 and scale 1.01, a reading of 10.0 on one axis
// becomes (10.0 - 0.2) * 1.01 = 9.898.
void NV_InertialSensor_Backend::_rotate_and_correct_accel(uint8_t instance, Vector3f &accel) const
{
    // An instance out of range leaves the vector as it came in.
    if (instance >= NV_InertialSensor::INS_MAX_INSTANCES) {
        return;
    }
    accel.rotate(_imu._accel_orientation[instance]);
    // A calibration measures the sensor as it is.
    if (!_imu._calibrating_accel && !_imu.accel_cal_running()) {
        accel -= _imu._accel_offset[instance].get();
        const Vector3f &scale = _imu._accel_scale[instance].get();
        accel.x *= scale.x;
        accel.y *= scale.y;
        accel.z *= scale.z;
    }
    accel.rotate(_imu._board_orientation);
}

void NV_InertialSensor_Backend::_rotate_and_correct_gyro(uint8_t instance, Vector3f &gyro) const
{
    if (instance >= NV_InertialSensor::INS_MAX_INSTANCES) {
        return;
    }
    gyro.rotate(_imu._gyro_orientation[instance]);
    // While the gyro calibration runs the old offset must stay out, or the new one would be
    // measured relative to it.
    if (!_imu._calibrating_gyro) {
        gyro -= _imu._gyro_offset[instance].get();
    }
    gyro.rotate(_imu._board_orientation);
}

// Counts samples over a window and blends the observed rate into the estimate. The limits scale
// with the present estimate, so a single window moves it by at most +20% or -10% while converging
// and by 0.1% later. For the same reason an estimate of zero stays zero: the driver has to set a
// starting rate.
void NV_InertialSensor_Backend::_update_sensor_rate(uint16_t &count, uint32_t &start_us, float &rate_hz)
{
    const uint32_t now_us = NV_HAL::micros();
    // A start time of zero asks for a new window. This sample only opens it and is not counted, so
    // the count equals the number of periods that have passed.
    if (start_us == 0) {
        count = 0;
        start_us = now_us;
        return;
    }
    count++;
    // The unsigned difference stays right when the 32-bit microsecond clock wraps.
    const uint32_t window_us = now_us - start_us;
    if (window_us <= RATE_WINDOW_US) {
        return;
    }
    float observed_hz = float(count) * 1.0e6f / float(window_us);
    // From 1000 Hz with 1100 Hz observed, the converging branch gives 0.2 * 1100 + 0.8 * 1000 =
    // 1020 Hz. The later branch first limits 1100 to 1050 and gives 1001 Hz.
    if (converging()) {
        observed_hz = constrain_value(observed_hz, 0.5f * rate_hz, 2.0f * rate_hz);
        rate_hz = 0.2f * observed_hz + 0.8f * rate_hz;
    } else {
        observed_hz = constrain_value(observed_hz, 0.95f * rate_hz, 1.05f * rate_hz);
        rate_hz = 0.02f * observed_hz + 0.98f * rate_hz;
    }
    count = 0;
    start_us = now_us;
}

// The time since the previous sample: from the sample times when the driver gives them,
// otherwise one raw period. False when the sample is to be dropped.
bool NV_InertialSensor_Backend::sample_interval(uint64_t sample_us, float raw_rate_hz, uint64_t &last_sample_us,
                                                float &dt)
{
    // The first sample has no predecessor to measure from, so it takes one raw period even if the
    // driver supplies times.
    if (sample_us == 0 || last_sample_us == 0) {
        if (raw_rate_hz < MIN_RAW_RATE_HZ) {
            return false;
        }
        dt = 1.0f / raw_rate_hz;
        // The arrival time is kept so that the gap checks also work for samples without a time of
        // their own.
        last_sample_us = NV_HAL::micros64();
        return true;
    }
    // Subtracting as 64-bit integers before the conversion keeps the microseconds that a float of
    // the full time would lose.
    dt = float(sample_us - last_sample_us) * 1.0e-6f;
    last_sample_us = sample_us;
    return true;
}

void NV_InertialSensor_Backend::_notify_new_gyro_raw_sample(uint8_t instance, const Vector3f &gyro, uint64_t sample_us)
{
    if (instance >= _imu._gyro_count || instance >= NV_InertialSensor::INS_MAX_INSTANCES) {
        return;
    }
    _update_sensor_rate(_imu._gyro_rate_count[instance], _imu._gyro_rate_start_us[instance],
                        _imu._gyro_raw_sample_rate[instance]);
    // Read before sample_interval() overwrites it, because the gap check needs the time of the
    // sample before this one.
    const uint64_t previous_sample_us = _imu._gyro_last_sample_us[instance];
    float dt = 0.0f;
    if (!sample_interval(sample_us, _imu._gyro_raw_sample_rate[instance], _imu._gyro_last_sample_us[instance], dt)) {
        return;
    }
    if (hal.opticalflow != nullptr) {
        hal.opticalflow->push_gyro(gyro.x, gyro.y, dt);
    }

    {
        // update_gyro() takes the same semaphore on the main thread, so it cannot empty the
        // accumulators or retune the filters halfway through a sample.
        WITH_SEMAPHORE(_sem);
        // A sample that is not a number goes to the filters only, which then start again;
        // it must not poison the integrated angle.
        if (finite(gyro)) {
            // A skipped sample adds neither angle nor time, so the accumulated angle and its dt
            // still match.
            accumulate_delta_angle(instance, gyro, dt, previous_sample_us);
        }
        apply_gyro_filters(instance, gyro);
        // Set even when the filters rejected the sample; the last good rate is then published
        // again.
        _imu._new_gyro_data[instance] = true;
    }
    // Runs after the semaphore is released, so logging does not hold up the main thread's update.
    log_gyro_raw(instance, _imu._gyro_last_sample_us[instance], gyro, _imu._gyro_filtered[instance]);
}

// Trapezoidal integration with the coning correction of the rotation vector.
void NV_InertialSensor_Backend::accumulate_delta_angle(uint8_t instance, const Vector3f &gyro, float dt,
                                                       uint64_t previous_sample_us)
{
    Vector3f &accumulator = _imu._delta_angle_acc[instance];
    // Taken before the accumulator changes: the coning term needs the angle gathered up to the
    // previous sample, plus a sixth of the previous step.
    const Vector3f delta_coning = accumulator + _imu._last_delta_angle[instance] * (1.0f / 6.0f);
    // The mean of two successive rates times the step: 1.0 and 1.2 rad/s over 0.001 s give 0.0011
    // rad.
    Vector3f delta_angle = (gyro + _imu._last_raw_gyro[instance]) * (0.5f * dt);
    // After a gap the step is zero, which also makes the cross product below zero, so nothing from
    // before the gap gets into the new sum. The rate is still stored at the end as the starting
    // point of the next trapezoid.
    if (NV_HAL::micros64() - previous_sample_us > SAMPLE_GAP_US) {
        accumulator.zero();
        _imu._delta_angle_acc_dt[instance] = 0.0f;
        dt = 0.0f;
        delta_angle.zero();
    }
    const Vector3f coning_correction = (delta_coning % delta_angle) * 0.5f;
    accumulator += delta_angle + coning_correction;
    _imu._delta_angle_acc_dt[instance] += dt;
    _imu._last_delta_angle[instance] = delta_angle;
    _imu._last_raw_gyro[instance] = gyro;
}

// The notch sets filter the estimator's primary gyro (every gyro with the all-IMUs
// option), then the low-pass filter; a result that is not a number restarts every filter
// of the gyro and keeps the last good value.
void NV_InertialSensor_Backend::apply_gyro_filters(uint8_t instance, const Vector3f &gyro)
{
    const bool primary = instance == _imu._links->primary_gyro();
    Vector3f filtered = gyro;
    // The notches work in series, each on the output of the one before, and the low-pass filter
    // comes last.
    for (NV_InertialSensor::HarmonicNotch &notch : _imu._harmonic_notches) {
        if (!notch.enabled()) {
            continue;
        }
        if ((notch.has_option(NV_InertialSensor::HarmonicNotch::ALL_IMUS) || primary) && !notch.inactive) {
            filtered = notch.filter[instance].apply(filtered);
        } else {
            // A notch that is not in use forgets its history, so when this gyro becomes primary it
            // does not start from stale samples.
            notch.filter[instance].reset();
        }
    }
    filtered = _imu._gyro_filter[instance].apply(filtered);
    if (!finite(filtered)) {
        _imu._gyro_filter[instance].reset();
        for (NV_InertialSensor::HarmonicNotch &notch : _imu._harmonic_notches) {
            notch.filter[instance].reset();
        }
        return;
    }
    _imu._gyro_filtered[instance] = filtered;
}

void NV_InertialSensor_Backend::_notify_new_accel_raw_sample(uint8_t instance, const Vector3f &accel,
                                                             uint64_t sample_us, bool)
{
    if (instance >= _imu._accel_count || instance >= NV_InertialSensor::INS_MAX_INSTANCES) {
        return;
    }
    _update_sensor_rate(_imu._accel_rate_count[instance], _imu._accel_rate_start_us[instance],
                        _imu._accel_raw_sample_rate[instance]);
    const uint64_t previous_sample_us = _imu._accel_last_sample_us[instance];
    float dt = 0.0f;
    if (!sample_interval(sample_us, _imu._accel_raw_sample_rate[instance], _imu._accel_last_sample_us[instance],
                         dt)) {
        return;
    }
    // Gets the time step as measured, before a gap can set it to zero below.
    _imu.calc_vibration_and_clipping(instance, accel, dt);

    {
        WITH_SEMAPHORE(_sem);
        if (finite(accel)) {
            // The same restart as for the gyro: with dt at zero this sample adds no velocity, and
            // summing resumes with the next one.
            if (NV_HAL::micros64() - previous_sample_us > SAMPLE_GAP_US) {
                _imu._delta_velocity_acc[instance].zero();
                _imu._delta_velocity_acc_dt[instance] = 0.0f;
                dt = 0.0f;
            }
            // A plain rectangle per sample: 9.8 m/s/s over 0.001 s adds 0.0098 m/s.
            _imu._delta_velocity_acc[instance] += accel * dt;
            _imu._delta_velocity_acc_dt[instance] += dt;
        }
        // As for the gyro: a result that is not a number restarts the filter and the last
        // good value stays published.
        const Vector3f filtered = _imu._accel_filter[instance].apply(accel);
        if (finite(filtered)) {
            _imu._accel_filtered[instance] = filtered;
        } else {
            _imu._accel_filter[instance].reset();
        }
        // Uses the stored value rather than the new result, so a rejected sample cannot enter the
        // peak.
        _imu.set_accel_peak_hold(instance, _imu._accel_filtered[instance]);
        _imu._new_accel_data[instance] = true;
    }
    log_accel_raw(instance, _imu._accel_last_sample_us[instance], accel, _imu._accel_filtered[instance]);
}

void NV_InertialSensor_Backend::_publish_temperature(uint8_t instance, float degC)
{
    if (instance < NV_InertialSensor::INS_MAX_INSTANCES) {
        _imu._temperature[instance] = degC;
    }
}

void NV_InertialSensor_Backend::_inc_accel_error_count(uint8_t instance)
{
    if (instance < NV_InertialSensor::INS_MAX_INSTANCES) {
        _imu._accel_error_count[instance]++;
    }
}

void NV_InertialSensor_Backend::_inc_gyro_error_count(uint8_t instance)
{
    if (instance < NV_InertialSensor::INS_MAX_INSTANCES) {
        _imu._gyro_error_count[instance]++;
    }
}

// Zeroing the start time makes the next sample open a new window. Otherwise the time of the
// flushed samples would count without them and pull the estimate down. The estimate itself is
// kept.
void NV_InertialSensor_Backend::notify_accel_fifo_reset(uint8_t instance)
{
    if (instance < NV_InertialSensor::INS_MAX_INSTANCES) {
        _imu._accel_rate_count[instance] = 0;
        _imu._accel_rate_start_us[instance] = 0;
    }
}

void NV_InertialSensor_Backend::notify_gyro_fifo_reset(uint8_t instance)
{
    if (instance < NV_InertialSensor::INS_MAX_INSTANCES) {
        _imu._gyro_rate_count[instance] = 0;
        _imu._gyro_rate_start_us[instance] = 0;
    }
}

bool NV_InertialSensor_Backend::enable_fast_sampling(uint8_t accel_instance) const
{
    // The instance limit keeps the shift within the low eight bits of the mask.
    return accel_instance < 8 && (_imu._fast_sampling_mask.get() & (1 << accel_instance)) != 0 &&
           _imu._fast_sampling_rate.get() >= 1;
}

// With a base of 1000 Hz and an exponent of 0, a loop at 400 Hz gives 1000 Hz, at 1500 Hz 2000 Hz
// and at 2400 Hz 4000 Hz, provided max_hz allows it. The limit to max_hz comes last and so
// overrides the minimum multiplier.
uint16_t NV_InertialSensor_Backend::calculate_fast_sampling_backend_rate(uint16_t base_hz, uint16_t max_hz) const
{
    const uint32_t loop_hz = _imu._loop_rate_hz;
    const int32_t min_multiplier = 2U * base_hz < loop_hz ? 4 : (base_hz < loop_hz ? 2 : 1);
    const int8_t exponent = _imu._fast_sampling_rate.get();
    const int32_t wanted = exponent <= 0 ? 1 : (exponent >= 3 ? 8 : (1 << exponent));
    const int32_t multiplier = constrain_value(wanted, min_multiplier, int32_t(8));
    return uint16_t(constrain_value(multiplier * int32_t(base_hz), int32_t(base_hz), int32_t(max_hz)));
}

void NV_InertialSensor_Backend::_set_gyro_orientation(uint8_t instance, Rotation rotation)
{
    if (instance < NV_InertialSensor::INS_MAX_INSTANCES) {
        _imu._gyro_orientation[instance] = rotation;
    }
}

void NV_InertialSensor_Backend::_set_accel_orientation(uint8_t instance, Rotation rotation)
{
    if (instance < NV_InertialSensor::INS_MAX_INSTANCES) {
        _imu._accel_orientation[instance] = rotation;
    }
}

// This is the starting value that _update_sensor_rate() then refines, and the period of samples
// that carry no time.
void NV_InertialSensor_Backend::_set_gyro_raw_sample_rate(uint8_t instance, float rate_hz)
{
    if (instance < NV_InertialSensor::INS_MAX_INSTANCES) {
        _imu._gyro_raw_sample_rate[instance] = rate_hz;
    }
}

void NV_InertialSensor_Backend::_set_accel_raw_sample_rate(uint8_t instance, float rate_hz)
{
    if (instance < NV_InertialSensor::INS_MAX_INSTANCES) {
        _imu._accel_raw_sample_rate[instance] = rate_hz;
    }
}

void NV_InertialSensor_Backend::_set_accel_raw_sampling_multiplier(uint8_t instance, int16_t multiplier)
{
    if (instance < NV_InertialSensor::INS_MAX_INSTANCES) {
        _imu._accel_raw_sampling_multiplier[instance] = multiplier;
    }
}

// The caller holds the semaphore. Angle and dt are copied and cleared together, so each integrated
// sample is published in exactly one delta angle.
void NV_InertialSensor_Backend::_publish_gyro(uint8_t instance, const Vector3f &gyro)
{
    _imu._gyro[instance] = gyro;
    _imu._gyro_healthy[instance] = true;
    _imu._delta_angle[instance] = _imu._delta_angle_acc[instance];
    _imu._delta_angle_dt[instance] = _imu._delta_angle_acc_dt[instance];
    _imu._delta_angle_valid[instance] = true;
    _imu._delta_angle_acc[instance].zero();
    _imu._delta_angle_acc_dt[instance] = 0.0f;
}

void NV_InertialSensor_Backend::_publish_accel(uint8_t instance, const Vector3f &accel)
{
    _imu._accel[instance] = accel;
    _imu._accel_healthy[instance] = true;
    _imu._delta_velocity[instance] = _imu._delta_velocity_acc[instance];
    _imu._delta_velocity_dt[instance] = _imu._delta_velocity_acc_dt[instance];
    _imu._delta_velocity_valid[instance] = true;
    _imu._delta_velocity_acc[instance].zero();
    _imu._delta_velocity_acc_dt[instance] = 0.0f;
    AccelCalibrator *calibrator = _imu._acal_get_calibrator(instance);
    // The calibrator is fed only while it is collecting, and gets the velocity change with its own
    // dt rather than the filtered acceleration.
    if (_imu._acal != nullptr && calibrator != nullptr &&
        calibrator->get_status() == ACCEL_CAL_COLLECTING_SAMPLE) {
        Vector3f delta_velocity = _imu._delta_velocity[instance];
        // Undoes the board rotation from _rotate_and_correct_accel(), so the calibration works in
        // the frame where offset and scale are later applied.
        delta_velocity.rotate_inverse(_imu._board_orientation);
        calibrator->new_sample(delta_velocity, _imu._delta_velocity_dt[instance]);
    }
}

void NV_InertialSensor_Backend::update_gyro(uint8_t instance)
{
    if (instance >= _imu._gyro_count || instance >= NV_InertialSensor::INS_MAX_INSTANCES) {
        return;
    }
    WITH_SEMAPHORE(_sem);
    // Without a new sample nothing is published, and the accumulators go on gathering.
    if (_imu._new_gyro_data[instance]) {
        _publish_gyro(instance, _imu._gyro_filtered[instance]);
        _imu._new_gyro_data[instance] = false;
    }
    const float rate_hz = _imu._gyro_raw_sample_rate[instance];
    const uint16_t cutoff_hz = uint16_t(_imu._gyro_filter_cutoff.get());
    // While the rate estimate still moves quickly the filter is recomputed at every call, since
    // its coefficients depend on that rate; afterwards only a changed cutoff does it.
    if (_last_gyro_filter_hz != cutoff_hz || converging()) {
        _imu._gyro_filter[instance].set_cutoff_frequency(rate_hz, cutoff_hz);
        _last_gyro_filter_hz = cutoff_hz;
    }
    for (NV_InertialSensor::HarmonicNotch &notch : _imu._harmonic_notches) {
        if (notch.enabled()) {
            notch.update_params(instance, converging(), rate_hz);
        }
    }
}

void NV_InertialSensor_Backend::update_accel(uint8_t instance)
{
    if (instance >= _imu._accel_count || instance >= NV_InertialSensor::INS_MAX_INSTANCES) {
        return;
    }
    WITH_SEMAPHORE(_sem);
    if (_imu._new_accel_data[instance]) {
        _publish_accel(instance, _imu._accel_filtered[instance]);
        _imu._new_accel_data[instance] = false;
    }
    const uint16_t cutoff_hz = uint16_t(_imu._accel_filter_cutoff.get());
    // The remembered cutoff starts at zero, so the first call with a nonzero setting configures
    // the filter, using the rate known at that moment.
    if (_last_accel_filter_hz != cutoff_hz) {
        _imu._accel_filter[instance].set_cutoff_frequency(_imu._accel_raw_sample_rate[instance], cutoff_hz);
        _last_accel_filter_hz = cutoff_hz;
    }
}
