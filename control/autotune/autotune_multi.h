#pragma once

#include <stdint.h>

#include "control/autotune/autotune.h"
#include "core/param/param.h"

class SK_PID;

// The multirotor's tuner: the twitch test, the rules that move one gain per twitch, the
// gain sets the state machine switches between (backed up, under test, between tests,
// tuned), saving the tuned gains, the operator reports and the ATUN and ATDE records.
// Its parameters (AXES, AGGR, MIN_D) live under the vehicle's AUTOTUNE_ group.
class SK_AutoTune_Multi : public SK_AutoTune {
public:
    SK_AutoTune_Multi();

    void save_tuning_gains() override;

    static const NV_Param::GroupInfo var_info[];

protected:
    void backup_gains_and_initialise() override;
    void load_orig_gains() override;
    void load_tuned_gains() override;
    void load_intra_test_gains() override;
    void load_test_gains() override;
    void reset_vehicle_test_variables() override {}
    void reset_update_gain_variables() override {}
    void test_init() override { twitch_test_init(); }
    void test_run(AxisType test_axis, float dir_sign) override { twitch_test_run(test_axis, dir_sign); }
    void updating_rate_p_up_all(AxisType test_axis) override;
    void updating_rate_d_up_all(AxisType test_axis) override;
    void updating_rate_d_down_all(AxisType test_axis) override;
    void updating_angle_p_up_all(AxisType test_axis) override;
    void updating_angle_p_down_all(AxisType test_axis) override;
    void set_gains_post_tune(AxisType test_axis) override;
    bool twitch_reverse_direction() override { return !twitch_positive; }
    void Log_AutoTune() override;
    void Log_AutoTuneDetails() override;
    void Log_AutoTuneSweep() override { flow_of_control_error(); }
    void do_gcs_announcements() override;
    void do_post_test_gcs_announcements() override {}
    void report_final_gains(AxisType test_axis) const override;
    void updating_rate_ff_up_all(AxisType) override { flow_of_control_error(); }
    void updating_max_gains_all(AxisType) override { flow_of_control_error(); }
    void set_tune_sequence() override;
    uint8_t get_axis_bitmask() const override { return uint8_t(axis_bitmask.get()); }
    uint32_t get_testing_step_timeout_ms() const override { return 1000; }

    // The twitch: its targets from the controller's largest rate step, then one pass of it.
    void twitch_test_init();
    void twitch_test_run(AxisType test_axis, float dir_sign);
    void twitching_test_rate(float rate, float rate_target);
    void twitching_test_angle(float angle, float rate, float angle_target);
    void twitching_measure_acceleration(float rate);
    void track_peak(float value, float target, float &peak, float &low);
    void end_twitch_when_measured(float peak, float low, float target);
    void twitching_abort_rate();

    // The rules, each moving the gains under test by one twitch's result.
    void updating_rate_d_up(float &tune_d, float tune_d_min, float tune_d_max, float tune_d_step_ratio, float &tune_p,
                            float tune_p_min, float tune_p_max, float tune_p_step_ratio, float rate_target,
                            float meas_rate_min, float meas_rate_max);
    void updating_rate_d_down(float &tune_d, float tune_d_min, float tune_d_step_ratio, float &tune_p, float tune_p_min,
                              float tune_p_max, float tune_p_step_ratio, float rate_target, float meas_rate_min,
                              float meas_rate_max);
    void updating_rate_p_up_d_down(float &tune_d, float tune_d_min, float tune_d_step_ratio, float &tune_p,
                                   float tune_p_min, float tune_p_max, float tune_p_step_ratio, float rate_target,
                                   float meas_rate_min, float meas_rate_max);
    // A gain moved by its step ratio; at its floor or ceiling it stops there (event 35),
    // and with `end_test` the test ends.
    void lower_gain(float &gain, float step_ratio, float floor, bool end_test);
    void raise_gain(float &gain, float step_ratio, float ceiling, bool end_test);
    // An agreeing result counts unless the one before asked to skip it.
    void count_unless_skipped();
    // What both D tests do first: a peak past the target lowers P (and D once P is at its
    // floor), one below 0.8 of it raises P; true when either applied.
    bool rate_peak_held_by_p(float &tune_d, float tune_d_min, float tune_d_step_ratio, float &tune_p, float tune_p_min,
                             float tune_p_max, float tune_p_step_ratio, float rate_target, float meas_rate_max);
    void updating_angle_p_down(float &tune_p, float tune_p_min, float tune_p_step_ratio, float angle_target,
                               float meas_angle_max);
    void updating_angle_p_up(float &tune_p, float tune_p_max, float tune_p_step_ratio, float angle_target,
                             float meas_angle_max, float meas_rate_min, float meas_rate_max);

    void report_axis_gains(const char *axis_text, float rate_p, float rate_i, float rate_d, float angle_p,
                           float max_accel) const;
    void Log_Write_AutoTune(AxisType test_axis, TuneType type, float target, float min, float max, float rate_p,
                            float rate_d, float angle_p, float accel) const;

    // The counter of results in a row, never below 0.
    void success_down() { success_count = success_count > 0 ? int8_t(success_count - 1) : int8_t(0); }
    // The gains and limits of one axis.
    struct AxisGains {
        float rate_p, rate_i, rate_d, rate_ff, rate_dff, rate_fltt, rate_smax, rate_flte, angle_p, accel;
    };
    AxisGains read_axis(AxisType test_axis) const;
    // The gains a rate test moves on an axis: the D slot (the yaw error filter for yaw-E)
    // with its limits, and the rate P.
    struct RateTestGains {
        float &d;
        float d_min, d_max;
        float &p;
    };
    RateTestGains rate_test_gains(AxisType test_axis);
    SK_PID &rate_pid(AxisType test_axis) const;
    void write_rate_gains(SK_PID &pid, float p, float i, float d, const AxisGains &feed_forward_from) const;
    float aggressiveness() const { return aggr.get(); }

    NV_Int8 axis_bitmask;
    NV_Float aggr;
    NV_Float min_d;

    // Backed up when a tune starts.
    AxisGains orig_roll{};
    AxisGains orig_pitch{};
    AxisGains orig_yaw{};
    bool orig_bf_feedforward = false;

    // Under test.
    float tune_roll_rp = 0.0f, tune_roll_rd = 0.0f, tune_roll_sp = 0.0f, tune_roll_accel = 0.0f;
    float tune_pitch_rp = 0.0f, tune_pitch_rd = 0.0f, tune_pitch_sp = 0.0f, tune_pitch_accel = 0.0f;
    float tune_yaw_rp = 0.0f, tune_yaw_rLPF = 0.0f, tune_yaw_sp = 0.0f, tune_yaw_accel = 0.0f, tune_yaw_rd = 0.0f;

private:
    void load_axis_orig(AxisType test_axis, const AxisGains &orig, bool with_flte);
    // The ATUN and ATDE fields of the axis under test: target, low, peak.
    bool angle_test() const { return tune_type == ANGLE_P_DOWN || tune_type == ANGLE_P_UP; }
    void save_axis(AxisType test_axis, AxisGains &orig, float p, float i, float d, float angle_p, float accel);
};
