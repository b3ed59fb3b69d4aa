// The front end as the client of the six-position accelerometer calibration: one
// calibrator per accel, and on success the offsets, scales and a level trim saved.
#include <math.h>

#include <new>

#include "board/chibios/raw_console.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/util.h"
#include "core/math/quaternion.h"
#include "sensors/inertial_sensor/inertial_sensor.h"

namespace {

constexpr uint32_t ACAL_UPDATE_EXPECTED_MS = 20000;
constexpr float TRIM_LIMIT_DEG = 10.0f;
// INS_TRIM_OPTION values.
constexpr int8_t TRIM_UNCHANGED = 0;
constexpr int8_t TRIM_FROM_LEVEL = 1;
constexpr int8_t TRIM_FROM_BODY_FIXED_ACCEL = 2;

}  // namespace

void NV_InertialSensor::acal_init()
{
    if (_acal == nullptr) {
        _acal = new (std::nothrow) NV_AccelCal();
    }
    if (_accel_calibrator == nullptr) {
        _accel_calibrator = new (std::nothrow) AccelCalibrator[INS_MAX_INSTANCES];
    }
}

void NV_InertialSensor::acal_update()
{
    if (_acal == nullptr) {
        return;
    }
    EXPECT_DELAY_MS(ACAL_UPDATE_EXPECTED_MS);
    _acal->update();
    if (hal.util->get_soft_armed() && _acal->get_status() != ACCEL_CAL_NOT_STARTED) {
        _acal->cancel();
    }
}

AccelCalibrator *NV_InertialSensor::_acal_get_calibrator(uint8_t i)
{
    const uint8_t accels = _accel_count < INS_MAX_INSTANCES ? _accel_count : INS_MAX_INSTANCES;
    return _accel_calibrator != nullptr && i < accels ? &_accel_calibrator[i] : nullptr;
}

// The run failed: the accels read as they are until the next boot brings back the last
// saved calibration.
void NV_InertialSensor::_acal_event_failure()
{
    for (uint8_t i = 0; i < _accel_count && i < INS_MAX_INSTANCES; i++) {
        _accel_offset[i].set_and_notify(Vector3f());
        _accel_scale[i].set_and_notify(Vector3f(1.0f, 1.0f, 1.0f));
    }
}

void NV_InertialSensor::_acal_save_calibrations()
{
    for (uint8_t i = 0; i < INS_MAX_INSTANCES; i++) {
        if (i >= _accel_count) {
            _accel_offset[i].set_and_save(Vector3f());
            _accel_scale[i].set_and_save(Vector3f());
            _accel_id[i].set_and_save(0);
            continue;
        }
        // An accel without a result keeps the calibration it had.
        const AccelCalibrator &cal = _accel_calibrator[i];
        if (cal.get_status() != ACCEL_CAL_SUCCESS) {
            continue;
        }
        Vector3f offset, scale;
        cal.get_calibration(offset, scale);
        _accel_offset[i].set_and_save(offset);
        _accel_scale[i].set_and_save(scale);
        _accel_id[i].save();
        _accel_id_ok[i] = true;
    }
    save_accel_cal_trim();
    _accel_cal_requires_reboot = true;
}

// The level trim by INS_TRIM_OPTION: from the averaged level sample, or as the turn
// between it and the level sample of the accel fixed to the body.
void NV_InertialSensor::save_accel_cal_trim()
{
    switch (_trim_option.get()) {
    case TRIM_UNCHANGED:
        return;
    case TRIM_FROM_LEVEL: {
        Vector3f level;
        if (!get_primary_accel_cal_sample_avg(0, level)) {
            return;
        }
        _trim_rad.zero();
        _calculate_trim(level, _trim_rad);
        _new_trim = true;
        break;
    }
    case TRIM_FROM_BODY_FIXED_ACCEL: {
        Vector3f a, b;
        if (!get_primary_accel_cal_sample_avg(0, a) || !get_fixed_mount_accel_cal_sample(0, b)) {
            return;
        }
        const Vector3f axis = a % b;
        QuaternionT<float> q(a.length() * b.length() + a * b, axis.x, axis.y, axis.z);
        q.normalize();
        _trim_rad = Vector3f(q.get_euler_roll(), q.get_euler_pitch(), 0.0f);
        _new_trim = true;
        break;
    }
    default:
        _new_trim = false;
        return;
    }
    const float limit = radians(TRIM_LIMIT_DEG);
    if (fabsf(_trim_rad.x) > limit || fabsf(_trim_rad.y) > limit || fabsf(_trim_rad.z) > limit) {
        console_printf("ERR: Trim over maximum of %.1f degrees!!", double(TRIM_LIMIT_DEG));
        _new_trim = false;
    }
}

// The mean of the successful calibrators' corrected sample, in the board's frame.
bool NV_InertialSensor::get_primary_accel_cal_sample_avg(uint8_t sample_num, Vector3f &sample) const
{
    Vector3f sum;
    uint8_t count = 0;
    for (uint8_t i = 0; i < _accel_count && i < INS_MAX_INSTANCES && _accel_calibrator != nullptr; i++) {
        Vector3f s;
        if (_accel_calibrator[i].get_sample_corrected(sample_num, s)) {
            sum += s;
            count++;
        }
    }
    if (count == 0) {
        return false;
    }
    sample = sum / float(count);
    sample.rotate(_board_orientation);
    return true;
}

// The corrected sample of the accel INS_ACC_BODYFIX names (1 the first), in the board's
// frame.
bool NV_InertialSensor::get_fixed_mount_accel_cal_sample(uint8_t sample_num, Vector3f &sample) const
{
    const int8_t body_fixed = _acc_body_aligned.get();
    if (body_fixed < 1 || body_fixed > _accel_count || body_fixed > INS_MAX_INSTANCES ||
        _accel_calibrator == nullptr ||
        !_accel_calibrator[body_fixed - 1].get_sample_corrected(sample_num, sample)) {
        return false;
    }
    sample.rotate(_board_orientation);
    return true;
}

bool NV_InertialSensor::get_new_trim(Vector3f &trim)
{
    if (!_new_trim) {
        return false;
    }
    trim = _trim_rad;
    _new_trim = false;
    return true;
}
