// The tuner as the vehicle's AutoTune mode will run it: the pilot's sticks, the vertical
// limits of the pilot's speeds, the PID records and the position check come from the test;
// the tuner's state is open to it.
#pragma once

#include "control/attitude/attitude_control.h"
#include "control/autotune/autotune_multi.h"
#include "control/position/pos_control.h"
#include "core/logger/logger.h"
#include "estimation/ahrs/ahrs_view.h"
#include "estimation/inertial_nav/inertial_nav.h"

namespace autotune_test {

class TestAutoTune : public SK_AutoTune_Multi {
public:
    // The pilot's lean (cd), yaw rate (cd/s) and climb rate (cm/s).
    struct Sticks {
        float roll_cd = 0.0f;
        float pitch_cd = 0.0f;
        float yaw_rate_cds = 0.0f;
        float climb_cms = 0.0f;
    };
    // The vertical limits the vehicle gives from its pilot speeds (cm/s, cm/s^2).
    static constexpr float PILOT_SPEED_CMS = 250.0f;
    static constexpr float PILOT_ACCEL_CMSS = 250.0f;

    TestAutoTune(SK_AttitudeControl &attitude, SK_PosControl &position, NV_AHRS_View &view, NV_InertialNav &inav)
        : _attitude(attitude), _position(position), _view(view), _inav(inav)
    {
    }

    Sticks sticks;
    // Position hold during the tune, as entered from a position-holding mode.
    bool hold_position = false;
    // The vehicle's position check: the tuner's own unless the test decides.
    enum class Position { OWN, GOOD, BAD } position = Position::OWN;

    bool init() override { return init_internals(hold_position, &_attitude, &_position, &_view, &_inav); }
    float get_pilot_desired_climb_rate_cms() const override { return sticks.climb_cms; }
    void get_pilot_desired_rp_yrate_cd(float &roll_cd, float &pitch_cd, float &yaw_rate_cds) override
    {
        roll_cd = sticks.roll_cd;
        pitch_cd = sticks.pitch_cd;
        yaw_rate_cds = sticks.yaw_rate_cds;
    }
    void init_z_limits() override
    {
        _position.set_max_speed_accel_z(-PILOT_SPEED_CMS, PILOT_SPEED_CMS, PILOT_ACCEL_CMSS);
        _position.set_correction_speed_accel_z(-PILOT_SPEED_CMS, PILOT_SPEED_CMS, PILOT_ACCEL_CMSS);
    }
    void log_pids() override
    {
        NV_Logger *logger = NV::logger();
        if (logger != nullptr) {
            logger->Write_PID(LOG_PIDR_MSG, _attitude.get_rate_roll_pid().get_pid_info());
            logger->Write_PID(LOG_PIDP_MSG, _attitude.get_rate_pitch_pid().get_pid_info());
            logger->Write_PID(LOG_PIDY_MSG, _attitude.get_rate_yaw_pid().get_pid_info());
        }
    }
    bool position_ok() override
    {
        return position == Position::OWN ? SK_AutoTune_Multi::position_ok() : position == Position::GOOD;
    }

    // What the tests read and set of the tuner.
    using SK_AutoTune::axis;
    using SK_AutoTune::axes_completed;
    using SK_AutoTune::currently_level;
    using SK_AutoTune::get_poshold_attitude;
    using SK_AutoTune::hold_position_valid;
    using SK_AutoTune::hold_yaw_cd;
    using SK_AutoTune::level_start_ms;
    using SK_AutoTune::measured_accel;
    using SK_AutoTune::meas_angle_peak;
    using SK_AutoTune::meas_rate_low;
    using SK_AutoTune::meas_rate_peak;
    using SK_AutoTune::mode;
    using SK_AutoTune::pilot_override;
    using SK_AutoTune::rate_step_scale;
    using SK_AutoTune::rotation_rate;
    using SK_AutoTune::skip_next_result;
    using SK_AutoTune::step;
    using SK_AutoTune::success_count;
    using SK_AutoTune::target_angle;
    using SK_AutoTune::target_rate;
    using SK_AutoTune::tune_type;
    using SK_AutoTune::twitch_positive;
    using SK_AutoTune_Multi::aggr;
    using SK_AutoTune_Multi::axis_bitmask;
    using SK_AutoTune_Multi::load_gains;
    using SK_AutoTune_Multi::min_d;
    using SK_AutoTune_Multi::set_gains_post_tune;
    using SK_AutoTune_Multi::tune_pitch_accel;
    using SK_AutoTune_Multi::tune_pitch_rd;
    using SK_AutoTune_Multi::tune_pitch_rp;
    using SK_AutoTune_Multi::tune_pitch_sp;
    using SK_AutoTune_Multi::tune_roll_accel;
    using SK_AutoTune_Multi::tune_roll_rd;
    using SK_AutoTune_Multi::tune_roll_rp;
    using SK_AutoTune_Multi::tune_roll_sp;
    using SK_AutoTune_Multi::tune_yaw_rd;
    using SK_AutoTune_Multi::tune_yaw_rLPF;
    using SK_AutoTune_Multi::tune_yaw_rp;
    using SK_AutoTune_Multi::tune_yaw_sp;
    using SK_AutoTune_Multi::twitching_abort_rate;
    using SK_AutoTune_Multi::updating_angle_p_down;
    using SK_AutoTune_Multi::updating_angle_p_up;
    using SK_AutoTune_Multi::updating_rate_d_down;
    using SK_AutoTune_Multi::updating_rate_d_up;
    using SK_AutoTune_Multi::updating_rate_d_up_all;
    using SK_AutoTune_Multi::updating_rate_p_up_d_down;

private:
    SK_AttitudeControl &_attitude;
    SK_PosControl &_position;
    NV_AHRS_View &_view;
    NV_InertialNav &_inav;
};

}  // namespace autotune_test
