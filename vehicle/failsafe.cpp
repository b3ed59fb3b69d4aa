// The failsafes: radio, ground station, battery, terrain data, dead reckoning and the
// geofence, the actions they take with their fallbacks, the lock-up watchdog on the timer
// thread, the lost-vehicle alarm and the takeoff RPM gate.
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "io/esc_telem/esc_telem.h"
#include "vehicle/raviri.h"

namespace {

using Subsystem = FailsafeLogSubsystem;

// FS_OPTIONS bits.
constexpr int32_t FS_OPTION_CONTINUE_AUTO_ON_RADIO = 1 << 0;
constexpr int32_t FS_OPTION_CONTINUE_AUTO_ON_GCS = 1 << 1;
constexpr int32_t FS_OPTION_CONTINUE_GUIDED_ON_RADIO = 1 << 2;
// The radio, ground-station and battery failsafes all honour this bit; each of the others serves a
// single failsafe.
constexpr int32_t FS_OPTION_CONTINUE_LANDING = 1 << 3;
constexpr int32_t FS_OPTION_CONTINUE_PILOT_ON_GCS = 1 << 4;

// The lock-up watchdog: a main loop stopped this long is locked up, and once locked up
// the motors are stopped again at this period (us).
constexpr uint32_t LOCKUP_TIMEOUT_US = 2000000;
// Must stay below LOCKUP_TIMEOUT_US, or the pass that enters failsafe would not stop the motors at
// once.
constexpr uint32_t LOCKUP_REPEAT_US = 1000000;

// Terrain data missing for longer than this is a failsafe; a success this long after the
// last failure ends the window (ms).
constexpr uint32_t TERRAIN_FAILSAFE_TIMEOUT_MS = 5000;
// Measured from the last failure, so a good reading in between two close failures does not empty
// the window.
constexpr uint32_t TERRAIN_RECOVERY_MS = 100;

// The lost-vehicle alarm: zero throttle, disarmed, roll and pitch beyond this for this
// many 10 Hz passes.
constexpr int16_t LOST_VEHICLE_STICK = 4000;
// The counter has to stand at 10 before the alarm is set, so the eleventh pass in a row sets it,
// about one second after the first.
constexpr uint8_t LOST_VEHICLE_COUNT = 10;
constexpr uint16_t AUX_FUNC_LOST_VEHICLE_SOUND = 30;

// Both the wait before the first warning and the gap between later ones.
constexpr uint32_t TAKEOFF_RPM_WARNING_MS = 5000;

// FENCE_ACTION values, and the breach distance beyond which every breach lands (m).
constexpr int8_t FENCE_ACTION_REPORT_ONLY = 0;
constexpr int8_t FENCE_ACTION_LAND = 2;
constexpr int8_t FENCE_ACTION_SMARTRTL = 3;
constexpr int8_t FENCE_ACTION_BRAKE = 4;
constexpr int8_t FENCE_ACTION_SMARTRTL_OR_LAND = 5;
constexpr float FENCE_LAND_DISTANCE_M = 100.0f;

// The highest battery failsafe actions ranks 0 and 1 of the priority list: disarm and land.
constexpr int8_t BATTERY_PRIORITY_LANDS = 1;

}  // namespace

// --- Radio ---------------------------------------------------------------------------

void Raviri::failsafe_radio_on_event()
{
    // Written before anything is decided, so the record exists even when the code below disarms or
    // lets the flight go on.
    logger.Write_Error(uint8_t(Subsystem::RADIO_FS), failsafe_code::OCCURRED);
    const FailsafeAction desired = radio_failsafe_action(g.failsafe_throttle.get());
    const int32_t options = g2.fs_options.get();
    // Disarming outranks FS_OPTIONS: when it applies, none of the continue options is looked at.
    if (should_disarm_on_failsafe()) {
        announce_failsafe("Radio", "Disarming");
        arming.disarm(NV_Arming::Method::RADIO_FAILSAFE);
        return;
    }
    FailsafeAction action = desired;
    // The first match wins, so the order ranks the exceptions. A landing under a battery failsafe
    // that lands or disarms goes on without any option bit; the landing, Auto and Guided options
    // follow. With no match the FS_THR_ENABLE action stands.
    if (flightmode->is_landing() && battery_failsafe_lands()) {
        announce_failsafe("Radio + Battery", "Continuing Landing");
        // LAND and not NONE: whichever mode was doing the landing, control goes to
        // set_mode_land_with_pause.
        action = FailsafeAction::LAND;
    } else if (flightmode->is_landing() && (options & FS_OPTION_CONTINUE_LANDING) != 0) {
        announce_failsafe("Radio", "Continuing Landing");
        action = FailsafeAction::LAND;
    } else if (flightmode->mode_number() == Mode::Number::AUTO && (options & FS_OPTION_CONTINUE_AUTO_ON_RADIO) != 0) {
        announce_failsafe("Radio", "Continuing Auto");
        action = FailsafeAction::NONE;
    } else if (flightmode->in_guided_mode() && (options & FS_OPTION_CONTINUE_GUIDED_ON_RADIO) != 0) {
        announce_failsafe("Radio", "Continuing Guided Mode");
        action = FailsafeAction::NONE;
    } else {
        announce_failsafe("Radio");
    }
    do_failsafe_action(action, ModeReason::RADIO_LOSS);
}

// Records and announces the end only. The flight mode the failsafe chose stays until something
// else changes it.
void Raviri::failsafe_radio_off_event()
{
    logger.Write_Error(uint8_t(Subsystem::RADIO_FS), failsafe_code::RESOLVED);
    _gcs.send_text(MAV_SEVERITY_WARNING, "Radio Failsafe Cleared");
}

// --- Ground station --------------------------------------------------------------------

void Raviri::failsafe_gcs_check()
{
    const uint32_t last_seen_ms = _gcs.sysid_mygcs_last_seen_time_ms();
    // A last-seen time of 0 is taken as no ground station heard so far, so a vehicle flown without
    // one does not trigger.
    if (g.failsafe_gcs.get() == 0 || last_seen_ms == 0) {
        return;
    }
    // FS_GCS_TIMEOUT in ms, kept within what 32 bits hold.
    const float timeout_f = constrain_float(g2.fs_gcs_timeout.get() * 1000.0f, 0.0f, 4294967295.0f);
    // As a float the limit rounds to 2^32, which does not fit 32 bits, so the top of the range is
    // replaced before the cast. A timeout of 5 s gives 5000.
    const uint32_t timeout_ms = timeout_f >= 4294967295.0f ? UINT32_MAX : uint32_t(timeout_f);
    // Unsigned subtraction stays right when the clock wraps: last seen at 4294967290 and now 10
    // gives 16 ms.
    const uint32_t silent_ms = NV_HAL::millis() - last_seen_ms;
    if (silent_ms < timeout_ms) {
        // failsafe.gcs remembers the last state, so the on and off events run once per change and
        // not on each call.
        if (failsafe.gcs) {
            failsafe_gcs_off_event();
            set_failsafe_gcs(false);
        }
        return;
    }
    if (!failsafe.gcs) {
        set_failsafe_gcs(true);
        failsafe_gcs_on_event();
    }
}

// Runs once when the link falls silent. A disarmed vehicle gets no action; otherwise the ranking
// is that of the radio event: disarm, landing, continue options, then the FS_GCS_ENABLE action.
void Raviri::failsafe_gcs_on_event()
{
    logger.Write_Error(uint8_t(Subsystem::GCS_FS), failsafe_code::OCCURRED);
    // Comes before the early returns, so the overrides are dropped whatever the vehicle goes on to
    // do.
    RC_Channels::clear_overrides();
    const FailsafeAction desired = gcs_failsafe_action(g.failsafe_gcs.get());
    const int32_t options = g2.fs_options.get();
    if (!motors->armed()) {
        announce_failsafe("GCS");
        return;
    }
    if (should_disarm_on_failsafe()) {
        arming.disarm(NV_Arming::Method::GCS_FAILSAFE);
        announce_failsafe("GCS", "Disarming");
        return;
    }
    FailsafeAction action = desired;
    if (flightmode->is_landing() && battery_failsafe_lands()) {
        announce_failsafe("GCS + Battery", "Continuing Landing");
        action = FailsafeAction::LAND;
    } else if (flightmode->is_landing() && (options & FS_OPTION_CONTINUE_LANDING) != 0) {
        announce_failsafe("GCS", "Continuing Landing");
        action = FailsafeAction::LAND;
    } else if (flightmode->mode_number() == Mode::Number::AUTO && (options & FS_OPTION_CONTINUE_AUTO_ON_GCS) != 0) {
        announce_failsafe("GCS", "Continuing Auto Mode");
        action = FailsafeAction::NONE;
    } else if ((options & FS_OPTION_CONTINUE_PILOT_ON_GCS) != 0 && !flightmode->is_autopilot()) {
        // The option covers modes that are not autopilot ones. In an autopilot mode the bit has no
        // effect and the configured action runs.
        announce_failsafe("GCS", "Continuing Pilot Control");
        action = FailsafeAction::NONE;
    } else {
        announce_failsafe("GCS");
    }
    do_failsafe_action(action, ModeReason::GCS_LOSS);
}

void Raviri::failsafe_gcs_off_event()
{
    _gcs.send_text(MAV_SEVERITY_WARNING, "GCS Failsafe Cleared");
    logger.Write_Error(uint8_t(Subsystem::GCS_FS), failsafe_code::RESOLVED);
}

// --- Battery ---------------------------------------------------------------------------

void Raviri::handle_battery_failsafe(const char *type_str, int8_t action)
{
    (void)type_str;
    logger.Write_Error(uint8_t(Subsystem::BATTERY_FS), failsafe_code::OCCURRED);
    if (should_disarm_on_failsafe()) {
        arming.disarm(NV_Arming::Method::BATTERY_FAILSAFE);
        announce_failsafe("Battery", "Disarming");
        return;
    }
    // The battery monitor's number is the enum's value, so 2 is RTL_OR_LAND. A number outside the
    // enum reaches the default branch of do_failsafe_action and changes nothing.
    FailsafeAction chosen = FailsafeAction(action);
    // The test for a non-zero action keeps a battery failsafe set to do nothing from being turned
    // into a landing by the option bit.
    if (flightmode->is_landing() && (g2.fs_options.get() & FS_OPTION_CONTINUE_LANDING) != 0 && action != 0) {
        announce_failsafe("Battery", "Continuing Landing");
        chosen = FailsafeAction::LAND;
    } else {
        announce_failsafe("Battery");
    }
    do_failsafe_action(chosen, ModeReason::BATTERY_LOW);
}

// A smaller priority is a more severe action, so 0 and 1 take in disarm and land. The radio and
// ground-station events ask this so that their own action, say a return home, does not replace a
// landing the battery calls for.
bool Raviri::battery_failsafe_lands() const
{
    return battery.has_failsafed() && battery.get_highest_failsafe_priority() <= BATTERY_PRIORITY_LANDS;
}

// --- Terrain data and dead reckoning ---------------------------------------------------

void Raviri::failsafe_terrain_check()
{
    // Measured from failure to failure, not against the clock: a first failure at 1000 ms and a
    // last one at 6001 give 5001, over the limit, while a single failure gives 0 however long ago
    // it was.
    const bool timeout =
        failsafe_terrain.last_failure_ms - failsafe_terrain.first_failure_ms > TERRAIN_FAILSAFE_TIMEOUT_MS;
    // Changing to a mode that does not need terrain data clears the trigger, which also ends a
    // failsafe already raised.
    const bool trigger = timeout && flightmode->requires_terrain_failsafe();
    if (trigger == bool(failsafe.terrain)) {
        return;
    }
    if (trigger) {
        failsafe_terrain_on_event();
    } else {
        logger.Write_Error(uint8_t(Subsystem::TERRAIN_FS), failsafe_code::RESOLVED);
        failsafe.terrain = false;
    }
}

// Keeps the window that failsafe_terrain_check measures: the first failure fixes its start, each
// later one moves its end, and a success long enough after the last failure empties it.
void Raviri::failsafe_terrain_set_status(bool data_ok)
{
    const uint32_t now_ms = NV_HAL::millis();
    if (!data_ok) {
        failsafe_terrain.last_failure_ms = now_ms;
        // 0 stands for no open window.
        if (failsafe_terrain.first_failure_ms == 0) {
            failsafe_terrain.first_failure_ms = now_ms;
        }
    } else if (now_ms - failsafe_terrain.last_failure_ms > TERRAIN_RECOVERY_MS) {
        // Both must go back to 0 together: with only the last failure cleared, the unsigned
        // difference in the check would wrap to a huge value and look like a timeout.
        failsafe_terrain.last_failure_ms = 0;
        failsafe_terrain.first_failure_ms = 0;
    }
}

void Raviri::failsafe_terrain_on_event()
{
    failsafe.terrain = true;
    _gcs.send_text(MAV_SEVERITY_CRITICAL, "Failsafe: Terrain data missing");
    logger.Write_Error(uint8_t(Subsystem::TERRAIN_FS), failsafe_code::OCCURRED);
    if (should_disarm_on_failsafe()) {
        arming.disarm(NV_Arming::Method::TERRAIN_FAILSAFE);
    } else if (flightmode->mode_number() == Mode::Number::RTL) {
        // The vehicle is already returning home, so RTL is restarted without terrain data instead
        // of being requested again.
        mode_rtl.restart_without_terrain();
    } else {
        set_mode_RTL_or_land_with_pause(ModeReason::TERRAIN_LOSS);
    }
}

// Works in two stages. The first follows the estimator's dead reckoning and its time-out, whether
// or not the failsafe is enabled. The second turns the start of dead reckoning into one failsafe
// action. That action does not wait for the time-out, which here only sets timed_out and sends a
// text.
void Raviri::failsafe_deadreckon_check()
{
    nav_filter_status status;
    ahrs.get_filter_status(status);
    const bool ekf_dead_reckoning = status.flags.dead_reckoning;
    const uint32_t now_ms = NV_HAL::millis();
    static const char *const DR_TEXT = "Dead Reckoning";
    if (dead_reckoning.active != ekf_dead_reckoning) {
        dead_reckoning.active = ekf_dead_reckoning;
        if (dead_reckoning.active) {
            dead_reckoning.start_ms = now_ms;
            _gcs.send_text(MAV_SEVERITY_CRITICAL, "%s started", DR_TEXT);
        } else {
            dead_reckoning.start_ms = 0;
            dead_reckoning.timed_out = false;
            _gcs.send_text(MAV_SEVERITY_CRITICAL, "%s stopped", DR_TEXT);
        }
    }
    if (dead_reckoning.active && !dead_reckoning.timed_out) {
        // A negative parameter counts as 0, since it would become a huge number as unsigned; 30 s
        // gives 30000 ms.
        const uint32_t timeout_ms = uint32_t(g2.failsafe_dr_timeout.get() > 0 ? g2.failsafe_dr_timeout.get() : 0) * 1000U;
        if (now_ms - dead_reckoning.start_ms > timeout_ms) {
            dead_reckoning.timed_out = true;
            _gcs.send_text(MAV_SEVERITY_CRITICAL, "%s timeout", DR_TEXT);
        }
    }
    if (g2.failsafe_dr_enable.get() <= 0) {
        // Kept clear while disabled, so enabling the failsafe in the middle of dead reckoning is
        // seen as a new start and acts.
        failsafe.deadreckon = false;
        return;
    }
    if (bool(failsafe.deadreckon) == dead_reckoning.active) {
        return;
    }
    // Set even if the current mode needs no GPS, so the decision is made once, at the start of
    // each spell of dead reckoning.
    failsafe.deadreckon = dead_reckoning.active;
    if (!failsafe.deadreckon || !flightmode->requires_GPS()) {
        return;
    }
    logger.Write_Error(uint8_t(Subsystem::DEADRECKON_FS), failsafe_code::OCCURRED);
    if (should_disarm_on_failsafe()) {
        arming.disarm(NV_Arming::Method::DEADRECKON_FAILSAFE);
        return;
    }
    do_failsafe_action(FailsafeAction(g2.failsafe_dr_enable.get()), ModeReason::DEAD_RECKONING_LIMIT);
}

// --- Geofence --------------------------------------------------------------------------

void Raviri::fence_check()
{
    // Read before check() runs, so that the end of a breach can be told from there having been
    // none.
    const uint8_t breaches_before = fence.get_breaches();
    // Runs while disarmed too; only the reaction below needs armed motors.
    const uint8_t new_breaches = fence.check();
    if (!motors->armed()) {
        return;
    }
    if (new_breaches == 0) {
        if (breaches_before != 0 && fence.get_breaches() == 0) {
            logger.Write_Error(uint8_t(Subsystem::FENCE), failsafe_code::RESOLVED);
        }
        return;
    }
    if (!ap.land_complete) {
        _gcs.send_text(MAV_SEVERITY_NOTICE, "Fence Breached");
    }
    const int8_t action = fence.get_action();
    if (action != FENCE_ACTION_REPORT_ONLY) {
        // Zero throttle in a manual-throttle mode is taken as the pilot's wish to stop the motors.
        // A radio failsafe rules this out because the throttle may not be the pilot's, and so does
        // a maximum-altitude breach, where the vehicle is high up.
        const bool manual_disarm = mode_has_manual_throttle() && ap.throttle_zero && !failsafe.radio &&
                                   (fence.get_breaches() & SK_Fence::FENCE_TYPE_ALT_MAX) == 0;
        if (ap.land_complete || manual_disarm) {
            arming.disarm(NV_Arming::Method::FENCE_DISARM);
        } else if (fence.get_breach_distance(new_breaches) > FENCE_LAND_DISTANCE_M) {
            // This far out the configured action is passed over: at 120 m even FENCE_ACTION_BRAKE
            // lands.
            set_mode_land_with_pause(ModeReason::FENCE_BREACH);
        } else {
            switch (action) {
            case FENCE_ACTION_LAND:
                set_mode_land_with_pause(ModeReason::FENCE_BREACH);
                break;
            case FENCE_ACTION_SMARTRTL:
                set_mode_SmartRTL_or_RTL(ModeReason::FENCE_BREACH);
                break;
            case FENCE_ACTION_BRAKE:
                set_mode_brake_or_land_with_pause(ModeReason::FENCE_BREACH);
                break;
            case FENCE_ACTION_SMARTRTL_OR_LAND:
                set_mode_SmartRTL_or_land_with_pause(ModeReason::FENCE_BREACH);
                break;
            default:
                // The remaining non-zero values, 1 among them, return home.
                set_mode_RTL_or_land_with_pause(ModeReason::FENCE_BREACH);
                break;
            }
        }
    }
    // The code is the set of new breach bits and not OCCURRED, so the record tells which fences
    // were crossed.
    logger.Write_Error(uint8_t(Subsystem::FENCE), new_breaches);
}

// --- Actions ---------------------------------------------------------------------------

void Raviri::do_failsafe_action(FailsafeAction action, ModeReason reason)
{
    // The mode helpers called here are chains of fallbacks, and each chain ends in
    // set_mode_land_with_pause.
    switch (action) {
    case FailsafeAction::LAND:
        set_mode_land_with_pause(reason);
        break;
    case FailsafeAction::RTL_OR_LAND:
        set_mode_RTL_or_land_with_pause(reason);
        break;
    case FailsafeAction::SMARTRTL_OR_RTL:
        set_mode_SmartRTL_or_RTL(reason);
        break;
    case FailsafeAction::SMARTRTL_OR_LAND:
        set_mode_SmartRTL_or_land_with_pause(reason);
        break;
    case FailsafeAction::DISARM:
        arming.disarm(NV_Arming::Method::FAILSAFE_DISARM);
        break;
    case FailsafeAction::LAND_SEQUENCE_OR_RTL:
        set_mode_auto_do_land_start_or_RTL(reason);
        break;
    case FailsafeAction::BRAKE_OR_LAND:
        set_mode_brake_or_land_with_pause(reason);
        break;
    case FailsafeAction::NONE:
    default:
        break;
    }
}

// Also the second step for SmartRTL and for the landing sequence: when both the first choice and
// RTL are refused, the vehicle lands.
void Raviri::set_mode_RTL_or_land_with_pause(ModeReason reason)
{
    if (set_mode(Mode::Number::RTL, reason)) {
        NV_Notify::events.failsafe_mode_changed = 1;
        return;
    }
    set_mode_land_with_pause(reason);
}

void Raviri::set_mode_SmartRTL_or_RTL(ModeReason reason)
{
    if (set_mode(Mode::Number::SMARTRTL, reason)) {
        NV_Notify::events.failsafe_mode_changed = 1;
        return;
    }
    _gcs.send_text(MAV_SEVERITY_WARNING, "SmartRTL Unavailable, Trying RTL Mode");
    set_mode_RTL_or_land_with_pause(reason);
}

// Unlike set_mode_SmartRTL_or_RTL, a refusal goes straight to Land without trying RTL.
void Raviri::set_mode_SmartRTL_or_land_with_pause(ModeReason reason)
{
    if (set_mode(Mode::Number::SMARTRTL, reason)) {
        NV_Notify::events.failsafe_mode_changed = 1;
        return;
    }
    _gcs.send_text(MAV_SEVERITY_WARNING, "SmartRTL Unavailable, Using Land Mode");
    set_mode_land_with_pause(reason);
}

// Mode 27 jumps the mission to its nearest landing sequence and flies it in Auto; without
// a landing sequence (or with Auto refused) the vehicle returns home instead.
void Raviri::set_mode_auto_do_land_start_or_RTL(ModeReason reason)
{
    if (set_mode(Mode::Number::AUTO_RTL, reason)) {
        NV_Notify::events.failsafe_mode_changed = 1;
        return;
    }
    _gcs.send_text(MAV_SEVERITY_WARNING, "Trying RTL Mode");
    set_mode_RTL_or_land_with_pause(reason);
}

void Raviri::set_mode_brake_or_land_with_pause(ModeReason reason)
{
    if (set_mode(Mode::Number::BRAKE, reason)) {
        NV_Notify::events.failsafe_mode_changed = 1;
        return;
    }
    _gcs.send_text(MAV_SEVERITY_WARNING, "Trying Land Mode");
    set_mode_land_with_pause(reason);
}

// Asked by the radio, ground-station, battery, terrain and dead-reckoning failsafes before they
// change mode. The geofence has a test of its own.
bool Raviri::should_disarm_on_failsafe()
{
    if (ap.arming_delay_active) {
        return true;
    }
    switch (flightmode->mode_number()) {
    case Mode::Number::STABILIZE:
    case Mode::Number::ACRO:
        // Zero throttle alone is enough here, even without land_complete, as the pilot works the
        // throttle directly in these modes.
        return ap.throttle_zero || ap.land_complete;
    case Mode::Number::AUTO:
    case Mode::Number::AUTO_RTL:
        // An auto-armed mission may be about to take off by itself, so being landed is not enough
        // to disarm.
        return !ap.auto_armed && ap.land_complete;
    default:
        return ap.land_complete;
    }
}

// Without an action the dash is left out: "Battery Failsafe" as against "Battery Failsafe -
// Disarming".
void Raviri::announce_failsafe(const char *type, const char *action_undertaken)
{
    if (action_undertaken != nullptr) {
        _gcs.send_text(MAV_SEVERITY_WARNING, "%s Failsafe - %s", type, action_undertaken);
    } else {
        _gcs.send_text(MAV_SEVERITY_WARNING, "%s Failsafe", type);
    }
}

// --- Lock-up watchdog --------------------------------------------------------------------

void Raviri::failsafe_check_static()
{
    // The caller passes no object, so the watchdog is reached through the global vehicle.
    raviri.failsafe_check();
}

// On the timer thread: touches only the watchdog's own state, the scheduler's tick counter
// and the motors; its error records go through the logger's non-blocking path, since the
// stalled main thread may hold the log's lock.
void Raviri::failsafe_check()
{
    const uint32_t now_us = NV_HAL::micros();
    const uint32_t ticks = scheduler.ticks32();
    // A changed tick count shows the main loop is running. Only equality is tested, so the counter
    // may wrap.
    if (ticks != failsafe_watchdog.last_ticks) {
        failsafe_watchdog.last_ticks = ticks;
        failsafe_watchdog.last_timestamp_us = now_us;
        if (failsafe_watchdog.in_failsafe) {
            failsafe_watchdog.in_failsafe = false;
            logger.Write_Error_nonblocking(uint8_t(Subsystem::LOCKUP), failsafe_code::RESOLVED);
        }
        return;
    }
    // Placed after the tick test, so the timestamp follows a running loop even while the watchdog
    // is disabled.
    if (!failsafe_watchdog.enabled) {
        return;
    }
    // With ticks stopping at 0 s, the failsafe starts just past 2 s and the block below disarms in
    // the same pass; while the stall lasts, that block comes round again just past 3 s, 4 s and so
    // on.
    if (!failsafe_watchdog.in_failsafe && now_us - failsafe_watchdog.last_timestamp_us > LOCKUP_TIMEOUT_US) {
        failsafe_watchdog.in_failsafe = true;
        if (motors->armed()) {
            motors->output_min();
        }
        logger.Write_Error_nonblocking(uint8_t(Subsystem::LOCKUP), failsafe_code::OCCURRED);
    }
    // The first pass in failsafe stops the motors at once, then every second again.
    if (failsafe_watchdog.in_failsafe && now_us - failsafe_watchdog.last_timestamp_us > LOCKUP_REPEAT_US) {
        // From here the field holds the time of the last stop and no longer that of the last tick;
        // the next tick overwrites it.
        failsafe_watchdog.last_timestamp_us = now_us;
        if (motors->armed()) {
            // Disarming only changes the motors' state. output() is called here to send it on,
            // because the main loop that would otherwise do so is stalled.
            motors->armed(false);
            motors->output();
        }
    }
}

// The timestamp is renewed before the flag is set. The other way round, the timer thread could see
// the watchdog enabled with an old time and declare a lock-up at once.
void Raviri::failsafe_enable()
{
    failsafe_watchdog.last_timestamp_us = NV_HAL::micros();
    failsafe_watchdog.enabled = true;
}

// Meant for work that holds up the main loop on purpose. in_failsafe is left as it is, and the
// next tick still resolves it.
void Raviri::failsafe_disable()
{
    failsafe_watchdog.enabled = false;
}

// --- Lost vehicle and the takeoff RPM gate ---------------------------------------------

void Raviri::lost_vehicle_check()
{
    // With a switch assigned to this sound, the stick gesture is not used.
    if (rc().find_channel_for_option(RC_Channel::AUX_FUNC(AUX_FUNC_LOST_VEHICLE_SOUND)) != nullptr) {
        return;
    }
    // Magnitudes are compared, so all four corners count: roll -4500 with pitch 4500 is hard over.
    const bool sticks_hard_over = abs(channel_roll->get_control_in()) > LOST_VEHICLE_STICK &&
                                  abs(channel_pitch->get_control_in()) > LOST_VEHICLE_STICK;
    if (ap.throttle_zero && !motors->armed() && sticks_hard_over) {
        // The counter stops at its limit and cannot overflow, and the flag test keeps the text
        // from being sent again on each pass.
        if (lost_vehicle_counter < LOST_VEHICLE_COUNT) {
            lost_vehicle_counter++;
        } else if (!NV_Notify::flags.lost_vehicle_alarm) {
            NV_Notify::flags.lost_vehicle_alarm = true;
            _gcs.send_text(MAV_SEVERITY_NOTICE, "Locate Raviri alarm");
        }
        return;
    }
    // Letting go of any one condition starts the count over and ends the alarm.
    lost_vehicle_counter = 0;
    NV_Notify::flags.lost_vehicle_alarm = false;
}

// Keeps spool-up blocked from disarmed until the ESCs report an RPM in range. Once lifted, the
// block stays off until the next disarm, so a later drop in RPM does not bring it back in flight.
void Raviri::takeoff_check()
{
    const int16_t rpm_min = g2.takeoff_rpm_min.get();
    if (rpm_min <= 0) {
        motors->set_spool_up_blocked(false);
        return;
    }
    if (!motors->armed()) {
        motors->set_spool_up_blocked(true);
        takeoff_check_warning_ms = 0;
        return;
    }
    if (!ap.land_complete || !motors->spool_up_blocked()) {
        motors->set_spool_up_blocked(false);
        return;
    }
    const uint32_t mask = motors->get_motor_mask();
    const bool telemetry = esc_telem.is_telemetry_active(mask);
    // Without active telemetry the block stays, whatever RPM was last reported.
    if (telemetry && esc_telem.are_motors_running(mask, float(rpm_min), float(g2.takeoff_rpm_max.get()))) {
        motors->set_spool_up_blocked(false);
        return;
    }
    const uint32_t now_ms = NV_HAL::millis();
    // 0 means no wait is running. The first blocked pass only starts the clock, which leaves the
    // ESCs five seconds to report before the first warning.
    if (takeoff_check_warning_ms == 0) {
        takeoff_check_warning_ms = now_ms;
    } else if (now_ms - takeoff_check_warning_ms > TAKEOFF_RPM_WARNING_MS) {
        static const char *const prefix = "Takeoff blocked:";
        if (telemetry) {
            _gcs.send_text(MAV_SEVERITY_CRITICAL, "%s ESC RPM out of range", prefix);
        } else {
            _gcs.send_text(MAV_SEVERITY_CRITICAL, "%s waiting for ESC RPM", prefix);
        }
        takeoff_check_warning_ms = now_ms;
    }
}
