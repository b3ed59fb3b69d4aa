// The receive side: a stream of frames, zero-fill, statistics and signature checks.

#include <gtest/gtest.h>

#include <cstring>

#include "mavlink/messages.h"
#include "platform/mavlink/mavlink_crc.h"
#include "tests/platform/mavlink/test_bytes.h"

namespace {

// Complete captured frames, checksum included. Their sequence numbers differ (0 here, 7 in the
// MAVLink 1 heartbeat, 2 in the status text, 1 in the parameter), so a test can tell which came
// last.
const Bytes HEARTBEAT_V2 = from_hex("fd090000000101000000050000000203510303590e");
const Bytes HEARTBEAT_V1 = from_hex("fe090701010005000000020351030344bd");
const Bytes STATUSTEXT_SHORT = from_hex(
    "fd1a0000020101fd00000250726541726d3a205468726f74746c6520746f6f2068696768f809");
const Bytes PARAM_VALUE = from_hex(
    "fd190000010101160000713d0a3e46052a004154435f5241545f524c4c5f5000000009f6d3");

// A MAVLink 2 frame with any payload, its checksum made with the given CRC extra.
Bytes v2_frame(uint32_t msgid, const Bytes& payload, uint8_t crc_extra, uint8_t seq = 0) {
    // The length is one byte, so the payload may hold at most 255 bytes. Both flag bytes are zero,
    // and the id is written as three bytes, low byte first.
    Bytes f = {MAVLINK_V2_STX, uint8_t(payload.size()), 0, 0, seq, 1, 1,
               uint8_t(msgid), uint8_t(msgid >> 8), uint8_t(msgid >> 16)};
    f = f + payload;
    // The checksum leaves out the start byte, covers the rest of the header and the payload, and
    // ends with the CRC extra, which is never sent. A wrong extra therefore looks like a damaged
    // frame.
    const uint16_t crc = mavlink_crc_accumulate(
        mavlink_crc_accumulate(MAVLINK_CRC_INIT, f.data() + 1, f.size() - 1), crc_extra);
    f.push_back(uint8_t(crc));
    f.push_back(uint8_t(crc >> 8));
    return f;
}

TEST(MavlinkParser, MixedStreamByteByByte) {
    mavlink_status_t status{};
    const auto msgs = parse_all(status, HEARTBEAT_V2 + PARAM_VALUE + HEARTBEAT_V1 + STATUSTEXT_SHORT);
    ASSERT_EQ(msgs.size(), 4u);
    EXPECT_EQ(msgs[0].msgid, MAVLINK_MSG_ID_HEARTBEAT);
    EXPECT_EQ(msgs[1].msgid, MAVLINK_MSG_ID_PARAM_VALUE);
    EXPECT_EQ(msgs[2].magic, MAVLINK_V1_STX);
    EXPECT_EQ(msgs[3].msgid, MAVLINK_MSG_ID_STATUSTEXT);
    EXPECT_EQ(status.rx_success_count, 4u);
    EXPECT_EQ(status.rx_drop_count, 0u);
    // The number of the last frame in the stream, the status text.
    EXPECT_EQ(status.current_rx_seq, 2);
    // The flag follows the latest frame: a MAVLink 1 frame came earlier, but the stream ended in
    // MAVLink 2.
    EXPECT_EQ(status.flags & MAVLINK_STATUS_FLAG_IN_MAVLINK1, 0);
    parse_all(status, HEARTBEAT_V1);
    EXPECT_NE(status.flags & MAVLINK_STATUS_FLAG_IN_MAVLINK1, 0);
}

TEST(MavlinkParser, ShortPayloadIsZeroFilled) {
    // A long message first leaves its bytes in the message buffer.
    mavlink_status_t status{};
    // One message buffer serves both frames, so leftovers of the first would show up in the
    // second.
    mavlink_message_t msg{};
    // 54 is the full length with extensions: severity, 50 characters, two id bytes and chunk_seq.
    Bytes full(54, 0x41);
    for (uint8_t b : v2_frame(MAVLINK_MSG_ID_STATUSTEXT, full, MAVLINK_MSG_ID_STATUSTEXT_CRC)) {
        mavlink_parse_char(&status, b, &msg);
    }
    bool got = false;
    for (uint8_t b : STATUSTEXT_SHORT) {
        // Overwritten for each byte, so it ends true only if the very last byte completes the
        // frame.
        got = mavlink_parse_char(&status, b, &msg);
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(msg.len, 26);
    mavlink_statustext_t st;
    mavlink_msg_statustext_decode(&msg, &st);
    EXPECT_EQ(std::string(st.text, 25), "PreArm: Throttle too high");
    // Only 26 payload bytes arrived: the severity and 25 characters. The other half of the text
    // must be zero, not 'A'.
    EXPECT_EQ(std::string(st.text + 25, 25), std::string(25, '\0'));
    EXPECT_EQ(st.id, 0);
    EXPECT_EQ(st.chunk_seq, 0);
}

TEST(MavlinkParser, LongerPayloadThanKnownIsAcceptedAndKeptForResend) {
    // Four bytes more than this table knows for the message, as a sender with newer extension
    // fields would produce.
    Bytes payload(MAVLINK_MSG_ID_HEARTBEAT_LEN + 4, 0x11);
    mavlink_status_t status{};
    const auto msgs = parse_all(status, v2_frame(MAVLINK_MSG_ID_HEARTBEAT, payload, MAVLINK_MSG_ID_HEARTBEAT_CRC));
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].len, 13);
    // All 13 bytes are kept, including the 4 unknown ones, because the checksum covers them and a
    // forwarded frame must still match it.
    EXPECT_EQ(frame_bytes(msgs[0]).size(), 13u + MAVLINK_NUM_NON_PAYLOAD_BYTES);
}

TEST(MavlinkParser, RefusedFramesAreCounted) {
    struct Case {
        const char* name;
        Bytes bytes;
        uint32_t drops;
        uint32_t crc_errors;
    };
    Bytes bad_crc = HEARTBEAT_V2;
    // Damages only the checksum, so the header and payload still look valid.
    bad_crc.back() ^= 0xFF;
    Bytes v1_long = HEARTBEAT_V1;
    v1_long[1] = 10;
    // Offset 15 is 6 header bytes plus 9 of payload, so the extra byte sits before the checksum
    // and the length field stays truthful. The checksum is now stale, but the expected zero CRC
    // errors show that the length is refused first.
    v1_long.insert(v1_long.begin() + 15, 0);
    Bytes unknown_flag = HEARTBEAT_V2;
    // This also makes the checksum stale, yet the case expects a drop without a CRC error: the
    // flag is refused before the checksum counts.
    unknown_flag[2] = 0x02;
    const Case cases[] = {
        {"bad checksum", bad_crc, 1, 1},
        {"unknown id", v2_frame(3, Bytes(9, 1), 0), 1, 0},
        {"wrong CRC extra", v2_frame(MAVLINK_MSG_ID_HEARTBEAT, Bytes(9, 1), 0), 1, 1},
        {"MAVLink 1 length other than the base fields", v1_long, 1, 0},
        {"unknown incompatibility flag", unknown_flag, 1, 0},
        {"garbage without start bytes", Bytes(300, 0x55), 0, 0},
    };
    for (const Case& c : cases) {
        mavlink_status_t status{};
        EXPECT_TRUE(parse_all(status, c.bytes).empty()) << c.name;
        EXPECT_EQ(status.rx_drop_count, c.drops) << c.name;
        EXPECT_EQ(status.rx_crc_error_count, c.crc_errors) << c.name;
        // Reuses the same status, so a refused frame must not leave the parser stuck in the middle
        // of a frame.
        EXPECT_EQ(parse_all(status, HEARTBEAT_V2).size(), 1u) << c.name << ": next frame lost";
    }
}

TEST(MavlinkParser, FrameAfterACutOffFrameIsRecovered) {
    // The cut-off frame's length swallows the next frame's first bytes; the parser
    // finds that frame's start byte again when the checksum fails.
    const Bytes cut(PARAM_VALUE.begin(), PARAM_VALUE.begin() + 20);
    mavlink_status_t status{};
    // The full parameter frame is 37 bytes and 20 are present, so it takes 17 of the heartbeat's
    // 21 bytes before its checksum fails. Those bytes must be scanned again, not thrown away.
    const auto msgs = parse_all(status, cut + HEARTBEAT_V2 + Bytes(20, 0));
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].msgid, MAVLINK_MSG_ID_HEARTBEAT);
    EXPECT_EQ(status.rx_crc_error_count, 1u);
}

TEST(MavlinkParser, FrameInsideALongBogusFrameIsRecovered) {
    // A stray start byte whose "length" covers several real frames.
    const Bytes stray = {MAVLINK_V2_STX, 200, 0, 0, 0, 1, 1, 0, 0, 0};
    Bytes stream = stray;
    // The stray header claims 10 + 200 + 2 = 212 bytes. That swallows nine whole heartbeats and
    // part of the tenth, yet all 12 must come out, with a single drop for the bogus frame.
    for (int i = 0; i < 12; i++) {
        stream = stream + HEARTBEAT_V2;
    }
    mavlink_status_t status{};
    EXPECT_EQ(parse_all(status, stream).size(), 12u);
    EXPECT_EQ(status.rx_drop_count, 1u);
}

// Pairs a signing sender with a receiver that holds the same secret key but its own time stamp and
// stream table. The receiver state lives in the fixture, so successive receive calls within a test
// build on each other, as replay checks need.
class MavlinkSignedReceive : public ::testing::Test {
protected:
    void SetUp() override {
        memset(key_.secret_key, 0x33, sizeof(key_.secret_key));
        key_.flags = MAVLINK_SIGNING_FLAG_SIGN_OUTGOING;
        key_.link_id = 2;
        // Copied only after the key is filled in, so both sides share it; the time stamp is then
        // cleared so that tests can see it being raised by received frames.
        rx_signing_ = key_;
        rx_signing_.timestamp = 0;
        rx_.signing = &rx_signing_;
        rx_.signing_streams = &streams_;
    }

    // A signed HEARTBEAT from (sysid, 1) with the given time stamp.
    Bytes signed_frame(uint64_t timestamp, uint8_t sysid = 1) {
        mavlink_status_t tx{};
        // Set directly before each frame, so a test can also produce repeated or older stamps,
        // which a normal sender would not.
        key_.timestamp = timestamp;
        tx.signing = &key_;
        mavlink_message_t msg{};
        msg.msgid = MAVLINK_MSG_ID_HEARTBEAT;
        msg.payload[0] = 1;
        mavlink_finalize_message_status(&msg, sysid, 1, &tx, 9, 9, MAVLINK_MSG_ID_HEARTBEAT_CRC);
        return frame_bytes(msg);
    }

    size_t receive(const Bytes& bytes) { return parse_all(rx_, bytes).size(); }

    mavlink_signing_t key_{};
    mavlink_signing_t rx_signing_{};
    mavlink_signing_streams_t streams_{};
    mavlink_status_t rx_{};
};

TEST_F(MavlinkSignedReceive, GoodSignatureAcceptedAndTimeStampCarried) {
    EXPECT_EQ(receive(signed_frame(5000000)), 1u);
    EXPECT_NE(rx_.flags & MAVLINK_STATUS_FLAG_IN_SIGNED, 0);
    // The receiver moves its own time forward to the accepted stamp.
    EXPECT_EQ(rx_signing_.timestamp, 5000000u);
    EXPECT_EQ(streams_.num_streams, 1);
}

TEST_F(MavlinkSignedReceive, RefusedSignedFramesAreDrops) {
    Bytes tampered = signed_frame(100);
    // The last byte belongs to the signature, which the checksum does not cover. The frame is thus
    // a drop but not a CRC error.
    tampered.back() ^= 1;
    EXPECT_EQ(receive(tampered), 0u);
    EXPECT_EQ(rx_.rx_drop_count, 1u);
    EXPECT_EQ(rx_.rx_crc_error_count, 0u);

    const Bytes first = signed_frame(200);
    EXPECT_EQ(receive(first), 1u);
    EXPECT_EQ(receive(first), 0u) << "replayed";
    EXPECT_EQ(receive(signed_frame(150)), 0u) << "older than the stream";
    // One above the last accepted stamp is enough; equal or lower stamps were refused just before.
    EXPECT_EQ(receive(signed_frame(201)), 1u);

    // Moves the receiver far ahead so that the age limit for new streams applies. System id 9 has
    // no stream yet: one unit beyond the window is refused, and exactly on it is accepted.
    rx_signing_.timestamp = 10000000;
    EXPECT_EQ(receive(signed_frame(10000000 - MAVLINK_SIGNING_NEW_STREAM_WINDOW - 1, 9)), 0u)
        << "new stream more than a minute old";
    EXPECT_EQ(receive(signed_frame(10000000 - MAVLINK_SIGNING_NEW_STREAM_WINDOW, 9)), 1u);
    // The tampered, replayed, older and too old new-stream frames make four.
    EXPECT_EQ(rx_.rx_drop_count, 4u);
}

TEST_F(MavlinkSignedReceive, FullStreamTableRefusesNewSenders) {
    // Each system id opens a stream of its own, so this loop fills the table exactly.
    for (uint8_t sysid = 1; sysid <= MAVLINK_MAX_SIGNING_STREAMS; sysid++) {
        EXPECT_EQ(receive(signed_frame(100, sysid)), 1u);
    }
    EXPECT_EQ(receive(signed_frame(100, 200)), 0u);
    // Needs 101 because this sender's stream already stands at 100.
    EXPECT_EQ(receive(signed_frame(101, 1)), 1u) << "known senders go on";
}

TEST_F(MavlinkSignedReceive, UnsignedFramesNeedTheAcceptCallback) {
    EXPECT_EQ(receive(HEARTBEAT_V2 + HEARTBEAT_V1), 0u) << "no callback";
    // The callback decides per message id, so the parameter passes and the heartbeat does not.
    rx_signing_.accept_unsigned_callback = [](const mavlink_status_t*, uint32_t msgid) {
        return msgid == MAVLINK_MSG_ID_PARAM_VALUE;
    };
    EXPECT_EQ(receive(HEARTBEAT_V2 + PARAM_VALUE), 1u);
    // Two heartbeats were dropped without a callback and one more was refused by it.
    EXPECT_EQ(rx_.rx_drop_count, 3u);
}

TEST_F(MavlinkSignedReceive, ChannelWithoutSigningTakesSignedFrames) {
    // With no signing state attached there is no key to check against, so the signature does not
    // stop the frame.
    mavlink_status_t plain{};
    EXPECT_EQ(parse_all(plain, signed_frame(1)).size(), 1u);
}

}  // namespace
