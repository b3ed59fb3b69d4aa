#include "sim/board/world_driver.h"

#include <gtest/gtest.h>

#include "platform/kernel/host/simulation.h"
#include "platform/kernel/kernel.h"

namespace {

using sim::board::WorldDriver;

void idle_main(void *)
{
    for (;;) {
        kernel::sleep(kernel::kLongestWait);
    }
}

TEST(WorldDriver, WorldFollowsTheClockAndRestsWithoutOutputs)
{
    sim::world::World world;
    kernel::host::Simulation simulation;
    simulation.start(idle_main, nullptr);
    {
        WorldDriver driver(world);
        EXPECT_EQ(sim::board::active_world(), &world);
        driver.attach(simulation);
        simulation.run_for(2000000);

        // refreshed every 10 ms: never more than one refresh behind the clock
        EXPECT_LE(simulation.now() - world.time_us(), WorldDriver::kRefreshUs);
        EXPECT_GE(world.time_us(), 2000000u - WorldDriver::kRefreshUs);
        EXPECT_TRUE(world.resting());
        EXPECT_FALSE(world.crash().crashed());

        // a device model brings the world exactly up to its sample time
        sim::board::advance_world(simulation.now());
        EXPECT_EQ(world.time_us(), simulation.now());
    }
    EXPECT_EQ(sim::board::active_world(), nullptr);
    sim::board::advance_world(simulation.now() + 5000);  // no world: nothing happens
}

}  // namespace

namespace {

// After a reset the board's clock starts again from 0 while the world goes on.
TEST(WorldDriver, AWorldFromBeforeAResetRunsOnFromItsOwnTime)
{
    sim::world::World world;
    world.run_for(5.0);
    kernel::host::Simulation simulation;
    simulation.start(idle_main, nullptr);
    WorldDriver driver(world);
    driver.attach(simulation);
    simulation.run_for(1000000);
    sim::board::advance_world(simulation.now());
    EXPECT_EQ(world.time_us(), 6000000u);
    EXPECT_EQ(sim::board::world_time_us(simulation.now()), 6000000u);
}

}  // namespace
