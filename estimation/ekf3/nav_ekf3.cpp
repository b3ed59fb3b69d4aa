#include "estimation/ekf3/nav_ekf3.h"

#include <string.h>

#include "board/hal/hal.h"
#include "board/hal/util.h"
#include "estimation/dal/dal.h"

NavEKF3::NavEKF3()
{
    _enable.set(1);
}

bool NavEKF3::InitialiseFilter()
{
    NV::dal().start_frame(NV_DAL::FrameType::InitialiseFilterEKF3);
    _stand_in.initialise_calls++;
    if (_enable.get() == 0 || !_stand_in.starts) {
        return false;
    }
    _num_cores = _stand_in.num_cores < MAX_CORES ? _stand_in.num_cores : MAX_CORES;
    return _num_cores != 0;
}

void NavEKF3::UpdateFilter()
{
    NV::dal().start_frame(NV_DAL::FrameType::UpdateFilterEKF3);
    _stand_in.update_calls++;
}

void NavEKF3::Log_Write()
{
    NV::dal().start_frame(NV_DAL::FrameType::LogWriteEKF3);
}

void NavEKF3::checkLaneSwitch()
{
    NV::dal().log_event3(NV_DAL::Event::checkLaneSwitch);
    _stand_in.lane_switch_checks++;
}

void NavEKF3::requestYawReset()
{
    NV::dal().log_event3(NV_DAL::Event::requestYawReset);
    _stand_in.yaw_reset_requests++;
}

void NavEKF3::resetGyroBias()
{
    NV::dal().log_event3(NV_DAL::Event::resetGyroBias);
    _stand_in.gyro_bias_resets++;
}

void NavEKF3::setTerrainHgtStable(bool stable)
{
    NV::dal().log_event3(stable ? NV_DAL::Event::setTerrainHgtStable : NV_DAL::Event::unsetTerrainHgtStable);
    _stand_in.terrain_hgt_stable = stable;
}

void NavEKF3::setPosVelYawSourceSet(uint8_t source_set)
{
    if (source_set < 3) {
        NV::dal().log_event3(NV_DAL::Event(uint8_t(NV_DAL::Event::setSourceSet0) + source_set));
    }
    _stand_in.source_set = int8_t(source_set);
}

void NavEKF3::writeOptFlowMeas(uint8_t quality, const Vector2f &flow_rates, const Vector2f &body_rates, uint32_t msec,
                               const Vector3f &pos_offset, float height_override)
{
    NV::dal().writeOptFlowMeas(quality, flow_rates, body_rates, msec, pos_offset, height_override);
}

void NavEKF3::writeBodyFrameOdom(float quality, const Vector3f &delta_pos, const Vector3f &delta_ang, float delta_time,
                                 uint32_t time_ms, uint16_t delay_ms, const Vector3f &pos_offset)
{
    NV::dal().writeBodyFrameOdom(quality, delta_pos, delta_ang, delta_time, time_ms, delay_ms, pos_offset);
}

void NavEKF3::writeExtNavData(const Vector3f &pos, const Quaternion &quat, float pos_err, float ang_err,
                              uint32_t time_ms, uint16_t delay_ms, uint32_t reset_time_ms)
{
    NV::dal().writeExtNavData(pos, quat, pos_err, ang_err, time_ms, delay_ms, reset_time_ms);
}

void NavEKF3::writeExtNavVelData(const Vector3f &vel, float err, uint32_t time_ms, uint16_t delay_ms)
{
    NV::dal().writeExtNavVelData(vel, err, time_ms, delay_ms);
}

bool NavEKF3::resetHeightDatum()
{
    NV::dal().log_event3(NV_DAL::Event::resetHeightDatum);
    _stand_in.height_datum_resets++;
    return _num_cores != 0 && _stand_in.height_datum_reset_ok;
}

bool NavEKF3::setOriginLLH(const Location &loc)
{
    NV::dal().log_SetOriginLLH3(loc);
    if (_num_cores == 0 || _stand_in.origin_set) {
        return false;
    }
    _stand_in.origin = loc;
    _stand_in.origin_set = true;
    return true;
}

bool NavEKF3::pre_arm_check(bool, char *failure_msg, uint16_t failure_msg_len) const
{
    const char *failure = _num_cores == 0 ? "no EKF3 cores" : _stand_in.prearm_failure;
    if (failure == nullptr) {
        return true;
    }
    hal.util->snprintf(failure_msg, failure_msg_len, "%s", failure);
    return false;
}

const NavEKF3::Core &NavEKF3::core(int8_t index) const
{
    if (index < 0 || index >= int8_t(_num_cores)) {
        index = int8_t(_stand_in.primary < MAX_CORES ? _stand_in.primary : 0);
    }
    return _stand_in.cores[index];
}

int8_t NavEKF3::getPrimaryCoreIMUIndex() const
{
    return _num_cores != 0 ? int8_t(core(-1).imu_index) : int8_t(-1);
}

void NavEKF3::getFilterStatus(nav_filter_status &status) const
{
    status.value = _num_cores != 0 ? _stand_in.status.value : 0;
}

void NavEKF3::getEulerAngles(Vector3f &eulers) const
{
    core(-1).attitude.to_euler(eulers);
}

void NavEKF3::getRotationBodyToNED(Matrix3f &mat) const
{
    core(-1).attitude.rotation_matrix(mat);
}

void NavEKF3::getQuaternionBodyToNED(int8_t index, Quaternion &quat) const
{
    quat = core(index).attitude;
}

void NavEKF3::getGyroBias(int8_t index, Vector3f &gyro_bias) const
{
    gyro_bias = _num_cores != 0 ? core(index).gyro_bias : Vector3f();
}

void NavEKF3::getAccelBias(int8_t index, Vector3f &accel_bias) const
{
    accel_bias = _num_cores != 0 ? core(index).accel_bias : Vector3f();
}

bool NavEKF3::getLLH(Location &loc) const
{
    if (_num_cores == 0) {
        return false;
    }
    loc = _stand_in.llh;
    return _stand_in.llh_ok;
}

bool NavEKF3::getOriginLLH(Location &loc) const
{
    if (_num_cores == 0 || !_stand_in.origin_set) {
        return false;
    }
    loc = _stand_in.origin;
    return true;
}

bool NavEKF3::getPosNE(Vector2f &pos_ne) const
{
    if (_num_cores == 0) {
        return false;
    }
    pos_ne = _stand_in.pos_ne;
    return _stand_in.pos_ne_ok;
}

bool NavEKF3::getPosD(float &pos_d) const
{
    if (_num_cores == 0) {
        return false;
    }
    pos_d = _stand_in.pos_d;
    return _stand_in.pos_d_ok;
}

bool NavEKF3::getWind(Vector3f &wind) const
{
    wind = _num_cores != 0 ? _stand_in.wind : Vector3f();
    return _num_cores != 0;
}

bool NavEKF3::getAirSpdVec(Vector3f &vel) const
{
    (void)vel;
    return false;
}

bool NavEKF3::getHAGL(float &hagl) const
{
    (void)hagl;
    return false;
}

bool NavEKF3::getInnovations(Vector3f &vel, Vector3f &pos, Vector3f &mag, float &tas, float &yaw) const
{
    vel.zero();
    pos.zero();
    mag.zero();
    tas = 0.0f;
    yaw = 0.0f;
    return _num_cores != 0;
}

bool NavEKF3::getVariances(float &vel, float &pos, float &hgt, Vector3f &mag, float &tas, Vector2f &offset) const
{
    vel = pos = hgt = tas = 0.0f;
    mag.zero();
    offset.zero();
    return _num_cores != 0;
}

bool NavEKF3::getMagOffsets(uint8_t, Vector3f &) const
{
    return false;
}

bool NavEKF3::getOptFlowSample(uint32_t &, Vector2f &, Vector2f &, Vector2f &) const
{
    return false;
}

uint32_t NavEKF3::getLastYawResetAngle(float &yaw_angle) const
{
    yaw_angle = 0.0f;
    return 0;
}

uint32_t NavEKF3::getLastPosNorthEastReset(Vector2f &position) const
{
    position = _stand_in.pos_ne_reset;
    return _stand_in.pos_ne_reset_ms;
}

uint32_t NavEKF3::getLastPosDownReset(float &pos_d) const
{
    pos_d = _stand_in.pos_d_reset;
    return _stand_in.pos_d_reset_ms;
}

bool NavEKF3::getHeightControlLimit(float &) const
{
    return false;
}

void NavEKF3::getEkfControlLimits(float &speed_limit, float &gain_scaler) const
{
    speed_limit = 400.0f;
    gain_scaler = 1.0f;
}
