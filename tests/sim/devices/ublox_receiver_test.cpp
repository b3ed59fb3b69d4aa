// The u-blox receiver model: its output from the worked NAV-PVT values, the line speed,
// the port command, its answers to polls and settings, the epoch messages, the
// moving-baseline messages and its faults.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/crc/crc.h"
#include "platform/kernel/host/simulation.h"
#include "sim/devices/ublox_receiver.h"
#include "tests/sensors/gps/ubx_frames.h"

namespace {

using sim::devices::GnssTruth;
using sim::devices::UbloxReceiver;
using sim::world::GpsFix;
using ubx_test::frame;
using ubx_test::Frame;
using ubx_test::Payload;
using Bytes = std::vector<uint8_t>;

// Simulated time counts in microseconds, while the receiver's time of week counts in milliseconds.
constexpr uint64_t MS = 1000;
constexpr uint64_t SECOND = 1000000;
constexpr uint64_t LATENCY_US = 120000;
// 2024-06-12 11:59:42 UTC, 12:00:00 GPS time: week 2318, 302400 s into it.
constexpr int64_t WORKED_UNIX_S = 1718193582;
constexpr uint8_t NAV = 0x01;
constexpr uint8_t ACK = 0x05;
constexpr uint8_t CFG = 0x06;
constexpr uint8_t MON = 0x0A;

// The solution of the layout notes' worked example, one second into the world.
struct FixedTruth : GnssTruth {
    FixedTruth()
    {
        solution.has_fix = true;
        solution.satellites = 18;
        // The vertical part is taken as 1.3 times the horizontal: hypot(1, 1.3) is 1.640, so a
        // horizontal value of 0.683 gives 1.12.
        solution.hdop = 1.12 / std::hypot(1.0, 1.3);  // a position DOP of 1.12
        solution.position = {47.3977419, 8.5455938, 487.62};
        solution.velocity_ned = {1.2, -0.35, -0.15};
        solution.horizontal_accuracy_m = 0.014;
        solution.vertical_accuracy_m = 0.021;
        solution.speed_accuracy_mps = 0.04;
    }
    // The world clock is the simulation clock with no offset, so epochs fall at round simulated
    // times.
    uint64_t world_time_us(uint64_t clock_us) override { return clock_us; }
    GpsFix fix(uint64_t) override { return solution; }
    uint64_t latency_us() override { return LATENCY_US; }
    sim::world::Quat attitude(uint64_t) override { return attitude_now; }
    // One second early, so that the epoch at one simulated second falls on the worked instant.
    int64_t start_unix_s() override { return WORKED_UNIX_S - 1; }

    // Returned for every time asked, so a test that changes these two fields in mid-run changes
    // what the receiver reports from then on.
    GpsFix solution;
    sim::world::Quat attitude_now;
};

class ReceiverModel : public ::testing::Test {
protected:
    void make(UbloxReceiver::Options options)
    {
        // 487.62 is the height in the truth's solution; the difference comes to -47.5 m.
        options.geoid_separation_m = 487.62 - 535.12;
        rx = std::make_unique<UbloxReceiver>(truth, options);
        // The line has to match the receiver's speed before a test talks to it: bytes sent at
        // another speed are counted as garbled and get no answer.
        line(rx->baud());
        rx->start();
    }
    // The board's UART now runs at `baud`.
    void line(uint32_t baud)
    {
        // Only the board's side changes. The receiver's own speed changes through its port
        // command, so a test can set the two apart on purpose.
        sim::LineFormat format;
        format.baud = baud;
        rx->board_setting(format);
    }
    // Takes the bytes out as well as returning them, so two calls in a row without new output give
    // an empty second result.
    Bytes drain() { return rx->take_sent(); }
    // The frames it answers `bytes` with.
    std::vector<Frame> ask(const Bytes &bytes)
    {
        // Old output is thrown away first, so the frames returned come from this command. No
        // simulated time passes between the write and the second drain, so the answer must be
        // ready when write returns.
        drain();
        rx->write(bytes.data(), bytes.size());
        return ubx_test::split(drain());
    }
    static std::vector<Frame> only(const std::vector<Frame> &frames, uint8_t cls, uint8_t id)
    {
        std::vector<Frame> out;
        for (const Frame &f : frames) {
            if (f.is(cls, id)) {
                out.push_back(f);
            }
        }
        return out;
    }
    static bool acked(const std::vector<Frame> &frames, uint8_t id, bool ack = true)
    {
        // The message id tells the answer, 1 for accepted and 0 for refused, and the payload names
        // the command by class and id. With ack false this looks for an explicit refusal; a
        // missing answer returns false in both modes.
        for (const Frame &f : frames) {
            if (f.is(ACK, ack ? 1 : 0) && f.payload == Bytes{CFG, id}) {
                return true;
            }
        }
        return false;
    }
    static UbloxReceiver::Options preconfigured(UbloxReceiver::Chip chip = UbloxReceiver::Chip::M8)
    {
        UbloxReceiver::Options o;
        o.chip = chip;
        // The tests that use this start with UBX output at 230400 baud and an epoch every 200 ms,
        // with no setup commands of their own.
        o.preconfigured = true;
        return o;
    }

    // Declaration order matters: the simulation and the truth exist before the receiver and
    // outlive it.
    kernel::host::Simulation sim;
    FixedTruth truth;
    std::unique_ptr<UbloxReceiver> rx;
};

TEST_F(ReceiverModel, ItsNavPvtForTheWorkedValuesIsTheWorkedFrame)
{
    make(preconfigured());
    // The epoch at one second is sent one latency later. Earlier epochs are in the output too, so
    // the last frame is the one to compare.
    sim.run_for(SECOND + LATENCY_US);
    const std::vector<Frame> pvt = only(ubx_test::split(drain()), NAV, 0x07);
    ASSERT_FALSE(pvt.empty());
    const Frame &last = pvt.back();
    EXPECT_EQ(last.u(0, 4), 302400000u);
    // The worked frame's receiver had a fixed RTK solution and a recent correction: the
    // flags at 21 and the correction age at 78 are the only bytes this model sends apart.
    const Bytes worked = ubx_test::worked_nav_pvt_frame();
    // Drops the two sync bytes, class, id and two length bytes in front, and the two checksum
    // bytes behind.
    const Bytes expected(worked.begin() + 6, worked.end() - 2);
    ASSERT_EQ(last.payload.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        if (i != 21 && i != 78) {
            EXPECT_EQ(last.payload[i], expected[i]) << "byte " << i;
        }
    }
    EXPECT_EQ(last.payload[21], 0x01) << "gnssFixOK";
}

TEST_F(ReceiverModel, ItIsUnderstoodOnlyAtItsOwnSpeed)
{
    make(UbloxReceiver::Options{});
    EXPECT_EQ(rx->baud(), 9600u);
    sim.run_for(2 * SECOND);
    const std::string nmea_out = [&] {
        const Bytes b = drain();
        return std::string(b.begin(), b.end());
    }();
    EXPECT_NE(nmea_out.find("$GPGGA,"), std::string::npos);
    EXPECT_NE(nmea_out.find("$GPRMC,"), std::string::npos);
    // 0xB5 is the first sync byte of a UBX frame and has no place in NMEA text.
    EXPECT_EQ(nmea_out.find('\xB5'), std::string::npos) << "no UBX message is on";

    // The detection text: NAV-SOL on, then the port to 230400 baud, UBX out only.
    const std::string pubx = "$PUBX,41,1,0023,0001,230400,0*1E\r\n";
    // Two sync bytes, CFG id 0x01, length 3, and the payload: NAV, id 0x06, rate 1. The running
    // sums from the class byte on end at 0x12 and 0x4F, the checksum.
    Bytes blob = {0xB5, 0x62, 0x06, 0x01, 0x03, 0x00, 0x01, 0x06, 0x01, 0x12, 0x4F};
    blob.insert(blob.end(), pubx.begin(), pubx.end());
    blob.push_back(0);
    // At another line speed it hears nothing.
    line(230400);
    EXPECT_TRUE(ask(blob).empty());
    // Counts each byte of the blob, the closing zero included.
    EXPECT_EQ(rx->garbled_bytes_heard(), blob.size());
    line(9600);
    // Marks where the acknowledgement starts in the list of byte times, which keeps growing while
    // drain empties the output.
    const size_t bytes_at_9600 = rx->byte_times_ns().size();
    EXPECT_TRUE(acked(ask(blob), 0x01));
    // Both commands sit in one write. The setting is acknowledged first and the port command then
    // changes the speed.
    EXPECT_EQ(rx->baud(), 230400u);
    EXPECT_EQ(rx->out_protocols(), 0x0001);
    EXPECT_EQ(rx->rate(NAV, 0x06), 1);
    ASSERT_EQ(rx->nmea_heard().size(), 1u);

    // The acknowledgement went out at 9600 baud, what follows at 230400.
    sim.run_for(2 * SECOND);
    const std::vector<uint64_t> &times = rx->byte_times_ns();
    ASSERT_GT(times.size(), bytes_at_9600 + 12);
    // A byte takes ten bit times with its start and stop bits: 1,041,667 ns at 9600 baud and
    // 43,403 ns at 230400.
    EXPECT_NEAR(double(times[bytes_at_9600 + 1] - times[bytes_at_9600]), 1e10 / 9600, 1);
    EXPECT_NEAR(double(times.back() - times[times.size() - 2]), 1e10 / 230400, 1);
    // Throws away what was sent while the board still listened at 9600, so the two seconds that
    // follow are counted alone.
    drain();
    line(230400);
    sim.run_for(2 * SECOND);
    const std::vector<Frame> frames = ubx_test::split(drain());
    EXPECT_EQ(only(frames, NAV, 0x06).size(), 2u) << "NAV-SOL once a second";
    // The two NAV-SOL frames are all there is, so no other UBX message is on.
    EXPECT_EQ(frames.size(), 2u);
}

TEST_F(ReceiverModel, ItAnswersPollsAndSettingsAndRefusesTheRest)
{
    make(preconfigured());
    struct Row {
        const char *name;
        Bytes command;
        uint8_t reply_id;      // CFG id of the reply, 0xFF for none
        size_t reply_length;
        bool ack;
    } rows[] = {
        {"port", frame(CFG, 0x00), 0x00, 20, true},
        {"PVT rate", frame(CFG, 0x01, {NAV, 0x07}), 0x01, 8, true},
        {"rate on this port", frame(CFG, 0x01, {NAV, 0x02, 1}), 0xFF, 0, true},
        {"rates on every port", frame(CFG, 0x01, {NAV, 0x12, 0, 1, 0, 0, 0, 0}), 0xFF, 0, true},
        {"measurement rate", frame(CFG, 0x08), 0x08, 6, true},
        {"navigation settings", frame(CFG, 0x24), 0x24, 36, true},
        {"constellations", frame(CFG, 0x3E), 0x3E, 60, true},
        {"SBAS", frame(CFG, 0x16), 0x16, 8, true},
        {"save", frame(CFG, 0x09, Payload(12).u4(4, 0x61F)), 0xFF, 0, true},
        {"time pulse: unknown here", frame(CFG, 0x31), 0xFF, 0, false},
        {"rate of a message it lacks", frame(CFG, 0x01, {0x02, 0x10}), 0xFF, 0, false},
        {"key database: not an M8's", frame(CFG, 0x8B, Payload(8).u4(4, 0x20030001)), 0xFF, 0, false},
    };
    for (const Row &row : rows) {
        const std::vector<Frame> frames = ask(row.command);
        // The bytes of a frame are two sync bytes, the class and then the id, and the
        // acknowledgement repeats that id.
        const uint8_t id = row.command[3];
        // For the rows that must be refused this looks for the refusal itself, so a command met
        // with silence fails too.
        EXPECT_EQ(acked(frames, id, row.ack), true) << row.name;
        const std::vector<Frame> replies = only(frames, CFG, row.reply_id);
        if (row.reply_id != 0xFF) {
            ASSERT_EQ(replies.size(), 1u) << row.name;
            EXPECT_EQ(replies[0].payload.size(), row.reply_length) << row.name;
        }
    }
    // Both forms of the rate setting: three bytes set the port in use, and eight bytes carry six
    // rates, one per port, of which the second is 1 here.
    EXPECT_EQ(rx->rate(NAV, 0x02), 1);
    EXPECT_EQ(rx->rate(NAV, 0x12), 1);
    EXPECT_EQ(rx->saves(), 1u);
    // The port reply holds the speed at offset 8.
    EXPECT_EQ(only(ask(frame(CFG, 0x00)), CFG, 0x00)[0].u(8, 4), 230400u);

    // The measurement rate and the masked navigation settings apply.
    EXPECT_TRUE(acked(ask(frame(CFG, 0x08, Payload(6).u2(0, 100).u2(2, 1))), 0x08));
    EXPECT_EQ(rx->meas_rate_ms(), 100);
    EXPECT_TRUE(acked(ask(frame(CFG, 0x08, Payload(6).u2(0, 10).u2(2, 1))), 0x08, false)) << "too fast";
    // The mask 0x02 selects the elevation alone. The payload also carries a dynamic model of 4,
    // which must be ignored, so the model stays 8 while the elevation becomes 15.
    EXPECT_TRUE(acked(ask(frame(CFG, 0x24, Payload(36).u2(0, 0x02).u1(2, 4).u1(12, 15))), 0x24));
    EXPECT_EQ(rx->dyn_model(), 8) << "not in the mask";
    EXPECT_EQ(rx->min_elevation(), 15);

    // Identification: NAV-SVINFO with the chip generation, MON-VER with the texts.
    const std::vector<Frame> svinfo = only(ask(frame(NAV, 0x30)), NAV, 0x30);
    ASSERT_EQ(svinfo.size(), 1u);
    // The low three bits of byte 5 hold the generation: 4 for this chip, 2 for the UBLOX6 further
    // down.
    EXPECT_EQ(svinfo[0].u(5, 1) & 7, 4u);
    const std::vector<Frame> version = only(ask(frame(MON, 0x04)), MON, 0x04);
    ASSERT_EQ(version.size(), 1u);
    // The software text fills the first 30 bytes, and the hardware text starts after it.
    EXPECT_EQ(std::string(version[0].payload.begin() + 30, version[0].payload.begin() + 38), "00080000");

    // A refused setting is not applied; the poll still answers.
    rx->faults().refused.insert({CFG, 0x24});
    EXPECT_TRUE(acked(ask(frame(CFG, 0x24, Payload(36).u2(0, 0x01).u1(2, 0))), 0x24, false));
    EXPECT_EQ(rx->dyn_model(), 8);
    EXPECT_TRUE(acked(ask(frame(CFG, 0x24)), 0x24));
    // It records everything it heard, refused or not.
    EXPECT_EQ(rx->heard().size(), std::size(rows) + 8);
    EXPECT_EQ(rx->heard().front().id, 0x00);
}

TEST_F(ReceiverModel, EachEpochBringsTheMessagesItsRatesAskFor)
{
    make(preconfigured());
    // The legacy messages too, NAV-SOL every other epoch.
    ask(frame(CFG, 0x01, {NAV, 0x02, 1}));
    ask(frame(CFG, 0x01, {NAV, 0x06, 2}));
    // Reaches 3.13 s, so the epochs from 0 to 3.0 s have been reported: 16 at 200 ms apart. A rate
    // of 2 gives 8 of them, and the messages sent once a second appear 4 times, at 0, 1, 2 and 3
    // s.
    sim.run_for(3 * SECOND + LATENCY_US + 10 * MS);
    const std::vector<Frame> frames = ubx_test::split(drain());
    const std::vector<Frame> pvt = only(frames, NAV, 0x07);
    EXPECT_EQ(pvt.size(), 16u);
    for (size_t i = 1; i < pvt.size(); i++) {
        EXPECT_EQ(pvt[i].u(0, 4) - pvt[i - 1].u(0, 4), 200u);
    }
    EXPECT_EQ(pvt.back().u(0, 4) % 200, 0u) << "on the grid of GPS time";
    EXPECT_EQ(only(frames, NAV, 0x04).size(), 16u);
    EXPECT_EQ(only(frames, NAV, 0x02).size(), 16u);
    EXPECT_EQ(only(frames, NAV, 0x06).size(), 8u);
    EXPECT_EQ(only(frames, NAV, 0x20).size(), 4u);
    EXPECT_EQ(only(frames, MON, 0x09).size(), 4u);
    EXPECT_EQ(only(frames, MON, 0x0B).size(), 4u);
    EXPECT_EQ(only(frames, MON, 0x09)[0].payload.size(), 60u);
    const std::vector<Frame> timegps = only(frames, NAV, 0x20);
    // Sent every fifth epoch, and on those that fall on a whole second.
    EXPECT_EQ(timegps[0].u(0, 4) % 1000, 0u);
    EXPECT_EQ(timegps[0].u(8, 2), 2318u);

    // The solution of the epoch at 3.2 s is reported one latency later, at 3.32 s.
    sim.run_for(3320 * MS - sim.now() - 1);
    EXPECT_TRUE(drain().empty());
    sim.run_for(1);
    const std::vector<Frame> next = only(ubx_test::split(drain()), NAV, 0x07);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].u(0, 4), pvt.back().u(0, 4) + 200);
}

TEST_F(ReceiverModel, AUblox6HasNoPvtAndTheLongMonitorForm)
{
    make(preconfigured(UbloxReceiver::Chip::UBLOX6));
    // Without this message the solution comes split over several older ones.
    EXPECT_TRUE(acked(ask(frame(CFG, 0x01, {NAV, 0x07})), 0x01, false));
    sim.run_for(SECOND + LATENCY_US);
    const std::vector<Frame> frames = ubx_test::split(drain());
    EXPECT_TRUE(only(frames, NAV, 0x07).empty());
    ASSERT_FALSE(only(frames, NAV, 0x02).empty());
    ASSERT_FALSE(only(frames, NAV, 0x12).empty());
    // The parts of one epoch carry the same time of week, which is what lets a reader put them
    // together.
    EXPECT_EQ(only(frames, NAV, 0x02).back().u(0, 4), only(frames, NAV, 0x12).back().u(0, 4));
    ASSERT_FALSE(only(frames, MON, 0x09).empty());
    // The M8 sends 60 bytes for the same message, so a reader can't rely on one fixed length.
    EXPECT_EQ(only(frames, MON, 0x09)[0].payload.size(), 68u);
    EXPECT_EQ(only(ask(frame(NAV, 0x30)), NAV, 0x30)[0].u(5, 1) & 7, 2u);

    // Its raw measurements are RXM-RAW, one block per satellite.
    EXPECT_TRUE(acked(ask(frame(CFG, 0x01, {0x02, 0x15, 1})), 0x01, false));
    EXPECT_TRUE(acked(ask(frame(CFG, 0x01, {0x02, 0x10, 1})), 0x01));
    drain();
    // One epoch's length, so exactly one raw message is expected.
    sim.run_for(200 * MS);
    const std::vector<Frame> raw = only(ubx_test::split(drain()), 0x02, 0x10);
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0].u(6, 1), 18u);
    // Eight bytes in front and 24 for each of the 18 satellites make 440.
    EXPECT_EQ(raw[0].payload.size(), 8u + 24 * 18);
}

TEST_F(ReceiverModel, AnF9RoverReportsTheBaselineAndABaseSendsCorrections)
{
    UbloxReceiver::Options options = preconfigured(UbloxReceiver::Chip::F9);
    options.base_antenna_body = {0.0, -0.5, 0.0};  // the base half a metre to the left
    make(options);
    // The whole request, or a refusal naming the unknown key.
    const Payload keys = Payload(12).u4(4, 0x2091008E).u4(8, 0x40530001);
    const std::vector<Frame> values = only(ask(frame(CFG, 0x8B, keys)), CFG, 0x8B);
    ASSERT_EQ(values.size(), 1u);
    // The reply repeats each key with its value behind it, and the width depends on the key. The
    // first value is the single byte 0; the second takes four bytes, 0x00009600, or 38400.
    EXPECT_EQ(values[0].payload, (Bytes{1, 0, 0, 0, 0x8E, 0x00, 0x91, 0x20, 0, 0x01, 0x00, 0x53, 0x40, 0x00, 0x96,
                                        0x00, 0x00}));
    EXPECT_TRUE(acked(ask(frame(CFG, 0x8B, Payload(8).u4(4, 0x10990001))), 0x8B, false));
    // A setting has the same shape, with the one-byte value right after its key at offset 8.
    EXPECT_TRUE(acked(ask(frame(CFG, 0x8A, Payload(9).u1(0, 1).u1(1, 7).u4(4, 0x2091008E).u1(8, 1))), 0x8A));
    EXPECT_EQ(rx->config_value(0x2091008E), 1u);

    // Facing east the base is north of the rover: base to rover points south.
    truth.attitude_now = sim::world::Quat::from_euler(0, 0, M_PI / 2);
    sim.run_for(SECOND);
    std::vector<Frame> rel = only(ubx_test::split(drain()), NAV, 0x3C);
    ASSERT_FALSE(rel.empty());
    EXPECT_EQ(rel.back().payload.size(), 64u);
    EXPECT_EQ(rel.back().u(60, 4), 0x21u) << "no corrections yet";
    // Half a metre in centimetres. The heading below counts in 1e-5 degrees, so 18,000,000 is 180
    // degrees, due south.
    EXPECT_EQ(rel.back().u(20, 4), 50u);
    EXPECT_NEAR(double(rel.back().u(24, 4)), 18000000.0, 2.0);
    // Corrections on the line (message 1077, two bytes): a fixed carrier solution.
    Bytes rtcm = {0xD3, 0x00, 0x02, 0x43, 0x50, 0, 0, 0};
    // The checksum covers the header and the content, five bytes here, and is appended high byte
    // first.
    const uint32_t crc = crc_crc24(rtcm.data(), 5);
    rtcm[5] = uint8_t(crc >> 16);
    rtcm[6] = uint8_t(crc >> 8);
    rtcm[7] = uint8_t(crc);
    ask(rtcm);
    EXPECT_EQ(rx->rtcm_frames_heard(), 1u);
    // One epoch is enough for the next baseline message to reflect the corrections. Against 0x21
    // before, bits 1, 2, 4 and 8 are now set as well.
    sim.run_for(200 * MS);
    rel = only(ubx_test::split(drain()), NAV, 0x3C);
    ASSERT_FALSE(rel.empty());
    EXPECT_EQ(rel.back().u(60, 4), 0x137u);

    // As a base: RTCM3 1077 on UART1 once per epoch.
    ask(frame(CFG, 0x8A, Payload(9).u1(0, 1).u1(1, 7).u4(4, 0x209102CD).u1(8, 1)));
    sim.run_for(SECOND);
    // One second holds five epochs of 200 ms.
    EXPECT_EQ(rx->rtcm_frames_sent(), 5u);
}

TEST_F(ReceiverModel, FaultsChangeWhatItSends)
{
    make(preconfigured());
    const auto next_pvt = [&]() -> Frame {
        // Dropping old output and running for one epoch leaves the frame that was sent with the
        // fault in place.
        drain();
        sim.run_for(200 * MS);
        const std::vector<Frame> pvt = only(ubx_test::split(drain()), NAV, 0x07);
        return pvt.empty() ? Frame{} : pvt.back();
    };
    sim.run_for(SECOND);
    // Byte 20 is the fix type. It falls from 3 to 2 with three satellites and to 0 with two, while
    // the truth still has its fix.
    EXPECT_EQ(next_pvt().u(20, 1), 3u);
    rx->faults().satellites = 3;
    EXPECT_EQ(next_pvt().u(20, 1), 2u);
    rx->faults().satellites = 2;
    EXPECT_EQ(next_pvt().u(20, 1), 0u);
    rx->faults().satellites = -1;
    truth.solution.has_fix = false;
    const Frame lost = next_pvt();
    EXPECT_EQ(lost.u(20, 1), 0u);
    EXPECT_EQ(lost.u(23, 1), 0u);
    // Latitude in steps of 1e-7 degrees: 47.3977419 as in the truth. A reader must look at the fix
    // type, since the position alone doesn't show the loss.
    EXPECT_EQ(lost.u(28, 4), 473977419u) << "the last position stays";
    truth.solution.has_fix = true;

    // Counts frames, not epochs. The PVT is the first frame of the epoch, so it is the one hit.
    rx->faults().corrupt_frames = 1;
    drain();
    sim.run_for(200 * MS);
    EXPECT_TRUE(only(ubx_test::split(drain()), NAV, 0x07).empty()) << "the PVT fails its checksum";
    rx->faults().truncate_frames = 1;
    sim.run_for(200 * MS);
    const Bytes cut = drain();
    EXPECT_TRUE(only(ubx_test::split(cut), NAV, 0x07).empty());
    // The splitter has to find the next sync bytes after the cut frame, otherwise the loss would
    // spread to the messages behind it.
    EXPECT_FALSE(only(ubx_test::split(cut), NAV, 0x04).empty()) << "the next frame is whole";
    rx->faults().silent = true;
    sim.run_for(SECOND);
    EXPECT_TRUE(drain().empty());
    // Silence covers answers to commands as well as the epoch messages.
    EXPECT_TRUE(ask(frame(CFG, 0x00)).empty());
}

}  // namespace
