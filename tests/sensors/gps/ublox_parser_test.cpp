// UBX framing, the detection recogniser and the payload decoders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sensors/gps/ublox_messages.h"
#include "sensors/gps/ublox_parser.h"
#include "tests/sensors/gps/ubx_frames.h"

namespace {

using ubx_test::frame;
using ubx_test::Payload;
using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A frame whose length field says `length` and which carries that many bytes.
Bytes frame_of_length(uint16_t length, uint8_t fill = 0x11)
{
    return frame(0x0A, 0x04, Bytes(length, fill));
}

struct Found {
    uint8_t cls;
    uint8_t id;
    uint16_t length;
    uint8_t last;  // the payload's last byte, 0 when empty
};

std::vector<Found> parse_all(UBX_Parser &parser, const Bytes &stream)
{
    std::vector<Found> found;
    for (uint8_t byte : stream) {
        if (parser.read(byte)) {
            const uint16_t n = parser.payload_length();
            found.push_back({parser.msg_class(), parser.msg_id(), n, n > 0 ? parser.payload()[n - 1] : uint8_t(0)});
        }
    }
    return found;
}

uint32_t detections(const Bytes &stream)
{
    UBLOX_detect_state state{};
    uint32_t n = 0;
    for (uint8_t byte : stream) {
        n += UBX_Parser::detect(state, byte) ? 1 : 0;
    }
    return n;
}

TEST(UbxParser, FramesAreFoundOnlyWhenWholeAndChecked)
{
    const Bytes ack = frame(0x05, 0x01, {0x06, 0x01});
    Bytes bad_checksum = ack;
    bad_checksum.back() ^= 0x01;
    Bytes bad_payload = ack;
    bad_payload[6] ^= 0x40;
    Bytes too_long = frame_of_length(1041);
    // The frame inside the dropped one's bytes is found: the parser looks for 0xB5 again.
    const Bytes hidden = ack;
    std::copy(hidden.begin(), hidden.end(), too_long.begin() + 100);
    struct Row {
        const char *name;
        Bytes stream;
        std::vector<uint16_t> lengths;  // of the frames found, in order
        uint32_t detected;              // frames the recogniser accepts
    } rows[] = {
        {"one frame", ack, {2}, 1},
        {"noise around it", Bytes{0x00, 0x62, 0xB5, 0x00, 0x24} + ack + Bytes{0xFF}, {2}, 1},
        {"a repeated first sync byte", Bytes{0xB5} + ack, {2}, 1},
        {"bad checksum, then a good frame", bad_checksum + ack, {2}, 1},
        {"a changed payload byte", bad_payload + ack, {2}, 1},
        {"a frame cut after its length, then a good one", Bytes(ack.begin(), ack.begin() + 5) + ack, {2}, 1},
        {"length 0", frame(0x0A, 0x04), {0}, 1},
        {"255 bytes", frame_of_length(255), {255}, 1},
        {"256 bytes: kept, not recognised", frame_of_length(256), {256}, 0},
        {"1040 bytes kept whole", frame_of_length(1040, 0x5C), {1040}, 0},
        {"1041 bytes dropped", too_long, {2}, 1},
    };
    for (const Row &row : rows) {
        UBX_Parser parser;
        std::vector<uint16_t> lengths;
        for (const Found &f : parse_all(parser, row.stream)) {
            lengths.push_back(f.length);
        }
        EXPECT_EQ(lengths, row.lengths) << row.name;
        EXPECT_EQ(detections(row.stream), row.detected) << row.name;
    }

    // The 1040-byte payload arrived whole, to its last byte.
    UBX_Parser parser;
    const std::vector<Found> big = parse_all(parser, frame_of_length(1040, 0x5C));
    ASSERT_EQ(big.size(), 1u);
    EXPECT_EQ(big[0].last, 0x5C);
    EXPECT_EQ(big[0].cls, 0x0A);
    EXPECT_EQ(big[0].id, 0x04);
}

TEST(UbxParser, TheWorkedNavPvtFrameDecodes)
{
    UBX_Parser parser;
    const std::vector<Found> found = parse_all(parser, ubx_test::worked_nav_pvt_frame());
    ASSERT_EQ(found.size(), 1u);
    ubx::NavPvt pvt{};
    ASSERT_TRUE(ubx::decode(ubx::Fields(parser.payload(), parser.payload_length()), pvt));
    EXPECT_EQ(pvt.itow, 302400000u);
    EXPECT_EQ(pvt.fix_type, 3);
    EXPECT_EQ(pvt.flags, 0x83);
    EXPECT_EQ(pvt.num_sv, 18);
    EXPECT_EQ(pvt.lon, 85455938);
    EXPECT_EQ(pvt.lat, 473977419);
    EXPECT_EQ(pvt.height, 535120);
    EXPECT_EQ(pvt.hmsl, 487620);
    EXPECT_EQ(pvt.h_acc, 14u);
    EXPECT_EQ(pvt.v_acc, 21u);
    EXPECT_EQ(pvt.vel_n, 1200);
    EXPECT_EQ(pvt.vel_e, -350);
    EXPECT_EQ(pvt.vel_d, -150);
    EXPECT_EQ(pvt.g_speed, 1250);
    EXPECT_EQ(pvt.head_mot, 34373980);
    EXPECT_EQ(pvt.s_acc, 40u);
    EXPECT_EQ(pvt.p_dop, 112);
}

TEST(UbxDecoders, PayloadsShorterThanTheirFieldsAreRefused)
{
    // The fields each decoder reads end at these lengths.
    const Bytes long_enough(100, 0);
    struct Row {
        const char *name;
        uint16_t needed;
        bool (*decode)(const ubx::Fields &);
    } rows[] = {
        {"ACK", 2, [](const ubx::Fields &f) { ubx::Ack v; return ubx::decode(f, v); }},
        {"CFG-RATE", 6, [](const ubx::Fields &f) { ubx::CfgRate v; return ubx::decode(f, v); }},
        {"NAV-POSLLH", 28, [](const ubx::Fields &f) { ubx::NavPosllh v; return ubx::decode(f, v); }},
        {"NAV-STATUS", 6, [](const ubx::Fields &f) { ubx::NavFix v; return ubx::decode_status(f, v); }},
        {"NAV-DOP", 14, [](const ubx::Fields &f) { ubx::NavDop v; return ubx::decode(f, v); }},
        {"NAV-SOL", 48, [](const ubx::Fields &f) { ubx::NavSol v; return ubx::decode(f, v); }},
        {"NAV-PVT", 78, [](const ubx::Fields &f) { ubx::NavPvt v; return ubx::decode(f, v); }},
        {"NAV-VELNED", 32, [](const ubx::Fields &f) { ubx::NavVelned v; return ubx::decode(f, v); }},
        {"NAV-TIMEGPS", 12, [](const ubx::Fields &f) { ubx::NavTimegps v; return ubx::decode(f, v); }},
        {"NAV-RELPOSNED", 64, [](const ubx::Fields &f) { ubx::NavRelposned v; return ubx::decode(f, v); }},
        {"MON-VER", 40, [](const ubx::Fields &f) { ubx::MonVer v; return ubx::decode(f, v); }},
        {"RXM-RAW", 8, [](const ubx::Fields &f) { ubx::RxmRaw v; return ubx::decode(f, v); }},
        {"RXM-RAWX", 16, [](const ubx::Fields &f) { ubx::RxmRawx v; return ubx::decode(f, v); }},
        {"NAV-SVINFO", 6, [](const ubx::Fields &f) { uint8_t g; return ubx::svinfo_chip_generation(f, g); }},
    };
    for (const Row &row : rows) {
        EXPECT_TRUE(row.decode(ubx::Fields(long_enough.data(), row.needed))) << row.name;
        EXPECT_FALSE(row.decode(ubx::Fields(long_enough.data(), uint16_t(row.needed - 1)))) << row.name;
    }
    // The monitor messages are taken in their published lengths only.
    ubx::MonHw hw;
    ubx::MonHw2 hw2;
    for (uint16_t n : {59, 61, 67, 69}) {
        EXPECT_FALSE(ubx::decode(ubx::Fields(long_enough.data(), n), hw)) << n;
    }
    EXPECT_FALSE(ubx::decode(ubx::Fields(long_enough.data(), 29), hw2));
}

TEST(UbxDecoders, BlocksAndValuesStopAtThePayloadsEnd)
{
    // RXM-RAWX announcing 9 measurements in room for 2.
    Payload rawx(16 + 2 * 32 + 5);
    rawx.u1(11, 9).u1(16 + 32 + 21, 17);
    ubx::RxmRawx header{};
    const ubx::Fields raw_fields(rawx.bytes.data(), uint16_t(rawx.bytes.size()));
    ASSERT_TRUE(ubx::decode(raw_fields, header));
    EXPECT_EQ(header.num_meas, 9);
    EXPECT_EQ(header.blocks, 2);
    EXPECT_EQ(ubx::rawx_block(raw_fields, 1).sv_id, 17);

    // CFG-VALGET: a 1-byte, a 4-byte and an 8-byte value, then a key whose value is cut.
    Payload reply(4);
    reply.u1(0, 1).u4(4, 0x10740004).u1(8, 1).u4(9, 0x40530001).u4(13, 460800).u4(17, 0x50000001).u4(21, 7);
    reply.u4(29, 0x40530001).u2(33, 0xFFFF);
    ubx::ConfigValues values(ubx::Fields(reply.bytes.data(), uint16_t(reply.bytes.size())));
    std::vector<std::pair<uint32_t, uint64_t>> got;
    uint32_t key;
    uint64_t value;
    while (values.next(key, value)) {
        got.emplace_back(key, value);
    }
    const std::vector<std::pair<uint32_t, uint64_t>> want = {{0x10740004, 1}, {0x40530001, 460800}, {0x50000001, 7}};
    EXPECT_EQ(got, want);
    // A key of size class 0 ends the walk.
    Payload odd(4);
    odd.u4(4, 0x00000001).u1(8, 1).u4(9, 0x10740004).u1(13, 1);
    ubx::ConfigValues stop(ubx::Fields(odd.bytes.data(), uint16_t(odd.bytes.size())));
    EXPECT_FALSE(stop.next(key, value));
}

TEST(UbxDecoders, ConstellationSettingsCoverOnlyTheBlocksThePayloadHolds)
{
    // 32 channels; the reply claims 9 blocks but carries 3: GPS, SBAS, Galileo.
    Payload gnss(4 + 3 * 8);
    gnss.u1(1, 32).u1(2, 32).u1(3, 9);
    for (uint8_t i = 0; i < 3; i++) {
        gnss.u1(4 + 8 * i, i).u1(5 + 8 * i, 4).u1(6 + 8 * i, 10);
    }
    uint16_t send_length = 0;
    // GPS and Galileo on an M8 (Galileo at most 8), SBAS off.
    EXPECT_TRUE(ubx::apply_gnss_mode(gnss.bytes.data(), uint16_t(gnss.bytes.size()), 0x05, true, send_length));
    EXPECT_EQ(send_length, 4 + 3 * 8);
    EXPECT_EQ(gnss.bytes[3], 3) << "what is sent back describes what it carries";
    const ubx::Fields f(gnss.bytes.data(), uint16_t(gnss.bytes.size()));
    EXPECT_EQ(f.u1(5), (32 - 3) / 4);  // GPS: reserved share of 2 systems
    EXPECT_EQ(f.u1(6), 32);
    EXPECT_EQ(f.u4(8) & 1, 1u);
    EXPECT_EQ(f.u1(13), 0);  // SBAS off
    EXPECT_EQ(f.u4(16) & 1, 0u);
    EXPECT_EQ(f.u1(22), 8);  // Galileo's maximum
    // The same settings again change nothing.
    EXPECT_FALSE(ubx::apply_gnss_mode(gnss.bytes.data(), uint16_t(gnss.bytes.size()), 0x05, true, send_length));

    // Only SBAS and NavIC asked for: no system to share the channels between.
    Payload navic(4 + 2 * 8);
    navic.u1(1, 32).u1(3, 2).u1(4, 1).u1(12, 7);
    EXPECT_TRUE(ubx::apply_gnss_mode(navic.bytes.data(), uint16_t(navic.bytes.size()), uint8_t(0x82), false,
                                     send_length));
    EXPECT_EQ(navic.bytes[5], 1);  // SBAS reserved 1, at most 3
    EXPECT_EQ(navic.bytes[6], 3);
    EXPECT_EQ(navic.bytes[13], 0);  // NavIC: no share, all channels at most
    EXPECT_EQ(navic.bytes[14], 32);
    // A reply without its header is left alone.
    EXPECT_FALSE(ubx::apply_gnss_mode(navic.bytes.data(), 3, 0x01, false, send_length));
    EXPECT_EQ(send_length, 0);
}

}  // namespace
