#include "platform/mavlink/mavlink_parser.h"

#include <cstring>

#include "platform/mavlink/mavlink_crc.h"
#include "platform/mavlink/mavlink_signing.h"
#include "platform/mavlink/mavlink_table.h"

namespace {

enum class Verdict {
    need_more,  // the bytes so far are a valid start of a frame
    refuse,     // not a frame: resume at the next start byte inside it
    crc_error,  // likewise, counted as a checksum error too
    discard,    // a whole frame with a good checksum that is not accepted: skip all of it
    accept,     // a complete accepted frame
};

bool is_start_byte(uint8_t b) { return b == MAVLINK_V1_STX || b == MAVLINK_V2_STX; }

uint8_t header_len(const uint8_t* frame) {
    return frame[0] == MAVLINK_V2_STX ? MAVLINK_V2_HEADER_LEN : MAVLINK_V1_HEADER_LEN;
}

bool is_signed(const uint8_t* frame) {
    return frame[0] == MAVLINK_V2_STX && (frame[2] & MAVLINK_IFLAG_SIGNED) != 0;
}

// Valid once the length byte (and for MAVLink 2 the flags) are in.
uint16_t frame_len(const uint8_t* frame) {
    return static_cast<uint16_t>(header_len(frame) + frame[1] + MAVLINK_CHECKSUM_LEN +
                                 (is_signed(frame) ? MAVLINK_SIGNATURE_BLOCK_LEN : 0));
}

uint32_t frame_msgid(const uint8_t* frame) {
    if (frame[0] == MAVLINK_V1_STX) {
        return frame[5];
    }
    return frame[7] | (uint32_t(frame[8]) << 8) | (uint32_t(frame[9]) << 16);
}

bool checksum_ok(const uint8_t* frame, uint8_t crc_extra) {
    const uint16_t end = static_cast<uint16_t>(header_len(frame) + frame[1]);
    uint16_t crc = mavlink_crc_accumulate(MAVLINK_CRC_INIT, frame + 1, end - 1u);
    crc = mavlink_crc_accumulate(crc, crc_extra);
    return frame[end] == static_cast<uint8_t>(crc) && frame[end + 1] == static_cast<uint8_t>(crc >> 8);
}

// A channel that checks signatures takes signed frames that pass the check and unsigned
// frames its accept callback lets through.
bool signing_accepts(mavlink_status_t* status, const uint8_t* frame) {
    mavlink_signing_t* signing = status->signing;
    if (signing == nullptr) {
        return true;
    }
    if (is_signed(frame)) {
        return mavlink_check_signature(signing, status->signing_streams, frame, frame[1]);
    }
    return signing->accept_unsigned_callback != nullptr &&
           signing->accept_unsigned_callback(status, frame_msgid(frame));
}

// Examines the byte at pos given the bytes before it.
Verdict examine(mavlink_status_t* status, uint16_t pos) {
    const uint8_t* frame = status->rx_buffer;
    if (pos == 0) {
        return is_start_byte(frame[0]) ? Verdict::need_more : Verdict::refuse;
    }
    const bool v2 = frame[0] == MAVLINK_V2_STX;
    if (v2 && pos == 2 && (frame[2] & ~MAVLINK_IFLAG_KNOWN) != 0) {
        return Verdict::refuse;
    }
    if (pos == header_len(frame) - 1u) {
        status->rx_entry = mavlink_get_msg_entry(frame_msgid(frame));
        if (status->rx_entry == nullptr) {
            return Verdict::refuse;
        }
        // MAVLink 1 carries exactly the base fields.
        if (!v2 && frame[1] != status->rx_entry->min_length) {
            return Verdict::refuse;
        }
    }
    if (pos < header_len(frame) || pos + 1u < frame_len(frame)) {
        return Verdict::need_more;
    }
    if (!checksum_ok(frame, status->rx_entry->crc_extra)) {
        return Verdict::crc_error;
    }
    return signing_accepts(status, frame) ? Verdict::accept : Verdict::discard;
}

// Drops the first count bytes of the buffer; the rest is examined again.
void consume(mavlink_status_t* status, uint16_t count) {
    status->rx_count = static_cast<uint16_t>(status->rx_count - count);
    memmove(status->rx_buffer, status->rx_buffer + count, status->rx_count);
    status->rx_checked = 0;
}

// Drops the refused candidate up to the next start byte it contains.
void resync(mavlink_status_t* status) {
    uint16_t next = 1;
    while (next < status->rx_count && !is_start_byte(status->rx_buffer[next])) {
        next++;
    }
    consume(status, next);
}

void deliver(mavlink_status_t* status, mavlink_message_t* msg) {
    const uint8_t* frame = status->rx_buffer;
    const bool v2 = frame[0] == MAVLINK_V2_STX;
    const uint8_t hlen = header_len(frame);
    const uint8_t len = frame[1];
    msg->magic = frame[0];
    msg->len = len;
    msg->incompat_flags = v2 ? frame[2] : 0;
    msg->compat_flags = v2 ? frame[3] : 0;
    msg->seq = frame[v2 ? 4 : 2];
    msg->sysid = frame[v2 ? 5 : 3];
    msg->compid = frame[v2 ? 6 : 4];
    msg->msgid = frame_msgid(frame);
    memcpy(msg->payload, frame + hlen, len);
    const uint8_t full = status->rx_entry->max_length;
    if (len < full) {
        memset(msg->payload + len, 0, full - len);
    }
    msg->checksum = static_cast<uint16_t>(frame[hlen + len] | (frame[hlen + len + 1] << 8));
    if (is_signed(frame)) {
        memcpy(msg->signature, frame + hlen + len + MAVLINK_CHECKSUM_LEN, MAVLINK_SIGNATURE_BLOCK_LEN);
    }

    status->rx_success_count++;
    status->current_rx_seq = msg->seq;
    status->flags = static_cast<uint8_t>(status->flags & ~(MAVLINK_STATUS_FLAG_IN_MAVLINK1 |
                                                           MAVLINK_STATUS_FLAG_IN_SIGNED));
    if (!v2) {
        status->flags |= MAVLINK_STATUS_FLAG_IN_MAVLINK1;
    }
    if (is_signed(frame)) {
        status->flags |= MAVLINK_STATUS_FLAG_IN_SIGNED;
    }
}

// Examines the bytes not yet examined, refusing and resynchronising as needed, until
// a frame is accepted or the bytes run out. Kept out of line so that the per-byte
// fast path stays small.
__attribute__((noinline)) bool examine_pending(mavlink_status_t* status, mavlink_message_t* msg) {
    while (status->rx_checked < status->rx_count) {
        switch (examine(status, status->rx_checked)) {
        case Verdict::need_more:
            status->rx_checked++;
            break;
        case Verdict::refuse:
            if (status->rx_checked > 0) {
                status->rx_drop_count++;
            }
            resync(status);
            break;
        case Verdict::crc_error:
            status->rx_drop_count++;
            status->rx_crc_error_count++;
            resync(status);
            break;
        case Verdict::discard:
            status->rx_drop_count++;
            consume(status, frame_len(status->rx_buffer));
            break;
        case Verdict::accept:
            deliver(status, msg);
            consume(status, frame_len(status->rx_buffer));
            return true;
        }
    }
    return false;
}

}  // namespace

bool mavlink_parse_char(mavlink_status_t* status, uint8_t c, mavlink_message_t* msg) {
    // The buffer always has room: a held prefix is shorter than its frame, and bytes
    // left over after a delivered frame are at least one minimal frame fewer. The check
    // keeps a broken invariant from ever writing past the buffer.
    if (status->rx_count >= MAVLINK_MAX_FRAME_LEN) {
        status->rx_count = 0;
        status->rx_checked = 0;
    }
    const uint16_t pos = status->rx_count++;
    status->rx_buffer[pos] = c;
    // Fast path for payload bytes: nothing to examine before the frame's last byte.
    if (status->rx_checked == pos && pos >= header_len(status->rx_buffer) &&
        pos + 1u < frame_len(status->rx_buffer)) {
        status->rx_checked++;
        return false;
    }
    return examine_pending(status, msg);
}
