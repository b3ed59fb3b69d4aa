/*
 * Decides whether this system processes a received frame and relays frames to other channels.
 * After discarding its own echoes, check_and_forward records the sender in the routes table,
 * settles radio, heartbeat and ADSB_VEHICLE frames by fixed rules, and matches the rest by target
 * against that table. The table is filled only from received frames, so a component can be reached
 * by its address only after it has been heard. Relaying passes on the received frame, while
 * send_to_components builds a new one.
 */
#include "gcs/mavlink_routing.h"

#include "gcs/gcs.h"

namespace {

bool is_radio(const mavlink_message_t &msg)
{
    return msg.msgid == MAVLINK_MSG_ID_RADIO || msg.msgid == MAVLINK_MSG_ID_RADIO_STATUS;
}

}  // namespace

void MAVLink_routing::get_targets(const mavlink_message_t &msg, int16_t &sysid, int16_t &compid)
{
    // -1 means that the message has no such field, which the caller treats like the broadcast
    // address 0. The 16-bit type keeps it apart from addresses up to 255.
    sysid = -1;
    compid = -1;
    const mavlink_msg_entry_t *entry = mavlink_get_msg_entry(msg.msgid);
    if (entry == nullptr) {
        return;
    }
    // The payload is zero-filled up to the message's full length.
    if (entry->target_system_offset != MAVLINK_NO_TARGET) {
        sysid = msg.payload[entry->target_system_offset];
    }
    if (entry->target_component_offset != MAVLINK_NO_TARGET) {
        compid = msg.payload[entry->target_component_offset];
    }
}

bool MAVLink_routing::check_and_forward(GCS_MAVLINK &in_link, const mavlink_message_t &msg)
{
    // Our own frame coming back (a radio echo).
    if (msg.sysid == mavlink_system.sysid && msg.compid == mavlink_system.compid) {
        return false;
    }
    const uint8_t in_channel = in_link.get_chan();
    learn_route(in_channel, msg);

    // Radio status describes the link it arrived on, so it is processed here and not relayed.
    if (is_radio(msg)) {
        return true;
    }
    if (msg.msgid == MAVLINK_MSG_ID_HEARTBEAT) {
        if (!in_link.is_private()) {
            handle_heartbeat(in_channel, msg);
        }
        return true;
    }
    if (msg.msgid == MAVLINK_MSG_ID_ADSB_VEHICLE) {
        return true;
    }

    int16_t target_system;
    int16_t target_component;
    get_targets(msg, target_system, target_component);
    const bool broadcast_system = target_system == 0 || target_system == -1;
    const bool broadcast_component = target_component == 0 || target_component == -1;
    const bool match_system = broadcast_system || target_system == mavlink_system.sysid;
    const bool match_component = match_system && (broadcast_component || target_component == mavlink_system.compid);
    const bool process_locally = match_system && match_component;

    // Frames from a private channel are not relayed to other channels.
    if (in_link.is_private()) {
        return process_locally;
    }
    if (process_locally && !broadcast_system && !broadcast_component) {
        return true;
    }

    bool forwarded = false;
    uint8_t sent_to_chan = 0;
    for (uint8_t i = 0; i < num_routes; i++) {
        const route &r = routes[i];
        GCS_MAVLINK *out_link = gcs().chan(r.channel);
        if (out_link == nullptr) {
            continue;
        }
        bool forward;
        if (out_link->is_private()) {
            forward = target_system == r.sysid && target_component == r.compid;
        } else {
            // For another system, a route to any of its components is enough, because
            // !match_system lifts the component test. For this system the component must match or
            // be a broadcast.
            forward = broadcast_system ||
                      (target_system == r.sysid &&
                       (broadcast_component || target_component == r.compid || !match_system));
        }
        const uint8_t bit = uint8_t(1U << r.channel);
        if (!forward || r.channel == in_channel || (sent_to_chan & bit) != 0) {
            continue;
        }
        if (out_link->check_payload_size(msg.len)) {
            _mavlink_resend_uart(out_link->get_chan(), &msg);
        }
        // The channel is marked even when the frame did not fit, so further routes on it cause no
        // second attempt.
        sent_to_chan |= bit;
        forwarded = true;
    }

    // With this system as 1/1, a frame for 1/100 is processed here if no route took it to another
    // channel; if one did, the result is false. Frames broadcast to all systems are both relayed
    // and processed.
    if ((!forwarded && match_system) || broadcast_system) {
        return true;
    }
    return process_locally;
}

void MAVLink_routing::learn_route(uint8_t in_channel, const mavlink_message_t &msg)
{
    if (msg.sysid == 0 || (msg.sysid == mavlink_system.sysid && (msg.compid == mavlink_system.compid || msg.compid == 0))) {
        return;
    }
    // A sender heard on two channels gets an entry for each. Entries are not removed, and once the
    // table is full new senders are ignored.
    for (uint8_t i = 0; i < num_routes; i++) {
        route &r = routes[i];
        if (r.sysid == msg.sysid && r.compid == msg.compid && r.channel == in_channel) {
            if (r.mavtype == 0 && msg.msgid == MAVLINK_MSG_ID_HEARTBEAT) {
                r.mavtype = msg.payload[4];  // HEARTBEAT type, after the 32-bit custom_mode
            }
            return;
        }
    }
    if (num_routes >= MAX_ROUTES) {
        return;
    }
    route &r = routes[num_routes++];
    r.sysid = msg.sysid;
    r.compid = msg.compid;
    r.channel = in_channel;
    r.mavtype = msg.msgid == MAVLINK_MSG_ID_HEARTBEAT ? msg.payload[4] : 0;
}

void MAVLink_routing::handle_heartbeat(uint8_t in_channel, const mavlink_message_t &msg)
{
    // Channels on which the sender was itself heard are left out, so that its heartbeat does not
    // circle back. With public channels 0, 1 and 2 active, a heartbeat arriving on 0 from a sender
    // also known on 2 goes to channel 1 only.
    uint8_t mask = uint8_t(GCS_MAVLINK::active_channel_mask() & ~GCS_MAVLINK::private_channel_mask() &
                           ~(1U << in_channel));
    for (uint8_t i = 0; i < num_routes; i++) {
        if (routes[i].sysid == msg.sysid && routes[i].compid == msg.compid) {
            mask &= uint8_t(~(1U << routes[i].channel));
        }
    }
    for (uint8_t c = 0; c < MAVLINK_NUM_CHANNELS; c++) {
        if ((mask & (1U << c)) == 0) {
            continue;
        }
        GCS_MAVLINK *out_link = gcs().chan(c);
        if (out_link != nullptr && out_link->txspace() >= uint32_t(msg.len) + out_link->packet_overhead()) {
            _mavlink_resend_uart(out_link->get_chan(), &msg);
        }
    }
}

void MAVLink_routing::send_to_components(uint32_t msgid, const uint8_t *pkt, uint8_t pkt_len)
{
    const mavlink_msg_entry_t *entry = mavlink_get_msg_entry(msgid);
    if (entry == nullptr || pkt_len > entry->max_length) {
        return;
    }
    uint8_t sent_to_chan = 0;
    for (uint8_t i = 0; i < num_routes; i++) {
        const route &r = routes[i];
        const uint8_t bit = uint8_t(1U << r.channel);
        if (r.sysid != mavlink_system.sysid || (sent_to_chan & bit) != 0) {
            continue;
        }
        GCS_MAVLINK *out_link = gcs().chan(r.channel);
        if (out_link == nullptr ||
            out_link->txspace() < uint32_t(entry->max_length) + out_link->packet_overhead()) {
            continue;
        }
        // Marked only after the space check, so a later route on the same channel can still try if
        // this one found it full.
        sent_to_chan |= bit;
        _mav_finalize_message_chan_send(out_link->get_chan(), msgid, pkt, entry->min_length, pkt_len,
                                        entry->crc_extra);
    }
}
