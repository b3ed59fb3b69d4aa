#pragma once

#include <stdint.h>

#include "core/math/vector2.h"
#include "core/math/vector3.h"
#include "core/param/param.h"

class NV_AHRS_View;
class NV_InertialNav;
class SK_AttitudeControl;
class SK_PosControl;

// Loiter: the pilot's lean request becomes a horizontal acceleration, integrated into a
// desired velocity with a drag that caps it at LOIT_SPEED and, once the sticks have been
// centred for LOIT_BRK_DELAY, a jerk-limited brake; position, velocity and acceleration
// go to the position controller every pass. The acceleration the velocity is built from
// is predicted from the stick through the attitude controller's own input shaping, so it
// matches what the vehicle will actually do.
//
// cm, cm/s, cm/s^2; angles centidegrees unless named otherwise. Main thread only.
class SK_Loiter {
public:
    SK_Loiter(const NV_InertialNav &inav, const NV_AHRS_View &ahrs, SK_PosControl &pos_control,
              const SK_AttitudeControl &attitude_control);
    SK_Loiter(const SK_Loiter &) = delete;
    SK_Loiter &operator=(const SK_Loiter &) = delete;

    static constexpr float SPEED_MIN_CMS = 20.0f;
    // The position controller's correction limits while loitering.
    static constexpr float VEL_CORRECTION_MAX_CMS = 200.0f;
    static constexpr float POS_CORRECTION_MAX_CM = 200.0f;

    // Starts from the present position and velocity, keeping the present lean.
    void init_target();
    // Starts holding the position (cm from the origin).
    void init_target(const Vector2f &position);

    void set_pilot_desired_acceleration(float roll_cd, float pitch_cd);
    void clear_pilot_desired_acceleration() { _desired_accel.zero(); }
    const Vector2f &get_pilot_desired_acceleration() const { return _desired_accel; }
    // The lean the modes scale the sticks to, cd.
    float get_angle_max_cd() const;

    // One pass: the desired velocity, then the horizontal controller.
    void update(bool avoidance_on = true);
    void soften_for_landing();

    void get_stopping_point_xy(Vector2f &stopping_point) const;
    float get_roll_cd() const;
    float get_pitch_cd() const;
    Vector3f get_thrust_vector() const;
    float get_brake_accel_cmss() const { return _brake_accel; }

    static const NV_Param::GroupInfo var_info[];

private:
    // LOIT_SPEED at least 20, LOIT_ACC_MAX within what ANGLE_MAX can give, in memory.
    void sanity_check_params();
    void calc_desired_velocity(bool avoidance_on);
    // The brake's deceleration for speed, with the delay after the sticks were centred.
    float brake_request(float speed, float dt);
    Vector2f accel_of_lean(float roll_rad, float pitch_rad) const;

    const NV_InertialNav &_inav;
    const NV_AHRS_View &_ahrs;
    SK_PosControl &_pos_control;
    const SK_AttitudeControl &_attitude_control;

    NV_Float _angle_max;
    NV_Float _speed_cms;
    NV_Float _accel_cmss;
    NV_Float _brake_accel_cmss;
    NV_Float _brake_jerk_max_cmsss;
    NV_Float _brake_delay;

    Vector2f _desired_accel;
    Vector2f _predicted_accel;
    Vector2f _predicted_euler_angle;
    Vector2f _predicted_euler_rate;
    uint32_t _brake_timer = 0;
    float _brake_accel = 0.0f;
};
