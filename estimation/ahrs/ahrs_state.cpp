// The cached answers of the active estimator, filled at the end of every update, and
// the getters that read the estimators themselves.
#include "board/hal/hal.h"
#include "board/hal/util.h"
#include "core/internal_error/internal_error.h"
#include "estimation/ahrs/ahrs.h"

// Asks the estimators for each answer once and stores it, with a validity flag where it can fail.
// The cached getters below then only copy, so their answers are as old as the last call of this.
// ground_speed is computed from the vector stored just before it, so those two lines must keep
// their order.
void NV_AHRS::update_state()
{
    _state.primary_IMU = _get_primary_IMU_index();
    // Gyro and accelerometer follow the same IMU, so the filter's bias and the sensor it belongs
    // to stay paired.
    _state.primary_gyro = _state.primary_IMU;
    _state.primary_accel = _state.primary_IMU;
    _state.primary_core = _get_primary_core_index();
    _state.wind_estimate_ok = _wind_estimate(_state.wind_estimate);
    _state.EAS2TAS = sensors().eas2tas();
    _state.airspeed_ok = _airspeed_estimate(_state.airspeed, _state.airspeed_estimate_type);
    _state.airspeed_true_ok = _airspeed_estimate_true(_state.airspeed_true);
    _state.airspeed_vec_ok = _airspeed_vector_true(_state.airspeed_vec);
    _state.quat_ok = _get_quaternion(_state.quat);
    _state.secondary_attitude_ok = _get_secondary_attitude(_state.secondary_attitude);
    _state.secondary_quat_ok = _get_secondary_quaternion(_state.secondary_quat);
    _state.location_ok = _get_location(_state.location);
    _state.secondary_pos_ok = _get_secondary_position(_state.secondary_pos);
    _state.ground_speed_vec = _groundspeed_vector();
    _state.ground_speed = _state.ground_speed_vec.length();
    _getCorrectedDeltaVelocityNED(_state.corrected_dv, _state.corrected_dv_dt);
    _state.origin_ok = _get_origin(_state.origin);
    _state.velocity_NED_ok = _get_velocity_NED(_state.velocity_NED);
}

uint8_t NV_AHRS::_get_primary_IMU_index() const
{
    if (active_EKF_type() == EKFType::THREE) {
        const int8_t imu = EKF3.getPrimaryCoreIMUIndex();
        // A negative index cannot serve as an unsigned sensor number, so the front end's primary
        // gyro is used instead.
        if (imu >= 0) {
            return uint8_t(imu);
        }
    }
    return sensors().ins_primary_gyro();
}

int8_t NV_AHRS::_get_primary_core_index() const
{
    switch (active_EKF_type()) {
    case EKFType::DCM:
        return 0;
    case EKFType::THREE:
        return EKF3.getPrimaryCoreIndex();
    }
    // Reached only if the active type holds a value outside the two cases; -1 then marks no core.
    NV::internalerror().error(NV_InternalError::error_t::flow_of_ctrl, __LINE__);
    return -1;
}

bool NV_AHRS::_wind_estimate(Vector3f &wind) const
{
    if (active_EKF_type() == EKFType::THREE) {
        return EKF3.getWind(wind);
    }
    return _dcm.wind_estimate(wind);
}

// The filter's airspeed sensor when it is active and that sensor works, else the primary.
uint8_t NV_AHRS::active_airspeed_index() const
{
    if (active_EKF_type() == EKFType::THREE) {
        const uint8_t active = EKF3.getActiveAirspeed();
        if (sensors().airspeed_enabled(active) && sensors().airspeed_healthy(active)) {
            return active;
        }
    }
    return sensors().airspeed_primary();
}

// Says whether the airspeed sensor may be used now, not just whether it is enabled. Without a
// filter status the rejection test is skipped and a healthy sensor is accepted.
bool NV_AHRS::airspeed_sensor_enabled() const
{
    const uint8_t index = active_airspeed_index();
    nav_filter_status status;
    const bool have_status = get_filter_status(status);
    if (!sensors().airspeed_enabled(index) || !sensors().airspeed_healthy(index)) {
        return false;
    }
    // Flying forward and armed, an airspeed the filter rejects is used only while it
    // dead-reckons.
    if (_fly_forward && armed() && have_status && status.flags.rejecting_airspeed) {
        return status.flags.dead_reckoning;
    }
    return true;
}

// Tries three sources in order: the sensor, then the filter's velocity less its wind, then DCM.
// DCM_SYNTHETIC is set before DCM has answered, so that type counts only with a true result.
bool NV_AHRS::_airspeed_estimate(float &airspeed, AirspeedEstimateType &type) const
{
    NV_AHRS_Sensors::GpsFix gps;
    sensors().gps_fix(gps);
    const float wind_max = float(params.wind_max.get());
    if (airspeed_sensor_enabled()) {
        airspeed = sensors().airspeed(active_airspeed_index());
        if (wind_max > 0.0f && gps.status >= NV_AHRS_Sensors::FIX_2D) {
            const float eas2tas = sensors().eas2tas();
            // The limits are ground speed plus or minus the largest wind, which compare with true
            // airspeed, so the reading is converted first and back afterwards. With ground speed
            // 20, wind 10 and a ratio of 1.25, a reading of 28 becomes 35, is held to 30 and
            // returns as 24.
            airspeed = constrain_float(airspeed * eas2tas, gps.ground_speed - wind_max, gps.ground_speed + wind_max) /
                       eas2tas;
        }
        type = AirspeedEstimateType::AIRSPEED_SENSOR;
        return true;
    }
    if (!_wind_estimation) {
        // airspeed is not written here, so the cached value stays the last one while its flag goes
        // false.
        type = AirspeedEstimateType::NO_NEW_ESTIMATE;
        return false;
    }
    Vector3f wind;
    Vector3f velocity;
    // Air velocity is ground velocity minus wind, so both must be available; if either fails, DCM
    // is asked instead.
    if (active_EKF_type() == EKFType::THREE && EKF3.getWind(wind) && _get_velocity_NED(velocity)) {
        float true_airspeed = (velocity - wind).length();
        if (wind_max > 0.0f) {
            // The lower limit stops at 0: ground speed 5 with a wind limit of 10 gives the range 0
            // to 15.
            const float low = gps.ground_speed - wind_max > 0.0f ? gps.ground_speed - wind_max : 0.0f;
            true_airspeed = constrain_float(true_airspeed, low, gps.ground_speed + wind_max);
        } else if (true_airspeed < 0.0f) {
            true_airspeed = 0.0f;
        }
        airspeed = true_airspeed / sensors().eas2tas();
        type = AirspeedEstimateType::EKF3_SYNTHETIC;
        return true;
    }
    type = AirspeedEstimateType::DCM_SYNTHETIC;
    return _dcm.airspeed_estimate(airspeed);
}

bool NV_AHRS::_airspeed_estimate_true(float &airspeed) const
{
    float eas;
    // The filter path reuses the whole choice above, sensor included; with DCM active only DCM's
    // own estimate is asked.
    if (active_EKF_type() == EKFType::THREE) {
        AirspeedEstimateType type;
        if (!_airspeed_estimate(eas, type)) {
            return false;
        }
    } else if (!_dcm.airspeed_estimate(eas)) {
        return false;
    }
    // From equivalent to true airspeed: 24 m/s at a ratio of 1.25 is 30 m/s.
    airspeed = eas * sensors().eas2tas();
    return true;
}

bool NV_AHRS::_airspeed_vector_true(Vector3f &vec) const
{
    return active_EKF_type() == EKFType::THREE && EKF3.getAirSpdVec(vec);
}

bool NV_AHRS::_get_quaternion(Quaternion &quat) const
{
    switch (active_EKF_type()) {
    case EKFType::DCM:
        _dcm.get_quaternion(quat);
        break;
    case EKFType::THREE:
        if (!_ekf3_started) {
            return false;
        }
        EKF3.getQuaternion(quat);
        break;
    }
    // Turns by the negated trim. The secondary quaternion gets the same turn, so the two stay
    // comparable.
    quat.rotate(-params.trim.get());
    return true;
}

bool NV_AHRS::_get_location(Location &loc) const
{
    if (active_EKF_type() == EKFType::THREE) {
        if (EKF3.getLLH(loc)) {
            return true;
        }
        // With this flag set, a filter without a position is reported as a failure; otherwise
        // DCM's position fills in below.
        if ((_flags & FLAG_ALWAYS_USE_EKF) != 0) {
            return false;
        }
    }
    loc = _dcm_estimates.location;
    return _dcm_estimates.location_valid;
}

// Secondary means the estimator not in use: DCM while the filter is active, the filter while DCM
// is. The second case needs the filter both configured and started.
bool NV_AHRS::_get_secondary_attitude(Vector3f &eulers) const
{
    if (active_EKF_type() == EKFType::THREE) {
        eulers = Vector3f(_dcm_estimates.roll_rad, _dcm_estimates.pitch_rad, _dcm_estimates.yaw_rad);
        return true;
    }
    if (params.ekf_type.get() != int8_t(EKFType::THREE) || !_ekf3_started) {
        return false;
    }
    EKF3.getEulerAngles(eulers);
    return true;
}

bool NV_AHRS::_get_secondary_quaternion(Quaternion &quat) const
{
    if (active_EKF_type() == EKFType::THREE) {
        _dcm.get_quaternion(quat);
    } else if (params.ekf_type.get() != int8_t(EKFType::THREE) || !_ekf3_started) {
        return false;
    } else {
        EKF3.getQuaternion(quat);
    }
    quat.rotate(-params.trim.get());
    return true;
}

bool NV_AHRS::_get_secondary_position(Location &loc) const
{
    if (active_EKF_type() == EKFType::THREE) {
        loc = _dcm_estimates.location;
        return _dcm_estimates.location_valid;
    }
    if (params.ekf_type.get() != int8_t(EKFType::THREE) || !_ekf3_started) {
        return false;
    }
    return EKF3.getLLH(loc);
}

Vector2f NV_AHRS::_groundspeed_vector()
{
    if (active_EKF_type() == EKFType::THREE) {
        Vector3f velocity;
        EKF3.getVelNED(velocity);
        return Vector2f(velocity.x, velocity.y);
    }
    return _dcm.groundspeed_vector();
}

void NV_AHRS::_getCorrectedDeltaVelocityNED(Vector3f &delta_velocity, float &dt) const
{
    // -1 stands for no filter IMU, which covers both DCM being active and a filter that returns a
    // negative index.
    const int8_t imu = active_EKF_type() == EKFType::THREE ? EKF3.getPrimaryCoreIMUIndex() : int8_t(-1);
    if (imu < 0) {
        if (!sensors().ins_delta_velocity(sensors().ins_primary_accel(), delta_velocity, dt)) {
            // Clears both outputs, so that a failed read leaves no old increment to be integrated
            // again.
            delta_velocity.zero();
            dt = 0.0f;
        }
        return;
    }
    if (!sensors().ins_delta_velocity(uint8_t(imu), delta_velocity, dt)) {
        delta_velocity.zero();
        dt = 0.0f;
        return;
    }
    Vector3f accel_bias;
    EKF3.getAccelBias(-1, accel_bias);
    // Multiplying the bias by dt turns m/s^2 into the m/s of the increment. It is removed before
    // the rotation because it belongs to the sensor's axes, not to NED.
    delta_velocity = (_body_to_ned * _rotation_autopilot_body_to_vehicle_body) * (delta_velocity - accel_bias * dt);
    // An accelerometer at rest measures the upward support force, so z is -g * dt here, down being
    // positive; adding g * dt brings it to 0 whatever the tilt.
    delta_velocity.z += GRAVITY_MSS * dt;
}

bool NV_AHRS::_get_velocity_NED(Vector3f &vec) const
{
    if (active_EKF_type() == EKFType::THREE) {
        EKF3.getVelNED(vec);
        return true;
    }
    return _dcm.get_velocity_NED(vec);
}

bool NV_AHRS::_get_vert_pos_rate_D(float &velocity) const
{
    if (active_EKF_type() == EKFType::THREE) {
        velocity = EKF3.getPosDownDerivative();
        return true;
    }
    return _dcm.get_vert_pos_rate_D(velocity);
}

// --- The cached copies -------------------------------------------------------------------

bool NV_AHRS::get_location(Location &loc) const
{
    // The copy is written even when the flag is false, so callers must check the result before
    // using loc. The other cached getters that return a flag work the same way.
    loc = _state.location;
    return _state.location_ok;
}

bool NV_AHRS::get_quaternion(Quaternion &quat) const
{
    quat = _state.quat;
    return _state.quat_ok;
}

bool NV_AHRS::get_velocity_NED(Vector3f &vec) const
{
    vec = _state.velocity_NED;
    return _state.velocity_NED_ok;
}

bool NV_AHRS::wind_estimate(Vector3f &wind) const
{
    wind = _state.wind_estimate;
    return _state.wind_estimate_ok;
}

bool NV_AHRS::airspeed_estimate(float &airspeed) const
{
    airspeed = _state.airspeed;
    return _state.airspeed_ok;
}

bool NV_AHRS::airspeed_estimate(float &airspeed, AirspeedEstimateType &type) const
{
    airspeed = _state.airspeed;
    type = _state.airspeed_estimate_type;
    return _state.airspeed_ok;
}

bool NV_AHRS::airspeed_estimate_true(float &airspeed) const
{
    airspeed = _state.airspeed_true;
    return _state.airspeed_true_ok;
}

bool NV_AHRS::airspeed_vector_true(Vector3f &vec) const
{
    vec = _state.airspeed_vec;
    return _state.airspeed_vec_ok;
}

void NV_AHRS::getCorrectedDeltaVelocityNED(Vector3f &delta_velocity, float &dt) const
{
    // No flag comes with this pair; a dt of 0 marks a failed read.
    delta_velocity = _state.corrected_dv;
    dt = _state.corrected_dv_dt;
}

bool NV_AHRS::get_secondary_attitude(Vector3f &eulers) const
{
    eulers = _state.secondary_attitude;
    return _state.secondary_attitude_ok;
}

bool NV_AHRS::get_secondary_quaternion(Quaternion &quat) const
{
    quat = _state.secondary_quat;
    return _state.secondary_quat_ok;
}

bool NV_AHRS::get_secondary_position(Location &loc) const
{
    loc = _state.secondary_pos;
    return _state.secondary_pos_ok;
}

bool NV_AHRS::get_origin(Location &ret) const
{
    ret = _state.origin;
    return _state.origin_ok;
}

bool NV_AHRS::get_vert_pos_rate_D(float &velocity) const
{
    // Not cached: this asks the active estimator at the time of the call.
    return _get_vert_pos_rate_D(velocity);
}
