// What the reference hands to the Kalman filter or asks of it: some only while EKF3 is
// the configured kind, some only while it is the active one, some always.
#include "estimation/ahrs/ahrs.h"

#include "gcs/gcs_mavlink.h"

// The test is on the configured kind, so the filter's figures can be had even while the DCM
// estimator is the active one. With another kind configured the filter is not asked and the
// arguments keep their old values.
bool NV_AHRS::get_innovations(Vector3f &velocity, Vector3f &position, Vector3f &magnetometer, float &tas,
                              float &yaw) const
{
    return ekf_type() == EKFType::THREE && EKF3.getInnovations(velocity, position, magnetometer, tas, yaw);
}

bool NV_AHRS::get_variances(float &vel_var, float &pos_var, float &hgt_var, Vector3f &mag_var, float &tas_var) const
{
    // The filter's call requires this argument; callers of this method are not given it.
    Vector2f offset;
    return ekf_type() == EKFType::THREE && EKF3.getVariances(vel_var, pos_var, hgt_var, mag_var, tas_var, offset);
}

bool NV_AHRS::is_vibration_affected() const
{
    return ekf_type() == EKFType::THREE && EKF3.isVibrationAffected();
}

bool NV_AHRS::getMagOffsets(uint8_t mag_idx, Vector3f &mag_offsets) const
{
    return ekf_type() == EKFType::THREE && EKF3.getMagOffsets(mag_idx, mag_offsets);
}

void NV_AHRS::send_ekf_status_report(GCS_MAVLINK &link) const
{
    nav_ekf_status_report r;
    // Nothing is sent unless the filter filled the report, so the ground station never receives an
    // empty one from here.
    if (ekf_type() == EKFType::THREE && EKF3.getStatusReport(r)) {
        mavlink_msg_ekf_status_report_send(link.get_chan(), r.velocity_variance, r.pos_horiz_variance,
                                           r.pos_vert_variance, r.compass_variance, r.terrain_alt_variance, r.flags,
                                           r.airspeed_variance);
    }
}

// Here the active kind decides, since a jump in the filter's yaw matters only to users of its
// output. While another estimator serves, the result is 0 and yaw_ang is left untouched, so test
// the result first.
uint32_t NV_AHRS::getLastYawResetAngle(float &yaw_ang)
{
    return active_EKF_type() == EKFType::THREE ? EKF3.getLastYawResetAngle(yaw_ang) : 0;
}

uint32_t NV_AHRS::getLastPosNorthEastReset(Vector2f &pos)
{
    return active_EKF_type() == EKFType::THREE ? EKF3.getLastPosNorthEastReset(pos) : 0;
}

uint32_t NV_AHRS::getLastPosDownReset(float &pos_delta)
{
    return active_EKF_type() == EKFType::THREE ? EKF3.getLastPosDownReset(pos_delta) : 0;
}

// On false from the active-kind test, limit is not written, so the caller must bring its own
// default.
bool NV_AHRS::get_hgt_ctrl_limit(float &limit) const
{
    return active_EKF_type() == EKFType::THREE && EKF3.getHeightControlLimit(limit);
}

bool NV_AHRS::get_hagl(float &hagl) const
{
    return active_EKF_type() == EKFType::THREE && EKF3.getHAGL(hagl);
}

// Dropped without notice while the filter is not active; the request is not kept for later.
void NV_AHRS::check_lane_switch()
{
    if (active_EKF_type() == EKFType::THREE) {
        EKF3.checkLaneSwitch();
    }
}

void NV_AHRS::request_yaw_reset()
{
    if (active_EKF_type() == EKFType::THREE) {
        EKF3.requestYawReset();
    }
}

// Passed on whichever estimator serves, so the choice is already in place when the filter takes
// over.
void NV_AHRS::set_posvelyaw_source_set(uint8_t source_set_idx)
{
    EKF3.setPosVelYawSourceSet(source_set_idx);
}

// Like the other measurement writers below, this feeds the filter without testing the kind, so its
// inputs do not stop while the DCM estimator serves. Nothing tells the caller whether a sample was
// used.
void NV_AHRS::writeOptFlowMeas(uint8_t raw_flow_quality, const Vector2f &raw_flow_rates,
                               const Vector2f &raw_gyro_rates, uint32_t msec_flow_meas, const Vector3f &pos_offset,
                               float height_override)
{
    EKF3.writeOptFlowMeas(raw_flow_quality, raw_flow_rates, raw_gyro_rates, msec_flow_meas, pos_offset,
                          height_override);
}

bool NV_AHRS::getOptFlowSample(uint32_t &time_ms, Vector2f &flow_rate, Vector2f &body_rate,
                               Vector2f &los_pred) const
{
    return EKF3.getOptFlowSample(time_ms, flow_rate, body_rate, los_pred);
}

void NV_AHRS::writeBodyFrameOdom(float quality, const Vector3f &delta_pos, const Vector3f &delta_angles,
                                 float delta_time, uint32_t time_stamp_ms, uint16_t delay_ms,
                                 const Vector3f &pos_offset)
{
    EKF3.writeBodyFrameOdom(quality, delta_pos, delta_angles, delta_time, time_stamp_ms, delay_ms, pos_offset);
}

void NV_AHRS::writeExtNavData(const Vector3f &pos, const Quaternion &quat, float pos_err, float ang_err,
                              uint32_t time_stamp_ms, uint16_t delay_ms, uint32_t reset_time_ms)
{
    EKF3.writeExtNavData(pos, quat, pos_err, ang_err, time_stamp_ms, delay_ms, reset_time_ms);
}

void NV_AHRS::writeExtNavVelData(const Vector3f &vel, float err, uint32_t time_stamp_ms, uint16_t delay_ms)
{
    EKF3.writeExtNavVelData(vel, err, time_stamp_ms, delay_ms);
}

// Describes the filter's own yaw source, even when the attitude being served comes from the DCM
// estimator.
bool NV_AHRS::using_noncompass_for_yaw() const
{
    return EKF3.using_noncompass_for_yaw();
}

bool NV_AHRS::using_extnav_for_yaw() const
{
    return EKF3.using_extnav_for_yaw();
}

const EKFGSF_yaw *NV_AHRS::get_yaw_estimator() const
{
    return EKF3.get_yawEstimator();
}

bool NV_AHRS::resetHeightDatum()
{
    WITH_SEMAPHORE(_rsem);
    if (active_EKF_type() == EKFType::DCM) {
        // The filter is reset even while it is not serving, but its answer is discarded: false
        // tells the caller that the active estimator's height was not reset.
        EKF3.resetHeightDatum();
        return false;
    }
    return EKF3.resetHeightDatum();
}

void NV_AHRS::set_terrain_hgt_stable(bool stable)
{
    // Only changes reach the filter, so repeated calls with the same value cost nothing. The
    // stored flag must therefore stay in step with what the filter was last told.
    if (stable == _terrain_hgt_stable) {
        return;
    }
    _terrain_hgt_stable = stable;
    EKF3.setTerrainHgtStable(stable);
}

// Both outputs come from a single estimator, the filter when active and otherwise the DCM one, so
// the speed limit and the gain always belong together.
void NV_AHRS::getControlLimits(float &ekf_gnd_spd_limit, float &ekf_nav_vel_gain_scaler) const
{
    if (active_EKF_type() == EKFType::THREE) {
        EKF3.getEkfControlLimits(ekf_gnd_spd_limit, ekf_nav_vel_gain_scaler);
        return;
    }
    _dcm.get_control_limits(ekf_gnd_spd_limit, ekf_nav_vel_gain_scaler);
}

float NV_AHRS::getControlScaleZ() const
{
    // A quarter only while the DCM estimator is active: a gain of 0.8 multiplied by this becomes
    // 0.2. Any other active kind leaves it unchanged.
    return active_EKF_type() == EKFType::DCM ? 0.25f : 1.0f;
}
