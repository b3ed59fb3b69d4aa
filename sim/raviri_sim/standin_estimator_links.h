// What the flow and visual-odometry libraries reach of the estimator, in the stand-in:
// the attitude reference's gyro, attitude, position and its external-navigation and
// flow intake (which its stand-in Kalman filter does not fuse yet).
#pragma once

#include "estimation/ahrs/ahrs.h"
#include "sensors/optical_flow/optical_flow_links.h"
#include "sensors/visual_odom/visual_odom_links.h"

namespace standin {

class EstimatorLinks : public NV_OpticalFlowLinks, public NV_VisualOdomLinks {
public:
    explicit EstimatorLinks(NV_AHRS &ahrs) : ahrs(ahrs) {}

    Vector3f gyro() override { return ahrs.get_gyro(); }
    float yaw_rate() override;
    void writeOptFlowMeas(uint8_t quality, const Vector2f &flow_rate, const Vector2f &body_rate, uint32_t time_ms,
                          const Vector3f &pos_offset, float height_override) override;
    bool getOptFlowSample(uint32_t &time_ms, Vector2f &flow_rate, Vector2f &body_rate, Vector2f &los_pred) override;

    bool initialised() override { return ahrs.initialised(); }
    bool have_initial_yaw() override { return ahrs.have_initial_yaw(); }
    bool using_extnav_for_yaw() override { return ahrs.using_extnav_for_yaw(); }
    float yaw() override { return ahrs.get_yaw(); }
    bool get_quaternion(Quaternion &quat) override { return ahrs.get_quaternion(quat); }
    bool get_relative_position_NED_origin(Vector3f &pos) override
    {
        return ahrs.get_relative_position_NED_origin(pos);
    }
    void writeExtNavData(const Vector3f &pos, const Quaternion &quat, float pos_err, float ang_err, uint32_t time_ms,
                         uint16_t delay_ms, uint32_t reset_time_ms) override;
    void writeExtNavVelData(const Vector3f &vel, float err, uint32_t time_ms, uint16_t delay_ms) override;
    void writeBodyFrameOdom(float quality, const Vector3f &delta_pos, const Vector3f &delta_angles, float delta_time_s,
                            uint32_t time_ms, uint16_t delay_ms, const Vector3f &pos_offset) override;

private:
    NV_AHRS &ahrs;
};

}  // namespace standin
