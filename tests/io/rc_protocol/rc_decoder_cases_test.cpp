// The decoders' edge cases, each a table of frames from the generators and what the
// decoder must make of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/rc_protocol/rc_protocol_dsm.h"
#include "io/rc_protocol/rc_protocol_ibus.h"
#include "io/rc_protocol/rc_protocol_ppmsum.h"
#include "io/rc_protocol/rc_protocol_sbus.h"
#include "io/rc_protocol/rc_protocol_srxl.h"
#include "io/rc_protocol/rc_protocol_st24.h"
#include "io/rc_protocol/rc_protocol_sumd.h"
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

// The rate here and the one make_sbus() hands to the decoder must stay equal.
const Line SBUS_LINE{100000, true, true};

using rc_test::LINE_115200;
using rc_test::make;
// SBUS takes two constructor arguments besides the frontend, so it gets a maker of its own where
// the other decoders are built by make<>.
NV_RCProtocol_Backend *make_sbus(NV_RCProtocol &f)
{
    return new NV_RCProtocol_SBUS(f, true, 100000);
}

// SBUS cases start from sixteen centred channels and then change the one under test.
Channels sixteen(uint16_t us = 1500)
{
    return Channels(16, us);
}

// --- The base ----------------------------------------------------------------------

class TestBackend : public NV_RCProtocol_Backend {
public:
    using NV_RCProtocol_Backend::add_input;
    using NV_RCProtocol_Backend::NV_RCProtocol_Backend;
};

// Calls add_input() directly, through the class above that makes it public, so the rules every
// decoder inherits are checked without any protocol's framing.
TEST(RcBackend, KeepsEighteenValuesAndCountsFailsafeFramesOnlyAsFrames)
{
    NV_RCProtocol frontend;
    TestBackend b(frontend);
    // -1 stands for "not known", both before the first frame and after a frame that brings no
    // RSSI.
    EXPECT_EQ(b.get_RSSI(), -1);
    EXPECT_EQ(b.get_rx_link_quality(), -1);
    // Six values more than the backend keeps, each different, so the one at index 17 (1017) shows
    // that the first eighteen were kept in order.
    std::vector<uint16_t> values(24);
    for (size_t i = 0; i < values.size(); i++) {
        values[i] = uint16_t(1000 + i);
    }
    b.add_input(24, values.data(), false, 120, 95);
    EXPECT_EQ(b.num_channels(), 18);
    // Filled with 7, a value not among the inputs, so that an entry read() leaves alone can be
    // told from one it wrote.
    std::vector<uint16_t> out(20, 7);
    b.read(out.data(), 20);
    EXPECT_EQ(out[17], 1017);
    EXPECT_EQ(out[18], 7) << "18 values copied";
    EXPECT_EQ(b.get_RSSI(), 120);
    EXPECT_EQ(b.get_rx_link_quality(), 95);
    // Asking clears the flag: the second call is false until another good frame arrives.
    EXPECT_TRUE(b.new_input());
    EXPECT_FALSE(b.new_input());

    // A failsafe frame still raises the frame count and sets the channel count and RSSI. What it
    // leaves alone is the input count and the new-input flag. RSSI falls back to -1 because this
    // call passes none.
    b.add_input(8, values.data(), true);
    EXPECT_EQ(b.get_rc_frame_count(), 2u);
    EXPECT_EQ(b.get_rc_input_count(), 1u);
    EXPECT_FALSE(b.new_input()) << "a failsafe frame is no new input";
    EXPECT_EQ(b.num_channels(), 8);
    EXPECT_EQ(b.get_RSSI(), -1);
}

TEST(RcBackend, ElevenBitChannelsInWholeGroupsOfEight)
{
    // Channel k holds k * 100 + 3: bits 11k .. 11k+10 of the little-endian string.
    std::vector<uint8_t> packed(22);
    // Packs bit by bit, apart from the decoder's own way of unpacking. Channel 1 holds 103 in bits
    // 11 to 21, so it starts at bit 3 of byte 1. The largest value, 1503, still fits in 11 bits,
    // and 16 channels fill the 22 bytes exactly.
    for (uint32_t k = 0; k < 16; k++) {
        for (uint32_t bit = 0; bit < 11; bit++) {
            if (((k * 100 + 3) >> bit) & 1U) {
                packed[(11 * k + bit) / 8] |= uint8_t(1U << ((11 * k + bit) % 8));
            }
        }
    }
    uint16_t values[16];
    // Multiplier 1, divisor 1 and offset 0 give back the raw values.
    NV_RCProtocol_Backend::decode_11bit_channels(packed.data(), 16, values, 1, 1, 0);  // reads the 22 bytes only
    for (uint16_t k = 0; k < 16; k++) {
        EXPECT_EQ(values[k], k * 100 + 3) << k;
    }
    NV_RCProtocol_Backend::decode_11bit_channels(packed.data(), 16, values, 1000, 1600, 875);
    // The scaling divides in whole numbers before the offset is added: 103 * 1000 / 1600 is 64,
    // and 64 + 875 gives 939.
    EXPECT_EQ(values[1], 103 * 1000 / 1600 + 875);

    // 0xBEEF is more than 11 bits can hold, so an entry that still has it was not written by the
    // raw decode.
    uint16_t twelve[12];
    for (uint16_t &v : twelve) {
        v = 0xBEEF;
    }
    // Twelve channels are one group of eight and a remainder of four. A caller has to ask for a
    // multiple of eight to get every channel.
    NV_RCProtocol_Backend::decode_11bit_channels(packed.data(), 12, twelve, 1, 1, 0);
    EXPECT_EQ(twelve[7], 703);
    EXPECT_EQ(twelve[8], 0xBEEF) << "a remainder of four is not decoded";
}

// --- SBUS --------------------------------------------------------------------------

TEST(SbusCases, AFrameMustFollowASilenceOfTwoMilliseconds)
{
    struct Case {
        uint32_t silence_us;  // from the last byte's time to the header's
        uint32_t frames;
    };
    // The limit itself is accepted: 2000 us passes where 1999 us does not.
    for (const Case &c : {Case{1999, 0}, Case{2000, 1}, Case{14000, 1}}) {
        Feed f(SBUS_LINE, make_sbus);
        // Gives the decoder a last byte to measure the silence from.
        f.bytes({0x00});  // a stray byte
        // The case counts from byte time to byte time, while bytes() is given the idle time in
        // between, so the header's own duration is taken off.
        f.bytes(rc_frames::sbus(sixteen()), c.silence_us - f.line.byte_us());
        EXPECT_EQ(f.frames(), c.frames) << c.silence_us;
    }
}

TEST(SbusCases, FailsafeFromTheFlagOrALowStickChannel)
{
    struct Case {
        const char *name;
        uint8_t channel;  // 0-based, set to `us`
        uint16_t us;
        bool flag;
        bool failsafe;
    };
    // Two independent causes: the flag, or one of the first four channels under 876 us. Channel 5
    // at the same 875 us is a normal value, since the low-value rule stops after the sticks.
    const Case cases[] = {
        {"normal", 0, 1500, false, false},
        {"failsafe flag", 0, 1500, true, true},
        {"throttle at raw 0 (875 us)", 2, 875, false, true},
        {"roll just below 876 us", 0, 875, false, true},
        {"yaw at 877 us", 3, 877, false, false},
        {"channel 5 at raw 0", 4, 875, false, false},
    };
    for (const Case &c : cases) {
        Feed f(SBUS_LINE, make_sbus);
        Channels us = sixteen();
        us[c.channel] = c.us;
        Knobs k;
        k.failsafe = c.flag;
        f.bytes(rc_frames::sbus(us, k));
        // The frame is counted in either case; failsafe shows in new_input() alone.
        EXPECT_EQ(f.frames(), 1u) << c.name;
        EXPECT_EQ(f.new_input(), !c.failsafe) << c.name;
    }
}

// --- DSM ---------------------------------------------------------------------------

// Frames of one receiver every 11 ms; how many until the first is decoded (a failed
// decode sets the frame count back to 0).
uint32_t frames_until_decoded(Feed &f, const std::vector<Bytes> &round, uint32_t limit = 20)
{
    // Each call starts again at round[0] and then cycles, so with two frames in a round the third
    // one sent is round[0] again. A return of 0 means that nothing was decoded within `limit`
    // frames.
    for (uint32_t n = 1; n <= limit; n++) {
        const uint32_t before = f.frames();
        // A frame is 16 bytes. Taking their duration off the pause keeps the frames 11 ms apart
        // from start to start.
        f.bytes(round[(n - 1) % round.size()], 11000 - 16 * f.line.byte_us());
        if (f.frames() > before) {
            return n;
        }
    }
    return 0;
}

TEST(DsmCases, TheFormatIsLearntFromFiveFramesAndDecidedByTheSixth)
{
    Feed f(LINE_115200, make<NV_RCProtocol_DSM>);
    const std::vector<Bytes> round = rc_frames::dsm({1100, 1200, 1300, 1400, 1500, 1600, 1700}, 11);
    EXPECT_EQ(frames_until_decoded(f, round), 7u) << "five collect, the sixth decides and fails";
    // The same decoder goes on: once the format is known, the very next frame is decoded.
    EXPECT_EQ(frames_until_decoded(f, round), 1u);
    // A pause of more than 200 ms: the receiver may be another one.
    f.now_us += 200000;
    // The 200 ms come on top of the usual 11 ms spacing, so 211 ms have passed, the format is
    // forgotten and the learning takes its seven frames again.
    EXPECT_EQ(frames_until_decoded(f, round), 7u);
    f.now_us += 188000;  // 199 ms from the last frame's time: the format is kept
    EXPECT_EQ(frames_until_decoded(f, round), 1u);
}

TEST(DsmCases, ChannelSetsAndResolutions)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> numbers;  // channel numbers sent
        uint8_t shift;
        bool decoded;
    };
    const Case cases[] = {
        {"5 channels, 11 bits", {0, 1, 2, 3, 4}, 11, true},
        {"12 channels, 11 bits, two frames", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 11, true},
        {"7 channels, 10 bits", {0, 1, 2, 3, 4, 5, 6}, 10, true},
        {"4 channels: no set", {0, 1, 2, 3}, 11, false},
        {"a gap in the numbers", {0, 1, 2, 3, 5, 6}, 11, false},
    };
    for (const Case &c : cases) {
        std::vector<Bytes> round;
        // A frame has room for seven words. Twelve channels therefore become two frames, seven
        // words and then five, and the unused places are filled with 0xFFFF.
        for (size_t first = 0; first < c.numbers.size(); first += 7) {
            Bytes frame{0x00, 0xA2};
            for (size_t i = first; i < first + 7; i++) {
                const uint16_t w = i < c.numbers.size() ? rc_frames::dsm_word(c.numbers[i], 1500, c.shift) : 0xFFFF;
                frame.push_back(uint8_t(w >> 8));
                frame.push_back(uint8_t(w));
            }
            round.push_back(frame);
        }
        Feed f(LINE_115200, make<NV_RCProtocol_DSM>);
        // A higher limit than the default, so that sets which cannot be decoded get several tries
        // at learning before the 0 is believed.
        const uint32_t n = frames_until_decoded(f, round, 40);
        EXPECT_EQ(n != 0, c.decoded) << c.name;
        // One more full round after the first decode, so that with two frames per round the
        // channels of both have been read in the known format.
        for (const Bytes &frame : round) {
            f.bytes(frame, 11000 - 16 * f.line.byte_us());
        }
        if (c.decoded) {
            // The numbers are in ascending order, so the last one plus one is the count to expect.
            EXPECT_EQ(f.values().size(), size_t(c.numbers.back() + 1)) << c.name;
            // Compared with the value after the trip through 10 or 11 bits, since 1500 us need not
            // survive the rounding.
            EXPECT_EQ(f.values()[0], rc_frames::dsm_readback(1500, c.shift)) << c.name;
        }
    }
}

TEST(DsmCases, VideoTransmitterSettingsInTheLastTwoWords)
{
    struct Case {
        rc_frames::DsmVtx vtx;
        int8_t band;
        uint16_t power_mw;
        bool pit;
    };
    // The columns of `vtx` are band, channel, power and pit as sent. Bands 0 to 4 become 3, 4, 2,
    // 1 and 0. Power codes 1 and 2 both give 25 mW, while 3 gives 100, 5 gives 400 and 6 gives
    // 800.
    const Case cases[] = {
        {{0, 3, 1, 0}, 3, 25, false},  {{1, 5, 3, 1}, 4, 100, true}, {{2, 7, 5, 0}, 2, 400, false},
        {{3, 1, 6, 1}, 1, 800, true},  {{4, 8, 2, 0}, 0, 25, false},
    };
    // Five channels, because the settings take two of the frame's seven words.
    const Channels sticks{1100, 1200, 1300, 1400, 1500};
    // On the booted board: the settings are saved parameters.
    board_test::run_setup_in_fresh_process([&] {
        for (const Case &c : cases) {
            // Taken anew for each case, so that no setting carries over from the one before.
            NV_VideoTX &vtx = fresh_vtx();
            Feed f(LINE_115200, make<NV_RCProtocol_DSM>);
            // The settings must not disturb the learning: the first decode still comes with the
            // seventh frame.
            ASSERT_EQ(frames_until_decoded(f, rc_frames::dsm(sticks, 11, &c.vtx)), 7u);
            EXPECT_EQ(vtx.get_configured_band(), c.band);
            EXPECT_EQ(vtx.get_configured_channel(), c.vtx.channel);
            EXPECT_EQ(vtx.get_configured_power_mw(), c.power_mw);
            // Bit 0 of the options is pit mode.
            EXPECT_EQ((vtx.get_configured_options() & 1) != 0, c.pit);
            Channels want;
            for (uint16_t us : sticks) {
                want.push_back(rc_frames::dsm_readback(us, 11));
            }
            EXPECT_EQ(f.values(), want) << "five channels with the settings";
        }
        // Band 5 and power 7 are no settings: they stay.
        NV_VideoTX &vtx = fresh_vtx();
        // Channel 2 is valid here and must be taken although the band and the power beside it are
        // not. Those two keep the zeros of the fresh transmitter.
        const rc_frames::DsmVtx none{5, 2, 7, 0};
        Feed f(LINE_115200, make<NV_RCProtocol_DSM>);
        ASSERT_EQ(frames_until_decoded(f, rc_frames::dsm(sticks, 11, &none)), 7u);
        EXPECT_EQ(vtx.get_configured_band(), 0);
        EXPECT_EQ(vtx.get_configured_power_mw(), 0);
        EXPECT_EQ(vtx.get_configured_channel(), 2);
    });
}

// --- PPM-sum -----------------------------------------------------------------------

TEST(PpmCases, ChannelsBetweenSyncGaps)
{
    struct Case {
        const char *name;
        std::vector<uint16_t> widths;
        std::vector<uint16_t> read;  // empty: no input
    };
    const std::vector<uint16_t> eight{1100, 1200, 1300, 1400, 1500, 1600, 1700, 1800};
    // Five channels are the fewest accepted: four give no input. Widths count from 701 to 2299 us;
    // 700 and 2300 are dropped without ending the frame. Both of those cases send six pulses so
    // that five remain.
    const Case cases[] = {
        {"4 channels", {1100, 1200, 1300, 1400}, {}},
        {"8 channels", eight, eight},
        {"a 2300 us pulse is skipped", {1100, 2300, 1200, 1300, 1400, 1500}, {1100, 1200, 1300, 1400, 1500}},
        {"700 and 2299 us", {700, 701, 2299, 1000, 1000, 1000}, {701, 2299, 1000, 1000, 1000}},
    };
    for (const Case &c : cases) {
        Feed f(LINE_115200, make<NV_RCProtocol_PPMSum>);
        // Channels count only between two gaps. The first frame has no gap ahead of it and is
        // lost, so three frames give two inputs.
        for (int i = 0; i < 3; i++) {
            f.pairs(sim::pins::ppm_sum_frame(c.widths, 22500, 300));
        }
        f.close();
        EXPECT_EQ(f.frames(), c.read.empty() ? 0u : 2u) << c.name << ": input at the second and third gap";
        EXPECT_EQ(f.values(), c.read) << c.name;
    }
}

TEST(PpmCases, EighteenChannelsAreInputAtOnceAndLostEdgesWaitForTheNextGap)
{
    Feed f(LINE_115200, make<NV_RCProtocol_PPMSum>);
    f.pair(10000, 300);  // a sync gap
    for (uint16_t i = 0; i < 18; i++) {
        // A channel is the sum of both parts of the pair: the last one is 1170 - 300 + 300 = 1170
        // us.
        f.pair(uint32_t(1000 + i * 10 - 300), 300);
    }
    // Eighteen is the most a frame can hold, so the input comes with the last channel and does not
    // wait for the gap.
    EXPECT_EQ(f.frames(), 1u);
    EXPECT_EQ(f.values().size(), 18u);
    EXPECT_EQ(f.values()[17], 1170);
    f.pair(1200, 300);  // waiting for a gap: ignored
    f.pair(10000, 300);
    for (int i = 0; i < 3; i++) {
        f.pair(1200, 300);
    }
    // A zero second width marks lost edges. From here the decoder must ignore channels until it
    // sees the next gap.
    f.pair(99, 0);  // edges lost
    // Five channels would be enough for a frame of their own, and with the three before the marker
    // they would make eight. The count below would rise if the decoder merely dropped the three or
    // joined both parts.
    for (int i = 0; i < 5; i++) {
        f.pair(1200, 300);
    }
    f.pair(10000, 300);
    EXPECT_EQ(f.frames(), 1u) << "the channels before and after the marker make no frame";
}

// --- IBUS --------------------------------------------------------------------------

TEST(IbusCases, FailsafeInTheTopNibbleOfChannelOneOrFour)
{
    struct Case {
        uint8_t byte;  // the frame byte whose top nibble is set
        bool failsafe;
    };
    // Channels are two bytes each, low byte first, from byte 2 on. Byte 3 is thus the high byte of
    // channel 1, 9 of channel 4, 5 of channel 2 and 29 of channel 14.
    for (const Case &c : {Case{3, true}, Case{9, true}, Case{5, false}, Case{29, false}}) {
        Feed f(LINE_115200, make<NV_RCProtocol_IBUS>);
        Bytes frame = rc_frames::ibus(Channels(14, 1500));
        // 1500 is 0x05DC, so the top nibble is free and the byte goes from 0x05 to 0x35, exactly
        // 0x30 more.
        frame[c.byte] |= 0x30;
        // The checksum is 0xFFFF less the sum of the bytes before it, so it falls by what the byte
        // gained. Here the low byte goes from 0x51 to 0x21, with no borrow from byte 31.
        frame[30] = uint8_t(frame[30] - 0x30);  // the checksum, kept right
        f.bytes(frame);
        EXPECT_EQ(f.frames(), 1u) << int(c.byte);
        EXPECT_EQ(f.new_input(), !c.failsafe) << int(c.byte);
        // The flag bits must not leak into the value: channel 1 reads 1500 even when its own
        // nibble is set.
        EXPECT_EQ(f.values()[0], 1500) << "12 bits only";
    }
    // The same through the generator's own failsafe setting.
    Feed f(LINE_115200, make<NV_RCProtocol_IBUS>);
    Knobs k;
    k.failsafe = true;
    f.bytes(rc_frames::ibus(Channels(14, 1500), k));
    EXPECT_FALSE(f.new_input());
}

// --- SUMD --------------------------------------------------------------------------

TEST(SumdCases, StatusCountAndTime)
{
    struct Case {
        const char *name;
        Bytes frame;
        uint32_t byte_spacing_us;
        uint32_t frames;
        bool input;
    };
    Knobs failsafe;
    failsafe.failsafe = true;
    Bytes status_41 = rc_frames::sumd(Channels(8, 1500));
    status_41[1] = 0x41;
    Bytes count_33{0xA8, 0x01, 33};
    // Three header bytes, 33 channels of two bytes and two CRC bytes: the full length that the
    // count announces.
    count_33.resize(3 + 66 + 2, 0x00);
    Bytes count_1{0xA8, 0x01, 1, 0x2E, 0xE0, 0, 0};
    // The 5 ms run from the first byte to the last. For 21 bytes that is 20 spacings: 250 us gives
    // 5000 and passes, 251 gives 5020 and fails. At 87 us, 26 channels take 56 * 87 = 4872 us and
    // 27 take 58 * 87 = 5046.
    const Case cases[] = {
        {"8 channels", rc_frames::sumd(Channels(8, 1500)), 87, 1, true},
        {"status 0x81 is failsafe", rc_frames::sumd(Channels(8, 1500), failsafe), 87, 1, false},
        {"status 0x41", status_41, 87, 0, false},
        {"a count of 33", count_33, 87, 0, false},
        {"a count of 1", count_1, 87, 0, false},
        {"26 channels: 18 reported", rc_frames::sumd(Channels(26, 1500)), 87, 1, true},
        // 2n + 5 bytes at 115200 take more than 5 ms from 27 channels on.
        {"27 channels at 115200", rc_frames::sumd(Channels(27, 1500)), 87, 0, false},
        {"21 bytes over 5 ms", rc_frames::sumd(Channels(8, 1500)), 251, 0, false},
        {"21 bytes in 5 ms", rc_frames::sumd(Channels(8, 1500)), 250, 1, true},
    };
    for (const Case &c : cases) {
        Feed f(LINE_115200, make<NV_RCProtocol_SUMD>);
        f.bytes(c.frame, 20000, c.byte_spacing_us);
        EXPECT_EQ(f.frames(), c.frames) << c.name;
        EXPECT_EQ(f.new_input(), c.input) << c.name;
        if (c.frames != 0) {
            // Byte 2 is the channel count sent; the backend keeps at most 18 of them.
            EXPECT_EQ(f.values().size(), std::min<size_t>(c.frame[2], 18)) << c.name;
        }
    }
}

TEST(SumdCases, ThrottleFirstAndTwoChannelFramesKeepTheirOrder)
{
    Feed f(LINE_115200, make<NV_RCProtocol_SUMD>);
    f.bytes(rc_frames::sumd({1100, 1200, 1300, 1400}));
    EXPECT_EQ(f.values(), (Channels{1100, 1200, 1300, 1400}));
    // Two channels: nothing to move, and nothing read past them.
    f.bytes({0xA8, 0x01, 0x02, 0x2E, 0xE0, 0x25, 0x80, 0, 0});
    // The CRC covers the header as well as the channels and goes out high byte first.
    Bytes two{0xA8, 0x01, 0x02, 0x2E, 0xE0, 0x25, 0x80};
    const uint16_t crc = rc_frames::crc16_xmodem(two.data(), two.size());
    two.push_back(uint8_t(crc >> 8));
    two.push_back(uint8_t(crc));
    f.bytes(two);
    // The wire counts eighths of a microsecond: 0x2EE0 is 12000, or 1500 us, and 0x2580 is 9600,
    // or 1200 us.
    EXPECT_EQ(f.values(), (Channels{0x2EE0 / 8, 0x2580 / 8}));
}

// --- SRXL --------------------------------------------------------------------------

TEST(SrxlCases, VariantOneAndTwo)
{
    for (uint8_t variant : {1, 2}) {
        Feed f(LINE_115200, make<NV_RCProtocol_SRXL>);
        f.bytes(rc_frames::srxl(variant, {900, 1500, 2100}));
        // The variant fixes the count, however few values the generator was given.
        EXPECT_EQ(f.values().size(), variant == 1 ? 12u : 16u);
        EXPECT_EQ(f.values()[0], rc_frames::srxl_readback(900));
        EXPECT_EQ(f.values()[2], rc_frames::srxl_readback(2100));
        EXPECT_TRUE(f.new_input()) << "never failsafe";
    }
}

TEST(SrxlCases, VariantFiveChannelNumbersAndExtraChannels)
{
    using rc_frames::srxl5_extra_word;
    using rc_frames::srxl5_word;
    struct Case {
        const char *name;
        uint8_t flags;
        std::vector<uint16_t> words;
        size_t count;             // channels reported
        std::vector<std::pair<uint8_t, uint16_t>> values;  // number, value
        bool input;
    };
    // Bit 1 of the flags says the link is up; without it the frame is failsafe. Bit 0 picks the
    // upper bank of extra channels. The count is the highest number seen plus one, so channels 0
    // and 3 give 4. Extra values are multiplied by 4 before scaling: 256 is the centre, 1500, and
    // 300 gives 1600. A raw 0 reads 916.
    const Case cases[] = {
        {"stick channels", 0x02, {srxl5_word(0, 1100), srxl5_word(3, 1900)}, 4,
         {{0, 1100}, {3, 1900}}, true},
        {"link lost is failsafe", 0x00, {srxl5_word(1, 1500)}, 2, {{1, 1500}}, false},
        {"extra channel 12 in the lower bank", 0x02, {srxl5_extra_word(2, 256)}, 13,
         {{12, uint16_t((256 * 4 - 1024) * 500 / 876 + 1500)}}, true},
        {"upper bank: 14 + slot", 0x03, {srxl5_extra_word(1, 511)}, 16,
         {{15, uint16_t((511 * 4 - 1024) * 500 / 876 + 1500)}}, true},
        {"the highest extra channel, 17", 0x03, {srxl5_extra_word(3, 300)}, 18,
         {{17, uint16_t((300 * 4 - 1024) * 500 / 876 + 1500)}}, true},
        // The slot's top bit is the channel number's lowest: slots 4-7 name channel 13,
        // so an extra channel is never above 17.
        {"slot 6 is channel 13", 0x03, {srxl5_extra_word(6, 300)}, 14,
         {{13, uint16_t((0 - 1024) * 500 / 876 + 1500)}}, true},
        {"words with bit 15 are skipped", 0x02, {uint16_t(0x8000 | srxl5_word(5, 1500))}, 0, {}, true},
        {"numbers 13 to 15 carry no value", 0x02, {uint16_t(13 << 11 | 0x7FF)}, 14,
         {{13, uint16_t((0 - 1024) * 500 / 876 + 1500)}}, true},
    };
    for (const Case &c : cases) {
        Feed f(LINE_115200, make<NV_RCProtocol_SRXL>);
        f.bytes(rc_frames::srxl5(c.flags, c.words));
        EXPECT_EQ(f.frames(), 1u) << c.name;
        // A frame whose words are all skipped still counts as a frame and as input, with no
        // channels.
        EXPECT_EQ(f.values().size(), c.count) << c.name;
        for (const auto &[number, value] : c.values) {
            // One microsecond of tolerance for the rounding on the way to raw units and back.
            EXPECT_NEAR(f.values()[number], value, 1) << c.name << " channel " << int(number);
        }
        EXPECT_EQ(f.new_input(), c.input) << c.name;
    }
}

TEST(SrxlCases, FramesChangeOnlyTheirChannelsAndTheCountStays)
{
    using rc_frames::srxl5_word;
    Feed f(LINE_115200, make<NV_RCProtocol_SRXL>);
    f.bytes(rc_frames::srxl5(0x02, {srxl5_word(0, 1100), srxl5_word(6, 1600)}));
    f.bytes(rc_frames::srxl5(0x02, {srxl5_word(1, 1200)}));
    // The second frame reaches no further than channel 1, yet seven channels stay reported: the
    // decoder keeps values between frames, and a frame need not carry them all.
    ASSERT_EQ(f.values().size(), 7u);
    EXPECT_NEAR(f.values()[0], 1100, 1);
    EXPECT_NEAR(f.values()[1], 1200, 1);
    EXPECT_NEAR(f.values()[6], 1600, 1);
}

TEST(SrxlCases, StrayBytesAfterASilenceAndFramesWithoutOne)
{
    const Bytes frame = rc_frames::srxl(1, {1300});
    struct Case {
        const char *name;
        Bytes before;            // sent 20 ms after the last frame
        uint32_t frame_gap_us;   // from the last byte before the frame
        uint32_t frames;
    };
    // A header is looked for after a silence, which must be longer than 7 ms; 8 ms is enough. In
    // the first case the silence lies ahead of the stray bytes, and the header may then follow
    // them directly. A count of 1 means that the second frame was missed.
    const Case cases[] = {
        {"stray bytes ahead of the header", {0x00, 0x17, 0xFF}, 87, 2},
        {"a header 7 ms after the last byte", {}, 7000, 1},
        {"a header 8 ms after the last byte", {}, 8000, 2},
    };
    for (const Case &c : cases) {
        Feed f(LINE_115200, make<NV_RCProtocol_SRXL>);
        f.bytes(frame);
        if (!c.before.empty()) {
            f.bytes(c.before);
        }
        // The gap is again counted between byte times. 87 us is about one byte at 115200, which
        // leaves practically no pause.
        f.bytes(frame, c.frame_gap_us - f.line.byte_us());
        EXPECT_EQ(f.frames(), c.frames) << c.name;
    }
}

// --- ST24 --------------------------------------------------------------------------

TEST(St24Cases, TypesLengthsAndScaling)
{
    struct Case {
        const char *name;
        uint8_t type;
        uint8_t length;  // 0: the type's own
        size_t channels;
    };
    // The length covers the type, four bytes ahead of the channels, the channels at 12 bits each
    // and the CRC. Twelve channels need 1 + 4 + 18 + 1 = 24 and eighteen need 1 + 4 + 27 + 1 = 33,
    // so one less is refused.
    const Case cases[] = {
        {"type 0", 0, 0, 12},
        {"type 1 gives the first 18 of 24", 1, 0, 18},
        {"type 0 too short for 12 channels", 0, 23, 0},
        {"type 0 just long enough", 0, 24, 12},
        {"type 1 too short for 18 channels", 1, 32, 0},
        {"type 1 just long enough", 1, 33, 18},
        {"another type", 2, 24, 0},
    };
    Channels us(24);
    for (size_t i = 0; i < us.size(); i++) {
        // A different value for each channel, so that one read from the wrong place shows.
        us[i] = uint16_t(1000 + 40 * i);
    }
    for (const Case &c : cases) {
        Feed f(LINE_115200, make<NV_RCProtocol_ST24>);
        f.bytes(rc_frames::st24(c.type, us, {}, c.length));
        EXPECT_EQ(f.frames(), c.channels == 0 ? 0u : 1u) << c.name;
        EXPECT_EQ(f.values().size(), c.channels) << c.name;
        if (c.channels != 0) {
            // The last channel reported is the one a wrong length or bit offset would spoil first.
            EXPECT_EQ(f.values()[c.channels - 1], rc_frames::st24_readback(us[c.channels - 1])) << c.name;
        }
    }
}

TEST(St24Cases, RawValueEnds)
{
    Feed f(LINE_115200, make<NV_RCProtocol_ST24>);
    Bytes frame = rc_frames::st24(0, Channels(12, 1500));
    // Channels 1 and 2 in data bytes 4-6: raw 0 and raw 4095.
    frame[8] = 0x00;
    frame[9] = 0x0F;
    frame[10] = 0xFF;
    // The CRC starts at the length byte, after the two start bytes, and leaves itself out: size
    // less 3. It has to be worked out again after the change above.
    frame.back() = rc_frames::crc8_07(frame.data() + 2, frame.size() - 3);
    f.bytes(frame);
    ASSERT_EQ(f.values().size(), 12u);
    EXPECT_EQ(f.values()[0], 999);
    EXPECT_EQ(f.values()[1], 1999);
}

TEST(St24Cases, LengthBytesOutsideTheRangeAndRepeatedStarts)
{
    const Bytes good = rc_frames::st24(0, Channels(12, 1500));
    struct Case {
        const char *name;
        Bytes before;
        uint32_t frames;
    };
    // A refused length must not cost the good frame behind it. In the last case three 0x55 come in
    // a row: the third stands where the length would be, but as 85 it is out of range and has to
    // serve as a start byte.
    const Case cases[] = {
        {"length 8", {0x55, 0x55, 8}, 1},
        {"length 67", {0x55, 0x55, 67}, 1},
        {"a 0x55 just ahead of the frame", {0x55}, 1},
    };
    for (const Case &c : cases) {
        Feed f(LINE_115200, make<NV_RCProtocol_ST24>);
        Bytes stream = c.before;
        // Joined into one stream, so that no pause helps the decoder find the frame.
        stream.insert(stream.end(), good.begin(), good.end());
        f.bytes(stream);
        EXPECT_EQ(f.frames(), c.frames) << c.name;
    }
}

}  // namespace
