// Keeps the simulated world in step with the board's clock.
//
// The world integrates at its own fixed step; the driver only tells it how far the
// board's time has come, so the trajectory is the same whatever the pacing or how
// often the world is read. Device models read the world through `active_world()`
// and bring it up to the clock with `advance_world()` before they sample it, so a
// sensor never sees a world older than its own sample time.
//
// The board's clock starts at 0 at every boot while the world's time runs on across
// resets: world time = clock time + the world's time when the driver was attached.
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
    using RefreshHook = void (*)(world::World &world, void *arg);

    explicit WorldDriver(world::World &world);
    ~WorldDriver();
    WorldDriver(const WorldDriver &) = delete;
    WorldDriver &operator=(const WorldDriver &) = delete;

    // Starts the periodic refresh on the simulation's clock, the world's present time
    // being the clock's present time. Controller only, between runs.
    void attach(kernel::host::Simulation &simulation);
    // Called after every periodic refresh (and once at attach), for what follows the
    // world on the board's pads.
    void set_refresh_hook(RefreshHook hook, void *arg);

private:
    static void refresh(void *driver);

    world::World &world_;
    kernel::host::Simulation *simulation_ = nullptr;
    RefreshHook hook_ = nullptr;
    void *hook_arg_ = nullptr;
};

// The world of this process, null when none is attached.
world::World *active_world();
// The world's time at the board clock's `clock_us` (equal to it without a world).
uint64_t world_time_us(uint64_t clock_us);
// Steps the active world up to the clock's present time `clock_us`; nothing without
// a world.
void advance_world(uint64_t clock_us);

}  // namespace sim::board
