/*
 * Holds the process's one active world and the offset from board clock to world time. Building a
 * driver makes its world active, attach() fixes the offset and posts the first refresh, and a
 * refresh advances the world, calls the hook and posts the next. The free functions work on the
 * same shared state.
 */
#include "sim/board/world_driver.h"

#include "platform/kernel/host/simulation.h"

namespace sim::board {

namespace {
world::World *the_world = nullptr;
uint64_t world_offset_us = 0;
}  // namespace

WorldDriver::WorldDriver(world::World &world) : world_(world)
{
    the_world = &world_;
    world_offset_us = 0;
}

WorldDriver::~WorldDriver()
{
    // A driver built later may have taken over; its world must stay active.
    if (the_world == &world_) {
        the_world = nullptr;
        world_offset_us = 0;
    }
}

void WorldDriver::attach(kernel::host::Simulation &simulation)
{
    simulation_ = &simulation;
    const uint64_t now = simulation.now();
    // A world at 5000000 us attached at clock 200000 gets offset 4800000; a world behind the clock
    // gets 0, as the offset is unsigned.
    world_offset_us = world_.time_us() > now ? world_.time_us() - now : 0;
    if (hook_ != nullptr) {
        hook_(world_, hook_arg_);
    }
    simulation.clock().post_in(kRefreshUs, refresh, this);
}

void WorldDriver::set_refresh_hook(RefreshHook hook, void *arg)
{
    hook_ = hook;
    hook_arg_ = arg;
}

void WorldDriver::refresh(void *driver)
{
    auto *self = static_cast<WorldDriver *>(driver);
    sim::Clock &clock = self->simulation_->clock();
    advance_world(clock.now());
    if (self->hook_ != nullptr) {
        self->hook_(self->world_, self->hook_arg_);
    }
    clock.post_in(kRefreshUs, refresh, self);
}

world::World *active_world()
{
    return the_world;
}

uint64_t world_time_us(uint64_t clock_us)
{
    return clock_us + world_offset_us;
}

void advance_world(uint64_t clock_us)
{
    if (the_world != nullptr) {
        the_world->advance_to(world_time_us(clock_us));
    }
}

}  // namespace sim::board
