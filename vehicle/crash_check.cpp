// The checks for a vehicle out of control: a crash, a parachute's loss of control, a
// motor that lost thrust and a yaw that saturates its controller.
#include <math.h>

#include "board/hal/system.h"
#include "core/math/math_util.h"
#include "vehicle/raviri.h"

namespace {

// Error records: the crash check and the parachute, the thrust-loss check.
constexpr uint8_t ERROR_SUBSYSTEM_CRASH_CHECK = 12;
constexpr uint8_t ERROR_CODE_CRASH_CHECK_CRASH = 1;
constexpr uint8_t ERROR_CODE_CRASH_CHECK_LOSS_OF_CONTROL = 2;
constexpr uint8_t ERROR_SUBSYSTEM_PARACHUTES = 15;
constexpr uint8_t ERROR_CODE_PARACHUTE_TOO_LOW = 2;
constexpr uint8_t ERROR_CODE_PARACHUTE_LANDED = 3;
constexpr uint8_t ERROR_SUBSYSTEM_THRUST_LOSS_CHECK = 25;
constexpr uint8_t ERROR_CODE_FAILSAFE_OCCURRED = 1;

// A crash: two seconds leaning over, far from the attitude asked for, neither
// accelerating nor moving.
constexpr float CRASH_CHECK_TRIGGER_SEC = 2.0f;
// The angle error has to exceed this and the lean has to exceed the minimum below; a steep lean
// that the controller asked for is not a crash.
constexpr float CRASH_CHECK_ANGLE_DEVIATION_DEG = 30.0f;
constexpr float CRASH_CHECK_ANGLE_MIN_DEG = 15.0f;
constexpr float CRASH_CHECK_SPEED_MAX_MS = 10.0f;
constexpr float CRASH_CHECK_ACCEL_MAX = 3.0f;
// Loss of control for the parachute: a second with a large angle error while sinking.
constexpr float PARACHUTE_CHECK_TRIGGER_SEC = 1.0f;
constexpr float PARACHUTE_CHECK_ANGLE_DEVIATION_DEG = 30.0f;
// Thrust loss: a second near full throttle, upright, sinking, on the attitude asked for.
constexpr float THRUST_LOSS_CHECK_TRIGGER_SEC = 1.0f;
constexpr float THRUST_LOSS_CHECK_ANGLE_DEVIATION_CD = 1500.0f;
constexpr float THRUST_LOSS_CHECK_MINIMUM_THROTTLE = 0.9f;
constexpr float THRUST_LOSS_CHECK_THROTTLE_MIN = 0.25f;
constexpr float THRUST_LOSS_CHECK_ANGLE_ERROR_DEG = 30.0f;
// Yaw imbalance: the yaw integrator's filtered share of its limit, and the warnings' gap.
constexpr float YAW_IMBALANCE_IMAX_SHARE = 0.75f;
constexpr uint32_t YAW_IMBALANCE_WARN_MS = 10000;
// FLIGHT_OPTIONS bits.
constexpr int32_t FLIGHT_OPTION_DISABLE_THRUST_LOSS_CHECK = 1;
constexpr int32_t FLIGHT_OPTION_DISABLE_YAW_IMBALANCE_WARNING = 2;

}  // namespace

// Counts calls in a row in which the whole crash picture holds, and one call that breaks it starts
// the count again. The time limit is converted with the main loop rate, so this has to be called
// once per loop: at 400 Hz, 2 s is 800 calls.
void Raviri::crash_check()
{
    if (!motors->armed() || ap.land_complete || g.fs_crash_check.get() == 0 || standby_active) {
        crash_counter = 0;
        return;
    }
    const Mode::Number mode = flightmode->mode_number();
    // Large angle errors belong to acro and flip, so they are left out. Forced flying also holds
    // the check off, except while the mode is landing.
    if ((force_flying && !flightmode->is_landing()) || mode == Mode::Number::ACRO || mode == Mode::Number::FLIP) {
        crash_counter = 0;
        return;
    }
    const float accel = land_accel_ef_filter.get().length();
    // The angle between the vehicle's vertical axis and the true vertical, combining both tilts:
    // 20 degrees of roll with 20 of pitch gives acos(0.883), about 28 degrees. The limits keep
    // rounding from pushing acosf outside its domain.
    const float lean_deg = degrees(acosf(constrain_float(ahrs.cos_roll() * ahrs.cos_pitch(), -1.0f, 1.0f)));
    const float angle_error_deg = attitude_control->get_att_error_angle_deg();
    Vector2f ground_speed;
    // Speed can rule out a crash only while there is an absolute position. Without one, moving
    // stays false and the other conditions decide alone.
    const bool moving = ekf_has_absolute_position() &&
                        (ground_speed = ahrs.groundspeed_vector()).length() >= CRASH_CHECK_SPEED_MAX_MS;
    if (accel >= CRASH_CHECK_ACCEL_MAX || lean_deg <= CRASH_CHECK_ANGLE_MIN_DEG ||
        angle_error_deg <= CRASH_CHECK_ANGLE_DEVIATION_DEG || moving) {
        crash_counter = 0;
        return;
    }
    crash_counter++;
    if (float(crash_counter) < CRASH_CHECK_TRIGGER_SEC * float(scheduler.get_loop_rate_hz())) {
        return;
    }
    logger.Write_Error(ERROR_SUBSYSTEM_CRASH_CHECK, ERROR_CODE_CRASH_CHECK_CRASH);
    _gcs.send_text(MAV_SEVERITY_EMERGENCY, "Crash: Disarming: AngErr=%.0f>%.0f, Accel=%.1f<%.1f",
                   double(angle_error_deg), double(CRASH_CHECK_ANGLE_DEVIATION_DEG), double(accel),
                   double(CRASH_CHECK_ACCEL_MAX));
    // The counter is left as it is; the next call that finds the motors disarmed zeroes it.
    arming.disarm(NV_Arming::Method::CRASH);
}

// Looks for a vehicle that asks for a lot of throttle, holds its attitude and still sinks. After a
// second of calls in a row it turns on thrust boost, and from then on the first test below returns
// early, so the warning is not repeated while the boost lasts.
void Raviri::thrust_loss_check()
{
    if ((g2.flight_options.get() & FLIGHT_OPTION_DISABLE_THRUST_LOSS_CHECK) != 0 || motors->get_thrust_boost()) {
        return;
    }
    if (!motors->armed() || ap.land_complete) {
        thrust_loss_counter = 0;
        return;
    }
    if (standby_active) {
        return;
    }
    const Vector3f angle_target = attitude_control->get_att_target_euler_cd();
    const float throttle_in = attitude_control->get_throttle_in();
    // The lean target is in centidegrees and compared squared, which saves a square root. Targets
    // of 1200 and 1000 give 2.44 million against 2.25 million, so that lean is over 15 degrees and
    // restarts the count. Throttle under 0.9 still qualifies if the motors report their upper
    // limit, but never under 0.25. A climb or level flight restarts the count too.
    if (angle_target.x * angle_target.x + angle_target.y * angle_target.y >
            THRUST_LOSS_CHECK_ANGLE_DEVIATION_CD * THRUST_LOSS_CHECK_ANGLE_DEVIATION_CD ||
        (throttle_in < THRUST_LOSS_CHECK_MINIMUM_THROTTLE && !motors->get_limits().throttle_upper) ||
        throttle_in < THRUST_LOSS_CHECK_THROTTLE_MIN || inertial_nav.get_velocity_z_up_cms() > -FLT_EPSILON ||
        attitude_control->get_att_error_angle_deg() >= THRUST_LOSS_CHECK_ANGLE_ERROR_DEG) {
        thrust_loss_counter = 0;
        return;
    }
    thrust_loss_counter++;
    if (float(thrust_loss_counter) < THRUST_LOSS_CHECK_TRIGGER_SEC * float(scheduler.get_loop_rate_hz())) {
        return;
    }
    thrust_loss_counter = 0;
    logger.Write_Error(ERROR_SUBSYSTEM_THRUST_LOSS_CHECK, ERROR_CODE_FAILSAFE_OCCURRED);
    _gcs.send_text(MAV_SEVERITY_EMERGENCY, "Potential Thrust Loss (%d)", int(motors->get_lost_motor()) + 1);
    motors->set_thrust_boost(true);
}

// Warns when the yaw rate controller's integrator stays close to its limit, which means yaw
// authority is being used up by a constant disturbance. It only reports; no control output is
// changed.
void Raviri::yaw_imbalance_check()
{
    const SK_PID &yaw_pid = attitude_control->get_rate_yaw_pid();
    // With a zero integral gain there is no integrator build-up to judge.
    if ((g2.flight_options.get() & FLIGHT_OPTION_DISABLE_YAW_IMBALANCE_WARNING) != 0 || !is_positive(yaw_pid.kI())) {
        return;
    }
    // Cleared on the ground, in standby and during thrust boost, so that flight starts from a
    // fresh average and a deliberate imbalance is not reported.
    if (motors->get_thrust_boost() || !motors->armed() || ap.land_complete || standby_active) {
        yaw_I_filt.reset(0.0f);
        return;
    }
    const float integrator = yaw_pid.get_i();
    const float filtered = fabsf(yaw_I_filt.apply(integrator, loop_dt()));
    // A rise has to last before it counts, while a fall is taken over at once. The value in
    // filtered was read before this reset and still serves for the rest of this pass.
    if (fabsf(integrator) < filtered) {
        // A falling integrator restarts the filter from it.
        yaw_I_filt.reset(integrator);
    }
    const float imax = yaw_pid.kIMAX();
    // With a limit of 0.5 the warning needs a filtered value above 0.375, or an integrator sitting
    // exactly on the limit. A limit that is not positive leaves nothing to compare with.
    if (!is_positive(imax) || (filtered <= YAW_IMBALANCE_IMAX_SHARE * imax && !is_equal(integrator, imax))) {
        return;
    }
    const uint32_t now_ms = NV_HAL::millis();
    if (now_ms - last_yaw_warn_ms > YAW_IMBALANCE_WARN_MS) {
        last_yaw_warn_ms = now_ms;
        _gcs.send_text(MAV_SEVERITY_EMERGENCY, "Yaw Imbalance %0.0f%%", double(filtered * 100.0f));
    }
}

// Feeds the parachute its flight state and releases it after a lasting loss of control. The order
// matters: update() comes before the armed test, so it keeps being called after
// parachute_release() has disarmed the motors.
void Raviri::parachute_check()
{
    if (!parachute.enabled()) {
        return;
    }
    parachute.set_is_flying(!ap.land_complete);
    // From cm/s upwards to m/s downwards: -250 becomes a sink rate of 2.5.
    parachute.set_sink_rate(-inertial_nav.get_velocity_z_up_cms() * 0.01f);
    if (standby_active) {
        return;
    }
    parachute.update();
    if (!motors->armed()) {
        parachute_control_loss_count = 0;
        return;
    }
    if (parachute.released()) {
        arming.disarm(NV_Arming::Method::PARACHUTE);
        return;
    }
    const Mode::Number mode = flightmode->mode_number();
    if (mode == Mode::Number::ACRO || mode == Mode::Number::FLIP || ap.land_complete) {
        parachute_control_loss_count = 0;
        return;
    }
    // The minimum is in metres and the altitude in centimetres, so 10 is compared as 1000. Zero
    // turns the limit off.
    if (parachute.alt_min() != 0 && current_loc.alt < int32_t(parachute.alt_min()) * 100) {
        parachute_control_loss_count = 0;
        return;
    }
    parachute.check_sink_rate();
    // A good pass takes one off instead of clearing the count, so a tumbling vehicle that swings
    // briefly through the right attitude still reaches the trigger.
    if (attitude_control->get_att_error_angle_deg() <= PARACHUTE_CHECK_ANGLE_DEVIATION_DEG) {
        if (parachute_control_loss_count > 0) {
            parachute_control_loss_count--;
        }
        return;
    }
    const uint16_t trigger = uint16_t(PARACHUTE_CHECK_TRIGGER_SEC * float(scheduler.get_loop_rate_hz()));
    if (parachute_control_loss_count < trigger) {
        parachute_control_loss_count++;
        // The height at the first bad pass is the reference for having sunk.
        if (parachute_control_loss_count == 1) {
            parachute_baro_alt_start = baro_alt;
        }
    }
    // If the vehicle has not dropped below the reference, the count stays at the trigger and the
    // release follows as soon as it has.
    if (parachute_control_loss_count >= trigger && baro_alt < parachute_baro_alt_start) {
        parachute_control_loss_count = 0;
        logger.Write_Error(ERROR_SUBSYSTEM_CRASH_CHECK, ERROR_CODE_CRASH_CHECK_LOSS_OF_CONTROL);
        parachute_release();
    }
}

// Shared by the automatic and the manual release, which do their own checks first. The motors are
// disarmed before the parachute is asked to open.
void Raviri::parachute_release()
{
    arming.disarm(NV_Arming::Method::PARACHUTE);
    parachute.release();
    landinggear.set_position(NV_LandingGear::LandingGear_Deploy);
}

// The pilot's request skips the attitude and sink tests but not the landed and minimum altitude
// ones. Those two refusals are announced and logged.
void Raviri::parachute_manual_release()
{
    if (!parachute.enabled()) {
        return;
    }
    if (ap.land_complete) {
        _gcs.send_text(MAV_SEVERITY_INFO, "Parachute: Landed");
        logger.Write_Error(ERROR_SUBSYSTEM_PARACHUTES, ERROR_CODE_PARACHUTE_LANDED);
        return;
    }
    if (parachute.alt_min() != 0 && current_loc.alt < int32_t(parachute.alt_min()) * 100) {
        _gcs.send_text(MAV_SEVERITY_ALERT, "Parachute: Too low");
        logger.Write_Error(ERROR_SUBSYSTEM_PARACHUTES, ERROR_CODE_PARACHUTE_TOO_LOW);
        return;
    }
    parachute_release();
}
