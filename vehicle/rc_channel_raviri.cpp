/*
 * Turns switch positions on the RC channels into changes of the vehicle's state. At start-up
 * init_aux_function decides whether a switch's position is acted on or has to wait for a movement.
 * After that do_aux_function tries the numbers without action, then the mode functions, then the
 * vehicle's own functions, and hands what is left to the library. The flight-mode switch has its
 * own path in mode_switch_changed, which also sets simple mode unless an auxiliary switch is
 * assigned to it. The RC_Channels_Raviri methods supply the library with the vehicle's failsafe
 * state and channel choices.
 */
#include "vehicle/rc_channel_raviri.h"

#include "core/math/math_util.h"
#include "vehicle/raviri.h"

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo RC_Channels_Raviri::var_info[] = {
    RC_CHANNELS_VAR_INFO_ROWS(RC_Channels_Raviri, obj_channels, RC_Channel_Raviri),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

namespace {

using Func = RC_Channel_Raviri::Func;

// PILOT_THR_BHV: the throttle gives feedback from mid-stick (no low-throttle arming check).
constexpr int16_t THR_BEHAVE_FEEDBACK_FROM_MID_STICK = 1;

// Mission commands the waypoint switch adds.
constexpr uint16_t MAV_CMD_NAV_WAYPOINT = 16;
constexpr uint16_t MAV_CMD_NAV_LAND = 21;
constexpr uint16_t MAV_CMD_NAV_TAKEOFF = 22;
// A takeoff the waypoint switch adds climbs at least this far (cm).
constexpr int32_t SAVE_WP_MIN_TAKEOFF_CM = 100;

// The functions whose switch position is acted on at start-up.
bool runs_at_startup(Func function)
{
    // These functions mostly hold a setting that follows the switch, so running them at start-up
    // makes the vehicle agree with the switch before anyone moves it.
    switch (function) {
    case Func::SIMPLE_MODE:
    case Func::RANGEFINDER:
    case Func::SUPERSIMPLE_MODE:
    case Func::ACRO_TRAINER:
    case Func::PARACHUTE_ENABLE:
    case Func::PARACHUTE_3POS:
    case Func::ATTCON_FEEDFWD:
    case Func::ATTCON_ACCEL_LIM:
    case Func::MOTOR_INTERLOCK:
    case Func::PRECISION_LOITER:
    case Func::SURFACE_TRACKING:
    case Func::STANDBY:
    case Func::AIRMODE:
    case Func::FORCEFLYING:
    case Func::WEATHER_VANE_ENABLE:
        return true;
    default:
        return false;
    }
}

// The vehicle's functions that wait for the switch to move.
bool waits_at_startup(uint16_t option)
{
    // Mode changes and one-time actions belong here, so a switch left high at power-up does not
    // change the mode (4), add a waypoint (7) or arm (154). Each function that mode_of maps to a
    // mode has its number in this list; a new one needs adding here too.
    switch (option) {
    case 2: case 4: case 5: case 7: case 12: case 16: case 17: case 18: case 22: case 33: case 37: case 42:
    case 45: case 47: case 48: case 49: case 52: case 55: case 56: case 57: case 60: case 61: case 68:
    case 69: case 70: case 71: case 72: case 73: case 83: case 99: case 151: case 152: case 154: case 161:
        return true;
    default:
        return false;
    }
}

// The vehicle's numbers that do nothing: their functions are not carried on this vehicle.
bool no_action(uint16_t option)
{
    // do_aux_function reports these as handled, which keeps them from reaching the library's own
    // handling. 43 and 44 are still run at start-up, to no effect, and the others are also in
    // waits_at_startup.
    switch (option) {
    case 43: case 44: case 45: case 60: case 61: case 83: case 151: case 161:
        return true;
    default:
        return false;
    }
}

// The mode a mode-changing function selects, or -1.
int16_t mode_of(Func function)
{
    // The result is wider than the uint8_t mode number so that -1 stays distinct; the caller tests
    // for it before narrowing.
    switch (function) {
    case Func::RTL: return int16_t(Mode::Number::RTL);
    case Func::AUTO: return int16_t(Mode::Number::AUTO);
    case Func::AUTOTUNE: return int16_t(Mode::Number::AUTOTUNE);
    case Func::LAND: return int16_t(Mode::Number::LAND);
    case Func::BRAKE: return int16_t(Mode::Number::BRAKE);
    case Func::THROW: return int16_t(Mode::Number::THROW);
    case Func::SMART_RTL: return int16_t(Mode::Number::SMARTRTL);
    case Func::ACRO: return int16_t(Mode::Number::ACRO);
    case Func::GUIDED: return int16_t(Mode::Number::GUIDED);
    case Func::LOITER: return int16_t(Mode::Number::LOITER);
    case Func::FOLLOW: return int16_t(Mode::Number::FOLLOW);
    case Func::STABILIZE: return int16_t(Mode::Number::STABILIZE);
    case Func::POSHOLD: return int16_t(Mode::Number::POSHOLD);
    case Func::ALTHOLD: return int16_t(Mode::Number::ALT_HOLD);
    case Func::FLOWHOLD: return int16_t(Mode::Number::FLOWHOLD);
    case Func::CIRCLE: return int16_t(Mode::Number::CIRCLE);
    case Func::DRIFT: return int16_t(Mode::Number::DRIFT);
    case Func::AUTO_RTL: return int16_t(Mode::Number::AUTO_RTL);
    default: return -1;
    }
}

}  // namespace

// --- The channels ---------------------------------------------------------------------

bool RC_Channels_Raviri::in_rc_failsafe() const
{
    return raviri.failsafe.radio;
}

bool RC_Channels_Raviri::has_valid_input() const
{
    // Stricter than in_rc_failsafe: a counter above zero makes the input invalid even while the
    // radio failsafe is not yet set.
    return !in_rc_failsafe() && raviri.failsafe_radio_counter == 0;
}

RC_Channel *RC_Channels_Raviri::get_arming_channel() const
{
    return raviri.channel_yaw;
}

bool RC_Channels_Raviri::arming_check_throttle() const
{
    // Only this one bit is tested, so other bits of the parameter have no effect here. A value of
    // 5 (binary 101) skips the low-throttle check, while 4 (binary 100) leaves the answer to the
    // library.
    if ((raviri.g.throttle_behavior.get() & THR_BEHAVE_FEEDBACK_FROM_MID_STICK) != 0) {
        return false;
    }
    return RC_Channels::arming_check_throttle();
}

int8_t RC_Channels_Raviri::flight_mode_channel_number() const
{
    return raviri.g.flight_mode_chan.get();
}

// --- The flight-mode switch ---------------------------------------------------------------

void RC_Channel_Raviri::mode_switch_changed(int8_t position)
{
    // Positions count from zero, so position 0 stands for the first mode parameter; anything
    // outside the range leaves mode and simple mode alone.
    if (position < 0 || position >= Raviri::NUM_FLIGHT_MODES) {
        return;
    }
    // The mode parameters are read as an array starting at flight_mode1, so they must stay
    // adjacent, in order and of the same type in g. Position 2 reads the third one.
    const NV_Int8 *modes = &raviri.g.flight_mode1;
    // A refused mode also leaves simple mode unchanged, so the simple setting of a mode that was
    // not entered is not applied.
    if (!raviri.set_mode(Mode::Number(modes[position].get()), ModeReason::RC_SWITCH)) {
        return;
    }
    RC_Channels &channels = rc();
    // An auxiliary switch assigned to simple or super simple mode takes precedence over the
    // per-position bits below.
    if (channels.find_channel_for_option(AUX_FUNC(AUX_SIMPLE_MODE)) != nullptr ||
        channels.find_channel_for_option(AUX_FUNC(AUX_SUPERSIMPLE_MODE)) != nullptr) {
        return;
    }
    // Each position owns one bit in both masks: position 2 gives 1 << 2 = 4. When both masks have
    // the bit set, super simple wins because it is tested first.
    const uint8_t bit = uint8_t(1U << position);
    if (raviri.g.super_simple & bit) {
        raviri.set_simple_mode(2);
    } else {
        raviri.set_simple_mode((raviri.g.simple_modes & bit) ? 1 : 0);
    }
}

// --- The switch functions -------------------------------------------------------------

void RC_Channel_Raviri::init_aux_function(AUX_FUNC ch_option, AuxSwitchPos position)
{
    const uint16_t option = uint16_t(ch_option);
    // The waiting list comes first, so a number in it is never passed on to the library's start-up
    // handling.
    if (waits_at_startup(option)) {
        return;
    }
    // 43 and 44 end in no_action. 109 is not one of the vehicle's functions, so do_aux_function
    // passes it to the library.
    if (runs_at_startup(Func(option)) || option == 43 || option == 44 || option == 109) {
        run_aux_function(ch_option, position, AuxFuncTriggerSource::INIT);
        return;
    }
    RC_Channel::init_aux_function(ch_option, position);
}

void RC_Channel_Raviri::do_aux_function_change_mode(uint8_t mode, AuxSwitchPos position)
{
    // The result of set_mode is not checked. If the mode was refused, or something else has
    // changed it since, moving the switch away from high finds another mode active and leaves it
    // alone.
    if (position == AuxSwitchPos::HIGH) {
        raviri.set_mode(Mode::Number(mode), ModeReason::RC_SWITCH);
    } else if (raviri.flightmode->mode_number() == Mode::Number(mode)) {
        rc().reset_mode_switch();
    }
}

// True means that the number was recognised, not that the action succeeded: a refused mode change
// still returns true, and the library is then not asked.
bool RC_Channel_Raviri::do_aux_function(AUX_FUNC ch_option, AuxSwitchPos position)
{
    const uint16_t option = uint16_t(ch_option);
    if (no_action(option)) {
        return true;
    }
    const int16_t mode = mode_of(Func(option));
    if (mode >= 0) {
        do_aux_function_change_mode(uint8_t(mode), position);
        return true;
    }
    if (do_vehicle_function(Func(option), position)) {
        return true;
    }
    return RC_Channel::do_aux_function(ch_option, position);
}

bool RC_Channel_Raviri::do_vehicle_function(Func function, AuxSwitchPos position)
{
    const bool high = position == AuxSwitchPos::HIGH;
    const bool middle = position == AuxSwitchPos::MIDDLE;
    const bool low = position == AuxSwitchPos::LOW;
    switch (function) {
    case Func::FLIP:
        // Moving the switch back does not leave FLIP, unlike the functions in mode_of, which is
        // why FLIP is handled here.
        if (high) {
            raviri.set_mode(Mode::Number::FLIP, ModeReason::RC_SWITCH);
        }
        return true;
    case Func::SIMPLE_MODE:
        // Middle counts as on, so a three-position switch gives simple mode in both upper
        // positions.
        raviri.set_simple_mode(low ? 0 : 1);
        return true;
    case Func::SUPERSIMPLE_MODE:
        // The position's number is used directly as the mode, so the AuxSwitchPos values have to
        // line up with set_simple_mode: 2 is super simple, 1 simple and 0 off.
        raviri.set_simple_mode(uint8_t(position));
        return true;
    case Func::SAVE_TRIM:
        if (high && raviri.flightmode->allows_save_trim() && raviri.channel_throttle->get_control_in() == 0) {
            raviri.save_trim();
        }
        return true;
    case Func::SAVE_WP:
        do_aux_function_save_wp(position);
        return true;
    case Func::RANGEFINDER:
        // The switch cannot make a missing sensor present. Moving it off high clears present,
        // which makes rangefinder_alt_ok false for its callers.
        raviri.rangefinder_state.present = high && raviri.rangefinder.has_orientation(ROTATION_PITCH_270);
        return true;
    case Func::ACRO_TRAINER:
        raviri.g.acro_trainer.set(int8_t(position));
        // The event number is the OFF event plus the position, so the trainer events must stay
        // consecutive and in the same order as the positions.
        raviri.logger.Write_Event(uint8_t(uint8_t(LogEvent::ACRO_TRAINER_OFF) + uint8_t(position)));
        return true;
    case Func::PARACHUTE_ENABLE:
        raviri.parachute.enabled(high);
        return true;
    case Func::PARACHUTE_3POS:
        // Middle only enables the parachute; high enables it first and then asks for the release.
        raviri.parachute.enabled(!low);
        if (high) {
            raviri.parachute_manual_release();
        }
        return true;
    case Func::PARACHUTE_RELEASE:
        if (high) {
            raviri.parachute_manual_release();
        }
        return true;
    case Func::ATTCON_FEEDFWD:
        raviri.attitude_control->bf_feedforward(high);
        return true;
    case Func::ATTCON_ACCEL_LIM:
        raviri.attitude_control->accel_limiting(high);
        return true;
    case Func::MOTOR_INTERLOCK:
        raviri.ap.interlock_switch_on = !low;
        return true;
    case Func::PRECISION_LOITER:
        // Middle keeps the last setting, so the switch can rest there without changing anything.
        if (!middle) {
            raviri.mode_loiter.set_precision_loiter_enabled(high);
        }
        return true;
    case Func::SURFACE_TRACKING:
        // set_surface may refuse a surface that has no rangefinder; the previous surface then
        // stays in use whatever the switch shows.
        raviri.surface_tracking.set_surface(low ? SurfaceTracking::Surface::GROUND
                                                : (middle ? SurfaceTracking::Surface::NONE
                                                          : SurfaceTracking::Surface::CEILING));
        return true;
    case Func::STANDBY:
        raviri.standby_active = high;
        raviri.logger.Write_Event(uint8_t(high ? LogEvent::STANDBY_ENABLE : LogEvent::STANDBY_DISABLE));
        raviri._gcs.send_text(MAV_SEVERITY_INFO, high ? "Stand By Enabled" : "Stand By Disabled");
        return true;
    case Func::AIRMODE:
        if (!middle) {
            raviri.air_mode = high ? AirMode::ENABLED : AirMode::DISABLED;
        }
        // The acro mode is told after air_mode has been updated, and also for the middle position,
        // which leaves air_mode as it was.
        raviri.mode_acro.air_mode_aux_changed();
        return true;
    case Func::SIMPLE_HEADING_RESET:
        if (high) {
            raviri.init_simple_bearing();
            raviri._gcs.send_text(MAV_SEVERITY_INFO, "Simple heading reset");
        }
        return true;
    case Func::ARMDISARM_AIRMODE:
        do_aux_function_armdisarm(position);
        // Tested after the call, so an arming attempt that was refused does not set the flag.
        if (raviri.motors->armed()) {
            raviri.ap.armed_by_airmode_switch = true;
        }
        return true;
    case Func::FORCEFLYING:
        if (!middle) {
            raviri.force_flying = high;
        }
        return true;
    case Func::WEATHER_VANE_ENABLE:
        if (!middle) {
            raviri.g2.weathervane.allow_weathervaning(high);
        }
        return true;
    default:
        return false;
    }
}

void RC_Channel_Raviri::do_aux_function_save_wp(AuxSwitchPos position)
{
    NV_Mission &mission = raviri.mission;
    // Nothing is added in AUTO, the mode that flies this same mission, or while disarmed.
    if (position != AuxSwitchPos::HIGH || raviri.flightmode->mode_number() == Mode::Number::AUTO ||
        !raviri.motors->armed()) {
        return;
    }
    // Home takes the first place: a mission of home alone is empty.
    const bool empty = mission.num_commands() <= 1;
    // With zero throttle and no mission yet, there is no flight to record, so neither a takeoff
    // nor a landing is added.
    if (empty && raviri.ap.throttle_zero) {
        return;
    }
    NV_Mission::Mission_Command cmd{};
    if (empty) {
        cmd.id = MAV_CMD_NAV_TAKEOFF;
        // Latitude and longitude stay zero because only the height is given. At 60 cm the takeoff
        // is raised to 100 cm, while at 850 cm it stays 850; INT32_MAX sets no real upper limit.
        cmd.set_location(Location(0, 0, constrain_value(raviri.current_loc.alt, SAVE_WP_MIN_TAKEOFF_CM, INT32_MAX),
                                  Location::AltFrame::ABOVE_HOME));
        if (mission.add_cmd(cmd)) {
            raviri.logger.Write_Event(uint8_t(LogEvent::SAVEWP_ADD_WP));
        }
    }
    // The command is cleared so that nothing from the takeoff carries over into the second entry.
    cmd = NV_Mission::Mission_Command{};
    // The throttle picks the command: at 0 a landing is stored, from 1 upwards a waypoint. The
    // first save in flight with raised throttle therefore adds two commands, a takeoff and a
    // waypoint.
    cmd.id = raviri.channel_throttle->get_control_in() < 1 ? MAV_CMD_NAV_LAND : MAV_CMD_NAV_WAYPOINT;
    cmd.set_location(raviri.current_loc);
    if (mission.add_cmd(cmd)) {
        raviri.logger.Write_Event(uint8_t(LogEvent::SAVEWP_ADD_WP));
    }
}
