// Frames made outside this codebase: each decodes to its listed field values and goes
// out again byte for byte, through the send path and through encode into a message.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mavlink/messages.h"
#include "platform/mavlink/sha256.h"
#include "tests/platform/mavlink/fake_link.h"
#include "tests/platform/mavlink/test_bytes.h"

namespace {

struct ReferenceFrame {
    const char* description;
    const char* hex;
    void (*check_fields)(const mavlink_message_t& msg);
    void (*send_again)(mavlink_channel_t chan, const mavlink_message_t& msg);
    uint16_t (*encode_again)(mavlink_channel_t chan, const mavlink_message_t& msg, mavlink_message_t* out);
};

#include "reference_frames.inc"

// The signed reference frame's key: SHA-256 of this text.
void test_key(uint8_t* key) {
    const char* text = "raviri-test-key";
    Sha256 sha;
    sha.update(reinterpret_cast<const uint8_t*>(text), strlen(text));
    sha.finish(key);
}

uint64_t signing_timestamp(const mavlink_message_t& msg) {
    uint64_t t = 0;
    for (int i = 6; i >= 1; i--) {
        t = (t << 8) | msg.signature[i];
    }
    return t;
}

// Puts the channel where the sender of msg was: same version, sequence number, ids
// and, for a signed frame, the same key, link id and time stamp.
void prepare_sender(mavlink_channel_t chan, const mavlink_message_t& msg, mavlink_signing_t& signing) {
    mavlink_status_t& status = fake_channel(chan).status;
    status = mavlink_status_t{};
    status.current_tx_seq = msg.seq;
    if (msg.magic == MAVLINK_V1_STX) {
        status.flags = MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
    }
    if (msg.incompat_flags & MAVLINK_IFLAG_SIGNED) {
        signing = mavlink_signing_t{};
        test_key(signing.secret_key);
        signing.flags = MAVLINK_SIGNING_FLAG_SIGN_OUTGOING;
        signing.link_id = msg.signature[0];
        signing.timestamp = signing_timestamp(msg);
        status.signing = &signing;
    }
    mavlink_system = {msg.sysid, msg.compid};
}

TEST(MavlinkReferenceFrames, DecodeAndEncodeByteForByte) {
    ASSERT_GE(sizeof(reference_frames) / sizeof(reference_frames[0]), 10u);
    for (const ReferenceFrame& ref : reference_frames) {
        SCOPED_TRACE(ref.description);
        fake_link_reset();
        const Bytes bytes = from_hex(ref.hex);

        // Received on a channel that checks signatures with the reference key, so
        // the signed frame's signature is verified too.
        mavlink_signing_t rx_signing{};
        test_key(rx_signing.secret_key);
        mavlink_signing_streams_t streams{};
        mavlink_status_t rx{};
        rx.signing = &rx_signing;
        rx.signing_streams = &streams;
        rx_signing.accept_unsigned_callback = [](const mavlink_status_t*, uint32_t) { return true; };
        const auto msgs = parse_all(rx, bytes);
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(rx.rx_drop_count, 0u);
        const mavlink_message_t& msg = msgs[0];
        ref.check_fields(msg);
        EXPECT_EQ(to_hex(frame_bytes(msg)), ref.hex);

        mavlink_signing_t signing{};
        prepare_sender(MAVLINK_COMM_1, msg, signing);
        ref.send_again(MAVLINK_COMM_1, msg);
        EXPECT_EQ(to_hex(fake_channel(MAVLINK_COMM_1).sent), ref.hex) << "send path";

        prepare_sender(MAVLINK_COMM_2, msg, signing);
        mavlink_message_t encoded;
        memset(&encoded, 0xAA, sizeof(encoded));
        const uint16_t len = ref.encode_again(MAVLINK_COMM_2, msg, &encoded);
        EXPECT_EQ(len, bytes.size());
        EXPECT_EQ(to_hex(frame_bytes(encoded)), ref.hex) << "encode";
    }
}

}  // namespace
