// The calibrations that measure offsets while the vehicle stands still: the gyro offsets
// at start-up and on request, the one-position accelerometer calibration and the level
// trim. Each is one blocking call in the main thread that drives update() itself.
#include <math.h>

#include "board/chibios/raw_console.h"
#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "io/notify/notify.h"
#include "sensors/inertial_sensor/inertial_sensor.h"

namespace {

// With 50 samples and 5 ms waits a pass spends at least 250 ms, so the limits allow about 30 s of
// gyro passes and 10 s of accel passes, plus the time update() takes.
constexpr uint8_t GYRO_CAL_MAX_PASSES = 121;
constexpr uint8_t ACCEL_CAL_MAX_PASSES = 41;
constexpr uint8_t SAMPLES_PER_PASS = 50;
constexpr uint16_t SAMPLE_WAIT_MS = 5;
constexpr uint8_t WARM_UP_SAMPLES = 5;
// Two gyro averages closer than this have settled.
constexpr float GYRO_CONVERGED_DPS = 0.1f;
// Accel 0 moving by more than this during a gyro pass discards the pass.
constexpr float GYRO_PASS_MAX_MOTION_MSS = 0.2f;
// Two accel averages closer than this have settled.
constexpr float ACCEL_CONVERGED_MSS = 0.05f;
constexpr uint32_t ACCEL_CAL_EXPECTED_MS = 20000;
constexpr uint32_t GYRO_PASS_EXPECTED_MS = 1000;
// Accel and trim calibrations at least this far apart.
constexpr uint32_t CALIBRATION_INTERVAL_MS = 5000;
constexpr uint32_t ACCEL_CAL_SETTLE_MS = 500;
constexpr uint32_t TRIM_WARM_UP_MS = 100;
constexpr uint32_t TRIM_COLLECT_MS = 400;
constexpr float TRIM_MAX_RAD = 0.174533f;

}  // namespace

// One gyro's working state over the passes of its calibration.
struct NV_InertialSensor::GyroPass {
    Vector3f sum;
    Vector3f last_average;
    Vector3f best_average;
    // The shortest blend of two passes that agreed; it has a meaning once converged is true, and
    // until then best_average is the fallback.
    Vector3f converged_offset;
    float best_diff = -1.0f;  // rad/s; negative before the first accepted pass
    bool converged = false;
};

// Runs a few updates after the orientation, offsets or scales were changed, so that readings made
// under the old settings do not enter the averages.
void NV_InertialSensor::warm_up()
{
    for (uint8_t i = 0; i < WARM_UP_SAMPLES; i++) {
        hal.scheduler->delay(SAMPLE_WAIT_MS);
        update();
    }
}

void NV_InertialSensor::init_gyro()
{
    _init_gyro();
    _save_gyro_calibration();
}

bool NV_InertialSensor::calibrate_gyros()
{
    init_gyro();
    if (!gyro_calibrated_ok_all()) {
        return false;
    }
    // The drift estimate was made against the old offsets, so it is reset once the new ones are
    // good. When a gyro did not converge it is left alone.
    _links->reset_gyro_drift();
    return true;
}

void NV_InertialSensor::_init_gyro()
{
    // A calibration already under way relies on the orientation and offsets changed below, so this
    // returns before touching them.
    if (calibrating()) {
        return;
    }
    const uint8_t count = _gyro_count < INS_MAX_INSTANCES ? _gyro_count : INS_MAX_INSTANCES;
    _calibrating_gyro = true;
    NV_Notify::flags.sensors_initialising = true;
    console_printf("Init Gyro");

    // The offsets belong to the sensors as mounted on the board.
    const Rotation saved_orientation = _board_orientation;
    _board_orientation = ROTATION_NONE;
    GyroPass passes[INS_MAX_INSTANCES];
    for (uint8_t i = 0; i < count; i++) {
        // The averages must be uncorrected rates. With an old offset in place they would yield the
        // remaining error instead of the full offset.
        _gyro_offset[i].set(Vector3f());
    }

    warm_up();
    bool all_converged = false;
    for (uint8_t pass = 0; pass < GYRO_CAL_MAX_PASSES && !all_converged; pass++) {
        EXPECT_DELAY_MS(GYRO_PASS_EXPECTED_MS);
        // The threshold is passed in rad/s like the rates: 0.1 deg/s is about 0.00175 rad/s.
        all_converged = gyro_calibration_pass(passes, count, radians(GYRO_CONVERGED_DPS));
    }

    console_printf("\n");
    for (uint8_t i = 0; i < count; i++) {
        if (passes[i].converged) {
            _gyro_offset[i].set(passes[i].converged_offset);
            _gyro_cal_ok[i] = true;
        } else {
            console_printf("gyro[%u] did not converge: diff=%f dps (expected < %f)\n", unsigned(i),
                           double(degrees(passes[i].best_diff)), double(GYRO_CONVERGED_DPS));
            // The best average still becomes the offset, while the flag below records that this
            // gyro did not settle.
            _gyro_offset[i].set(passes[i].best_average);
            _gyro_cal_ok[i] = false;
        }
    }

    _board_orientation = saved_orientation;
    _calibrating_gyro = false;
    NV_Notify::flags.sensors_initialising = false;
    NV_Notify::flags.gyro_init_done = true;
}

// Averages SAMPLES_PER_PASS rates of each gyro and compares them with the previous pass.
// A pass during which the vehicle moved is discarded. True once every gyro converged.
bool NV_InertialSensor::gyro_calibration_pass(GyroPass *passes, uint8_t count, float threshold)
{
    console_printf("*");
    const Vector3f accel_start = _accel[0];
    for (uint8_t i = 0; i < count; i++) {
        passes[i].sum.zero();
    }
    for (uint8_t s = 0; s < SAMPLES_PER_PASS; s++) {
        update();
        for (uint8_t i = 0; i < count; i++) {
            passes[i].sum += _gyro[i];
        }
        hal.scheduler->delay(SAMPLE_WAIT_MS);
    }
    // Returning before last_average changes means the next pass is compared with the last accepted
    // one.
    if ((_accel[0] - accel_start).length() > GYRO_PASS_MAX_MOTION_MSS) {
        return false;
    }

    bool all_converged = true;
    for (uint8_t i = 0; i < count; i++) {
        GyroPass &p = passes[i];
        const Vector3f average = p.sum / float(SAMPLES_PER_PASS);
        const float diff = (p.last_average - average).length();
        // This branch comes before the threshold test, so a gyro needs at least two accepted
        // passes to converge.
        if (p.best_diff < 0.0f) {
            // The first pass has nothing to settle against.
            p.best_diff = diff;
            p.best_average = average;
        } else if (diff < threshold) {
            const Vector3f blended = (average + p.last_average) * 0.5f;
            // A gyro that has converged stays so while others are settling, and a later agreeing
            // pass can replace its offset with a shorter one. Averages of 0.010 and 0.011 rad/s on
            // one axis differ by 0.001, below 0.00175, and blend to 0.0105.
            if (!p.converged || blended.length() < p.converged_offset.length()) {
                p.converged_offset = blended;
            }
            p.converged = true;
        } else if (diff < p.best_diff) {
            p.best_diff = diff;
            p.best_average = (average + p.last_average) * 0.5f;
        }
        p.last_average = average;
        all_converged = all_converged && p.converged;
    }
    return all_converged;
}

void NV_InertialSensor::_save_gyro_calibration()
{
    for (uint8_t i = 0; i < INS_MAX_INSTANCES; i++) {
        if (i < _gyro_count) {
            _gyro_offset[i].save();
            _gyro_id[i].save();
        } else {
            // Instances beyond the gyros found are cleared with id 0, so values of a sensor that
            // is no longer there do not stay in storage.
            _gyro_offset[i].set_and_save(Vector3f());
            _gyro_id[i].set_and_save(0);
        }
    }
}

MAV_RESULT NV_InertialSensor::simple_accel_cal()
{
    // The unsigned difference gives the elapsed time even across a wrap of the millisecond
    // counter.
    if (NV_HAL::millis() - _last_accel_cal_ms < CALIBRATION_INTERVAL_MS) {
        return MAV_RESULT_TEMPORARILY_REJECTED;
    }
    _last_accel_cal_ms = NV_HAL::millis();
    const uint8_t count = _accel_count < INS_MAX_INSTANCES ? _accel_count : INS_MAX_INSTANCES;
    if (calibrating()) {
        return MAV_RESULT_TEMPORARILY_REJECTED;
    }

    MAV_RESULT result;
    {
        EXPECT_DELAY_MS(ACCEL_CAL_EXPECTED_MS);
        NV_Notify::flags.sensors_initialising = true;
        _calibrating_accel = true;

        // Level, the board's own frame sees gravity through its mounting.
        const Rotation saved_orientation = _board_orientation;
        _board_orientation = ROTATION_NONE;
        Vector3f gravity(0.0f, 0.0f, -GRAVITY_MSS);
        // The averages are taken without board rotation, so gravity is turned from the vehicle's
        // frame back into the board's axes before it is subtracted from them.
        gravity.rotate_inverse(saved_orientation);

        Vector3f saved_offset[INS_MAX_INSTANCES];
        Vector3f saved_scale[INS_MAX_INSTANCES];
        for (uint8_t i = 0; i < INS_MAX_INSTANCES; i++) {
            saved_offset[i] = _accel_offset[i].get();
            saved_scale[i] = _accel_scale[i].get();
            // Zero offset and unit scale make update() deliver uncorrected readings. The old
            // values are kept for the failure path, which puts them back.
            _accel_offset[i].set(Vector3f());
            _accel_scale[i].set(Vector3f(1.0f, 1.0f, 1.0f));
        }

        warm_up();
        Vector3f converged[INS_MAX_INSTANCES];
        const bool ok = collect_level_accels(converged, count);
        // Restored before the result is handled, so the settling updates below run with the real
        // mounting on success and on failure.
        _board_orientation = saved_orientation;

        if (ok) {
            console_printf("\nPASSED\n");
            save_simple_accel_calibration(converged, count, gravity);
            result = MAV_RESULT_ACCEPTED;
        } else {
            console_printf("\nFAILED\n");
            for (uint8_t i = 0; i < INS_MAX_INSTANCES; i++) {
                _accel_offset[i].set(saved_offset[i]);
                _accel_scale[i].set(saved_scale[i]);
            }
            result = MAV_RESULT_FAILED;
        }

        _calibrating_accel = false;
        const uint32_t settle_start_ms = NV_HAL::millis();
        // Half a second of updates with the new or restored values comes before the estimator
        // reset, so the estimator starts from readings corrected with them.
        while (NV_HAL::millis() - settle_start_ms < ACCEL_CAL_SETTLE_MS) {
            update();
        }
        _links->reset_estimator();
        NV_Notify::flags.sensors_initialising = false;
    }
    // Stamped again at the end, because the calibration itself can take longer than the 5 s
    // interval.
    _last_accel_cal_ms = NV_HAL::millis();
    return result;
}

// Averages of SAMPLES_PER_PASS accelerations, pass after pass, until two in a row agree
// for every accel; false when one never settles.
bool NV_InertialSensor::collect_level_accels(Vector3f *converged, uint8_t count)
{
    Vector3f last_average[INS_MAX_INSTANCES];
    bool accel_converged[INS_MAX_INSTANCES] = {};
    bool all_converged = false;
    for (uint8_t pass = 0; pass < ACCEL_CAL_MAX_PASSES && !all_converged; pass++) {
        console_printf("*");
        Vector3f sum[INS_MAX_INSTANCES];
        for (uint8_t s = 0; s < SAMPLES_PER_PASS; s++) {
            update();
            for (uint8_t i = 0; i < count; i++) {
                sum[i] += _accel[i];
            }
            hal.scheduler->delay(SAMPLE_WAIT_MS);
        }
        all_converged = true;
        for (uint8_t i = 0; i < count; i++) {
            const Vector3f average = sum[i] / float(SAMPLES_PER_PASS);
            const float diff = (last_average[i] - average).length();
            // Pass 0 has no earlier average, so it just stores its own. A pass that differs too
            // much becomes the new reference without blending.
            if (pass == 0 || diff >= ACCEL_CONVERGED_MSS) {
                last_average[i] = average;
            } else {
                last_average[i] = (average + last_average[i]) * 0.5f;
                // The blend is also the reference for the next pass. Averages of -9.80 and -9.84
                // on z differ by 0.04, under the limit of 0.05, and give -9.82.
                if (!accel_converged[i] || last_average[i].length() < converged[i].length()) {
                    converged[i] = last_average[i];
                }
                accel_converged[i] = true;
            }
            all_converged = all_converged && accel_converged[i];
        }
    }
    return all_converged;
}

void NV_InertialSensor::save_simple_accel_calibration(const Vector3f *converged, uint8_t count,
                                                       const Vector3f &gravity)
{
    for (uint8_t i = 0; i < INS_MAX_INSTANCES; i++) {
        if (i < count) {
            // The offset is what the reading has beyond gravity: an average z of -9.71 against
            // -9.81 gives 0.10. The scale was already set to one in simple_accel_cal(), so it just
            // needs saving.
            _accel_offset[i].set_and_save(converged[i] - gravity);
            _accel_scale[i].save();
            _accel_id[i].save();
            _accel_id_ok[i] = true;
        } else {
            _accel_offset[i].set_and_save(Vector3f());
            _accel_scale[i].set_and_save(Vector3f());
            _gyro_offset[i].set_and_save(Vector3f());
            _accel_id[i].set_and_save(0);
        }
    }
    // The old trim was measured with the old offsets, so it is cleared and calibrate_trim() has to
    // measure it anew.
    _links->set_trim(Vector3f());
}

MAV_RESULT NV_InertialSensor::calibrate_trim()
{
    if (calibrating() || NV_HAL::millis() - _last_accel_cal_ms < CALIBRATION_INTERVAL_MS) {
        return MAV_RESULT_TEMPORARILY_REJECTED;
    }
    // A failure here returns before _last_accel_cal_ms is stamped, so this attempt does not delay
    // the next one.
    if (!calibrate_gyros()) {
        return MAV_RESULT_FAILED;
    }
    Vector3f trim = _links->trim();
    _trimming_accel = true;
    Vector3f average;
    // The trim goes in with its current yaw, which _calculate_trim() keeps. It is changed just on
    // success, and the && skips the calculation when no average was collected.
    const bool ok = average_level_accel(average) && _calculate_trim(average, trim);
    if (ok) {
        _links->set_trim(trim);
    }
    _last_accel_cal_ms = NV_HAL::millis();
    _trimming_accel = false;
    return ok ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
}

// Accel 0 averaged over 400 ms of samples after a 100 ms warm-up, one sample a loop
// period; false when accel 0 is missing or unhealthy.
bool NV_InertialSensor::average_level_accel(Vector3f &average)
{
    // Rounded to whole milliseconds: 400 Hz gives 2.5 + 0.5 = 3 ms, hence 33 warm-up samples and
    // 133 collected ones.
    const uint8_t step_ms = uint8_t(1000.0f / float(_loop_rate_hz) + 0.5f);
    for (uint32_t i = 0; i < TRIM_WARM_UP_MS / step_ms; i++) {
        wait_for_sample();
        update();
        hal.scheduler->delay(step_ms);
    }
    const uint32_t samples = TRIM_COLLECT_MS / step_ms;
    Vector3f sum;
    for (uint32_t i = 0; i < samples; i++) {
        wait_for_sample();
        update();
        // Checked after each update, so an accel that drops out halfway fails the trim instead of
        // entering the average.
        if (_accel_count == 0 || !_accel_healthy[0]) {
            return false;
        }
        sum += _accel[0];
        hal.scheduler->delay(step_ms);
    }
    average = sum / float(samples);
    return true;
}

bool NV_InertialSensor::_calculate_trim(const Vector3f &accel, Vector3f &trim)
{
    // A level vehicle reads about (0, 0, -g), which gives zero for both angles. A reading of
    // (0.85, 0, -9.77) gives no roll and a pitch of about 0.087 rad, or 5 degrees.
    const float roll = atan2f(-accel.y, -accel.z);
    const float pitch = atan2f(accel.x, sqrtf(accel.y * accel.y + accel.z * accel.z));
    // The limit is 10 degrees in radians. The existing yaw is tested too, since it is carried over
    // into the new trim.
    if (fabsf(roll) > TRIM_MAX_RAD || fabsf(pitch) > TRIM_MAX_RAD || fabsf(trim.z) > TRIM_MAX_RAD) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "trim over maximum of 10 degrees");
        return false;
    }
    trim = Vector3f(roll, pitch, trim.z);
    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "Trim OK: roll=%.2f pitch=%.2f yaw=%.2f", double(degrees(roll)),
                          double(degrees(pitch)), double(degrees(trim.z)));
    return true;
}

void NV_InertialSensor::force_save_calibration()
{
    for (uint8_t i = 0; i < _accel_count && i < INS_MAX_INSTANCES; i++) {
        // Id 0 is what the calibration stores for an instance without an accel, so such an entry
        // is skipped and not marked as good.
        if (_accel_id[i].get() != 0) {
            _accel_id[i].save();
            _accel_offset[i].save();
            _accel_id_ok[i] = true;
        }
    }
}
