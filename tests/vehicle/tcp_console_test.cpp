// The vehicle's console (USB serial 0) on a TCP port (an ephemeral one here,
// 5760 in raviri-sim), with a ground station connecting over the loopback address.
#include <gtest/gtest.h>

#include <string>

#include "platform/mcu/host/usb_model.h"
#include "sim/board/host_board.h"
#include "sim/board/world_board.h"
#include "sim/endpoints/tcp_endpoint.h"
#include "sim/world/world.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/sim/raviri_sim/tcp_peer.h"
#include "vehicle/raviri.h"

namespace {

using raviri_sim_test::TcpPeer;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

constexpr uint64_t MS = 1000;
constexpr uint64_t SECOND = 1000000;
constexpr uint8_t VEHICLE_SYSID = 1;

// The vehicle booted with its console on a TCP endpoint.
struct ConsoleBoard {
    explicit ConsoleBoard(const std::string &folder)
    {
        std::string error;
        EXPECT_TRUE(console.listening()) << console.error();
        EXPECT_TRUE(state.open(folder, false, &error)) << error;
        mcu::host::usb_attach(&console);
        sim::board::BootConfig config;
        config.console = nullptr;
        boot = std::make_unique<sim::board::Boot>(state, raviri_main, config);
        attached = std::make_unique<sim::board::WorldBoard>(world, boot->simulation());
    }
    // Runs `us` of simulated time in steps of `step_us`, the peer reading what arrives
    // after each (waiting up to `wait_ms` of wall time for it).
    void run(uint64_t us, TcpPeer &peer, uint64_t step_us = 100 * MS, int wait_ms = 20)
    {
        for (uint64_t done = 0; done < us; done += step_us) {
            ASSERT_TRUE(boot->run_for(step_us));
            peer.read_until_quiet(wait_ms, boot->simulation().now());
        }
    }

    sim::TcpEndpoint console{0};
    sim::board::BoardStateFile state;
    std::unique_ptr<sim::board::Boot> boot;
    // The world the IMUs measure.
    sim::world::World world;
    std::unique_ptr<sim::board::WorldBoard> attached;
};

TEST(TcpConsole, AGroundStationHearsTheHeartbeat)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        ConsoleBoard board(dir.path());
        TcpPeer gcs;
        ASSERT_TRUE(gcs.connect_to(board.console.port()));
        for (int step = 0; step < 200 && gcs.all<mavlink_heartbeat_t>(MAVLINK_MSG_ID_HEARTBEAT, VEHICLE_SYSID).empty();
             step++) {
            board.run(100 * MS, gcs);
        }
        EXPECT_FALSE(gcs.all<mavlink_heartbeat_t>(MAVLINK_MSG_ID_HEARTBEAT, VEHICLE_SYSID).empty());
    }));
}

// With nobody connected, what the board sends is lost as on a wire with nothing on it:
// a ground station that connects late hears the present, not a burst of old frames.
TEST(TcpConsole, AGroundStationConnectingLateHearsNothingOld)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        ConsoleBoard board(dir.path());
        TcpPeer gcs;
        board.run(20 * SECOND, gcs);
        ASSERT_TRUE(gcs.connect_to(board.console.port()));
        for (int step = 0; step < 1000 && !board.console.connected(); step++) {
            board.run(10 * MS, gcs, 10 * MS, 1);
        }
        ASSERT_TRUE(board.console.connected());
        board.run(2 * SECOND, gcs);
        EXPECT_LE(gcs.count(MAVLINK_MSG_ID_HEARTBEAT), 3u) << "one a second since the connection";
        EXPECT_TRUE(gcs.all<mavlink_statustext_t>(MAVLINK_MSG_ID_STATUSTEXT).empty()) << "the boot's text is old";
    }));
}

}  // namespace
