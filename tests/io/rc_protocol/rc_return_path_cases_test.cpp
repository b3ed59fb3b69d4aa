// The edge cases of the decoders of receivers that talk back (CRSF, FPort, FPort2, GHST,
// SRXL2), each a table of frames from the generators and what the decoder must make of
// them, fed directly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/rc_protocol/rc_protocol_crsf.h"
#include "io/rc_protocol/rc_protocol_fport.h"
#include "io/rc_protocol/rc_protocol_ghst.h"
#include "io/rc_protocol/rc_protocol_srxl2.h"
#include "tests/board/chibios/board_boot_support.h"
#include "tests/io/rc_protocol/decoder_feed.h"
#include "tests/io/rc_protocol/fresh_vtx.h"
#include "tests/io/rc_protocol/rc_frames.h"

namespace {

using rc_frames::Bytes;
using rc_frames::Channels;
using rc_frames::Knobs;
using rc_test::Feed;
using rc_test::Line;

const Line CRSF_LINE{416666, false, false};
const Line GHST_LINE{416666, false, false};
const Line FPORT_LINE{115200, false, true};

using rc_test::LINE_115200;
using rc_test::make;

// Joins frames with nothing between them, so a decoder gets them as one burst and must find the
// boundaries by itself.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// --- CRSF --------------------------------------------------------------------------

TEST(CrsfCases, PackedChannelsAtRaw992Give1500OnSixteenChannels)
{
    Feed f(CRSF_LINE, make<NV_RCProtocol_CRSF>);
    f.bytes(rc_frames::crsf_channels(Channels(16, 1500)));  // raw 992 each
    ASSERT_EQ(f.frames(), 1u);
    const Channels v = f.values();
    // Stops the test if the list is short, since index 16 is read below.
    ASSERT_EQ(v.size(), 18u) << "18 of the 24 values are handed over";
    EXPECT_EQ(Channels(v.begin(), v.begin() + 16), Channels(16, 1500));
    EXPECT_EQ(v[16], 0) << "channels 17-24 keep what they had";
}

TEST(CrsfCases, SubsetFramesAtEachResolution)
{
    // Channel indexes count from 0, as in the decoded list; the failure messages add 1.
    struct Case {
        const char *name;
        Bytes frame;
        std::vector<std::pair<uint8_t, uint16_t>> set;  // index, value
        std::vector<uint8_t> kept;                      // indexes left as they were
    };
    // At 11 bits a step is half a microsecond from 988, so raw 1000 becomes 988 + 500 = 1488.
    const std::vector<uint16_t> raw11(8, 1000);
    // The second argument of `crsf_subset` picks the resolution, 0 for 10 bits up to 3 for 13
    // bits, and each extra bit halves the step from 1 us. Half scale gives 1500 in all of them:
    // 988 + 512, 1024 / 2, 2048 / 4 or 4096 / 8. Full scale gives 988 + 1023 = 2011. The start
    // channel counts from 0, so eight channels from 20 would run to index 27, and those past 23
    // must be left out.
    const Case cases[] = {
        {"10 bits from channel 1", rc_frames::crsf_subset(0, 0, {512, 1023, 0}), {{0, 1500}, {1, 2011}, {2, 988}}, {3}},
        {"11 bits", rc_frames::crsf_subset(5, 1, {1024, 2047}), {{5, 1500}, {6, 2011}}, {4, 7}},
        {"12 bits", rc_frames::crsf_subset(2, 2, {2048, 4095}), {{2, 1500}, {3, 2011}}, {4}},
        {"13 bits", rc_frames::crsf_subset(17, 3, {4096}), {{17, 1500}}, {16}},
        {"eight from channel 15, of which 18 are reported", rc_frames::crsf_subset(14, 1, raw11),
         {{14, 1488}, {17, 1488}}, {13}},
        {"eight from channel 21 stop at 24", rc_frames::crsf_subset(20, 1, raw11), {}, {16, 17}},
        // 48 data bits hold four 10-bit channels; a fifth would take 2 bits of the CRC.
        {"no channel from the CRC byte", rc_frames::crsf_frame(0x17, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF}),
         {{0, 988}, {3, 988}}, {4}},
    };
    for (const Case &c : cases) {
        Feed f(CRSF_LINE, make<NV_RCProtocol_CRSF>);
        // A full frame at 1700 first gives the sixteen main channels a value that no subset case
        // expects, so a channel left alone can be told from one that was written.
        f.bytes(rc_frames::crsf_channels(Channels(16, 1700)));
        const Channels before = f.values();
        f.bytes(c.frame);
        ASSERT_EQ(f.frames(), 2u) << c.name;
        const Channels after = f.values();
        for (const auto &[index, value] : c.set) {
            EXPECT_EQ(after[index], value) << c.name << " channel " << index + 1;
        }
        for (uint8_t index : c.kept) {
            EXPECT_EQ(after[index], before[index]) << c.name << " channel " << index + 1;
        }
    }
}

TEST(CrsfCases, LinkStatisticsGiveRssiAndLinkQualityWithTheNextChannels)
{
    // The value -1 stands for a figure the receiver has not reported.
    struct Case {
        Bytes stats;
        int16_t rssi;
        int16_t link_quality;
    };
    // The dBm scale runs from 255 at 50 down to 0 at 120 and is held at both ends: 85 lies
    // halfway, 127.5, and reads 128. The percent scale cuts the fraction off instead, so 50
    // percent reads 127, and 200 percent is held at 255. In the antenna case the first antenna
    // reports 100 and the second 85, so 128 shows that the second was used.
    const Case cases[] = {
        {rc_frames::crsf_link_statistics(40, 100, 90), 255, 90},
        {rc_frames::crsf_link_statistics(50, 100, 90), 255, 90},
        {rc_frames::crsf_link_statistics(85, 100, 90), 128, 90},
        {rc_frames::crsf_link_statistics(120, 100, 90), 0, 90},
        {rc_frames::crsf_link_statistics(130, 100, 90), 0, 90},
        {rc_frames::crsf_link_statistics(100, 85, 70, 1), 128, 70},  // the second antenna active
        // The receive and transmit sides: RSSI in percent, the link quality left.
        {rc_frames::crsf_frame(0x1C, {60, 50, 40, 5, 3}), 127, -1},
        {rc_frames::crsf_frame(0x1D, {60, 100, 40, 5, 3}), 255, -1},
        {rc_frames::crsf_frame(0x1C, {60, 200, 40, 5, 3}), 255, -1},
        // Too short to hold what is read from them: ignored.
        {rc_frames::crsf_frame(0x14, {40, 40, 90, 10}), -1, -1},
        {rc_frames::crsf_frame(0x1C, {60, 50}), -1, -1},
    };
    for (const Case &c : cases) {
        Feed f(CRSF_LINE, make<NV_RCProtocol_CRSF>);
        f.bytes(c.stats);
        EXPECT_EQ(f.frames(), 0u) << "statistics carry no channels";
        // The figures are read after a channel frame, because statistics are handed over together
        // with channels and not on their own.
        f.bytes(rc_frames::crsf_channels(Channels(16, 1500)));
        EXPECT_EQ(f.decoder->get_RSSI(), c.rssi) << int(c.stats[2]) << " " << int(c.stats[3]);
        EXPECT_EQ(f.decoder->get_rx_link_quality(), c.link_quality) << int(c.stats[3]);
    }
}

TEST(CrsfCases, FramesInOneBurstAndResynchronisation)
{
    const Bytes a = rc_frames::crsf_channels(Channels(16, 1200));
    const Bytes b = rc_frames::crsf_channels(Channels(16, 1800));
    Bytes corrupt = a;
    // Flips one bit inside the payload, so length and address still look right and the CRC alone
    // can refuse the frame.
    corrupt[10] ^= 0x40;
    Bytes cut = a;
    // The header still announces the full length, so the start of the next frame falls inside the
    // span of the cut one. The decoder has to look again within the bytes it holds, or it would
    // lose the good frame too.
    cut.resize(12);
    struct Case {
        const char *name;
        Bytes burst;
        uint32_t frames;
    };
    const Case cases[] = {
        {"two frames back to back", cat({a, b}), 2},
        {"a corrupt first frame", cat({corrupt, b}), 1},
        {"a cut first frame", cat({cut, b}), 1},
        {"garbage and another address first", cat({{0x00, 0xEE, 0x12, 0xC8, 0x40}, b}), 1},
        {"a link statistics frame between", cat({a, rc_frames::crsf_link_statistics(60, 60, 99), b}), 2},
        {"a frame of another type between", cat({a, rc_frames::crsf_frame(0x08, {1, 2, 3, 4, 5, 6, 7, 8}), b}), 2},
    };
    for (const Case &c : cases) {
        Feed f(CRSF_LINE, make<NV_RCProtocol_CRSF>);
        f.bytes(c.burst);
        EXPECT_EQ(f.frames(), c.frames) << c.name;
        ASSERT_EQ(f.values().size(), 18u) << c.name;
        // Every burst ends with `b`, so 1800 shows that the last frame was decoded; a decoder
        // stuck on `a` would read 1200.
        EXPECT_EQ(f.values()[0], rc_frames::crsf_readback(1800)) << c.name << ": the second frame decoded";
    }
}

TEST(CrsfCases, AFrameTakingMoreThan50msIsDropped)
{
    const Bytes frame = rc_frames::crsf_channels(Channels(16, 1500));
    // One pause on each side of the limit. The frame is split after ten bytes and the pause falls
    // before the rest.
    for (uint32_t pause_us : {49000U, 51000U}) {
        Feed f(CRSF_LINE, make<NV_RCProtocol_CRSF>);
        f.bytes(Bytes(frame.begin(), frame.begin() + 10));
        f.bytes(Bytes(frame.begin() + 10, frame.end()), pause_us);
        EXPECT_EQ(f.frames(), pause_us < 50000 ? 1u : 0u) << pause_us;
        f.bytes(frame);
        // A whole frame right after must decode in both runs, giving 2 and 1 in total, so the
        // stale first part must not swallow it.
        EXPECT_EQ(f.frames(), pause_us < 50000 ? 2u : 1u) << pause_us << ": the next frame";
    }
}

// --- FPort and FPort2 ---------------------------------------------------------------

TEST(FportCases, StuffedBytesRssiAndFailsafe)
{
    // `rssi` is the byte as sent and `rssi_read` is what the decoder reports from it.
    struct Case {
        const char *name;
        Knobs knobs;
        uint8_t rssi;
        int16_t rssi_read;
    };
    Knobs failsafe;
    failsafe.failsafe = true;
    // RSSI is sent on a scale of 0 to 50 and reported on 0 to 255: 20 gives 20 * 255 / 50 = 102,
    // and 60 is held at 255.
    const Case cases[] = {
        {"RSSI 50", {}, 50, 255},
        {"RSSI 20", {}, 20, 102},
        {"RSSI 0", {}, 0, 0},
        {"RSSI above the receiver's range", {}, 60, 255},
        {"failsafe flag", failsafe, 50, 255},
    };
    for (const Case &c : cases) {
        Feed f(FPORT_LINE, make<NV_RCProtocol_FPort>);
        f.bytes(rc_frames::fport_control(Channels(16, 1500), c.knobs, c.rssi));
        ASSERT_EQ(f.frames(), 1u) << c.name;
        EXPECT_EQ(f.decoder->get_RSSI(), c.rssi_read) << c.name;
        // A failsafe frame still counts as decoded, but it must not be offered as new input.
        EXPECT_EQ(f.new_input(), !c.knobs.failsafe) << c.name;
    }

    // Channel data whose bytes are 0x7E and 0x7D arrive stuffed and decode as sent.
    Bytes channels(22, 0x7E);
    channels[3] = 0x7D;
    // The length 0x19 is 25: the type byte, 22 channel bytes, the flags and the RSSI. The length
    // byte itself and the checksum are not counted.
    Bytes body{0x19, 0x00};
    body.insert(body.end(), channels.begin(), channels.end());
    body.push_back(0x00);
    body.push_back(50);
    // The checksum is taken over the plain body, before stuffing, so the decoder must remove the
    // stuffing before it checks.
    body.push_back(rc_frames::fport_checksum(body.data(), body.size()));
    const Bytes wire = rc_frames::fport_wire(body);
    // The plain frame is 27 body bytes and two delimiters, 29 in all. Each of the 22 channel bytes
    // needs an escape and takes two bytes on the wire, which adds 22.
    ASSERT_EQ(wire.size(), 29u + 22u);
    Feed f(FPORT_LINE, make<NV_RCProtocol_FPort>);
    f.bytes(wire);
    ASSERT_EQ(f.frames(), 1u);
    uint16_t want[16];
    // The expected values are unpacked from the plain bytes by the backend's own routine, so a
    // difference can come only from the framing and the stuffing.
    NV_RCProtocol_Backend::decode_11bit_channels(channels.data(), 16, want, 1000, 1600, 875);
    EXPECT_EQ(f.values(), Channels(want, want + 16));
}

TEST(FportCases, FramesMustStartWithTheirDelimiterKindAndFollowASilence)
{
    const Bytes good = rc_frames::fport_control(Channels(16, 1500));
    Bytes wrong_type = good;
    // Byte 0 is the delimiter, byte 1 the length and byte 2 the type.
    wrong_type[2] = 0x01;  // a control length with the downlink type
    struct Case {
        const char *name;
        Bytes bytes;
        uint32_t spacing_us;  // between bytes
        uint32_t frames;
    };
    // 87 us is one 8N1 byte at 115200 baud, so those bytes arrive without a pause. A gap of 2 ms
    // inside a frame ends it, while 1.9 ms does not. In the second case the false start must be
    // given up early enough for the good frame behind it to count.
    const Case cases[] = {
        {"a control frame", good, 87, 1},
        {"a length of neither kind, then a frame", cat({{0x7E, 0x18}, good}), 87, 1},
        {"the type of the other kind", wrong_type, 87, 0},
        {"a 2 ms silence in the frame", good, 2000, 0},
        {"1.9 ms between bytes", good, 1900, 1},
    };
    for (const Case &c : cases) {
        Feed f(FPORT_LINE, make<NV_RCProtocol_FPort>);
        // The 20 ms before the first byte is the silence a frame has to follow; without it the
        // spacing cases would test the start of the frame as well.
        f.bytes(c.bytes, 20000, c.spacing_us);
        EXPECT_EQ(f.frames(), c.frames) << c.name;
    }
}

TEST(Fport2Cases, EightSixteenAndTwentyFourChannels)
{
    // Values rise by 40 us from 1000 to 1920, so each of the 24 channels is different and an
    // offset in the unpacking shows.
    Channels us(24);
    for (size_t i = 0; i < us.size(); i++) {
        us[i] = uint16_t(1000 + 40 * i);
    }
    for (uint8_t channels : {8, 16, 24}) {
        Feed f(FPORT_LINE, make<NV_RCProtocol_FPort2>);
        const Bytes frame = rc_frames::fport2_control(us, channels, {}, 20);
        // Channels take 11 bits each, so 8, 16 and 24 of them fill 11, 22 and 33 bytes; the other
        // five bytes are the same in each size.
        EXPECT_EQ(frame.size(), channels == 8 ? 16u : (channels == 16 ? 27u : 38u));
        f.bytes(frame);
        ASSERT_EQ(f.frames(), 1u) << int(channels);
        // All 24 channels are on the wire, but no more than 18 are handed over.
        const size_t reported = channels > 18 ? 18 : channels;
        ASSERT_EQ(f.values().size(), reported) << int(channels);
        for (size_t i = 0; i < reported; i++) {
            EXPECT_EQ(f.values()[i], rc_frames::sbus_readback(us[i])) << int(channels) << " channel " << i + 1;
        }
        EXPECT_EQ(f.decoder->get_RSSI(), 102);
    }
    // A marker byte other than 0xFF, a bad checksum, a failsafe frame.
    Bytes no_marker = rc_frames::fport2_control(us, 8);
    no_marker[1] = 0xFE;
    Knobs bad;
    bad.bad_checksum = true;
    Knobs failsafe;
    failsafe.failsafe = true;
    // One decoder takes all three frames in turn, so the count of 1 at the end also shows that the
    // refused frames did not block the one after them.
    Feed f(FPORT_LINE, make<NV_RCProtocol_FPort2>);
    f.bytes(no_marker);
    f.bytes(rc_frames::fport2_control(us, 16, bad));
    EXPECT_EQ(f.frames(), 0u);
    f.bytes(rc_frames::fport2_control(us, 16, failsafe));
    EXPECT_EQ(f.frames(), 1u);
    EXPECT_FALSE(f.new_input());
}

// --- GHST --------------------------------------------------------------------------

TEST(GhstCases, PrimaryAndLowResolutionChannels)
{
    // `type` chooses both the scale and the group of four low-resolution channels; an empty
    // `primary` marks a case that checks the low-resolution ones alone.
    struct Case {
        const char *name;
        uint8_t type;
        std::vector<uint16_t> primary;
        std::vector<uint8_t> aux;
        std::vector<std::pair<uint8_t, uint16_t>> want;  // index, value
    };
    // Types from 0x30 use the normal scale and those from 0x10 the legacy one. A normal primary is
    // 988 plus a quarter of the raw value: 1000 gives 1238 and 4095 gives 2011. A normal
    // low-resolution value is 988 plus twice the raw one, so 100 gives 1188; the legacy one is 880
    // plus five times it, so 100 gives 1380. The last digit of the type selects channels 5-8, 9-12
    // or 13-16.
    const Case cases[] = {
        {"normal 2048", 0x30, {2048, 0, 4095, 1000}, {0, 255, 100, 1}, {{0, 1500}, {1, 988}, {2, 2011}, {3, 1238}}},
        {"legacy 2048", 0x10, {2048, 0, 4095, 1000}, {0, 255, 100, 1}, {{0, 1520}, {1, 881}, {2, 2160}, {3, 1193}}},
        {"normal aux span 988 to 1498", 0x30, {}, {0, 255, 100, 1}, {{4, 988}, {5, 1498}, {6, 1188}, {7, 990}}},
        {"legacy aux", 0x10, {}, {0, 255, 100, 1}, {{4, 880}, {5, 2155}, {6, 1380}, {7, 885}}},
        {"channels 9-12", 0x31, {}, {10, 20, 30, 40}, {{8, 1008}, {11, 1068}}},
        {"channels 13-16", 0x12, {}, {10, 20, 30, 40}, {{12, 930}, {15, 1080}}},
    };
    for (const Case &c : cases) {
        Feed f(GHST_LINE, make<NV_RCProtocol_GHST>);
        f.bytes(rc_frames::ghst_channels(c.type, c.primary, c.aux));
        ASSERT_EQ(f.frames(), 1u) << c.name;
        // Sixteen values are handed over whichever group the frame carried.
        ASSERT_EQ(f.values().size(), 16u) << c.name;
        for (const auto &[index, value] : c.want) {
            EXPECT_EQ(f.values()[index], value) << c.name << " channel " << index + 1;
        }
    }
}

TEST(GhstCases, LinkStatisticsAndRfModes)
{
    struct Case {
        uint8_t type;
        uint8_t rssi_minus_dbm;
        uint8_t rf_mode;
        int16_t rssi;
        uint16_t link_rate;
        bool telemetry;
    };
    // RSSI runs from 255 at 50 to 0 at 120, so 60 gives 218.6 and reads 219. Modes without a known
    // rate report 0 and no telemetry, but a known rate does not imply telemetry: mode 7 gives 250
    // without it.
    const Case cases[] = {
        {0x33, 40, 5, 255, 55, true},   {0x13, 85, 6, 128, 160, true}, {0x33, 130, 7, 0, 250, false},
        {0x33, 60, 8, 219, 19, true},   {0x33, 60, 10, 219, 500, true}, {0x33, 60, 12, 219, 250, false},
        {0x33, 60, 13, 219, 0, false},  {0x33, 60, 18, 219, 0, false},  {0x33, 60, 4, 219, 0, false},
        {0x33, 60, 0, 219, 0, false},   {0x33, 60, 19, 219, 0, false},  {0x33, 60, 0xFF, 219, 0, false},
    };
    for (const Case &c : cases) {
        Feed f(GHST_LINE, make<NV_RCProtocol_GHST>);
        // The cast is valid because `make` built exactly this decoder type; the mode and rate
        // getters are called on that type.
        auto &ghst = static_cast<NV_RCProtocol_GHST &>(*f.decoder);
        // Before any statistics the mode reads 15 and the rate 0.
        EXPECT_EQ(ghst.get_rf_mode(), 15);
        EXPECT_EQ(ghst.get_link_rate(), 0);
        f.bytes(rc_frames::ghst_channels(0x30, {2048}));
        f.bytes(rc_frames::ghst_link_statistics(77, c.rssi_minus_dbm, c.rf_mode, c.type));
        EXPECT_EQ(f.frames(), 1u) << "statistics carry no channels";
        // The mode is the low five bits of the byte, so 0xFF reads as 31.
        EXPECT_EQ(ghst.get_rf_mode(), c.rf_mode & 0x1F);
        EXPECT_EQ(ghst.get_link_rate(), c.link_rate) << int(c.rf_mode);
        EXPECT_EQ(ghst.is_telemetry_supported(), c.telemetry) << int(c.rf_mode);
        // The next channels carry what the statistics said; their primaries are the
        // channel frame's own.
        f.bytes(rc_frames::ghst_channels(0x31, {1000}));
        EXPECT_EQ(ghst.get_RSSI(), c.rssi) << int(c.rssi_minus_dbm);
        EXPECT_EQ(ghst.get_rx_link_quality(), 77);
        ASSERT_EQ(f.values().size(), 16u);
        // Raw 1000 gives 988 + 250 = 1238. The earlier frame gave this channel 1500, so the value
        // must come from the newer frame.
        EXPECT_EQ(f.values()[0], 1238);
    }
}

TEST(GhstCases, LengthsAddressesAndTiming)
{
    const Bytes good = rc_frames::ghst_channels(0x30, {2048});
    // The type is that of a channel frame, but four payload bytes are too few to hold the
    // primaries and the low-resolution channels.
    Bytes short_payload = rc_frames::ghst_frame(0x30, {0x00, 0x08, 0x80, 0x00});
    struct Case {
        const char *name;
        Bytes before;  // sent just before the good frame
        uint32_t frames;
    };
    // Every case expects 1, which is the good frame alone: what comes before it must neither count
    // as a frame nor cost the one that follows.
    const Case cases[] = {
        {"a length of 13 is dropped at the third byte", {0x82, 13, 0x30}, 1},
        {"a length of 1", {0x82, 1, 0x30}, 1},
        {"a stray byte", {0x55}, 1},
        {"a frame to another address", rc_frames::addressed_frame(0x88, 0x30, {1, 2, 3}), 1},
        {"a channel frame without its ten payload bytes", short_payload, 1},
        {"a frame of another type", rc_frames::ghst_frame(0x20, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), 1},
    };
    for (const Case &c : cases) {
        Feed f(GHST_LINE, make<NV_RCProtocol_GHST>);
        f.bytes(c.before);
        // No pause separates the two, so the decoder cannot rely on a silence to drop what came
        // before.
        f.bytes(good, 0);
        EXPECT_EQ(f.frames(), c.frames) << c.name;
    }
    // A frame must be whole within 10 ms of its first byte.
    for (uint32_t pause_us : {9000U, 11000U}) {
        // A new decoder for each pause, so the part frame left by one run cannot affect the other.
        Feed f(GHST_LINE, make<NV_RCProtocol_GHST>);
        f.bytes(Bytes(good.begin(), good.begin() + 5));
        f.bytes(Bytes(good.begin() + 5, good.end()), pause_us);
        EXPECT_EQ(f.frames(), pause_us < 10000 ? 1u : 0u) << pause_us;
    }
}

// --- SRXL2 -------------------------------------------------------------------------

TEST(Srxl2Cases, ValuesScaleAndThrottleComesFirst)
{
    Feed f(LINE_115200, make<NV_RCProtocol_SRXL2>);
    f.bytes(rc_frames::srxl2_channels({{0, 32768}}), 20000);
    EXPECT_EQ(f.frames(), 0u) << "channel data before any handshake: the library does not run";
    f.bytes(rc_frames::srxl2_handshake(0x21, 0x30));
    EXPECT_EQ(f.frames(), 0u);
    // Raw values go through (raw >> 5) * 1194 >> 11 plus 903: 32768 gives 1024, then 597, then
    // 1500, and 65535 gives 2047, then 1193, then 2096. The first three channels change places, 0
    // to 2, 1 to 0 and 2 to 1, and later ones stay. Channel 20 lies beyond the 18 handed over.
    f.bytes(rc_frames::srxl2_channels({{0, 0}, {1, 32768}, {2, 65535}, {3, 1000}, {17, 65535}, {20, 0}}));
    ASSERT_EQ(f.frames(), 1u);
    const Channels v = f.values();
    ASSERT_EQ(v.size(), 18u);
    EXPECT_EQ(v[2], 903) << "the receiver's first channel is throttle";
    EXPECT_EQ(v[0], 1500);
    EXPECT_EQ(v[1], 2096);
    EXPECT_EQ(v[3], ((1000 >> 5) * 1194 >> 11) + 903);
    EXPECT_EQ(v[17], 2096);
    EXPECT_EQ(v[4], 903) << "a channel never sent";
    EXPECT_EQ(f.decoder->get_RSSI(), 255);

    // A frame changes only the channels it carries.
    f.bytes(rc_frames::srxl2_channels({{3, 32768}}, 0, 40));
    EXPECT_EQ(f.values()[1], 2096);
    EXPECT_EQ(f.values()[3], 1500);
    // A positive RSSI is a percentage: 40 gives 102 of 255. The frame before it carried the
    // default of 100 percent, hence the 255 above.
    EXPECT_EQ(f.decoder->get_RSSI(), 40 * 255 / 100);
    // A negative figure is in dBm and has no percentage to convert, so the 102 already held must
    // stay.
    f.bytes(rc_frames::srxl2_channels({{3, 32768}}, 0, -60));
    EXPECT_EQ(f.decoder->get_RSSI(), 40 * 255 / 100) << "dBm leave the RSSI";
}

TEST(Srxl2Cases, FailsafeDataAndPacketsRefused)
{
    Knobs failsafe;
    failsafe.failsafe = true;
    Knobs bad;
    bad.bad_checksum = true;
    Bytes long81 = rc_frames::srxl2_channels({{0, 0}});
    // The third byte holds the packet length. 81 has to be refused as soon as it is read; waiting
    // for that many bytes would swallow the next packet.
    long81[2] = 81;
    Bytes wrong_length = rc_frames::srxl2_channels({{0, 0}, {1, 0}});
    // The packet claims to be two bytes shorter than it is, so the decoder takes its CRC from the
    // wrong place and then meets two leftover bytes.
    wrong_length[2] = uint8_t(wrong_length.size() - 2);
    struct Case {
        const char *name;
        Bytes packet;
        uint32_t frames;
        bool input;
    };
    const Case cases[] = {
        {"failsafe data", rc_frames::srxl2_channels({{1, 0}}, 0, 100, failsafe), 1, false},
        {"a bad CRC", rc_frames::srxl2_channels({{1, 0}}, 0, 100, bad), 0, false},
        {"a length of 81 at the third byte", long81, 0, false},
        {"a length short of the packet", wrong_length, 0, false},
        {"a length of 2", {0xA6, 0xCD, 0x02}, 0, false},
    };
    for (const Case &c : cases) {
        Feed f(LINE_115200, make<NV_RCProtocol_SRXL2>);
        // Each case needs its own handshake, since a new decoder produces nothing from channel
        // data without one.
        f.bytes(rc_frames::srxl2_handshake(0x21, 0x30));
        f.bytes(c.packet);
        EXPECT_EQ(f.frames(), c.frames) << c.name;
        EXPECT_EQ(f.new_input(), c.input) << c.name;
        // Whatever came before, the next packet is taken whole.
        f.bytes(rc_frames::srxl2_channels({{1, 32768}}), 0);
        EXPECT_EQ(f.frames(), c.frames + 1) << c.name;
        ASSERT_EQ(f.values().size(), 18u) << c.name;
        EXPECT_EQ(f.values()[0], 1500) << c.name;
    }
    // Failsafe positions are the packet's; the channel data kept is the last good one.
    Feed f(LINE_115200, make<NV_RCProtocol_SRXL2>);
    f.bytes(rc_frames::srxl2_handshake(0x21, 0x30));
    // Channels 1 and 2 of the packet come out at indexes 0 and 1, both at 1500 here.
    f.bytes(rc_frames::srxl2_channels({{1, 32768}, {2, 32768}}));
    f.bytes(rc_frames::srxl2_channels({{1, 0}}, 0, 100, failsafe));
    ASSERT_EQ(f.frames(), 2u);
    EXPECT_EQ(f.values()[0], 903);
    // This packet does not carry channel 1, so index 0 shows which value was kept: 1500 from the
    // last good data, not the 903 of the failsafe packet. Index 1 takes the new 903.
    f.bytes(rc_frames::srxl2_channels({{2, 0}}));
    EXPECT_EQ(f.values()[0], 1500) << "back to the channel data";
    EXPECT_EQ(f.values()[1], 903);
}

TEST(Srxl2Cases, VideoTransmitterSettingsFromTheReceiver)
{
    // On the booted board: the settings are saved parameters.
    board_test::run_setup_in_fresh_process([] {
        // Taken before the packet is fed, as the decoder writes into these settings and the checks
        // read them back from the same object.
        NV_VideoTX &vtx = fresh_vtx();
        Feed f(LINE_115200, make<NV_RCProtocol_SRXL2>);
        f.bytes(rc_frames::srxl2_handshake(0x21, 0x30));
        // VTX data: band 1, channel 5, pit mode, power 5.
        f.bytes(rc_frames::srxl2_packet(0xCD, {0x02, 0x00, 1, 5, 1, 5}));
        // Band and power are translated on the way, so band 1 is stored as 4 and power 5 as 400
        // mW, while the channel is stored as sent.
        EXPECT_EQ(vtx.get_configured_band(), 4);
        EXPECT_EQ(vtx.get_configured_channel(), 5);
        EXPECT_EQ(vtx.get_configured_power_mw(), 400);
        // Pit mode is bit 0 of the options; the mask leaves the other option bits out of the
        // check.
        EXPECT_EQ(vtx.get_configured_options() & 1, 1);
        EXPECT_EQ(f.frames(), 0u) << "no channels";
    });
}

}  // namespace
