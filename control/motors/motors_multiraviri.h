#pragma once

#include <stddef.h>
#include <stdint.h>

#include "board/hal/bound_function.h"
#include "control/motors/motors.h"
#include "control/motors/thrust_linearization.h"

// The multirotor layer under every frame mixer: the spool states that ramp the motors
// between stopped, idle and full authority, the throttle filter, hover-throttle learning,
// battery-current limiting, slew limiting and the conversion of actuator values to
// pulse widths, with the MOT_ parameters. The frame mixers supply the mixing itself and
// the outputs of each spool state.
class NV_MotorsMultiraviri : public NV_Motors {
public:
    // Called by the matrix mixer, when set, with the thrust of every motor slot.
    using ThrustCompensationFn = BoundFunction<void(float *thrust, uint8_t num_motors)>;

    explicit NV_MotorsMultiraviri(uint16_t speed_hz);

    // --- Operations of the base ---------------------------------------------------------

    bool arming_checks(size_t buflen, char *buffer) const override;
    float get_throttle_hover() const override;
    void output() override;
    void output_min() override;
    uint32_t get_motor_mask() override;
    bool is_motor_enabled(uint8_t motor) const override { return motor < MAX_NUM_MOTORS && motor_enabled[motor]; }
    void Log_Write() override;
    void update_throttle_filter() override;
    void save_params_on_disarm() override;

    // --- Operations the frames may replace ----------------------------------------------

    // Drives the motors of `mask` at `thrust` (the others at MOT_PWM_MIN), each turned by
    // its roll factor times `rudder_dt`.
    virtual void output_motor_mask(float thrust, uint32_t mask, float rudder_dt);
    virtual void disable_yaw_torque() {}
    virtual void output_to_motors() = 0;
    // The highest throttle the battery's current limit allows.
    virtual float get_current_limit_max_throttle();
    virtual void thrust_compensation() {}
    virtual void output_boost_throttle();
    virtual void output_rpyt();

    // --- Run-time helpers ---------------------------------------------------------------

    // The spool-state machine, once per pass before mixing.
    void output_logic();
    // The pulse width of an actuator value.
    int16_t output_to_pwm(float actuator) const;
    // Moves `actuator` toward `input`, no faster than the slew times allow.
    void set_actuator_with_slew(float &actuator, float input) const;
    // The actuator value of the ground-idle spin, ramped by the spool-up ratio.
    float actuator_spin_up_to_ground_idle() const;
    bool check_mot_pwm_params() const;
    // Hands the pulse range to the output driver (1000..2000 for digital or range outputs).
    void update_throttle_range();
    // Learns the hover throttle from the present throttle (the vehicle calls it while
    // hovering steadily).
    void update_throttle_hover(float dt);
    // Writes one pulse for every motor, for calibrating the ESCs; only while armed.
    void set_throttle_passthrough_for_esc_calibration(float throttle);
    // Takes the throttle channel's pulse range when MOT_PWM_MIN and MAX were never set.
    void convert_pwm_min_max_param(int16_t radio_min, int16_t radio_max);

    void set_thrust_compensation_callback(ThrustCompensationFn callback) { _thrust_compensation_callback = callback; }

    // --- State for the vehicle, the logs and the tests ----------------------------------

    const Thrust_Linearization &thrust_linearization() const { return thr_lin; }
    float get_throttle_limit() const { return _throttle_limit; }
    // The highest throttle the spool state and the battery's current limit leave the
    // mixer (0 until spooled up); the attitude controller bounds its lean angle by it.
    float get_thrust_ceiling() const { return _thrust_ceiling; }
    float get_spin_up_ratio() const { return _spin_up_ratio; }
    float get_actuator(uint8_t motor) const { return motor < MAX_NUM_MOTORS ? _actuator[motor] : 0.0f; }
    float get_disarm_safe_elapsed() const { return _disarm_safe_elapsed; }
    int16_t get_pwm_output_min() const { return _pwm_min.get(); }
    int16_t get_pwm_output_max() const { return _pwm_max.get(); }
    float get_throttle_hover_param() const { return _throttle_hover.get(); }
    float get_yaw_servo_angle() const { return _yaw_servo_angle_max_deg.get(); }

    // MOT_YAW_HEADROOM in memory (the tuning knob).
    void set_yaw_headroom(int16_t pwm) { _yaw_headroom.set(pwm); }

    static const NV_Param::GroupInfo var_info[];

protected:
    // The spool-state rates of this pass: up and down per pass.
    void spool_rates(float &up, float &down);
    void spool_logic_ground_idle(float up, float down);
    void set_all_limits(bool value);
    // The throttle thrust held within 0..the thrust ceiling (flags set at the bounds);
    // returns the highest average throttle the mixer may raise it to.
    float constrain_throttle_thrust(float &throttle_thrust, float gain);
    // The yaw thrust held within ±`allowed`, the yaw flag set when that took some away.
    void constrain_yaw_thrust(float &yaw_thrust, float allowed);

    Thrust_Linearization thr_lin;
    NV_Int16 _yaw_headroom;
    NV_Float _slew_up_time;
    NV_Float _slew_dn_time;
    NV_Float _safe_time;
    NV_Float _spin_arm;
    NV_Float _batt_current_max;
    NV_Float _batt_current_time_constant;
    NV_Int16 _pwm_min;
    NV_Int16 _pwm_max;
    NV_Float _throttle_hover;
    NV_Int8 _throttle_hover_learn;
    NV_Int8 _disarm_disable_pwm;
    NV_Float _yaw_servo_angle_max_deg;
    NV_Float _spool_up_time;
    NV_Float _spool_down_time;
    NV_Float _boost_scale;
    bool motor_enabled[MAX_NUM_MOTORS] = {};
    float _spin_up_ratio = 0.0f;
    float _throttle_limit = 1.0f;
    float _thrust_ceiling = 0.0f;
    float _disarm_safe_elapsed = 0.0f;
    ThrustCompensationFn _thrust_compensation_callback;
    float _actuator[MAX_NUM_MOTORS] = {};
};
