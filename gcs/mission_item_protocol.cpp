/*
 * Runs the exchange of one kind of item list with a ground station. Downloads keep no transfer
 * state: each request is answered by itself. An upload begins with a count or a partial-list
 * message; this side then asks for the items one at a time, from _request_i to _request_last, and
 * an accepted item leads to the next request. update has to be called regularly, as it repeats
 * unanswered requests and cancels a stalled upload. Completion, a storage failure, a restart and a
 * timeout all go through end_transfer, which frees the upload's resources.
 */
#include "gcs/mission_item_protocol.h"

#include "board/hal/system.h"
#include "control/mission/mission.h"
#include "core/internal_error/internal_error.h"
#include "gcs/gcs.h"

// --- Replies ---------------------------------------------------------------------------

void MissionItemProtocol::send_mission_ack(GCS_MAVLINK &link, const mavlink_message_t &msg, MissionType type,
                                           MissionResult result)
{
    // Without room on the link the reply is dropped, not queued.
    if (!link.check_payload_size(MAVLINK_MSG_ID_MISSION_ACK_LEN)) {
        return;
    }
    mavlink_msg_mission_ack_send(link.get_chan(), msg.sysid, msg.compid, result, type, 0);
}

void MissionItemProtocol::send_count(GCS_MAVLINK &link, const mavlink_message_t &msg)
{
    if (!link.check_payload_size(MAVLINK_MSG_ID_MISSION_COUNT_LEN)) {
        return;
    }
    mavlink_msg_mission_count_send(link.get_chan(), item_count(), msg.sysid, msg.compid, mission_type(), 0);
}

// Fence and rally items carry fields that a MAVLink 1 frame cannot.
bool MissionItemProtocol::mavlink2_requirement_met(GCS_MAVLINK &link, const mavlink_message_t &msg) const
{
    // Plain missions pass on either protocol version. When this returns false the refusal has
    // already been answered, so callers simply return.
    if (mission_type() == MISSION_TYPE_MISSION ||
        (link.get_status().flags & MAVLINK_STATUS_FLAG_OUT_MAVLINK1) == 0) {
        return true;
    }
    link.send_text(MAV_SEVERITY_WARNING, "Need mavlink2 for item transfer");
    send_mission_ack(link, msg, mission_type(), MISSION_UNSUPPORTED);
    return false;
}

// --- Download --------------------------------------------------------------------------

void MissionItemProtocol::handle_mission_request_list(GCS_MAVLINK &link, const mavlink_message_t &msg)
{
    if (download_allowed(link, msg)) {
        send_count(link, msg);
    }
}

MissionResult MissionItemProtocol::get_item_for(GCS_MAVLINK &link, const mavlink_message_t &msg, uint16_t seq,
                                                mavlink_mission_item_int_t &item)
{
    // Cleared first, so that fields get_item does not fill are sent as zero. The addressing fields
    // are set after the call and override whatever it wrote there.
    item = {};
    const MissionResult result = get_item(link, msg, seq, item);
    item.target_system = msg.sysid;
    item.target_component = msg.compid;
    item.seq = seq;
    item.mission_type = mission_type();
    return result;
}

// The checks every download request passes; false when it was answered with a refusal.
bool MissionItemProtocol::download_allowed(GCS_MAVLINK &link, const mavlink_message_t &msg)
{
    if (!mavlink2_requirement_met(link, msg)) {
        return false;
    }
    // During an upload the list can be a mix of old and new items, so it is not handed out.
    if (_receiving) {
        send_mission_ack(link, msg, mission_type(), MISSION_DENIED);
        return false;
    }
    return true;
}

void MissionItemProtocol::handle_mission_request_int(GCS_MAVLINK &link, const mavlink_mission_request_int_t &packet,
                                                     const mavlink_message_t &msg)
{
    if (!download_allowed(link, msg)) {
        return;
    }
    mavlink_mission_item_int_t item;
    const MissionResult result = get_item_for(link, msg, packet.seq, item);
    if (result != MISSION_ACCEPTED) {
        send_mission_ack(link, msg, mission_type(), result);
        return;
    }
    // If the item does not fit, nothing is sent and the requester has to ask again.
    if (link.check_payload_size(MAVLINK_MSG_ID_MISSION_ITEM_INT_LEN)) {
        mavlink_msg_mission_item_int_send_struct(link.get_chan(), &item);
    }
}

// The old form of the request is answered while an upload runs too.
void MissionItemProtocol::handle_mission_request(GCS_MAVLINK &link, const mavlink_mission_request_t &packet,
                                                 const mavlink_message_t &msg)
{
    if (!mavlink2_requirement_met(link, msg)) {
        return;
    }
    if (!_warned_mission_request) {
        _warned_mission_request = true;
        link.send_text(MAV_SEVERITY_WARNING, "got MISSION_REQUEST; use MISSION_REQUEST_INT!");
    }
    mavlink_mission_item_int_t item_int;
    MissionResult result = get_item_for(link, msg, packet.seq, item_int);
    mavlink_mission_item_t item{};
    if (result == MISSION_ACCEPTED) {
        result = MissionResult(NV_Mission::convert_MISSION_ITEM_INT_to_MISSION_ITEM(item_int, item));
    }
    // Catches both a failed read and a failed conversion to the float form.
    if (result != MISSION_ACCEPTED) {
        send_mission_ack(link, msg, mission_type(), result);
        return;
    }
    if (link.check_payload_size(MAVLINK_MSG_ID_MISSION_ITEM_LEN)) {
        mavlink_msg_mission_item_send_struct(link.get_chan(), &item);
    }
}

// --- Upload ----------------------------------------------------------------------------

// One upload at a time: another ground station is refused while one runs, the same one
// starts over.
bool MissionItemProtocol::upload_allowed(GCS_MAVLINK &link, const mavlink_message_t &msg)
{
    if (!mavlink2_requirement_met(link, msg)) {
        return false;
    }
    if (_receiving) {
        if (msg.sysid != _dest_sysid || msg.compid != _dest_compid) {
            send_mission_ack(link, msg, mission_type(), MISSION_DENIED);
            return false;
        }
        // The old upload ends before the new request is checked, so if that request is then
        // refused, no upload is left running.
        end_transfer();
    }
    return true;
}

void MissionItemProtocol::handle_mission_count(GCS_MAVLINK &link, const mavlink_mission_count_t &packet,
                                               const mavlink_message_t &msg)
{
    if (!upload_allowed(link, msg)) {
        return;
    }
    if (packet.count > max_items()) {
        link.send_text(MAV_SEVERITY_WARNING, "Only %u items are supported", unsigned(max_items()));
        send_mission_ack(link, msg, mission_type(), MISSION_NO_SPACE);
        return;
    }
    const MissionResult allocated = allocate_receive_resources(packet.count);
    if (allocated != MISSION_ACCEPTED) {
        send_mission_ack(link, msg, mission_type(), allocated);
        return;
    }
    truncate(packet.count);
    // An empty list has no item to ask for and completes at once; going on would make count - 1
    // wrap to 65535.
    if (packet.count == 0) {
        transfer_is_complete(link, msg);
        return;
    }
    init_send_requests(link, msg, 0, uint16_t(packet.count - 1));
}

// A partial update follows the rules of a whole upload for a running transfer and for
// MAVLink 1 links, so that it cannot take over another ground station's upload.
void MissionItemProtocol::handle_mission_write_partial_list(GCS_MAVLINK &link,
                                                            const mavlink_mission_write_partial_list_t &packet,
                                                            const mavlink_message_t &msg)
{
    if (!upload_allowed(link, msg)) {
        return;
    }
    const int32_t count = item_count();
    // Both indexes may equal the count, because handle_mission_item appends at that position. With
    // 10 items stored, a range of 8 to 10 replaces items 8 and 9 and appends item 10.
    if (packet.start_index < 0 || packet.start_index > count || packet.end_index > count ||
        packet.end_index < packet.start_index) {
        link.send_text(MAV_SEVERITY_WARNING, "Flight plan update rejected");
        send_mission_ack(link, msg, mission_type(), MISSION_ERROR);
        return;
    }
    const MissionResult allocated = allocate_update_resources();
    if (allocated != MISSION_ACCEPTED) {
        send_mission_ack(link, msg, mission_type(), allocated);
        return;
    }
    init_send_requests(link, msg, uint16_t(packet.start_index), uint16_t(packet.end_index));
}

void MissionItemProtocol::init_send_requests(GCS_MAVLINK &link, const mavlink_message_t &msg, uint16_t first,
                                             uint16_t last)
{
    // Both timers start now, since times left from an earlier upload could make update cancel or
    // repeat at once. Clearing the warning flags lets each upload warn again.
    _receiving = true;
    _link = &link;
    _dest_sysid = msg.sysid;
    _dest_compid = msg.compid;
    _request_i = first;
    _request_last = last;
    _timelast_receive_ms = NV_HAL::millis();
    _timelast_request_ms = _timelast_receive_ms;
    _warned_mission_request = false;
    _warned_mission_item = false;
    link.send_message(next_item_nv_message_id());
}

// The integer form of the request: the float items that MISSION_REQUEST brings back
// lose about a metre of position.
void MissionItemProtocol::send_request(GCS_MAVLINK &link)
{
    // _request_i is not advanced here, so a repeated request asks for the same item.
    mavlink_msg_mission_request_int_send(link.get_chan(), _request_i, _dest_sysid, _dest_compid, mission_type());
    _timelast_request_ms = NV_HAL::millis();
}

void MissionItemProtocol::queued_request_send()
{
    // A queued request may come due after the upload has ended, when there is nothing left to ask
    // for.
    if (!_receiving || _link == nullptr || _request_i > _request_last) {
        return;
    }
    if (!_link->check_payload_size(MAVLINK_MSG_ID_MISSION_REQUEST_INT_LEN)) {
        return;
    }
    send_request(*_link);
}

void MissionItemProtocol::handle_mission_item(GCS_MAVLINK &link, const mavlink_message_t &msg,
                                              const mavlink_mission_item_int_t &item, bool was_float_item)
{
    if (was_float_item && !_warned_mission_item) {
        _warned_mission_item = true;
        link.send_text(MAV_SEVERITY_WARNING, "got MISSION_ITEM; GCS should send MISSION_ITEM_INT");
    }
    if (!_receiving) {
        send_mission_ack(link, msg, mission_type(), MISSION_ERROR);
        return;
    }
    // The upload goes on after this refusal. If item 4 arrives twice, the second copy finds
    // _request_i at 5 and is answered with MISSION_INVALID_SEQUENCE.
    if (item.seq != _request_i) {
        send_mission_ack(link, msg, mission_type(), MISSION_INVALID_SEQUENCE);
        return;
    }
    if (msg.sysid != _dest_sysid || msg.compid != _dest_compid) {
        send_mission_ack(link, msg, mission_type(), MISSION_DENIED);
        return;
    }
    MissionResult result;
    // Stored items are overwritten in place and the list grows only at its end: with 3 items
    // stored, an upload of 5 replaces 0 to 2 and appends 3 and 4. A number past the end would
    // leave a gap and is an error.
    if (item.seq < item_count()) {
        result = replace_item(item);
    } else if (item.seq == item_count()) {
        result = append_item(item);
    } else {
        result = MISSION_ERROR;
    }
    // Unlike the refusals above, an item that cannot be stored ends the whole upload.
    if (result != MISSION_ACCEPTED) {
        send_mission_ack(link, msg, mission_type(), result);
        end_transfer();
        return;
    }
    // Only an accepted item moves this time, so wrong or foreign items cannot keep a stalled
    // upload alive.
    _timelast_receive_ms = NV_HAL::millis();
    _request_i++;
    if (_request_i > _request_last) {
        transfer_is_complete(link, msg);
        return;
    }
    // The next item is requested at once when the link has room; otherwise the request is queued.
    if (link.check_payload_size(MAVLINK_MSG_ID_MISSION_REQUEST_INT_LEN)) {
        send_request(link);
    } else {
        link.send_message(next_item_nv_message_id());
    }
}

void MissionItemProtocol::transfer_is_complete(GCS_MAVLINK &link, const mavlink_message_t &msg)
{
    // The order matters: the uploader is told the result of complete, which runs while the
    // upload's resources are still allocated.
    const MissionResult result = complete(link);
    send_mission_ack(link, msg, mission_type(), result);
    end_transfer();
}

void MissionItemProtocol::end_transfer()
{
    free_upload_resources();
    _receiving = false;
    _link = nullptr;
}

void MissionItemProtocol::handle_mission_clear_all(GCS_MAVLINK &link, const mavlink_message_t &msg)
{
    // Clearing during an upload would change the item count by which handle_mission_item chooses
    // between replacing and appending.
    if (_receiving) {
        send_mission_ack(link, msg, mission_type(), MISSION_ERROR);
        return;
    }
    send_mission_ack(link, msg, mission_type(), clear_all_items() ? MISSION_ACCEPTED : MISSION_ERROR);
}

void MissionItemProtocol::update()
{
    if (!_receiving) {
        return;
    }
    if (_link == nullptr) {
        NV::internalerror().error(NV_InternalError::error_t::gcs_bad_link, __LINE__);
        return;
    }
    const uint32_t now = NV_HAL::millis();
    // Unsigned subtraction keeps the age right when the millisecond counter wraps.
    if (now - _timelast_receive_ms > ITEM_TIMEOUT_MS) {
        GCS_MAVLINK &link = *_link;
        _receiving = false;
        timeout();
        // There is no received message to reply to here, so one is made up with the two ids that
        // send_mission_ack reads.
        mavlink_message_t uploader{};
        uploader.sysid = _dest_sysid;
        uploader.compid = _dest_compid;
        send_mission_ack(link, uploader, mission_type(), MISSION_OPERATION_CANCELLED);
        end_transfer();
        return;
    }
    // _timelast_request_ms moves when a request is actually sent, so one that found no room is
    // queued again. The link's slowdown lengthens the wait.
    if (now - _timelast_request_ms > RE_REQUEST_MS + _link->get_stream_slowdown_ms()) {
        _link->send_message(next_item_nv_message_id());
    }
}
