#pragma once

// Framing of outgoing messages (MAVLink 1 or 2, trailing-zero truncation, sequence
// numbers, checksum, signature) and serialisation of framed messages.

#include "platform/mavlink/mavlink_types.h"

// Header, checksum and signature block of one outgoing frame; the payload stays in the
// caller's buffer, so a frame can be sent in pieces without being copied.
struct mavlink_envelope_t {
    uint8_t header[MAVLINK_V2_HEADER_LEN];
    uint8_t header_len;
    uint8_t payload_len;  // bytes of the payload that go on the wire
    bool sign;
    uint8_t checksum[MAVLINK_CHECKSUM_LEN];
    uint8_t signature[MAVLINK_SIGNATURE_BLOCK_LEN];

    uint16_t frame_len() const {
        return static_cast<uint16_t>(header_len + payload_len + MAVLINK_CHECKSUM_LEN +
                                     (sign ? MAVLINK_SIGNATURE_BLOCK_LEN : 0));
    }
};

// The payload length a MAVLink 2 sender puts on the wire: trailing zeros dropped,
// at least one byte kept.
uint8_t mavlink_trimmed_length(const uint8_t* payload, uint8_t len);

// Chooses the wire form of a message for a channel: MAVLink 1 (base fields only) when
// the status asks for it, else MAVLink 2, truncated and signed when the channel signs.
// A null status means MAVLink 2 unsigned. False when the message cannot be framed
// (an id above 255 on a MAVLink 1 channel).
bool mavlink_plan_frame(mavlink_envelope_t* env, const mavlink_status_t* status, uint32_t msgid,
                        const uint8_t* payload, uint8_t min_length, uint8_t length);

// Completes a planned frame: takes the channel's next sequence number (and signing time
// stamp), fills header, checksum and signature. The caller serialises senders.
void mavlink_seal_frame(mavlink_envelope_t* env, mavlink_status_t* status, uint8_t sysid,
                        uint8_t compid, uint32_t msgid, const uint8_t* payload, uint8_t crc_extra);

// Frames msg (msgid and length bytes of payload already set) for a channel with this
// status. Returns the frame length, 0 when the message cannot be framed.
uint16_t mavlink_finalize_message_status(mavlink_message_t* msg, uint8_t sysid, uint8_t compid,
                                         mavlink_status_t* status, uint8_t min_length,
                                         uint8_t length, uint8_t crc_extra);

// The header bytes of a framed message; returns their count (6 or 10).
uint8_t mavlink_message_header(const mavlink_message_t* msg, uint8_t* header);

// Length of a framed message on the wire.
uint16_t mavlink_message_frame_len(const mavlink_message_t* msg);

// Writes a framed message as it goes on the wire into buf (at least
// MAVLINK_MAX_FRAME_LEN bytes); returns the byte count.
uint16_t mavlink_message_to_bytes(const mavlink_message_t* msg, uint8_t* buf);
