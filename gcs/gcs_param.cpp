// The parameter protocol: the paced list download, single reads served on the io
// thread, and guarded writes.
#include <math.h>
#include <string.h>

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "core/board_config/board_config.h"
#include "core/logger/logger.h"
#include "gcs/gcs.h"

// All links share both queues: handle_param_request_read pushes a request, param_io_timer turns it
// into a reply, and send_parameter_async_replies sends that on the channel it carries. Any link's
// send pass may therefore deliver an answer that belongs to another link.
ObjectBuffer<GCS_MAVLINK::pending_param_request> GCS_MAVLINK::param_requests;
ObjectBuffer<GCS_MAVLINK::pending_param_reply> GCS_MAVLINK::param_replies;
bool GCS_MAVLINK::param_timer_registered;
uint32_t GCS_MAVLINK::reserve_param_space_start_ms;

namespace {

constexpr uint8_t PARAM_REQUEST_QUEUE = 20;
constexpr uint8_t PARAM_REPLY_QUEUE = 5;
constexpr uint8_t MAX_ASYNC_REPLIES_PER_CALL = 5;
constexpr uint8_t MAX_LIST_FRAMES_WITHOUT_FLOW_CONTROL = 5;
constexpr uint32_t LIST_PASS_US = 1000;
// The list takes 30 % of the link: bytes/s x ms / 3333.
constexpr uint32_t LIST_BANDWIDTH_DIVISOR = 3333;
constexpr uint8_t MIN_TXBUF_FOR_LIST = 50;
constexpr uint32_t BOARD_OPTION_WRITE_INTERNAL_PARAMS = 1U << 2;

}  // namespace

// Without a board configuration object the answer is false, so internal parameters stay locked.
bool GCS_MAVLINK::internal_params_writable()
{
    const NV_BoardConfig *board = NV_BoardConfig::get_singleton();
    return board != nullptr && (board->get_options() & BOARD_OPTION_WRITE_INTERNAL_PARAMS) != 0;
}

void GCS_MAVLINK::handle_common_param_message(const mavlink_message_t &msg)
{
    switch (msg.msgid) {
    case MAVLINK_MSG_ID_PARAM_REQUEST_LIST:
        handle_param_request_list(msg);
        break;
    case MAVLINK_MSG_ID_PARAM_SET:
        handle_param_set(msg);
        break;
    case MAVLINK_MSG_ID_PARAM_REQUEST_READ:
        handle_param_request_read(msg);
        break;
    default:
        break;
    }
}

void GCS_MAVLINK::handle_param_request_list(const mavlink_message_t &)
{
    // Until the parameters are ready the request is dropped without an answer, and the ground
    // station has to ask again.
    if (!params_ready()) {
        return;
    }
    send_banner();
    // A repeated request restarts a running download from index 0.
    _queued_parameter = NV_Param::first(&_queued_parameter_token, &_queued_parameter_type);
    // Types above FLOAT are not scalars and have no value to send, so the list starts at the next
    // scalar.
    if (_queued_parameter != nullptr && _queued_parameter_type > nv_var_type::FLOAT) {
        _queued_parameter = NV_Param::next_scalar(&_queued_parameter_token, &_queued_parameter_type);
    }
    _queued_parameter_index = 0;
    // Taken once per download, so that every frame of the list reports the same total.
    _queued_parameter_count = NV_Param::count_parameters();
    // Pacing counts from here; an older time would give the first pass credit for the idle period.
    _queued_parameter_send_time_ms = NV_HAL::millis();
}

void GCS_MAVLINK::handle_param_request_read(const mavlink_message_t &msg)
{
    // The queues are allocated on first use: the heap is not ready for static objects.
    if (!param_timer_registered) {
        // On failure the flag stays false and the request is dropped, so the next read request
        // tries the allocation again.
        if (!param_requests.set_size(PARAM_REQUEST_QUEUE) || !param_replies.set_size(PARAM_REPLY_QUEUE)) {
            return;
        }
        param_timer_registered = true;
        hal.scheduler->register_io_process(FUNCTOR_BIND_MEMBER(&GCS_MAVLINK::param_io_timer, GCS_MAVLINK));
    }
    // With 20 requests waiting, a further one is dropped without an answer.
    if (param_requests.space() == 0) {
        return;
    }
    mavlink_param_request_read_t packet;
    mavlink_msg_param_request_read_decode(&msg, &packet);

    // The 100-byte reservation is not counted here: it exists for these replies.
    if (txspace() < framing_overhead() + MAVLINK_MSG_ID_PARAM_VALUE_LEN) {
        out_of_space_to_send();
        // There is no return here: the request is queued all the same, since its reply goes out
        // later, when there may be room.
        reserve_param_space_start_ms = NV_HAL::millis();
    }

    pending_param_request req{};
    req.chan = chan;
    req.param_index = packet.param_index;
    memcpy(req.param_name, packet.param_id, sizeof(packet.param_id));
    // A param_id that fills its whole field arrives without a terminator, so one is set here.
    req.param_name[NV_Param::MAX_NAME_SIZE] = 0;
    param_requests.push(req);
}

void GCS_MAVLINK::param_io_timer()
{
    pending_param_request req;
    // Reply space is tested before the pop. In the other order a full reply queue would cost a
    // request that had already been taken out. Each call serves at most one request.
    if (param_replies.space() == 0 || !param_requests.pop(req)) {
        return;
    }
    {
        NV_Param::ParamToken token;
        nv_var_type type;
        NV_Param *vp;
        pending_param_reply reply{};
        // Index -1 asks by name. The reply then echoes the requested name and keeps -1, which goes
        // out as 65535 after the cast to uint16_t.
        if (req.param_index == -1) {
            vp = NV_Param::find_by_name(req.param_name, &type, &token);
            memcpy(reply.param_name, req.param_name, sizeof(reply.param_name));
        } else {
            vp = NV_Param::find_by_index(uint16_t(req.param_index), &type, &token);
            if (vp != nullptr) {
                NV_Param::copy_name_token(token, reply.param_name, sizeof(reply.param_name), true);
            }
        }
        if (vp == nullptr) {
            return;
        }
        reply.chan = req.chan;
        reply.value = vp->cast_to_float(type);
        reply.p_type = mav_param_type(type);
        reply.param_index = req.param_index;
        reply.count = NV_Param::count_parameters();
        param_replies.push(reply);
    }
}

uint8_t GCS_MAVLINK::send_parameter_async_replies()
{
    uint8_t sent = 0;
    while (sent < MAX_ASYNC_REPLIES_PER_CALL) {
        pending_param_reply reply;
        // The reply is only peeked at, and popped once sent. If its link has no room it stays at
        // the head for a later call, and the replies behind it wait too.
        if (!param_replies.peek(reply)) {
            break;
        }
        GCS_MAVLINK *link = gcs().chan(reply.chan);
        if (link == nullptr) {
            // A reply whose link does not exist is discarded, otherwise it would block the queue
            // for good.
            param_replies.pop();
            continue;
        }
        if (link->txspace() < packet_overhead_chan(reply.chan) + MAVLINK_MSG_ID_PARAM_VALUE_LEN) {
            link->out_of_space_to_send();
            reserve_param_space_start_ms = NV_HAL::millis();
            break;
        }
        mavlink_msg_param_value_send(reply.chan, reply.value, reply.count, uint16_t(reply.param_index),
                                     reply.param_name, reply.p_type);
        link->_queued_parameter_send_time_ms = NV_HAL::millis();
        param_replies.pop();
        sent++;
    }
    return sent;
}

void GCS_MAVLINK::queued_param_send()
{
    const uint32_t tstart_us = NV_HAL::micros();
    const uint32_t tnow = NV_HAL::millis();
    // Runs before the list check, so single reads are answered even when no download is active.
    const uint8_t async_replies_sent = send_parameter_async_replies();
    if (_queued_parameter == nullptr) {
        return;
    }

    const uint32_t size_for_one = uint32_t(packet_overhead()) + MAVLINK_MSG_ID_PARAM_VALUE_LEN;
    // Example: 5760 bytes/s and 100 ms since the last pass give 576000 / 3333 = 172 bytes, or 4
    // frames of 37 bytes. The product is 64 bits wide because a fast link after a long pause would
    // overflow 32.
    uint32_t bytes_allowed =
        uint32_t(uint64_t(_port->bw_in_bytes_per_second()) * (tnow - _queued_parameter_send_time_ms) /
                 LIST_BANDWIDTH_DIVISOR);
    // At least one frame is allowed, so a slow link still advances; the txspace() limit below can
    // bring this back to zero.
    if (bytes_allowed < size_for_one) {
        bytes_allowed = size_for_one;
    }
    if (bytes_allowed > txspace()) {
        bytes_allowed = txspace();
    }
    uint32_t count = bytes_allowed / size_for_one;
    if (!have_flow_control() && count > MAX_LIST_FRAMES_WITHOUT_FLOW_CONTROL) {
        count = MAX_LIST_FRAMES_WITHOUT_FLOW_CONTROL;
    }
    // Replies already sent use up the list's share. The comparison keeps the unsigned result from
    // wrapping: 3 frames allowed after 5 replies gives 0.
    count = count > async_replies_sent ? count - async_replies_sent : 0;
    if (count == 0) {
        // The send time is left alone, so the elapsed time keeps adding to the next pass's
        // allowance.
        return;
    }

    // A last_txbuf of exactly 50 already pauses the list; its position is kept for a later pass.
    while (count-- > 0 && _queued_parameter != nullptr && last_txbuf > MIN_TXBUF_FOR_LIST) {
        char param_name[NV_Param::MAX_NAME_SIZE + 1];
        NV_Param::copy_name_token(_queued_parameter_token, param_name, sizeof(param_name), true);
        mavlink_msg_param_value_send(chan, _queued_parameter->cast_to_float(_queued_parameter_type),
                                     _queued_parameter_count, _queued_parameter_index, param_name,
                                     mav_param_type(_queued_parameter_type));
        _queued_parameter = NV_Param::next_scalar(&_queued_parameter_token, &_queued_parameter_type);
        _queued_parameter_index++;
        // Tested after a frame, so a pass that enters the loop sends at least one. The time
        // includes the asynchronous replies.
        if (NV_HAL::micros() - tstart_us > LIST_PASS_US) {
            break;
        }
    }
    _queued_parameter_send_time_ms = tnow;
}

void GCS_MAVLINK::send_parameter_value(const char *param_name, nv_var_type param_type, float param_value)
{
    if (!check_payload_size(MAVLINK_MSG_ID_PARAM_VALUE_LEN)) {
        return;
    }
    // Index UINT16_MAX marks a value that is not part of a list download.
    mavlink_msg_param_value_send(chan, param_value, NV_Param::count_parameters(), UINT16_MAX, param_name,
                                 mav_param_type(param_type));
}

void GCS_MAVLINK::handle_param_set(const mavlink_message_t &msg)
{
    mavlink_param_set_t packet;
    mavlink_msg_param_set_decode(&msg, &packet);
    char key[NV_Param::MAX_NAME_SIZE + 1];
    memcpy(key, packet.param_id, NV_Param::MAX_NAME_SIZE);
    key[NV_Param::MAX_NAME_SIZE] = 0;

    nv_var_type var_type;
    uint16_t flags = 0;
    NV_Param *vp = NV_Param::find(key, &var_type, &flags);
    if (vp == nullptr) {
        return;
    }
    const float old_value = vp->cast_to_float(var_type);
    if (!isfinite(packet.param_value)) {
        // Nothing to set; the answer tells the ground station at once.
        send_parameter_value(key, var_type, old_value);
        return;
    }
    // The board option unlocks internal parameters only; a read-only one is refused regardless.
    const bool denied = ((flags & NV_Param::FLAG_INTERNAL_USE_ONLY) != 0 && !internal_params_writable()) ||
                        vp->is_read_only();
    if (denied) {
        gcs().send_text(MAV_SEVERITY_WARNING, "Param write denied (%s)", key);
        send_parameter_value(key, var_type, old_value);
        return;
    }
    vp->set_float(packet.param_value, var_type);
    // Compared after reading back, so a request that the type rounds to the old value counts as
    // unchanged.
    const bool changed = vp->cast_to_float(var_type) != old_value;
    // A changed value is stored even when it equals its default; the parameter system
    // announces the stored value to every channel.
    vp->save(changed);
    // Switching an enable parameter can alter how many parameters are listed, so the count must be
    // worked out again.
    if (changed && (flags & NV_Param::FLAG_ENABLE) != 0) {
        NV_Param::invalidate_count();
    }
    NV_Logger *logger = NV::logger();
    if (logger != nullptr) {
        // Logs the value as stored, not as requested, even if unchanged. Refused and non-finite
        // writes have returned earlier.
        logger->Write_Parameter(key, vp->cast_to_float(var_type));
    }
}
