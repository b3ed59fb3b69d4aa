// The do commands the mission carries out itself: servos and relays, cameras, the
// parachute, the resume distance and auxiliary functions.
#include "board/hal/gcs_text.h"
#include "control/mission/mission.h"
#include "control/parachute/parachute.h"
#include "io/camera/camera.h"
#include "io/rc_channel/rc_channels.h"
#include "io/relay/servo_relay_events.h"

namespace {

using Cmd = NV_Mission::Mission_Command;

// Ids named here are not all run here: CMD_JUMP_TAG has no case in start_builtin_command, so its
// start goes to the vehicle, while verify_command reports it done at once.
enum : uint16_t {
    CMD_DO_SET_RELAY = 181,
    CMD_DO_REPEAT_RELAY = 182,
    CMD_DO_SET_SERVO = 183,
    CMD_DO_REPEAT_SERVO = 184,
    CMD_DO_DIGICAM_CONFIGURE = 202,
    CMD_DO_DIGICAM_CONTROL = 203,
    CMD_DO_SET_CAM_TRIGG_DIST = 206,
    CMD_DO_PARACHUTE = 208,
    CMD_DO_SET_RESUME_REPEAT_DIST = 215,
    CMD_DO_SPRAYER = 216,
    CMD_DO_SEND_SCRIPT_MESSAGE = 217,
    CMD_DO_AUX_FUNCTION = 218,
    CMD_SET_CAMERA_ZOOM = 531,
    CMD_SET_CAMERA_FOCUS = 532,
    CMD_SET_CAMERA_SOURCE = 534,
    CMD_JUMP_TAG = 600,
    CMD_DO_GIMBAL_MANAGER_PITCHYAW = 1000,
    CMD_IMAGE_START_CAPTURE = 2000,
    CMD_IMAGE_STOP_CAPTURE = 2001,
    CMD_VIDEO_START_CAPTURE = 2500,
    CMD_VIDEO_STOP_CAPTURE = 2501,
};

// DO_PARACHUTE's p1.
enum : uint16_t { PARACHUTE_DISABLE = 0, PARACHUTE_ENABLE = 1, PARACHUTE_RELEASE = 2 };

// Aux function channel: any channel runs any function.
constexpr uint8_t AUX_FUNCTION_CHANNEL = 0;

// The command's fields as the item protocol gives them back.
mavlink_mission_item_int_t fields(const Cmd &cmd)
{
    // Zeroed first, so a field the conversion leaves alone reads as 0 to the callers.
    mavlink_mission_item_int_t item{};
    NV_Mission::mission_cmd_to_mavlink_int(cmd, item);
    return item;
}

// Zero, negative and NaN inputs all fail the comparison and give 0. Fractions of a millisecond are
// cut, so 1.5 s gives 1500.
uint32_t seconds_to_ms(float s) { return s > 0 ? uint32_t(s * 1000.0f) : 0; }

// Takes the four servo and relay ids that start_builtin_command groups together. The result is the
// event object's own answer, or false when there is no such object.
bool servo_relay(const Cmd &cmd)
{
    NV_ServoRelayEvents *events = NV::servorelayevents();
    if (events == nullptr) {
        return false;
    }
    const mavlink_mission_item_int_t f = fields(cmd);
    switch (cmd.id) {
    case CMD_DO_SET_RELAY:
        return events->do_set_relay(uint8_t(f.param1), uint8_t(f.param2));
    case CMD_DO_REPEAT_RELAY:
        return events->do_repeat_relay(uint8_t(f.param1), int16_t(f.param2), seconds_to_ms(f.param3));
    case CMD_DO_SET_SERVO:
        return events->do_set_servo(uint8_t(f.param1), uint16_t(f.param2));
    // Stands for CMD_DO_REPEAT_SERVO, the one id left of the four routed here. A new id sent to
    // this function without its own case would run as a servo repeat.
    default:
        return events->do_repeat_servo(uint8_t(f.param1), uint16_t(f.param2), int16_t(f.param3),
                                       uint16_t(seconds_to_ms(f.param4)));
    }
}

// The camera library takes the command as the link would send it.
bool camera(const Cmd &cmd)
{
    NV_Camera *cam = NV::camera();
    if (cam == nullptr) {
        return false;
    }
    const mavlink_mission_item_int_t f = fields(cmd);
    // Fields not copied below, such as the frame, stay 0. x and y are passed on as the integers
    // the item holds, with no scaling.
    mavlink_command_int_t packet{};
    packet.param1 = f.param1;
    packet.param2 = f.param2;
    packet.param3 = f.param3;
    packet.param4 = f.param4;
    packet.x = f.x;
    packet.y = f.y;
    packet.z = f.z;
    packet.command = cmd.id;
    // Any result other than accepted, including one that says the work is still in progress,
    // counts as a failed start.
    return cam->handle_command(packet) == MAV_RESULT_ACCEPTED;
}

// Reads the action from the stored p1 directly, without going through fields(). A value outside
// the three actions changes nothing and returns false.
bool parachute(const Cmd &cmd)
{
    NV_Parachute *chute = NV::parachute();
    if (chute == nullptr) {
        return false;
    }
    switch (cmd.p1) {
    case PARACHUTE_DISABLE:
        chute->enabled(false);
        return true;
    case PARACHUTE_ENABLE:
        chute->enabled(true);
        return true;
    case PARACHUTE_RELEASE:
        chute->release();
        return true;
    default:
        return false;
    }
}

bool aux_function(const Cmd &cmd)
{
    const mavlink_mission_item_int_t f = fields(cmd);
    // A switch position above 2 is refused before it is cast to AuxSwitchPos, so the function is
    // not run at all.
    if (f.param2 > 2) {
        return false;
    }
    RC_Channels *channels = RC_Channels::get_singleton();
    RC_Channel *channel = channels != nullptr ? channels->channel(AUX_FUNCTION_CHANNEL) : nullptr;
    if (channel != nullptr) {
        channel->run_aux_function(RC_Channel::AUX_FUNC(uint16_t(f.param1)), RC_Channel::AuxSwitchPos(uint8_t(f.param2)),
                                  RC_Channel::AuxFuncTriggerSource::MISSION);
    }
    // True says only that the position passed the check above; the outcome of run_aux_function is
    // not passed on.
    return true;
}

}  // namespace

// The result of a do command the mission runs itself; `handled` false for the others,
// which go to the vehicle.
bool NV_Mission::start_builtin_command(const Mission_Command &cmd, bool &handled)
{
    // Set before the switch so each case can simply return its result; only the default clears it.
    // start_command reads the flag to decide whether the vehicle's start function is still to be
    // asked.
    handled = true;
    switch (cmd.id) {
    case CMD_DO_SET_RELAY:
    case CMD_DO_REPEAT_RELAY:
    case CMD_DO_SET_SERVO:
    case CMD_DO_REPEAT_SERVO:
        return servo_relay(cmd);
    case CMD_DO_DIGICAM_CONFIGURE:
    case CMD_DO_DIGICAM_CONTROL:
    case CMD_DO_SET_CAM_TRIGG_DIST:
    case CMD_SET_CAMERA_ZOOM:
    case CMD_SET_CAMERA_FOCUS:
    case CMD_IMAGE_START_CAPTURE:
    case CMD_IMAGE_STOP_CAPTURE:
    case CMD_VIDEO_START_CAPTURE:
    case CMD_VIDEO_STOP_CAPTURE:
        return camera(cmd);
    case CMD_DO_PARACHUTE:
        return parachute(cmd);
    case CMD_DO_SET_RESUME_REPEAT_DIST:
        // A distance above 0 makes advance_current_nav_cmd record waypoints and lets resume()
        // rewind. It does not outlast reset_wp_history, which puts it back to 0, so the command
        // has to run again after a reset or a set_current_cmd.
        _repeat_dist = cmd.p1;
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "Resume repeat dist set to %u m", unsigned(_repeat_dist));
        return true;
    // Refused, but still with `handled` true, so start_command returns the failure without
    // offering these commands to the vehicle.
    case CMD_SET_CAMERA_SOURCE:
    case CMD_DO_SPRAYER:
    case CMD_DO_SEND_SCRIPT_MESSAGE:
    case CMD_DO_GIMBAL_MANAGER_PITCHYAW:
        return false;
    case CMD_DO_AUX_FUNCTION:
        return aux_function(cmd);
    default:
        handled = false;
        return false;
    }
}

// Tells update() whether an active command is finished. The listed commands do their work when
// started, so they are done at the first check, even when their start was refused; a refusal
// therefore does not hold up the do commands behind it. Everything else is decided by the
// vehicle's verify function.
bool NV_Mission::verify_command(const Mission_Command &cmd)
{
    switch (cmd.id) {
    case CMD_DO_SET_RELAY:
    case CMD_DO_REPEAT_RELAY:
    case CMD_DO_SET_SERVO:
    case CMD_DO_REPEAT_SERVO:
    case CMD_DO_DIGICAM_CONFIGURE:
    case CMD_DO_DIGICAM_CONTROL:
    case CMD_DO_SET_CAM_TRIGG_DIST:
    case CMD_DO_PARACHUTE:
    case CMD_DO_SET_RESUME_REPEAT_DIST:
    case CMD_DO_SPRAYER:
    case CMD_DO_SEND_SCRIPT_MESSAGE:
    case CMD_DO_AUX_FUNCTION:
    case CMD_SET_CAMERA_ZOOM:
    case CMD_SET_CAMERA_FOCUS:
    case CMD_SET_CAMERA_SOURCE:
    case CMD_JUMP_TAG:
    case CMD_DO_GIMBAL_MANAGER_PITCHYAW:
    case CMD_IMAGE_START_CAPTURE:
    case CMD_IMAGE_STOP_CAPTURE:
    case CMD_VIDEO_START_CAPTURE:
    case CMD_VIDEO_STOP_CAPTURE:
        return true;
    default:
        // With no verify function installed the answer is false, so such a command stays active
        // until something else moves the mission on.
        return !_cmd_verify_fn.empty() && _cmd_verify_fn(cmd);
    }
}
