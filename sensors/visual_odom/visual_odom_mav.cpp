/*
 * Passes external poses and velocities to the state estimator when their quality is sufficient,
 * and logs them either way. A pose is scaled and its errors adjusted first, so the estimator and
 * the log get the same numbers; a velocity goes on unscaled, with the configured noise as its
 * error.
 */
#include "sensors/visual_odom/visual_odom_mav.h"

#include "board/hal/system.h"

void NV_VisualOdom_MAV::handle_pose_estimate(uint64_t remote_time_us, uint32_t time_ms, float x, float y, float z,
                                             const Quaternion &attitude, float posErr, float angErr,
                                             uint8_t reset_counter, int8_t quality)
{
    const Vector3f pos = Vector3f(x, y, z) * _frontend.get_pos_scale();
    const float pos_err = pos_error(posErr);
    const float ang_err = ang_error(angErr);
    const bool consume = quality_passes(quality);
    if (consume) {
        NV_VisualOdom::links().writeExtNavData(pos, attitude, pos_err, ang_err, time_ms, _frontend.get_delay_ms(),
                                               get_reset_timestamp_ms(reset_counter));
    }
    Write_VisualPosition(remote_time_us, time_ms, pos, attitude, pos_err, ang_err, reset_counter, !consume, quality);
    // Set for rejected poses too: these two fields tell that the sensor is sending, not that its
    // data was used.
    _last_update_ms = NV_HAL::millis();
    _updated = true;
}

void NV_VisualOdom_MAV::handle_vision_speed_estimate(uint64_t remote_time_us, uint32_t time_ms, const Vector3f &vel,
                                                     uint8_t reset_counter, int8_t quality)
{
    const bool consume = quality_passes(quality);
    if (consume) {
        NV_VisualOdom::links().writeExtNavVelData(vel, _frontend.get_vel_noise(), time_ms, _frontend.get_delay_ms());
    }
    _last_update_ms = NV_HAL::millis();
    _updated = true;
    Write_VisualVelocity(remote_time_us, time_ms, vel, reset_counter, !consume, quality);
}
