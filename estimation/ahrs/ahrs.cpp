/*
 * Keeps one published attitude, gyro and acceleration estimate, fed by two estimators: DCM, which
 * runs on every update, and EKF3, which joins once it has started. Each update first publishes the
 * DCM results and then, if EKF3 is the active type, overwrites them with the filter's. Only
 * afterwards is the active type chosen again, from the filter's faults, health and status. The
 * update and the resets share the _rsem lock. Call init() before the first update, since it
 * settles the estimator parameter and levels DCM.
 */
#include "estimation/ahrs/ahrs.h"

#include <math.h>

#include "board/hal/hal.h"
#include "board/hal/gcs_text.h"
#include "board/hal/optical_flow.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "core/board_config/board_config.h"
#include "core/custom_rotation/custom_rotation.h"
#include "core/internal_error/internal_error.h"
#include "core/logger/logger.h"
#include "estimation/ahrs/ahrs_view.h"
#include "io/notify/notify.h"

NV_AHRS *NV_AHRS::_singleton;
NV_AHRS::TerrainHeightFn NV_AHRS::_terrain_source;

namespace {

// Unless the board was reset by its watchdog, the filter waits this long at most for the
// logger to let it start.
constexpr uint32_t EKF_LOGGER_WAIT_MS = 5000;
// Takeoff and touchdown expectations last this long unless set again.
constexpr uint32_t EXPECTATION_TIMEOUT_MS = 1000;
constexpr uint32_t ORIENTATION_UPDATE_MS = 1000;
// The group indices of the retired custom orientation's roll, pitch and yaw.
constexpr uint8_t OLD_CUSTOM_ROLL_INDEX = 15;

}  // namespace

// FLAG_ALWAYS_USE_EKF is added to whatever flags the caller passes, so ekf_type() gives THREE even
// when the type parameter is 0.
NV_AHRS::NV_AHRS(uint8_t flags)
    : _flags(uint8_t(flags | FLAG_ALWAYS_USE_EKF)),
      _dcm(*this, params.kp_yaw, params.kp, params.gps_gain, params.beta, params.gps_minsats, params.gps_use)
{
    _singleton = this;
    NV_Param::setup_object_defaults(this, var_info);
    _rotation_autopilot_body_to_vehicle_body.from_euler(0.0f, 0.0f, 0.0f);
    _rotation_vehicle_body_to_autopilot_body = _rotation_autopilot_body_to_vehicle_body;
    _body_to_ned = _rotation_autopilot_body_to_vehicle_body;
}

NV_AHRS::~NV_AHRS()
{
    delete _view;
    // A later object may have taken over the singleton; then it and the Location references are
    // left alone.
    if (_singleton == this) {
        _singleton = nullptr;
        Location::set_references(nullptr);
    }
}

void NV_AHRS::init()
{
    if (params.ekf_type.get() == 1) {
        NV_BoardConfig::config_error("EKF1 not available");
    }
    if (params.ekf_type.get() == 2) {
        params.ekf_type.set(int8_t(EKFType::THREE));
        EKF3.enable().set_enable(1);
    }
    // Seeds the comparison in announce_active_kind() with the configured type. With EKF3
    // configured but not yet started, the first update finds DCM active, which differs, and so
    // announces it.
    _last_active_ekf_type = uint8_t(params.ekf_type.get());

    // Moves the retired custom orientation to ROTATION_CUSTOM_1. Saving the new value keeps the
    // conversion from running again at the next start; an old angle that can't be found counts as
    // 0.
    if (params.board_orientation.get() == ROTATION_CUSTOM_OLD) {
        params.board_orientation.set_and_save(ROTATION_CUSTOM_1);
        float angles[3] = {};
        for (uint8_t i = 0; i < 3; i++) {
            NV_Float old;
            old.set(0.0f);
            if (NV_Param::get_param_by_index(this, uint8_t(OLD_CUSTOM_ROLL_INDEX + i), nv_var_type::FLOAT, &old)) {
                angles[i] = old.get();
            }
        }
        if (NV_CustomRotations *rotations = NV::custom_rotations()) {
            rotations->convert(ROTATION_CUSTOM_1, angles[0], angles[1], angles[2]);
        }
    }

    Location::set_references(this);
    // Levelled from the accelerometer, or the attitude kept across a watchdog reset.
    _dcm.reset();
}

bool NV_AHRS::armed() const
{
    return hal.util->get_soft_armed();
}

void NV_AHRS::update(bool skip_ins_update)
{
    // Orientation and sensor updates run before the lock is taken, so code waiting for _rsem is
    // not held up by them.
    update_orientation();
    if (!skip_ins_update) {
        sensors().ins_update();
    }

    WITH_SEMAPHORE(_rsem);
    if (!_watchdog_home_loaded) {
        _watchdog_home_loaded = true;
        load_watchdog_home();
    }
    hal.scheduler->boost_end();

    update_trim_rotation_matrices();
    // DCM must come before EKF3: both write the same published fields, and the last writer wins.
    update_DCM();
    update_flags();
    update_EKF3();

    if (hal.opticalflow != nullptr) {
        hal.opticalflow->push_gyro_bias(_gyro_drift.x, _gyro_drift.y);
    }
    if (_view != nullptr) {
        _view->update();
    }

    // Chosen after both estimators have run, so the decision rests on this cycle's filter status.
    _active_EKF_type = _active_EKF_type_now();
    announce_active_kind();
    update_state();
}

void NV_AHRS::update_trim_rotation_matrices()
{
    const Vector3f &trim = params.trim.get();
    if (_last_trim.x == trim.x && _last_trim.y == trim.y && _last_trim.z == trim.z) {
        return;
    }
    _last_trim = trim;
    _rotation_autopilot_body_to_vehicle_body.from_euler(trim.x, trim.y, trim.z);
    // The transpose of a rotation matrix is its inverse, so the two matrices must always be
    // replaced together.
    _rotation_vehicle_body_to_autopilot_body = _rotation_autopilot_body_to_vehicle_body.transposed();
}

void NV_AHRS::update_DCM()
{
    _dcm.update();
    _dcm.get_results(_dcm_estimates);
    copy_estimates_from_backend_estimates(_dcm_estimates);
}

void NV_AHRS::copy_estimates_from_backend_estimates(const NV_AHRS_Backend::Estimates &results)
{
    _body_to_ned = results.dcm_matrix;
    set_attitude(results.roll_rad, results.pitch_rad, results.yaw_rad, _body_to_ned);
    _gyro_estimate = results.gyro_estimate;
    _gyro_drift = results.gyro_drift;
    _accel_ef = results.accel_ef;
    _accel_bias = results.accel_bias;
}

void NV_AHRS::update_flags()
{
    // Unsigned subtraction keeps the ages right when the millisecond counter wraps: set at
    // 0xFFFFFF00 and checked at 0x00000100, the age is 512 ms and the expectation still stands.
    const uint32_t now_ms = NV_HAL::millis();
    if (_takeoff_expected && now_ms - _takeoff_expected_set_ms > EXPECTATION_TIMEOUT_MS) {
        _takeoff_expected = false;
    }
    if (_touchdown_expected && now_ms - _touchdown_expected_set_ms > EXPECTATION_TIMEOUT_MS) {
        _touchdown_expected = false;
    }
}

void NV_AHRS::set_takeoff_expected(bool b)
{
    _takeoff_expected = b;
    _takeoff_expected_set_ms = NV_HAL::millis();
}

void NV_AHRS::set_touchdown_expected(bool b)
{
    _touchdown_expected = b;
    _touchdown_expected_set_ms = NV_HAL::millis();
}

// Starts the filter when allowed, then runs it on every update, even while DCM is active, so that
// it stays ready to be chosen. Its results are published only when EKF3 is the active type.
void NV_AHRS::update_EKF3()
{
    if (!_ekf3_started) {
        const uint32_t now_ms = NV_HAL::millis();
        // Both waits count from the first call here, not from power-up.
        if (!_start_requested) {
            _start_requested = true;
            _start_time_ms = now_ms;
        }
        const NV_Logger *logger = NV::logger();
        // Only a logger that exists and refuses can hold the start back; a missing logger or a
        // watchdog reset skips this wait.
        if (!hal.util->was_watchdog_reset() && now_ms - _start_time_ms < EKF_LOGGER_WAIT_MS && logger != nullptr &&
            !logger->allow_start_ekf()) {
            return;
        }
        if (now_ms - _start_time_ms > _ekf3_startup_delay_ms) {
            // A failed initialisation leaves the flag false, so the next update tries again.
            _ekf3_started = EKF3.InitialiseFilter();
        }
        if (!_ekf3_started) {
            return;
        }
    }

    EKF3.UpdateFilter();
    if (active_EKF_type() != EKFType::THREE) {
        return;
    }
    Vector3f eulers;
    EKF3.getRotationBodyToNED(_body_to_ned);
    EKF3.getEulerAngles(eulers);
    set_attitude(eulers.x, eulers.y, eulers.z, _body_to_ned);

    const int8_t imu = EKF3.getPrimaryCoreIMUIndex();
    // A negative index means the filter names no primary IMU, so the sensors' own primary gyro and
    // accelerometer are used instead.
    const uint8_t gyro = imu >= 0 ? uint8_t(imu) : sensors().ins_primary_gyro();
    const uint8_t accel = imu >= 0 ? uint8_t(imu) : sensors().ins_primary_accel();
    Vector3f gyro_bias;
    EKF3.getGyroBias(-1, gyro_bias);
    // Drift is the negated bias, ready to be added: a bias of 0.02 with a gyro reading of 0.10
    // gives a drift of -0.02 and an estimate of 0.08.
    _gyro_drift = -gyro_bias;
    _gyro_estimate = sensors().ins_gyro(gyro) + _gyro_drift;
    EKF3.getAccelBias(-1, _accel_bias);
    // The bias is removed in the autopilot body frame; the product then rotates the rest into the
    // vehicle body and on to NED.
    _accel_ef = (_body_to_ned * _rotation_autopilot_body_to_vehicle_body) * (sensors().ins_accel(accel) - _accel_bias);

    nav_filter_status status;
    EKF3.getFilterStatus(status);
    NV_Notify::flags.nav_status_13 = status.flags.using_gps;
    NV_Notify::flags.nav_status_14 = status.flags.gps_glitching;
    NV_Notify::flags.nav_status_4 = status.flags.horiz_pos_abs_ok;
}

NV_AHRS::EKFType NV_AHRS::ekf_type() const
{
    if (params.ekf_type.get() != 0 || (_flags & FLAG_ALWAYS_USE_EKF) != 0) {
        return EKFType::THREE;
    }
    return EKFType::DCM;
}

uint8_t NV_AHRS::_active_EKF_type_now()
{
    EKFType ret = EKFType::DCM;
    if (ekf_type() == EKFType::THREE && _ekf3_started) {
        // With this flag set, the absence of filter faults is enough and healthy() is not
        // consulted; without it, healthy() decides.
        if ((_flags & FLAG_ALWAYS_USE_EKF) != 0) {
            if (EKF3.getFilterFaults() == 0) {
                ret = EKFType::THREE;
            }
        } else if (EKF3.healthy()) {
            ret = EKFType::THREE;
        }
    }
    if (ret == EKFType::THREE && (_vehicle_class == 1 || _vehicle_class == 3) && dcm_fallback_rules(armed())) {
        ret = EKFType::DCM;
    }
    return uint8_t(ret);
}

// The extra fall-back of vehicle classes 1 and 3, with EKF3 chosen: true to use DCM.
bool NV_AHRS::dcm_fallback_rules(bool is_armed) const
{
    nav_filter_status status;
    EKF3.getFilterStatus(status);
    const bool should_use_gps = EKF3.configuredToUseGPSForPosXY();
    const bool can_use_dcm = _dcm.yaw_source_available() || _fly_forward;
    // Losing attitude, vertical velocity or vertical position forces DCM before any other test,
    // even with no yaw source and with the fallback disabled by option.
    if (!status.flags.attitude_ok || !status.flags.vert_vel_ok || !status.flags.vert_pos_ok) {
        return true;
    }
    if (!can_use_dcm) {
        return false;
    }
    // Forward flight and other flight have separate option bits, and only the one for the present
    // mode counts.
    const int16_t forbidding = _fly_forward ? OPTION_DISABLE_DCM_FALLBACK_FW : OPTION_DISABLE_DCM_FALLBACK_VTOL;
    if ((params.options.get() & forbidding) != 0) {
        return false;
    }
    NV_AHRS_Sensors::GpsFix gps;
    sensors().gps_fix(gps);
    if (is_armed) {
        // When armed, a 3D fix that the filter is set up to use but is not using, or that yields
        // no absolute position, is reason enough to leave EKF3.
        if (params.gps_use.get() != 0 && should_use_gps && gps.status >= NV_AHRS_Sensors::FIX_3D &&
            !(status.flags.using_gps && status.flags.horiz_pos_abs_ok)) {
            return true;
        }
        if (status.flags.const_pos_mode) {
            return true;
        }
    }
    // Good horizontal velocity with either an absolute or a relative position keeps EKF3.
    if (status.flags.horiz_vel_ok && (status.flags.horiz_pos_abs_ok || status.flags.horiz_pos_rel_ok)) {
        return false;
    }
    // Last exception: without compass yaw, a nearly stationary vehicle with a good 3D fix keeps
    // EKF3 although its horizontal solution is not ready. At a ground speed of 2.0 or more the
    // exception ends and DCM is used.
    const bool still_with_good_gps = !sensors().compass_use_for_yaw() && gps.status >= NV_AHRS_Sensors::FIX_3D &&
                                     gps.ground_speed < 2.0f && status.flags.gps_quality_good;
    return !still_with_good_gps;
}

void NV_AHRS::announce_active_kind()
{
    if (_active_EKF_type == _last_active_ekf_type) {
        return;
    }
    _last_active_ekf_type = _active_EKF_type;
    const char *name = "???";
    switch (EKFType(_active_EKF_type)) {
    case EKFType::DCM:
        name = "DCM";
        break;
    case EKFType::THREE:
        name = "EKF3";
        break;
    }
    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "AHRS: %s active", name);
}

void NV_AHRS::reset()
{
    WITH_SEMAPHORE(_rsem);
    _dcm.reset();
    if (_ekf3_started) {
        // If this fails, the flag drops to false: DCM takes over at the next choice and
        // update_EKF3() goes back to trying to start the filter.
        _ekf3_started = EKF3.InitialiseFilter();
    }
}

void NV_AHRS::reset_gyro_drift()
{
    WITH_SEMAPHORE(_rsem);
    _dcm.reset_gyro_drift();
    EKF3.resetGyroBias();
}

Matrix3f NV_AHRS::copy_rotation_body_to_ned()
{
    WITH_SEMAPHORE(_rsem);
    // Copied while the lock is held, so the caller can't get a matrix half overwritten by an
    // update.
    return _body_to_ned;
}

// The gyro of the lane in use: its drift is that lane's bias, which belongs to no other gyro.
Vector3f NV_AHRS::get_gyro_latest() const
{
    return sensors().ins_gyro(get_primary_gyro_index()) + _gyro_drift;
}

// Allows one view per object: a second request returns null, not the existing view. The destructor
// deletes the view, so callers must not.
NV_AHRS_View *NV_AHRS::create_view(Rotation rotation, float pitch_trim_deg)
{
    if (_view != nullptr) {
        return nullptr;
    }
    _view = new NV_AHRS_View(*this, rotation, pitch_trim_deg);
    return _view;
}

void NV_AHRS::set_trim(const Vector3f &trim)
{
    const Vector3f limited(constrain_float(trim.x, -MAX_TRIM_RAD, MAX_TRIM_RAD),
                           constrain_float(trim.y, -MAX_TRIM_RAD, MAX_TRIM_RAD),
                           constrain_float(trim.z, -MAX_TRIM_RAD, MAX_TRIM_RAD));
    params.trim.set_and_save(limited);
}

void NV_AHRS::add_trim(float roll_in_radians, float pitch_in_radians, bool save_to_eeprom)
{
    // Adjusts roll and pitch only, leaving the yaw trim as it is. The limit applies to the sum, so
    // repeated small steps can't creep past it.
    Vector3f trim = params.trim.get();
    trim.x = constrain_float(trim.x + roll_in_radians, -MAX_TRIM_RAD, MAX_TRIM_RAD);
    trim.y = constrain_float(trim.y + pitch_in_radians, -MAX_TRIM_RAD, MAX_TRIM_RAD);
    if (save_to_eeprom) {
        params.trim.set_and_save(trim);
    } else {
        params.trim.set(trim);
    }
}

void NV_AHRS::update_orientation()
{
    const uint32_t now_ms = NV_HAL::millis();
    // The first call sets the orientation even when armed. After that it is refreshed at most once
    // a second and only while disarmed, so a parameter changed while armed waits for disarming.
    if (_orientation_updated && (now_ms - _last_orientation_update_ms < ORIENTATION_UPDATE_MS || armed())) {
        return;
    }
    _orientation_updated = true;
    _last_orientation_update_ms = now_ms;
    sensors().set_board_orientation(Rotation(params.board_orientation.get()));
}

Vector2f NV_AHRS::earth_to_body2D(const Vector2f &ef) const
{
    // Turns the vector by minus the yaw: at a yaw of 90 degrees, north (1, 0) becomes (0, -1),
    // which is to the left. body_to_earth2D() is the exact inverse.
    return Vector2f(ef.x * cos_yaw() + ef.y * sin_yaw(), -ef.x * sin_yaw() + ef.y * cos_yaw());
}

Vector2f NV_AHRS::body_to_earth2D(const Vector2f &bf) const
{
    return Vector2f(bf.x * cos_yaw() - bf.y * sin_yaw(), bf.x * sin_yaw() + bf.y * cos_yaw());
}

NV_AHRS *NV::ahrs()
{
    return NV_AHRS::get_singleton();
}
