// A channel's share of the mission, fence and rally lists: the item messages handed to
// the protocol of their list, guided and altitude requests sent as mission items, the
// mission's current item, the legacy rally and fence point messages, the fence's
// enable command and status.
#include "board/hal/system.h"
#include "control/avoidance/avoidance.h"
#include "control/fence/fence.h"
#include "control/mission/rally.h"
#include "gcs/gcs.h"
#include "gcs/gcs_mavlink_common.h"
#include "gcs/mission_item_protocol.h"

// One queue per channel, static so that a single report can be put into the queue of every
// channel. A channel empties its own entry in try_send_mission_message, at the pace its port
// allows.
GCS_MAVLINK_Common::ReachedQueue GCS_MAVLINK_Common::mission_items_reached[MAVLINK_NUM_CHANNELS];

namespace {

// Types 0 to 2 can have a protocol. protocol_for turns anything from 3 up into nullptr, so a type
// of 255 is treated as a list that is not kept.
constexpr uint8_t MISSION_TYPE_COUNT = 3;
// MISSION_ITEM's `current` values that are not list items.
constexpr uint8_t CURRENT_GUIDED_POSITION = 2;
constexpr uint8_t CURRENT_ALTITUDE_CHANGE = 3;
// MISSION_STATE values.
constexpr uint8_t MISSION_STATE_UNKNOWN = 0;
constexpr uint8_t MISSION_STATE_NO_MISSION = 1;
constexpr uint8_t MISSION_STATE_NOT_STARTED = 2;
constexpr uint8_t MISSION_STATE_ACTIVE = 3;
constexpr uint8_t MISSION_STATE_COMPLETE = 5;
// FENCE_BREACH and FENCE_MITIGATE values.
constexpr uint8_t FENCE_BREACH_NONE = 0;
constexpr uint8_t FENCE_BREACH_MINALT = 1;
constexpr uint8_t FENCE_BREACH_MAXALT = 2;
constexpr uint8_t FENCE_BREACH_BOUNDARY = 3;
constexpr uint8_t FENCE_MITIGATE_NONE = 0;
constexpr uint8_t FENCE_MITIGATE_UNKNOWN = 1;
constexpr uint8_t FENCE_MITIGATE_VEL_LIMIT = 2;
constexpr uint32_t AVOIDANCE_RECENT_MS = 500;

// The mission type of a message with a `mission_type` field.
template <typename T>
uint8_t type_of(const mavlink_message_t &msg, uint32_t msgid)
{
    // Cleared first, so a field that the unpacking leaves alone reads as 0.
    T packet{};
    mavlink_unpack_struct(mavlink_get_msg_entry(msgid), &msg, &packet);
    return packet.mission_type;
}

// Finds the list a message is about before its packet is decoded in full. The packets differ in
// layout, so the type has to be read through the struct of the message at hand. A message without
// a case here counts as one for the mission.
uint8_t mission_type_of(const mavlink_message_t &msg)
{
    switch (msg.msgid) {
    case MAVLINK_MSG_ID_MISSION_WRITE_PARTIAL_LIST:
        return type_of<mavlink_mission_write_partial_list_t>(msg, msg.msgid);
    case MAVLINK_MSG_ID_MISSION_REQUEST:
        return type_of<mavlink_mission_request_t>(msg, msg.msgid);
    case MAVLINK_MSG_ID_MISSION_REQUEST_LIST:
        return type_of<mavlink_mission_request_list_t>(msg, msg.msgid);
    case MAVLINK_MSG_ID_MISSION_COUNT:
        return type_of<mavlink_mission_count_t>(msg, msg.msgid);
    case MAVLINK_MSG_ID_MISSION_CLEAR_ALL:
        return type_of<mavlink_mission_clear_all_t>(msg, msg.msgid);
    case MAVLINK_MSG_ID_MISSION_REQUEST_INT:
        return type_of<mavlink_mission_request_int_t>(msg, msg.msgid);
    default:
        return MISSION_TYPE_MISSION;
    }
}

// Gives nullptr both for a type out of range and when there are no protocols at all, so callers
// have to test the result before use.
MissionItemProtocol *protocol_for(uint8_t type)
{
    GCS_ItemProtocols *protocols = gcs().item_protocols();
    return protocols == nullptr || type >= MISSION_TYPE_COUNT ? nullptr : protocols->protocol(type);
}

// The type goes back as it came, even one outside MISSION_TYPE_COUNT, so the sender can match the
// answer to its request.
void send_ack(GCS_MAVLINK &link, const mavlink_message_t &msg, uint8_t type, uint8_t result)
{
    MissionItemProtocol::send_mission_ack(link, msg, MissionType(type), MissionResult(result));
}

}  // namespace

// Sorts the messages in stages: acknowledgements are dropped, items and set-current requests go to
// their own handlers, and the rest goes to the protocol of the list it names. The items must leave
// before mission_type_of, which has no case for them and would take a fence item for a mission
// item.
void GCS_MAVLINK_Common::handle_common_mission_message(const mavlink_message_t &msg)
{
    if (msg.msgid == MAVLINK_MSG_ID_MISSION_ACK) {
        return;
    }
    if (msg.msgid == MAVLINK_MSG_ID_MISSION_ITEM || msg.msgid == MAVLINK_MSG_ID_MISSION_ITEM_INT) {
        handle_mission_item(msg);
        return;
    }
    if (msg.msgid == MAVLINK_MSG_ID_MISSION_SET_CURRENT) {
        // Without a mission the request is dropped and gets no answer.
        if (NV_Mission *mission = NV::mission()) {
            handle_mission_set_current(*mission, msg);
        }
        return;
    }
    const uint8_t type = mission_type_of(msg);
    MissionItemProtocol *protocol = protocol_for(type);
    if (protocol == nullptr) {
        // A list this vehicle does not keep; the requests for one of its items are not
        // worth an answer.
        if (msg.msgid != MAVLINK_MSG_ID_MISSION_REQUEST && msg.msgid != MAVLINK_MSG_ID_MISSION_REQUEST_INT) {
            send_ack(*this, msg, type, MISSION_UNSUPPORTED);
        }
        return;
    }
    switch (msg.msgid) {
    case MAVLINK_MSG_ID_MISSION_WRITE_PARTIAL_LIST: {
        mavlink_mission_write_partial_list_t packet;
        mavlink_msg_mission_write_partial_list_decode(&msg, &packet);
        protocol->handle_mission_write_partial_list(*this, packet, msg);
        break;
    }
    case MAVLINK_MSG_ID_MISSION_REQUEST: {
        mavlink_mission_request_t packet;
        mavlink_msg_mission_request_decode(&msg, &packet);
        protocol->handle_mission_request(*this, packet, msg);
        break;
    }
    case MAVLINK_MSG_ID_MISSION_REQUEST_INT: {
        mavlink_mission_request_int_t packet;
        mavlink_msg_mission_request_int_decode(&msg, &packet);
        protocol->handle_mission_request_int(*this, packet, msg);
        break;
    }
    case MAVLINK_MSG_ID_MISSION_REQUEST_LIST:
        protocol->handle_mission_request_list(*this, msg);
        break;
    case MAVLINK_MSG_ID_MISSION_COUNT: {
        mavlink_mission_count_t packet;
        mavlink_msg_mission_count_decode(&msg, &packet);
        protocol->handle_mission_count(*this, packet, msg);
        break;
    }
    case MAVLINK_MSG_ID_MISSION_CLEAR_ALL:
        protocol->handle_mission_clear_all(*this, msg);
        break;
    default:
        break;
    }
}

// Brings both item messages to the integer form, then decides what the item is. A guided or
// altitude request is carried out and acknowledged here; a list item is handed to the protocol of
// its list.
void GCS_MAVLINK_Common::handle_mission_item(const mavlink_message_t &msg)
{
    mavlink_mission_item_int_t item;
    const bool was_float_item = msg.msgid == MAVLINK_MSG_ID_MISSION_ITEM;
    if (was_float_item) {
        mavlink_mission_item_t float_item;
        mavlink_msg_mission_item_decode(&msg, &float_item);
        const NV_Mission::Result result = NV_Mission::convert_MISSION_ITEM_to_MISSION_ITEM_INT(float_item, item);
        if (result != NV_Mission::ACCEPTED) {
            // The type is taken from the float item, because a failed conversion may not have
            // filled in the integer one.
            send_ack(*this, msg, float_item.mission_type, result);
            return;
        }
    } else {
        mavlink_msg_mission_item_int_decode(&msg, &item);
    }
    // This reading of current holds for the mission type alone: a fence or rally item with current
    // 2 or 3 goes on to its protocol like other items.
    if (item.mission_type == MISSION_TYPE_MISSION &&
        (item.current == CURRENT_GUIDED_POSITION || item.current == CURRENT_ALTITUDE_CHANGE)) {
        NV_Mission::Mission_Command cmd;
        const NV_Mission::Result result = NV_Mission::mavlink_int_to_mission_cmd(item, cmd);
        if (result != NV_Mission::ACCEPTED) {
            send_ack(*this, msg, item.mission_type, result);
            return;
        }
        // A refusal by the vehicle is reported as MISSION_ERROR, while a command that could not be
        // converted was answered above with the reason from the conversion.
        const bool accepted =
            item.current == CURRENT_GUIDED_POSITION ? handle_guided_request(cmd) : handle_change_alt_request(cmd);
        send_ack(*this, msg, item.mission_type, accepted ? MISSION_ACCEPTED : MISSION_ERROR);
        return;
    }
    MissionItemProtocol *protocol = protocol_for(item.mission_type);
    if (protocol == nullptr) {
        send_ack(*this, msg, item.mission_type, MISSION_UNSUPPORTED);
        return;
    }
    // The item is in integer form by now, so was_float_item is what tells the protocol which of
    // the two messages arrived.
    protocol->handle_mission_item(*this, msg, item, was_float_item);
}

// Changes the current item and confirms it with MISSION_CURRENT. An index that the mission refuses
// changes nothing here and gets no answer.
void GCS_MAVLINK_Common::handle_mission_set_current(NV_Mission &mission, const mavlink_message_t &msg)
{
    mavlink_mission_set_current_t packet;
    mavlink_msg_mission_set_current_decode(&msg, &packet);
    if (!mission.set_current_cmd(packet.seq)) {
        return;
    }
    // The confirmation goes out at once if the whole packet fits. Otherwise it is left to the
    // normal sending, which reads the current index from the mission at that time instead of using
    // the requested one.
    if (txspace() >= uint32_t(packet_overhead()) + MAVLINK_MSG_ID_MISSION_CURRENT_LEN) {
        send_mission_current(mission, packet.seq);
    } else {
        out_of_space_to_send();
        send_message(MSG_MISSION_CURRENT);
    }
}

// Reduces the mission to a MISSION_STATE value. A single command counts as no mission, in line
// with send_mission_current, which leaves one command out of the total.
uint8_t GCS_MAVLINK_Common::mission_state(const NV_Mission &mission) const
{
    if (mission.num_commands() <= 1) {
        return MISSION_STATE_NO_MISSION;
    }
    switch (mission.state()) {
    case NV_Mission::State::STOPPED:
        return MISSION_STATE_NOT_STARTED;
    case NV_Mission::State::RUNNING:
        return MISSION_STATE_ACTIVE;
    case NV_Mission::State::COMPLETE:
        return MISSION_STATE_COMPLETE;
    }
    // Reached when the state matches no case above; the switch has no default, so a compiler can
    // warn when a new state is added.
    return MISSION_STATE_UNKNOWN;
}

void GCS_MAVLINK_Common::send_mission_current(const NV_Mission &mission, uint16_t seq)
{
    const uint16_t count = mission.num_commands();
    // The total is one less than the stored count, so 5 commands are reported as 4. The test for 0
    // keeps an empty mission from wrapping round to 65535.
    mavlink_msg_mission_current_send(chan, seq, count > 0 ? uint16_t(count - 1) : 0, mission_state(mission),
                                     current_mode_runs_mission() ? 1 : 0, 0, 0, 0);
}

// Queues the report for the channels in use, then marks the message as due. The queues are filled
// first, so a channel that sends straight away finds the entry. The loop is bounded by the array
// as well as by the number of links.
void GCS_MAVLINK_Common::send_mission_item_reached_message(uint16_t seq)
{
    for (uint8_t i = 0; i < gcs().num_gcs() && i < MAVLINK_NUM_CHANNELS; i++) {
        mission_items_reached[i].push(seq);
    }
    gcs().send_message(MSG_MISSION_ITEM_REACHED);
}

// Adds at the end of a ring in which _first is the oldest entry and _count the number held. When
// full, the oldest report is given up for the new one.
void GCS_MAVLINK_Common::ReachedQueue::push(uint16_t seq)
{
    if (_count == SIZE) {
        pop();
    }
    // With _first at SIZE - 1 and one entry held, the new entry wraps round to index 0.
    _seq[(_first + _count) % SIZE] = seq;
    _count++;
}

// Reads the oldest entry without removing it, so that it can stay queued if sending it fails. On
// an empty queue seq is left untouched.
bool GCS_MAVLINK_Common::ReachedQueue::front(uint16_t &seq) const
{
    if (_count == 0) {
        return false;
    }
    seq = _seq[_first];
    return true;
}

void GCS_MAVLINK_Common::ReachedQueue::pop()
{
    // Keeps _count from going below zero on an empty queue.
    if (_count == 0) {
        return;
    }
    _first = uint8_t((_first + 1) % SIZE);
    _count--;
}

// --- Legacy point messages ------------------------------------------------------------

void GCS_MAVLINK_Common::handle_rally_point(const mavlink_message_t &msg)
{
    NV_Rally *rally = NV::rally();
    if (rally == nullptr) {
        return;
    }
    mavlink_rally_point_t packet;
    mavlink_msg_rally_point_decode(&msg, &packet);
    // The index must name an existing point: with a total of 3, indices 0 to 2 pass. The message
    // can therefore replace points but not lengthen the list.
    if (packet.idx >= rally->get_rally_total() || packet.idx >= rally->get_rally_max()) {
        send_text(MAV_SEVERITY_WARNING, "Bad rally point ID");
        return;
    }
    // A different count means that the sender works from another version of the list, so its point
    // is not stored.
    if (packet.count != rally->get_rally_total()) {
        send_text(MAV_SEVERITY_WARNING, "Bad rally point count");
        return;
    }
    // Bad coordinates end the request without a text, unlike the two checks above.
    if (!check_latlng(packet.lat, packet.lng)) {
        return;
    }
    // The values are matched to the fields of RallyLocation by position, so their order here must
    // follow the declaration.
    const RallyLocation point{packet.lat, packet.lng, packet.alt, packet.break_alt, packet.land_dir, packet.flags};
    if (!rally->set_rally_point_with_index(packet.idx, point)) {
        send_text(MAV_SEVERITY_CRITICAL, "Error setting rally point");
    }
}

void GCS_MAVLINK_Common::handle_rally_fetch_point(const mavlink_message_t &msg)
{
    NV_Rally *rally = NV::rally();
    if (rally == nullptr) {
        return;
    }
    mavlink_rally_fetch_point_t packet;
    mavlink_msg_rally_fetch_point_decode(&msg, &packet);
    if (packet.idx > rally->get_rally_total()) {
        send_text(MAV_SEVERITY_WARNING, "Bad rally point ID");
        return;
    }
    RallyLocation point;
    if (!rally->get_rally_point_with_index(packet.idx, point)) {
        send_text(MAV_SEVERITY_WARNING, "Failed to get rally point");
        return;
    }
    // If the reply does not fit it is dropped, not queued, and the other side has to ask again.
    if (check_payload_size(MAVLINK_MSG_ID_RALLY_POINT_LEN)) {
        // Addressed to the system and component that asked. The total sent along is the count that
        // handle_rally_point expects back with a changed point.
        mavlink_msg_rally_point_send(chan, point.lat, point.lng, point.alt, point.break_alt, point.land_dir,
                                     msg.sysid, msg.compid, packet.idx, rally->get_rally_total(), point.flags);
    }
}

void GCS_MAVLINK_Common::handle_fence_message(const mavlink_message_t &msg)
{
    // The polygon part of the fence decodes and answers these messages; without a fence they are
    // ignored.
    if (SK_Fence *fence = SK_Fence::get_singleton()) {
        fence->polyfence().handle_msg(*this, msg);
    }
}

// --- Fence -----------------------------------------------------------------------------

MAV_RESULT GCS_MAVLINK_Common::handle_command_do_fence_enable(const mavlink_command_int_t &packet)
{
    SK_Fence *fence = SK_Fence::get_singleton();
    if (fence == nullptr) {
        return MAV_RESULT_UNSUPPORTED;
    }
    // Written as a negated range test so that NaN fails too. It also keeps the conversion to
    // uint16_t below in range.
    if (!(packet.param1 >= 0.0f && packet.param1 < 65536.0f)) {
        return MAV_RESULT_FAILED;
    }
    // The fraction is dropped, so 1.9 acts as 1 and 0.5 as 0.
    switch (uint16_t(packet.param1)) {
    case 0:
        fence->enable(false);
        return MAV_RESULT_ACCEPTED;
    case 1:
        // Switching on needs a fence to be present, while switching off has no such condition.
        if (!fence->present()) {
            return MAV_RESULT_FAILED;
        }
        fence->enable(true);
        return MAV_RESULT_ACCEPTED;
    case 2:
        fence->disable_floor();
        return MAV_RESULT_ACCEPTED;
    default:
        return MAV_RESULT_FAILED;
    }
}

// Returns false just for a lack of room, so that the message stays due. A missing or disabled
// fence returns true, as there is nothing to send.
bool GCS_MAVLINK_Common::send_fence_status()
{
    const SK_Fence *fence = SK_Fence::get_singleton();
    if (fence == nullptr || !fence->enabled()) {
        return true;
    }
    if (!check_payload_size(MAVLINK_MSG_ID_FENCE_STATUS_LEN)) {
        return false;
    }
    const uint8_t breaches = fence->get_breaches();
    uint8_t breach_type = FENCE_BREACH_NONE;
    // The message has room for one breach type, so the boundary comes before maximum altitude and
    // that before minimum altitude. Breaching the circle and the maximum altitude together is
    // reported as 3, the boundary.
    if ((breaches & (SK_Fence::FENCE_TYPE_CIRCLE | SK_Fence::FENCE_TYPE_POLYGON)) != 0) {
        breach_type = FENCE_BREACH_BOUNDARY;
    } else if ((breaches & SK_Fence::FENCE_TYPE_ALT_MAX) != 0) {
        breach_type = FENCE_BREACH_MAXALT;
    } else if ((breaches & SK_Fence::FENCE_TYPE_ALT_MIN) != 0) {
        breach_type = FENCE_BREACH_MINALT;
    }
    uint8_t mitigation = FENCE_MITIGATE_NONE;
    if (const SK_Avoid *avoid = SK_Avoid::get_singleton()) {
        const uint32_t last = avoid->last_limit_time_ms();
        // A time of 0 means that no limit has been applied. The unsigned difference stays right
        // when the millisecond clock wraps. With a limit at 10000 ms, 10400 gives VEL_LIMIT and
        // 10500 gives UNKNOWN; without avoidance the value stays NONE.
        mitigation = last != 0 && NV_HAL::millis() - last < AVOIDANCE_RECENT_MS ? FENCE_MITIGATE_VEL_LIMIT
                                                                                 : FENCE_MITIGATE_UNKNOWN;
    }
    mavlink_msg_fence_status_send(chan, fence->get_breach_time(), fence->get_breach_count(), breaches != 0 ? 1 : 0,
                                  breach_type, mitigation);
    return true;
}

// The return value says whether the kind belongs here; sent says whether it is finished or must
// stay due, and is left unset for a foreign kind.
bool GCS_MAVLINK_Common::try_send_mission_message(nv_message id, bool &sent)
{
    switch (id) {
    case MSG_NEXT_MISSION_ITEM_REQUEST:
    case MSG_NEXT_FENCE_ITEM_REQUEST:
    case MSG_NEXT_RALLY_ITEM_REQUEST: {
        const uint8_t type = id == MSG_NEXT_MISSION_ITEM_REQUEST ? MISSION_TYPE_MISSION
                             : id == MSG_NEXT_FENCE_ITEM_REQUEST ? MISSION_TYPE_FENCE
                                                                 : MISSION_TYPE_RALLY;
        // A list without a protocol has nothing to request, so the kind still counts as sent.
        if (MissionItemProtocol *protocol = protocol_for(type)) {
            protocol->queued_request_send();
        }
        sent = true;
        return true;
    }
    case MSG_MISSION_CURRENT: {
        const NV_Mission *mission = NV::mission();
        // Without a mission this is true, which ends the request with nothing sent.
        sent = mission == nullptr || check_payload_size(MAVLINK_MSG_ID_MISSION_CURRENT_LEN);
        if (mission != nullptr && sent) {
            const uint16_t index = mission->get_current_nav_index();
            // With no current item, index 0 is reported in place of the CMD_INDEX_NONE marker.
            send_mission_current(*mission, index == NV_Mission::CMD_INDEX_NONE ? 0 : index);
        }
        return true;
    }
    case MSG_MISSION_ITEM_REACHED: {
        // One message per queued report while the port has room; what is left stays
        // queued and the message due.
        ReachedQueue &queue = mission_items_reached[chan];
        uint16_t seq;
        sent = true;
        while (sent && queue.front(seq)) {
            sent = check_payload_size(MAVLINK_MSG_ID_MISSION_ITEM_REACHED_LEN);
            if (sent) {
                mavlink_msg_mission_item_reached_send(chan, seq);
                // Removed after the send, so a report that found no room keeps its place in the
                // queue.
                queue.pop();
            }
        }
        return true;
    }
    case MSG_FENCE_STATUS:
        sent = send_fence_status();
        return true;
    default:
        return false;
    }
}
