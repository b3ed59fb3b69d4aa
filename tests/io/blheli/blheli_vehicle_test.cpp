// The vehicle with BLHeli ESCs. The passthrough on its ground-station link: a
// configuration tool on serial 1, the channel given by SERVO_BLH_PORT, is heard once
// MAVLink has been silent there, and the link's own frames stay off the port while the
// tool holds it. The serial telemetry of DShot ESCs driving the world's motors, as the
// ground station receives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "board/hal/hal.h"
#include "board/hal/util.h"
#include "platform/mcu/host/uart_model.h"
#include "sim/outputs/dshot_telemetry_escs.h"
#include "tests/io/blheli/configurator.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/vehicle_board.h"

namespace {

using namespace vehicle_test;
using blheli_test::Configurator;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;
using Bytes = std::vector<uint8_t>;

TEST(BLHeliOnTheLink, TheToolTakesItsPortAfterMavlinkSilence)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.start();
        board.set_params({{"SERVO_BLH_MASK", 0xF}, {"SERVO_BLH_PORT", 1}});
        board.run(3 * SECOND);  // the saves reach the flash
    }));
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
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

// Four DShot300 ESCs, one at full throttle, drive the world's motors and report
// them on serial 2: the ground station's ESC_TELEMETRY_1_TO_4 carries the world's rotor
// speeds and battery voltage.
TEST(BLHeliOnTheLink, TelemetryOfTheWorldsMotorsReachesTheGroundStation)
{
    constexpr int POLES = 14;
    constexpr uint8_t SERIAL2_USART = 3;
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.start();
        std::map<std::string, float> params = {{"SERVO_BLH_MASK", 0xF},  {"SERVO_BLH_OTYPE", 5},
                                               {"SERVO_BLH_POLES", POLES}, {"SERIAL2_PROTOCOL", 16},
                                               {"SERIAL2_BAUD", 115},     {"SR0_EXTRA3", 5},
                                               {"BRD_SAFETY_DEFLT", 0}};
        // Full throttle on the first motor (a fixed pulse at SERVO1_MAX), the others
        // stopped (at SERVOn_MIN): the vehicle stays on the ground.
        params["SERVO1_FUNCTION"] = 136;
        for (const char *n : {"2", "3", "4"}) {
            params[std::string("SERVO") + n + "_FUNCTION"] = 134;
        }
        board.set_params(params);
        board.run(3 * SECOND);  // the saves reach the flash
    }));
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        sim::outputs::DShotTelemetryEscs escs(board.attached->probes(),
                                              sim::outputs::DShotTelemetryEscs::world_source(board.world, POLES, 35));
        mcu::host::uart_attach(SERIAL2_USART, &escs.wire());
        board.gcs.send(board.now(), MAVLINK_MSG_ID_HEARTBEAT, heartbeat(6));
        board.start();
        // Armed, as the vehicle will arm: DShot ESCs get no throttle before.
        hal.util->set_soft_armed(true);
        board.run(4 * SECOND);
        const auto groups = board.gcs.all<mavlink_esc_telemetry_1_to_4_t>(MAVLINK_MSG_ID_ESC_TELEMETRY_1_TO_4);
        ASSERT_GE(groups.size(), 5u);
        EXPECT_TRUE(board.gcs.all<mavlink_esc_telemetry_5_to_8_t>(MAVLINK_MSG_ID_ESC_TELEMETRY_5_TO_8).empty())
            << "no ESC beyond the fourth";
        const mavlink_esc_telemetry_1_to_4_t &last = groups.back();
        const sim::world::World &world = board.attached->world_now();
        EXPECT_GT(world.motor(0).rpm(), 5000);
        for (int i = 0; i < 4; i++) {
            const double rpm = world.motor(i).rpm();
            // eRPM in steps of 100: the RPM in steps of 200 / poles.
            EXPECT_NEAR(last.rpm[i], rpm, 0.01 * rpm + 200.0 / POLES) << i;
            EXPECT_NEAR(last.voltage[i], world.battery().voltage() * 100, 5) << i;
            EXPECT_EQ(last.temperature[i], 35) << i;
            EXPECT_GT(last.count[i], 20) << i;
        }
    }));
}

}  // namespace
