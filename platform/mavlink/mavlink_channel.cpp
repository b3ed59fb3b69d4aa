/*
 * Sends messages on a channel and frames them for later use. A struct is packed into its wire
 * layout unless it already has it, then the frame is planned, the channel lock taken, the frame
 * sealed and its pieces written in wire order. The encode path runs the same planning and sealing
 * through mavlink_finalize_message_status but leaves the result in the caller's message and takes
 * no lock. Sequence numbers and signing state live in the channel status, which both paths share.
 */
#include "platform/mavlink/mavlink_channel.h"

#include "platform/mavlink/mavlink_framing.h"

void _mav_finalize_message_chan_send(mavlink_channel_t chan, uint32_t msgid, const void* packet,
                                     uint8_t min_length, uint8_t length, uint8_t crc_extra) {
    // mavlink_plan_frame would take a null status as unsigned MAVLink 2, so this test is what
    // keeps frames off a channel that does not exist.
    mavlink_status_t* status = mavlink_get_channel_status(chan);
    if (status == nullptr) {
        return;
    }
    const auto* payload = static_cast<const uint8_t*>(packet);
    mavlink_envelope_t env;
    // Planning comes before the lock because it fixes the frame length the lock needs; refusing
    // here leaves no lock to release.
    if (!mavlink_plan_frame(&env, status, msgid, payload, min_length, length)) {
        return;
    }
    comm_send_lock(chan, env.frame_len());
    // Sequence number and signing time stamp are taken under the lock.
    mavlink_seal_frame(&env, status, mavlink_system.sysid, mavlink_system.compid, msgid, payload,
                       crc_extra);
    comm_send_buffer(chan, env.header, env.header_len);
    comm_send_buffer(chan, payload, env.payload_len);
    comm_send_buffer(chan, env.checksum, MAVLINK_CHECKSUM_LEN);
    if (env.sign) {
        comm_send_buffer(chan, env.signature, MAVLINK_SIGNATURE_BLOCK_LEN);
    }
    comm_send_unlock(chan);
}

uint16_t mavlink_finalize_message_chan(mavlink_message_t* msg, uint8_t sysid, uint8_t compid,
                                       mavlink_channel_t chan, uint8_t min_length, uint8_t length,
                                       uint8_t crc_extra) {
    // Unlike the send path, a null status is passed on here: the message is then framed as
    // unsigned MAVLink 2 with sequence number 0.
    return mavlink_finalize_message_status(msg, sysid, compid, mavlink_get_channel_status(chan),
                                           min_length, length, crc_extra);
}

uint16_t mavlink_finalize_message(mavlink_message_t* msg, uint8_t sysid, uint8_t compid,
                                  uint8_t min_length, uint8_t length, uint8_t crc_extra) {
    return mavlink_finalize_message_chan(msg, sysid, compid, MAVLINK_COMM_0, min_length, length,
                                         crc_extra);
}

void _mavlink_resend_uart(mavlink_channel_t chan, const mavlink_message_t* msg) {
    uint8_t header[MAVLINK_V2_HEADER_LEN];
    // The header is rebuilt from the message's fields, while checksum and signature are reused;
    // changing a header field first would make both wrong.
    const uint8_t header_len = mavlink_message_header(msg, header);
    const uint8_t checksum[MAVLINK_CHECKSUM_LEN] = {static_cast<uint8_t>(msg->checksum),
                                                    static_cast<uint8_t>(msg->checksum >> 8)};
    // Matches the test in mavlink_message_frame_len, so the bytes written add up to the size given
    // to the lock.
    const bool sign = header_len == MAVLINK_V2_HEADER_LEN && (msg->incompat_flags & MAVLINK_IFLAG_SIGNED) != 0;
    comm_send_lock(chan, mavlink_message_frame_len(msg));
    comm_send_buffer(chan, header, header_len);
    comm_send_buffer(chan, msg->payload, msg->len);
    comm_send_buffer(chan, checksum, MAVLINK_CHECKSUM_LEN);
    if (sign) {
        comm_send_buffer(chan, msg->signature, MAVLINK_SIGNATURE_BLOCK_LEN);
    }
    comm_send_unlock(chan);
}

uint16_t mavlink_encode_struct(uint8_t sysid, uint8_t compid, mavlink_channel_t chan,
                               mavlink_message_t* msg, const mavlink_msg_entry_t* entry,
                               const void* fields) {
    // Must be set before finalizing, which reads the id from msg to choose and fill the header.
    msg->msgid = entry->msgid;
    mavlink_pack_struct(entry, fields, msg->payload);
    return mavlink_finalize_message_chan(msg, sysid, compid, chan, entry->min_length,
                                         entry->max_length, entry->crc_extra);
}

void mavlink_send_struct(mavlink_channel_t chan, const mavlink_msg_entry_t* entry, const void* fields) {
    const mavlink_field_run_t& first = mavlink_field_runs[entry->first_run];
    // With one run at offset 0 the struct's own bytes serve as payload; otherwise the runs are
    // gathered into a local buffer first.
    if (entry->run_count == 1 && first.struct_offset == 0) {
        // The struct already holds the wire layout.
        _mav_finalize_message_chan_send(chan, entry->msgid, fields, entry->min_length,
                                        entry->max_length, entry->crc_extra);
        return;
    }
    uint8_t payload[MAVLINK_MAX_PAYLOAD_LEN];
    mavlink_pack_struct(entry, fields, payload);
    _mav_finalize_message_chan_send(chan, entry->msgid, payload, entry->min_length,
                                    entry->max_length, entry->crc_extra);
}
