// Corrections from the ground station, and RTCM3 frames cut out of a byte stream.
#include <gtest/gtest.h>

#include <string.h>

#include "core/crc/crc.h"
#include "sensors/gps/rtcm3_parser.h"
#include "tests/gcs/mavlink_peer.h"
#include "tests/sensors/gps/gps_fixture.h"

namespace gps_test {
namespace {

class GpsInject : public GpsTest {
protected:
    // A message as the link hands it over, framed and parsed by a ground station's codec.
    template <typename T>
    mavlink_message_t message(uint32_t msgid, const T &fields)
    {
        const std::vector<uint8_t> bytes = station.frame(msgid, &fields);
        mavlink_status_t status{};
        mavlink_message_t msg{};
        for (uint8_t b : bytes) {
            mavlink_parse_char(&status, b, &msg);
        }
        return msg;
    }
    // GPS_RTCM_DATA fragment `index` of `sequence` with `len` bytes counting from `first`.
    mavlink_message_t fragment(uint8_t sequence, uint8_t index, uint8_t len, uint8_t first = 0)
    {
        mavlink_gps_rtcm_data_t rtcm{};
        rtcm.flags = uint8_t(1 | index << 1 | sequence << 3);
        rtcm.len = len;
        for (uint8_t i = 0; i < len && i < sizeof(rtcm.data); i++) {
            rtcm.data[i] = uint8_t(first + index * 180 + i);
        }
        return message(MAVLINK_MSG_ID_GPS_RTCM_DATA, rtcm);
    }
    void send(const mavlink_message_t &msg) { gps().handle_msg(MAVLINK_COMM_0, msg); }
    GpsPort &receiver_port(uint8_t instance) { return *static_cast<GpsPort *>(recogniser.backend[instance]->uart()); }

    gcs_test::MavlinkPeer station{255, 190};
};

TEST_F(GpsInject, FragmentsAreJoinedAndInjectedOnce)
{
    run([&] {
        set_param("GPS_AUTO_CONFIG", 0);
        start();
        ASSERT_NE(detect(0), nullptr);
        GpsPort &p = receiver_port(0);
        p.tx.clear();

        send(fragment(3, 0, 180));
        send(fragment(3, 0, 180));  // repeated: ignored
        send(fragment(3, 1, 180));
        EXPECT_TRUE(p.tx.empty());
        send(fragment(3, 2, 17));
        ASSERT_EQ(p.tx.size(), 377u);
        for (size_t i = 0; i < p.tx.size(); i++) {
            ASSERT_EQ(p.tx[i], uint8_t(i)) << i;
        }
        EXPECT_EQ(gps().rtcm_fragments_used(), 3);
        EXPECT_EQ(gps().rtcm_fragments_discarded(), 0);

        // A new sequence while two of the old are pending discards them.
        p.tx.clear();
        send(fragment(4, 0, 180));
        send(fragment(4, 1, 180));
        send(fragment(5, 0, 180));
        EXPECT_EQ(gps().rtcm_fragments_discarded(), 2);
        // The same index with other data also discards what is pending.
        send(fragment(5, 0, 180, 7));
        EXPECT_EQ(gps().rtcm_fragments_discarded(), 3);
        // Four full fragments make 720 bytes.
        for (uint8_t i = 1; i < 4; i++) {
            send(fragment(5, i, 180, 7));
        }
        EXPECT_EQ(p.tx.size(), 720u);
        EXPECT_EQ(gps().rtcm_fragments_used(), 7);
        EXPECT_TRUE(p.rx.empty());

        // Unfragmented and GPS_INJECT_DATA go straight through; a length beyond the
        // message's data is ignored.
        p.tx.clear();
        send(fragment(0, 0, 181));
        mavlink_gps_rtcm_data_t whole{};
        whole.len = 5;
        send(message(MAVLINK_MSG_ID_GPS_RTCM_DATA, whole));
        mavlink_gps_inject_data_t inject{};
        inject.len = 110;
        send(message(MAVLINK_MSG_ID_GPS_INJECT_DATA, inject));
        inject.len = 111;
        send(message(MAVLINK_MSG_ID_GPS_INJECT_DATA, inject));
        EXPECT_EQ(p.tx.size(), 115u);

        // A port without room for all of it gets none.
        p.tx.clear();
        p.tx_space = 5;
        send(message(MAVLINK_MSG_ID_GPS_RTCM_DATA, whole));
        EXPECT_TRUE(p.tx.empty());
    });
}

TEST_F(GpsInject, InjectToChoosesTheReceiversAndAllSkipsRovers)
{
    struct Row {
        int8_t type2;
        int8_t inject_to;
        bool to0;
        bool to1;
    };
    const Row rows[] = {
        {1, 127, true, true}, {18, 127, true, false}, {1, 0, true, false}, {1, 1, false, true}, {18, 1, false, true},
        {1, 5, false, false},
    };
    for (const Row &row : rows) {
        rebuild();
        run([&] {
            set_param("GPS_AUTO_CONFIG", 0);
            set_param("SERIAL2_PROTOCOL", 5);
            set_param("GPS_TYPE2", row.type2);
            set_param("GPS_INJECT_TO", row.inject_to);
            start();
            ASSERT_NE(detect(0), nullptr);
            ASSERT_NE(detect(1), nullptr);
            receiver_port(0).tx.clear();
            receiver_port(1).tx.clear();
            mavlink_gps_rtcm_data_t whole{};
            whole.len = 9;
            send(message(MAVLINK_MSG_ID_GPS_RTCM_DATA, whole));
            EXPECT_EQ(receiver_port(0).tx.size(), row.to0 ? 9u : 0u) << int(row.type2) << " " << int(row.inject_to);
            EXPECT_EQ(receiver_port(1).tx.size(), row.to1 ? 9u : 0u) << int(row.type2) << " " << int(row.inject_to);
        });
    }
}

// An RTCM3 frame with `payload` bytes counting from `seed`; `corrupt` breaks its CRC.
std::vector<uint8_t> rtcm_frame(uint16_t payload, uint8_t seed, bool corrupt = false)
{
    std::vector<uint8_t> f = {0xD3, uint8_t(payload >> 8), uint8_t(payload)};
    for (uint16_t i = 0; i < payload; i++) {
        f.push_back(uint8_t(seed + i));
    }
    const uint32_t crc = crc_crc24(f.data(), f.size()) ^ (corrupt ? 1 : 0);
    f.push_back(uint8_t(crc >> 16));
    f.push_back(uint8_t(crc >> 8));
    f.push_back(uint8_t(crc));
    return f;
}

// Feeds bytes; the frames found, in order.
std::vector<std::vector<uint8_t>> frames_in(RTCM3_Parser &parser, const std::vector<uint8_t> &bytes)
{
    std::vector<std::vector<uint8_t>> found;
    for (uint8_t b : bytes) {
        if (parser.read(b)) {
            const uint8_t *frame;
            const uint16_t len = parser.get_len(frame);
            found.emplace_back(frame, frame + len);
        }
    }
    return found;
}

TEST(Rtcm3Parser, FindsFramesAmongOtherBytesAndResyncsAfterABadCrc)
{
    RTCM3_Parser parser;
    const std::vector<uint8_t> a = rtcm_frame(10, 1);
    const std::vector<uint8_t> b = rtcm_frame(0x155, 9);
    std::vector<uint8_t> stream = {0x00, 0xB5, 0x62};
    stream.insert(stream.end(), a.begin(), a.end());
    stream.insert(stream.end(), {0x11, 0x22});
    stream.insert(stream.end(), b.begin(), b.end());
    EXPECT_EQ(frames_in(parser, stream), (std::vector<std::vector<uint8_t>>{a, b}));

    // A frame whose CRC is wrong hides a good frame inside it: after the failure the
    // parser restarts at the next 0xD3 and finds the buffered frame at once.
    RTCM3_Parser resync;
    const std::vector<uint8_t> inner = rtcm_frame(4, 0x30);
    std::vector<uint8_t> outer = {0xD3, 0x00, 0x0A};
    outer.insert(outer.end(), inner.begin(), inner.end());  // 10 bytes of payload
    outer.insert(outer.end(), {0x01, 0x02, 0x03});  // a CRC that does not match
    EXPECT_EQ(frames_in(resync, outer), (std::vector<std::vector<uint8_t>>{inner}));

    // The bytes after a found frame are kept for the next.
    RTCM3_Parser joined;
    std::vector<uint8_t> two = rtcm_frame(3, 1);
    const std::vector<uint8_t> second = rtcm_frame(5, 2);
    two.insert(two.end(), second.begin(), second.end());
    EXPECT_EQ(frames_in(joined, two).size(), 2u);
}

TEST(Rtcm3Parser, AFrameLongerThanTheBufferNeverCompletes)
{
    RTCM3_Parser parser;
    // 715 bytes of payload need 721 bytes of buffer.
    std::vector<uint8_t> big = rtcm_frame(715, 0);
    for (uint8_t &b : big) {
        if (&b != &big[0] && b == 0xD3) {
            b = 0;
        }
    }
    EXPECT_TRUE(frames_in(parser, big).empty());
    // The largest that fits, 714 bytes, completes; then the parser goes on normally.
    const std::vector<uint8_t> largest = rtcm_frame(714, 0);
    RTCM3_Parser fits;
    EXPECT_EQ(frames_in(fits, largest).size(), 1u);
    const std::vector<uint8_t> small = rtcm_frame(2, 5);
    EXPECT_EQ(frames_in(parser, small), (std::vector<std::vector<uint8_t>>{small}));
    // A zero payload length is no frame.
    RTCM3_Parser empty;
    EXPECT_TRUE(frames_in(empty, {0xD3, 0x00, 0x00, 0x47, 0xEA, 0x4B}).empty());
}

}  // namespace
}  // namespace gps_test
