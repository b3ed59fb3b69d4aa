#pragma once

// Visual odometry: position, attitude and velocity estimates of an external vision system
// (a companion computer speaking MAVLink), scaled, turned into the vehicle's frame and,
// for tracking cameras, aligned in yaw and position with the estimator, then handed to
// the estimator as external navigation. The ground-station link hands it the vision
// messages.

#include <stdint.h>

#include "core/math/quaternion.h"
#include "core/math/rotation.h"
#include "core/math/vector3.h"
#include "core/param/param.h"
#include "platform/mavlink/mavlink.h"
#include "sensors/visual_odom/visual_odom_links.h"

class NV_VisualOdom_Backend;

class NV_VisualOdom {
    friend class NV_VisualOdom_Backend;

public:
    // VISO_TYPE values.
    enum class VisualOdom_Type : int8_t {
        None = 0,
        MAV = 1,
        IntelT265 = 2,
        VOXL = 3,
    };
    // A backend not updated for this long is not healthy.
    static constexpr uint32_t HEALTH_TIMEOUT_MS = 300;

    NV_VisualOdom();
    ~NV_VisualOdom();
    NV_VisualOdom(const NV_VisualOdom &) = delete;
    NV_VisualOdom &operator=(const NV_VisualOdom &) = delete;

    static NV_VisualOdom *get_singleton() { return _singleton; }
    static const NV_Param::GroupInfo var_info[];

    static void set_links(NV_VisualOdomLinks *links);
    static NV_VisualOdomLinks &links();

    // Start-up: creates the backend of VISO_TYPE.
    void init();
    bool enabled() const { return get_type() != VisualOdom_Type::None; }
    bool healthy() const;
    VisualOdom_Type get_type() const { return VisualOdom_Type(_type.get()); }

    // VISION_POSITION_DELTA.
    void handle_vision_position_delta_msg(const mavlink_message_t &msg);
    // A pose in the camera's frame with its errors (m, rad); quality in percent. Vision
    // messages carry no quality: they give 0, which VISO_QUAL_MIN 0 lets pass.
    void handle_pose_estimate(uint64_t remote_time_us, uint32_t time_ms, float x, float y, float z, float roll,
                              float pitch, float yaw, float posErr, float angErr, uint8_t reset_counter,
                              int8_t quality = 0);
    void handle_pose_estimate(uint64_t remote_time_us, uint32_t time_ms, float x, float y, float z,
                              const Quaternion &attitude, float posErr, float angErr, uint8_t reset_counter,
                              int8_t quality = 0);
    void handle_vision_speed_estimate(uint64_t remote_time_us, uint32_t time_ms, const Vector3f &vel,
                                      uint8_t reset_counter, int8_t quality = 0);

    void request_align_yaw_to_ahrs();
    void align_position_to_ahrs(bool align_xy, bool align_z);
    // False, with the reason in `failure_msg`, when the data is not fit to arm on.
    bool pre_arm_check(char *failure_msg, uint8_t failure_msg_len) const;

    // The backends' view of the parameters.
    const Vector3f &get_pos_offset() const { return _pos_offset.get(); }
    Rotation get_orientation() const { return Rotation(_orientation.get()); }
    float get_pos_scale() const { return _pos_scale.get(); }
    uint16_t get_delay_ms() const { return uint16_t(_delay_ms.get() < 0 ? 0 : _delay_ms.get()); }
    float get_vel_noise() const { return _vel_noise.get(); }
    float get_pos_noise() const { return _pos_noise.get(); }
    float get_yaw_noise() const { return _yaw_noise.get(); }
    int8_t get_quality_min() const { return _quality_min.get(); }

private:
    static NV_VisualOdom *_singleton;
    static NV_VisualOdomLinks *_links;

    NV_Int8 _type;
    NV_Vector3f _pos_offset;
    NV_Int8 _orientation;
    NV_Float _pos_scale;
    NV_Int16 _delay_ms;
    NV_Float _vel_noise;
    NV_Float _pos_noise;
    NV_Float _yaw_noise;
    NV_Int8 _quality_min;

    NV_VisualOdom_Backend *_driver = nullptr;
};

namespace NV {
NV_VisualOdom *visualodom();
}
