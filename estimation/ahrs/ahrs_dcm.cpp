#include "estimation/ahrs/ahrs_dcm.h"

#include <math.h>

#include "board/hal/hal.h"
#include "board/hal/gcs_text.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "core/logger/logger.h"
#include "estimation/ahrs/ahrs.h"

namespace {

// A pass longer than this drops the accelerometer sums: the estimator skips it.
constexpr float MAX_DELTA_T_S = 0.2f;
// A renormalisation factor outside (1e-6, 1e6) is a failure.
constexpr float RENORM_FAIL_MIN = 1e-6f;
constexpr float RENORM_FAIL_MAX = 1e6f;
// The attitude of the last boot is restored after a watchdog reset within this time.
constexpr uint32_t WATCHDOG_RESTORE_MS = 10000;
// The accelerometer levels the attitude once it reads about 1 g.
constexpr float LEVEL_ACCEL_MIN = 9.0f;
constexpr float LEVEL_ACCEL_MAX = 11.0f;
constexpr float LEVEL_ACCEL_USABLE = 5.0f;
constexpr uint8_t LEVEL_MAX_WAITS = 20;
// Unhealthy this long after a failure.
constexpr uint32_t FAILURE_UNHEALTHY_MS = 5000;
// Fast gains while disarmed this long after a start-up or reset.
constexpr uint32_t FAST_GAINS_MS = 20000;
constexpr float SPIN_RATE_LOW = 0.8726646f;  // 50 deg/s
constexpr float SPIN_RATE_HIGH = 8.726646f;  // 500 deg/s
constexpr uint32_t LOG_INTERVAL_MS = 100;
// Ground-speed limit and gain scaler of navigation on this estimator.
constexpr float CONTROL_SPEED_LIMIT = 50.0f;
constexpr float CONTROL_GAIN_SCALER = 0.5f;

}  // namespace

NV_AHRS_DCM::NV_AHRS_DCM(NV_AHRS &front, NV_Float &kp_yaw, NV_Float &kp, NV_Float &gps_gain, NV_Float &beta,
                         NV_Int8 &gps_minsats, NV_Int8 &gps_use)
    : _front(front), _kp_yaw(kp_yaw), _kp(kp), _gps_gain(gps_gain), _beta(beta), _gps_minsats(gps_minsats),
      _gps_use(gps_use)
{
    _dcm_matrix.from_euler(0.0f, 0.0f, 0.0f);
    _body_dcm_matrix = _dcm_matrix;
}

NV_AHRS_Sensors &NV_AHRS_DCM::sensors() const
{
    return _front.sensors();
}

void NV_AHRS_DCM::update()
{
    const float delta_t = sensors().ins_delta_time();
    if (delta_t > MAX_DELTA_T_S) {
        for (Vector3f &sum : _ra_sum) {
            sum.zero();
        }
        _ra_deltat = 0.0f;
        return;
    }

    matrix_update();
    normalize();
    NV_AHRS_Sensors::GpsFix gps;
    sensors().gps_fix(gps);
    drift_correction(delta_t, gps);
    check_matrix();

    _body_dcm_matrix = _dcm_matrix * _front.get_rotation_vehicle_body_to_autopilot_body();
    _body_dcm_matrix.to_euler(&_roll, &_pitch, &_yaw);
    _cos_yaw = cosf(_yaw);
    _sin_yaw = sinf(_yaw);

    backup_attitude();
    _front.get_origin(_last_origin);
    log_attitude();
}

void NV_AHRS_DCM::log_attitude()
{
    NV_Logger *logger = NV::logger();
    const uint32_t now_ms = NV_HAL::millis();
    if (logger == nullptr || now_ms - _last_log_ms < LOG_INTERVAL_MS) {
        return;
    }
    _last_log_ms = now_ms;
    logger->WriteStreaming("DCM", "TimeUS,Roll,Pitch,Yaw", "sddd", "F000", "Qfff", NV_HAL::micros64(),
                           double(degrees(_roll)), double(degrees(_pitch)), double(wrap_360(degrees(_yaw))));
}

void NV_AHRS_DCM::get_results(Estimates &results)
{
    results.roll_rad = _roll;
    results.pitch_rad = _pitch;
    results.yaw_rad = _yaw;
    results.dcm_matrix = _body_dcm_matrix;
    results.gyro_estimate = _omega;
    results.gyro_drift = _omega_I;
    results.accel_ef = _accel_ef;
    results.location_valid = get_location(results.location);
}

void NV_AHRS_DCM::backup_attitude()
{
    PersistentData &pd = hal.util->persistent_data;
    pd.attitude_roll = _roll;
    pd.attitude_pitch = _pitch;
    pd.attitude_yaw = _yaw;
}

void NV_AHRS_DCM::reset_gyro_drift()
{
    _omega_I.zero();
    _omega_I_sum.zero();
    _omega_I_sum_time = 0.0f;
}

// Integrates the primary gyro's delta angle and the corrections into the matrix.
void NV_AHRS_DCM::matrix_update()
{
    const uint8_t gyro = sensors().ins_primary_gyro();
    Vector3f delta_angle;
    float delta_angle_dt = 0.0f;
    if (sensors().ins_delta_angle(gyro, delta_angle, delta_angle_dt) && is_positive(delta_angle_dt)) {
        _omega = delta_angle / delta_angle_dt + _omega_I;
        _dcm_matrix.rotate((_omega + _omega_P + _omega_yaw_P) * delta_angle_dt);
    }
    _omega = sensors().ins_gyro(gyro) + _omega_I;
}

// Makes the rows of the matrix orthonormal again: the error between the first two rows
// is shared between them and the third is their cross product.
void NV_AHRS_DCM::normalize()
{
    const float error = _dcm_matrix.a * _dcm_matrix.b;
    const Vector3f t0 = _dcm_matrix.a - (_dcm_matrix.b * (0.5f * error));
    const Vector3f t1 = _dcm_matrix.b - (_dcm_matrix.a * (0.5f * error));
    const Vector3f t2 = t0 % t1;
    if (!renorm(t0, _dcm_matrix.a) || !renorm(t1, _dcm_matrix.b) || !renorm(t2, _dcm_matrix.c)) {
        _last_failure_ms = NV_HAL::millis();
        reset(true);
    }
}

bool NV_AHRS_DCM::renorm(const Vector3f &a, Vector3f &result)
{
    const float renorm_val = 1.0f / a.length();
    if (!(renorm_val < RENORM_FAIL_MAX && renorm_val > RENORM_FAIL_MIN)) {
        return false;
    }
    result = a * renorm_val;
    return true;
}

// A matrix holding a NaN, or whose c.x left (-1, 1) and does not come back, is reset.
void NV_AHRS_DCM::check_matrix()
{
    if (_dcm_matrix.is_nan()) {
        reset(true);
        return;
    }
    if (!(_dcm_matrix.c.x < 1.0f && _dcm_matrix.c.x > -1.0f)) {
        normalize();
        if (_dcm_matrix.is_nan() || fabsf(_dcm_matrix.c.x) > 10.0f) {
            reset(true);
        }
    }
}

void NV_AHRS_DCM::reset(bool recover_eulers)
{
    _omega_I.zero();
    _omega_P.zero();
    _omega_yaw_P.zero();
    _omega.zero();

    const bool armed = hal.util->get_soft_armed();
    const bool eulers_finite = isfinite(_roll) && isfinite(_pitch) && isfinite(_yaw);
    if (hal.util->was_watchdog_reset() && NV_HAL::millis() < WATCHDOG_RESTORE_MS) {
        const PersistentData &pd = hal.util->persistent_data;
        _roll = pd.attitude_roll;
        _pitch = pd.attitude_pitch;
        _yaw = pd.attitude_yaw;
        _dcm_matrix.from_euler(_roll, _pitch, _yaw);
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "Restored watchdog attitude %.0f %.0f %.0f",
                              double(degrees(_roll)), double(degrees(_pitch)), double(degrees(_yaw)));
    } else if ((recover_eulers || armed) && eulers_finite) {
        _dcm_matrix.from_euler(_roll, _pitch, _yaw);
    } else {
        level_from_accel(!armed);
    }
    _cos_yaw = cosf(_yaw);
    _sin_yaw = sinf(_yaw);
    _last_startup_ms = NV_HAL::millis();
}

// Roll and pitch from the primary accelerometer, yaw 0. Waiting is for start-up and the
// ground: it holds the main loop for up to 20 samples.
void NV_AHRS_DCM::level_from_accel(bool may_wait)
{
    Vector3f accel = sensors().ins_accel(sensors().ins_primary_accel());
    for (uint8_t waits = 0; may_wait && waits < LEVEL_MAX_WAITS; waits++) {
        const float length = accel.length();
        if (length >= LEVEL_ACCEL_MIN && length <= LEVEL_ACCEL_MAX) {
            break;
        }
        sensors().ins_wait_for_sample();
        sensors().ins_update();
        accel = sensors().ins_accel(sensors().ins_primary_accel());
    }
    if (accel.length() > LEVEL_ACCEL_USABLE) {
        _pitch = atan2f(accel.x, sqrtf(accel.y * accel.y + accel.z * accel.z));
        _roll = atan2f(-accel.y, -accel.z);
    } else {
        _pitch = 0.0f;
        _roll = 0.0f;
    }
    _yaw = 0.0f;
    _dcm_matrix.from_euler(_roll, _pitch, 0.0f);
}

bool NV_AHRS_DCM::healthy() const
{
    return _last_failure_ms == 0 || NV_HAL::millis() - _last_failure_ms > FAILURE_UNHEALTHY_MS;
}

bool NV_AHRS_DCM::use_fast_gains() const
{
    return !hal.util->get_soft_armed() && NV_HAL::millis() - _last_startup_ms < FAST_GAINS_MS;
}

float NV_AHRS_DCM::P_gain(float spin_rate)
{
    if (spin_rate < SPIN_RATE_LOW) {
        return 1.0f;
    }
    if (spin_rate > SPIN_RATE_HIGH) {
        return 10.0f;
    }
    return spin_rate / SPIN_RATE_LOW;
}

float NV_AHRS_DCM::yaw_gain(float horizontal_accel)
{
    if (horizontal_accel <= 4.0f) {
        return 0.2f * (4.5f - horizontal_accel);
    }
    return 0.1f;
}

bool NV_AHRS_DCM::pre_arm_check(bool, char *failure_msg, uint8_t failure_msg_len) const
{
    if (!healthy()) {
        hal.util->snprintf(failure_msg, failure_msg_len, "Not healthy");
        return false;
    }
    return true;
}

bool NV_AHRS_DCM::wind_estimate(Vector3f &wind) const
{
    wind = _wind;
    return true;
}

void NV_AHRS_DCM::get_control_limits(float &ground_speed_limit, float &gain_scaler) const
{
    ground_speed_limit = CONTROL_SPEED_LIMIT;
    gain_scaler = CONTROL_GAIN_SCALER;
}

bool NV_AHRS_DCM::get_quaternion(Quaternion &quat) const
{
    quat.from_rotation_matrix(_dcm_matrix);
    return true;
}
