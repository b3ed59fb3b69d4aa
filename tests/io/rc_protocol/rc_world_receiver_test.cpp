// The world's RC receiver on the booted board's pin: the pilot's transmitter read through
// SBUS, the radio's loss a silence.
#include <gtest/gtest.h>

#include <vector>

#include "tests/io/rc_protocol/rc_protocol_rig.h"

namespace {

using rc_test::Rig;

TEST(WorldRcReceiver, TheTransmitterReachesTheChannelsAndALostRadioFallsSilent)
{
    // The lambda runs on a booted board that has the simulated world attached, so the rig reads
    // what the world's own receiver sends and no test code plays frames.
    rc_test::on_board_with_world([](Rig &rig, sim::board::WorldBoard &board) {
        rig.start();
        rig.wait_for_lock(1000);
        ASSERT_EQ(rig.rc.protocol_detected(), NV_RCProtocol::SBUS);
        EXPECT_TRUE(rig.read_input_for(50));
        // Sticks centred, throttle low, every other channel low.
        EXPECT_EQ(rig.channel_pulses(6), (std::vector<uint16_t>{1500, 1500, 1000, 1500, 1000, 1000}));

        sim::world::World &world = board.world_now();
        // Full deflection of 1.0 gives 2000 us and -0.5 gives 1250, while the third value runs
        // from 0 to 1, so 0.25 is 1000 + 250 = 1250.
        world.transmitter().set_sticks(1.0, -0.5, 0.25, 0.0);
        world.transmitter().set_switch(5, 2);
        world.transmitter().set_channel(16, 1234);
        EXPECT_TRUE(rig.read_input_for(50));
        const std::vector<uint16_t> pulses = rig.channel_pulses(16);
        EXPECT_EQ(std::vector<uint16_t>(pulses.begin(), pulses.begin() + 5),
                  (std::vector<uint16_t>{2000, 1250, 1250, 1500, 2000}));
        EXPECT_EQ(pulses[15], rc_frames::sbus_readback(1234)) << "SBUS steps of 0.625 us";

        // Counted before the loss; up to two more frames may still go out while it takes effect.
        const uint32_t sent = board.rc_receiver().frames_sent();
        world.faults().radio_lost = true;
        // Uses up input already on its way, so its result is ignored and the next read must find
        // nothing.
        rig.read_input_for(20);
        EXPECT_FALSE(rig.read_input_for(500));
        EXPECT_LE(board.rc_receiver().frames_sent(), sent + 2);
        world.faults().radio_lost = false;
        EXPECT_TRUE(rig.read_input_for(100)) << "the receiver sends again, the lock is kept";
        EXPECT_EQ(rig.decoding_texts(), std::vector<std::string>{"7 RCInput: decoding SBUS(2)"});
    });
}

}  // namespace
