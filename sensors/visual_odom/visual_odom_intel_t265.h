#pragma once

// A tracking camera that keeps its own frame: its yaw is aligned to the estimator's on
// the first pose the estimator can answer (a yaw trim that turns both attitude and
// position), its position can be aligned to the estimator's, and the camera's mounting
// rotation is taken out of its attitude. After the camera resets its position (a new
// reset counter) type 2 ignores its data for a second; type 3 re-aligns at once so that
// the track continues.

#include <stdint.h>

#include "core/math/matrix3.h"
#include "core/math/quaternion.h"
#include "core/math/vector3.h"
#include "sensors/visual_odom/visual_odom_backend.h"

class NV_VisualOdom_IntelT265 : public NV_VisualOdom_Backend {
public:
    // Data after a position reset is ignored this long (type 2).
    static constexpr uint32_t RESET_IGNORE_MS = 1000;
    // The pre-arm checks' limit on the camera's disagreement with the estimator.
    static constexpr float PREARM_MAX_DIFF_DEG = 10.0f;

    using NV_VisualOdom_Backend::NV_VisualOdom_Backend;

    void handle_pose_estimate(uint64_t remote_time_us, uint32_t time_ms, float x, float y, float z,
                              const Quaternion &attitude, float posErr, float angErr, uint8_t reset_counter,
                              int8_t quality) override;
    void handle_vision_speed_estimate(uint64_t remote_time_us, uint32_t time_ms, const Vector3f &vel,
                                      uint8_t reset_counter, int8_t quality) override;
    void request_align_yaw_to_ahrs() override { _align_yaw = true; }
    void align_position_to_ahrs(bool align_xy, bool align_z) override;
    bool pre_arm_check(char *failure_msg, uint8_t failure_msg_len) const override;

private:
    bool continuous_across_resets() const;
    // Turns the camera's yaw onto the estimator's; false while the estimator cannot tell.
    bool align_yaw_to_ahrs(const Vector3f &position, const Quaternion &attitude);
    void align_yaw(const Vector3f &position, const Quaternion &attitude, float yaw_rad);
    // Shifts the position correction so that `position`, corrected, lands on `target`.
    void align_position(const Vector3f &position, const Vector3f &target, bool align_xy, bool align_z);
    bool align_position_to_ahrs(const Vector3f &position, bool align_xy, bool align_z);
    // The camera's position in the vehicle's frame: yaw trim, then the position correction.
    Vector3f rotate_and_correct_position(const Vector3f &position) const;
    Quaternion correct_attitude(const Quaternion &attitude) const;
    // Whether data may go to the estimator now; a pose with a new reset counter starts
    // the pause after a reset.
    bool should_consume_sensor_data(bool vision_position_estimate, uint8_t reset_counter);

    float _yaw_trim = 0.0f;
    Quaternion _yaw_rotation;
    Matrix3f _yaw_rotation_mat;
    bool _use_yaw_rotation = false;
    Vector3f _pos_correction;
    Quaternion _att_orient_quat;
    bool _use_att_orient_correction = false;
    bool _align_yaw = true;
    bool _align_posxy = false;
    bool _align_posz = false;
    Quaternion _attitude_last;
    uint8_t _pos_reset_counter_last = 0;
    uint32_t _pos_reset_ignore_start_ms = 0;
    bool _pos_reset_pause = false;
    // Type 3: the last corrected position and its reset counter.
    Vector3f _pos_reset_last;
    uint8_t _pos_reset_counter_continuous = 0;
};
