// libFuzzer target for the receive side. The first input byte chooses the channel
// set-up (bit 0: check signatures, bit 1: accept unsigned frames); the rest is fed to
// the parser byte by byte. Every delivered frame must be known to the table, decode
// and pack back to the same payload, and survive framing and parsing again unchanged.

#include <cstdint>
#include <cstring>

#include "platform/mavlink/mavlink_framing.h"
#include "platform/mavlink/mavlink_parser.h"
#include "platform/mavlink/mavlink_table.h"

namespace {

void require(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

bool same_frame(const mavlink_message_t& a, const mavlink_message_t& b) {
    uint8_t fa[MAVLINK_MAX_FRAME_LEN];
    uint8_t fb[MAVLINK_MAX_FRAME_LEN];
    const uint16_t na = mavlink_message_to_bytes(&a, fa);
    const uint16_t nb = mavlink_message_to_bytes(&b, fb);
    return na == nb && memcmp(fa, fb, na) == 0;
}

// Parses bytes on a plain channel; true when exactly one frame comes out.
bool parse_one(const uint8_t* bytes, uint16_t len, mavlink_message_t* out) {
    mavlink_status_t status{};
    int frames = 0;
    for (uint16_t i = 0; i < len; i++) {
        frames += mavlink_parse_char(&status, bytes[i], out) ? 1 : 0;
    }
    return frames == 1 && status.rx_drop_count == 0;
}

void check_delivered(const mavlink_message_t& msg) {
    const mavlink_msg_entry_t* entry = mavlink_get_msg_entry(msg.msgid);
    require(entry != nullptr);
    require(msg.magic == MAVLINK_V1_STX || msg.magic == MAVLINK_V2_STX);
    require(msg.magic == MAVLINK_V2_STX || msg.len == entry->min_length);
    for (uint16_t i = msg.len; i < entry->max_length; i++) {
        require(msg.payload[i] == 0);
    }

    // The bytes of the frame parse back to the same frame.
    uint8_t bytes[MAVLINK_MAX_FRAME_LEN];
    const uint16_t n = mavlink_message_to_bytes(&msg, bytes);
    require(n == mavlink_message_frame_len(&msg));
    mavlink_message_t again;
    require(parse_one(bytes, n, &again));
    require(same_frame(msg, again));

    // Decoding and packing give the payload back.
    alignas(8) uint8_t fields[MAVLINK_MAX_PAYLOAD_LEN + 16];
    mavlink_unpack_struct(entry, &msg, fields);
    mavlink_message_t packed{};
    packed.msgid = msg.msgid;
    mavlink_pack_struct(entry, fields, packed.payload);
    require(memcmp(packed.payload, msg.payload, entry->max_length) == 0);

    // Framed again as MAVLink 2 (truncated) it parses to the same payload.
    mavlink_status_t tx{};
    const uint16_t len = mavlink_finalize_message_status(&packed, msg.sysid, msg.compid, &tx,
                                                         entry->min_length, entry->max_length,
                                                         entry->crc_extra);
    require(len > 0);
    require(packed.len == mavlink_trimmed_length(msg.payload, entry->max_length));
    require(parse_one(bytes, mavlink_message_to_bytes(&packed, bytes), &again));
    require(memcmp(again.payload, msg.payload, entry->max_length) == 0);
}

bool accept_unsigned(const mavlink_status_t*, uint32_t) { return true; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t options = data[0];
    mavlink_signing_t signing{};
    mavlink_signing_streams_t streams{};
    mavlink_status_t status{};
    if (options & 1) {
        memset(signing.secret_key, 0x42, sizeof(signing.secret_key));
        signing.accept_unsigned_callback = (options & 2) ? accept_unsigned : nullptr;
        status.signing = &signing;
        status.signing_streams = &streams;
    }
    mavlink_message_t msg;
    uint32_t delivered = 0;
    for (size_t i = 1; i < size; i++) {
        if (mavlink_parse_char(&status, data[i], &msg)) {
            delivered++;
            check_delivered(msg);
        }
        require(status.rx_count <= MAVLINK_MAX_FRAME_LEN);
        require(status.rx_checked <= status.rx_count);
    }
    require(status.rx_success_count == delivered);
    require(status.rx_crc_error_count <= status.rx_drop_count);
    require(streams.num_streams <= MAVLINK_MAX_SIGNING_STREAMS);
    return 0;
}
