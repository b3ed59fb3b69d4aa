// Signed links on the test vehicle: a ground station on USB (channel 0) sets the key,
// a radio on serial 1 (channel 1) then has to sign; replays, wrong keys and unsigned
// frames go unanswered there, the key record persists and its time stamp only rises.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board/hal/hal.h"
#include "board/hal/util.h"
#include "core/rtc/rtc.h"
#include "core/storage/storage_manager.h"
#include "tests/gcs/gcs_test_support.h"

using namespace gcs_test;

namespace {

using Key = std::vector<uint8_t>;

// Byte i is seed + 7 * i modulo 256: seed 3 gives 3, 10, 17 and so on up to 220. Keys from
// different seeds differ in every byte.
Key key_of(uint8_t seed)
{
    Key k(MAVLINK_SECRET_KEY_LEN);
    for (size_t i = 0; i < k.size(); i++) {
        k[i] = uint8_t(seed + 7 * i);
    }
    return k;
}

mavlink_setup_signing_t setup_signing(const Key &key, uint64_t timestamp)
{
    mavlink_setup_signing_t s{};
    s.initial_timestamp = timestamp;
    s.target_system = 1;
    s.target_component = 1;
    memcpy(s.secret_key, key.data(), sizeof(s.secret_key));
    return s;
}

// Reads the record from storage and not from the vehicle's memory, so it shows what a restart
// would find. The magic is not checked here; callers compare it themselves.
GCS_MAVLINK::SigningKey stored_record()
{
    GCS_MAVLINK::SigningKey record{};
    EXPECT_TRUE(StorageAccess(StorageManager::AREA_KEYS).read_block(&record, 0, sizeof(record)));
    return record;
}

// A ground station that signs what it sends with `key` and accepts only frames signed
// with it.
struct SigningPeer {
    explicit SigningPeer(MemoryPort &port) : peer(port) {}

    // Starts afresh in both directions: tx signs with the given stamp as its base, rx checks with
    // a zero stamp and an empty stream table, so the first correctly signed frame from the vehicle
    // is not held to be old. The parser keeps pointers into this object, so it must stay in place
    // while in use.
    void use_key(const Key &key, uint64_t timestamp)
    {
        for (mavlink_signing_t *s : {&tx, &rx}) {
            *s = {};
            memcpy(s->secret_key, key.data(), key.size());
        }
        tx.timestamp = timestamp;
        tx.link_id = 7;
        // Without this flag the MAVLink library leaves frames unsigned even when a key is
        // attached.
        tx.flags = MAVLINK_SIGNING_FLAG_SIGN_OUTGOING;
        rx_streams = {};
        peer.rx_status.signing = &rx;
        peer.rx_status.signing_streams = &rx_streams;
        signing = true;
    }
    void plain()
    {
        peer.rx_status.signing = nullptr;
        signing = false;
    }

    template <typename T>
    void send(uint32_t msgid, const T &fields, bool sign = true)
    {
        peer.send_bytes(frame(msgid, &fields, sign));
    }
    // Returns the bytes instead of sending them, so that a test can send one frame twice. The
    // signing state is attached anew for each frame; the library raises tx.timestamp with every
    // signature, so successive signed frames differ in stamp.
    std::vector<uint8_t> frame(uint32_t msgid, const void *fields, bool sign = true)
    {
        peer.tx_status.signing = sign && signing ? &tx : nullptr;
        return peer.frame(msgid, fields);
    }
    // A TIMESYNC request; the board answers it with ts1 unchanged.
    std::vector<uint8_t> timesync_frame(int64_t ts1, bool sign = true)
    {
        mavlink_timesync_t t{};
        t.ts1 = ts1;
        return frame(MAVLINK_MSG_ID_TIMESYNC, &t, sign);
    }
    // ts1 tells which request is meant and a nonzero tc1 marks an answer, since requests go out
    // with tc1 at zero.
    size_t answers_to(int64_t ts1) const
    {
        const auto all = peer.all<mavlink_timesync_t>(MAVLINK_MSG_ID_TIMESYNC);
        return size_t(std::count_if(all.begin(), all.end(),
                                    [ts1](const mavlink_timesync_t &t) { return t.tc1 != 0 && t.ts1 == ts1; }));
    }

    Peer peer;
    bool signing = false;
    mavlink_signing_t tx{};
    mavlink_signing_t rx{};
    mavlink_signing_streams_t rx_streams{};
};

struct SignedVehicle {
    SignedVehicle()
    {
        v.ports.protocol[1] = 2;
        v.peers = {&usb, &radio.peer};
        v.start();
    }
    Vehicle v;
    Peer usb{v.ports.port[0]};
    SigningPeer radio{v.ports.port[1]};
};

uint64_t signature_timestamp(const mavlink_message_t &m)
{
    // A MAVLink signature is one byte of link id, six bytes of stamp with the lowest first, and
    // six bytes of hash. Reading from byte 6 down to 1 rebuilds the number: 00 CA 9A 3B 00 00
    // gives 0x3B9ACA00, which is T0.
    uint64_t t = 0;
    for (int i = 6; i >= 1; i--) {
        t = (t << 8) | m.signature[i];
    }
    return t;
}

// Signing stamps count units of 10 us, so 100000 make a second and the 6000000 added in the checks
// below is one minute.
constexpr uint64_t T0 = 1000000000ULL;

}  // namespace

TEST(GcsSigning, KeyFromUsbMakesTheRadioLinkSigned)
{
    in_board([] {
        SignedVehicle s;
        const Key key = key_of(3);
        s.usb.send(MAVLINK_MSG_ID_SETUP_SIGNING, setup_signing(key, T0));
        s.v.run(100);

        const GCS_MAVLINK::SigningKey record = stored_record();
        EXPECT_EQ(record.magic, GCS_MAVLINK::SIGNING_KEY_MAGIC);
        EXPECT_EQ(record.timestamp, T0);
        EXPECT_EQ(Key(record.secret_key, record.secret_key + 32), key);
        EXPECT_TRUE(s.v.front.link(0).signing_enabled());
        EXPECT_TRUE(s.v.front.link(1).signing_enabled());
        // 10 bytes of header, 2 of checksum and 13 of signature.
        EXPECT_EQ(s.v.front.link(1).packet_overhead(), 25);

        // The radio's frames carry valid signatures with link id 1 and rising stamps.
        s.radio.use_key(key, T0 + 10000000);
        s.radio.peer.clear();
        s.v.run(3000);
        ASSERT_GE(s.radio.peer.count(MAVLINK_MSG_ID_HEARTBEAT), 2u);
        // One less than a minute past the key's stamp, because the loop tests for strictly
        // greater: the first frame may carry exactly T0 + 6000000, and each later one must exceed
        // the one before.
        uint64_t last = T0 + 6000000 - 1;
        for (const mavlink_message_t &m : s.radio.peer.received) {
            EXPECT_EQ(m.incompat_flags & MAVLINK_IFLAG_SIGNED, MAVLINK_IFLAG_SIGNED);
            EXPECT_EQ(m.signature[0], 1);
            EXPECT_GT(signature_timestamp(m), last);
            last = signature_timestamp(m);
        }

        // Unsigned, wrongly keyed and replayed frames get no answer on the radio.
        s.radio.peer.send_bytes(s.radio.timesync_frame(11, false));
        SigningPeer stranger(s.v.ports.port[1]);
        // The stamp is later than that of the rightful radio, so age cannot be the reason for a
        // refusal; only the key is wrong.
        stranger.use_key(key_of(99), T0 + 20000000);
        s.radio.peer.send_bytes(stranger.timesync_frame(12));
        // Built once and sent twice: the second copy has the same stamp on the same stream and
        // counts as a replay, so answers_to(13) is 1 and not 2.
        const std::vector<uint8_t> good = s.radio.timesync_frame(13);
        s.radio.peer.send_bytes(good);
        s.radio.peer.send_bytes(good);
        s.v.run(200);
        EXPECT_EQ(s.radio.answers_to(11), 0u);
        EXPECT_EQ(s.radio.answers_to(12), 0u);
        EXPECT_EQ(s.radio.answers_to(13), 1u);

        // Unsigned RADIO_STATUS still slows the radio's streams; USB still answers
        // unsigned frames.
        mavlink_radio_status_t radio_status{};
        radio_status.txbuf = 10;
        s.radio.send(MAVLINK_MSG_ID_RADIO_STATUS, radio_status, false);
        s.v.run(50);
        EXPECT_EQ(s.v.front.link(1).get_stream_slowdown_ms(), 60);
        mavlink_timesync_t t{};
        t.ts1 = 14;
        s.usb.send(MAVLINK_MSG_ID_TIMESYNC, t);
        s.v.run(50);
        const auto usb_answers = s.usb.all<mavlink_timesync_t>(MAVLINK_MSG_ID_TIMESYNC);
        EXPECT_TRUE(std::any_of(usb_answers.begin(), usb_answers.end(),
                                [](const mavlink_timesync_t &a) { return a.ts1 == 14 && a.tc1 != 0; }));

        // A new key sent over the signed radio link replaces the old one.
        const Key key2 = key_of(41);
        s.radio.send(MAVLINK_MSG_ID_SETUP_SIGNING, setup_signing(key2, T0 + 50000000));
        // Taken while the frame with the new key still waits in the port, as run() has not been
        // called; the count must be unchanged once the vehicle has read it and switched keys.
        const uint32_t drops = s.v.front.link(1).get_status().rx_drop_count;
        s.v.run(50);
        EXPECT_EQ(s.v.front.link(1).get_status().rx_drop_count, drops);
        const GCS_MAVLINK::SigningKey replaced = stored_record();
        EXPECT_EQ(Key(replaced.secret_key, replaced.secret_key + 32), key2);
        s.radio.use_key(key2, T0 + 60000000);
        s.radio.peer.send_bytes(s.radio.timesync_frame(15));
        s.v.run(50);
        EXPECT_EQ(s.radio.answers_to(15), 1u);

        // An all-zero key and time stamp switch signing off everywhere.
        s.usb.send(MAVLINK_MSG_ID_SETUP_SIGNING, setup_signing(Key(32, 0), 0));
        s.v.run(50);
        EXPECT_FALSE(s.v.front.link(0).signing_enabled());
        EXPECT_FALSE(s.v.front.link(1).signing_enabled());
        EXPECT_EQ(s.v.front.link(1).packet_overhead(), 12);
        // The radio side must let go of its key too, or its parser would reject the vehicle's
        // unsigned answers.
        s.radio.plain();
        s.radio.peer.send_bytes(s.radio.timesync_frame(16));
        s.v.run(50);
        EXPECT_EQ(s.radio.answers_to(16), 1u);
    });
}

TEST(GcsSigning, ArmedRefusalZeroKeyAndMavlinkOnePort)
{
    in_board([] {
        Vehicle v;
        v.ports.protocol[1] = 1;  // a MAVLink 1 port never signs
        Peer usb(v.ports.port[0]);
        Peer radio(v.ports.port[1]);
        v.peers = {&usb, &radio};
        v.start();

        hal.util->set_soft_armed(true);
        usb.send(MAVLINK_MSG_ID_SETUP_SIGNING, setup_signing(key_of(5), T0));
        v.run(100);
        const std::vector<std::string> texts = usb.texts();
        EXPECT_NE(std::find(texts.begin(), texts.end(), "ERROR: Won't setup signing when armed"), texts.end());
        EXPECT_NE(stored_record().magic, GCS_MAVLINK::SIGNING_KEY_MAGIC);
        EXPECT_FALSE(v.front.link(0).signing_enabled());
        hal.util->set_soft_armed(false);

        // 32 zero bytes with a time stamp still make a key.
        usb.send(MAVLINK_MSG_ID_SETUP_SIGNING, setup_signing(Key(32, 0), T0));
        v.run(100);
        EXPECT_EQ(stored_record().magic, GCS_MAVLINK::SIGNING_KEY_MAGIC);
        EXPECT_TRUE(v.front.link(0).signing_enabled());
        EXPECT_FALSE(v.front.link(1).signing_enabled());
        // The MAVLink 1 port still answers its unsigned frames.
        mavlink_timesync_t t{};
        t.ts1 = 21;
        radio.send(MAVLINK_MSG_ID_TIMESYNC, t, true);
        v.run(100);
        const auto answers = radio.all<mavlink_timesync_t>(MAVLINK_MSG_ID_TIMESYNC);
        EXPECT_TRUE(std::any_of(answers.begin(), answers.end(),
                                [](const mavlink_timesync_t &a) { return a.ts1 == 21 && a.tc1 != 0; }));
    });
}

TEST(GcsSigning, TimestampMovesForwardAcrossRestartsAndWithAbsoluteTime)
{
    in_board([] {
        // As stored before a restart.
        GCS_MAVLINK::SigningKey record{};
        record.magic = GCS_MAVLINK::SIGNING_KEY_MAGIC;
        record.timestamp = T0;
        memcpy(record.secret_key, key_of(8).data(), 32);
        // Stored before SignedVehicle is built, because its constructor starts the vehicle, which
        // has to find the record then.
        ASSERT_TRUE(GCS_MAVLINK::signing_key_save(record));

        SignedVehicle s;
        s.radio.use_key(key_of(8), T0 + 10000000);
        s.v.run(1500);
        ASSERT_FALSE(s.radio.peer.received.empty());
        // Saves may lag by up to 30 s, so stamps used before a restart can be later than the
        // stored one. Starting a minute ahead, 6000000 units, keeps the new ones above them.
        EXPECT_GE(signature_timestamp(s.radio.peer.received.front()), T0 + 6000000);

        // The periodic save with the heartbeat push: at most every 30 s, never backwards.
        s.v.front.send_message(MSG_HEARTBEAT);
        EXPECT_EQ(stored_record().timestamp, T0);
        // Brings the time since the start to 30.5 s, so the next push may save; the one a second
        // later falls inside the new 30 s and leaves the record alone.
        s.v.run(29000);
        s.v.front.send_message(MSG_HEARTBEAT);
        const uint64_t saved = stored_record().timestamp;
        EXPECT_GT(saved, T0 + 6000000);
        s.v.run(1000);
        s.v.front.send_message(MSG_HEARTBEAT);
        EXPECT_EQ(stored_record().timestamp, saved);

        // Absolute time raises every channel's stamp and saves at once.
        NV_RTC rtc;
        const uint64_t unix_us = 1800000000ULL * 1000000ULL;
        rtc.set_utc_usec(unix_us, NV_RTC::SOURCE_GPS);
        // Signing counts from 1 January 2015, Unix second 1420070400. 1800000000 is 379929600 s
        // later, which gives 37992960000000 units of 10 us.
        const uint64_t expected = (1800000000ULL - 1420070400ULL) * 100000ULL;
        EXPECT_EQ(stored_record().timestamp, expected);
        s.radio.peer.clear();
        s.v.run(1500);
        ASSERT_FALSE(s.radio.peer.received.empty());
        EXPECT_GE(signature_timestamp(s.radio.peer.received.front()), expected);
    });
}
