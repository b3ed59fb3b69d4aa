// The landing controllers the modes that land share, and the ground station's takeoff.
#include <math.h>
#include <stdlib.h>

#include "control/shaping/control_shaping.h"
#include "core/internal_error/internal_error.h"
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
// PLND_OPTIONS: the landing may steer for the target again once the pilot lets go
// (bit 1); no slow-down just above the target (bit 2).
constexpr int16_t PLND_OPTION_RESUME_AFTER_REPOSITION = 1 << 1;
constexpr int16_t PLND_OPTION_NO_SLOWDOWN = 1 << 2;
// The target's measured height (cm) between which the descent slows to half LAND_SPEED,
// faster with the horizontal error per this many cm, never slower than the floor.
constexpr float PLND_SLOWDOWN_HEIGHT_MIN_CM = 35.0f;
constexpr float PLND_SLOWDOWN_HEIGHT_MAX_CM = 200.0f;
constexpr float PLND_SLOWDOWN_ERROR_CM = 15.0f;
constexpr float PLND_SLOWDOWN_CLIMB_MAX_CMS = -10.0f;
// The vertical buffer of the flight to a retry position, cm.
constexpr float PLND_RETRY_OFFSET_Z_BUFFER_CM = 1000.0f;

}  // namespace

AutoYaw Mode::auto_yaw;
PilotTakeoff Mode::takeoff;
AutoTakeoff Mode::auto_takeoff;

bool Mode::do_user_takeoff_start(float takeoff_alt_cm)
{
    // The height is passed on as given; do_user_takeoff has already checked it when the start
    // comes from there.
    takeoff.start(takeoff_alt_cm);
    return true;
}

// Every refusal comes before the takeoff is started, so a refused request leaves the takeoff
// controller and the auto-armed flag as they were. The vehicle must be armed, landed and in a mode
// that offers this kind of takeoff.
bool Mode::do_user_takeoff(float takeoff_alt_cm, bool must_navigate)
{
    if (!motors->armed() || !raviri.ap.land_complete || !has_user_takeoff(must_navigate)) {
        return false;
    }
    // Both heights are in cm, and a target equal to the present height is refused too.
    if (takeoff_alt_cm <= float(raviri.current_loc.alt)) {
        return false;
    }
    if (raviri.ap.using_interlock && !motors->get_interlock()) {
        return false;
    }
    if (!do_user_takeoff_start(takeoff_alt_cm)) {
        return false;
    }
    // Set only once the takeoff has really started, so that a failed start does not leave the
    // vehicle auto-armed.
    raviri.set_auto_armed(true);
    return true;
}

// Gives the position controller the waypoint speed and acceleration twice, for shaping the path
// and for correcting errors, so the two sets of limits agree.
void Mode::set_wpnav_horizontal_limits()
{
    const float speed = raviri.wp_nav->get_default_speed_xy();
    const float accel = raviri.wp_nav->get_wp_acceleration();
    pos_control->set_max_speed_accel_xy(speed, accel);
    pos_control->set_correction_speed_accel_xy(speed, accel);
}

// A paused descent skips the whole calculation and asks for a climb rate of zero, but the height
// controller still runs, because it has to be fed on each pass.
void Mode::land_run_vertical_control(bool pause_descent)
{
    float climb_rate = 0.0f;
    bool ignore_descent_limit = false;
    if (!pause_descent) {
        // A LAND_ALT_LOW below 100 cm, zero included, counts as 100 cm.
        const float land_alt_low = fmaxf(float(g2.land_alt_low.get()), LAND_ALT_LOW_MIN_CM);
        const float alt_above_ground = get_alt_above_ground_cm();
        ignore_descent_limit = alt_above_ground < land_alt_low || raviri.ap.land_complete_maybe;
        const float land_speed = fabsf(float(g.land_speed.get()));
        // LAND_SPEED_HIGH is given as a positive speed and negated here; at zero or below, the
        // position controller's own descent limit is used instead.
        float descent_max = g.land_speed_high.get() > 0 ? -float(g.land_speed_high.get())
                                                         : pos_control->get_max_speed_down_cms();
        // Never slower than LAND_SPEED: the fast descent far above the ground is at least it.
        descent_max = fminf(descent_max, -land_speed);
        // The further above land_alt_low, the faster the descent asked for. With land_alt_low at
        // 1000 cm, a height of 3000 cm gives an error of -2000 cm and a descent; at 400 cm the
        // error is +600 cm and the result a climb, which the next step turns into a descent at
        // LAND_SPEED.
        climb_rate = sqrt_controller(land_alt_low - alt_above_ground, pos_control->get_pos_z_p().kP(),
                                     pos_control->get_max_accel_z_cmss(), raviri.loop_dt());
        // descent_max is at or below -land_speed by now, so the range is never inverted. The
        // precision landing comes after the clamp because it may go slower than LAND_SPEED or stop
        // the descent.
        climb_rate = precland_climb_rate(constrain_float(climb_rate, descent_max, -land_speed));
    }
    pos_control->land_at_climb_rate_cm(climb_rate, ignore_descent_limit);
    pos_control->update_z_controller();
}

// Adjusts the descent to the landing target. The rate comes back unchanged while the pilot
// repositions, without a target, or when the horizontal controller is not running and so cannot
// steer to it.
float Mode::precland_climb_rate(float climb_rate)
{
    SK_PrecLand &precland = raviri.precland;
    if (raviri.ap.land_reposition_active || !precland.target_acquired() || !pos_control->is_active_xy()) {
        return climb_rate;
    }
    // Stays zero when the target's position is not available, so the check below does not hold the
    // descent.
    float error_cm = 0.0f;
    Vector2f target_cm;
    if (precland.get_target_position_cm(target_cm)) {
        error_cm = (target_cm - inertial_nav.get_position_xy_cm()).length();
    }
    // A limit of zero turns this check off.
    const float error_max_cm = precland.get_max_xy_error_before_descending_cm();
    if (!is_zero(error_max_cm) && error_cm > error_max_cm) {
        // Over the target first, then down.
        return 0.0f;
    }
    Vector3f measured_cm;
    precland.get_target_position_measurement_cm(measured_cm);
    if (measured_cm.z > PLND_SLOWDOWN_HEIGHT_MIN_CM && measured_cm.z < PLND_SLOWDOWN_HEIGHT_MAX_CM &&
        (precland.options() & PLND_OPTION_NO_SLOWDOWN) == 0) {
        const float half_speed = fabsf(float(g.land_speed.get())) * 0.5f;
        // A larger horizontal error slows the descent. With LAND_SPEED at 50 cm/s, half is 25: no
        // error gives -25 cm/s, 6 cm gives -25 + 10 = -15, and 15 cm gives 0, which fminf turns
        // into -10 so that the vehicle keeps coming down.
        return fminf(PLND_SLOWDOWN_CLIMB_MAX_CMS,
                     -half_speed + fmaxf(0.0f, error_cm * half_speed / PLND_SLOWDOWN_ERROR_CM));
    }
    return climb_rate;
}

void Mode::input_precland_target_xy()
{
    Vector2f target_cm;
    if (!raviri.precland.get_target_position_cm(target_cm)) {
        // Without a target position the vehicle's own position becomes the target, so there is no
        // position error to chase.
        target_cm = inertial_nav.get_position_xy_cm();
    }
    Vector2f target_velocity_cms;
    raviri.precland.get_target_velocity_cms(inertial_nav.get_velocity_xy_cms(), target_velocity_cms);
    pos_control->input_pos_vel_accel_xy(target_cm, target_velocity_cms, Vector2f());
}

// The filtered throttle must be strictly above the trigger. Callers in the landing controllers
// ignore the result and finish their pass even after the mode has changed.
bool Mode::land_cancelled_by_pilot(bool use_position)
{
    if ((g.throttle_behavior.get() & THR_BEHAVE_HIGH_THROTTLE_CANCELS_LAND) == 0 ||
        raviri.pilot_throttle_filter.get() <= LAND_CANCEL_TRIGGER_THR) {
        return false;
    }
    raviri.logger.Write_Event(uint8_t(LogEvent::LAND_CANCELLED_BY_PILOT));
    // Loiter is tried only if the caller wants position control; if it is not wanted or is
    // refused, AltHold takes over.
    if (!use_position || !set_mode(Number::LOITER, ModeReason::PILOT_LAND_OVERRIDE)) {
        set_mode(Number::ALT_HOLD, ModeReason::PILOT_LAND_OVERRIDE);
    }
    return true;
}

// Any stick demand marks the landing as repositioned. Centred sticks clear the mark only with the
// resume option; without it the mark stays, and the target is no longer steered for.
Vector2f Mode::land_reposition_velocity()
{
    update_simple_mode();
    const Vector2f velocity = get_pilot_desired_velocity(raviri.wp_nav->get_wp_acceleration() * 0.5f);
    if (!velocity.is_zero()) {
        set_land_reposition_active();
    } else if ((raviri.precland.options() & PLND_OPTION_RESUME_AFTER_REPOSITION) != 0) {
        raviri.ap.land_reposition_active = false;
    }
    return velocity;
}

void Mode::set_land_reposition_active()
{
    // The event is logged on the change only, since this is called on each pass while the sticks
    // are deflected.
    if (!raviri.ap.land_reposition_active) {
        raviri.logger.Write_Event(uint8_t(LogEvent::LAND_REPO_ACTIVE));
    }
    raviri.ap.land_reposition_active = true;
}

void Mode::land_run_horizontal_control()
{
    Vector2f velocity;
    if (raviri.ap.land_complete_maybe) {
        pos_control->soften_for_landing_xy();
    }
    // In a radio failsafe the sticks are not read, so stale input can neither cancel nor move the
    // landing.
    if (!raviri.failsafe.radio) {
        land_cancelled_by_pilot();
        if (g.land_repositioning.get() != 0) {
            velocity = land_reposition_velocity();
        }
    }
    // Worked out after the pilot's input, so a stick movement takes the landing off the target in
    // the same pass.
    raviri.ap.precland_active = !raviri.ap.land_reposition_active && raviri.precland.target_acquired();
    if (raviri.ap.precland_active) {
        input_precland_target_xy();
    } else {
        pos_control->input_vel_accel_xy(velocity, Vector2f());
    }
    pos_control->update_xy_controller();
    Vector3f thrust_vector = pos_control->get_thrust_vector();

    const float navalt_min_cm = g2.wp_navalt_min.get() * 100.0f;
    if (navalt_min_cm > 0.0f) {
        // The lean limit grows over the metre above WP_NAVALT_MIN. With that at 5 m and an
        // angle_max of 3000 cd, it is 700 cd at 500 cm, 1850 cd at 550 cm and 3000 cd at 600 cm.
        const float limit_cd = linear_interpolate(LAND_NAVALT_LEAN_MIN_CD, float(raviri.aparm.angle_max.get()),
                                                  get_alt_above_ground_cm(), navalt_min_cm, navalt_min_cm + 100.0f);
        // The limit as a horizontal acceleration: 700 cd is 7 degrees, and sin(7) * 980.665 is
        // about 119.5 cm/s/s.
        const float thrust_max = sinf(radians(limit_cd * 0.01f)) * GRAVITY_CMSS;
        const float thrust_xy = Vector2f(thrust_vector.x, thrust_vector.y).length();
        if (thrust_xy > thrust_max) {
            // One factor for both axes shortens the demand but keeps its direction. The controller
            // is then told of the limit, as the vehicle will not accelerate as it asked.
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
    // Horizontal first: it updates land_reposition_active, which the vertical part reads through
    // precland_climb_rate.
    land_run_horizontal_control();
    land_run_vertical_control(pause_descent);
}

// A pause goes round the precision landing's state machine, which could otherwise order a descent
// or a retry.
void Mode::land_run_normal_or_precland(bool pause_descent)
{
    if (pause_descent || !raviri.precland.enabled()) {
        land_run_horiz_and_vert_control(pause_descent);
        return;
    }
    precland_run();
}

void Mode::precland_run()
{
    using Advice = SK_PrecLand_StateMachine::LandingAdvice;
    using Choice = SK_PrecLand_StateMachine::FailsafeChoice;
    if (raviri.ap.land_reposition_active) {
        // The pilot flies the landing: no retries.
        land_run_horiz_and_vert_control(false);
        return;
    }
    Vector3f retry_pos_m;
    // retry_pos_m is used for ADVICE_RETRY only.
    switch (raviri.precland_statemachine.update(retry_pos_m)) {
    case Advice::ADVICE_DESCEND:
        land_run_horiz_and_vert_control(false);
        return;
    case Advice::ADVICE_RETRY:
        precland_retry_position(retry_pos_m);
        return;
    case Advice::ADVICE_FAILSAFE:
        switch (raviri.precland_statemachine.get_failsafe_actions()) {
        case Choice::HOLD_POSITION:
            // Holding means a paused descent: both controllers go on running at a climb rate of
            // zero.
            land_run_horiz_and_vert_control(true);
            return;
        case Choice::DESCEND:
            land_run_horiz_and_vert_control(false);
            return;
        }
        return;
    case Advice::ADVICE_ERROR:
        NV::internalerror().error(NV_InternalError::error_t::flow_of_ctrl, __LINE__);
        // After reporting the error the landing carries on as a normal descent, so the controllers
        // are not left without input.
        land_run_horiz_and_vert_control(false);
        return;
    }
}

void Mode::precland_retry_position(const Vector3f &retry_pos_m)
{
    if (!raviri.failsafe.radio) {
        land_cancelled_by_pilot();
        if (g.land_repositioning.get() != 0) {
            float roll_cd, pitch_cd;
            // The lean angles are not flown; they only show whether the sticks are deflected. This
            // pass still flies to the retry position, and the next one takes the early branch of
            // precland_run.
            get_pilot_desired_lean_angles(roll_cd, pitch_cd, raviri.loiter_nav->get_angle_max_cd(),
                                          attitude_control->get_althold_lean_angle_max_cd());
            if (!is_zero(roll_cd) || !is_zero(pitch_cd)) {
                // The state machine stops retrying from the next pass.
                set_land_reposition_active();
            }
        }
    }
    // From metres with z down to centimetres with z up: (2, -1, -5) becomes (200, -100, 500).
    const Vector3f target_cm(retry_pos_m.x * 100.0f, retry_pos_m.y * 100.0f, -retry_pos_m.z * 100.0f);
    pos_control->input_pos_xyz(target_cm, 0.0f, PLND_RETRY_OFFSET_Z_BUFFER_CM);
    pos_control->update_xy_controller();
    pos_control->update_z_controller();
    attitude_control->input_thrust_vector_heading(pos_control->get_thrust_vector(), auto_yaw.get_heading());
}
