#include "sim/board/world_driver.h"

#include "platform/kernel/host/simulation.h"

namespace sim::board {

namespace {
world::World *the_world = nullptr;
}

WorldDriver::WorldDriver(world::World &world) : world_(world)
{
    the_world = &world_;
}

WorldDriver::~WorldDriver()
{
    if (the_world == &world_) {
        the_world = nullptr;
    }
}

void WorldDriver::attach(kernel::host::Simulation &simulation)
{
    simulation_ = &simulation;
    simulation.clock().post_in(kRefreshUs, refresh, this);
}

void WorldDriver::refresh(void *driver)
{
    auto *self = static_cast<WorldDriver *>(driver);
    sim::Clock &clock = self->simulation_->clock();
    self->world_.advance_to(clock.now());
    clock.post_in(kRefreshUs, refresh, self);
}

world::World *active_world()
{
    return the_world;
}

void advance_world(uint64_t now_us)
{
    if (the_world != nullptr) {
        the_world->advance_to(now_us);
    }
}

}  // namespace sim::board
