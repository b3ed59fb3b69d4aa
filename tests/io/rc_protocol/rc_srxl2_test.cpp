// SRXL2 on the booted board, with a receiver in test code that runs the bus after the
// stand-in library's packets (platform/srxl2/srxl2.h): who starts the handshake with
// which device id, when the flight controller may talk, channels and binding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/io/rc_protocol/fake_rc_port.h"
#include "tests/io/rc_protocol/rc_protocol_rig.h"

namespace {

using P = NV_RCProtocol;
using rc_frames::Bytes;
using rc_test::ListeningReceiver;
using rc_test::on_board;
using rc_test::Rig;

constexpr uint8_t RECEIVER_ID = 0x21;
constexpr uint32_t PERIOD_US = 11000;

// One packet the flight controller sent, checked as the receiver checks it.
struct FcPacket {
    uint8_t type;
    Bytes bytes;
    uint64_t start_ns;
    uint64_t after_our_last_ns;
};

std::vector<FcPacket> packets_in(const std::vector<ListeningReceiver::Reply> &replies)
{
    std::vector<FcPacket> out;
    for (const ListeningReceiver::Reply &r : replies) {
        for (size_t i = 0; i + 5 <= r.bytes.size() && r.bytes[i] == 0xA6;) {
            const uint8_t len = r.bytes[i + 2];
            if (len < 5 || i + len > r.bytes.size()) {
                break;
            }
            const Bytes p(r.bytes.begin() + long(i), r.bytes.begin() + long(i + len));
            const uint16_t crc = rc_frames::crc16_xmodem(p.data(), len - 2);
            EXPECT_EQ(uint16_t(p[len - 2] << 8 | p[len - 1]), crc) << "the packet's CRC";
            out.push_back({p[1], p, r.start_ns, r.after_our_last_ns});
            i += len;
        }
    }
    return out;
}

// The bus master: it waits for a flight controller to announce itself, or (`initiating`)
// looks for one, a handshake to each flight-controller id in turn; once one answered, a
// control packet of channel data naming it every period.
class Master {
public:
    Master(Rig &r, bool initiating) : rig(r), initiating_(initiating) {}

    Bytes next()
    {
        for (const FcPacket &p : packets_in(rig.uart.replies())) {
            if (p.type == 0x21 && p.bytes[4] == RECEIVER_ID) {
                device = p.bytes[3];
            } else if (p.type == 0x21 && p.bytes[4] == 0 && device == 0) {
                announced = p.bytes[3];
            }
        }
        if (device != 0) {
            return rc_frames::srxl2_channel_data(rc_test::pilot_channels(), {}, device);
        }
        if (announced != 0) {
            return rc_frames::srxl2_handshake(RECEIVER_ID, announced);
        }
        if (initiating_) {
            return rc_frames::srxl2_handshake(RECEIVER_ID, uint8_t(0x30 + sent++ % 16));
        }
        return {};
    }
    void play() { rig.uart.stream([this] { return next(); }, PERIOD_US); }

    Rig &rig;
    uint8_t device = 0;     // the flight controller that answered
    uint8_t announced = 0;  // one that announced itself
private:
    bool initiating_;
    uint32_t sent = 0;
};

TEST(Srxl2Handshake, TheFlightControllerStartsItOnlyWhenSrxl2IsSearchedAlone)
{
    struct Case {
        uint32_t protocols;
        bool starts;
        bool locks;
    };
    const Case cases[] = {
        {Rig::only(P::SRXL2), true, true},
        {0, true, false},  // it announces itself but hears nothing: SRXL2 is not searched for
        {1, false, false},
        {Rig::only(P::SRXL2) | Rig::only(P::IBUS), false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.protocols);
        on_board([&](Rig &rig) {
            rig.set_protocols(c.protocols);
            rig.start(true, rc_test::SERIAL_OPTION_HALF_DUPLEX);
            Master master(rig, false);
            master.play();
            rig.wait_ms(600);
            const std::vector<FcPacket> sent = packets_in(rig.uart.replies());
            if (!c.starts) {
                EXPECT_TRUE(sent.empty());
                EXPECT_EQ(rig.rc.protocol_detected(), P::NONE);
                return;
            }
            ASSERT_FALSE(sent.empty());
            const FcPacket &first = sent.front();
            // The flight controller's own id, to anyone.
            EXPECT_EQ(first.bytes, rc_frames::srxl2_packet(0x21, {0x30, 0x00, 20, 0, 0, 0x30, 0, 0, 0}));
            const uint64_t since_setting_ns = first.start_ns - rig.uart.settings().front().time_us * 1000;
            EXPECT_GT(since_setting_ns, 250000000u);
            EXPECT_LT(since_setting_ns, 253000000u) << "250 ms after the 115200 setting";
            for (const FcPacket &p : sent) {
                // Only its announcements go out without the receiver having just spoken.
                if (!(p.type == 0x21 && p.bytes[4] == 0)) {
                    EXPECT_LE(p.after_our_last_ns, 2000000u + 2 * rig.uart.byte_ns());
                }
            }
            EXPECT_EQ(master.device != 0, c.locks) << "answered the receiver's handshake";
            EXPECT_EQ(rig.rc.protocol_detected(), c.locks ? P::SRXL2 : P::NONE);
            if (c.locks) {
                EXPECT_TRUE(rig.read_input_for(50));
                EXPECT_EQ(rig.channel_pulses(16), rc_test::srxl2_receiver().readback);
            }
        });
    }
}

TEST(Srxl2Handshake, AReceiversHandshakeBootstrapsTheLibraryAsDevice0x31AndBindIsAskedForAtAPoll)
{
    on_board([](Rig &rig) {
        rig.start(true, rc_test::SERIAL_OPTION_HALF_DUPLEX);  // RC_PROTOCOLS 1: all
        Master master(rig, true);
        master.play();
        rig.wait_for_lock(1000);
        ASSERT_EQ(rig.rc.protocol_detected(), P::SRXL2);
        EXPECT_EQ(master.device, 0x31);
        EXPECT_EQ(master.announced, 0) << "no handshake of its own";
        EXPECT_TRUE(rig.read_input_for(50));
        EXPECT_EQ(rig.channel_pulses(16), rc_test::srxl2_receiver().readback);
        EXPECT_EQ(rig.decoding_texts(), std::vector<std::string>{"7 RCInput: decoding SRXL2(3)"});

        rig.rc.start_bind();
        rig.wait_ms(30);
        std::vector<FcPacket> sent = packets_in(rig.uart.replies());
        ASSERT_GE(sent.size(), 2u);
        // Device 0x31 to the receiver: priority 20, 115200 only, the id as its unique id.
        EXPECT_EQ(sent[0].bytes, rc_frames::srxl2_packet(0x21, {0x31, RECEIVER_ID, 20, 0, 0, 0x31, 0, 0, 0}));
        const FcPacket &bind = sent.back();
        ASSERT_EQ(bind.type, 0x41);
        EXPECT_EQ(bind.bytes, rc_frames::srxl2_packet(0x41, {0xEB, 0x31, 0xB2, 0x01})) << "DSMX 22 ms, broadcast";
        for (const FcPacket &p : sent) {
            EXPECT_LE(p.after_our_last_ns, 2000000u + 2 * rig.uart.byte_ns()) << int(p.type);
        }
    });
}

// A port in memory: the library's packets go out only while the receiver has just
// spoken, and never on a port that another receiver's protocol holds.
TEST(Srxl2Window, PacketsAreDroppedOutsideTheReceiversWindowAndOnAnotherReceiversPort)
{
    on_board([](Rig &rig) {
        rc_test::FakeRcPort port;
        rig.start();
        rig.rc.add_uart(&port);
        port.receive(rc_frames::srxl2_handshake(RECEIVER_ID, 0x31), 2100);
        rig.wait_ms(3);
        EXPECT_TRUE(port.writes.empty()) << "too late for the answer";
        port.receive(rc_frames::srxl2_handshake(RECEIVER_ID, 0x31), 1900);
        rig.wait_ms(3);
        ASSERT_EQ(port.writes.size(), 1u);
        EXPECT_EQ(port.writes[0][3], 0x31);

        // An IBUS receiver takes the port; the library, running with no master, would
        // announce itself on it.
        for (int i = 0; i < 50; i++) {
            port.receive(rc_frames::ibus(rc_test::pilot_channels()));
            rig.wait_ms(7);
        }
        EXPECT_EQ(rig.rc.protocol_detected(), P::IBUS);
        EXPECT_EQ(port.writes.size(), 1u);
    });
}

}  // namespace
