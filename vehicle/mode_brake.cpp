#include "vehicle/mode_brake.h"

#include "board/hal/system.h"
#include "vehicle/raviri.h"

namespace {
// The deceleration of the stop, and the vertical speeds and acceleration of the hold.
constexpr float BRAKE_MODE_DECEL_RATE = 750.0f;
constexpr float BRAKE_MODE_SPEED_Z = 250.0f;
}  // namespace

bool ModeBrake::init(bool ignore_checks)
{
    (void)ignore_checks;
    // The present speed is the limit, so that the stop starts at once; a vehicle at rest
    // gives a zero limit, which the position controller takes as no movement allowed.
    const float speed = inertial_nav.get_velocity_neu_cms().length();
    pos_control->set_max_speed_accel_xy(speed, BRAKE_MODE_DECEL_RATE);
    pos_control->set_correction_speed_accel_xy(speed, BRAKE_MODE_DECEL_RATE);
    pos_control->init_xy_controller();
    pos_control->set_max_speed_accel_z(-BRAKE_MODE_SPEED_Z, BRAKE_MODE_SPEED_Z, BRAKE_MODE_DECEL_RATE);
    pos_control->set_correction_speed_accel_z(-BRAKE_MODE_SPEED_Z, BRAKE_MODE_SPEED_Z, BRAKE_MODE_DECEL_RATE);
    if (!pos_control->is_active_z()) {
        pos_control->init_z_controller();
    }
    _timeout_ms = 0;
    return true;
}

void ModeBrake::run()
{
    if (is_disarmed_or_landed()) {
        make_safe_ground_handling(false);
        pos_control->relax_z_controller(0.0f);
        return;
    }
    motors->set_desired_spool_state(NV_Motors::DesiredSpoolState::THROTTLE_UNLIMITED);
    if (raviri.ap.land_complete_maybe) {
        pos_control->soften_for_landing_xy();
    }
    Vector2f velocity;
    pos_control->input_vel_accel_xy(velocity, Vector2f());
    pos_control->update_xy_controller();
    attitude_control->input_thrust_vector_rate_heading(pos_control->get_thrust_vector(), 0.0f);
    pos_control->set_pos_target_z_from_climb_rate_cm(0.0f);
    pos_control->update_z_controller();

    if (_timeout_ms != 0 && NV_HAL::millis() - _timeout_start_ms >= _timeout_ms) {
        if (!set_mode(Number::LOITER, ModeReason::BRAKE_EXPIRED)) {
            set_mode(Number::ALT_HOLD, ModeReason::BRAKE_EXPIRED);
        }
    }
}

void ModeBrake::timeout_to_loiter_ms(uint32_t timeout_ms)
{
    _timeout_start_ms = NV_HAL::millis();
    _timeout_ms = timeout_ms;
}
