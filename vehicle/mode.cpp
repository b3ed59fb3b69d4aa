// The mode base class and the vehicle's mode changes.
#include "vehicle/mode.h"

#include <math.h>

#include "control/shaping/control_shaping.h"
#include "core/math/math_util.h"
#include "vehicle/raviri.h"

namespace {

// The texts after "Mode change to %s failed: ".
const char *const TEXT_GCS_BLOCKED = "GCS entry disabled (FLTMODE_GCSBLOCK)";
const char *const TEXT_THROTTLE_TOO_HIGH = "throttle too high";
const char *const TEXT_REQUIRES_POSITION = "requires position";
const char *const TEXT_NEED_ALT_ESTIMATE = "need alt estimate";
const char *const TEXT_INIT_FAILED = "init failed";

}  // namespace

// Only binds references and follows no controller pointer. The last three members refer to the
// vehicle's pointers themselves, so a controller assigned later is seen here; a copied pointer
// would keep its value from construction.
Mode::Mode(Raviri &vehicle)
    : raviri(vehicle),
      g(vehicle.g),
      g2(vehicle.g2),
      ahrs(vehicle.ahrs),
      inertial_nav(vehicle.inertial_nav),
      pos_control(vehicle.pos_control),
      attitude_control(vehicle.attitude_control),
      motors(vehicle.motors)
{
}

void Mode::output_to_motors()
{
    motors->output();
}

// Virtual, so a mode that overrides it also moves the mid-stick point of
// get_pilot_desired_throttle, and with it the throttle check in mode_change_refusal.
float Mode::throttle_hover() const
{
    return motors->get_throttle_hover();
}

// After a successful change to another mode, this mode's exit has already run and the vehicle
// points at the new one, even though the caller's run may still be on the stack.
bool Mode::set_mode(Number mode, ModeReason reason)
{
    return raviri.set_mode(mode, reason);
}

bool Mode::is_disarmed_or_landed() const
{
    return !motors->armed() || !raviri.ap.auto_armed || raviri.ap.land_complete;
}

// The control value of the channel the channel map gives (1-based), 0 without one.
static int16_t control_in(uint8_t channel_number)
{
    // The map counts from 1 and the lookup from 0, so channel 1 becomes index 0.
    const RC_Channel *c = rc().channel(uint8_t(channel_number - 1));
    return c != nullptr ? c->get_control_in() : int16_t(0);
}

bool Mode::pilot_input_valid() const
{
    return !raviri.failsafe.radio && raviri.ap.receiver_seen;
}

void Mode::get_pilot_desired_lean_angles(float &roll_out_cd, float &pitch_out_cd, float angle_max_cd,
                                         float angle_limit_cd) const
{
    if (!pilot_input_valid()) {
        roll_out_cd = 0.0f;
        pitch_out_cd = 0.0f;
        return;
    }
    const float roll_in = float(control_in(raviri.rcmap.roll())) / mode_pilot::ANGLE_STICK_RANGE;
    const float pitch_in = float(control_in(raviri.rcmap.pitch())) / mode_pilot::ANGLE_STICK_RANGE;
    float roll_deg;
    float pitch_deg;
    // The shaping function works in degrees and the callers in centidegrees: a limit of 3000 goes
    // in as 30, and a result of 12.5 comes out as 1250.
    rc_input_to_roll_pitch(roll_in, pitch_in, angle_max_cd * 0.01f, angle_limit_cd * 0.01f, roll_deg, pitch_deg);
    roll_out_cd = roll_deg * 100.0f;
    pitch_out_cd = pitch_deg * 100.0f;
}

Vector2f Mode::get_pilot_desired_velocity(float vel_max) const
{
    if (!pilot_input_valid()) {
        return Vector2f();
    }
    // The cosine and sine of the heading turn the stick direction, which is relative to the nose,
    // into north and east.
    return mode_pilot::velocity_from_sticks(float(control_in(raviri.rcmap.roll())),
                                            float(control_in(raviri.rcmap.pitch())), ahrs.cos_yaw(), ahrs.sin_yaw(),
                                            vel_max);
}

float Mode::get_pilot_desired_throttle() const
{
    return mode_pilot::throttle_curve(control_in(raviri.rcmap.throttle()), int16_t(raviri.get_throttle_mid()),
                                      throttle_hover());
}

float Mode::get_pilot_desired_yaw_rate(float yaw_in) const
{
    if (!pilot_input_valid()) {
        return 0.0f;
    }
    const SK_CommandModel &model = g2.command_model_pilot_y;
    // The factor 100 turns degrees per second into centidegrees: with a rate of 90 and a shaped
    // stick of 0.5, the result is 4500 cd/s.
    return model.get_rate() * 100.0f * input_expo(yaw_in, model.get_expo());
}

float Mode::get_pilot_desired_climb_rate(float throttle_control) const
{
    return raviri.get_pilot_desired_climb_rate(throttle_control);
}

float Mode::get_avoidance_adjusted_climbrate(float target_rate) const
{
    // Stays zero unless the avoidance wants the vehicle to back away, so zero means no backup
    // demand.
    float backup_speed = 0.0f;
    raviri.avoid.adjust_velocity_z(pos_control->get_pos_z_p().kP(), pos_control->get_max_accel_z_cmss(), target_rate,
                                   backup_speed, raviri.loop_dt());
    if (!is_zero(backup_speed)) {
        // The minimum lets the backup speed only lower the rate: a target of 50 with a backup of
        // -30 gives -30, while a target of -80 stays -80 because it already descends faster.
        target_rate = fminf(target_rate, backup_speed);
    }
    return target_rate;
}

// Handles attitude and throttle alone and leaves the position controllers as they are;
// make_safe_ground_handling relaxes those as well.
void Mode::zero_throttle_and_relax_sk(bool spool_up)
{
    motors->set_desired_spool_state(spool_up ? NV_Motors::DesiredSpoolState::THROTTLE_UNLIMITED
                                             : NV_Motors::DesiredSpoolState::GROUND_IDLE);
    attitude_control->input_euler_angle_roll_pitch_euler_rate_yaw(0.0f, 0.0f, 0.0f);
    attitude_control->set_throttle_out(0.0f, false, g.throttle_filt.get());
}

void Mode::make_safe_ground_handling(bool force_throttle_unlimited)
{
    motors->set_desired_spool_state(force_throttle_unlimited ? NV_Motors::DesiredSpoolState::THROTTLE_UNLIMITED
                                                             : NV_Motors::DesiredSpoolState::GROUND_IDLE);
    attitude_control->reset_rate_controller_I_terms_smoothly();
    const NV_Motors::SpoolState spool = motors->get_spool_state();
    // The yaw target is reset only once the motors have reached shut-down or ground idle. The
    // spool state asked for above is a request, and the reached state can lag behind it.
    if (spool == NV_Motors::SpoolState::SHUT_DOWN || spool == NV_Motors::SpoolState::GROUND_IDLE) {
        attitude_control->reset_yaw_target_and_rate();
    }
    // Each relax call comes before its update, so that the update starts from the relaxed state.
    // The level attitude demand comes last and so does not depend on what the horizontal
    // controller worked out.
    pos_control->relax_velocity_controller_xy();
    pos_control->update_xy_controller();
    pos_control->relax_z_controller(0.0f);
    pos_control->update_z_controller();
    attitude_control->input_euler_angle_roll_pitch_euler_rate_yaw(0.0f, 0.0f, 0.0f);
}

void Mode::update_simple_mode()
{
    raviri.update_simple_mode();
}

void Mode::set_land_complete(bool b)
{
    raviri.set_land_complete(b);
}

void Mode::set_pilot_vertical_limits()
{
    const float speed_dn = raviri.get_pilot_speed_dn();
    const float speed_up = float(g.pilot_speed_up.get());
    const float accel = float(g.pilot_accel_z.get());
    // The down speed is a positive magnitude and the controller takes a signed lower limit: speeds
    // of 150 down and 250 up give the range -150 to 250.
    pos_control->set_max_speed_accel_z(-speed_dn, speed_up, accel);
    pos_control->set_correction_speed_accel_z(-speed_dn, speed_up, accel);
}

float Mode::get_pilot_climb_rate_constrained() const
{
    // Uses the same two speeds as set_pilot_vertical_limits, so the demand stays within the
    // controller's limits: with a down speed of 150, a stick asking for -200 gives -150.
    return constrain_float(get_pilot_desired_climb_rate(float(raviri.channel_throttle->get_control_in())),
                           -raviri.get_pilot_speed_dn(), float(g.pilot_speed_up.get()));
}

void Mode::run_pilot_takeoff(float &target_climb_rate)
{
    if (!takeoff.running()) {
        // Starts only while no takeoff is running, so later passes continue the same climb. The
        // height is clamped: a parameter of 1500 starts a takeoff to 1000.
        takeoff.start(constrain_float(g.pilot_takeoff_alt.get(), 0.0f, 1000.0f));
    }
    // The parameter is a reference, so the caller's own climb rate is replaced by the adjusted one
    // too.
    target_climb_rate = get_avoidance_adjusted_climbrate(target_climb_rate);
    takeoff.do_pilot_takeoff(target_climb_rate);
}

mode_pilot::AltHoldState Mode::get_alt_hold_state(float target_climb_rate)
{
    // The trigger counts as taking off in the very pass where the stick asks for it, before
    // run_pilot_takeoff has started anything.
    const bool taking_off = takeoff.running() || takeoff.triggered(target_climb_rate);
    const mode_pilot::AltHoldDecision decision = mode_pilot::alt_hold_state(
        {motors->armed(), motors->get_spool_state(), taking_off, raviri.ap.auto_armed != 0,
         raviri.ap.land_complete != 0, raviri.ap.using_interlock != 0, target_climb_rate});
    // Without set_spool the earlier spool request stands. The decision used the spool state read
    // before this request, so its effect shows in a later pass at the earliest.
    if (decision.set_spool) {
        motors->set_desired_spool_state(decision.desired_spool);
    }
    return decision.state;
}

float Mode::get_alt_above_ground_cm() const
{
    // Has no value until the rangefinder call returns true, and is read only in that case.
    int32_t height_cm;
    if (raviri.get_rangefinder_height_interpolated_cm(height_cm)) {
        return float(height_cm);
    }
    return float(raviri.current_loc.alt);
}

// Works in two halves: first it requests a spool state from the arming and the stick, then it
// resets controllers by the state the motors have actually reached. A caller that gets true is
// still at shut-down or idle.
bool Mode::manual_spool_state(bool reset_whole_target, bool idle_for_air_mode)
{
    using Desired = NV_Motors::DesiredSpoolState;
    using Spool = NV_Motors::SpoolState;
    // The order matters: disarmed wins over any stick position. In air mode with the throttle
    // raised, stopped motors are first asked for ground idle; once they have left SHUT_DOWN, the
    // same test fails and the next pass asks for THROTTLE_UNLIMITED.
    if (!motors->armed()) {
        motors->set_desired_spool_state(Desired::SHUT_DOWN);
    } else if (raviri.ap.throttle_zero ||
               (idle_for_air_mode && raviri.air_mode == AirMode::ENABLED &&
                motors->get_spool_state() == Spool::SHUT_DOWN)) {
        motors->set_desired_spool_state(Desired::GROUND_IDLE);
    } else {
        motors->set_desired_spool_state(Desired::THROTTLE_UNLIMITED);
    }
    switch (motors->get_spool_state()) {
    case Spool::SHUT_DOWN:
    case Spool::GROUND_IDLE:
        if (reset_whole_target) {
            attitude_control->reset_target_and_rate();
        } else {
            attitude_control->reset_yaw_target_and_rate();
        }
        // Stopped motors let the integrators be cleared at once. At ground idle they are wound
        // down smoothly instead of in one step.
        if (motors->get_spool_state() == Spool::SHUT_DOWN) {
            attitude_control->reset_rate_controller_I_terms();
        } else {
            attitude_control->reset_rate_controller_I_terms_smoothly();
        }
        return true;
    case Spool::THROTTLE_UNLIMITED:
        // The landed flag is cleared only when the output is off its lower throttle limit, so
        // merely being spooled up does not count as flying.
        if (!motors->get_limits().throttle_lower) {
            set_land_complete(false);
        }
        return false;
    // While spooling either way, neither targets nor integrators are reset, and the caller goes on
    // with its normal control.
    case Spool::SPOOLING_UP:
    case Spool::SPOOLING_DOWN:
        return false;
    }
    return false;
}

// --- The vehicle's mode changes --------------------------------------------------------

Mode *Raviri::mode_from_mode_num(Mode::Number mode)
{
    switch (mode) {
    case Mode::Number::STABILIZE:
        return &mode_stabilize;
    case Mode::Number::ACRO:
        return &mode_acro;
    case Mode::Number::ALT_HOLD:
        return &mode_althold;
    case Mode::Number::DRIFT:
        return &mode_drift;
    case Mode::Number::LOITER:
        return &mode_loiter;
    case Mode::Number::RTL:
        return &mode_rtl;
    case Mode::Number::POSHOLD:
        return &mode_poshold;
    case Mode::Number::BRAKE:
        return &mode_brake;
    case Mode::Number::SMARTRTL:
        return &mode_smartrtl;
    case Mode::Number::LAND:
        return &mode_land;
    case Mode::Number::CIRCLE:
        return &mode_circle;
    case Mode::Number::FLOWHOLD:
        return &mode_flowhold;
    case Mode::Number::FOLLOW:
        return &mode_follow;
    case Mode::Number::GUIDED:
        return &mode_guided;
    case Mode::Number::GUIDED_NOGPS:
        return &mode_guided_nogps;
    case Mode::Number::FLIP:
        return &mode_flip;
    case Mode::Number::AUTOTUNE:
        return &mode_autotune;
    case Mode::Number::THROW:
        return &mode_throw;
    case Mode::Number::AUTO:
        return &mode_auto;
    // AUTO_RTL has no object of its own and ends here, which is why set_mode diverts it before its
    // lookup.
    default:
        return nullptr;
    }
}

// The casts check nothing. A number without a mode is caught later, by the null lookup in the
// other overload.
bool Raviri::set_mode(uint8_t new_mode, uint8_t reason)
{
    return set_mode(Mode::Number(new_mode), ModeReason(reason));
}

// More than a query: when the mode is blocked, this also reports the refusal, so a caller that
// gets false needs no message of its own.
bool Raviri::gcs_mode_enabled(Mode::Number mode)
{
    if (!block_GCS_mode_change(uint8_t(mode), GCS_BLOCKABLE_MODES, GCS_BLOCKABLE_MODE_COUNT)) {
        return true;
    }
    const Mode *new_flightmode = mode_from_mode_num(mode);
    if (new_flightmode != nullptr) {
        mode_change_failed(*new_flightmode, TEXT_GCS_BLOCKED);
    } else {
        notify_no_such_mode(uint8_t(mode));
    }
    return false;
}

void Raviri::mode_change_failed(const Mode &mode, const char *reason)
{
    _gcs.send_text(MAV_SEVERITY_WARNING, "Mode change to %s failed: %s", mode.name(), reason);
    // Logs the number of the mode that was refused, not of the one still flying.
    logger.Write_Error(LOG_ERROR_SUBSYSTEM_FLIGHT_MODE, uint8_t(mode.mode_number()));
    if (ap.initialised) {
        NV_Notify::events.mode_change_refused = 1;
    }
}

// Why an armed vehicle may not enter `new_flightmode`, or null when it may.
const char *Raviri::mode_change_refusal(Mode &new_flightmode)
{
    // Drift is named explicitly so that the stick check below covers it whatever its
    // has_manual_throttle says.
    const bool takes_pilot_throttle =
        new_flightmode.has_manual_throttle() || new_flightmode.mode_number() == Mode::Number::DRIFT;
    // Guards against a jump in thrust on the ground: when landed in a mode that holds the throttle
    // itself, a raised stick would take effect at once. Leaving another manual-throttle mode is
    // exempt, since the stick is already in use there.
    if (ap.land_complete && takes_pilot_throttle && !flightmode->has_manual_throttle() &&
        new_flightmode.get_pilot_desired_throttle() > get_non_takeoff_throttle()) {
        return TEXT_THROTTLE_TOO_HIGH;
    }
    if (new_flightmode.requires_GPS() && !position_ok()) {
        return TEXT_REQUIRES_POSITION;
    }
    // Asked only when the change hands the throttle from the pilot to a controller, the point
    // where a height estimate starts to be needed.
    if (!ekf_alt_ok() && flightmode->has_manual_throttle() && !new_flightmode.has_manual_throttle()) {
        return TEXT_NEED_ALT_ESTIMATE;
    }
    return nullptr;
}

bool Raviri::set_mode(Mode::Number mode, ModeReason reason)
{
    // Saved before it is overwritten. The new reason is kept even if the request is refused below,
    // and a repeated request for the current mode with the same reason raises no further
    // notification.
    const ModeReason last_reason = _last_reason;
    _last_reason = reason;

    if (mode == flightmode->mode_number()) {
        control_mode_reason = reason;
        // This branch returns before the time constants are set further down, so a boot straight
        // into the current Stabilize has to set the yaw one here.
        if (reason == ModeReason::BOOT && mode == Mode::Number::STABILIZE) {
            attitude_control->set_yaw_rate_tc(g2.command_model_pilot_y.get_rate_tc());
        }
        if (ap.initialised && reason != last_reason) {
            NV_Notify::events.mode_changed = 1;
        }
        return true;
    }
    // Comes after the same-mode test, so a ground station asking for the current mode gets true
    // even if that mode is blocked.
    if (reason == ModeReason::GCS_REQUEST && !gcs_mode_enabled(mode)) {
        return false;
    }
    if (mode == Mode::Number::AUTO_RTL) {
        return mode_auto.jump_to_landing_sequence_auto_RTL(reason);
    }
    Mode *new_flightmode = mode_from_mode_num(mode);
    if (new_flightmode == nullptr) {
        notify_no_such_mode(uint8_t(mode));
        return false;
    }
    // Disarmed, the refusal tests are skipped and init is told to ignore its checks, but init can
    // still fail the change.
    const bool ignore_checks = !motors->armed();
    if (!ignore_checks) {
        if (const char *refusal = mode_change_refusal(*new_flightmode)) {
            mode_change_failed(*new_flightmode, refusal);
            return false;
        }
    }
    // The new mode is initialised while the old one is still current. A failure therefore leaves
    // the old mode flying, with its exit not run and the previous mode and control reason
    // unchanged.
    if (!new_flightmode->init(ignore_checks)) {
        mode_change_failed(*new_flightmode, TEXT_INIT_FAILED);
        return false;
    }

    // Must come before flightmode is replaced, as must the line that saves the previous number;
    // afterwards the old mode could no longer be reached through it.
    exit_mode(*flightmode, *new_flightmode);
    prev_control_mode = flightmode->mode_number();
    flightmode = new_flightmode;
    control_mode_reason = reason;

    logger.Write_Mode(uint8_t(mode), uint8_t(reason));
    _gcs.send_message(MSG_HEARTBEAT);
    fence.manual_recovery_start();
    camera.set_is_auto_mode(mode == Mode::Number::AUTO);

    attitude_control->set_roll_pitch_rate_tc(g2.command_model_acro_rp.get_rate_tc());
    // Acro and Drift take the acro yaw time constant and other modes the pilot yaw one, while roll
    // and pitch use the acro value in every mode.
    const bool acro_yaw = mode == Mode::Number::ACRO || mode == Mode::Number::DRIFT;
    attitude_control->set_yaw_rate_tc(acro_yaw ? g2.command_model_acro_y.get_rate_tc()
                                               : g2.command_model_pilot_y.get_rate_tc());

    // Reads the current mode through flightmode, so it has to follow the swap.
    notify_flight_mode();
    if (ap.initialised) {
        NV_Notify::events.mode_changed = 1;
    }
    return true;
}

void Raviri::exit_mode(Mode &old_flightmode, Mode &new_flightmode)
{
    if (old_flightmode.has_manual_throttle() && !new_flightmode.has_manual_throttle() && motors->armed() &&
        !ap.land_complete) {
        // In flight, the vertical controller's integrator is seeded from the pilot's throttle, so
        // that the automatic throttle takes over near the present thrust instead of jumping.
        set_accel_throttle_I_from_pilot_throttle();
    }
    // The pilot takeoff is shared by all modes, so it is stopped on each change. This runs after
    // the new mode's init, so a pilot takeoff started in init would be stopped here.
    Mode::takeoff.stop();
    old_flightmode.exit();
}

void Raviri::notify_flight_mode()
{
    NV_Notify::flags.autonomous_mode = flightmode->is_autopilot();
    NV_Notify::flags.mode_number = uint8_t(flightmode->mode_number());
    notify.set_flight_mode_str(flightmode->name4());
}

void Raviri::update_flight_mode()
{
    // Done before run, so that whatever surface tracking the mode does in this pass is not wiped
    // before it can be logged.
    surface_tracking.invalidate_for_logging();
    flightmode->run();
}
