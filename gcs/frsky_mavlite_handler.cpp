/*
 * Carries out the requests that arrive as MAVlite messages: it reads and writes parameters and
 * runs a small set of commands. process_message picks the handler by message id and ignores other
 * ids. Parameter requests are answered with the parameter's value, and commands with an ack that
 * repeats the command number. Both kinds of answer are built as messages and handed to the Sender
 * given at construction.
 */
#include "gcs/frsky_mavlite_handler.h"

#include <math.h>

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/util.h"
#include "control/fence/fence.h"
#include "core/param/param.h"
#include "gcs/gcs.h"
#include "sensors/airspeed/airspeed.h"
#include "sensors/baro/baro.h"

namespace {

constexpr uint16_t CMD_DO_SET_MODE = 176;
constexpr uint16_t CMD_DO_FENCE_ENABLE = 207;
constexpr uint16_t CMD_PREFLIGHT_CALIBRATION = 241;
constexpr uint16_t CMD_PREFLIGHT_REBOOT_SHUTDOWN = 246;
constexpr uint8_t MAX_COMMAND_PARAMS = 7;
void warn(const char *fmt, const char *name)
{
    if (GCS *front = GCS::get_singleton()) {
        front->send_text(MAV_SEVERITY_WARNING, fmt, name);
    }
}

void info(const char *text)
{
    if (GCS *front = GCS::get_singleton()) {
        front->send_text(MAV_SEVERITY_INFO, "%s", text);
    }
}

}  // namespace

void NV_Frsky_MAVliteMsgHandler::process_message(const NV_Frsky_MAVlite_Message &msg)
{
    switch (msg.msgid) {
    case MSG_PARAM_REQUEST_READ:
        handle_param_request_read(msg);
        break;
    case MSG_PARAM_SET:
        handle_param_set(msg);
        break;
    case MSG_COMMAND_LONG:
        handle_command_long(msg);
        break;
    default:
        break;
    }
}

void NV_Frsky_MAVliteMsgHandler::handle_param_request_read(const NV_Frsky_MAVlite_Message &msg)
{
    char name[NV_Frsky_MAVlite_Message::MAX_STRING + 1];
    if (msg.get_string(name, 0)) {
        send_param_value(name);
    }
}

// Looks the parameter up by name and answers with its value as a float in bytes 0-3 and the name
// from byte 4 on. It serves both as the reply to a read and as the confirmation of a write.
void NV_Frsky_MAVliteMsgHandler::send_param_value(const char *name)
{
    nv_var_type type;
    NV_Param *vp = NV_Param::find(name, &type);
    if (vp == nullptr) {
        warn("Param read failed (%s)", name);
        return;
    }
    NV_Frsky_MAVlite_Message answer;
    answer.msgid = MSG_PARAM_VALUE;
    answer.set_float(vp->cast_to_float(type), 0);
    answer.set_string(name, 4);
    _sender.send_message(answer);
}

void NV_Frsky_MAVliteMsgHandler::handle_param_set(const NV_Frsky_MAVlite_Message &msg)
{
    float value;
    char name[NV_Frsky_MAVlite_Message::MAX_STRING + 1];
    if (!msg.get_float(value, 0) || !msg.get_string(name, 4)) {
        return;
    }
    nv_var_type type;
    uint16_t flags = 0;
    NV_Param *vp = NV_Param::find(name, &type, &flags);
    // NaN and infinity are refused here, before anything is stored.
    if (vp == nullptr || !isfinite(value)) {
        return;
    }
    const bool internal = (flags & NV_Param::FLAG_INTERNAL_USE_ONLY) != 0;
    // An internal parameter is refused only while internal ones are not writable; a read-only
    // parameter is refused in either case.
    const bool denied = (internal && !GCS_MAVLINK::internal_params_writable()) || vp->is_read_only();
    if (denied) {
        warn("Param write denied (%s)", name);
        return;
    }
    vp->set_float(value, type);
    vp->save(false);
    // Looks the parameter up again instead of echoing the request, so the transmitter sees the
    // value now held.
    send_param_value(name);
}

void NV_Frsky_MAVliteMsgHandler::handle_command_long(const NV_Frsky_MAVlite_Message &msg)
{
    uint16_t command;
    uint8_t count_byte;
    if (!msg.get_uint16(command, 0) || !msg.get_uint8(count_byte, 2)) {
        return;
    }
    // The low four bits of the third byte hold the parameter count; the high four are ignored.
    const uint8_t count = count_byte & 0x0F;
    // Two bytes of command, one of count, then four for each float: three parameters need len 15,
    // and the maximum of seven needs 31, exactly a full payload.
    if (count > MAX_COMMAND_PARAMS || msg.len < 3 + 4 * count) {
        return;
    }
    // Parameters not sent stay 0, and the exact comparisons below count on that.
    float params[MAX_COMMAND_PARAMS] = {};
    for (uint8_t i = 0; i < count; i++) {
        if (!msg.get_float(params[i], uint8_t(3 + 4 * i))) {
            return;
        }
    }
    const bool armed = hal.util->get_soft_armed();
    // Stands for command numbers that no case below handles.
    uint8_t result = MAV_RESULT_UNSUPPORTED;
    switch (command) {
    case CMD_DO_SET_MODE: {
        GCS *front = GCS::get_singleton();
        const bool changed = front != nullptr && front->set_mode(uint8_t(params[0]), MODE_REASON_FRSKY_COMMAND);
        result = changed ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
        break;
    }
    case CMD_DO_FENCE_ENABLE: {
        SK_Fence *fence = NV::fence();
        const uint16_t action = uint16_t(params[0]);
        if (fence == nullptr) {
            // A system without a fence reports the command as unsupported, which tells it apart
            // from a bad action value, reported as failed.
            result = MAV_RESULT_UNSUPPORTED;
        } else if (action <= 1) {
            fence->enable(action == 1);
            result = MAV_RESULT_ACCEPTED;
        } else {
            result = MAV_RESULT_FAILED;
        }
        break;
    }
    case CMD_PREFLIGHT_CALIBRATION:
        // Only the combination 0, 0, 1 is accepted, the barometer calibration; a request for
        // another calibration fails as a whole.
        if (params[0] != 0.0f || params[1] != 0.0f || params[2] != 1.0f) {
            result = MAV_RESULT_FAILED;
        } else if (armed) {
            // Tested after the parameters, so a malformed request reports failure even while
            // armed.
            result = MAV_RESULT_DENIED;
        } else {
            info("Updating barometer calibration");
            if (NV_Baro *baro = NV::baro()) {
                baro->update_calibration();
            }
            info("Barometer calibration complete");
            NV_Airspeed *airspeed = NV::airspeed();
            // The airspeed sensor is calibrated along with the barometer when there is one and it
            // is enabled.
            if (airspeed != nullptr && airspeed->enabled()) {
                airspeed->calibrate(false);
            }
            result = MAV_RESULT_ACCEPTED;
        }
        break;
    case CMD_PREFLIGHT_REBOOT_SHUTDOWN:
        if (params[0] == 1.0f && params[1] == 0.0f && !armed) {
            // Queued before the reboot call, because no code after a successful reboot would run.
            send_command_ack(command, MAV_RESULT_ACCEPTED);
            hal.scheduler->reboot(false);
        }
        // Reached when the parameters do not match, when armed, or when the reboot call returns.
        result = MAV_RESULT_FAILED;
        break;
    default:
        break;
    }
    send_command_ack(command, result);
}

// Puts the command number, low byte first, in bytes 0-1 and the result in byte 2.
void NV_Frsky_MAVliteMsgHandler::send_command_ack(uint16_t command, uint8_t result)
{
    NV_Frsky_MAVlite_Message ack;
    ack.msgid = MSG_COMMAND_ACK;
    ack.set_uint16(command, 0);
    ack.set_uint8(result, 2);
    _sender.send_message(ack);
}
