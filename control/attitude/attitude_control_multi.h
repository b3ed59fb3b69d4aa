#pragma once

#include "control/attitude/attitude_control.h"
#include "control/motors/motors_multiraviri.h"

// The multirotor's attitude controller: the three body-rate PIDs that turn the body-rate
// demand into roll, pitch and yaw commands for the mixer, the throttle with its lean-angle
// boost, the priority of attitude over throttle (the throttle-rpy mix) and its slew, a gain
// boost while the throttle changes fast, and the lean limit that the available thrust
// leaves an altitude-holding mode. The vehicle runs rate_controller_run once per pass
// before the motors' output.
class SK_AttitudeControl_Multi : public SK_AttitudeControl {
public:
    SK_AttitudeControl_Multi(NV_AHRS_View &ahrs, const NV_MultiRaviri &aparm, NV_MotorsMultiraviri &motors);

    SK_PID &get_rate_roll_pid() override { return _pid_rate_roll; }
    SK_PID &get_rate_pitch_pid() override { return _pid_rate_pitch; }
    SK_PID &get_rate_yaw_pid() override { return _pid_rate_yaw; }
    const SK_PID &get_rate_roll_pid() const override { return _pid_rate_roll; }
    const SK_PID &get_rate_pitch_pid() const override { return _pid_rate_pitch; }
    const SK_PID &get_rate_yaw_pid() const override { return _pid_rate_yaw; }

    // One step of the rate loop on the demand the angle loop left.
    void rate_controller_run() override;
    void update_althold_lean_angle_max(float throttle_in) override;
    void set_throttle_out(float throttle_in, bool apply_angle_boost, float filter_cutoff) override;
    // Brings the throttle-mix settings into their ranges, saving what it changes.
    void parameter_sanity_check() override;

    bool is_throttle_mix_min() const override { return _throttle_rpy_mix < 1.25f * _thr_mix_min; }
    void set_throttle_mix_min() override { _throttle_rpy_mix_desired = _thr_mix_min; }
    void set_throttle_mix_man() override { _throttle_rpy_mix_desired = _thr_mix_man; }
    // Between the landed mix (0) and the flying mix (1).
    void set_throttle_mix_max(float ratio) override;
    void set_throttle_mix_value(float value) override { _throttle_rpy_mix_desired = _throttle_rpy_mix = value; }
    float get_throttle_mix() const override { return _throttle_rpy_mix; }

    // The throttle raised for the lean angle (and faded out near and beyond 90 degrees).
    float get_throttle_boosted(float throttle_in);
    // The average throttle the mixer may rise to for attitude authority.
    float get_throttle_avg_max(float throttle_in) const;

    static const NV_Param::GroupInfo var_info[];

protected:
    void update_throttle_gain_boost();
    void update_throttle_rpy_mix();

    NV_MotorsMultiraviri &_motors_multi;
    SK_PID _pid_rate_roll;
    SK_PID _pid_rate_pitch;
    SK_PID _pid_rate_yaw;
    NV_Float _thr_mix_man;
    NV_Float _thr_mix_min;
    NV_Float _thr_mix_max;
    NV_Float _throttle_gain_boost;
};
