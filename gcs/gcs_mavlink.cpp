/*
 * Runs one MAVLink channel: it opens the port, turns received bytes into frames and answers them.
 * update_receive feeds the parser, packetReceived passes a whole frame through routing and the
 * sender check, and handle_message picks the handler. Both command messages end in
 * handle_command_int_packet, a COMMAND_LONG being converted first, and the result goes out as an
 * acknowledgement and into the log. init must have set the channel number and port before the rest
 * is used. The active, streaming and private masks and the routing are shared by the channels.
 */
#include "gcs/gcs_mavlink.h"

#include <math.h>
#include <string.h>

#include "board/hal/gpio.h"
#include "board/hal/hal.h"
#include "board/hal/rc_output.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "core/common/fwversion.h"
#include "core/internal_error/internal_error.h"
#include "core/logger/logger.h"
#include "gcs/float_to_integer.h"
#include "gcs/gcs.h"
#include "gcs/gcs_ftp_link.h"
#include "gcs/gcs_log_structure.h"
#include "io/notify/notify.h"

// These masks hold one bit per channel, 1U << chan cut to a byte, so they have room for channels 0
// to 7.
uint8_t GCS_MAVLINK::mavlink_active;
uint8_t GCS_MAVLINK::mavlink_private;
uint8_t GCS_MAVLINK::chan_is_streaming;
MAVLink_routing GCS_MAVLINK::routing;

namespace {

constexpr uint32_t INIT_BAUD = 115200;
// How long a channel stays with MAVLink after a valid frame, or with the other
// protocol after it accepted a byte.
constexpr uint32_t PROTOCOL_HOLD_MS = 4000;
constexpr uint8_t MAV_AUTOPILOT_FAMILY = 3;
constexpr uint8_t MAV_STATE_ACTIVE = 4;
constexpr uint8_t MAV_STATE_CRITICAL = 5;
constexpr uint8_t TIMESYNC_LEN = 16;
constexpr uint32_t MAVLINK_STATS_INTERVAL_MS = 1000;
// The link statistics are logged whenever the vehicle logs anything at all.
constexpr uint32_t LOG_ANY_CATEGORY = 0xFFFF;

constexpr uint16_t MAV_CMD_GET_MESSAGE_INTERVAL = 510;
constexpr uint16_t MAV_CMD_SET_MESSAGE_INTERVAL = 511;
constexpr uint16_t MAV_CMD_CAN_FORWARD = 32000;
constexpr uint16_t MAV_CMD_REQUEST_MESSAGE = 512;
constexpr uint16_t MAV_CMD_DO_SET_MODE = 176;
// SET_MODE's base mode: the custom mode is meant, or (alone) the safety flag.
constexpr uint8_t MAV_MODE_FLAG_CUSTOM_MODE_ENABLED = 1;
constexpr uint8_t MAV_MODE_FLAG_SAFETY_ARMED = 128;
// Why a mode changes when a ground station asks for it.
constexpr uint8_t MODE_REASON_GCS_REQUEST = 2;
constexpr uint8_t MAV_FRAME_GLOBAL = 0;
constexpr uint8_t MAV_FRAME_GLOBAL_RELATIVE_ALT = 3;

void set_persistent_msg_id(uint16_t id)
{
    // The hardware layer may not provide this object; the number is then simply not kept.
    if (hal.util != nullptr) {
        hal.util->persistent_data.last_msg_id = id;
    }
}

void set_persistent_cmd_id(uint16_t id)
{
    if (hal.util != nullptr) {
        hal.util->persistent_data.last_cmd_id = id;
    }
}

// A location field in degrees (scaled by 1e7) or a plain value, cut to an integer; NaN
// stands for "no value" and gives 0.
bool long_field_to_int(float field, float scale, int32_t &out)
{
    if (isnan(field)) {
        out = 0;
        return true;
    }
    // With scale 1e7, 47.5 degrees becomes 475000000; with scale 1, 12.7 becomes 12. The caller
    // must heed a false result, because NaN is the only unusable input that is turned into a
    // value.
    return float_to_integer(field * scale, out, Fraction::truncate);
}

// Keeps a command's number in the persistent data while it is handled and acknowledged,
// so that a crash report names it.
class CommandInProgress {
public:
    explicit CommandInProgress(uint16_t command) { set_persistent_cmd_id(command); }
    // The number is cleared when the handler's local object goes out of scope, after the
    // acknowledgement and the log entry, on whichever path the handler leaves.
    ~CommandInProgress() { set_persistent_cmd_id(0); }
    CommandInProgress(const CommandInProgress &) = delete;
    CommandInProgress &operator=(const CommandInProgress &) = delete;
};

}  // namespace

GCS_MAVLINK::GCS_MAVLINK(GCS_MAVLINK_Parameters &parameters, NV_HAL::UARTDriver &uart) :
    _port(&uart), streamRates(parameters)
{
    deferred_message[0] = {MSG_HEARTBEAT, 0, 0};
    deferred_message[1] = {MSG_NEXT_PARAM_VALUE, 0, 0};
    deferred_message[2] = {MSG_LAST, 0, 0};
}

bool GCS_MAVLINK::init(uint8_t instance)
{
    // Checked before the number is turned into a channel, since it later serves as a shift count
    // for the masks.
    if (instance >= MAVLINK_NUM_CHANNELS) {
        return false;
    }
    chan = mavlink_channel_t(instance);
    GCS_PortFinder *finder = gcs().port_finder();
    // A port is needed from here on: false means this channel has no MAVLink port, and nothing has
    // been sent or registered yet.
    if (finder == nullptr || !finder->find_mavlink_port(instance, port_state) || port_state.uart == nullptr) {
        return false;
    }
    _port = port_state.uart;
    if ((port_state.options & OPTION_PRIVATE) != 0) {
        set_channel_private(chan);
    }

    // Wake up a radio that waits for traffic before it talks.
    _port->begin(INIT_BAUD);
    const NV_HAL::UARTDriver::flow_control old_flow_control = _port->get_flow_control();
    // With flow control on, a radio that does not signal that it is ready could hold these
    // characters back. The old setting is put back after the last one has had a millisecond to
    // leave.
    _port->set_flow_control(NV_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
    for (uint8_t i = 0; i < 3; i++) {
        hal.scheduler->delay(1);
        _port->write('0');
        _port->write(' ');
    }
    hal.scheduler->delay(1);
    _port->set_flow_control(old_flow_control);
    // The wake-up went out at the fixed INIT_BAUD; only now does the port change to its configured
    // speed.
    _port->begin(port_state.baud);

    gcs_register_comm_port(chan, _port);
    // Signatures exist only in MAVLink 2, so a MAVLink 1 port loads no key. Its flag is not final:
    // packetReceived clears it when a MAVLink 2 frame arrives.
    if (runs_mavlink2()) {
        load_signing_key();
    } else {
        status.flags |= MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
    }
    return true;
}

void GCS_MAVLINK::set_channel_private(mavlink_channel_t c)
{
    mavlink_private |= uint8_t(1U << c);
}

uint8_t GCS_MAVLINK::mav_param_type(nv_var_type t)
{
    // The numbers are MAVLink's own parameter types: signed 8, 16 and 32 bit integers, and 9 for a
    // 32-bit float, which is also the answer for a type not listed.
    switch (t) {
    case nv_var_type::INT8:
        return 2;
    case nv_var_type::INT16:
        return 4;
    case nv_var_type::INT32:
        return 6;
    default:
        return 9;
    }
}

bool GCS_MAVLINK::signing_enabled() const
{
    // Having a signing state is not enough; the flag for outgoing frames must be set as well,
    // because frames carry a signature only then.
    return status.signing != nullptr && (status.signing->flags & MAVLINK_SIGNING_FLAG_SIGN_OUTGOING) != 0;
}

uint8_t GCS_MAVLINK::framing_overhead() const
{
    // A MAVLink 2 frame has a 10-byte header and a 2-byte checksum around its payload; a signature
    // adds 13 bytes. MAVLink 1 frames need less, so the figure is on the high side for them.
    constexpr uint8_t FRAMING = 12;
    constexpr uint8_t SIGNED_FRAMING = 25;
    return signing_enabled() ? SIGNED_FRAMING : FRAMING;
}

uint8_t GCS_MAVLINK::packet_overhead_chan(uint8_t c)
{
    constexpr uint8_t PARAM_RESERVE = 100;
    constexpr uint32_t PARAM_RESERVE_MS = 2000;
    GCS *front = GCS::get_singleton();
    const GCS_MAVLINK *link = front == nullptr ? nullptr : front->chan(c);
    // Before the front end or the link exists, the unsigned framing size is used.
    uint8_t overhead = link != nullptr ? link->framing_overhead() : 12;
    // For two seconds after the start time is set, the overhead is reported 100 bytes larger, 112
    // instead of 12, so that senders which check their space leave room for parameters. The
    // largest sum, 25 + 100, still fits the byte. Zero means no reservation, and the first call
    // after the time is up restores it.
    if (reserve_param_space_start_ms != 0) {
        if (NV_HAL::millis() - reserve_param_space_start_ms < PARAM_RESERVE_MS) {
            overhead = uint8_t(overhead + PARAM_RESERVE);
        } else {
            reserve_param_space_start_ms = 0;
        }
    }
    return overhead;
}

bool GCS_MAVLINK::check_payload_size(uint16_t max_payload_len)
{
    // A 33-byte payload on an unsigned link needs 45 free bytes. A refusal is counted, so callers
    // only have to give up and need not report it themselves.
    if (txspace() < uint32_t(max_payload_len) + packet_overhead()) {
        out_of_space_to_send();
        return false;
    }
    return true;
}

bool GCS_MAVLINK::have_flow_control()
{
    if (_port->get_flow_control() == NV_HAL::UARTDriver::FLOW_CONTROL_ENABLE) {
        return true;
    }
    // A USB connection on the first channel counts as flow control even if the port does not
    // report it; the file transfer then sends its bursts without pauses.
    return chan == MAVLINK_COMM_0 && hal.gpio != nullptr && hal.gpio->usb_connected();
}

// --- Receive path ------------------------------------------------------------------

void GCS_MAVLINK::update_receive(uint32_t max_time_us)
{
    if (_locked) {
        return;
    }
    const uint32_t tstart_us = NV_HAL::micros();
    const uint32_t now_ms = NV_HAL::millis();
    // The count is taken once, so bytes that arrive during the loop wait for the next call and a
    // busy port cannot keep the loop going.
    const uint32_t nbytes = _port->available();
    for (uint32_t i = 0; i < nbytes; i++) {
        // The clock is read only at every hundredth byte, to keep the cost per byte low. Byte 0 is
        // exempt, so a call with data waiting tries to read at least one.
        if (i != 0 && i % 100 == 0 && NV_HAL::micros() - tstart_us > max_time_us) {
            break;
        }
        uint8_t c;
        if (!_port->read(c)) {
            break;
        }
        // Without a second protocol the parser gets each byte. With one, MAVLink keeps the port to
        // itself for four seconds after its last valid frame; after that the other handler is
        // offered the byte first.
        bool parse_it = alternative.handler.empty() || now_ms - alternative.last_mavlink_ms <= PROTOCOL_HOLD_MS;
        if (!parse_it) {
            if (alternative.handler(c, _port)) {
                alternative.last_alternate_ms = now_ms;
                gcs_set_alternative_active(chan, true);
            }
            // The parser also gets the byte once the other protocol has accepted nothing for four
            // seconds. If it last accepted a byte at 10000 ms, the parser stays shut out at 14000
            // and sees bytes again from 14001.
            parse_it = now_ms - alternative.last_alternate_ms > PROTOCOL_HOLD_MS;
        }
        if (!parse_it || !mavlink_parse_char(&status, c, &rx_msg)) {
            continue;
        }
        // Kept while the frame is handled, so that a crash in a handler can be traced to its
        // message; 0 afterwards means none was being handled.
        set_persistent_msg_id(uint16_t(rx_msg.msgid));
        packetReceived(status, rx_msg);
        gcs_set_alternative_active(chan, false);
        alternative.last_mavlink_ms = now_ms;
        set_persistent_msg_id(0);
        // A handler can take far longer than reading a byte, so the limit is also checked after
        // each frame, and the unread bytes stay in the port for the next call.
        if (NV_HAL::micros() - tstart_us > max_time_us) {
            break;
        }
    }

    const uint32_t tnow = NV_HAL::millis();
    // A private channel sends no time requests of its own, though handle_timesync still answers
    // those it receives.
    if (tnow - _timesync_last_sent_ms > _timesync_interval_ms && !is_private()) {
        if (txspace() >= packet_overhead() + TIMESYNC_LEN) {
            send_timesync();
            // Only a request that was sent restarts the interval; without room it is tried again
            // on the next call.
            _timesync_last_sent_ms = tnow;
        } else {
            out_of_space_to_send();
        }
    }

    const uint8_t my_bit = uint8_t(1U << chan);
    // A channel that has neither received MAVLink nor started streaming writes no statistics, so
    // unused ports do not fill the log.
    if (((mavlink_active | chan_is_streaming) & my_bit) != 0 &&
        tnow - _last_mavlink_stats_logged_ms > MAVLINK_STATS_INTERVAL_MS) {
        log_mavlink_stats();
        _last_mavlink_stats_logged_ms = tnow;
    }
}

void GCS_MAVLINK::log_mavlink_stats()
{
    NV_Logger *logger = NV::logger();
    if (logger == nullptr || !logger->should_log(LOG_ANY_CATEGORY)) {
        return;
    }
    const uint8_t my_bit = uint8_t(1U << chan);
    uint8_t flags = 0;
    const auto flag_if = [&flags](bool on, GCS_MAVStatsFlag flag) {
        if (on) {
            flags |= uint8_t(flag);
        }
    };
    flag_if(signing_enabled(), GCS_MAVStatsFlag::SIGNING);
    flag_if((mavlink_active & my_bit) != 0, GCS_MAVStatsFlag::ACTIVE);
    flag_if((chan_is_streaming & my_bit) != 0, GCS_MAVStatsFlag::STREAMING);
    flag_if(is_private(), GCS_MAVStatsFlag::PRIVATE);
    flag_if(_locked, GCS_MAVStatsFlag::LOCKED);

    const log_MAV_Stats pkt{
        LOG_PACKET_HEADER_INIT(LOG_MAV_STATS_MSG),
        NV_HAL::micros64(),
        uint8_t(chan),
        send_packet_count,
        uint16_t(status.rx_success_count),
        uint16_t(status.rx_drop_count),
        flags,
        stream_slowdown_ms,
        out_of_space_to_send_count,
    };
    logger->WriteBlock(&pkt, sizeof(pkt));
}

void GCS_MAVLINK::packetReceived(const mavlink_status_t &rx_status, const mavlink_message_t &msg)
{
    // Radio status messages come from the modem itself and do not prove that anyone is at the
    // other end, so they do not make the channel active.
    if (msg.msgid != MAVLINK_MSG_ID_RADIO && msg.msgid != MAVLINK_MSG_ID_RADIO_STATUS) {
        mavlink_active |= uint8_t(1U << chan);
    }
    // A MAVLink 1 port answers in MAVLink 2 once the other side has shown it speaks it.
    if ((rx_status.flags & MAVLINK_STATUS_FLAG_IN_MAVLINK1) == 0 &&
        (status.flags & MAVLINK_STATUS_FLAG_OUT_MAVLINK1) != 0) {
        status.flags &= uint8_t(~MAVLINK_STATUS_FLAG_OUT_MAVLINK1);
    }
    // Routing sees the frame before the sender check, so a frame from a sender that is refused
    // here can still be passed on to other channels.
    if (routing.check_and_forward(*this, msg) && accept_packet(rx_status, msg)) {
        handle_message(msg);
    }
}

bool GCS_MAVLINK::accept_packet(const mavlink_status_t &, const mavlink_message_t &msg) const
{
    // Our own system id, the configured ground station and radio status are accepted in any case.
    // Other senders get through only while enforcement is off.
    if (msg.sysid == mavlink_system.sysid || msg.sysid == sysid_my_gcs() || msg.msgid == MAVLINK_MSG_ID_RADIO ||
        msg.msgid == MAVLINK_MSG_ID_RADIO_STATUS) {
        return true;
    }
    return !sysid_enforce();
}

void GCS_MAVLINK::handle_message(const mavlink_message_t &msg)
{
    switch (msg.msgid) {
    case MAVLINK_MSG_ID_HEARTBEAT:
        handle_heartbeat(msg);
        break;
    case MAVLINK_MSG_ID_PARAM_REQUEST_READ:
    case MAVLINK_MSG_ID_PARAM_REQUEST_LIST:
    case MAVLINK_MSG_ID_PARAM_SET:
        handle_common_param_message(msg);
        break;
    case MAVLINK_MSG_ID_REQUEST_DATA_STREAM:
        handle_request_data_stream(msg);
        break;
    case MAVLINK_MSG_ID_COMMAND_INT:
        handle_command_int(msg);
        break;
    case MAVLINK_MSG_ID_COMMAND_LONG:
        handle_command_long(msg);
        break;
    case MAVLINK_MSG_ID_SET_MODE:
        handle_set_mode(msg);
        break;
    case MAVLINK_MSG_ID_TIMESYNC:
        handle_timesync(msg);
        break;
    case MAVLINK_MSG_ID_SETUP_SIGNING:
        handle_setup_signing(msg);
        break;
    case MAVLINK_MSG_ID_FILE_TRANSFER_PROTOCOL:
        GCS_FTP_Link::handle_file_transfer_protocol(*this, msg);
        break;
    case MAVLINK_MSG_ID_LOG_REQUEST_LIST:
    case MAVLINK_MSG_ID_LOG_REQUEST_DATA:
    case MAVLINK_MSG_ID_LOG_ERASE:
    case MAVLINK_MSG_ID_LOG_REQUEST_END:
    case MAVLINK_MSG_ID_REMOTE_LOG_BLOCK_STATUS:
        // The log link is optional; without it these requests go unanswered.
        if (gcs().logger_link() != nullptr) {
            gcs().logger_link()->handle_mavlink_msg(*this, msg);
        }
        break;
    case MAVLINK_MSG_ID_AUTOPILOT_VERSION_REQUEST:
        send_message(MSG_AUTOPILOT_VERSION);
        break;
    case MAVLINK_MSG_ID_LED_CONTROL:
        if (NV_Notify *notify = NV::notify()) {
            notify->handle_led_control(msg);
        }
        break;
    case MAVLINK_MSG_ID_PLAY_TUNE:
        if (NV_Notify *notify = NV::notify()) {
            notify->handle_play_tune(msg);
        }
        break;
    case MAVLINK_MSG_ID_DIGICAM_CONTROL:
    case MAVLINK_MSG_ID_GOPRO_HEARTBEAT:
    case MAVLINK_MSG_ID_CAMERA_INFORMATION:
        if (GCS_Camera *camera = gcs().camera()) {
            camera->handle_message(chan, msg);
        }
        break;
    case MAVLINK_MSG_ID_CAN_FRAME:
    case MAVLINK_MSG_ID_CANFD_FRAME:
        if (GCS_CAN *can = GCS::can()) {
            can->handle_can_frame(msg);
        }
        break;
    case MAVLINK_MSG_ID_CAN_FILTER_MODIFY:
        if (GCS_CAN *can = GCS::can()) {
            can->handle_can_filter_modify(msg);
        }
        break;
    default:
        break;
    }
}

void GCS_MAVLINK::handle_heartbeat(const mavlink_message_t &msg) const
{
    // Heartbeats from other systems must not refresh this time, or a lost ground station would go
    // unnoticed while another one is talking.
    if (msg.sysid == sysid_my_gcs()) {
        gcs().sysid_mygcs_seen(NV_HAL::millis());
    }
}

// --- Time synchronisation ----------------------------------------------------------

uint64_t GCS_MAVLINK::timesync_timestamp_ns() const
{
    // Whole microseconds leave the last three digits free for the system id: 5000000 us on system
    // 1 gives 5000000001 ns. Requests that two vehicles send in the same microsecond therefore
    // still differ, and each can tell which answers are its own.
    return NV_HAL::micros64() * 1000ULL + mavlink_system.sysid;
}

uint64_t GCS_MAVLINK::timesync_receive_timestamp_ns() const
{
    uint64_t t_us = _port->receive_time_constraint_us(uint16_t(packet_overhead() + TIMESYNC_LEN));
    // A port that cannot say when the bytes arrived gives 0; the present time is used instead,
    // which counts the wait in the buffer as travel time.
    if (t_us == 0) {
        t_us = NV_HAL::micros64();
    }
    return t_us * 1000ULL;
}

void GCS_MAVLINK::send_timesync()
{
    // Remembered because an answer is recognised only by its exact copy of this value. A new
    // request replaces it, so a late answer to the previous one is ignored.
    _timesync_request_timestamp_ns = timesync_timestamp_ns();
    mavlink_msg_timesync_send(chan, 0, int64_t(_timesync_request_timestamp_ns), 0, 0);
}

// An answer to our own request: the round trip goes into the log.
void GCS_MAVLINK::log_timesync_round_trip(uint8_t sysid, uint64_t ts1_ns) const
{
    NV_Logger *logger = NV::logger();
    // No request sent yet: nothing to measure.
    if (logger == nullptr || _timesync_request_timestamp_ns == 0 || ts1_ns != _timesync_request_timestamp_ns) {
        return;
    }
    // A request stamped 5000000001 ns whose answer arrives at 5020000 us differs by 19999999 ns
    // and is logged as 19999 us. The system id in the stamp shortens the result by less than a
    // microsecond.
    const uint64_t round_trip_us = (timesync_receive_timestamp_ns() - _timesync_request_timestamp_ns) / 1000;
    logger->Write("TSYN", "TimeUS,SysID,RTT", "s-s", "F-F", "QBQ", NV_HAL::micros64(), sysid, round_trip_us);
}

void GCS_MAVLINK::handle_timesync(const mavlink_message_t &msg)
{
    mavlink_timesync_t tsync;
    mavlink_msg_timesync_decode(&msg, &tsync);
    // A request carries zero in tc1; any other value marks an answer, which must not be answered
    // again or two systems would keep replying to each other.
    if (tsync.tc1 != 0) {
        log_timesync_round_trip(msg.sysid, uint64_t(tsync.ts1));
        return;
    }
    if (txspace() < packet_overhead() + TIMESYNC_LEN) {
        out_of_space_to_send();
        return;
    }
    // ts1 goes back unchanged, because the asker matches the answer by it.
    mavlink_msg_timesync_send(chan, int64_t(timesync_receive_timestamp_ns()), tsync.ts1, msg.sysid, msg.compid);
}

// --- Commands ----------------------------------------------------------------------

bool GCS_MAVLINK::command_long_stores_location(uint16_t command)
{
    // For these commands params 5 and 6 are latitude and longitude in degrees. A location command
    // missing from this list would be converted with scale 1 and lose the fraction, so 47.5
    // degrees would arrive as 47.
    switch (command) {
    case 179:    // DO_SET_HOME
    case 192:    // DO_REPOSITION
    case 195:    // DO_SET_ROI_LOCATION
    case 201:    // DO_SET_ROI
    case 42006:  // FIXED_MAG_CAL_YAW
        return true;
    default:
        return false;
    }
}

bool GCS_MAVLINK::convert_COMMAND_LONG_to_COMMAND_INT(const mavlink_command_long_t &in, mavlink_command_int_t &out,
                                                      uint8_t frame)
{
    // Clears the fields that a COMMAND_LONG has no counterpart for.
    out = {};
    out.target_system = in.target_system;
    out.target_component = in.target_component;
    out.command = in.command;
    out.param1 = in.param1;
    out.param2 = in.param2;
    out.param3 = in.param3;
    out.param4 = in.param4;
    const float scale = command_long_stores_location(in.command) ? 1.0e7f : 1.0f;
    out.z = in.param7;
    out.frame = frame;
    // The integer fields come last, so when one cannot be converted the command number, params and
    // altitude are already filled in for the log.
    return long_field_to_int(in.param5, scale, out.x) && long_field_to_int(in.param6, scale, out.y);
}

bool GCS_MAVLINK::mav_frame_for_command_long(uint8_t &frame, uint16_t command) const
{
    // A COMMAND_LONG has no frame field, so the meaning of its altitude has to follow from the
    // command. False means that it is not defined here.
    switch (command) {
    case 42006:  // FIXED_MAG_CAL_YAW
    case 201:    // DO_SET_ROI
    case 195:    // DO_SET_ROI_LOCATION
        frame = MAV_FRAME_GLOBAL_RELATIVE_ALT;
        return true;
    case 179:  // DO_SET_HOME: an absolute altitude
        frame = MAV_FRAME_GLOBAL;
        return true;
    default:
        return false;
    }
}

MAV_RESULT GCS_MAVLINK::try_command_long_as_command_int(const mavlink_command_long_t &packet,
                                                        const mavlink_message_t &msg)
{
    uint8_t frame = MAV_FRAME_GLOBAL_RELATIVE_ALT;
    // DO_REPOSITION (192) stores a location but has no frame above, so it is unsupported as a
    // COMMAND_LONG. Commands without a location keep the relative frame, which serves only as a
    // filler.
    if (command_long_stores_location(packet.command) && !mav_frame_for_command_long(frame, packet.command)) {
        return MAV_RESULT_UNSUPPORTED;
    }
    mavlink_command_int_t command_int;
    if (!convert_COMMAND_LONG_to_COMMAND_INT(packet, command_int, frame)) {
        return MAV_RESULT_DENIED;  // x or y holds no value an integer field can carry
    }
    return handle_command_int_packet(command_int, msg);
}

void GCS_MAVLINK::log_command(const mavlink_command_int_t &packet, const mavlink_message_t &msg, MAV_RESULT result,
                              bool was_command_long)
{
    if (NV_Logger *logger = NV::logger()) {
        logger->Write_Command(packet, msg.sysid, msg.compid, result, was_command_long);
    }
}

void GCS_MAVLINK::send_command_ack(const mavlink_message_t &msg, uint16_t command, MAV_RESULT result)
{
    mavlink_msg_command_ack_send(chan, command, result, 0, 0, msg.sysid, msg.compid);
}

void GCS_MAVLINK::send_accelcal_vehicle_position(uint32_t position)
{
    if (!check_payload_size(MAVLINK_MSG_ID_COMMAND_LONG_LEN)) {
        return;
    }
    // The position travels as a float in param1. Target system and component 0 address whoever
    // listens on this channel.
    mavlink_msg_command_long_send(chan, float(position), 0, 0, 0, 0, 0, 0, MAV_CMD_ACCELCAL_VEHICLE_POS, 0, 0, 0);
}

void GCS_MAVLINK::handle_command_long(const mavlink_message_t &msg)
{
    mavlink_command_long_t packet;
    mavlink_msg_command_long_decode(&msg, &packet);
    const CommandInProgress in_progress(packet.command);
    const MAV_RESULT result = try_command_long_as_command_int(packet, msg);
    // The requester is answered before the log is written, so a slow log does not delay the
    // acknowledgement.
    send_command_ack(msg, packet.command, result);
    // The log holds every command in one form.
    mavlink_command_int_t command_int;
    // Converted again because the first result was local to the attempt. The return value does not
    // matter here: a refused command is logged too, along with its result.
    convert_COMMAND_LONG_to_COMMAND_INT(packet, command_int, MAV_FRAME_GLOBAL_RELATIVE_ALT);
    log_command(command_int, msg, result, true);
}

void GCS_MAVLINK::handle_command_int(const mavlink_message_t &msg)
{
    mavlink_command_int_t packet;
    mavlink_msg_command_int_decode(&msg, &packet);
    const CommandInProgress in_progress(packet.command);
    const MAV_RESULT result = handle_command_int_packet(packet, msg);
    send_command_ack(msg, packet.command, result);
    log_command(packet, msg, result, false);
}

MAV_RESULT GCS_MAVLINK::handle_command_int_packet(const mavlink_command_int_t &packet, const mavlink_message_t &msg)
{
    switch (packet.command) {
    case MAV_CMD_CAN_FORWARD:
        // A system without CAN forwarding answers FAILED, not UNSUPPORTED.
        return GCS::can() != nullptr && GCS::can()->handle_can_forward(chan, packet, msg) ? MAV_RESULT_ACCEPTED
                                                                                         : MAV_RESULT_FAILED;
    case MAV_CMD_GET_MESSAGE_INTERVAL:
        return handle_command_get_message_interval(packet);
    case MAV_CMD_SET_MESSAGE_INTERVAL:
        return handle_command_set_message_interval(packet);
    case MAV_CMD_REQUEST_MESSAGE:
        return handle_command_request_message(packet);
    case MAV_CMD_DO_SET_MODE:
        return handle_command_do_set_mode(packet);
    default:
        return MAV_RESULT_UNSUPPORTED;
    }
}

MAV_RESULT GCS_MAVLINK::handle_command_do_set_mode(const mavlink_command_int_t &packet)
{
    uint8_t base_mode;
    uint32_t custom_mode;
    // Both numbers arrive as floats. A fraction is refused instead of being cut off, so 1.5 does
    // not silently select mode 1.
    if (!float_to_integer(packet.param1, base_mode, Fraction::refuse) ||
        !float_to_integer(packet.param2, custom_mode, Fraction::refuse)) {
        return MAV_RESULT_FAILED;
    }
    return set_mode_common(base_mode, custom_mode);
}

void GCS_MAVLINK::handle_set_mode(const mavlink_message_t &msg)
{
    mavlink_set_mode_t packet;
    mavlink_msg_set_mode_decode(&msg, &packet);
    const MAV_RESULT result = set_mode_common(packet.base_mode, packet.custom_mode);
    // The mode has already been set or refused by now; when there is no room only the answer is
    // dropped, not the change.
    if (check_payload_size(MAVLINK_MSG_ID_COMMAND_ACK_LEN)) {
        // SET_MODE is a message and not a command, so its message id takes the place of the
        // command number.
        send_command_ack(msg, MAVLINK_MSG_ID_SET_MODE, result);
    }
}

// A mode number is one byte: a larger custom mode names no mode rather than the mode of
// its low byte.
MAV_RESULT GCS_MAVLINK::set_mode_common(uint8_t base_mode, uint32_t custom_mode)
{
    // Only this bit is tested, so a base mode of 129 sets the custom mode and leaves the safety
    // alone, even though the armed flag is set too.
    if (base_mode & MAV_MODE_FLAG_CUSTOM_MODE_ENABLED) {
        // Without this check 261 would be cut to 5 and select that mode.
        if (custom_mode > UINT8_MAX) {
            return MAV_RESULT_FAILED;
        }
        return gcs().set_mode(uint8_t(custom_mode), MODE_REASON_GCS_REQUEST) ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
    }
    // The whole value is compared: the safety branch is reached with exactly 128, and any other
    // flag beside it is refused.
    if (base_mode != MAV_MODE_FLAG_SAFETY_ARMED) {
        return MAV_RESULT_DENIED;
    }
    // In this branch the custom mode is a switch, 0 for safety off and 1 for on. Only switching it
    // on can report a failure.
    switch (custom_mode) {
    case 0:
        hal.rcout->force_safety_off();
        return MAV_RESULT_ACCEPTED;
    case 1:
        return hal.rcout->force_safety_on() ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
    default:
        return MAV_RESULT_DENIED;
    }
}

// --- Identity --------------------------------------------------------------------

uint8_t GCS_MAVLINK::system_status() const
{
    uint8_t state = vehicle_system_status();
    // An internal error raises the lower states to critical. A state already above active is kept,
    // so a worse one such as emergency is not toned down.
    if (state <= MAV_STATE_ACTIVE && NV::internalerror().internal_errors != 0) {
        state = MAV_STATE_CRITICAL;
    }
    return state;
}

void GCS_MAVLINK::send_heartbeat()
{
    mavlink_msg_heartbeat_send(chan, gcs().custom_mode(), gcs().frame_type(), MAV_AUTOPILOT_FAMILY, base_mode(),
                               system_status());
}

void GCS_MAVLINK::send_banner()
{
    const NV_FWVersion &fw = NV::fwversion();
    // The strings depend on the build and may be null, so a line is sent only when the names it
    // prints exist.
    if (fw.fw_string != nullptr) {
        send_text(MAV_SEVERITY_INFO, "%s", fw.fw_string);
    }
    // The combined line needs both names. With only the operating system known the shorter line is
    // sent, and a middleware name on its own is left out.
    if (fw.middleware_name != nullptr && fw.os_name != nullptr) {
        send_text(MAV_SEVERITY_INFO, "%s: %s %s: %s", fw.middleware_name, fw.middleware_hash_str, fw.os_name,
                  fw.os_hash_str);
    } else if (fw.os_name != nullptr) {
        send_text(MAV_SEVERITY_INFO, "%s: %s", fw.os_name, fw.os_hash_str);
    }
}
