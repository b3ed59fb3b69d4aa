// The landing controllers the modes that land share, and the ground station's takeoff.
#include <math.h>
#include <stdlib.h>

#include "control/shaping/control_shaping.h"
#include "core/math/math_util.h"
#include "vehicle/mode.h"
#include "vehicle/raviri.h"

namespace {

// The lowest LAND_ALT_LOW, cm.
constexpr float LAND_ALT_LOW_MIN_CM = 100.0f;
// PILOT_THR_BHV: high throttle cancels a landing, above this filtered throttle control.
constexpr int16_t THR_BEHAVE_HIGH_THROTTLE_CANCELS_LAND = 2;
constexpr float LAND_CANCEL_TRIGGER_THR = 700.0f;
// Below WP_NAVALT_MIN the landing leans at most this, cd.
constexpr float LAND_NAVALT_LEAN_MIN_CD = 700.0f;
constexpr float GRAVITY_CMSS = 980.665f;

}  // namespace

AutoYaw Mode::auto_yaw;
PilotTakeoff Mode::takeoff;
AutoTakeoff Mode::auto_takeoff;

bool Mode::do_user_takeoff_start(float takeoff_alt_cm)
{
    takeoff.start(takeoff_alt_cm);
    return true;
}

bool Mode::do_user_takeoff(float takeoff_alt_cm, bool must_navigate)
{
    if (!motors->armed() || !raviri.ap.land_complete || !has_user_takeoff(must_navigate)) {
        return false;
    }
    if (takeoff_alt_cm <= float(raviri.current_loc.alt)) {
        return false;
    }
    if (raviri.ap.using_interlock && !motors->get_interlock()) {
        return false;
    }
    if (!do_user_takeoff_start(takeoff_alt_cm)) {
        return false;
    }
    raviri.set_auto_armed(true);
    return true;
}

void Mode::set_wpnav_horizontal_limits()
{
    const float speed = raviri.wp_nav->get_default_speed_xy();
    const float accel = raviri.wp_nav->get_wp_acceleration();
    pos_control->set_max_speed_accel_xy(speed, accel);
    pos_control->set_correction_speed_accel_xy(speed, accel);
}

void Mode::land_run_vertical_control(bool pause_descent)
{
    float climb_rate = 0.0f;
    bool ignore_descent_limit = false;
    if (!pause_descent) {
        const float land_alt_low = fmaxf(float(g2.land_alt_low.get()), LAND_ALT_LOW_MIN_CM);
        const float alt_above_ground = get_alt_above_ground_cm();
        ignore_descent_limit = alt_above_ground < land_alt_low || raviri.ap.land_complete_maybe;
        const float land_speed = fabsf(float(g.land_speed.get()));
        float descent_max = g.land_speed_high.get() > 0 ? -float(g.land_speed_high.get())
                                                         : pos_control->get_max_speed_down_cms();
        // Never slower than LAND_SPEED: the fast descent far above the ground is at least it.
        descent_max = fminf(descent_max, -land_speed);
        climb_rate = sqrt_controller(land_alt_low - alt_above_ground, pos_control->get_pos_z_p().kP(),
                                     pos_control->get_max_accel_z_cmss(), raviri.loop_dt());
        climb_rate = constrain_float(climb_rate, descent_max, -land_speed);
    }
    pos_control->land_at_climb_rate_cm(climb_rate, ignore_descent_limit);
    pos_control->update_z_controller();
}

bool Mode::land_cancelled_by_pilot(bool use_position)
{
    if ((g.throttle_behavior.get() & THR_BEHAVE_HIGH_THROTTLE_CANCELS_LAND) == 0 ||
        raviri.pilot_throttle_filter.get() <= LAND_CANCEL_TRIGGER_THR) {
        return false;
    }
    raviri.logger.Write_Event(uint8_t(LogEvent::LAND_CANCELLED_BY_PILOT));
    if (!use_position || !set_mode(Number::LOITER, ModeReason::PILOT_LAND_OVERRIDE)) {
        set_mode(Number::ALT_HOLD, ModeReason::PILOT_LAND_OVERRIDE);
    }
    return true;
}

Vector2f Mode::land_reposition_velocity()
{
    update_simple_mode();
    const Vector2f velocity = get_pilot_desired_velocity(raviri.wp_nav->get_wp_acceleration() * 0.5f);
    if (!velocity.is_zero()) {
        if (!raviri.ap.land_reposition_active) {
            raviri.logger.Write_Event(uint8_t(LogEvent::LAND_REPO_ACTIVE));
        }
        raviri.ap.land_reposition_active = true;
    }
    return velocity;
}

void Mode::land_run_horizontal_control()
{
    Vector2f velocity;
    if (raviri.ap.land_complete_maybe) {
        pos_control->soften_for_landing_xy();
    }
    if (!raviri.failsafe.radio) {
        land_cancelled_by_pilot();
        if (g.land_repositioning.get() != 0) {
            velocity = land_reposition_velocity();
        }
    }
    // Precision landing joins the vehicle with its target sensor: without one the
    // landing follows the pilot's reposition only.
    raviri.ap.precland_active = false;
    pos_control->input_vel_accel_xy(velocity, Vector2f());
    pos_control->update_xy_controller();
    Vector3f thrust_vector = pos_control->get_thrust_vector();

    const float navalt_min_cm = g2.wp_navalt_min.get() * 100.0f;
    if (navalt_min_cm > 0.0f) {
        const float limit_cd = linear_interpolate(LAND_NAVALT_LEAN_MIN_CD, float(raviri.aparm.angle_max.get()),
                                                  get_alt_above_ground_cm(), navalt_min_cm, navalt_min_cm + 100.0f);
        const float thrust_max = sinf(radians(limit_cd * 0.01f)) * GRAVITY_CMSS;
        const float thrust_xy = Vector2f(thrust_vector.x, thrust_vector.y).length();
        if (thrust_xy > thrust_max) {
            const float scale = thrust_max / thrust_xy;
            thrust_vector.x *= scale;
            thrust_vector.y *= scale;
            pos_control->set_externally_limited_xy();
        }
    }
    attitude_control->input_thrust_vector_heading(thrust_vector, auto_yaw.get_heading());
}

void Mode::land_run_horiz_and_vert_control(bool pause_descent)
{
    land_run_horizontal_control();
    land_run_vertical_control(pause_descent);
}

void Mode::land_run_normal_or_precland(bool pause_descent)
{
    land_run_horiz_and_vert_control(pause_descent);
}
