// The DroneCAN node on the vehicle with simulated DroneCAN nodes on the virtual
// bus: its announcements and statistics, the ESC and actuator commands from the servo
// outputs, the broadcast state and the messages it takes from other nodes.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "core/param/param.h"
#include "io/esc_telem/esc_telem.h"
#include "io/srv_channel/srv_channel.h"
#include "io/srv_channel/srv_channels.h"
#include "sim/board/world_dronecan_escs.h"
#include "tests/can/dronecan/dronecan_board.h"

namespace {

using namespace dronecan_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

// Checks the node's own side of the bus: what it announces, how servo outputs become ESC commands,
// and how the safety switch gates them. The motor tests share one path: MOTOR_OUTPUTS assigns the
// motors to outputs 1 to 4, hold_motors() sets their pulses, the node turns these into RawCommand
// messages, and values_of() unpacks them for comparison. The last test closes the loop through the
// simulated world, where the commands lift the quad and the ESC reports come back as telemetry.
std::string name_of(const uavcan_protocol_GetNodeInfoResponse &info)
{
    return std::string(reinterpret_cast<const char *>(info.name.data), info.name.len);
}

TEST(DroneCANNode, AnnouncesItselfAndAnswersNodeInfo)
{
    TempDir dir;
    store_params(dir.path(), node_params());
    // 256 is option bit 8, which the two statistics messages below depend on.
    store_params(dir.path(), {{"CAN_D1_UC_OPTION", 256}});
    EXPECT_TRUE(in_fresh_process([&] {
        DroneCanBoard can(dir.path());
        can.start();
        // Five during the start, before the thread runs, then one a second.
        const auto early = can.broadcasts<uavcan_protocol_NodeStatus>();
        ASSERT_GE(early.size(), 5u);
        // Only the four gaps between the first five messages are checked, those sent during the
        // start.
        for (size_t i = 1; i < 5; i++) {
            const uint64_t gap = early[i].first.time_us - early[i - 1].first.time_us;
            EXPECT_GE(gap, 990 * MS) << i;
            EXPECT_LE(gap, 1100 * MS) << i;
        }
        const uint64_t since = can.board.now();
        can.board.run(5 * SECOND);
        const auto steady = can.broadcasts<uavcan_protocol_NodeStatus>(since);
        EXPECT_GE(steady.size(), 4u);
        EXPECT_LE(steady.size(), 6u);
        EXPECT_EQ(steady.back().second.health, 0);
        EXPECT_EQ(steady.back().second.mode, 0);
        // The status goes out once a second with whole seconds in it, so the latest one may lag
        // the clock by a second.
        EXPECT_NEAR(double(steady.back().second.uptime_sec), double(can.board.now() / SECOND), 1.0);
        // The statistics with option bit 8, one of each a second.
        EXPECT_GE(can.broadcasts<dronecan_protocol_Stats>(since).size(), 4u);
        const auto can_stats = can.broadcasts<dronecan_protocol_CanStats>(since);
        ASSERT_GE(can_stats.size(), 4u);
        EXPECT_EQ(can_stats.back().second.interface, 0);
        EXPECT_GT(can_stats.back().second.tx_requests, 0u);
        EXPECT_GT(can_stats.back().second.rx_received, 0u);

        // The node's information: its name, versions and the board's 12-byte unique id with
        // the node id added to its last byte.
        uint8_t board_id[16] = {};
        // Goes in as the room in board_id, 16, and comes back as the length of the id, 12.
        uint8_t board_len = sizeof(board_id);
        can.on_firmware([&] { ASSERT_TRUE(hal.util->get_system_id_unformatted(board_id, board_len)); });
        ASSERT_EQ(board_len, 12);
        can.monitor.request(OWN_NODE, uavcan_protocol_GetNodeInfoRequest{});
        uavcan_protocol_GetNodeInfoResponse info;
        ASSERT_TRUE(can.response(info));
        EXPECT_EQ(name_of(info), "org.raviri.fc:0");
        EXPECT_EQ(info.software_version.major, 1);
        EXPECT_EQ(info.software_version.minor, 0);
        EXPECT_EQ(info.hardware_version.major, 1);
        EXPECT_EQ(info.hardware_version.minor, 0);
        uint8_t expected[16] = {};
        memcpy(expected, board_id, board_len);
        // Index 11 is the last byte of the 12-byte id. The cast makes the sum wrap within the
        // byte: 250 plus a node id of 10 would give 4.
        expected[11] = uint8_t(expected[11] + OWN_NODE);
        // The comparison covers 16 bytes, so the four after the board's id must be zero.
        EXPECT_EQ(0, memcmp(info.hardware_version.unique_id, expected, 16));
        EXPECT_NEAR(double(info.status.uptime_sec), double(can.board.now() / SECOND), 1.0);
    }));
}

TEST(DroneCANNode, NoPoolNoNode)
{
    TempDir dir;
    store_params(dir.path(), node_params());
    store_params(dir.path(), {{"CAN_D1_UC_POOL", -4}});
    EXPECT_TRUE(in_fresh_process([&] {
        DroneCanBoard can(dir.path());
        can.start();
        // A working node announces itself once a second, so two seconds without a status mean that
        // it never came up.
        can.board.run(2 * SECOND);
        EXPECT_TRUE(can.broadcasts<uavcan_protocol_NodeStatus>().empty());
        EXPECT_NE(can.can_log().find("DroneCAN: Failed to allocate memory pool"), std::string::npos);
    }));
}

// The motors on outputs 1-4 held at fixed pulses, with a 1000-2000 us ESC range.
void hold_motors(DroneCanBoard &can, const std::vector<uint16_t> &pulses)
{
    // The vehicle's own motor output has to let go first, or it would overwrite the pulses set
    // below.
    can.board.leave_motor_outputs_to_test();
    can.on_firmware([&] {
        hal.rcout->set_esc_scaling(1000, 2000);
        for (size_t m = 0; m < pulses.size(); m++) {
            // Pulses are set by motor function and not by output number: pulses[0] goes to motor
            // 1. They reach outputs 1 to 4 only when MOTOR_OUTPUTS has been stored before the
            // board starts.
            SRV_Channels::set_output_pwm(SRV_Channel::Aux_servo_function_t(SRV_Channel::k_motor1 + m), pulses[m]);
        }
    });
}

// Copies just the `len` values in use, so comparing the vector also checks how many the message
// carried.
std::vector<int16_t> values_of(const uavcan_equipment_esc_RawCommand &cmd)
{
    return std::vector<int16_t>(cmd.cmd.data, cmd.cmd.data + cmd.cmd.len);
}

const std::map<std::string, float> MOTOR_OUTPUTS = {
    {"SERVO1_FUNCTION", 33}, {"SERVO2_FUNCTION", 34}, {"SERVO3_FUNCTION", 35}, {"SERVO4_FUNCTION", 36}};

// insert() keeps a key that is already there, so on a duplicate the entry of `a` wins. `a` is a
// copy, and the caller's map stays as it was.
std::map<std::string, float> with(std::map<std::string, float> a, const std::map<std::string, float> &b)
{
    a.insert(b.begin(), b.end());
    return a;
}

TEST(DroneCANNode, RawCommandsScaleTheOutputs)
{
    TempDir dir;
    store_params(dir.path(), with(node_params({{"BRD_SAFETY_DEFLT", 0}}), MOTOR_OUTPUTS));
    // 9 is bits 0 and 3, so outputs 1 and 4 are sent.
    store_params(dir.path(), {{"CAN_D1_UC_ESC_BM", 9}});
    EXPECT_TRUE(in_fresh_process([&] {
        DroneCanBoard can(dir.path());
        can.start();
        struct Case {
            // A mask like the ESC one: 8 is bit 3, output 4.
            int32_t reversible;
            uint16_t out1, out4;
            // Full scale is 8191, cut to a whole number: 1500 us is half of the range, 4095.5, and
            // gives 4095; 1250 us gives 2047. A reversible output has its zero at 1500 us instead,
            // so 1000 us becomes -8191 and 2000 us 8191.
            std::vector<int16_t> values;
        };
        // Outputs 1 and 4 in the mask: four values, the two between them 0.
        const Case cases[] = {
            {0, 1000, 2000, {0, 0, 0, 8191}},
            {0, 1500, 1250, {4095, 0, 0, 2047}},
            {8, 1000, 1500, {0, 0, 0, 0}},
            {8, 1000, 2000, {0, 0, 0, 8191}},
            {8, 1000, 1000, {0, 0, 0, -8191}},
        };
        for (const Case &c : cases) {
            can.on_firmware([&] { NV_Param::set_and_save_by_name("CAN_D1_UC_ESC_RV", float(c.reversible)); });
            // Motors 2 and 3 run at 1700 us although the mask leaves them out, so the zeros
            // expected between the outer values come from the mask and not from an idle pulse.
            hold_motors(can, {c.out1, 1700, 1700, c.out4});
            // Gives the new parameter and pulses time to reach the bus before the window opens.
            can.board.run(50 * MS);
            const uint64_t since = can.board.now();
            can.board.run(100 * MS);
            const auto cmds = can.broadcasts<uavcan_equipment_esc_RawCommand>(since);
            // One a main-loop pass.
            ASSERT_GT(cmds.size(), 20u);
            EXPECT_EQ(values_of(cmds.back().second), c.values) << c.reversible << " " << c.out1 << " " << c.out4;
            EXPECT_EQ(cmds.back().first.priority, 7);
        }
    }));
}

TEST(DroneCANNode, SafetyHoldsTheEscsUntilTheButtonTogglesIt)
{
    TempDir dir;
    // The board's safety switch on at boot (the host board's defaults turn it off).
    store_params(dir.path(), with(node_params({{"BRD_SAFETY_DEFLT", 1}}), MOTOR_OUTPUTS));
    store_params(dir.path(), {{"CAN_D1_UC_ESC_BM", 15}});
    EXPECT_TRUE(in_fresh_process([&] {
        DroneCanBoard can(dir.path());
        sim::can::DroneCanSafetyButton button(can.bus, 40, unique_id(4));
        can.start();
        hold_motors(can, {1500, 1500, 1500, 1500});
        // Without this precondition the missing ESC commands below would prove nothing about the
        // safety switch.
        ASSERT_EQ(hal.util->safety_switch_state(), NV_HAL::Util::SAFETY_DISARMED);
        uint64_t since = can.board.now();
        can.board.run(SECOND);
        // With the safety on, no command is sent at all, not even one with zeros.
        EXPECT_TRUE(can.broadcasts<uavcan_equipment_esc_RawCommand>(since).empty());
        auto safety = can.broadcasts<norvane_indication_SafetyState>(since);
        ASSERT_GE(safety.size(), 2u);
        EXPECT_EQ(safety.back().second.status, 0);
        auto arming = can.broadcasts<uavcan_equipment_safety_ArmingStatus>(since);
        ASSERT_GE(arming.size(), 2u);
        EXPECT_EQ(arming.back().second.status, 0);
        EXPECT_GE(safety[1].first.time_us - safety[0].first.time_us, 500 * MS);

        button.press(10);
        // The press travels over the bus and has to act on the board's switch, so the state is
        // polled for up to a second.
        ASSERT_TRUE(can.board.run_until(
            [&] { return hal.util->safety_switch_state() == NV_HAL::Util::SAFETY_ARMED; }, SECOND));
        // No pilot arms the vehicle in this test, so the armed state is set directly.
        hal.util->set_soft_armed(true);
        since = can.board.now();
        can.board.run(SECOND);
        const auto cmds = can.broadcasts<uavcan_equipment_esc_RawCommand>(since);
        ASSERT_FALSE(cmds.empty());
        // The pulses held since before the press now come through: 1500 us is half of full scale,
        // 4095.
        EXPECT_EQ(values_of(cmds.back().second), (std::vector<int16_t>{4095, 4095, 4095, 4095}));
        EXPECT_EQ(can.broadcasts<norvane_indication_SafetyState>(since).back().second.status, 255);
        EXPECT_EQ(can.broadcasts<uavcan_equipment_safety_ArmingStatus>(since).back().second.status, 255);
        hal.util->set_soft_armed(false);
    }));
}

TEST(DroneCANNode, TheQuadClimbsOnDroneCANEscs)
{
    TempDir dir;
    store_params(dir.path(), with(node_params({{"BRD_SAFETY_DEFLT", 0}, {"SR0_EXTRA3", 4}}), MOTOR_OUTPUTS));
    store_params(dir.path(), {{"CAN_D1_UC_ESC_BM", 15}});
    EXPECT_TRUE(in_fresh_process([&] {
        DroneCanBoard can(dir.path());
        sim::board::WorldDroneCanEscs escs(*can.board.attached, can.bus);
        can.start();
        hold_motors(can, {1000, 1000, 1000, 1000});
        can.board.run(SECOND);
        // At 1000 us the motors must not lift the quad, so that the climb below is due to the new
        // pulses.
        EXPECT_NEAR(can.board.world.state().position_ned.z, 0.0, 0.2);
        hold_motors(can, {1750, 1750, 1750, 1750});
        // The z axis points down, so below -3.0 means more than 3 m above the start.
        ASSERT_TRUE(can.board.run_until([&] { return can.board.world.state().position_ned.z < -3.0; }, 10 * SECOND));
        EXPECT_FALSE(can.board.world.crash().crashed());
        for (int i = 0; i < 4; i++) {
            // 1750 us is three quarters of the range: 0.75 * 8191 = 6143.25, cut to 6143.
            EXPECT_NEAR(escs.esc(i).command(), 6143, 1) << i;
        }
        // The ESCs' reports reach the telemetry store and the ground station.
        NV_ESC_Telem &telem = *NV::esc_telem();
        for (uint8_t i = 0; i < 4; i++) {
            float rpm = 0;
            ASSERT_TRUE(telem.get_rpm(i, rpm)) << int(i);
            // The report trails the simulated motor a little, so the margin is 5 percent plus 50:
            // at 4000 rpm that is 250.
            EXPECT_NEAR(rpm, can.board.world.motor(i).rpm(), 0.05 * can.board.world.motor(i).rpm() + 50) << int(i);
            int16_t cdeg = 0;
            ASSERT_TRUE(telem.get_temperature(i, cdeg));
            // 35 degrees C is 308.15 K, where half precision has steps of 0.25 K. The nearest one,
            // 308.25 K, comes back as about 3510 hundredths of a degree, inside the margin of 15.
            EXPECT_NEAR(cdeg, 3500, 15) << "a float16 on the wire";
        }
        const auto esc_telemetry = can.board.gcs.all<mavlink_esc_telemetry_1_to_4_t>(MAVLINK_MSG_ID_ESC_TELEMETRY_1_TO_4);
        ASSERT_FALSE(esc_telemetry.empty());
        EXPECT_GT(esc_telemetry.back().rpm[0], 1000);
        EXPECT_EQ(esc_telemetry.back().temperature[0], 35);
        // Motors stopped: the quad comes down.
        hold_motors(can, {1000, 1000, 1000, 1000});
        can.board.run(200 * MS);
        // This looks at the command on ESC 0 rather than at the descent: 1000 us has to arrive as
        // 0 within the 200 ms.
        EXPECT_EQ(escs.esc(0).command(), 0);
    }));
}

}  // namespace
