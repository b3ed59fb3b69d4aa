/*
 * Passes the flow and visual-odometry libraries' calls on to the attitude reference, with
 * arguments and results unchanged; only the yaw rate is worked out here. The reference is held,
 * not owned, so it must outlive this object.
 */
#include "sim/raviri_sim/standin_estimator_links.h"

namespace standin {

// The gyro's component about the earth's vertical.
float EstimatorLinks::yaw_rate()
{
    const Matrix3f &dcm = ahrs.get_rotation_body_to_ned();
    // Row c of the body-to-NED matrix is the earth's down axis seen in the body frame, so the dot
    // product is the turn rate about it. Level, the row is (0, 0, 1) and the result is gyro z;
    // rolled 90 degrees right it is (0, 1, 0), giving gyro y.
    return dcm.c * ahrs.get_gyro();
}

void EstimatorLinks::writeOptFlowMeas(uint8_t quality, const Vector2f &flow_rate, const Vector2f &body_rate,
                                      uint32_t time_ms, const Vector3f &pos_offset, float height_override)
{
    ahrs.writeOptFlowMeas(quality, flow_rate, body_rate, time_ms, pos_offset, height_override);
}

bool EstimatorLinks::getOptFlowSample(uint32_t &time_ms, Vector2f &flow_rate, Vector2f &body_rate,
                                      Vector2f &los_pred)
{
    return ahrs.getOptFlowSample(time_ms, flow_rate, body_rate, los_pred);
}

void EstimatorLinks::writeExtNavData(const Vector3f &pos, const Quaternion &quat, float pos_err, float ang_err,
                                     uint32_t time_ms, uint16_t delay_ms, uint32_t reset_time_ms)
{
    ahrs.writeExtNavData(pos, quat, pos_err, ang_err, time_ms, delay_ms, reset_time_ms);
}

void EstimatorLinks::writeExtNavVelData(const Vector3f &vel, float err, uint32_t time_ms, uint16_t delay_ms)
{
    ahrs.writeExtNavVelData(vel, err, time_ms, delay_ms);
}

void EstimatorLinks::writeBodyFrameOdom(float quality, const Vector3f &delta_pos, const Vector3f &delta_angles,
                                        float delta_time_s, uint32_t time_ms, uint16_t delay_ms,
                                        const Vector3f &pos_offset)
{
    ahrs.writeBodyFrameOdom(quality, delta_pos, delta_angles, delta_time_s, time_ms, delay_ms, pos_offset);
}

}  // namespace standin
