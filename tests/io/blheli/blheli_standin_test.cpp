// The passthrough on the stand-in vehicle's ground-station link: a configuration tool on
// serial 1, the channel given by SERVO_BLH_PORT, is heard once MAVLink has been silent
// there, and the link's own frames stay off the port while the tool holds it.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/io/blheli/configurator.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/sim/raviri_sim/standin_board.h"

namespace {

using namespace standin_test;
using blheli_test::Configurator;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;
using Bytes = std::vector<uint8_t>;

TEST(BLHeliOnTheLink, TheToolTakesItsPortAfterMavlinkSilence)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        StandinBoard board(dir.path());
        board.start();
        board.set_params({{"SERVO_BLH_MASK", 0xF}, {"SERVO_BLH_PORT", 1}});
        board.run(3 * SECOND);  // the saves reach the flash
    }));
    EXPECT_TRUE(in_fresh_process([&] {
        StandinBoard board(dir.path());
        board.start();
        // Serial 1 has carried no MAVLink: after 4 s its bytes go to the passthrough.
        board.run_until([&] { return board.now() > 4500 * MS; }, 10 * SECOND);
        const size_t mark = board.serial1.sent().size();
        const Bytes request = Configurator::msp(1, {});
        board.companion.send_bytes(board.now(), request);
        board.run(100 * MS);
        const Bytes &sent = board.serial1.sent();
        const Bytes reply = {'$', 'M', '>', 3, 1, 0x00, 0x01, 0x2A, 3 ^ 1 ^ 0x01 ^ 0x2A};
        const auto at = std::search(sent.begin() + long(mark), sent.end(), reply.begin(), reply.end());
        ASSERT_NE(at, sent.end()) << "the MSP reply on serial 1";
        // The port is the tool's: no heartbeat leaves on it, while serial 0 goes on.
        const size_t locked_at = size_t(at - sent.begin()) + reply.size();
        const size_t beats0 = board.gcs.times(MAVLINK_MSG_ID_HEARTBEAT).size();
        board.run(2500 * MS);
        EXPECT_EQ(board.serial1.sent().size(), locked_at);
        EXPECT_GE(board.gcs.times(MAVLINK_MSG_ID_HEARTBEAT).size(), beats0 + 2);
        // The tool leaves: the port is free again.
        board.companion.send_bytes(board.now(), Configurator::four_way(0x34, 0, {0}));
        board.run(100 * MS);
        Configurator::FourWayReply r;
        ASSERT_TRUE(Configurator::parse_four_way(board.serial1.sent(), r, locked_at));
        EXPECT_EQ(r.cmd, 0x34);
        EXPECT_EQ(r.ack, 0);
    }));
}

}  // namespace
