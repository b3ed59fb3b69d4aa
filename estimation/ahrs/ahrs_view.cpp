/*
 * Presents the reference's attitude and body rates as seen from a frame turned about the pitch
 * axis by a fixed angle plus a trim. The constructor builds the view rotation and its transpose
 * once; update() then copies the reference's solution, turns it and passes the result to
 * set_attitude(). Write_Rate() logs the rates stored by the latest update(), whereas
 * get_gyro_latest() asks the reference again.
 */
#include "estimation/ahrs/ahrs_view.h"

#include <math.h>

#include "board/hal/system.h"
#include "core/logger/logger.h"
#include "estimation/ahrs/ahrs.h"
#include "estimation/ahrs/ahrs_log_structure.h"

NV_AHRS_View::NV_AHRS_View(NV_AHRS &ahrs, Rotation rotation, float pitch_trim_deg)
    : _ahrs(ahrs), _pitch_trim(pitch_trim_deg)
{
    switch (rotation) {
    case ROTATION_NONE:
        _y_angle = 0.0f;
        break;
    case ROTATION_PITCH_90:
        _y_angle = 90.0f;
        break;
    case ROTATION_PITCH_270:
        _y_angle = 270.0f;
        break;
    default:
        NV_HAL::panic("Unsupported AHRS view %u\n", unsigned(rotation));
    }
    // The sum is wrapped into one turn: ROTATION_NONE with a trim of -5 gives 355 degrees.
    _rot_view.from_euler(0.0f, radians(wrap_360(_y_angle + pitch_trim_deg)), 0.0f);
    _rot_view_T = _rot_view.transposed();
    update();
}

void NV_AHRS_View::update()
{
    _rot_body_to_ned = _ahrs.get_rotation_body_to_ned();
    _gyro = _ahrs.get_gyro();
    // At a zero total angle the view rotation is the identity, so the copies above already hold
    // the result.
    if (!is_zero(_y_angle + _pitch_trim)) {
        // The transpose takes view vectors back to the body before the body-to-NED step; the gyro
        // goes from body to view, so it takes the untransposed matrix.
        _rot_body_to_ned = _rot_body_to_ned * _rot_view_T;
        _gyro = _rot_view * _gyro;
    }
    float roll, pitch, yaw;
    _rot_body_to_ned.to_euler(&roll, &pitch, &yaw);
    set_attitude(roll, pitch, yaw, _rot_body_to_ned);
}

Vector3f NV_AHRS_View::get_gyro_latest() const
{
    return _rot_view * _ahrs.get_gyro_latest();
}

void NV_AHRS_View::Write_Rate(const RateLog &rates) const
{
    NV_Logger *logger = NV::logger();
    if (logger == nullptr) {
        return;
    }
    const uint64_t now_us = NV_HAL::micros64();
    // Earth-frame z points down, so adding gravity and negating gives upward acceleration in
    // cm/s/s: a z of -(GRAVITY_MSS + 1) logs as 100.
    const log_Rate rate{LOG_PACKET_HEADER_INIT(LOG_RATE_MSG),
                        now_us,
                        degrees(rates.rate_target_rads.x),
                        degrees(_gyro.x),
                        rates.motor_rpy.x,
                        degrees(rates.rate_target_rads.y),
                        degrees(_gyro.y),
                        rates.motor_rpy.y,
                        degrees(rates.rate_target_rads.z),
                        degrees(_gyro.z),
                        rates.motor_rpy.z,
                        rates.accel_z_target_cmss,
                        -(_ahrs.get_accel_ef().z + GRAVITY_MSS) * 100.0f,
                        constrain_float(rates.throttle_filtered, 0.0f, 1.0f),
                        rates.throttle_slew};
    logger->WriteBlock(&rate, sizeof(rate));

    const Vector3f unscaled(1.0f, 1.0f, 1.0f);
    // Shares now_us with the RATE record, so the two can be matched.
    if (rates.angle_p_scale != unscaled || rates.pd_scale != unscaled) {
        const log_ATSC atsc{LOG_PACKET_HEADER_INIT(LOG_ATSC_MSG),
                            now_us,
                            rates.angle_p_scale.x,
                            rates.angle_p_scale.y,
                            rates.angle_p_scale.z,
                            rates.pd_scale.x,
                            rates.pd_scale.y,
                            rates.pd_scale.z};
        logger->WriteBlock(&atsc, sizeof(atsc));
    }
}
