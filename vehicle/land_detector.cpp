// The land detector, the throttle mix and the ground effect the estimator is told of.
#include <math.h>

#include "board/hal/system.h"
#include "core/internal_error/internal_error.h"
#include "core/math/math_util.h"
#include "vehicle/raviri.h"

namespace {

// The land detector: the filtered acceleration (m/s/s) and vertical speed (cm/s) of a
// vehicle at rest, the larger with a weight-on-wheels sensor; the rangefinder's height
// below which it may be on the ground (cm); the time the conditions must hold (s) and
// the share of it after which landing is likely.
constexpr float LAND_DETECTOR_ACCEL_MAX = 1.0f;
constexpr float LAND_DETECTOR_ACCEL_MAX_WOW = 2.0f;
constexpr float LAND_DETECTOR_VEL_Z_MAX = 100.0f;
constexpr float LAND_DETECTOR_VEL_Z_MAX_WOW = 200.0f;
constexpr float LAND_RANGEFINDER_MIN_ALT_CM = 200.0f;
constexpr float LAND_DETECTOR_TRIGGER_SEC = 1.0f;
constexpr float LAND_AIRMODE_DETECTOR_TRIGGER_SEC = 3.0f;
constexpr float LAND_DETECTOR_MAYBE_TRIGGER_SEC = 0.2f;
// PILOT_THR_BHV: disarm as soon as landing is detected.
constexpr int16_t THR_BEHAVE_DISARM_ON_LAND_DETECT = 4;
// The throttle mix: an upright, steady vehicle demanding a descent mixes for landing.
constexpr float THROTTLE_MIX_LEAN_MAX_CD = 1500.0f;
constexpr float THROTTLE_MIX_ANGLE_ERROR_MAX_DEG = 30.0f;
constexpr float THROTTLE_MIX_ACCEL_MAX = 3.0f;
// Ground effect: how long after leaving the ground and how high above it the takeoff's
// effect is expected; the speeds (cm/s) of an approach to touchdown; the cosine of the
// 7.5 degree lean of AltHold's slow approach.
constexpr uint32_t GND_EFFECT_TAKEOFF_MS = 5000;
constexpr float GND_EFFECT_TAKEOFF_HEIGHT_CM = 50.0f;
constexpr float GND_EFFECT_SLOW_XY_CMS = 125.0f;
constexpr float GND_EFFECT_DESCENT_MIN_CMS = -100.0f;
constexpr float GND_EFFECT_SLOW_Z_CMS = 60.0f;
constexpr float GND_EFFECT_UPRIGHT_COS = 0.9914449f;

}  // namespace

// The acceleration filter is fed first because the land detector reads it in the same pass;
// update_throttle_mix uses the same filter.
void Raviri::update_land_and_crash_detectors()
{
    Vector3f accel_ef = ahrs.get_accel_ef();
    // At rest z reads about minus gravity, so adding gravity brings the vector close to zero and
    // its length measures movement alone.
    accel_ef.z += GRAVITY_MSS;
    land_accel_ef_filter.apply(accel_ef, scheduler.get_loop_period_s());

    update_land_detector();
    parachute_check();
    crash_check();
    thrust_loss_check();
    yaw_imbalance_check();
}

// Disarmed means landed at once, with no waiting. Once landed and armed, the detector itself
// clears the state only on the fault below. In flight, all the conditions must hold without a
// break for the trigger time.
void Raviri::update_land_detector()
{
    const float loop_rate = float(scheduler.get_loop_rate_hz());
    if (!motors->armed()) {
        set_land_complete(true);
    } else if (ap.land_complete) {
        // Throttle for flight while landed, outside a takeoff, is a control-flow fault.
        if (!flightmode->is_taking_off() && motors->get_throttle() > get_non_takeoff_throttle() &&
            motors->get_spool_state() == NV_Motors::SpoolState::THROTTLE_UNLIMITED) {
            NV::internalerror().error(NV_InternalError::error_t::flow_of_ctrl, __LINE__);
            set_land_complete(false);
        }
    } else if (standby_active) {
        // In standby the count is held at zero, so no landing can build up.
        land_detector_count = 0;
    } else {
        // The motors must be at their lower limit and the throttle mix at its minimum, which
        // update_throttle_mix chooses. In modes without manual throttle that takes a demanded
        // descent, so a steady hover does not count as a landing.
        bool at_lower_limit = motors->get_limits().throttle_lower && attitude_control->is_throttle_mix_min();
        float trigger_s = LAND_DETECTOR_TRIGGER_SEC;
        // With air mode on, update_throttle_mix does not choose the minimum mix in flight for
        // manual throttle, so that condition is dropped here and the time raised from 1 to 3
        // seconds to make up for it.
        if (flightmode->has_manual_throttle() && air_mode == AirMode::ENABLED) {
            at_lower_limit = motors->get_limits().throttle_lower;
            trigger_s = LAND_AIRMODE_DETECTOR_TRIGGER_SEC;
        }
        const NV_LandingGear::LG_WOW_State wow = landinggear.get_wow_state();
        const bool wow_known = wow != NV_LandingGear::LG_WOW_UNKNOWN;
        // A working weight-on-wheels sensor doubles the limits for acceleration and vertical
        // speed, as it is evidence of its own.
        const bool accel_stationary =
            land_accel_ef_filter.get().length() <= (wow_known ? LAND_DETECTOR_ACCEL_MAX_WOW : LAND_DETECTOR_ACCEL_MAX);
        const bool descent_slow = fabsf(inertial_nav.get_velocity_z_up_cms()) <
                                  (wow_known ? LAND_DETECTOR_VEL_Z_MAX_WOW : LAND_DETECTOR_VEL_Z_MAX);
        // Without a good rangefinder reading this condition passes, so vehicles that have no
        // rangefinder can still detect a landing.
        const bool rangefinder_low = !rangefinder_alt_ok() || rangefinder_state.filtered_cm() < LAND_RANGEFINDER_MIN_ALT_CM;
        // A known sensor state other than weight on wheels blocks the landing; an unknown one does
        // not.
        const bool wow_allows = wow == NV_LandingGear::LG_WOW || !wow_known;
        if (at_lower_limit && accel_stationary && descent_slow && rangefinder_low && wow_allows) {
            // At 400 Hz the count climbs to 1 * 400 over 400 passes and the next pass declares the
            // landing; with the air mode time it climbs to 1200.
            if (float(land_detector_count) < trigger_s * loop_rate) {
                land_detector_count++;
            } else {
                set_land_complete(true);
            }
        } else {
            // One failing pass starts the count again from zero.
            land_detector_count = 0;
        }
    }
    // At 400 Hz landing is likely from a count of 80. land_complete is tested as well because
    // set_land_complete clears the count, which would otherwise drop the flag at touchdown.
    set_land_complete_maybe(ap.land_complete ||
                            float(land_detector_count) >= LAND_DETECTOR_MAYBE_TRIGGER_SEC * loop_rate);
}

// Acts on a change only, so the detector may call it on each disarmed pass without repeating the
// log events or the statistics.
void Raviri::set_land_complete(bool b)
{
    if (ap.land_complete == b) {
        return;
    }
    land_detector_count = 0;
    logger.Write_Event(uint8_t(b ? LogEvent::LAND_COMPLETE : LogEvent::NOT_LANDED));
    ap.land_complete = b;
    g2.stats.set_flying(!b);
    set_likely_flying(!b);
    // What follows is for a landing with the motors still armed; taking off or being disarmed
    // already ends here.
    if (!b || !motors->armed()) {
        return;
    }
    // Manual throttle modes are left out, so there the motors are not disarmed on landing.
    if ((g.throttle_behavior.get() & THR_BEHAVE_DISARM_ON_LAND_DETECT) != 0 &&
        flightmode->allows_arming(NV_Arming::Method::LANDING) && !flightmode->has_manual_throttle()) {
        arming.disarm(NV_Arming::Method::LANDED);
    }
}

void Raviri::set_land_complete_maybe(bool b)
{
    if (ap.land_complete_maybe == b) {
        return;
    }
    // Only the start of a likely landing is logged; its end just clears the flag.
    if (b) {
        logger.Write_Event(uint8_t(LogEvent::LAND_COMPLETE_MAYBE));
    }
    ap.land_complete_maybe = b;
}

// The minimum mix set here is one of the land detector's conditions, so a change to these rules
// also changes when a landing is detected.
void Raviri::update_throttle_mix()
{
    if (!motors->armed() || ap.land_complete) {
        attitude_control->set_throttle_mix_min();
        return;
    }
    if (flightmode->has_manual_throttle()) {
        // Zero throttle in a manual mode gives the minimum mix unless air mode is on, which keeps
        // the manual mix at any stick position.
        if (channel_throttle->get_control_in() <= 0 && air_mode != AirMode::ENABLED) {
            attitude_control->set_throttle_mix_min();
        } else {
            attitude_control->set_throttle_mix_man();
        }
        return;
    }
    const Vector3f angle_target = attitude_control->get_att_target_euler_cd();
    // The target lean is judged here, not the measured one: up to 1500 cd, or 15 degrees, of roll
    // and pitch combined.
    const bool upright = Vector2f(angle_target.x, angle_target.y).length() <= THROTTLE_MIX_LEAN_MAX_CD;
    const bool large_angle_error = attitude_control->get_att_error_angle_deg() > THROTTLE_MIX_ANGLE_ERROR_MAX_DEG;
    const bool accel_moving = land_accel_ef_filter.get().length() > THROTTLE_MIX_ACCEL_MAX;
    const bool descent_demanded = pos_control->get_vel_desired_cms().z < 0.0f;
    // A landing mode need not be upright and overrides force_flying, but a large attitude error,
    // strong movement or no demanded descent still rules out the minimum mix.
    if (((upright && !force_flying) || flightmode->is_landing()) && !large_angle_error && !accel_moving &&
        descent_demanded) {
        attitude_control->set_throttle_mix_min();
    } else {
        attitude_control->set_throttle_mix_max(pos_control->get_vel_z_control_ratio());
    }
}

void Raviri::update_ground_effect_detector()
{
    // Both the vehicle's own flags and the estimator's are cleared, so neither keeps an old
    // expectation after disarming.
    if (g2.gndeffect_comp_enabled.get() == 0 || !motors->armed()) {
        gndeffect_state.takeoff_expected = false;
        gndeffect_state.touchdown_expected = false;
        ahrs.set_takeoff_expected(false);
        ahrs.set_touchdown_expected(false);
        return;
    }
    const uint32_t now_ms = NV_HAL::millis();
    const float height_cm = inertial_nav.get_position_z_up_cm();
    if (flightmode->mode_number() == Mode::Number::THROW) {
        gndeffect_state.takeoff_expected = false;
    } else if (ap.land_complete) {
        gndeffect_state.takeoff_expected = true;
    }
    // While landed the reference time and height keep moving along, so the window runs from the
    // moment of leaving. In manual throttle modes they stop once the throttle is raised, even
    // before the vehicle lifts off.
    if (ap.land_complete && (!flightmode->has_manual_throttle() || ap.throttle_zero)) {
        gndeffect_state.takeoff_time_ms = now_ms;
        gndeffect_state.takeoff_alt_cm = height_cm;
    }
    // The unsigned difference stays right when the millisecond clock wraps: from 256 ms before the
    // wrap to 256 ms after it gives 512. Either the time or the climb is enough to end the
    // expectation.
    if (now_ms - gndeffect_state.takeoff_time_ms > GND_EFFECT_TAKEOFF_MS ||
        height_cm - gndeffect_state.takeoff_alt_cm > GND_EFFECT_TAKEOFF_HEIGHT_CM) {
        gndeffect_state.takeoff_expected = false;
    }

    const Vector3f angle_target_rad = attitude_control->get_att_target_euler_rad();
    bool slow_xy = false;
    // The target speed is used while the horizontal controller runs, otherwise the estimated
    // speed; with no position estimate either, slow_xy stays false.
    if (pos_control->is_active_xy()) {
        const Vector3f vel_target = pos_control->get_vel_target_cms();
        slow_xy = Vector2f(vel_target.x, vel_target.y).length() <= GND_EFFECT_SLOW_XY_CMS;
    } else if (ekf_has_absolute_position() || ekf_has_relative_position()) {
        slow_xy = inertial_nav.get_speed_xy_cms() <= GND_EFFECT_SLOW_XY_CMS;
    }
    // AltHold has no horizontal target, so a nearly level attitude target may stand for slow
    // flight. The product of the two cosines is the cosine of the total lean.
    if (flightmode->mode_number() == Mode::Number::ALT_HOLD &&
        cosf(angle_target_rad.x) * cosf(angle_target_rad.y) > GND_EFFECT_UPRIGHT_COS) {
        slow_xy = true;
    }
    const float desired_climb = pos_control->get_vel_desired_cms().z;
    const bool descent_demanded = desired_climb < 0.0f;
    // Either the demand itself is gentle, between -100 and 0 cm/s, or a descent is demanded and
    // the vehicle moves vertically at 60 cm/s at most. A demand of -150 with a measured -40 passes
    // by the second way.
    const bool slow_descent =
        (pos_control->is_active_z() && desired_climb > GND_EFFECT_DESCENT_MIN_CMS && desired_climb < 0.0f) ||
        (descent_demanded && fabsf(inertial_nav.get_velocity_z_up_cms()) <= GND_EFFECT_SLOW_Z_CMS);
    gndeffect_state.touchdown_expected = slow_xy && slow_descent;

    ahrs.set_takeoff_expected(gndeffect_state.takeoff_expected);
    ahrs.set_touchdown_expected(gndeffect_state.touchdown_expected);
}

// The terrain height is called stable only during a takeoff or a landing, and only with a position
// estimate, absolute or relative.
void Raviri::update_ekf_terrain_height_stable()
{
    if (!ekf_has_absolute_position() && !ekf_has_relative_position()) {
        ahrs.set_terrain_hgt_stable(false);
        return;
    }
    ahrs.set_terrain_hgt_stable(flightmode->is_taking_off() || flightmode->is_landing());
}
