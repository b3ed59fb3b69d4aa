// Keeps the simulated world in step with the board's clock.
//
// The world integrates at its own fixed step; the driver only tells it how far the
// board's time has come, so the trajectory is the same whatever the pacing or how
// often the world is read. Device models read the world through `active_world()`
// and bring it up to the clock with `advance_world()` before they sample it, so a
// sensor never sees a world older than its own sample time.
#pragma once

#include <stdint.h>

#include "sim/world/world.h"

namespace kernel::host {
class Simulation;
}

namespace sim::board {

class WorldDriver {
public:
    // How often the world is brought up to the clock when nobody reads it, so that
    // crashes and ground contact are found while the firmware is idle.
    static constexpr uint64_t kRefreshUs = 10000;

    explicit WorldDriver(world::World &world);
    ~WorldDriver();
    WorldDriver(const WorldDriver &) = delete;
    WorldDriver &operator=(const WorldDriver &) = delete;

    // Starts the periodic refresh on the simulation's clock. Controller only, between
    // runs.
    void attach(kernel::host::Simulation &simulation);

private:
    static void refresh(void *driver);

    world::World &world_;
    kernel::host::Simulation *simulation_ = nullptr;
};

// The world of this process, null when none is attached.
world::World *active_world();
// Steps the active world up to the clock's present time; nothing without a world.
void advance_world(uint64_t now_us);

}  // namespace sim::board
