// CRSF and GHST receivers on a UART of the booted board: found at the 416666 setting (the
// port reopened at 420000 where the protocol asks for it), their channels, RSSI and link
// quality read, and GHST telemetry written while the receiver listens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/hal/system.h"
#include "io/rc_protocol/rc_protocol_crsf.h"
#include "io/rc_protocol/rc_protocol_ghst.h"
#include "tests/io/rc_protocol/fake_rc_port.h"
#include "tests/io/rc_protocol/rc_protocol_rig.h"
#include "tests/io/rc_protocol/recording_telemetry.h"

namespace {

using P = NV_RCProtocol;
using rc_frames::Bytes;
using rc_test::on_board;
using rc_test::Receiver;
using rc_test::Rig;

constexpr uint32_t OPTION_CRSF_LQ_AS_RSSI = 1U << 11;
constexpr uint32_t OPTION_CRSF_420K = 1U << 13;

// The settings after the six of the cycle: a locked port keeps its setting.
uint32_t last_baud(const Rig &rig)
{
    return rig.uart.settings().back().format.baud;
}

TEST(CrsfUart, FoundAtItsSettingWithinFiveSecondsAndNothingSent)
{
    struct Case {
        const char *name;
        uint32_t receiver_baud;
        uint32_t options;
        size_t setting;      // of the cycle, at which it is found
        uint32_t port_baud;  // the port's rate then
    };
    const Case cases[] = {
        {"416666", 416666, 0, 4, 416666},
        {"420000 with option 8192: the port reopens at 420000", 420000, OPTION_CRSF_420K, 4, 420000},
        // 0.8 % off: a USART sampling mid-bit still reads it.
        {"420000 read at 416666", 420000, 0, 4, 416666},
        {"2000000", 2000000, 0, 5, 2000000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        on_board([&](Rig &rig) {
            rig.set_options(c.options);
            rig.start(true);
            const Receiver crsf = rc_test::crsf_receiver(c.receiver_baud);
            rig.play_on_uart(crsf);
            const uint32_t waited = rig.wait_for_lock(8000);
            EXPECT_EQ(rig.rc.protocol_detected(), P::CRSF);
            EXPECT_LE(waited, (c.setting + 1) * 1000 + 20);
            // The handshake reopens the port in the instant the setting is applied.
            EXPECT_EQ(rig.uart.settings().size(), c.setting + 1);
            EXPECT_EQ(last_baud(rig), c.port_baud);
            EXPECT_TRUE(rig.read_input_for(100));
            EXPECT_EQ(rig.channel_pulses(16), crsf.readback);
            rig.wait_ms(2000);
            EXPECT_EQ(rig.uart.settings().size(), c.setting + 1) << "a locked port keeps its setting";
            EXPECT_TRUE(rig.uart.received().empty()) << "CRSF never sends";
            EXPECT_EQ(rig.decoding_texts(), std::vector<std::string>{"7 RCInput: decoding CRSF(3)"});
        });
    }
}

// The decoder on the booted board's clock, fed directly.
void feed(NV_RCProtocol_Backend &decoder, const Bytes &frame, uint32_t baud)
{
    for (uint8_t b : frame) {
        decoder.process_byte(b, baud, NV_HAL::micros64());
    }
}

TEST(CrsfDecoder, RssiFromLinkQualityWithOption2048AndTheReceiverActiveFor150ms)
{
    on_board([](Rig &rig) {
        NV_RCProtocol_CRSF crsf(rig.rc);
        EXPECT_FALSE(crsf.is_rx_active()) << "before any frame";
        struct Case {
            uint32_t options;
            uint8_t rssi_minus_dbm;
            uint8_t link_quality;
            int16_t rssi;
        };
        const Case cases[] = {
            {0, 40, 100, 255},
            {0, 85, 40, 128},
            {0, 130, 40, 0},
            {OPTION_CRSF_LQ_AS_RSSI, 40, 100, 250},
            {OPTION_CRSF_LQ_AS_RSSI, 130, 40, 100},
        };
        for (const Case &c : cases) {
            rig.set_options(c.options);
            crsf.update();
            feed(crsf, rc_frames::crsf_link_statistics(c.rssi_minus_dbm, 0, c.link_quality), 416666);
            feed(crsf, rc_frames::crsf_channels(rc_frames::Channels(16, 1500)), 416666);
            EXPECT_EQ(crsf.get_RSSI(), c.rssi) << c.options << " " << int(c.rssi_minus_dbm);
            EXPECT_EQ(crsf.get_rx_link_quality(), c.link_quality);
        }
        EXPECT_TRUE(crsf.is_rx_active());
        rig.wait_ms(148);
        EXPECT_TRUE(crsf.is_rx_active());
        rig.wait_ms(3);
        EXPECT_FALSE(crsf.is_rx_active());
        // Any good frame keeps it active, not only channels.
        feed(crsf, rc_frames::crsf_link_statistics(60, 60, 90), 416666);
        EXPECT_TRUE(crsf.is_rx_active());
    });
}

// A protocol's bit of RC_PROTOCOLS alone.
uint32_t bit(P::rcprotocol_t p)
{
    return Rig::only(p);
}

TEST(GhstUart, ThePortReopensAt420000OnlyWhenCrsfIsNotSearchedFor)
{
    struct Case {
        uint32_t protocols;
        uint32_t options;
        uint32_t port_baud;
    };
    const Case cases[] = {
        {bit(P::GHST), 0, 420000},
        {bit(P::GHST) | bit(P::IBUS), 0, 420000},
        {bit(P::GHST) | bit(P::CRSF), 0, 416666},
        {1, 0, 416666},
        {1, OPTION_CRSF_420K, 420000},  // CRSF's own reopening
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.protocols) + " " + std::to_string(c.options));
        on_board([&](Rig &rig) {
            rig.set_protocols(c.protocols);
            rig.set_options(c.options);
            rig.start(true);
            const Receiver ghst = rc_test::ghst_receiver();
            rig.play_on_uart(ghst);
            rig.wait_for_lock(6000);
            EXPECT_EQ(rig.rc.protocol_detected(), P::GHST);
            ASSERT_EQ(rig.uart.settings().size(), 5u);
            EXPECT_EQ(last_baud(rig), c.port_baud);
            EXPECT_TRUE(rig.read_input_for(100));
            EXPECT_EQ(rig.channel_pulses(16), ghst.readback);
            EXPECT_EQ(rig.rc.get_RSSI(), 219);  // -60 dBm
            EXPECT_EQ(rig.rc.get_rx_link_quality(), 100);
        });
    }
}

// The telemetry frames the GHST telemetry hands out: battery, GPS, heading, with bytes
// the receiver must get as they are.
std::vector<NV_RCProtocol_GHST::Frame> telemetry_frames()
{
    std::vector<NV_RCProtocol_GHST::Frame> frames;
    for (uint8_t type : {0x23, 0x25, 0x26, 0x27, 0x23, 0x25}) {
        NV_RCProtocol_GHST::Frame f{0x89, 12, type, {}};
        for (uint8_t i = 0; i < 10; i++) {
            f.payload[i] = uint8_t(type + 17 * i + frames.size());
        }
        frames.push_back(f);
    }
    return frames;
}

TEST(GhstTelemetry, FramesGoOutWithinAMillisecondOfTheReceiversLastByteEachOnce)
{
    on_board([](Rig &rig) {
        RecordingTelemetry &telemetry = RecordingTelemetry::reset();
        telemetry.ghst_present = true;
        const std::vector<NV_RCProtocol_GHST::Frame> frames = telemetry_frames();
        for (const NV_RCProtocol_GHST::Frame &f : frames) {
            ASSERT_TRUE(telemetry.queue_frame(f));
        }
        rig.set_protocols(bit(P::GHST));
        // A port that receives by DMA: its bytes are stamped when the line goes idle.
        rig.use_serial(2);
        rig.start(true);
        rig.play_on_uart(rc_test::ghst_receiver());
        rig.wait_for_lock(6000);
        ASSERT_EQ(rig.rc.protocol_detected(), P::GHST);
        rig.wait_ms(500);

        // Checked as the receiver does: address, length, CRC from the type.
        std::vector<Bytes> got;
        for (const rc_test::ListeningReceiver::Reply &r : rig.uart.replies()) {
            ASSERT_EQ(r.bytes.size(), 14u);
            EXPECT_EQ(r.bytes[0], 0x89);
            EXPECT_EQ(r.bytes[1], 12);
            EXPECT_EQ(r.bytes[13], rc_frames::crc8_d5(r.bytes.data() + 2, 11));
            EXPECT_LE(r.after_our_last_ns, 1000000u) << "within 1000 us of the receiver's last byte";
            got.emplace_back(r.bytes.begin() + 2, r.bytes.begin() + 13);
        }
        ASSERT_EQ(got.size(), frames.size()) << "each frame once";
        for (size_t i = 0; i < frames.size(); i++) {
            EXPECT_EQ(got[i][0], frames[i].type) << i;
            EXPECT_EQ(Bytes(got[i].begin() + 1, got[i].end()), Bytes(frames[i].payload, frames[i].payload + 10)) << i;
        }
        EXPECT_TRUE(telemetry.last_tx_active);
        RecordingTelemetry::reset();
    });
}

// On a port whose receiver is still sending (its last byte longer ago than the window
// allows, as when more bytes wait) the frame is kept and goes after a later frame.
TEST(GhstTelemetry, AFrameIsKeptWhileTheLineIsBusy)
{
    on_board([](Rig &rig) {
        RecordingTelemetry &telemetry = RecordingTelemetry::reset();
        telemetry.ghst_present = true;
        const std::vector<NV_RCProtocol_GHST::Frame> frames = telemetry_frames();
        telemetry.queue_frame(frames[0]);
        telemetry.queue_frame(frames[1]);
        rc_test::FakeRcPort port;
        rig.set_protocols(bit(P::GHST));
        rig.start();
        rig.rc.add_uart(&port);
        rig.wait_ms(4100);  // to the 416666 setting
        const Bytes channels = rc_frames::ghst_channels(0x30, {2048});
        struct Step {
            uint32_t lateness_us;
            size_t writes;  // after it
            size_t requests;
        };
        const Step steps[] = {{1001, 0, 1}, {5000, 0, 1}, {0, 1, 1}, {300, 2, 2}, {0, 2, 3}};
        for (const Step &s : steps) {
            port.receive(channels, s.lateness_us);
            rig.wait_ms(2);
            EXPECT_EQ(port.writes.size(), s.writes) << s.lateness_us;
            EXPECT_EQ(telemetry.telemetry_requests, s.requests) << "a frame waiting is not asked for again";
        }
        ASSERT_EQ(port.writes.size(), 2u);
        EXPECT_EQ(port.writes[0][2], frames[0].type) << "the frame kept went first";
        EXPECT_EQ(port.writes[1][2], frames[1].type);
        RecordingTelemetry::reset();
    });
}

}  // namespace
