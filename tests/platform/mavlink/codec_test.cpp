// Checksum, hash and message table.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mavlink/messages.h"
#include "platform/mavlink/mavlink_crc.h"
#include "platform/mavlink/sha256.h"
#include "tests/platform/mavlink/test_bytes.h"

namespace {

// Hashes the text through repeated update calls of at most piece bytes, so results can be compared
// across different splits. An empty text makes no update call at all. The piece size must not be
// zero, or the loop would never advance.
std::string sha256_hex(const std::string& text, size_t piece) {
    Sha256 sha;
    const auto* data = reinterpret_cast<const uint8_t*>(text.data());
    for (size_t at = 0; at < text.size(); at += piece) {
        // The last piece may be short: 65 bytes in pieces of 63 go in as 63 and then 2.
        sha.update(data + at, std::min(piece, text.size() - at));
    }
    uint8_t digest[Sha256::DIGEST_LEN];
    sha.finish(digest);
    return to_hex(Bytes(digest, digest + sizeof(digest)));
}

TEST(MavlinkCrc, CheckValue) {
    const char* text = "123456789";
    // The length 9 leaves out the terminating NUL. 0x6F91 is the published check value of
    // CRC-16/MCRF4XX for these digits.
    EXPECT_EQ(mavlink_crc_accumulate(MAVLINK_CRC_INIT, reinterpret_cast<const uint8_t*>(text), 9), 0x6F91);
}

TEST(Sha256, Fips180Vectors) {
    struct Case {
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // 55 and 56 bytes: the padding fits the last block or needs one more.
        {std::string(55, 'x'), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
        {std::string(56, 'x'), "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
    };
    for (const Case& c : cases) {
        // The sizes sit just below, on and just above the 64-byte block, where buffering of
        // partial blocks can go wrong. Size plus one hands over the whole message in one call and
        // stays non-zero for the empty message.
        for (size_t piece : {size_t(1), size_t(63), size_t(64), size_t(65), c.message.size() + 1}) {
            EXPECT_EQ(sha256_hex(c.message, piece), c.digest)
                << c.message.size() << " bytes in pieces of " << piece;
        }
    }
}

TEST(MavlinkTable, SortedAndFoundById) {
    for (uint16_t i = 0; i < mavlink_message_table_size; i++) {
        const mavlink_msg_entry_t& e = mavlink_message_table[i];
        if (i > 0) {
            // Strictly less, so a duplicate id fails as well as a wrong order.
            EXPECT_LT(mavlink_message_table[i - 1].msgid, e.msgid);
        }
        // Compares addresses: the lookup must return this very table entry, not merely an equal
        // one.
        EXPECT_EQ(mavlink_get_msg_entry(e.msgid), &e);
        EXPECT_LE(e.min_length, e.max_length);
    }
    // Covers gaps between known ids and the largest value that a 24-bit id can hold.
    for (uint32_t absent : {3u, 255u, 10999u, 0xFFFFFFu}) {
        EXPECT_EQ(mavlink_get_msg_entry(absent), nullptr) << absent;
    }
}

TEST(MavlinkTable, EntryValues) {
    const mavlink_msg_entry_t* hb = mavlink_get_msg_entry(MAVLINK_MSG_ID_HEARTBEAT);
    EXPECT_EQ(hb->crc_extra, 50);
    EXPECT_EQ(hb->target_system_offset, MAVLINK_NO_TARGET);
    EXPECT_EQ(hb->target_component_offset, MAVLINK_NO_TARGET);
    const mavlink_msg_entry_t* cmd = mavlink_get_msg_entry(MAVLINK_MSG_ID_COMMAND_LONG);
    // Wire order puts wider fields first: seven floats take 28 bytes and the 16-bit command 2, so
    // the targets follow at 30 and 31.
    EXPECT_EQ(cmd->target_system_offset, 30);
    EXPECT_EQ(cmd->target_component_offset, 31);
    // Targets among the extension fields.
    const mavlink_msg_entry_t* ack = mavlink_get_msg_entry(MAVLINK_MSG_ID_COMMAND_ACK);
    EXPECT_EQ(ack->min_length, 3);
    // Extension fields keep their declared order: after the 3 base bytes come progress at 3 and
    // the 32-bit result_param2 at 4 to 7, then the targets.
    EXPECT_EQ(ack->target_system_offset, 8);
    EXPECT_EQ(ack->target_component_offset, 9);
}

TEST(MavlinkTable, PackAndUnpackAcrossMisalignedExtensions) {
    // The extension fields of SYS_STATUS start at odd wire offset 31.
    mavlink_sys_status_t in{};
    in.onboard_control_sensors_present = 0x01020304;
    in.current_battery = -1234;
    in.battery_remaining = -1;
    in.onboard_control_sensors_present_extended = 0xA1A2A3A4;
    in.onboard_control_sensors_health_extended = 0xC1C2C3C4;
    const mavlink_msg_entry_t* entry = mavlink_msg_sys_status_entry();
    mavlink_message_t msg{};
    // Nothing sets msg.len, yet every field is expected back, so unpacking here does not depend on
    // the received length.
    mavlink_pack_struct(entry, &in, msg.payload);
    EXPECT_EQ(to_hex(Bytes(msg.payload, msg.payload + 4)), "04030201");
    // Byte 30 is battery_remaining (-1 is ff). The three 32-bit extensions follow without padding
    // at 31, 35 and 39, low byte first, with the unset middle one as zeros.
    EXPECT_EQ(to_hex(Bytes(msg.payload + 30, msg.payload + 43)), "ffa4a3a2a1" "00000000" "c4c3c2c1");
    mavlink_sys_status_t out;
    // A non-zero fill exposes any field that unpacking fails to write, above all the one expected
    // to be 0.
    memset(&out, 0x55, sizeof(out));
    mavlink_unpack_struct(entry, &msg, &out);
    EXPECT_EQ(out.onboard_control_sensors_present, in.onboard_control_sensors_present);
    EXPECT_EQ(out.current_battery, in.current_battery);
    EXPECT_EQ(out.battery_remaining, in.battery_remaining);
    EXPECT_EQ(out.onboard_control_sensors_present_extended, in.onboard_control_sensors_present_extended);
    EXPECT_EQ(out.onboard_control_sensors_enabled_extended, 0u);
    EXPECT_EQ(out.onboard_control_sensors_health_extended, in.onboard_control_sensors_health_extended);
}

TEST(MavlinkTable, CharFieldsStopAtTheEndOfTheText) {
    char field[8];
    // The filler shows whether the bytes after a short text are really cleared.
    memset(field, 'z', sizeof(field));
    const char shortText[] = "ab";  // nothing after its NUL may be read
    mavlink_copy_chars(field, shortText, sizeof(field));
    // The explicit length 8 is needed because the string constructor would otherwise stop at the
    // first NUL.
    EXPECT_EQ(std::string(field, sizeof(field)), std::string("ab\0\0\0\0\0\0", 8));
    // A text that fills the field is cut to 8 characters and gets no terminating NUL, so readers
    // must bound it by the field size.
    mavlink_copy_chars(field, "0123456789", sizeof(field));
    EXPECT_EQ(std::string(field, sizeof(field)), "01234567");
    // A null text gives a field of zeros.
    mavlink_copy_chars(field, nullptr, sizeof(field));
    EXPECT_EQ(std::string(field, sizeof(field)), std::string(8, '\0'));
}

}  // namespace
