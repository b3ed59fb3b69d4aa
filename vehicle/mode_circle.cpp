/*
 * Flies a circle by letting circle_nav steer the position controller while the throttle stick sets
 * the climb rate. On each pass run() renews the limits, lets pilot_changes() alter the radius and
 * rate, then passes the resulting thrust vector to the attitude controller. _speed_changing
 * carries the roll stick's state from one pass to the next.
 */
#include "vehicle/mode_circle.h"

#include "core/math/math_util.h"
#include "vehicle/raviri.h"

namespace {
// TUNE: the tuning knob sets the circle rate, so the roll stick leaves it alone.
constexpr int8_t TUNE_CIRCLE_RATE = 39;
}  // namespace

void ModeCircle::set_limits()
{
    set_wpnav_horizontal_limits();
    set_pilot_vertical_limits();
}

bool ModeCircle::init(bool ignore_checks)
{
    (void)ignore_checks;
    _speed_changing = false;
    set_limits();
    raviri.circle_nav->init();
    auto_yaw.set_mode(AutoYaw::Mode::CircleCentre);
    return true;
}

float ModeCircle::pilot_rate(float setting_degs, float current_degs, float change_degs, bool changing)
{
    if (is_positive(setting_degs)) {
        return constrain_float(current_degs + change_degs, 0.0f, PILOT_RATE_MAX_DEGS);
    }
    if (is_negative(setting_degs)) {
        return constrain_float(current_degs + change_degs, -PILOT_RATE_MAX_DEGS, 0.0f);
    }
    return changing ? current_degs : change_degs;
}

void ModeCircle::pilot_changes()
{
    SK_Circle &circle = *raviri.circle_nav;
    const float dt = raviri.loop_dt();
    // The radius in use, not CIRCLE_RADIUS once the pilot has brought it down to zero.
    const float radius = circle.get_radius_in_use();
    const float pitch = raviri.channel_pitch->norm_input_dz();
    // A stick value of 0.5 at a default speed of 1000 cm/s adds 5 cm in a 0.01 s pass.
    const float new_radius = fmaxf(radius + pitch * raviri.wp_nav->get_default_speed_xy() * dt, 0.0f);
    if (!is_equal(new_radius, radius)) {
        circle.set_radius_cm(new_radius);
    }

    if (g.radio_tuning.get() == TUNE_CIRCLE_RATE) {
        return;
    }
    const float roll = raviri.channel_roll->norm_input_dz();
    if (is_zero(roll)) {
        _speed_changing = false;
        return;
    }
    const float rate = pilot_rate(circle.get_rate(), circle.get_rate_current(), roll * dt, _speed_changing);
    _speed_changing = true;
    circle.set_rate(rate);
}

void ModeCircle::run()
{
    set_limits();
    raviri.circle_nav->check_param_change();
    if (!raviri.failsafe.radio && raviri.circle_nav->pilot_control_enabled()) {
        pilot_changes();
    }
    const float climb_rate =
        get_avoidance_adjusted_climbrate(get_pilot_desired_climb_rate(float(raviri.channel_throttle->get_control_in())));

    if (is_disarmed_or_landed()) {
        make_safe_ground_handling(false);
        return;
    }
    motors->set_desired_spool_state(NV_Motors::DesiredSpoolState::THROTTLE_UNLIMITED);
    raviri.surface_tracking.update_surface_offset();
    // The circle controller goes first, so that the z controller and the thrust vector below work
    // from this pass's targets.
    raviri.failsafe_terrain_set_status(raviri.circle_nav->update(climb_rate));
    pos_control->update_z_controller();
    attitude_control->input_thrust_vector_heading(pos_control->get_thrust_vector(), auto_yaw.get_heading());
}

// Measured horizontally to the position controller's present target, not to the circle's centre.
uint32_t ModeCircle::wp_distance() const
{
    const Vector3f &position = inertial_nav.get_position_neu_cm();
    const Vector3f target = pos_control->get_pos_target_cm();
    return uint32_t(Vector2f(target.x - position.x, target.y - position.y).length());
}

int32_t ModeCircle::wp_bearing() const
{
    const Vector3f &position = inertial_nav.get_position_neu_cm();
    const Vector3f target = pos_control->get_pos_target_cm();
    return int32_t(get_bearing_cd(Vector2f(position.x, position.y), Vector2f(target.x, target.y)));
}
