// The library's auxiliary functions: what each does for each switch position, and what
// happens to it at start-up.
#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "core/logger/logger.h"
#include "io/notify/notify.h"
#include "io/rc_channel/rc_channel.h"
#include "io/rc_channel/rc_channels.h"

namespace {

using AUX_FUNC = RC_Channel::AUX_FUNC;
using AuxSwitchPos = RC_Channel::AuxSwitchPos;

// Numbers of functions that no library function performs (161 is the vehicle's own).
// Accepted ones succeed without action; the others end in the invalid-option message
// whenever they run. Some of them run at start-up like the library's own.
struct OtherFunctions {
    // Both ends belong to the range, and a single number has first equal to last.
    uint16_t first;
    uint16_t last;
    // Decides between RUN and NONE in startup_action().
    bool run_at_startup;
    // Makes do_aux_function() return true without doing anything. Without it the number gets the
    // message and a false result.
    bool accepted;
};
// The ranges do not overlap, so their order has no effect. For example, 215 lies in 212 to 218:
// nothing happens at start-up, and a later switch move succeeds without action. 15 runs at
// start-up and so already produces the message then.
constexpr OtherFunctions OTHER_FUNCTIONS[] = {
    {15, 15, true, false},    {38, 38, true, true},     {78, 79, true, true},     {85, 85, false, false},
    {111, 111, false, true},  {112, 112, true, true},   {156, 156, false, false}, {161, 161, false, false},
    {162, 162, true, true},   {175, 175, true, false},  {177, 177, false, false}, {212, 218, false, true},
    {300, 307, false, true},
};

// A null result means that the number is not in the table. startup_action() turns that into
// UNKNOWN, and do_aux_function() rejects the number.
const OtherFunctions *other_function(AUX_FUNC ch_option)
{
    const uint16_t n = uint16_t(ch_option);
    for (const OtherFunctions &f : OTHER_FUNCTIONS) {
        if (n >= f.first && n <= f.last) {
            return &f;
        }
    }
    return nullptr;
}

// The compass calibration a switch starts: retry on, saved when done, after 5 s, no reboot.
constexpr float MAG_CAL_DELAY_S = 5.0f;
// The learning type of COMPASS_LEARN that a switch selects.
constexpr float COMPASS_LEARN_INFLIGHT = 3.0f;

// Low, middle, high as -1, 0, +1 (zoom and focus rates).
float rate_of(AuxSwitchPos position)
{
    // Relies on the enumerator values 0, 1 and 2 of AuxSwitchPos; renumbering them would change
    // the rates.
    return float(int(position) - 1);
}

// Relays 1 to 6 by function number.
uint8_t relay_index(AUX_FUNC ch_option)
{
    // The function numbers are scattered (28, 34 to 36, 66 and 67), so the index cannot be
    // computed from them. RELAY itself takes the default and gives index 0.
    switch (ch_option) {
    case AUX_FUNC::RELAY2:
        return 1;
    case AUX_FUNC::RELAY3:
        return 2;
    case AUX_FUNC::RELAY4:
        return 3;
    case AUX_FUNC::RELAY5:
        return 4;
    case AUX_FUNC::RELAY6:
        return 5;
    default:
        return 0;
    }
}

// The return value differs by function. The trigger, the mode toggle and tracking are true even
// without a camera, while the others pass on what the camera answered. That value ends up as the
// result in the AUXF record.
bool do_aux_function_camera(AUX_FUNC ch_option, AuxSwitchPos position)
{
    RC_Aux::Camera *camera = RC_Channels::aux_targets().camera();
    const bool high = position == AuxSwitchPos::HIGH;
    using Camera = RC_Aux::Camera;
    switch (ch_option) {
    case AUX_FUNC::CAMERA_TRIGGER:
        if (camera != nullptr && high) {
            camera->take_picture();
        }
        return true;
    case AUX_FUNC::CAMERA_MODE_TOGGLE:
        if (camera != nullptr && high) {
            camera->cam_mode_toggle();
        }
        return true;
    case AUX_FUNC::CAMERA_IMAGE_TRACKING:
        // Only high tracks; middle and low both end tracking.
        if (camera != nullptr) {
            if (high) {
                camera->set_tracking(Camera::TrackingType::POINT, Vector2f(0.5f, 0.5f), Vector2f(0.0f, 0.0f));
            } else {
                camera->set_tracking(Camera::TrackingType::NONE, Vector2f(0.0f, 0.0f), Vector2f(0.0f, 0.0f));
            }
        }
        return true;
    // These answer with the camera's result; without a camera nothing was done.
    case AUX_FUNC::CAMERA_RECORD_VIDEO:
        return camera != nullptr && camera->record_video(high);
    case AUX_FUNC::CAMERA_ZOOM:
        // The position sets a rate, not a zoom level: low gives -1, high gives +1, and middle
        // gives 0.
        return camera != nullptr && camera->set_zoom(Camera::ZoomType::RATE, rate_of(position));
    case AUX_FUNC::CAMERA_MANUAL_FOCUS:
        return camera != nullptr &&
               camera->set_focus(Camera::FocusType::RATE, rate_of(position)) == Camera::SetFocusResult::ACCEPTED;
    case AUX_FUNC::CAMERA_AUTO_FOCUS:
        // Middle and low never reach the camera and return false, so moving the switch back is
        // logged with result 0.
        return camera != nullptr && high &&
               camera->set_focus(Camera::FocusType::AUTO, 0.0f) == Camera::SetFocusResult::ACCEPTED;
    default:
        return false;
    }
}

// Low sets the emergency stop, middle releases it without arming, and high releases it and then
// arms. At start-up a channel without a valid pulse reads as low, so the stop is set.
void do_aux_function_arm_emergency_stop(AuxSwitchPos position)
{
    RC_AuxTargets &targets = RC_Channels::aux_targets();
    if (RC_Aux::Outputs *outputs = targets.outputs()) {
        // This comes before arming, so on a move straight from low to high the stop is already
        // released when arm() is called.
        outputs->set_emergency_stop(position == AuxSwitchPos::LOW);
    }
    if (position == AuxSwitchPos::HIGH) {
        if (RC_Aux::Arming *arming = targets.arming()) {
            arming->arm(RC_Aux::Arming::METHOD_AUXSWITCH, true);
        }
    }
}

void do_aux_function_mag_cal(AuxSwitchPos position)
{
    RC_Aux::Compass *compass = RC_Channels::aux_targets().compass();
    switch (position) {
    case AuxSwitchPos::LOW:
        if (compass != nullptr) {
            compass->cancel_calibration_all();
        }
        break;
    case AuxSwitchPos::MIDDLE:
        // Middle leaves a running calibration alone, so a switch can rest there without cancelling
        // it.
        break;
    case AuxSwitchPos::HIGH:
        // The refusal uses up the switch move. After disarming, the switch has to leave high and
        // come back, because the debounce only reports changes.
        if (hal.util->get_soft_armed()) {
            NV_HAL::gcs_send_text(NV_HAL::SEVERITY_NOTICE, "Disarm to allow compass calibration");
            break;
        }
        if (compass != nullptr) {
            compass->start_calibration_all(true, true, MAG_CAL_DELAY_S, false);
        }
        break;
    }
}

void do_aux_function_optflow_cal(AuxSwitchPos position)
{
    RC_Aux::OpticalFlow *flow = RC_Channels::aux_targets().optical_flow();
    // A missing sensor and a disabled one get the same message, whatever the switch position, even
    // when the switch is only asking to stop.
    if (flow == nullptr || !flow->enabled()) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_CRITICAL, "OptFlow Cal: failed sensor not enabled");
        return;
    }
    // Middle counts as off here: it stops the calibration just as low does.
    if (position == AuxSwitchPos::HIGH) {
        flow->start_calibration();
    } else {
        flow->stop_calibration();
    }
}

}  // namespace

// Sorts functions into those that follow their switch from boot and those left alone by the
// start-up call. The switch names each enumerator and has no default, so a compiler that checks
// enum switches can point out a newly added function that is not sorted yet.
RC_Channel::StartupAction RC_Channel::startup_action(AUX_FUNC ch_option)
{
    switch (ch_option) {
    case AUX_FUNC::FENCE:
    case AUX_FUNC::MISSION_RESET:
    case AUX_FUNC::MOTOR_ESTOP:
    case AUX_FUNC::AVOID_PROXIMITY:
    case AUX_FUNC::RC_OVERRIDE_ENABLE:
    case AUX_FUNC::GPS_DISABLE:
    case AUX_FUNC::GPS_DISABLE_YAW:
    case AUX_FUNC::DISABLE_AIRSPEED_USE:
    case AUX_FUNC::LOG_PAUSE:
    case AUX_FUNC::ARM_EMERGENCY_STOP:
    case AUX_FUNC::CAMERA_RECORD_VIDEO:
    case AUX_FUNC::CAMERA_ZOOM:
    case AUX_FUNC::CAMERA_MANUAL_FOCUS:
    case AUX_FUNC::CAMERA_AUTO_FOCUS:
        return StartupAction::RUN;
    case AUX_FUNC::DO_NOTHING:
    case AUX_FUNC::CAMERA_TRIGGER:
    case AUX_FUNC::RELAY:
    case AUX_FUNC::LANDING_GEAR:
    case AUX_FUNC::LOST_VEHICLE_SOUND:
    case AUX_FUNC::RELAY2:
    case AUX_FUNC::RELAY3:
    case AUX_FUNC::RELAY4:
    case AUX_FUNC::CLEAR_WP:
    case AUX_FUNC::COMPASS_LEARN:
    case AUX_FUNC::RELAY5:
    case AUX_FUNC::RELAY6:
    case AUX_FUNC::VISODOM_ALIGN:
    case AUX_FUNC::DISARM:
    case AUX_FUNC::EKF_SOURCE_SET:
    case AUX_FUNC::VTX_POWER:
    case AUX_FUNC::CAMERA_MODE_TOGGLE:
    case AUX_FUNC::EKF_LANE_SWITCH:
    case AUX_FUNC::EKF_YAW_RESET:
    case AUX_FUNC::ARMDISARM:
    case AUX_FUNC::OPTFLOW_CAL:
    case AUX_FUNC::MAG_CAL:
    case AUX_FUNC::BATTERY_MPPT_ENABLE:
    case AUX_FUNC::CAMERA_IMAGE_TRACKING:
        return StartupAction::NONE;
    }
    // Numbers without an enumerator, which a stored option can hold, match no case above and are
    // looked up here.
    const OtherFunctions *other = other_function(ch_option);
    if (other == nullptr) {
        return StartupAction::UNKNOWN;
    }
    return other->run_at_startup ? StartupAction::RUN : StartupAction::NONE;
}

// A vehicle that overrides this should pass on the numbers it does not handle, or the library's
// functions lose their start-up run. The position is used as given, without debouncing.
void RC_Channel::init_aux_function(AUX_FUNC ch_option, AuxSwitchPos position)
{
    switch (startup_action(ch_option)) {
    case StartupAction::RUN:
        run_aux_function(ch_option, position, AuxFuncTriggerSource::INIT);
        break;
    case StartupAction::NONE:
        break;
    case StartupAction::UNKNOWN:
        // Channels are stored from index 0 but named from 1, so index 6 appears as RC7_OPTION.
        // RC_Channels::init() assigns the indexes before this can run.
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_WARNING, "Failed to init: RC%u_OPTION: %u\n", unsigned(ch_in + 1),
                              unsigned(ch_option));
        break;
    }
}

bool RC_Channel::run_aux_function(AUX_FUNC ch_option, AuxSwitchPos position, AuxFuncTriggerSource source)
{
    // The call is virtual, so a vehicle's own functions are run and logged along the same path.
    const bool result = do_aux_function(ch_option, position);
    if (NV_Logger *logger = NV::logger()) {
        // The record is written for failed functions too, with result 0. The labels, units,
        // multipliers and format each describe five fields, and the arguments have to match the
        // format in order and width: Q takes the 64-bit time, H the function number and each B one
        // byte.
        logger->Write("AUXF", "TimeUS,function,pos,source,result", "s#---", "F----", "QHBBB", NV_HAL::micros64(),
                      unsigned(ch_option), unsigned(position), unsigned(source), unsigned(result));
    }
    return result;
}

void RC_Channel::do_aux_function_armdisarm(AuxSwitchPos position)
{
    RC_Aux::Arming *arming = RC_Channels::aux_targets().arming();
    if (arming == nullptr) {
        return;
    }
    // Middle changes nothing, so a 3-position switch can pass through it without arming or
    // disarming. The outcome of the attempt is not returned, and do_aux_function() reports true
    // either way.
    if (position == AuxSwitchPos::HIGH) {
        arming->arm(RC_Aux::Arming::METHOD_AUXSWITCH, true);
    } else if (position == AuxSwitchPos::LOW) {
        arming->disarm(RC_Aux::Arming::METHOD_AUXSWITCH, true);
    }
}

// Apart from the camera functions, true only means that the number is known, not that the target
// exists or did anything. DO_NOTHING and VTX_POWER have no case, because read_aux() deals with
// both before it would get here.
bool RC_Channel::do_aux_function(AUX_FUNC ch_option, AuxSwitchPos position)
{
    RC_AuxTargets &targets = RC_Channels::aux_targets();
    const bool high = position == AuxSwitchPos::HIGH;
    const bool low = position == AuxSwitchPos::LOW;
    const bool middle = position == AuxSwitchPos::MIDDLE;

    switch (ch_option) {
    case AUX_FUNC::CAMERA_TRIGGER:
    case AUX_FUNC::CAMERA_MODE_TOGGLE:
    case AUX_FUNC::CAMERA_RECORD_VIDEO:
    case AUX_FUNC::CAMERA_ZOOM:
    case AUX_FUNC::CAMERA_MANUAL_FOCUS:
    case AUX_FUNC::CAMERA_AUTO_FOCUS:
    case AUX_FUNC::CAMERA_IMAGE_TRACKING:
        return do_aux_function_camera(ch_option, position);

    case AUX_FUNC::FENCE:
        if (RC_Aux::Fence *fence = targets.fence()) {
            // Middle switches the fence off, like low.
            fence->enable(high);
        }
        break;

    case AUX_FUNC::MISSION_RESET:
        // Acts only on the move to high. Since this function also runs at start-up, a switch left
        // high at boot resets the mission then.
        if (RC_Aux::Mission *mission = targets.mission(); mission != nullptr && high) {
            mission->reset();
        }
        break;

    case AUX_FUNC::CLEAR_WP:
        if (RC_Aux::Mission *mission = targets.mission(); mission != nullptr && high) {
            mission->clear();
        }
        break;

    case AUX_FUNC::RELAY:
    case AUX_FUNC::RELAY2:
    case AUX_FUNC::RELAY3:
    case AUX_FUNC::RELAY4:
    case AUX_FUNC::RELAY5:
    case AUX_FUNC::RELAY6:
        if (RC_Aux::Relays *relays = targets.relays()) {
            // Middle switches the relay off, like low.
            relays->do_set_relay(relay_index(ch_option), high ? 1 : 0);
        }
        break;

    case AUX_FUNC::LANDING_GEAR:
        // Middle gives no command, so the gear keeps the last one; low deploys and high retracts.
        if (RC_Aux::LandingGear *gear = targets.landing_gear(); gear != nullptr && !middle) {
            gear->set_position(low ? RC_Aux::LandingGear::LandingGearCommand::Deploy
                                   : RC_Aux::LandingGear::LandingGearCommand::Retract);
        }
        break;

    case AUX_FUNC::LOST_VEHICLE_SOUND:
        // Middle leaves the alarm as it was, while low clears it.
        if (!middle) {
            NV_Notify::flags.lost_vehicle_alarm = high;
        }
        break;

    case AUX_FUNC::MOTOR_ESTOP:
        if (RC_Aux::Outputs *outputs = targets.outputs(); outputs != nullptr && !middle) {
            // High stops the motors here, the opposite of ARM_EMERGENCY_STOP, where low does.
            outputs->set_emergency_stop(high);
        }
        break;

    case AUX_FUNC::ARM_EMERGENCY_STOP:
        do_aux_function_arm_emergency_stop(position);
        break;

    case AUX_FUNC::AVOID_PROXIMITY:
        if (RC_Aux::Avoidance *avoidance = targets.avoidance(); avoidance != nullptr && !middle) {
            avoidance->set_proximity_avoidance(high);
        }
        break;

    case AUX_FUNC::RC_OVERRIDE_ENABLE:
        // Middle keeps the current setting.
        if (high) {
            rc().set_gcs_overrides_enabled(true);
        } else if (low) {
            rc().set_gcs_overrides_enabled(false);
            // Blocking new overrides does not end those already stored, because has_override()
            // does not look at the setting. Clearing them returns the channels to the receiver at
            // the next update instead of after the timeout.
            RC_Channels::clear_overrides();
        }
        break;

    case AUX_FUNC::COMPASS_LEARN:
        if (high) {
            // In memory only: learning ends by itself and must not start again at boot.
            nv_var_type type;
            // The type filled in by the lookup tells set_float() how the value is stored. If the
            // parameter is not found, the switch has no effect.
            if (NV_Param *learn = NV_Param::find("COMPASS_LEARN", &type)) {
                learn->set_float(COMPASS_LEARN_INFLIGHT, type);
            }
        }
        break;

    case AUX_FUNC::GPS_DISABLE:
        if (RC_Aux::Gps *gps = targets.gps()) {
            // Middle lifts the block, like low.
            gps->force_disable(high);
        }
        break;

    case AUX_FUNC::GPS_DISABLE_YAW:
        if (RC_Aux::Gps *gps = targets.gps()) {
            gps->force_disable_yaw(high);
        }
        break;

    case AUX_FUNC::DISABLE_AIRSPEED_USE:
        if (RC_Aux::Airspeed *airspeed = targets.airspeed(); airspeed != nullptr && !middle) {
            // High stops the use of airspeed and low allows it again; middle leaves the setting
            // alone.
            airspeed->force_disable_use(high);
        }
        break;

    case AUX_FUNC::VISODOM_ALIGN:
        if (RC_Aux::VisualOdom *visodom = targets.visual_odom(); visodom != nullptr && high) {
            visodom->request_align_yaw_to_ahrs();
        }
        break;

    case AUX_FUNC::DISARM:
        if (RC_Aux::Arming *arming = targets.arming(); arming != nullptr && high) {
            // This switch can only disarm. Moving it back to low does not arm, unlike ARMDISARM.
            arming->disarm(RC_Aux::Arming::METHOD_AUXSWITCH, true);
        }
        break;

    case AUX_FUNC::ARMDISARM:
        do_aux_function_armdisarm(position);
        break;

    case AUX_FUNC::EKF_SOURCE_SET:
        if (RC_Aux::Estimator *estimator = targets.estimator()) {
            // The enumerator value is the set number, so low, middle and high select 0, 1 and 2.
            estimator->set_posvelyaw_source_set(uint8_t(position));
        }
        break;

    case AUX_FUNC::EKF_LANE_SWITCH:
        if (RC_Aux::Estimator *estimator = targets.estimator()) {
            // The position is not tested, so a move of the switch to any position asks for the
            // check.
            estimator->check_lane_switch();
        }
        break;

    case AUX_FUNC::EKF_YAW_RESET:
        if (RC_Aux::Estimator *estimator = targets.estimator()) {
            // As with the lane switch, each debounced move makes the request, not only the move to
            // high.
            estimator->request_yaw_reset();
        }
        break;

    case AUX_FUNC::OPTFLOW_CAL:
        do_aux_function_optflow_cal(position);
        break;

    case AUX_FUNC::LOG_PAUSE:
        if (NV_Logger *logger = NV::logger(); logger != nullptr && !middle) {
            // High pauses logging, low resumes it, and middle keeps the present state.
            logger->log_pause(high);
        }
        break;

    case AUX_FUNC::MAG_CAL:
        do_aux_function_mag_cal(position);
        break;

    case AUX_FUNC::BATTERY_MPPT_ENABLE:
        if (RC_Aux::Batteries *batteries = targets.batteries(); batteries != nullptr && !middle) {
            // High powers the units on and low powers them off, all together; middle sends
            // nothing.
            batteries->MPPT_set_powered_state_to_all(high);
        }
        break;

    default: {
        const OtherFunctions *other = other_function(ch_option);
        // Accepted numbers leave the switch and return true below. Those in the table but not
        // accepted, and unknown ones, share the message and the false result.
        if (other != nullptr && other->accepted) {
            break;
        }
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "Invalid channel option (%u)", unsigned(ch_option));
        return false;
    }
    }
    return true;
}
