#pragma once

// The base of the visual-odometry backends: the front end they serve, when they last
// took data, and the body-frame increments (VISION_POSITION_DELTA) every backend passes
// on the same way.

#include <stdint.h>

#include "core/math/quaternion.h"
#include "core/math/vector3.h"
#include "platform/mavlink/mavlink.h"
#include "sensors/visual_odom/visual_odom.h"

class NV_VisualOdom_Backend {
public:
    explicit NV_VisualOdom_Backend(NV_VisualOdom &frontend) : _frontend(frontend) {}
    virtual ~NV_VisualOdom_Backend() = default;
    NV_VisualOdom_Backend(const NV_VisualOdom_Backend &) = delete;
    NV_VisualOdom_Backend &operator=(const NV_VisualOdom_Backend &) = delete;

    virtual void handle_pose_estimate(uint64_t remote_time_us, uint32_t time_ms, float x, float y, float z,
                                      const Quaternion &attitude, float posErr, float angErr, uint8_t reset_counter,
                                      int8_t quality) = 0;
    virtual void handle_vision_speed_estimate(uint64_t remote_time_us, uint32_t time_ms, const Vector3f &vel,
                                              uint8_t reset_counter, int8_t quality) = 0;
    virtual void request_align_yaw_to_ahrs() {}
    virtual void align_position_to_ahrs(bool align_xy, bool align_z)
    {
        (void)align_xy;
        (void)align_z;
    }
    virtual bool pre_arm_check(char *failure_msg, uint8_t failure_msg_len) const
    {
        (void)failure_msg;
        (void)failure_msg_len;
        return true;
    }

    void handle_vision_position_delta_msg(const mavlink_message_t &msg);
    bool healthy() const;

protected:
    // When the last position reset happened: a new `reset_counter` is one now.
    uint32_t get_reset_timestamp_ms(uint8_t reset_counter);
    // The position and attitude errors held to their floors (the noise parameters) and
    // ceilings.
    float pos_error(float posErr) const;
    float ang_error(float angErr) const;
    bool quality_passes(int8_t quality) const { return quality >= _frontend.get_quality_min(); }
    void Write_VisualPosition(uint64_t remote_time_us, uint32_t time_ms, const Vector3f &pos,
                              const Quaternion &attitude, float pos_err, float ang_err, uint8_t reset_counter,
                              bool ignored, int8_t quality) const;
    void Write_VisualVelocity(uint64_t remote_time_us, uint32_t time_ms, const Vector3f &vel, uint8_t reset_counter,
                              bool ignored, int8_t quality) const;

    NV_VisualOdom &_frontend;
    uint32_t _last_update_ms = 0;
    bool _updated = false;

private:
    uint8_t _last_reset_counter = 0;
    uint32_t _reset_timestamp_ms = 0;
};
