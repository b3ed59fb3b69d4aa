#pragma once

// A vision system whose estimates are already in the vehicle's frame: positions scaled,
// errors held to their limits, each estimate of enough quality passed on.

#include "sensors/visual_odom/visual_odom_backend.h"

class NV_VisualOdom_MAV : public NV_VisualOdom_Backend {
public:
    using NV_VisualOdom_Backend::NV_VisualOdom_Backend;

    void handle_pose_estimate(uint64_t remote_time_us, uint32_t time_ms, float x, float y, float z,
                              const Quaternion &attitude, float posErr, float angErr, uint8_t reset_counter,
                              int8_t quality) override;
    void handle_vision_speed_estimate(uint64_t remote_time_us, uint32_t time_ms, const Vector3f &vel,
                                      uint8_t reset_counter, int8_t quality) override;
};
