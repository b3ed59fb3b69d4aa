/*
 * Turns a body-to-NED rotation and its Euler angles into the radians, centidegrees, sines and
 * cosines that the getters return. The angles and the matrix are stored as given, never checked
 * against each other, so the caller must pass a matching pair. The trigonometric values come from
 * the matrix alone.
 */
#include "estimation/ahrs/ahrs_attitude.h"

#include <math.h>

#include "core/math/math_util.h"

int32_t NV_AHRS_Attitude::to_centidegrees(float angle_rad)
{
    return int32_t(degrees(angle_rad) * 100.0f);
}

int32_t NV_AHRS_Attitude::to_yaw_centidegrees(float yaw_rad)
{
    const int32_t cd = to_centidegrees(yaw_rad);
    // Adding after the truncation keeps the result below 36000: -0.5 rad gives -2864 and then
    // 33136, while -0.00001 rad truncates to 0 and stays 0.
    return cd < 0 ? cd + 36000 : cd;
}

void NV_AHRS_Attitude::set_attitude(float roll, float pitch, float yaw, const Matrix3f &rot)
{
    _roll = roll;
    _pitch = pitch;
    _yaw = yaw;
    _roll_cd = to_centidegrees(roll);
    _pitch_cd = to_centidegrees(pitch);
    _yaw_cd = to_yaw_centidegrees(yaw);
    _trig = calc_trig(rot);
}

NV_AHRS_Attitude::Trig NV_AHRS_Attitude::calc_trig(const Matrix3f &rot)
{
    Trig t;
    Vector2f yaw_vector(rot.a.x, rot.b.x);
    if (fabsf(yaw_vector.x) > 0.0f || fabsf(yaw_vector.y) > 0.0f) {
        yaw_vector.normalize();
    }
    if (yaw_vector.is_inf() || yaw_vector.is_nan()) {
        t.cos_yaw = 1.0f;
        t.sin_yaw = 0.0f;
    } else {
        t.cos_yaw = constrain_float(yaw_vector.x, -1.0f, 1.0f);
        t.sin_yaw = constrain_float(yaw_vector.y, -1.0f, 1.0f);
    }

    const float cx2 = rot.c.x * rot.c.x;
    float cos_pitch = 0.0f;
    float cos_roll = 1.0f;
    if (cx2 < 1.0f) {
        cos_pitch = sqrtf(1.0f - cx2);
        cos_roll = rot.c.z / cos_pitch;
    }
    t.sin_pitch = -rot.c.x;
    bool roll_ok = false;
    if (isfinite(cos_roll)) {
        t.cos_pitch = constrain_float(cos_pitch, 0.0f, 1.0f);
        t.cos_roll = constrain_float(cos_roll, -1.0f, 1.0f);
        if (!is_zero(t.cos_pitch)) {
            t.sin_roll = rot.c.y / t.cos_pitch;
            roll_ok = isfinite(t.sin_roll);
        }
    } else {
        t.cos_pitch = 0.0f;
    }
    // With cos_pitch at zero the division above cannot give the roll, so both roll values come
    // from to_euler.
    if (!roll_ok) {
        float roll, pitch, yaw;
        rot.to_euler(&roll, &pitch, &yaw);
        t.cos_roll = cosf(roll);
        t.sin_roll = sinf(roll);
    }
    return t;
}
