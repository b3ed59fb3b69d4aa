// The send side: wire form per channel, truncation, sequence numbers, signing, resend.

#include <gtest/gtest.h>

#include <cstring>

#include "mavlink/messages.h"
#include "tests/platform/mavlink/fake_link.h"
#include "tests/platform/mavlink/test_bytes.h"

namespace {

// Sends through the fake link and reads the recorded bytes back with the real parser. The channels
// and mavlink_system are globals that outlive a test, so they are reset before each one.
class MavlinkSend : public ::testing::Test {
protected:
    void SetUp() override { fake_link_reset(); }

    static Bytes& sent(mavlink_channel_t chan) { return fake_channel(chan).sent; }

    // Parses what a channel sent on a fresh receiver.
    static std::vector<mavlink_message_t> received(mavlink_channel_t chan, mavlink_status_t rx = {}) {
        // The status is a by-value copy, so counters start afresh on each call, but signing state
        // reached through its pointers is shared between calls.
        return parse_all(rx, sent(chan));
    }

    static void send_statustext(mavlink_channel_t chan, const char* text, uint16_t id) {
        mavlink_msg_statustext_send(chan, 6, text, id, 0);
    }
};

TEST_F(MavlinkSend, Mavlink2DropsTrailingZerosButKeepsOneByte) {
    send_statustext(MAVLINK_COMM_0, "hi", 0);
    mavlink_msg_param_request_list_send(MAVLINK_COMM_0, 0, 0);  // all-zero payload
    // The id 0x0100 is stored low byte first at offsets 51 and 52, after the severity and 50
    // characters. Only byte 52 is non-zero, so 53 bytes must be sent.
    mavlink_msg_statustext_send(MAVLINK_COMM_0, 0, "", 0x0100, 0);  // zeros inside are kept
    const auto msgs = received(MAVLINK_COMM_0);
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0].len, 3);  // severity, 'h', 'i'
    // Both payload bytes are zero, but one is always kept.
    EXPECT_EQ(msgs[1].len, 1);
    EXPECT_EQ(msgs[2].len, 53);  // the id's high byte is the last non-zero byte
    mavlink_statustext_t st;
    mavlink_msg_statustext_decode(&msgs[2], &st);
    EXPECT_EQ(st.id, 0x0100);
    EXPECT_EQ(sent(MAVLINK_COMM_0).size(), 3u * MAVLINK_NUM_NON_PAYLOAD_BYTES + 3 + 1 + 53);
    EXPECT_EQ(fake_channel(MAVLINK_COMM_0).frames_locked, 3u);
}

TEST_F(MavlinkSend, Mavlink1CarriesBaseFieldsOnly) {
    fake_channel(MAVLINK_COMM_1).status.flags = MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
    send_statustext(MAVLINK_COMM_1, "hi", 7);  // the extension field id is not sent
    const auto msgs = received(MAVLINK_COMM_1);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].magic, MAVLINK_V1_STX);
    EXPECT_EQ(msgs[0].len, MAVLINK_MSG_ID_STATUSTEXT_MIN_LEN);  // no truncation in MAVLink 1
    mavlink_statustext_t st;
    mavlink_msg_statustext_decode(&msgs[0], &st);
    // The id 7 never reached the wire, so decoding gives zero.
    EXPECT_EQ(st.id, 0);
    EXPECT_STREQ(st.text, "hi");
}

TEST_F(MavlinkSend, IdsAbove255OnlyInMavlink2) {
    fake_channel(MAVLINK_COMM_1).status.flags = MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
    const uint8_t key[32] = {1};
    // The same message goes to a MAVLink 2 and a MAVLink 1 channel. MAVLink 1 has a single byte
    // for the id, so the second send must write nothing and leave the sequence number unused.
    for (mavlink_channel_t chan : {MAVLINK_COMM_0, MAVLINK_COMM_1}) {
        mavlink_msg_setup_signing_send(chan, 99, 1, 1, key);
    }
    EXPECT_TRUE(sent(MAVLINK_COMM_1).empty());
    EXPECT_EQ(fake_channel(MAVLINK_COMM_1).status.current_tx_seq, 0) << "no sequence number used";
    const auto msgs = received(MAVLINK_COMM_0);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].msgid, MAVLINK_MSG_ID_SETUP_SIGNING);

    mavlink_message_t msg;
    const mavlink_setup_signing_t setup{99, 1, 1, {1}};
    // Encoding reports the same refusal as a length of 0.
    EXPECT_EQ(mavlink_msg_setup_signing_encode_chan(1, 1, MAVLINK_COMM_1, &msg, &setup), 0);
}

TEST_F(MavlinkSend, SequenceNumbersPerChannelWrap) {
    // Starting at 254 takes the 8-bit counter through 255 to 0 in three frames, while channel 3
    // keeps its own count from 0.
    fake_channel(MAVLINK_COMM_2).status.current_tx_seq = 254;
    for (int i = 0; i < 3; i++) {
        mavlink_msg_heartbeat_send(MAVLINK_COMM_2, 0, 2, 3, 0, 0);
    }
    mavlink_msg_heartbeat_send(MAVLINK_COMM_3, 0, 2, 3, 0, 0);
    const auto two = received(MAVLINK_COMM_2);
    ASSERT_EQ(two.size(), 3u);
    EXPECT_EQ(two[0].seq, 254);
    EXPECT_EQ(two[1].seq, 255);
    EXPECT_EQ(two[2].seq, 0);
    EXPECT_EQ(received(MAVLINK_COMM_3)[0].seq, 0);
}

TEST_F(MavlinkSend, UsesSystemIdsAndStampsTheProtocolVersion) {
    mavlink_system = {42, 190};
    mavlink_heartbeat_t hb{};
    // Deliberately not the expected value: the send has to overwrite it with MAVLINK_VERSION.
    hb.mavlink_version = 0;
    mavlink_msg_heartbeat_send_struct(MAVLINK_COMM_0, &hb);
    const auto msgs = received(MAVLINK_COMM_0);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].sysid, 42);
    EXPECT_EQ(msgs[0].compid, 190);
    mavlink_msg_heartbeat_decode(&msgs[0], &hb);
    EXPECT_EQ(hb.mavlink_version, MAVLINK_VERSION);
}

TEST_F(MavlinkSend, MissingChannelSendsNothing) {
    fake_channel(MAVLINK_COMM_4).exists = false;
    mavlink_msg_heartbeat_send(MAVLINK_COMM_4, 0, 2, 3, 0, 0);
    EXPECT_TRUE(sent(MAVLINK_COMM_4).empty());
    // Not even the lock may be taken for a channel that does not exist.
    EXPECT_EQ(fake_channel(MAVLINK_COMM_4).frames_locked, 0u);
}

TEST_F(MavlinkSend, SignedFramesCarryAnAdvancingTimeStamp) {
    mavlink_signing_t signing{};
    signing.flags = MAVLINK_SIGNING_FLAG_SIGN_OUTGOING;
    signing.link_id = 3;
    signing.timestamp = 1000;
    memset(signing.secret_key, 0x5A, sizeof(signing.secret_key));
    fake_channel(MAVLINK_COMM_0).status.signing = &signing;
    mavlink_msg_heartbeat_send(MAVLINK_COMM_0, 0, 2, 3, 0, 0);
    mavlink_msg_heartbeat_send(MAVLINK_COMM_0, 0, 2, 3, 0, 0);
    // The frames carry 1000 and 1001; the stored value is the stamp for the next frame.
    EXPECT_EQ(signing.timestamp, 1002u);
    // Each frame is 12 bytes of framing, 9 of payload and a 13-byte signature block, so 34 bytes.
    // The payload ends in the non-zero protocol version, so nothing is trimmed.
    EXPECT_EQ(sent(MAVLINK_COMM_0).size(), 2u * (MAVLINK_NUM_NON_PAYLOAD_BYTES + MAVLINK_SIGNATURE_BLOCK_LEN + 9));

    // A receiver with the same key accepts both; with another key it drops both.
    mavlink_signing_t rx_signing = signing;
    // Puts the receiver's time behind both frames instead of taking over the sender's 1002.
    rx_signing.timestamp = 0;
    mavlink_signing_streams_t streams{};
    mavlink_status_t rx{};
    rx.signing = &rx_signing;
    rx.signing_streams = &streams;
    const auto msgs = received(MAVLINK_COMM_0, rx);
    ASSERT_EQ(msgs.size(), 2u);
    // The signature block starts with the link id, followed by the time stamp with its low byte
    // first; for 1001 that byte is 233.
    EXPECT_EQ(msgs[0].signature[0], 3);
    EXPECT_EQ(msgs[1].signature[1], 1001 & 0xFF);
    rx_signing.secret_key[0] ^= 1;
    // The streams remember the stamps already accepted. Without this reset the replay check could
    // drop the frames by itself and the changed key would prove nothing.
    streams = {};
    EXPECT_TRUE(received(MAVLINK_COMM_0, rx).empty());

    // Without the sign-outgoing flag the channel sends unsigned frames.
    signing.flags = 0;
    sent(MAVLINK_COMM_0).clear();
    mavlink_msg_heartbeat_send(MAVLINK_COMM_0, 0, 2, 3, 0, 0);
    EXPECT_EQ(sent(MAVLINK_COMM_0).size(), MAVLINK_NUM_NON_PAYLOAD_BYTES + 9u);
}

TEST_F(MavlinkSend, ResendWritesTheFrameUnchanged) {
    const Bytes v2_signed = from_hex(
        "fd09010009010100000000000000060800000358c50100b0174d761f8e46028313ca");
    const Bytes v1 = from_hex("fe090701010005000000020351030344bd");
    mavlink_status_t rx{};
    const auto msgs = parse_all(rx, v2_signed + v1);
    ASSERT_EQ(msgs.size(), 2u);
    // An unrelated number that must appear neither in the resent bytes nor move on, because a
    // resent frame keeps its original header, checksum and signature.
    fake_channel(MAVLINK_COMM_3).status.current_tx_seq = 77;
    _mavlink_resend_uart(MAVLINK_COMM_3, &msgs[0]);
    _mavlink_resend_uart(MAVLINK_COMM_3, &msgs[1]);
    EXPECT_EQ(to_hex(sent(MAVLINK_COMM_3)), to_hex(v2_signed + v1));
    EXPECT_EQ(fake_channel(MAVLINK_COMM_3).status.current_tx_seq, 77) << "resend keeps the frame's own seq";
}

TEST_F(MavlinkSend, FinalizeUsesTheChannelStatus) {
    // A caller may replace the channel's sequence number around its own frames.
    mavlink_status_t& status = fake_channel(MAVLINK_COMM_1).status;
    status.current_tx_seq = 9;
    mavlink_message_t msg{};
    msg.msgid = MAVLINK_MSG_ID_PARAM_REQUEST_LIST;
    msg.payload[0] = 1;
    msg.payload[1] = 2;
    // Returns the full frame length, 12 + 2. Both payload bytes are non-zero, so trimming leaves
    // them alone.
    EXPECT_EQ(mavlink_finalize_message_chan(&msg, 5, 6, MAVLINK_COMM_1, 2, 2, MAVLINK_MSG_ID_PARAM_REQUEST_LIST_CRC),
              MAVLINK_NUM_NON_PAYLOAD_BYTES + 2);
    // The frame takes the number stored before the call, and the channel then moves on to the
    // next.
    EXPECT_EQ(msg.seq, 9);
    EXPECT_EQ(status.current_tx_seq, 10);
    mavlink_status_t rx{};
    const auto msgs = parse_all(rx, frame_bytes(msg));
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].sysid, 5);
    EXPECT_EQ(msgs[0].compid, 6);

    // The variant without a channel argument takes its sequence number from channel 0.
    fake_channel(MAVLINK_COMM_0).status.current_tx_seq = 40;
    EXPECT_GT(mavlink_finalize_message(&msg, 5, 6, 2, 2, MAVLINK_MSG_ID_PARAM_REQUEST_LIST_CRC), 0);
    EXPECT_EQ(msg.seq, 40);
}

TEST_F(MavlinkSend, EncodedMavlink1MessageHoldsOnlyWhatWasSent) {
    fake_channel(MAVLINK_COMM_1).status.flags = MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
    mavlink_message_t msg;
    // Filling the message with 0xEE makes stale bytes visible. The id and chunk_seq given below
    // are extension fields that MAVLink 1 does not carry, so they must decode as zero, neither as
    // the arguments nor as the filler.
    memset(&msg, 0xEE, sizeof(msg));
    mavlink_msg_statustext_pack_chan(1, 1, MAVLINK_COMM_1, &msg, 4, "x", 0x1234, 5);
    mavlink_statustext_t st;
    mavlink_msg_statustext_decode(&msg, &st);
    EXPECT_EQ(st.severity, 4);
    EXPECT_EQ(st.id, 0);
    EXPECT_EQ(st.chunk_seq, 0);
}

}  // namespace
