#pragma once

#include <stdint.h>

#include "control/attitude/attitude_control.h"
#include "control/motors/motors_multiraviri.h"
#include "control/pid/sk_p_1d.h"
#include "control/pid/sk_p_2d.h"
#include "control/pid/sk_pid.h"
#include "control/pid/sk_pid_2d.h"
#include "control/pid/sk_pid_basic.h"
#include "core/math/vector2.h"
#include "core/math/vector3.h"
#include "estimation/ahrs/ahrs_view.h"
#include "core/param/param.h"

class NV_AHRS_View;
class NV_InertialNav;

// The position controller: turns the position, velocity and acceleration requests of the
// modes and navigation libraries into lean angles and a throttle for the attitude
// controller. Per axis it keeps a kinematic target (position, desired velocity, desired
// acceleration), advanced every pass and shaped toward the request within the speed,
// acceleration and jerk limits, and runs a cascade on it:
//   horizontal: position error -> P -> velocity target -> PID -> acceleration -> lean angles;
//   vertical: position error -> P -> climb-rate target -> PID -> acceleration -> PID -> throttle.
//
// Positions are cm north-east-up from the estimator's origin, speeds cm/s, accelerations
// cm/s^2, jerks cm/s^3, angles centidegrees. A mode calls one input or set operation per
// pass, then update_xy_controller and/or update_z_controller; a cascade that did not run
// in the previous pass starts afresh from the vehicle's state and raises "flow_of_ctrl".
class SK_PosControl {
public:
    SK_PosControl(NV_AHRS_View &ahrs, const NV_InertialNav &inav, const NV_MotorsMultiraviri &motors,
                  SK_AttitudeControl &attitude_control);
    virtual ~SK_PosControl() = default;
    SK_PosControl(const SK_PosControl &) = delete;
    SK_PosControl &operator=(const SK_PosControl &) = delete;

    void set_dt(float dt) { _dt = dt; }
    float get_dt() const { return _dt; }

    // --- Limits -----------------------------------------------------------------------------

    void set_max_speed_accel_xy(float speed_cms, float accel_cmss);
    void set_correction_speed_accel_xy(float speed_cms, float accel_cmss);
    float get_max_speed_xy_cms() const { return _vel_max_xy_cms; }
    float get_max_accel_xy_cmss() const { return _accel_max_xy_cmss; }
    float get_shaping_jerk_xy_cmsss() const { return _jerk_max_xy_cmsss; }
    // A descent speed of 0, and a climb speed or acceleration not positive, keep theirs.
    void set_max_speed_accel_z(float speed_down, float speed_up, float accel_cmss);
    void set_correction_speed_accel_z(float speed_down, float speed_up, float accel_cmss);
    float get_max_speed_up_cms() const { return _vel_max_up_cms; }
    float get_max_speed_down_cms() const { return _vel_max_down_cms; }
    float get_max_accel_z_cmss() const { return _accel_max_z_cmss; }
    float get_shaping_jerk_z_cmsss() const { return _jerk_max_z_cmsss; }
    // The override when positive, else PSC_ANGLE_MAX, else the vehicle's ANGLE_MAX (cd).
    float get_lean_angle_max_cd() const;
    void set_lean_angle_max_cd(float angle_max_cd) { _angle_max_override_cd = angle_max_cd; }

    // --- Horizontal -------------------------------------------------------------------------

    void init_xy_controller();
    void init_xy_controller_stopping_point();
    void relax_velocity_controller_xy();
    void soften_for_landing_xy();
    void stop_pos_xy_stabilisation();
    void stop_vel_xy_stabilisation();
    void standby_xyz_reset();

    void input_accel_xy(const Vector3f &accel);
    void input_vel_accel_xy(Vector2f &vel, const Vector2f &accel, bool limit_output = true);
    void input_pos_vel_accel_xy(Vector2f &pos, Vector2f &vel, const Vector2f &accel, bool limit_output = true);
    void set_pos_vel_accel_xy(const Vector2f &pos, const Vector2f &vel, const Vector2f &accel);
    void set_pos_vel_accel(const Vector3f &pos, const Vector3f &vel, const Vector3f &accel);

    void update_xy_controller();
    // The horizontal cascade ran in this or the previous scheduler tick.
    bool is_active_xy() const;

    void get_stopping_point_xy_cm(Vector2f &stopping_point) const;
    float crosstrack_error() const;
    float get_bearing_to_target_cd() const;
    // Lean angles (cd) for a horizontal acceleration at the present heading.
    void accel_to_lean_angles(float accel_x_cmss, float accel_y_cmss, float &roll_target, float &pitch_target) const;
    // The horizontal acceleration of the attitude controller's target lean at the present
    // heading, and the acceleration of any Euler angles (rad).
    void lean_angles_to_accel_xy(float &accel_x_cmss, float &accel_y_cmss) const;
    static Vector3f lean_angles_to_accel(const Vector3f &att_target_euler);
    // Thrust direction for the attitude controller: the horizontal acceleration target
    // against gravity.
    Vector3f get_thrust_vector() const;
    void set_externally_limited_xy() { _limit_vector_xy = _accel_target_xy; }
    bool get_fwd_pitch_is_limited() const { return _fwd_pitch_is_limited; }

    // --- Vertical ---------------------------------------------------------------------------

    void init_z_controller();
    void init_z_controller_no_descent();
    void init_z_controller_stopping_point();
    void relax_z_controller(float throttle_setting);

    virtual void input_accel_z(float accel);
    virtual void input_vel_accel_z(float &vel, float accel, bool limit_output = true);
    void input_pos_vel_accel_z(float &pos, float &vel, float accel, bool limit_output = true);
    void set_alt_target_with_slew(float pos);
    void set_pos_target_z_from_climb_rate_cm(float vel);
    void land_at_climb_rate_cm(float vel, bool ignore_descent_limit);
    // Moves the vertical offset (terrain following) toward the target offset.
    void update_pos_offset_z(float pos_offset_target_z);
    // 1 inside the offset buffer's first half, falling to 0.01 at its edge.
    float pos_offset_z_scaler(float pos_offset_z, float pos_offset_z_buffer) const;
    void set_pos_offset_target_z_cm(float pos_offset_target_z) { _pos_offset_target_z = pos_offset_target_z; }
    float get_pos_offset_z_cm() const { return _pos_offset_z; }
    // Moves the offset itself, for a target changing altitude frame with no step.
    void set_pos_offset_z_cm(float pos_offset_z) { _pos_offset_z = pos_offset_z; }
    float get_vel_offset_z_cms() const { return _vel_offset_z; }
    float get_accel_offset_z_cmss() const { return _accel_offset_z; }

    void update_z_controller();
    bool is_active_z() const;
    void get_stopping_point_z_cm(float &stopping_point) const;
    float get_throttle_with_vibration_override();
    void set_vibe_comp(bool enable) { _vibe_comp_enabled = enable; }
    // Health of the climb-rate loop, 0..2.
    float get_vel_z_control_ratio() const { return constrain_float(_vel_z_control_ratio, 0.0f, 1.0f); }
    // Vertical acceleration the estimator measures, cm/s^2 up.
    float get_z_accel_cmss() const;
    // 2 beyond the descent or climb limit, in proportion to the speed; else 1.
    float calculate_overspeed_gain() const;

    // --- Both -------------------------------------------------------------------------------

    void input_pos_xyz(const Vector3f &pos, float pos_offset_z, float pos_offset_z_buffer);
    // PSCN and PSCE while the horizontal cascade runs, PSCD while the vertical one does.
    void write_log();
    // What the RATE record takes from the attitude controller, this controller and the
    // motors.
    NV_AHRS_View::RateLog rate_log() const;
    bool pre_arm_checks(const char *param_prefix, char *failure_msg, uint8_t failure_msg_len);

    // --- Targets ----------------------------------------------------------------------------

    Vector3f get_pos_target_cm() const { return Vector3f(_pos_target_xy.x, _pos_target_xy.y, _pos_target_z); }
    void set_pos_target_xy_cm(float pos_x, float pos_y) { _pos_target_xy = Vector2f(pos_x, pos_y); }
    void set_pos_target_z_cm(float pos_target) { _pos_target_z = pos_target; }
    Vector3f get_vel_desired_cms() const { return Vector3f(_vel_desired_xy.x, _vel_desired_xy.y, _vel_desired_z); }
    Vector3f get_vel_target_cms() const { return Vector3f(_vel_target_xy.x, _vel_target_xy.y, _vel_target_z); }
    Vector3f get_accel_desired_cmss() const
    {
        return Vector3f(_accel_desired_xy.x, _accel_desired_xy.y, _accel_desired_z);
    }
    Vector3f get_accel_target_cmss() const { return Vector3f(_accel_target_xy.x, _accel_target_xy.y, _accel_target_z); }
    Vector3f get_limit_vector() const { return Vector3f(_limit_vector_xy.x, _limit_vector_xy.y, _limit_vector_z); }
    float get_pos_error_z_cm() const { return _pos_target_z - get_current_height_cm(); }
    float get_roll_cd() const { return _roll_target; }
    float get_pitch_cd() const { return _pitch_target; }
    float get_yaw_cd() const { return _yaw_target; }
    float get_yaw_rate_cds() const { return _yaw_rate_target; }

    SK_P_1D &get_pos_z_p() { return _p_pos_z; }
    SK_PID_Basic &get_vel_z_pid() { return _pid_vel_z; }
    SK_PID &get_accel_z_pid() { return _pid_accel_z; }
    SK_P_2D &get_pos_xy_p() { return _p_pos_xy; }
    SK_PID_2D &get_vel_xy_pid() { return _pid_vel_xy; }

    static const NV_Param::GroupInfo var_info[];

protected:
    static constexpr float GRAVITY_CMSS = 980.665f;
    // Downward acceleration is never asked for beyond this, whatever the limits say, cm/s^2.
    static constexpr float ACCEL_DOWN_MAX_CMSS = 750.0f;
    // Time constant of the relaxing and softening operations, s.
    static constexpr float RELAX_TC = 0.16f;

    // The estimator's position resets: the targets jump with the position, the errors stay.
    void init_ekf_xy_reset();
    void handle_ekf_xy_reset();
    void init_ekf_z_reset();
    void handle_ekf_z_reset();
    // The horizontal and vertical kinematic targets advanced by one step.
    void advance_xy();
    void advance_z();
    // The acceleration limit of the present lean limits, cm/s^2.
    float accel_max_xy_from_lean() const;
    void calculate_yaw_and_rate_yaw();
    float get_current_height_cm() const;
    // The vertical offsets taken out of the target (for the flat-earth shaping) or put back.
    void remove_offsets_z();
    void add_offsets_z();
    uint32_t ticks() const;

    NV_AHRS_View &_ahrs;
    const NV_InertialNav &_inav;
    const NV_MotorsMultiraviri &_motors;
    SK_AttitudeControl &_attitude_control;

    SK_P_1D _p_pos_z;
    SK_PID_Basic _pid_vel_z;
    SK_PID _pid_accel_z;
    SK_P_2D _p_pos_xy;
    SK_PID_2D _pid_vel_xy;
    NV_Float _lean_angle_max;
    NV_Float _shaping_jerk_xy;
    NV_Float _shaping_jerk_z;

    float _dt = 0.0f;
    uint32_t _last_update_xy_ticks = 0;
    uint32_t _last_update_z_ticks = 0;
    float _vel_max_xy_cms = 500.0f;
    float _vel_max_up_cms = 250.0f;
    float _vel_max_down_cms = -150.0f;
    float _accel_max_xy_cmss = 100.0f;
    float _accel_max_z_cmss = 250.0f;
    float _jerk_max_xy_cmsss = 500.0f;
    float _jerk_max_z_cmsss = 500.0f;
    float _vel_z_control_ratio = 2.0f;
    float _roll_target = 0.0f;
    float _pitch_target = 0.0f;
    float _yaw_target = 0.0f;
    float _yaw_rate_target = 0.0f;

    Vector2f _pos_target_xy;
    float _pos_target_z = 0.0f;
    Vector2f _vel_desired_xy;
    float _vel_desired_z = 0.0f;
    Vector2f _vel_target_xy;
    float _vel_target_z = 0.0f;
    Vector2f _accel_desired_xy;
    float _accel_desired_z = 0.0f;
    Vector2f _accel_target_xy;
    float _accel_target_z = 0.0f;
    // The direction in which the output is saturated, held from the integrators and the
    // target advance.
    Vector2f _limit_vector_xy;
    float _limit_vector_z = 0.0f;
    bool _fwd_pitch_is_limited = false;

    float _pos_offset_target_z = 0.0f;
    float _pos_offset_z = 0.0f;
    float _vel_offset_z = 0.0f;
    float _accel_offset_z = 0.0f;

    uint32_t _ekf_xy_reset_ms = 0;
    uint32_t _ekf_z_reset_ms = 0;
    bool _vibe_comp_enabled = false;
    float _angle_max_override_cd = 0.0f;
};
