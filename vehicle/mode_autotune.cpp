/*
 * Connects the gain tuner to this vehicle. ModeAutoTune passes init, run and exit on to the
 * AutoTune object it owns, and AutoTune calls back into that mode for stick scaling, avoidance and
 * vertical limits. On each pass run() takes either the tuner's own step or run_landed(), depending
 * on the landing flag. The remaining overrides supply vehicle data to the base tuner.
 */
#include "vehicle/mode_autotune.h"

#include "vehicle/raviri.h"

// --- The vehicle's tuner ----------------------------------------------------------------

bool AutoTune::init()
{
    // The mode being left: flightmode must still point to it here, because both the permission and
    // the choice of position hold below are read from it.
    const Mode &current = *_raviri.flightmode;
    if (!current.allows_autotune()) {
        return false;
    }
    if (_raviri.ap.throttle_zero || !_raviri.motors->armed() || _raviri.ap.land_complete || !_raviri.ap.auto_armed) {
        return false;
    }
    const Mode::Number from = current.mode_number();
    const bool use_poshold = from == Mode::Number::LOITER || from == Mode::Number::POSHOLD;
    return init_internals(use_poshold, _raviri.attitude_control, _raviri.pos_control, _raviri.ahrs_view,
                          &_raviri.inertial_nav);
}

void AutoTune::run()
{
    // Runs before the branch, so that both paths read sticks already adjusted for simple mode.
    _raviri.update_simple_mode();
    if (!_raviri.ap.land_complete) {
        SK_AutoTune_Multi::run();
        return;
    }
    run_landed();
}

void AutoTune::run_landed()
{
    using Desired = NV_Motors::DesiredSpoolState;
    // A climb rate below zero, after avoidance has adjusted it, idles the motors; zero or more
    // spools them up so that the pilot can take off again.
    _raviri.motors->set_desired_spool_state(get_pilot_desired_climb_rate_cms() < 0.0f ? Desired::GROUND_IDLE
                                                                                       : Desired::THROTTLE_UNLIMITED);
    SK_AttitudeControl_Multi &attitude = *_raviri.attitude_control;
    // On the ground the vehicle cannot follow its targets, so the integrators would wind up and an
    // old yaw target would turn it at lift-off.
    attitude.reset_rate_controller_I_terms_smoothly();
    attitude.reset_yaw_target_and_rate();
    float roll_cd;
    float pitch_cd;
    float yaw_rate_cds;
    get_pilot_desired_rp_yrate_cd(roll_cd, pitch_cd, yaw_rate_cds);
    attitude.input_euler_angle_roll_pitch_euler_rate_yaw(roll_cd, pitch_cd, yaw_rate_cds);
    _raviri.pos_control->relax_z_controller(0.0f);
    _raviri.pos_control->update_z_controller();
}

float AutoTune::get_pilot_desired_climb_rate_cms() const
{
    const float climb = _raviri.get_pilot_desired_climb_rate(float(_raviri.channel_throttle->get_control_in()));
    return _mode.get_avoidance_adjusted_climbrate(climb);
}

void AutoTune::get_pilot_desired_rp_yrate_cd(float &roll_cd, float &pitch_cd, float &yaw_rate_cds)
{
    _mode.get_pilot_desired_lean_angles(roll_cd, pitch_cd, float(_raviri.aparm.angle_max.get()),
                                        _raviri.attitude_control->get_althold_lean_angle_max_cd());
    yaw_rate_cds = _mode.get_pilot_desired_yaw_rate(_raviri.channel_yaw->norm_input_dz());
}

void AutoTune::init_z_limits()
{
    _mode.set_pilot_vertical_limits();
}

void AutoTune::log_pids()
{
    const SK_AttitudeControl_Multi &attitude = *_raviri.attitude_control;
    _raviri.logger.Write_PID(LOG_PIDR_MSG, attitude.get_rate_roll_pid().get_pid_info());
    _raviri.logger.Write_PID(LOG_PIDP_MSG, attitude.get_rate_pitch_pid().get_pid_info());
    _raviri.logger.Write_PID(LOG_PIDY_MSG, attitude.get_rate_yaw_pid().get_pid_info());
}

bool AutoTune::position_ok()
{
    return _raviri.position_ok();
}

// --- The mode ---------------------------------------------------------------------------

bool ModeAutoTune::init(bool ignore_checks)
{
    (void)ignore_checks;
    return _autotune.init();
}

void ModeAutoTune::exit()
{
    _autotune.stop();
}

void ModeAutoTune::run()
{
    _autotune.run();
}
