#pragma once

// Frame signatures: the first 6 bytes of SHA-256 over the secret key, the 10 header
// bytes, the payload, the checksum, the link id and the 6-byte time stamp.

#include "platform/mavlink/mavlink_types.h"

// Writes the 13-byte signature block of an outgoing frame (link id, time stamp,
// signature) and advances the signing time stamp by one.
void mavlink_sign_frame(mavlink_signing_t* signing, const uint8_t* header, const uint8_t* payload,
                        uint8_t payload_len, const uint8_t* checksum, uint8_t* block);

// Checks a complete signed MAVLink 2 frame (start byte first, payload_len payload
// bytes, then checksum and signature block) against the channel's key and replay
// state. On success the sender's stream and the channel time stamp move forward.
bool mavlink_check_signature(mavlink_signing_t* signing, mavlink_signing_streams_t* streams,
                             const uint8_t* frame, uint8_t payload_len);
