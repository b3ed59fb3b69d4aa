/*
 * Fits a tracking camera's poses and velocities to the estimator's frame. Each pose is scaled,
 * used for any pending yaw or position alignment, then turned by the yaw trim and shifted by the
 * position correction before it is handed on and logged. Alignment only changes that trim and
 * correction, which later samples reuse; velocities take the rotation alone. On a position reset
 * the VOXL type realigns at once to stay continuous, while the other type withholds its data for a
 * while.
 */
#include "sensors/visual_odom/visual_odom_intel_t265.h"

#include <float.h>
#include <math.h>

#include "board/hal/buffer_printer.h"
#include "board/hal/gcs_text.h"
#include "board/hal/system.h"
#include "core/math/math_util.h"

bool NV_VisualOdom_IntelT265::continuous_across_resets() const
{
    return _frontend.get_type() == NV_VisualOdom::VisualOdom_Type::VOXL;
}

void NV_VisualOdom_IntelT265::handle_pose_estimate(uint64_t remote_time_us, uint32_t time_ms, float x, float y,
                                                   float z, const Quaternion &attitude, float posErr, float angErr,
                                                   uint8_t reset_counter, int8_t quality)
{
    // Kept uncorrected until the alignments below are done, since they apply the rotation and
    // correction themselves.
    Vector3f pos = Vector3f(x, y, z) * _frontend.get_pos_scale();

    if (continuous_across_resets() && reset_counter != _pos_reset_counter_continuous) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_WARNING, "VisOdom: reset");
        align_yaw_to_ahrs(pos, attitude);
        // The target is the last position handed out, so the output carries on from there: if that
        // was x = 5 and the new pose corrects to x = 0, the correction grows by 5.
        align_position(pos, _pos_reset_last, true, true);
        _pos_reset_counter_continuous = reset_counter;
    }
    // The request stays pending until the estimator can give a yaw, and is tried again with each
    // pose.
    if (_align_yaw && align_yaw_to_ahrs(pos, attitude)) {
        _align_yaw = false;
    }
    if ((_align_posxy || _align_posz) && align_position_to_ahrs(pos, _align_posxy, _align_posz)) {
        _align_posxy = false;
        _align_posz = false;
    }

    // Follows the alignments, so this very sample already carries their result.
    pos = rotate_and_correct_position(pos);
    const Quaternion att = correct_attitude(attitude);
    if (continuous_across_resets()) {
        // Stored after correction, because it serves as the target at the next reset.
        _pos_reset_last = pos;
        _pos_reset_counter_continuous = reset_counter;
    }

    const float pos_err = pos_error(posErr);
    const float ang_err = ang_error(angErr);
    // The reset check stands first so that it runs for poor samples too; behind the quality test,
    // a reset announced by one of them would be missed.
    const bool consume = should_consume_sensor_data(true, reset_counter) && quality_passes(quality);
    if (consume) {
        // The reset time is asked for only when a pose is passed on, so a reset dates from the
        // first pose consumed under the new counter.
        NV_VisualOdom::links().writeExtNavData(pos, att, pos_err, ang_err, time_ms, _frontend.get_delay_ms(),
                                               get_reset_timestamp_ms(reset_counter));
    }
    // Withheld poses are logged as well, marked as ignored.
    Write_VisualPosition(remote_time_us, time_ms, pos, att, pos_err, ang_err, reset_counter, !consume, quality);
    // Kept for withheld poses too: the pre-arm check compares it with the estimator's attitude.
    _attitude_last = att;
    _last_update_ms = NV_HAL::millis();
    _updated = true;
}

void NV_VisualOdom_IntelT265::handle_vision_speed_estimate(uint64_t remote_time_us, uint32_t time_ms,
                                                           const Vector3f &vel, uint8_t reset_counter, int8_t quality)
{
    // A velocity has no origin, so it is turned but gets no position correction.
    const Vector3f velocity = _use_yaw_rotation ? _yaw_rotation_mat * vel : vel;
    // Passing false means a speed sample cannot start a pause, though it is held back during one.
    const bool consume = should_consume_sensor_data(false, reset_counter) && quality_passes(quality);
    if (consume) {
        NV_VisualOdom::links().writeExtNavVelData(velocity, _frontend.get_vel_noise(), time_ms,
                                                  _frontend.get_delay_ms());
    }
    _last_update_ms = NV_HAL::millis();
    _updated = true;
    Write_VisualVelocity(remote_time_us, time_ms, velocity, reset_counter, !consume, quality);
}

bool NV_VisualOdom_IntelT265::align_yaw_to_ahrs(const Vector3f &position, const Quaternion &attitude)
{
    NV_VisualOdomLinks &estimator = NV_VisualOdom::links();
    // When the estimator already takes its yaw from external navigation, aligning to it would be
    // circular; otherwise it must be running and have a yaw to align to.
    if (estimator.using_extnav_for_yaw() || !estimator.initialised() || !estimator.have_initial_yaw()) {
        return false;
    }
    align_yaw(position, attitude, estimator.yaw());
    return true;
}

void NV_VisualOdom_IntelT265::align_yaw(const Vector3f &position, const Quaternion &attitude, float yaw_rad)
{
    // The orientation parameter is read here, so a change to it reaches the attitude only at the
    // next yaw alignment.
    _use_att_orient_correction = false;
    _att_orient_quat = Quaternion();
    const Rotation orientation = _frontend.get_orientation();
    if (orientation != ROTATION_NONE) {
        _att_orient_quat.from_rotation(orientation);
        _att_orient_quat.invert();
        _use_att_orient_correction = true;
    }
    const Quaternion sensor_att = _use_att_orient_correction ? attitude * _att_orient_quat : attitude;
    const float sensor_yaw = sensor_att.get_euler_yaw();
    // The trim is computed from the untrimmed sensor yaw and replaces the old one. With the
    // estimator at 90 degrees and the sensor at 30 it becomes 60; if it was 20 before, the message
    // reports a shift of 40 to 90.
    const float new_trim = wrap_2PI(yaw_rad - sensor_yaw);
    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "VisOdom: yaw shifted %d to %d deg",
                          int(lrintf(wrap_360(degrees(new_trim - _yaw_trim)))),
                          int(lrintf(wrap_360(degrees(sensor_yaw + new_trim)))));

    // Turning about the origin would make a distant position jump, so the difference goes into the
    // correction. For a raw position (10, 0) and a trim going from 0 to 90 degrees, the turned
    // position is (0, 10), the correction gains (10, -10), and the output stays (10, 0).
    const Vector3f pos_old_trim = rotate_and_correct_position(position);
    _yaw_trim = new_trim;
    _yaw_rotation.from_euler(0.0f, 0.0f, _yaw_trim);
    _yaw_rotation.rotation_matrix(_yaw_rotation_mat);
    _use_yaw_rotation = fabsf(_yaw_trim) >= FLT_EPSILON;
    const Vector3f pos_new_trim = rotate_and_correct_position(position);
    _pos_correction += pos_old_trim - pos_new_trim;
}

void NV_VisualOdom_IntelT265::align_position_to_ahrs(bool align_xy, bool align_z)
{
    // Only records the request; the next pose carries it out. A later call replaces a pending one,
    // and two false values cancel it.
    _align_posxy = align_xy;
    _align_posz = align_z;
}

bool NV_VisualOdom_IntelT265::align_position_to_ahrs(const Vector3f &position, bool align_xy, bool align_z)
{
    Vector3f target;
    // Without a position from the estimator nothing changes, and the caller keeps the request for
    // the next pose.
    if (!NV_VisualOdom::links().get_relative_position_NED_origin(target)) {
        return false;
    }
    align_position(position, target, align_xy, align_z);
    return true;
}

void NV_VisualOdom_IntelT265::align_position(const Vector3f &position, const Vector3f &target, bool align_xy,
                                             bool align_z)
{
    const Vector3f corrected = rotate_and_correct_position(position);
    if (align_xy) {
        // Adds what is still missing: with a correction of 2, a corrected x of 7 and a target of
        // 10, the correction becomes 5.
        _pos_correction.x += target.x - corrected.x;
        _pos_correction.y += target.y - corrected.y;
    }
    if (align_z) {
        _pos_correction.z += target.z - corrected.z;
    }
}

Vector3f NV_VisualOdom_IntelT265::rotate_and_correct_position(const Vector3f &position) const
{
    const Vector3f turned = _use_yaw_rotation ? _yaw_rotation_mat * position : position;
    // The correction is applied after the turn, so it is expressed in the aligned frame, not the
    // camera's.
    return turned + _pos_correction;
}

Quaternion NV_VisualOdom_IntelT265::correct_attitude(const Quaternion &attitude) const
{
    // Quaternion products do not commute: the mounting correction goes on the right, in the
    // sensor's own axes, and the yaw trim on the left, in the reference frame.
    Quaternion att = _use_att_orient_correction ? attitude * _att_orient_quat : attitude;
    if (fabsf(_yaw_trim) >= FLT_EPSILON) {
        att = _yaw_rotation * att;
    }
    return att;
}

bool NV_VisualOdom_IntelT265::should_consume_sensor_data(bool vision_position_estimate, uint8_t reset_counter)
{
    // This type realigns at a reset, so its data needs no pause.
    if (continuous_across_resets()) {
        return true;
    }
    const uint32_t now_ms = NV_HAL::millis();
    // Each new counter restarts the pause, so resets in quick succession prolong it.
    if (vision_position_estimate && reset_counter != _pos_reset_counter_last) {
        _pos_reset_counter_last = reset_counter;
        _pos_reset_ignore_start_ms = now_ms;
        _pos_reset_pause = true;
    }
    if (_pos_reset_pause) {
        // The first sample after the interval ends the pause and is itself consumed.
        if (now_ms - _pos_reset_ignore_start_ms <= RESET_IGNORE_MS) {
            return false;
        }
        _pos_reset_pause = false;
    }
    return true;
}

bool NV_VisualOdom_IntelT265::pre_arm_check(char *failure_msg, uint8_t failure_msg_len) const
{
    if (!healthy()) {
        NV_HAL::snprintf(failure_msg, failure_msg_len, "not healthy");
        return false;
    }
    Quaternion ahrs_quat;
    if (!NV_VisualOdom::links().get_quaternion(ahrs_quat)) {
        NV_HAL::snprintf(failure_msg, failure_msg_len, "waiting for AHRS attitude");
        return false;
    }
    const float rp_diff_deg = degrees(ahrs_quat.roll_pitch_difference(_attitude_last));
    // The messages spell out the limit, so changing the constant means changing both texts.
    if (rp_diff_deg > PREARM_MAX_DIFF_DEG) {
        NV_HAL::snprintf(failure_msg, failure_msg_len, "roll/pitch diff %4.1f deg (>10)", double(rp_diff_deg));
        return false;
    }
    Vector3f angle_diff;
    // Roll and pitch already agree within the limit here, so the z part of the remaining rotation
    // stands for the yaw difference; fabsf makes the test the same in both directions.
    ahrs_quat.angular_difference(_attitude_last).to_axis_angle(angle_diff);
    const float yaw_diff_deg = fabsf(degrees(angle_diff.z));
    if (yaw_diff_deg > PREARM_MAX_DIFF_DEG) {
        NV_HAL::snprintf(failure_msg, failure_msg_len, "yaw diff %4.1f deg (>10)", double(yaw_diff_deg));
        return false;
    }
    return true;
}
