/*
 * Turns a payload into a MAVLink 1 or 2 frame in two steps, and turns framed messages back into
 * bytes. Planning settles version, payload length and signing without touching the channel status;
 * sealing then takes the sequence number and computes checksum and signature over exactly that
 * plan. mavlink_finalize_message_status runs both and copies the envelope into the message, from
 * which the remaining functions rebuild header, length and wire bytes.
 */
#include "platform/mavlink/mavlink_framing.h"

#include <cstring>

#include "platform/mavlink/mavlink_crc.h"
#include "platform/mavlink/mavlink_signing.h"

namespace {

// The start byte is left out. The CRC extra is added last but not transmitted, so a receiver whose
// message definition gives another value sees a checksum error.
uint16_t frame_checksum(const uint8_t* header, uint8_t header_len, const uint8_t* payload,
                        uint8_t payload_len, uint8_t crc_extra) {
    uint16_t crc = mavlink_crc_accumulate(MAVLINK_CRC_INIT, header + 1, header_len - 1u);
    crc = mavlink_crc_accumulate(crc, payload, payload_len);
    return mavlink_crc_accumulate(crc, crc_extra);
}

// True only when status and its signing state both exist; mavlink_seal_frame relies on this when
// it dereferences them for a signed frame.
bool signs_outgoing(const mavlink_status_t* status) {
    return status != nullptr && status->signing != nullptr &&
           (status->signing->flags & MAVLINK_SIGNING_FLAG_SIGN_OUTGOING) != 0;
}

}  // namespace

uint8_t mavlink_trimmed_length(const uint8_t* payload, uint8_t len) {
    // Only the tail is cut: {5, 0, 7, 0, 0} goes from 5 to 3 and keeps its inner zero. Four zeros
    // shrink to 1, and a length of 0 stays 0.
    while (len > 1 && payload[len - 1] == 0) {
        len--;
    }
    return len;
}

bool mavlink_plan_frame(mavlink_envelope_t* env, const mavlink_status_t* status, uint32_t msgid,
                        const uint8_t* payload, uint8_t min_length, uint8_t length) {
    const bool v1 = status != nullptr && (status->flags & MAVLINK_STATUS_FLAG_OUT_MAVLINK1) != 0;
    if (v1) {
        // The MAVLink 1 header has a single byte for the id.
        if (msgid > MAVLINK_V1_MAX_MSGID) {
            return false;
        }
        env->header_len = MAVLINK_V1_HEADER_LEN;
        // Zeros are not trimmed here, because the parser refuses a MAVLink 1 frame whose length
        // differs from the message's min_length. The smaller value is taken so the payload is
        // never read past length.
        env->payload_len = min_length < length ? min_length : length;
        env->sign = false;
    } else {
        env->header_len = MAVLINK_V2_HEADER_LEN;
        env->payload_len = mavlink_trimmed_length(payload, length);
        env->sign = signs_outgoing(status);
    }
    return true;
}

void mavlink_seal_frame(mavlink_envelope_t* env, mavlink_status_t* status, uint8_t sysid,
                        uint8_t compid, uint32_t msgid, const uint8_t* payload, uint8_t crc_extra) {
    uint8_t seq = 0;
    // Taken at sealing, so a message refused by planning uses up no number. The counter wraps from
    // 255 to 0.
    if (status != nullptr) {
        seq = status->current_tx_seq;
        status->current_tx_seq = static_cast<uint8_t>(seq + 1);
    }
    uint8_t* h = env->header;
    if (env->header_len == MAVLINK_V1_HEADER_LEN) {
        h[0] = MAVLINK_V1_STX;
        h[1] = env->payload_len;
        h[2] = seq;
        h[3] = sysid;
        h[4] = compid;
        h[5] = static_cast<uint8_t>(msgid);
    } else {
        h[0] = MAVLINK_V2_STX;
        h[1] = env->payload_len;
        // The flag has to be in place before the checksum and signature are computed, since both
        // cover this byte.
        h[2] = env->sign ? MAVLINK_IFLAG_SIGNED : 0;
        h[3] = 0;
        h[4] = seq;
        h[5] = sysid;
        h[6] = compid;
        // The id goes low byte first in 24 bits: 0x012345 is written as 0x45, 0x23, 0x01.
        h[7] = static_cast<uint8_t>(msgid);
        h[8] = static_cast<uint8_t>(msgid >> 8);
        h[9] = static_cast<uint8_t>(msgid >> 16);
    }
    const uint16_t crc = frame_checksum(h, env->header_len, payload, env->payload_len, crc_extra);
    env->checksum[0] = static_cast<uint8_t>(crc);
    env->checksum[1] = static_cast<uint8_t>(crc >> 8);
    // Signing comes last because the signature also covers the checksum bytes.
    if (env->sign) {
        mavlink_sign_frame(status->signing, h, payload, env->payload_len, env->checksum, env->signature);
    }
}

uint16_t mavlink_finalize_message_status(mavlink_message_t* msg, uint8_t sysid, uint8_t compid,
                                         mavlink_status_t* status, uint8_t min_length,
                                         uint8_t length, uint8_t crc_extra) {
    mavlink_envelope_t env;
    if (!mavlink_plan_frame(&env, status, msg->msgid, msg->payload, min_length, length)) {
        return 0;
    }
    mavlink_seal_frame(&env, status, sysid, compid, msg->msgid, msg->payload, crc_extra);
    // The message holds exactly what went on the wire: fields beyond it read as zero.
    memset(msg->payload + env.payload_len, 0, length - env.payload_len);
    msg->magic = env.header[0];
    msg->len = env.payload_len;
    // Byte 2 holds the flags in MAVLink 2 but the sequence number in MAVLink 1, hence the choice
    // by header length here and for seq.
    msg->incompat_flags = env.header_len == MAVLINK_V2_HEADER_LEN ? env.header[2] : 0;
    msg->compat_flags = 0;
    msg->seq = env.header_len == MAVLINK_V2_HEADER_LEN ? env.header[4] : env.header[2];
    msg->sysid = sysid;
    msg->compid = compid;
    msg->checksum = static_cast<uint16_t>(env.checksum[0] | (env.checksum[1] << 8));
    // An unsigned frame leaves the old signature bytes in msg; incompat_flags tells whether they
    // count.
    if (env.sign) {
        memcpy(msg->signature, env.signature, MAVLINK_SIGNATURE_BLOCK_LEN);
    }
    return env.frame_len();
}

// Any magic other than the MAVLink 1 start byte yields the 10-byte form, so header needs room for
// that many.
uint8_t mavlink_message_header(const mavlink_message_t* msg, uint8_t* header) {
    if (msg->magic == MAVLINK_V1_STX) {
        header[0] = MAVLINK_V1_STX;
        header[1] = msg->len;
        header[2] = msg->seq;
        header[3] = msg->sysid;
        header[4] = msg->compid;
        header[5] = static_cast<uint8_t>(msg->msgid);
        return MAVLINK_V1_HEADER_LEN;
    }
    header[0] = MAVLINK_V2_STX;
    header[1] = msg->len;
    header[2] = msg->incompat_flags;
    header[3] = msg->compat_flags;
    header[4] = msg->seq;
    header[5] = msg->sysid;
    header[6] = msg->compid;
    header[7] = static_cast<uint8_t>(msg->msgid);
    header[8] = static_cast<uint8_t>(msg->msgid >> 8);
    header[9] = static_cast<uint8_t>(msg->msgid >> 16);
    return MAVLINK_V2_HEADER_LEN;
}

// A 9-byte MAVLink 2 payload gives 10 + 9 + 2 = 21 bytes, or 34 with the 13-byte signature block.
uint16_t mavlink_message_frame_len(const mavlink_message_t* msg) {
    if (msg->magic == MAVLINK_V1_STX) {
        return static_cast<uint16_t>(MAVLINK_V1_HEADER_LEN + msg->len + MAVLINK_CHECKSUM_LEN);
    }
    const bool sign = (msg->incompat_flags & MAVLINK_IFLAG_SIGNED) != 0;
    return static_cast<uint16_t>(MAVLINK_V2_HEADER_LEN + msg->len + MAVLINK_CHECKSUM_LEN +
                                 (sign ? MAVLINK_SIGNATURE_BLOCK_LEN : 0));
}

uint16_t mavlink_message_to_bytes(const mavlink_message_t* msg, uint8_t* buf) {
    uint16_t n = mavlink_message_header(msg, buf);
    memcpy(buf + n, msg->payload, msg->len);
    n = static_cast<uint16_t>(n + msg->len);
    buf[n++] = static_cast<uint8_t>(msg->checksum);
    buf[n++] = static_cast<uint8_t>(msg->checksum >> 8);
    // The version is tested as well as the flag, since only MAVLink 2 frames carry a signature
    // block.
    if (msg->magic != MAVLINK_V1_STX && (msg->incompat_flags & MAVLINK_IFLAG_SIGNED) != 0) {
        memcpy(buf + n, msg->signature, MAVLINK_SIGNATURE_BLOCK_LEN);
        n = static_cast<uint16_t>(n + MAVLINK_SIGNATURE_BLOCK_LEN);
    }
    return n;
}
