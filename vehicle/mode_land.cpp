/*
 * Sets up the descent on entry, then picks one of two loops on each pass: one steers by position,
 * the other by lean angles. The position estimate at entry decides which; after that,
 * do_not_use_GPS() can still drop a running landing to lean angles. Both loops share the touchdown
 * check and the pause timer, which counts from the entry.
 */
#include "vehicle/mode_land.h"

#include "board/hal/system.h"
#include "vehicle/raviri.h"

bool ModeLand::init(bool ignore_checks)
{
    (void)ignore_checks;
    _control_position = raviri.position_ok();
    set_wpnav_horizontal_limits();
    // Only an idle controller is initialised, so one the previous mode left running carries on
    // undisturbed.
    if (_control_position && !pos_control->is_active_xy()) {
        pos_control->init_xy_controller();
    }
    const SK_WPNav &wp_nav = *raviri.wp_nav;
    const float speed_down = wp_nav.get_default_speed_down();
    // Up is positive here, so the descent speed is negated: a default of 50 cm/s goes in as -50.
    pos_control->set_max_speed_accel_z(-speed_down, wp_nav.get_default_speed_up(), wp_nav.get_accel_z());
    pos_control->set_correction_speed_accel_z(-speed_down, wp_nav.get_default_speed_up(), wp_nav.get_accel_z());
    if (!pos_control->is_active_z()) {
        pos_control->init_z_controller();
    }
    _land_start_time_ms = NV_HAL::millis();
    _land_pause = false;
    raviri.ap.land_reposition_active = false;
    raviri.ap.precland_active = false;
    raviri.precland_statemachine.init();
    auto_yaw.set_mode(AutoYaw::Mode::Hold);
    raviri.landinggear.deploy_for_landing();
    raviri.fence.auto_disable_fence_for_landing();
    return true;
}

void ModeLand::run()
{
    if (_control_position) {
        gps_run();
    } else {
        nogps_run();
    }
}

void ModeLand::disarm_on_touchdown()
{
    // Touchdown alone is not enough: disarming waits until the motors have also spooled down to
    // ground idle.
    if (raviri.ap.land_complete && motors->get_spool_state() == NV_Motors::SpoolState::GROUND_IDLE) {
        raviri.arming.disarm(NV_Arming::Method::LANDED);
    }
}

void ModeLand::update_land_pause()
{
    // The unsigned difference stays right when the millisecond counter wraps. After an entry at
    // 10000 ms, the pause ends on the first pass at 14000 ms or later.
    if (_land_pause && NV_HAL::millis() - _land_start_time_ms >= LAND_PAUSE_MS) {
        _land_pause = false;
    }
}

void ModeLand::gps_run()
{
    disarm_on_touchdown();
    if (is_disarmed_or_landed()) {
        make_safe_ground_handling(false);
        return;
    }
    motors->set_desired_spool_state(NV_Motors::DesiredSpoolState::THROTTLE_UNLIMITED);
    update_land_pause();
    land_run_normal_or_precland(_land_pause);
}

void ModeLand::nogps_run()
{
    // Stays level in a radio failsafe or with LAND_REPOSITION at zero.
    float target_roll = 0.0f;
    float target_pitch = 0.0f;
    if (!raviri.failsafe.radio) {
        land_cancelled_by_pilot(false);
        if (g.land_repositioning.get() != 0) {
            update_simple_mode();
            get_pilot_desired_lean_angles(target_roll, target_pitch, float(raviri.aparm.angle_max.get()),
                                          attitude_control->get_althold_lean_angle_max_cd());
        }
    }
    disarm_on_touchdown();
    if (is_disarmed_or_landed()) {
        // No return here, unlike in gps_run(): the attitude controller below gets its input on the
        // ground too.
        make_safe_ground_handling(false);
    } else {
        motors->set_desired_spool_state(NV_Motors::DesiredSpoolState::THROTTLE_UNLIMITED);
        update_land_pause();
        land_run_vertical_control(_land_pause);
    }
    attitude_control->input_euler_angle_roll_pitch_euler_rate_yaw(target_roll, target_pitch,
                                                                  auto_yaw.get_heading().yaw_rate_cds);
}

// --- The vehicle's landing entries ------------------------------------------------------

void Raviri::set_mode_land_with_pause(ModeReason reason)
{
    // The mode change comes first because init() clears the pause and would wipe one set earlier.
    set_mode(Mode::Number::LAND, reason);
    // Whatever the change's outcome: Land may already be the mode, entered without a pause.
    mode_land.set_land_pause(true);
    NV_Notify::events.failsafe_mode_changed = 1;
}

bool Raviri::landing_with_GPS() const
{
    return flightmode == &mode_land && mode_land.controlling_position();
}
