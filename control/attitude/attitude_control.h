#pragma once

#include <stddef.h>
#include <stdint.h>

#include "control/attitude/multiraviri_settings.h"
#include "control/pid/sk_p.h"
#include "control/pid/sk_pid.h"
#include "core/math/math_util.h"
#include "core/math/quaternion.h"
#include "core/math/vector2.h"
#include "core/math/vector3.h"
#include "core/param/param.h"

class NV_AHRS_View;
class NV_Motors;

// The attitude controller. A flight mode (or the position controller) calls one input_*
// operation per main-loop pass: the request is shaped into a smooth attitude target (a
// quaternion rotating the north-east-down frame into the target body frame, with its
// angular velocity) and the angle loop turns what remains between target and vehicle
// into a body-rate demand. The rate loop that follows the demand, the rate PIDs and the
// throttle belong to the frame's subclass, which the vehicle runs in its fast loop.
//
// Inside, angles are radians and rates rad/s; the inputs take centidegrees and
// centidegrees per second, except the quaternion input (radians).
class SK_AttitudeControl {
public:
    // A heading request: an angle (cd), a rate (cd/s) and which of them applies.
    struct HeadingCommand {
        enum Mode : uint8_t {
            ANGLE_ONLY = 0,
            ANGLE_AND_RATE = 1,
            RATE_ONLY = 2,
        };
        float yaw_angle_cd;
        float yaw_rate_cds;
        uint8_t heading_mode;
    };

    // The thrust error beyond which the heading is no longer controlled, and the one from
    // which the feed-forward fades, rad.
    static constexpr float THRUST_ERROR_ANGLE_MAX = 1.0471976f;  // 60 degrees
    static constexpr float THRUST_ERROR_ANGLE = 0.5235988f;       // 30 degrees

    SK_AttitudeControl(NV_AHRS_View &ahrs, const NV_MultiRaviri &aparm, NV_Motors &motors);
    virtual ~SK_AttitudeControl();
    SK_AttitudeControl(const SK_AttitudeControl &) = delete;
    SK_AttitudeControl &operator=(const SK_AttitudeControl &) = delete;

    static SK_AttitudeControl *get_singleton() { return _singleton; }

    // --- The frame's rate loop -----------------------------------------------------------

    virtual SK_PID &get_rate_roll_pid() = 0;
    virtual SK_PID &get_rate_pitch_pid() = 0;
    virtual SK_PID &get_rate_yaw_pid() = 0;
    virtual const SK_PID &get_rate_roll_pid() const = 0;
    virtual const SK_PID &get_rate_pitch_pid() const = 0;
    virtual const SK_PID &get_rate_yaw_pid() const = 0;

    // The flag is ignored.
    virtual void relax_attitude_controllers(bool exclude_pitch) { (void)exclude_pitch, relax_attitude_controllers(); }

    // --- Target inputs (each ends with the angle loop) -------------------------------------

    // The attitude with its angular velocity (rad/s, body frame of the request); the
    // request is advanced by its limited rate over one step.
    virtual void input_quaternion(Quaternion &attitude_desired_quat, Vector3f ang_vel_target);
    // Lean angles (cd) with a yaw rate (cd/s), as the manual modes fly.
    virtual void input_euler_angle_roll_pitch_euler_rate_yaw(float euler_roll_angle_cd, float euler_pitch_angle_cd,
                                                              float euler_yaw_rate_cds);
    // Lean angles with a heading (cd); slew_yaw limits the yaw rate to the slew limit.
    virtual void input_euler_angle_roll_pitch_yaw(float euler_roll_angle_cd, float euler_pitch_angle_cd,
                                                  float euler_yaw_angle_cd, bool slew_yaw);
    virtual void input_euler_rate_yaw_euler_angle_pitch_bf_roll(bool plane_controls, float euler_roll_angle_cd,
                                                                float euler_pitch_angle_cd, float euler_yaw_rate_cds)
    {
        (void)plane_controls, (void)euler_roll_angle_cd, (void)euler_pitch_angle_cd, (void)euler_yaw_rate_cds;
    }
    // Euler rates, cd/s.
    virtual void input_euler_rate_roll_pitch_yaw(float euler_roll_rate_cds, float euler_pitch_rate_cds,
                                                 float euler_yaw_rate_cds);
    // Body rates, cd/s.
    virtual void input_rate_bf_roll_pitch_yaw(float roll_rate_bf_cds, float pitch_rate_bf_cds, float yaw_rate_bf_cds);
    // Body rates straight into the rate loop; the angle loop does not run.
    virtual void input_rate_bf_roll_pitch_yaw_2(float roll_rate_bf_cds, float pitch_rate_bf_cds,
                                                float yaw_rate_bf_cds);
    // Body rates whose error against the gyro is integrated into an attitude error.
    virtual void input_rate_bf_roll_pitch_yaw_3(float roll_rate_bf_cds, float pitch_rate_bf_cds,
                                                float yaw_rate_bf_cds);
    // Turns the target by a step (cd), as the autotune's twitches do.
    virtual void input_angle_step_bf_roll_pitch_yaw(float roll_angle_step_bf_cd, float pitch_angle_step_bf_cd,
                                                    float yaw_angle_step_bf_cd);
    // The attitude that points the thrust along thrust_vector (north-east-down, any
    // length), turning at a heading rate (cd/s) or holding a heading (cd).
    virtual void input_thrust_vector_rate_heading(const Vector3f &thrust_vector, float heading_rate_cds,
                                                  bool slew_yaw = true);
    virtual void input_thrust_vector_heading(const Vector3f &thrust_vector, float heading_angle_cd,
                                             float heading_rate_cds);
    void input_thrust_vector_heading(const Vector3f &thrust_vector, const HeadingCommand &heading);

    // --- Throttle and lean limits of the frame --------------------------------------------

    virtual void rate_controller_run() = 0;
    virtual void update_althold_lean_angle_max(float throttle_in) = 0;
    // throttle_in 0..1; the filter cutoff of the motors' throttle, Hz.
    virtual void set_throttle_out(float throttle_in, bool apply_angle_boost, float filter_cutoff) = 0;
    // The lean angle the available thrust allows while holding altitude, at least 10 degrees.
    virtual float get_althold_lean_angle_max_cd() const;
    virtual void parameter_sanity_check() {}
    virtual void set_notch_sample_rate(float sample_rate) { (void)sample_rate; }
    virtual bool is_throttle_mix_min() const { return true; }
    virtual void set_throttle_mix_min() {}
    virtual void set_throttle_mix_man() {}
    virtual void set_throttle_mix_max(float ratio) { (void)ratio; }
    virtual void set_throttle_mix_value(float value) { (void)value; }
    virtual float get_throttle_mix() const { return 0.0f; }
    virtual void use_flybar_passthrough(bool passthrough, bool tail_passthrough)
    {
        (void)passthrough, (void)tail_passthrough;
    }
    virtual void use_leaky_i(bool leaky_i) { (void)leaky_i; }
    virtual void set_hover_roll_trim_scalar(float scalar) { (void)scalar; }
    virtual float get_roll_trim_cd() { return 0.0f; }
    virtual void passthrough_bf_roll_pitch_rate_yaw(float roll_passthrough, float pitch_passthrough,
                                                    float yaw_rate_bf_cds)
    {
        (void)roll_passthrough, (void)pitch_passthrough, (void)yaw_rate_bf_cds;
    }
    virtual void set_inverted_flight(bool inverted) { (void)inverted; }
    virtual float get_roll_trim_rad() { return 0.0f; }

    // --- Resets ---------------------------------------------------------------------------

    // Target = the present attitude, rates from the gyro, rate PID filters and integrators
    // reset.
    void relax_attitude_controllers();
    void reset_target_and_rate(bool reset_rate = true);
    void reset_yaw_target_and_rate(bool reset_rate = true);
    void reset_rate_controller_I_terms();
    void reset_rate_controller_I_terms_smoothly();
    // After an estimator attitude reset: the target keeps its place relative to the body.
    void inertial_frame_reset();

    // --- Settings and queries -------------------------------------------------------------

    void set_dt(float dt) { _dt = dt; }
    float get_dt() const { return _dt; }
    // Yaw slew limit, deg/s.
    float get_slew_yaw_max_degs() const;
    // The largest body-rate step the rate loop can take, rad/s.
    float max_rate_step_bf_roll();
    float max_rate_step_bf_pitch();
    float max_rate_step_bf_yaw();
    // Shapes the loiter controller's predicted rates toward its angle errors (rad).
    void input_shaping_rate_predictor(const Vector2f &error_angle, Vector2f &target_ang_vel, float dt) const;
    // Off: every acceleration limit 0 (not saved); on: the limits that are 0 back from storage.
    void accel_limiting(bool enable_limits);
    bool pre_arm_checks(const char *param_prefix, char *failure_msg, uint8_t failure_msg_len);

    // The streamed CTRL record of the control monitor.
    void control_monitor_update();
    void control_monitor_log() const;
    float control_monitor_rms_output_roll_P() const;
    float control_monitor_rms_output_roll_D() const;
    float control_monitor_rms_output_pitch_P() const;
    float control_monitor_rms_output_pitch_D() const;
    float control_monitor_rms_output_yaw() const;

    const Quaternion &get_attitude_target_quat() const { return _attitude_target; }
    const Vector3f &get_attitude_target_ang_vel() const { return _ang_vel_target; }
    // The Euler angles of the target: rad, and cd.
    const Vector3f &get_att_target_euler_rad() const { return _euler_angle_target; }
    Vector3f get_att_target_euler_cd() const { return _euler_angle_target * DEGX100; }
    const Vector3f &get_euler_rate_target_rads() const { return _euler_rate_target; }
    // The body-rate demand of the rate loop, rad/s, and what system identification adds.
    const Vector3f &rate_bf_targets() const { return _ang_vel_body; }
    // One axis of that demand replaced (rad/s) after the angle loop ran, as the
    // autotune's rate twitches do.
    void rate_bf_roll_target(float rate_rads) { _ang_vel_body.x = rate_rads; }
    void rate_bf_pitch_target(float rate_rads) { _ang_vel_body.y = rate_rads; }
    void rate_bf_yaw_target(float rate_rads) { _ang_vel_body.z = rate_rads; }
    Vector3f get_rate_target_total() const { return _ang_vel_body + _sysid_ang_vel_body; }
    const Quaternion &get_attitude_error_quat() const { return _attitude_ang_error; }
    // The angle between the target and the present thrust directions, rad and cd.
    float get_att_error_angle_deg() const { return degrees(_thrust_error_angle); }
    float get_thrust_angle() const { return _thrust_angle; }
    float get_thrust_error_angle() const { return _thrust_error_angle; }
    float get_feedforward_scalar() const { return _feedforward_scalar; }
    float get_throttle_in() const { return _throttle_in; }
    float angle_boost() const { return _angle_boost; }
    // The vehicle's lean-angle maximum, cd.
    float lean_angle_max_cd() const { return float(_aparm.angle_max.get()); }

    bool get_bf_feedforward() const { return _rate_bf_ff_enabled.get() != 0; }
    void bf_feedforward(bool enable) { _rate_bf_ff_enabled.set(enable ? 1 : 0); }
    void bf_feedforward_save(bool enable) { _rate_bf_ff_enabled.set_and_save(enable ? 1 : 0); }
    void use_sqrt_controller(bool use) { _use_sqrt_controller = use; }
    float get_input_tc() const { return _input_tc; }
    void set_input_tc(float input_tc) { _input_tc.set(constrain_float(input_tc, 0.0f, 1.0f)); }
    // Time constants of the pilot-rate response (s), set by modes that shape rates.
    void set_roll_pitch_rate_tc(float input_tc) { _rate_rp_tc = input_tc; }
    void set_yaw_rate_tc(float input_tc) { _rate_y_tc = input_tc; }

    // Rate limits, rad/s (0 none), and acceleration limits, rad/s^2 (0 none).
    float get_ang_vel_roll_max_rads() const { return radians(_ang_vel_roll_max); }
    float get_ang_vel_pitch_max_rads() const { return radians(_ang_vel_pitch_max); }
    float get_ang_vel_yaw_max_rads() const { return radians(_ang_vel_yaw_max); }
    float get_accel_roll_max_radss() const { return radians(_accel_roll_max * 0.01f); }
    float get_accel_pitch_max_radss() const { return radians(_accel_pitch_max * 0.01f); }
    float get_accel_yaw_max_radss() const { return radians(_accel_yaw_max * 0.01f); }
    float get_slew_yaw_max_rads() const { return radians(get_slew_yaw_max_degs()); }
    // The same as set (not saved) by the autotune and the tests: cd/s^2 and deg/s.
    float get_accel_roll_max_cdss() const { return _accel_roll_max; }
    float get_accel_pitch_max_cdss() const { return _accel_pitch_max; }
    float get_accel_yaw_max_cdss() const { return _accel_yaw_max; }
    void set_accel_roll_max_cdss(float accel) { _accel_roll_max.set(accel); }
    void set_accel_pitch_max_cdss(float accel) { _accel_pitch_max.set(accel); }
    void set_accel_yaw_max_cdss(float accel) { _accel_yaw_max.set(accel); }
    void save_accel_roll_max_cdss(float accel) { _accel_roll_max.set_and_save(accel); }
    void save_accel_pitch_max_cdss(float accel) { _accel_pitch_max.set_and_save(accel); }
    void save_accel_yaw_max_cdss(float accel) { _accel_yaw_max.set_and_save(accel); }
    void set_ang_vel_roll_max_degs(float rate) { _ang_vel_roll_max.set(rate); }
    void set_ang_vel_pitch_max_degs(float rate) { _ang_vel_pitch_max.set(rate); }
    void set_ang_vel_yaw_max_degs(float rate) { _ang_vel_yaw_max.set(rate); }

    SK_P &get_angle_roll_p() { return _p_angle_roll; }
    SK_P &get_angle_pitch_p() { return _p_angle_pitch; }
    SK_P &get_angle_yaw_p() { return _p_angle_yaw; }

    // One-pass scale requests, consumed by the next loop that uses them.
    void set_angle_P_scale(const Vector3f &scale) { _angle_P_scale = scale; }
    void set_angle_P_scale_mult(const Vector3f &scale);
    const Vector3f &get_last_angle_P_scale() const { return _angle_P_scale_used; }
    void set_PD_scale(const Vector3f &scale) { _pd_scale = scale; }
    void set_PD_scale_mult(const Vector3f &scale);
    const Vector3f &get_PD_scale_logging() const { return _pd_scale_used; }

    // System identification: an angular velocity (rad/s) added to the body-rate demand and
    // actuator values added to the rate loop's outputs, for one rate-loop run.
    void rate_bf_sysid_ang_vel(const Vector3f &ang_vel) { _sysid_ang_vel_body = ang_vel; }
    void actuator_sysid(const Vector3f &command) { _actuator_sysid = command; }

    // --- Shaping and geometry, without state ----------------------------------------------

    // Moves target_ang_vel toward desired_ang_vel (rad/s) with the time constant input_tc
    // (none when not positive), by at most accel_max*dt (no limit when not positive).
    static float input_shaping_ang_vel(float target_ang_vel, float desired_ang_vel, float accel_max, float dt,
                                       float input_tc);
    // The angular velocity that brings error_angle (rad) to zero with the time constant
    // input_tc and the acceleration limit, on top of desired_ang_vel, at most max_ang_vel.
    static float input_shaping_angle(float error_angle, float input_tc, float accel_max, float target_ang_vel,
                                     float desired_ang_vel, float max_ang_vel, float dt);
    static float input_shaping_angle(float error_angle, float input_tc, float accel_max, float target_ang_vel,
                                     float dt)
    {
        return input_shaping_angle(error_angle, input_tc, accel_max, target_ang_vel, 0.0f, 0.0f, dt);
    }
    // The Euler accelerations that keep every body acceleration within its limit at these
    // Euler angles; unchanged when a limit is not positive.
    static Vector3f euler_accel_limit(const Vector3f &euler_rad, const Vector3f &euler_accel);
    // Roll and pitch within an ellipse of their limits, yaw within its own (0 none).
    static void ang_vel_limit(Vector3f &euler_rad, float ang_vel_roll_max, float ang_vel_pitch_max,
                              float ang_vel_yaw_max);
    // Euler rates to body rates at the given Euler angles, and back; the way back is
    // refused (output unchanged) where pitch is 90 degrees.
    static Vector3f euler_rate_to_ang_vel(const Vector3f &euler_rad, const Vector3f &euler_rate_rads);
    static bool ang_vel_to_euler_rate(const Vector3f &euler_rad, const Vector3f &ang_vel_rads,
                                      Vector3f &euler_rate_rads);
    // The attitude whose thrust (body -z) points along thrust_vector, at a heading (rad).
    static Quaternion attitude_from_thrust_vector(Vector3f thrust_vector, float heading_angle);
    // The tilt correction from the present to the target thrust direction (in the body
    // frame), the error as a rotation vector (x, y: tilt; z: heading), the present tilt
    // and the tilt error, rad.
    static void thrust_vector_rotation_angles(const Quaternion &attitude_target, const Quaternion &attitude_body,
                                              Quaternion &thrust_vector_correction, Vector3f &attitude_error,
                                              float &thrust_angle, float &thrust_error_angle);

    static const NV_Param::GroupInfo var_info[];

protected:
    static constexpr float DEGX100 = 5729.578f;

    // The angle loop: the body-rate demand from the remaining attitude error plus the
    // target's own rate, then the target advanced by that rate.
    void attitude_controller_run_quat();
    // As thrust_vector_rotation_angles, with the heading error held to what the yaw loop
    // can correct (the target's heading pulled toward the vehicle's).
    void thrust_heading_rotation_angles(Quaternion &attitude_target, const Quaternion &attitude_body,
                                        Vector3f &attitude_error, float &thrust_angle, float &thrust_error_angle) const;
    Vector3f update_ang_vel_target_from_att_error(const Vector3f &attitude_error_rot_vec_rad);
    // Each axis's angle gain with its one-pass scale.
    Vector3f angle_P_gains() const;
    Quaternion attitude_body() const;
    // The Euler angle targets from the attitude target.
    void update_euler_angle_target() { _attitude_target.to_euler(_euler_angle_target); }
    // The Euler accelerations the three acceleration limits allow at the Euler target.
    Vector3f euler_accel_limits() const;
    // The roll and pitch Euler rate targets shaped toward lean angles (rad); returns the
    // Euler accelerations used.
    Vector3f shape_lean_angles(float roll, float pitch);
    // The shaped Euler rates turned into the limited angular velocity target.
    void ang_vel_target_from_euler_rates();
    // The angular velocity target shaped toward body rates (rad/s).
    void shape_body_rates(const Vector3f &rates);
    float max_rate_step(const SK_PID &pid, float rate_max_degs) const;
    bool pre_arm_rate_pid_ok(const char *param_prefix, const char *axis, const SK_PID &pid, char *failure_msg,
                             uint8_t failure_msg_len);

    // Parameters, in table order of their members.
    NV_Float _slew_yaw;
    NV_Float _ang_vel_roll_max;
    NV_Float _ang_vel_pitch_max;
    NV_Float _ang_vel_yaw_max;
    NV_Float _accel_roll_max;
    NV_Float _accel_pitch_max;
    NV_Float _accel_yaw_max;
    NV_Int8 _rate_bf_ff_enabled;
    NV_Int8 _angle_boost_enabled;
    SK_P _p_angle_roll;
    SK_P _p_angle_pitch;
    SK_P _p_angle_yaw;
    NV_Float _angle_limit_tc;
    NV_Float _input_tc;

    float _dt = 0.0f;
    Vector3f _euler_angle_target;
    Vector3f _euler_rate_target;
    Quaternion _attitude_target;
    Vector3f _ang_vel_target;
    Vector3f _ang_vel_body;
    Vector3f _sysid_ang_vel_body;
    Vector3f _actuator_sysid;
    Quaternion _attitude_ang_error;
    float _thrust_angle = 0.0f;
    float _thrust_error_angle = 0.0f;
    float _throttle_in = 0.0f;
    float _angle_boost = 0.0f;
    bool _use_sqrt_controller = true;
    float _althold_lean_angle_max = 0.0f;
    float _throttle_rpy_mix_desired = 0.5f;
    float _throttle_rpy_mix = 0.5f;
    float _feedforward_scalar = 1.0f;
    float _rate_rp_tc = 0.0f;
    float _rate_y_tc = 0.0f;
    Vector3f _angle_P_scale{1.0f, 1.0f, 1.0f};
    Vector3f _angle_P_scale_used{1.0f, 1.0f, 1.0f};
    Vector3f _pd_scale{1.0f, 1.0f, 1.0f};
    Vector3f _pd_scale_used{1.0f, 1.0f, 1.0f};

    NV_AHRS_View &_ahrs;
    const NV_MultiRaviri &_aparm;
    NV_Motors &_motors;

    // Running mean squares of the rate loop's outputs.
    struct {
        float rms_roll_P;
        float rms_roll_D;
        float rms_pitch_P;
        float rms_pitch_D;
        float rms_yaw;
    } _control_monitor = {};

private:
    static SK_AttitudeControl *_singleton;
};

namespace NV {
SK_AttitudeControl *attitude_control();
}
