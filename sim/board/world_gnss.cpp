/*
 * Answers the receiver models from the active world. The fix and attitude reads first advance the
 * world to the given clock time, and without a world the methods fall back to default values.
 */
#include "sim/board/world_gnss.h"

#include <cmath>

#include "sim/board/world_driver.h"
#include "sim/world/world.h"

namespace sim::board {

uint64_t WorldGnssTruth::world_time_us(uint64_t clock_us)
{
    // The qualifier selects the free function; the bare name would make this method call itself
    // without end.
    return board::world_time_us(clock_us);
}

world::GpsFix WorldGnssTruth::fix(uint64_t clock_us)
{
    advance_world(clock_us);
    const world::World *w = active_world();
    return w != nullptr ? w->gps(board::world_time_us(clock_us)) : world::GpsFix{};
}

uint64_t WorldGnssTruth::latency_us()
{
    const world::World *w = active_world();
    // Rounded, since the product may fall just below a whole number: 0.12 s is 120000 us.
    return w != nullptr ? uint64_t(std::llround(w->options().gps.latency_s * 1e6)) : 0;
}

world::Quat WorldGnssTruth::attitude(uint64_t clock_us)
{
    advance_world(clock_us);
    const world::World *w = active_world();
    return w != nullptr ? w->state().attitude : world::Quat{};
}

int64_t WorldGnssTruth::start_unix_s()
{
    const world::World *w = active_world();
    return w != nullptr ? w->options().start_unix_s : world::WorldOptions{}.start_unix_s;
}

}  // namespace sim::board
