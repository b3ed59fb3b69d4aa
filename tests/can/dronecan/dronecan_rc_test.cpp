// RC input from a receiver node on the DroneCAN bus: the pilot arming and flying the quad
// through it with its channels in RC_CHANNELS, the transmitter's sticks in the board's RC
// input, the first node owning the input for good, the 18-channel limit, failsafe frames
// and messages that arrive faster than rcin reads them.
#include <gtest/gtest.h>

#include <vector>

#include "board/hal/hal.h"
#include "board/hal/rc_input.h"
#include "can/dronecan/dronecan_node.h"
#include "io/rc_protocol/rc_protocol.h"
#include "io/rc_protocol/rc_protocol_dronecan.h"
#include "sim/board/world_dronecan_nodes.h"
#include "sim/can/dronecan_sensor_nodes.h"
#include "tests/can/dronecan/dronecan_vehicle.h"
#include "tests/core/filesystem/card_board.h"
#include "tests/vehicle/support/arming.h"
#include "vehicle/raviri.h"

namespace {

using namespace dronecan_vehicle_test;

struct Frames {
    uint32_t frames;
    uint32_t inputs;
    uint8_t channels;
    uint16_t first;
};

Frames frames_of(NV_RCProtocol_DroneCAN &backend)
{
    uint16_t values[NV_RCProtocol_Backend::MAX_RCIN_CHANNELS] = {};
    backend.read(values, NV_RCProtocol_Backend::MAX_RCIN_CHANNELS);
    return {backend.get_rc_frame_count(), backend.get_rc_input_count(), backend.num_channels(), values[0]};
}

// The transmitter's 16 channels as a receiver node sends them.
std::vector<uint16_t> sticks(sim::world::World &world)
{
    std::vector<uint16_t> values;
    for (int i = 1; i <= 16; i++) {
        values.push_back(world.transmitter().channel(i));
    }
    return values;
}

// RC_PROTOCOLS with the DroneCAN protocol alone: the receiver on the RC input pin is never
// taken, and the pilot flies on the receiver node: arming by the sticks, taking off, the
// lean the roll stick asks for, and the node's failsafe frames ending in the vehicle's
// radio failsafe.
TEST(DroneCanRc, ThePilotArmsAndFliesThroughTheReceiverNode)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat and mtools are needed";
    }
    TempDir dir;
    store_imu_ids(dir.path(),
                  node_params({{"RC_PROTOCOLS", float(1U << (NV_RCProtocol::DRONECAN + 1))}, {"SR0_RC_CHAN", 5}}));
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoardOptions options;
        options.card = true;  // arming needs the log
        DroneCanFlight d(dir.path(), options);
        Flight &f = d.flight;
        sim::board::WorldDroneCanRc receiver(*f.board.attached, d.can.bus);
        f.start();
        ASSERT_TRUE(f.board.run_until([] { return raviri.ap.prearm_passed; }, 30 * SECOND)) << texts_heard(f.board.gcs);
        EXPECT_STREQ(hal.rcin->protocol(), "DroneCAN");

        f.sticks(0, 0, 0, 1);
        ASSERT_TRUE(f.board.run_until([] { return raviri.motors->armed(); }, 5 * SECOND)) << texts_heard(f.board.gcs);
        EXPECT_EQ(raviri.arming.last_arm_method(), NV_Arming::Method::RUDDER);
        f.sticks(0, 0, 0, 0);
        ASSERT_TRUE(f.take_off_to(8.0));
        f.sticks(1, 0, 0.5, 0);
        f.board.run(1500 * MS);
        EXPECT_NEAR(f.attitude().roll_deg, 30.0, 3.0);
        // The node's channels as the ground station sees them.
        const auto channels = f.board.gcs.all<mavlink_rc_channels_t>(MAVLINK_MSG_ID_RC_CHANNELS);
        ASSERT_FALSE(channels.empty());
        EXPECT_EQ(channels.back().chancount, sim::board::WorldDroneCanRc::CHANNELS);
        EXPECT_EQ(channels.back().chan1_raw, f.tx().channel(1));
        EXPECT_EQ(channels.back().chan3_raw, f.tx().channel(3));
        f.sticks(0, 0, 0.5, 0);
        f.board.run(SECOND);

        EXPECT_FALSE(raviri.failsafe.radio);
        receiver.node().set_status(dronecan_sensors_rc_RCInput::STATUS_FAILSAFE, 0);
        EXPECT_TRUE(f.board.run_until([] { return raviri.failsafe.radio; }, 2 * SECOND));
    }));
}

TEST(DroneCanRc, TheReceiverNodeCarriesTheSticksAndOwnsTheInputForGood)
{
    TempDir dir;
    store_params(dir.path(), node_params());
    EXPECT_TRUE(in_fresh_process([&] {
        DroneCanVehicle v(dir.path());
        // The receiver on the RC input pin is silent: the pilot's sticks come over the bus.
        v.board.world.faults().radio_lost = true;
        sim::world::World &world = v.board.attached->world_now();
        sim::can::DroneCanRcReceiver receiver(v.bus, 60, unique_id(2), [&](uint64_t) { return sticks(world); });
        v.start();
        world.transmitter().set_channel(1, 1700);
        world.transmitter().set_channel(3, 1300);
        v.board.run(SECOND);
        v.board.in_loop([&] {
            EXPECT_STREQ(hal.rcin->protocol(), "DroneCAN");
            EXPECT_EQ(hal.rcin->num_channels(), 16);
            EXPECT_EQ(hal.rcin->read(0), 1700);
            EXPECT_EQ(hal.rcin->read(2), 1300);
        });

        // A second receiver is never heard, not even once the first has fallen silent.
        sim::can::DroneCanRcReceiver second(v.bus, 61, unique_id(3),
                                            [](uint64_t) { return std::vector<uint16_t>(16, 1200); });
        v.board.run(500 * MS);
        receiver.set_silent(true);
        v.board.run(SECOND);
        v.board.in_loop([&] { EXPECT_EQ(hal.rcin->read(0), 1700); });
        EXPECT_GT(second.sent(), 50u);
    }));
}

TEST(DroneCanRc, FramesKeepEighteenChannelsFlagFailsafeAndTakeOnlyTheNewestMessage)
{
    TempDir dir;
    store_params(dir.path(), node_params());
    EXPECT_TRUE(in_fresh_process([&] {
        DroneCanVehicle v(dir.path());
        v.board.world.faults().radio_lost = true;
        sim::can::DroneCanRcReceiver receiver(v.bus, 60, unique_id(2), nullptr);
        v.start();
        receiver.send(std::vector<uint16_t>(24, 1500));
        v.board.run(100 * MS);
        NV_RCProtocol_DroneCAN *backend = nullptr;
        NV_DroneCAN *node = NV_DroneCAN_Node::get_node(0);
        v.board.in_loop([&] { backend = NV_RCProtocol_DroneCAN::get_dronecan_backend(node, 60); });
        ASSERT_NE(backend, nullptr);
        Frames before{};
        v.board.in_loop([&] { before = frames_of(*backend); });
        EXPECT_EQ(before.channels, 18);

        // Status 2: a failsafe frame, counted but not new input.
        receiver.set_status(dronecan_sensors_rc_RCInput::STATUS_FAILSAFE, 0);
        receiver.send(std::vector<uint16_t>(8, 1100));
        v.board.run(100 * MS);
        Frames failsafe{};
        v.board.in_loop([&] { failsafe = frames_of(*backend); });
        EXPECT_EQ(failsafe.frames, before.frames + 1);
        EXPECT_EQ(failsafe.inputs, before.inputs);
        EXPECT_EQ(failsafe.channels, 8);

        // Two messages between two rcin passes: one frame, with the newer values.
        Frames two{};
        v.board.in_loop([&] {
            const NV_DroneCAN_Transfer from{node, 0, 60, 0};
            dronecan_sensors_rc_RCInput msg{};
            msg.status = dronecan_sensors_rc_RCInput::STATUS_QUALITY_VALID;
            msg.rcin.len = 4;
            for (uint16_t value : {1200, 1800}) {
                msg.rcin.data[0] = value;
                NV_RCProtocol_DroneCAN::handle_rcinput(from, msg);
            }
        });
        v.board.run(50 * MS);
        v.board.in_loop([&] { two = frames_of(*backend); });
        EXPECT_EQ(two.frames, failsafe.frames + 1);
        EXPECT_EQ(two.first, 1800);
    }));
}

}  // namespace
