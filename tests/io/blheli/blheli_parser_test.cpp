// The passthrough's parsers on the core test board: the servo outputs with their
// passthrough, a motor output driver that records what it is asked, and the tool on a
// port in memory. MSP replies byte for byte, malformed frames of both protocols, the
// motor writes of MSP, and the byte routing between MSP and the 4-way interface. The
// bootloader link itself is tested against bootloader models (blheli_passthrough_test.cpp).
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "board/hal/hal.h"
#include "board/hal/rc_output.h"
#include "board/hal/util.h"
#include "core/common/fwversion.h"
#include "core/crc/crc.h"
#include "io/blheli/blheli.h"
#include "io/esc_telem/esc_telem.h"
#include "io/srv_channel/srv_channels.h"
#include "tests/gcs/gcs_test_port.h"
#include "tests/io/blheli/configurator.h"
#include "tests/io/srv_channel/servo_rig.h"

namespace {

using blheli_test::Configurator;
using Bytes = std::vector<uint8_t>;

struct Rig {
    servo_test::Rig &servo;
    NV_BLHeli &blheli;
    gcs_test::MemoryPort &port;

    // Feeds the bytes to the handler and takes what the passthrough wrote back.
    Bytes exchange(const Bytes &request)
    {
        port.tx.clear();
        for (uint8_t b : request) {
            blheli.protocol_handler(b, &port);
        }
        return port.tx;
    }
    // What the driver holds for an output.
    static uint16_t output(uint8_t chan) { return hal.rcout->read(chan); }
};

// The texts since the start, without their severity (all informational).
std::vector<std::string> texts()
{
    std::vector<std::string> out;
    for (const std::string &t : servo_test::texts()) {
        EXPECT_EQ(t.substr(0, 2), "6 ");
        out.push_back(t.substr(2));
    }
    return out;
}

// The servo outputs with ESCs on outputs 1-4 (or `mask`), set up as the vehicle sets
// them up, with debug texts on.
void on_rig(const std::function<void(Rig &)> &body, uint32_t mask = 0xF, servo_test::Params params = {})
{
    params.push_back({"SERVO_BLH_MASK", float(mask)});
    params.push_back({"SERVO_BLH_DEBUG", 1});
    servo_test::on_board(params, [&](servo_test::Rig &servo) {
        static gcs_test::MemoryPort port;
        servo_test::texts().clear();
        Rig rig{servo, *SRV_Channels::get_blheli(), port};
        body(rig);
    });
}

// An MSP reply as the table gives it.
Bytes reply(uint8_t cmd, const Bytes &payload)
{
    Bytes frame = {'$', 'M', '>', uint8_t(payload.size()), cmd};
    frame.insert(frame.end(), payload.begin(), payload.end());
    uint8_t checksum = uint8_t(payload.size()) ^ cmd;
    for (uint8_t b : payload) {
        checksum ^= b;
    }
    frame.push_back(checksum);
    return frame;
}

TEST(BLHeliMsp, RepliesByteForByte)
{
    on_rig([](Rig &rig) {
        const char *revision = NV::fwversion().fw_hash_str;
        Bytes build = {'J', 'a', 'n', ' ', '0', '1', ' ', '2', '0', '2', '6', '0', '0', ':', '0', '0', ':', '0', '0'};
        for (size_t i = 0; i < 7; i++) {
            build.push_back(revision != nullptr && i < strlen(revision) ? uint8_t(revision[i]) : ' ');
        }
        uint8_t uid[12] = {};
        uint8_t uid_len = sizeof(uid);
        hal.util->get_system_id_unformatted(uid, uid_len);
        const struct {
            uint8_t cmd;
            Bytes payload;
        } cases[] = {
            {1, {0x00, 0x01, 0x2A}},
            {2, {'N', 'R', 'V', 'N'}},
            {3, {0x03, 0x03, 0x01}},
            {4, {'R', 'V', 'F', '4', 0x00, 0x00, 0x00}},
            {5, build},
            {36, {0, 0, 0, 0}},
            {90, {0x01, 0x04, 0x00, 0x05, 0xE0, 0x01, 0xC2, 0x01, 0x00, 0x00}},
            {101, {0xE8, 0x03, 0x00, 0x00, 0x27, 0, 0, 0, 0, 0, 0, 0x05, 0, 0, 0, 0, 0x12, 0, 0, 0, 0}},
            {104, {0xD2, 0x04, 0, 0, 0, 0, 0xE8, 0x03, 0, 0, 0, 0, 0, 0, 0, 0}},
            {124, {0x7E, 0x05, 0xEA, 0x05, 0xB4, 0x05}},
            {130, {0x04, 0xDC, 0x05, 0x10, 0xDC, 0x05, 0x01, 0x00}},
            {131, {0x06, 0x04, 0xD0, 0x07, 0xE8, 0x03, 4, 14, 0, 0}},
            {160, Bytes(uid, uid + 12)},
        };
        hal.rcout->write(0, 1234);
        hal.rcout->write(3, 1000);
        for (const auto &c : cases) {
            EXPECT_EQ(rig.exchange(Configurator::msp(c.cmd, {})), reply(c.cmd, c.payload)) << "command " << int(c.cmd);
        }
        EXPECT_TRUE(rig.blheli.port_locked());
        ASSERT_GE(texts().size(), 2u);
        EXPECT_EQ(texts()[0], "ESC: MSP cmd 1 len=0");
        EXPECT_EQ(texts()[1], "ESC: MSP_API_VERSION");
        // Unknown commands and a reboot get no reply.
        EXPECT_TRUE(rig.exchange(Configurator::msp(200, {})).empty());
        EXPECT_EQ(texts().back(), "ESC: Unknown MSP command 200");
        EXPECT_TRUE(rig.exchange(Configurator::msp(68, {})).empty());
        EXPECT_EQ(texts().back(), std::string("ESC: MSP: ignoring reboot command, end serial comms").substr(0, 50))
            << "a status text holds 50 characters";
    });
}

TEST(BLHeliMsp, ThreeDimensionalOutputsShowAsAFeature)
{
    on_rig([](Rig &rig) { EXPECT_EQ(rig.exchange(Configurator::msp(36, {})), reply(36, {0x00, 0x10, 0x00, 0x00})); },
           0xF, {{"SERVO_BLH_3DMASK", 0xF}});
}

TEST(BLHeliMsp, SetMotorDrivesTheMotorsAndKeepsTheServoOutputsOff)
{
    on_rig([](Rig &rig) {
        SRV_Channels::set_disabled_channel_mask(0x30);
        // 999 is below the lowest throttle: 0; a fifth value has no ESC.
        const Bytes values = {0xE7, 0x03, 0xD0, 0x07, 0x4C, 0x04, 0xE8, 0x03, 0xB0, 0x04};
        EXPECT_EQ(rig.exchange(Configurator::msp(214, values)), reply(214, {}));
        EXPECT_EQ(Rig::output(0), 0);
        EXPECT_EQ(Rig::output(1), 2000);
        EXPECT_EQ(Rig::output(2), 1100);
        EXPECT_EQ(Rig::output(3), 1000);
        EXPECT_EQ(rig.servo.width(2), 2000) << "sent at once";
        EXPECT_EQ(SRV_Channels::get_disabled_channels(), 0xFFFFFFFFu);
        // Twice: the mask kept is still the servo outputs' own.
        rig.exchange(Configurator::msp(214, {0xE8, 0x03}));
        // The tool leaves through the 4-way interface; the servo outputs write again.
        rig.exchange(Configurator::four_way(0x34, 0, {0}));
        EXPECT_EQ(SRV_Channels::get_disabled_channels(), 0x30u);
        EXPECT_FALSE(rig.blheli.port_locked());
    });
}

TEST(BLHeliMsp, MixedTypesLeaveTheMotorsAlone)
{
    on_rig(
        [](Rig &rig) {
            hal.rcout->write(0, 1500);
            EXPECT_EQ(rig.exchange(Configurator::msp(214, {0xD0, 0x07})), reply(214, {}));
            EXPECT_EQ(Rig::output(0), 1500);
            EXPECT_EQ(texts().back(), "ESC: mixed type, Motors Disabled");
            EXPECT_EQ(SRV_Channels::get_disabled_channels(), 0u);
            // MSP_MOTOR reads 0 for every motor then.
            EXPECT_EQ(rig.exchange(Configurator::msp(104, {})), reply(104, Bytes(16, 0)));
        },
        0xF, {{"SERVO_BLH_3DMASK", 0x3}});
}

TEST(BLHeliMsp, PassthroughStartsSerialOnTheMotorWires)
{
    on_rig(
        [](Rig &rig) {
            EXPECT_EQ(rig.exchange(Configurator::msp(245, {})), reply(245, {3}));
            EXPECT_EQ(texts().back(), "ESC: escMode=255 portIndex=0 num_motors=3");
            EXPECT_EQ(rig.servo.width(2), 0) << "the motor wires carry serial, no pulses";
            // Another mode than 4-way: 0 ESCs.
            EXPECT_EQ(rig.exchange(Configurator::msp(245, {1, 0})), reply(245, {0}));
        },
        0x16);
    // An ESC on an output without a timer: serial output cannot start, an empty reply
    // with command 15.
    on_rig([](Rig &rig) { EXPECT_EQ(rig.exchange(Configurator::msp(245, {})), reply(15, {})); }, 0x100);
}

// Frames the parser must drop without a reply and without touching the motors.
TEST(BLHeliMsp, MalformedFramesGetNoReply)
{
    on_rig([](Rig &rig) {
        Bytes bad_checksum = Configurator::msp(214, {0xD0, 0x07});
        bad_checksum.back() ^= 0x01;
        Bytes truncated = Configurator::msp(214, {0xD0, 0x07, 0xD0, 0x07});
        truncated.resize(truncated.size() - 2);
        // A frame in the reply direction, as the passthrough's own echo would be.
        const Bytes reply_direction = reply(214, {0xD0, 0x07});
        const Bytes oversized = {'$', 'M', '<', 193, 214, 0xD0, 0x07};
        const Bytes wrong_header = {'$', 'X', '<', 0, 1, 1};
        for (const Bytes &frame : {bad_checksum, truncated, reply_direction, oversized, wrong_header}) {
            EXPECT_TRUE(rig.exchange(frame).empty());
        }
        // The parser is idle again after each: a good request is answered.
        EXPECT_EQ(rig.exchange(Configurator::msp(1, {})), reply(1, {0x00, 0x01, 0x2A}));
        EXPECT_EQ(Rig::output(0), 0) << "no motor written";
        EXPECT_EQ(SRV_Channels::get_disabled_channels(), 0u);
    });
}

TEST(BLHeliMsp, SoftArmedRefusesEveryByte)
{
    on_rig([](Rig &rig) {
        hal.util->set_soft_armed(true);
        const Bytes request = Configurator::msp(1, {});
        for (uint8_t b : request) {
            EXPECT_FALSE(rig.blheli.protocol_handler(b, &rig.port));
        }
        EXPECT_TRUE(rig.port.tx.empty());
        hal.util->set_soft_armed(false);
        EXPECT_EQ(rig.exchange(request), reply(1, {0x00, 0x01, 0x2A}));
        // Armed with the tool attached: the next update ends the passthrough.
        EXPECT_TRUE(rig.blheli.port_locked());
        hal.util->set_soft_armed(true);
        rig.blheli.update();
        EXPECT_FALSE(rig.blheli.port_locked());
        hal.util->set_soft_armed(false);
    });
}

TEST(BLHeli4Way, FramesWithoutBootloaderWork)
{
    on_rig([](Rig &rig) {
        // "/" switches to the 4-way interface.
        Configurator::FourWayReply r;
        ASSERT_TRUE(Configurator::parse_four_way(rig.exchange(Configurator::four_way(0x31, 0, {0})), r));
        EXPECT_EQ(r.cmd, 0x31);
        EXPECT_EQ(r.data, Bytes{107});
        EXPECT_EQ(r.ack, 0);
        EXPECT_TRUE(servo_test::sent_text("ESC: Change to BLHeli mode"));
        ASSERT_TRUE(Configurator::parse_four_way(rig.exchange(Configurator::four_way(0x32, 0, {0})), r));
        EXPECT_EQ(r.data, (Bytes{4, 'N', 'R', 'V', 'N'}));
        ASSERT_TRUE(Configurator::parse_four_way(rig.exchange(Configurator::four_way(0x33, 0, {0})), r));
        EXPECT_EQ(r.data, (Bytes{200, 5}));
        // ESC 8 of four: ack 8, the parameter echoed.
        ASSERT_TRUE(Configurator::parse_four_way(rig.exchange(Configurator::four_way(0x37, 0, {8})), r));
        EXPECT_EQ(r.ack, 8);
        EXPECT_EQ(r.data, Bytes{8});
        ASSERT_TRUE(Configurator::parse_four_way(rig.exchange(Configurator::four_way(0x35, 0, {9})), r));
        EXPECT_EQ(r.ack, 8);
        EXPECT_EQ(texts().back(), "ESC: OutB(9) 0x35 ack=0x08");
        // An unknown command: ack 2.
        ASSERT_TRUE(Configurator::parse_four_way(rig.exchange(Configurator::four_way(0x50, 0x1234, {1, 2})), r));
        EXPECT_EQ(r.ack, 2);
        EXPECT_EQ(r.address, 0x1234);
        EXPECT_EQ(r.data, Bytes{0});
        // Verify and the EEPROM commands on an ESC whose interface is not known.
        for (uint8_t cmd : {0x40, 0x3D}) {
            ASSERT_TRUE(Configurator::parse_four_way(rig.exchange(Configurator::four_way(cmd, 0, {1})), r));
            EXPECT_EQ(r.ack, 2) << int(cmd);
        }
        ASSERT_TRUE(Configurator::parse_four_way(rig.exchange(Configurator::four_way(0x3E, 0, {1})), r));
        EXPECT_EQ(r.ack, 15);
        // A flash write with no interface, or one that cannot flash, writes nothing and
        // says so.
        for (uint8_t mode : {0, 3}) {
            ASSERT_TRUE(Configurator::parse_four_way(rig.exchange(Configurator::four_way(0x3F, 0, {mode})), r));
            ASSERT_TRUE(Configurator::parse_four_way(rig.exchange(Configurator::four_way(0x3B, 0x1000, {1, 2})), r));
            EXPECT_EQ(r.ack, 2) << int(mode);
        }
        EXPECT_TRUE(servo_test::sent_text("ESC: Unsupported flash mode imSK"));
        // Setting the interface mode answers with it.
        ASSERT_TRUE(Configurator::parse_four_way(rig.exchange(Configurator::four_way(0x3F, 0, {4})), r));
        EXPECT_EQ(r.data, Bytes{4});
        // "$" goes back to MSP.
        EXPECT_EQ(rig.exchange(Configurator::msp(1, {})), reply(1, {0x00, 0x01, 0x2A}));
        EXPECT_TRUE(servo_test::sent_text("ESC: Change to MSP mode"));
    });
}

TEST(BLHeli4Way, MalformedFramesGetNoReply)
{
    on_rig([](Rig &rig) {
        Bytes bad_crc = Configurator::four_way(0x31, 0, {0});
        bad_crc.back() ^= 0x01;
        Bytes truncated = Configurator::four_way(0x37, 0, {0, 1, 2, 3});
        truncated.resize(6);
        for (const Bytes &frame : {bad_crc, truncated}) {
            EXPECT_TRUE(rig.exchange(frame).empty());
        }
        EXPECT_FALSE(rig.blheli.port_locked()) << "nothing valid came";
        // A full 256-byte write with a bad CRC is dropped too.
        Bytes big = Configurator::four_way(0x3B, 0, Bytes(256, 0xAA));
        big[big.size() - 2] ^= 0x80;
        EXPECT_TRUE(rig.exchange(big).empty());
        EXPECT_EQ(Rig::output(0), 0);
    });
}

}  // namespace
