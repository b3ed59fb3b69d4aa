// The SRXL2 device library alone, with callbacks that record what it asks of the
// program, and packets from the RC frame generators.
#include <gtest/gtest.h>

#include <vector>

#include "platform/srxl2/srxl2.h"
#include "tests/io/rc_protocol/rc_frames.h"

namespace {

using rc_frames::Bytes;

// Everything the library hands to the program, in order of arrival. It is global because the
// callbacks at the end of the file are free functions without a context argument; `start` empties
// it.
struct Program {
    std::vector<Bytes> sent;
    std::vector<uint32_t> bauds;
    std::vector<SrxlChannelData> channel_data;
    std::vector<bool> failsafe;
    std::vector<SrxlBindData> binds;
    std::vector<SrxlVtxData> vtx;
    SrxlTelemetryData telemetry{};
} program;

constexpr uint8_t FC = 0x30;
constexpr uint8_t RECEIVER = 0x21;

// Sets up the device and bus 0 on UART 3, the UART the callbacks expect. The id 0x11223344 and the
// 20 come back in every handshake the library sends, see handshake_of.
void start(uint8_t device = FC, uint8_t baud_supported = 0)
{
    program = Program{};
    ASSERT_TRUE(srxlInitDevice(device, 20, 0, 0x11223344));
    ASSERT_TRUE(srxlInitBus(0, 3, baud_supported));
}

bool parse(const Bytes &packet)
{
    return srxlParsePacket(0, packet.data(), uint8_t(packet.size()));
}

Bytes handshake_of(uint8_t source, uint8_t destination, uint8_t baud = 0)
{
    // The id goes out low byte first: 0x11223344 becomes 44 33 22 11.
    return rc_frames::srxl2_packet(0x21, {source, destination, 20, baud, 0, 0x44, 0x33, 0x22, 0x11});
}

TEST(Srxl2Library, InitialisationNeedsADeviceIdAndTheOneBus)
{
    EXPECT_FALSE(srxlInitDevice(0, 20, 0, 0));
    EXPECT_TRUE(srxlInitDevice(FC, 20, 0, 1));
    EXPECT_FALSE(srxlInitBus(1, 0, 0));
    EXPECT_TRUE(srxlInitBus(0, 0, 0));
    // A bind type that is not known is refused even though the device and bus are ready.
    EXPECT_FALSE(srxlEnterBind(0x55, true)) << "no such bind type";
    EXPECT_TRUE(srxlEnterBind(0xB2, false));
}

TEST(Srxl2Library, AFlightControllerAnnouncesItselfUntilAMasterHandshakesAndAgainWhenItIsLost)
{
    start();
    srxlRun(0, 50);
    ASSERT_EQ(program.sent.size(), 1u);
    // Addressed to 0x00, as no master is known yet.
    EXPECT_EQ(program.sent[0], handshake_of(FC, 0x00));
    EXPECT_FALSE(parse(handshake_of(RECEIVER, 0x31))) << "another device's";
    EXPECT_EQ(program.sent.size(), 1u);
    // The parse result is false although the handshake is accepted and answered: in these tests
    // only channel data gives true.
    EXPECT_FALSE(parse(handshake_of(RECEIVER, FC)));
    ASSERT_EQ(program.sent.size(), 2u);
    EXPECT_EQ(program.sent[1], handshake_of(FC, RECEIVER)) << "answered, addressed back";
    srxlRun(0, 50);
    // 50 + 49 = 99 ms since the handshake, one short of the limit; the next single millisecond
    // reaches it.
    srxlRun(0, 49);
    EXPECT_EQ(program.sent.size(), 2u) << "a master is heard";
    srxlRun(0, 1);
    EXPECT_EQ(program.sent.size(), 3u) << "100 ms without a packet: the master is lost";

    // Only a flight controller announces itself.
    start(0x40);
    srxlRun(0, 100);
    EXPECT_TRUE(program.sent.empty());
}

TEST(Srxl2Library, The400000BaudRateOnlyWhenBothSidesHaveIt)
{
    for (uint8_t ours : {0, 1}) {
        for (uint8_t theirs : {0, 1}) {
            // Starting afresh for each pair empties the recorded rates and makes the library
            // forget the last handshake.
            start(FC, ours);
            parse(handshake_of(RECEIVER, FC, theirs));
            // A rate change is asked for only when both are 1; in the other three cases the
            // callback is not called at all.
            EXPECT_EQ(program.bauds, (ours & theirs) != 0 ? std::vector<uint32_t>{400000} : std::vector<uint32_t>{});
        }
    }
}

TEST(Srxl2Library, ChannelDataFillsTheRecordAndFailsafeDataComesApart)
{
    start();
    EXPECT_TRUE(parse(rc_frames::srxl2_channels({{0, 100}, {5, 200}, {31, 300}}, 0, -70)));
    ASSERT_EQ(program.channel_data.size(), 1u);
    EXPECT_FALSE(program.failsafe[0]);
    EXPECT_EQ(srxlChData.rssi, -70);
    // One bit for each channel the packet carried: 0, 5 and 31.
    EXPECT_EQ(srxlChData.mask, 1UL << 0 | 1UL << 5 | 1UL << 31);
    EXPECT_EQ(srxlChData.values[0], 100);
    EXPECT_EQ(srxlChData.values[5], 200);
    EXPECT_EQ(srxlChData.values[31], 300);

    rc_frames::Knobs failsafe;
    failsafe.failsafe = true;
    EXPECT_TRUE(parse(rc_frames::srxl2_channels({{5, 999}}, 0, 0, failsafe)));
    ASSERT_EQ(program.channel_data.size(), 2u);
    EXPECT_TRUE(program.failsafe[1]);
    // The callback gets a copy of the channel data with the failsafe values laid over it: channel
    // 5 is 999, while channel 0 still has the 100 from the first packet. The library's own record
    // keeps 200 for channel 5, so failsafe values never pass for stick positions.
    EXPECT_EQ(program.channel_data[1].values[5], 999);
    EXPECT_EQ(program.channel_data[1].values[0], 100) << "the rest as last sent";
    EXPECT_EQ(srxlChData.values[5], 200) << "the channel data kept";
    EXPECT_TRUE(program.sent.empty()) << "not polled";
}

TEST(Srxl2Library, PacketsThatAreNotWholeAreRefused)
{
    start();
    const Bytes good = rc_frames::srxl2_channels({{0, 100}, {1, 200}});
    rc_frames::Knobs bad_crc;
    bad_crc.bad_checksum = true;
    Bytes marker = good;
    marker[0] = 0xA5;
    Bytes length = good;
    length[2] = uint8_t(good.size() + 1);
    // The mask names three channels, the packet holds two.
    Bytes mask = rc_frames::srxl2_packet(0xCD, {0x00, 0x00, 100, 0, 0, 0x07, 0, 0, 0, 1, 0, 2, 0});
    // Each case breaks one rule of a whole packet: checksum, marker, length, a mask that fits the
    // values, or enough bytes for its type. None may reach a callback, not even in part.
    const Bytes cases[] = {
        rc_frames::srxl2_channels({{0, 100}}, 0, 100, bad_crc), marker, length, mask,
        Bytes(good.begin(), good.begin() + 4), rc_frames::srxl2_packet(0xCD, {0x00}),
        rc_frames::srxl2_packet(0x21, {RECEIVER, FC}),  // a handshake too short
    };
    for (const Bytes &c : cases) {
        EXPECT_FALSE(parse(c));
    }
    EXPECT_TRUE(program.channel_data.empty());
    EXPECT_TRUE(program.sent.empty());
    // The same good packet that the cases were made from, refused for its bus number alone.
    EXPECT_FALSE(srxlParsePacket(1, good.data(), uint8_t(good.size()))) << "another bus";
}

TEST(Srxl2Library, APollIsAnsweredWithTheBindRequestElseTheTelemetry)
{
    start();
    parse(handshake_of(RECEIVER, FC));
    // Drops the answer to the handshake, so that only replies to polls are counted from here on.
    program.sent.clear();
    // The second argument names the device that may reply; naming this one makes the packet a
    // poll.
    const Bytes poll = rc_frames::srxl2_channels({{0, 100}}, FC);
    parse(poll);
    EXPECT_TRUE(program.sent.empty()) << "no telemetry filled in";

    // The request is not sent at once. It waits for a poll of this device and is still waiting
    // after the poll of 0x31.
    ASSERT_TRUE(srxlEnterBind(0xB2, true));
    parse(rc_frames::srxl2_channels({{0, 100}}, 0x31));
    EXPECT_TRUE(program.sent.empty()) << "another device polled";
    parse(poll);
    ASSERT_EQ(program.sent.size(), 1u);
    EXPECT_EQ(program.sent[0], rc_frames::srxl2_packet(0x41, {0xEB, FC, 0xB2, 0x01}));

    program.telemetry = SrxlTelemetryData{0x7E, {1, 2, 3}};
    // The bind request went out once and is used up, so this poll gets the telemetry. It is
    // addressed to the receiver known from the handshake, with the unset bytes sent as zeros.
    parse(poll);
    ASSERT_EQ(program.sent.size(), 2u);
    EXPECT_EQ(program.sent[1], rc_frames::srxl2_packet(0x80, {RECEIVER, 0x7E, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Srxl2Library, BindInformationAndVideoTransmitterSettingsGoToTheProgram)
{
    start();
    parse(rc_frames::srxl2_packet(0x41, {0xB5, FC, 0xB2, 0x01}));
    parse(rc_frames::srxl2_packet(0x41, {0xB5, 0x31, 0xA2, 0x00}));  // another device's
    ASSERT_EQ(program.binds.size(), 1u);
    EXPECT_EQ(program.binds[0].type, 0xB2);
    // False again, though the settings are delivered: the packet carries no channel data.
    EXPECT_FALSE(parse(rc_frames::srxl2_packet(0xCD, {0x02, 0x00, 3, 6, 1, 4})));
    ASSERT_EQ(program.vtx.size(), 1u);
    EXPECT_EQ(program.vtx[0].band, 3);
    EXPECT_EQ(program.vtx[0].channel, 6);
    EXPECT_EQ(program.vtx[0].pit, 1);
    EXPECT_EQ(program.vtx[0].power, 4);
}

}  // namespace

// The program's side.
void srxlChangeBaudRate(uint8_t uart, uint32_t baud)
{
    // The UART number given to srxlInitBus, not the bus number, which is 0.
    EXPECT_EQ(uart, 3);
    program.bauds.push_back(baud);
}

void srxlSendOnUart(uint8_t uart, const uint8_t *buffer, uint8_t length)
{
    EXPECT_EQ(uart, 3);
    // Copied, so that a test can compare the packet after the library has reused its buffer.
    program.sent.emplace_back(buffer, buffer + length);
}

// The library asks for telemetry through this; a record left all zero by `start` counts as nothing
// to send.
void srxlFillTelemetry(SrxlTelemetryData *telemetry)
{
    *telemetry = program.telemetry;
}

void srxlReceivedChannelData(const SrxlChannelData *data, bool is_failsafe)
{
    // Stored by value: the failsafe test compares it later with srxlChData, which holds different
    // values by then.
    program.channel_data.push_back(*data);
    program.failsafe.push_back(is_failsafe);
}

bool srxlOnBind(SrxlDeviceId device, SrxlBindData info)
{
    // The library reports binds only for its own device id, so any other id here is a failure.
    EXPECT_EQ(device.device_id, FC);
    program.binds.push_back(info);
    return true;
}

void srxlOnVtx(const SrxlVtxData *vtx)
{
    program.vtx.push_back(*vtx);
}
