// The state estimator as the flow, visual-odometry and beacon libraries see it, until the
// estimator exists: it gives the gyro and yaw rate (the test's, or the world's truth),
// the flow sample it "fused" with its line-of-sight prediction (set by the test), and
// keeps every measurement handed to it.
#pragma once

#include <stdint.h>

#include <vector>

#include "core/math/vector2.h"
#include "core/math/vector3.h"
#include "core/math/quaternion.h"
#include "sensors/optical_flow/optical_flow_links.h"
#include "sensors/visual_odom/visual_odom_links.h"

namespace flow_test {

class FakeEstimator : public NV_OpticalFlowLinks, public NV_VisualOdomLinks {
public:
    struct FlowMeas {
        uint8_t quality;
        Vector2f flow_rate, body_rate;
        uint32_t time_ms;
        Vector3f pos_offset;
        float height_override;
    };
    struct FlowSample {
        uint32_t time_ms;
        Vector2f flow_rate, body_rate, los_pred;
    };

    Vector3f gyro() override;
    float yaw_rate() override { return yaw_rate_rad_s; }
    void writeOptFlowMeas(uint8_t quality, const Vector2f &flow_rate, const Vector2f &body_rate, uint32_t time_ms,
                          const Vector3f &pos_offset, float height_override) override
    {
        flow_meas.push_back({quality, flow_rate, body_rate, time_ms, pos_offset, height_override});
    }
    bool getOptFlowSample(uint32_t &time_ms, Vector2f &flow_rate, Vector2f &body_rate, Vector2f &los_pred) override;

    struct ExtNav {
        Vector3f pos;
        Quaternion quat;
        float pos_err, ang_err;
        uint32_t time_ms;
        uint16_t delay_ms;
        uint32_t reset_time_ms;
    };
    struct ExtNavVel {
        Vector3f vel;
        float err;
        uint32_t time_ms;
        uint16_t delay_ms;
    };
    struct BodyOdom {
        float quality;
        Vector3f delta_pos, delta_angles;
        float delta_time_s;
        uint32_t time_ms;
        uint16_t delay_ms;
        Vector3f pos_offset;
    };

    bool initialised() override { return started; }
    bool have_initial_yaw() override { return has_yaw; }
    bool using_extnav_for_yaw() override { return extnav_yaw; }
    float yaw() override { return attitude.get_euler_yaw(); }
    bool get_quaternion(Quaternion &quat) override
    {
        quat = attitude;
        return has_attitude;
    }
    bool get_relative_position_NED_origin(Vector3f &pos) override
    {
        pos = position;
        return has_position;
    }
    void writeExtNavData(const Vector3f &pos, const Quaternion &quat, float pos_err, float ang_err, uint32_t time_ms,
                         uint16_t delay_ms, uint32_t reset_time_ms) override
    {
        ext_nav.push_back({pos, quat, pos_err, ang_err, time_ms, delay_ms, reset_time_ms});
    }
    void writeExtNavVelData(const Vector3f &vel, float err, uint32_t time_ms, uint16_t delay_ms) override
    {
        ext_nav_vel.push_back({vel, err, time_ms, delay_ms});
    }
    void writeBodyFrameOdom(float quality, const Vector3f &delta_pos, const Vector3f &delta_angles, float delta_time_s,
                            uint32_t time_ms, uint16_t delay_ms, const Vector3f &pos_offset) override
    {
        body_odom.push_back({quality, delta_pos, delta_angles, delta_time_s, time_ms, delay_ms, pos_offset});
    }

    // The attitude and position it has (when told it has them).
    bool started = false;
    bool has_yaw = false;
    bool extnav_yaw = false;
    bool has_attitude = false;
    Quaternion attitude;
    bool has_position = false;
    Vector3f position;
    std::vector<ExtNav> ext_nav;
    std::vector<ExtNavVel> ext_nav_vel;
    std::vector<BodyOdom> body_odom;

    // The gyro: the world's body rates when set, else `gyro_rad_s`.
    bool gyro_from_world = false;
    Vector3f gyro_rad_s;
    float yaw_rate_rad_s = 0.0f;
    bool have_sample = false;
    FlowSample sample = {};
    std::vector<FlowMeas> flow_meas;
};

}  // namespace flow_test

#include "platform/mavlink/mavlink.h"

namespace flow_test {

// A received message of `fields`, as the link's parser hands it on.
template <typename T>
mavlink_message_t received_message(uint32_t msgid, const T &fields, uint8_t sysid = 2, uint8_t compid = 197)
{
    const mavlink_msg_entry_t *entry = mavlink_get_msg_entry(msgid);
    mavlink_message_t msg{};
    msg.msgid = msgid;
    msg.sysid = sysid;
    msg.compid = compid;
    msg.len = entry->max_length;
    mavlink_pack_struct(entry, &fields, msg.payload);
    return msg;
}

}  // namespace flow_test
