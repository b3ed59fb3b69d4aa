#pragma once

// An attitude as the controllers read it: the Euler angles of a body-to-NED rotation, the
// same in centidegrees and the trigonometric values of the rotation. The reference
// publishes one, and so does its view.

#include <stdint.h>

#include "core/math/matrix3.h"

class NV_AHRS_Attitude {
public:
    struct Trig {
        float cos_roll = 1.0f, cos_pitch = 1.0f, cos_yaw = 1.0f;
        float sin_roll = 0.0f, sin_pitch = 0.0f, sin_yaw = 0.0f;
    };
    // The trigonometric values of a rotation, robust where pitch nears +-90 degrees.
    static Trig calc_trig(const Matrix3f &rot);
    // Degrees x 100, truncated; yaw in 0..35999.
    static int32_t to_centidegrees(float angle_rad);
    static int32_t to_yaw_centidegrees(float yaw_rad);

    float get_roll() const { return _roll; }
    float get_pitch() const { return _pitch; }
    float get_yaw() const { return _yaw; }
    int32_t roll_sensor() const { return _roll_cd; }
    int32_t pitch_sensor() const { return _pitch_cd; }
    int32_t yaw_sensor() const { return _yaw_cd; }
    float cos_roll() const { return _trig.cos_roll; }
    float cos_pitch() const { return _trig.cos_pitch; }
    float cos_yaw() const { return _trig.cos_yaw; }
    float sin_roll() const { return _trig.sin_roll; }
    float sin_pitch() const { return _trig.sin_pitch; }
    float sin_yaw() const { return _trig.sin_yaw; }

protected:
    // From the angles (rad) and the body-to-NED rotation they belong to.
    void set_attitude(float roll, float pitch, float yaw, const Matrix3f &rot);

private:
    float _roll = 0.0f;
    float _pitch = 0.0f;
    float _yaw = 0.0f;
    int32_t _roll_cd = 0;
    int32_t _pitch_cd = 0;
    int32_t _yaw_cd = 0;
    Trig _trig;
};
