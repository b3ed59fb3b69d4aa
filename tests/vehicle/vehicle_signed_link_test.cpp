// The vehicle's ground-station link with signing and its lists: a ground station on USB
// sets the key, the companion on serial 1 must then sign; after a restart the signing
// time stamp starts a minute past the stored one. A mission uploaded over USB survives a
// restart and reads back the same through the file transfer's "@MISSION/mission.dat".
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "gcs/gcs_ftp.h"
#include "gcs/mission_item_protocol.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/vehicle_board.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

// Signing time stamps count units of 10 microseconds, so 100000 make a second and 6000000 a
// minute.
constexpr uint64_t T0 = 2000000000ULL;

// The same seed gives the same key on both sides and in both processes. The sum wraps at 256: with
// seed 9 the bytes begin 27, 38, 49, and byte 21 is 27 + 231 = 258, stored as 2.
std::vector<uint8_t> key_of(uint8_t seed)
{
    std::vector<uint8_t> k(32);
    for (size_t i = 0; i < k.size(); i++) {
        k[i] = uint8_t(seed * 3 + i * 11);
    }
    return k;
}

// The key must hold at least 32 bytes, as the copy does not look at its size.
mavlink_setup_signing_t setup_signing(const std::vector<uint8_t> &key, uint64_t timestamp)
{
    mavlink_setup_signing_t s{};
    s.initial_timestamp = timestamp;
    s.target_system = VEHICLE_SYSID;
    s.target_component = 1;
    memcpy(s.secret_key, key.data(), 32);
    return s;
}

// Byte 0 of the signature is the link id and bytes 1 to 6 are the time stamp, lowest byte first,
// so the loop starts at the highest. For T0, 0x77359400, it passes through 0x77, 0x7735 and
// 0x773594.
uint64_t signature_timestamp(const mavlink_message_t &m)
{
    uint64_t t = 0;
    for (int i = 6; i >= 1; i--) {
        t = (t << 8) | m.signature[i];
    }
    return t;
}

// The companion's side of signing: its own frames signed, the vehicle's checked.
struct Signer {
    // The peer is given pointers into this object, so a Signer must stay where it is, neither
    // copied nor destroyed, for as long as the peer sends or parses with them.
    explicit Signer(Peer &peer, const std::vector<uint8_t> &key, uint64_t timestamp) : peer(peer)
    {
        // Both directions share the key but keep separate state. The receiving side has no
        // callback that accepts unsigned frames, so the MAVLink parser turns those down.
        for (mavlink_signing_t *s : {&tx, &rx}) {
            memcpy(s->secret_key, key.data(), 32);
        }
        tx.timestamp = timestamp;
        tx.flags = MAVLINK_SIGNING_FLAG_SIGN_OUTGOING;
        peer.tx_status.signing = &tx;
        peer.rx_status.signing = &rx;
        // The parser keeps the last time stamp of each sending link here, which its replay check
        // needs.
        peer.rx_status.signing_streams = &streams;
    }
    // tc1 stays 0, which marks a request; ts1 serves as a tag that the answer repeats.
    mavlink_timesync_t timesync(int64_t ts1) const
    {
        mavlink_timesync_t t{};
        t.ts1 = ts1;
        return t;
    }
    Peer &peer;
    mavlink_signing_t tx{};
    mavlink_signing_t rx{};
    mavlink_signing_streams_t streams{};
};

// An answer has tc1 filled in and repeats the ts1 asked for. Requests from the vehicle itself have
// tc1 = 0 and are not counted.
size_t answers(const Peer &peer, int64_t ts1)
{
    size_t n = 0;
    for (const mavlink_timesync_t &t : peer.all<mavlink_timesync_t>(MAVLINK_MSG_ID_TIMESYNC)) {
        n += t.tc1 != 0 && t.ts1 == ts1 ? 1 : 0;
    }
    return n;
}

}  // namespace

TEST(VehicleSignedLink, KeyFromUsbSignsSerialOneAcrossARestart)
{
    TempDir dir;
    const std::vector<uint8_t> key = key_of(9);
    uint64_t last_before_restart = 0;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.start();
        board.gcs.send(board.now(), MAVLINK_MSG_ID_SETUP_SIGNING, setup_signing(key, T0));
        // The vehicle has to take the key before the companion begins to insist on signed frames.
        board.run(100 * MS);
        // 200 s ahead of the key's own time stamp, so the vehicle does not see these frames as
        // old.
        Signer companion(board.companion, key, T0 + 20000000);
        // Drops the unsigned frames from before the key, which would fail the link id check below.
        board.companion.clear();
        board.run(3 * SECOND);
        const size_t signed_beats = board.companion.all<mavlink_heartbeat_t>(MAVLINK_MSG_ID_HEARTBEAT).size();
        // Three seconds of one heartbeat per second hold at least two wherever the count begins.
        // It also keeps the loop below from passing on an empty list.
        EXPECT_GE(signed_beats, 2u);
        for (const mavlink_message_t &m : board.companion.received) {
            EXPECT_EQ(m.signature[0], 1);  // link id: channel 1
        }
        // Unsigned frames get no answer on serial 1; signed ones do; USB stays open.
        board.companion.tx_status.signing = nullptr;
        // Sent while the signing pointer is null, hence as a plain frame. The three requests have
        // different tags, so one wait serves them all.
        board.companion.send(board.now(), MAVLINK_MSG_ID_TIMESYNC, companion.timesync(31));
        // The same state is attached again, so its time stamp goes on and is not repeated.
        board.companion.tx_status.signing = &companion.tx;
        board.companion.send(board.now(), MAVLINK_MSG_ID_TIMESYNC, companion.timesync(32));
        board.gcs.send(board.now(), MAVLINK_MSG_ID_TIMESYNC, companion.timesync(33));
        board.run(200 * MS);
        // Silence means something here because request 32, sent later on the same link, is
        // answered within the same wait.
        EXPECT_EQ(answers(board.companion, 31), 0u);
        EXPECT_EQ(answers(board.companion, 32), 1u);
        EXPECT_EQ(answers(board.gcs, 33), 1u);
        ASSERT_FALSE(board.companion.received.empty());
        last_before_restart = signature_timestamp(board.companion.received.back());
        board.run(2 * SECOND);  // the key reaches the flash
    }));
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        // Attached before start() so that even the first frame is checked. Its 400 s lie beyond
        // the first boot's 200 s plus the minute added at the restart.
        Signer companion(board.companion, key, T0 + 40000000);
        board.start();
        ASSERT_FALSE(board.companion.received.empty());
        // One minute past the stored time stamp: no frame from before can be replayed.
        EXPECT_GE(signature_timestamp(board.companion.received.front()), T0 + 6000000);
        EXPECT_GT(signature_timestamp(board.companion.received.front()), last_before_restart);
        // An all-zero key and time stamp switch signing off.
        board.gcs.send(board.now(), MAVLINK_MSG_ID_SETUP_SIGNING, setup_signing(std::vector<uint8_t>(32, 0), 0));
        board.run(100 * MS);
        board.companion.tx_status.signing = nullptr;
        // The receiving side must let go too, or its parser would turn down the vehicle's now
        // unsigned frames.
        board.companion.rx_status.signing = nullptr;
        // Frames signed before the switch-off would fail the flag check below.
        board.companion.clear();
        board.companion.send(board.now(), MAVLINK_MSG_ID_TIMESYNC, companion.timesync(34));
        board.run(200 * MS);
        // The same kind of unsigned request that got no answer as 31. Its answer also ensures that
        // the loop below has a frame to look at.
        EXPECT_EQ(answers(board.companion, 34), 1u);
        for (const mavlink_message_t &m : board.companion.received) {
            EXPECT_EQ(m.incompat_flags & MAVLINK_IFLAG_SIGNED, 0);
        }
    }));
}

TEST(VehicleSignedLink, UploadedMissionSurvivesARestartAndReadsBackThroughTheFiles)
{
    TempDir dir;
    // Built before either process starts, so the upload and the later comparison use the same
    // items.
    std::vector<mavlink_mission_item_int_t> sent;
    for (uint16_t i = 0; i < 4; i++) {
        mavlink_mission_item_int_t item{};
        item.seq = i;
        item.command = i == 1 ? 22 : 16;
        item.frame = i == 0 ? 0 : 3;
        // Degrees times 10^7: each step of 1000 is 0.0001 degrees, about 11 m. Position and height
        // differ from item to item, so swapped items would show.
        item.x = -353632620 + i * 1000;
        item.y = 1491652370;
        item.z = float(i * 10);
        item.autocontinue = 1;
        item.target_system = VEHICLE_SYSID;
        item.target_component = 1;
        sent.push_back(item);
    }
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.start();
        mavlink_mission_count_t count{uint16_t(sent.size()), VEHICLE_SYSID, 1, MISSION_TYPE_MISSION, 0};
        board.gcs.send(board.now(), MAVLINK_MSG_ID_MISSION_COUNT, count);
        // The vehicle leads the upload: it requests a sequence number, gets that item, and sends
        // the acknowledgement after the last. The guard ends a stalled upload after 100 * 20 ms =
        // 2 s.
        for (int guard = 0; guard < 100 && board.gcs.all<mavlink_mission_ack_t>(MAVLINK_MSG_ID_MISSION_ACK).empty();
             guard++) {
            board.run(20 * MS);
            const auto requests = board.gcs.all<mavlink_mission_request_int_t>(MAVLINK_MSG_ID_MISSION_REQUEST_INT);
            if (!requests.empty()) {
                // The answered request is removed so that the next round does not answer it again;
                // the number needed is still in the copy. at() throws on a sequence number outside
                // the list.
                board.gcs.clear();
                board.gcs.send(board.now(), MAVLINK_MSG_ID_MISSION_ITEM_INT, sent.at(requests.back().seq));
            }
        }
        const auto acks = board.gcs.all<mavlink_mission_ack_t>(MAVLINK_MSG_ID_MISSION_ACK);
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0].type, MISSION_ACCEPTED);
        board.run(2 * SECOND);  // the count reaches the flash
    }));
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.start();
        // The download, item by item.
        std::vector<mavlink_mission_item_int_t> got;
        for (uint16_t seq = 0; seq < sent.size(); seq++) {
            board.gcs.clear();
            mavlink_mission_request_int_t req{seq, VEHICLE_SYSID, 1, MISSION_TYPE_MISSION};
            board.gcs.send(board.now(), MAVLINK_MSG_ID_MISSION_REQUEST_INT, req);
            board.run(100 * MS);
            const auto items = board.gcs.all<mavlink_mission_item_int_t>(MAVLINK_MSG_ID_MISSION_ITEM_INT);
            // Exactly one item for each request, or the test stops; thus got[i] exists for each i
            // used below.
            ASSERT_EQ(items.size(), 1u) << seq;
            got.push_back(items[0]);
        }
        // Item 0 is not compared with the upload; it is compared with the file further down.
        for (size_t i = 1; i < sent.size(); i++) {
            EXPECT_EQ(got[i].x, sent[i].x) << i;
            EXPECT_EQ(got[i].command, sent[i].command) << i;
            EXPECT_FLOAT_EQ(got[i].z, sent[i].z) << i;
        }

        // The same items in the file, read with the file transfer.
        auto ftp = [&](GCS_FTP::Opcode op, const std::string &name, uint32_t offset, uint16_t seq) {
            GCS_FTP::Packet p{};
            p.opcode = op;
            // One session number for the open and the reads, which ties the reads to the opened
            // file.
            p.session = 3;
            p.seq_number = seq;
            p.offset = offset;
            memcpy(p.data, name.data(), name.size());
            // In a read the size is the number of bytes wanted; in an open it is the length of the
            // name.
            p.size = uint8_t(op == GCS_FTP::Opcode::ReadFile ? GCS_FTP::DATA_SIZE : name.size());
            mavlink_file_transfer_protocol_t msg{};
            msg.target_system = VEHICLE_SYSID;
            msg.target_component = 1;
            GCS_FTP::encode(p, msg.payload);
            board.gcs.clear();
            board.gcs.send(board.now(), MAVLINK_MSG_ID_FILE_TRANSFER_PROTOCOL, msg);
            board.run(100 * MS);
            const auto replies =
                board.gcs.all<mavlink_file_transfer_protocol_t>(MAVLINK_MSG_ID_FILE_TRANSFER_PROTOCOL);
            // Without a reply this stays zeroed, so the caller's check for Ack fails.
            GCS_FTP::Packet reply{};
            if (!replies.empty()) {
                GCS_FTP::decode(replies.back().payload, reply);
            }
            return reply;
        };
        const GCS_FTP::Packet open = ftp(GCS_FTP::Opcode::OpenFileRO, "@MISSION/mission.dat", 0, 1);
        ASSERT_EQ(open.opcode, GCS_FTP::Opcode::Ack);
        std::string file;
        // A reply uses the request's number plus one, so requests go up by two. The size to reach
        // is 10 + 38 * 4 = 162 bytes; replies without data end the loop after 24 reads.
        for (uint16_t seq = 3; file.size() < 10 + 38 * sent.size() && seq < 50; seq += 2) {
            const GCS_FTP::Packet piece = ftp(GCS_FTP::Opcode::ReadFile, "", uint32_t(file.size()), seq);
            ASSERT_EQ(piece.opcode, GCS_FTP::Opcode::Ack);
            file.append(reinterpret_cast<const char *>(piece.data), piece.size);
        }
        // Equality also catches a file that is longer than its four items.
        ASSERT_EQ(file.size(), 10 + 38 * sent.size());
        for (size_t i = 0; i < got.size(); i++) {
            uint8_t payload[MAVLINK_MAX_PAYLOAD_LEN] = {};
            mavlink_pack_struct(mavlink_get_msg_entry(MAVLINK_MSG_ID_MISSION_ITEM_INT), &got[i], payload);
            mavlink_mission_item_int_t from_file{};
            mavlink_message_t m{};
            m.msgid = MAVLINK_MSG_ID_MISSION_ITEM_INT;
            m.len = 38;
            // Items follow the 10-byte header at full length, 38 bytes each: item 2 starts at 10 +
            // 76 = 86.
            memcpy(m.payload, file.data() + 10 + 38 * i, 38);
            mavlink_unpack_struct(mavlink_get_msg_entry(MAVLINK_MSG_ID_MISSION_ITEM_INT), &m, &from_file);
            // Compared with the download, not with the upload, so item 0 can be included.
            EXPECT_EQ(from_file.x, got[i].x) << i;
            EXPECT_EQ(from_file.y, got[i].y) << i;
            EXPECT_EQ(from_file.command, got[i].command) << i;
            EXPECT_FLOAT_EQ(from_file.z, got[i].z) << i;
            EXPECT_EQ(from_file.frame, got[i].frame) << i;
        }
    }));
}
