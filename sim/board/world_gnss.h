// The world's GPS truth as the receiver models on the board's serial lines measure it:
// the active world brought up to the board's clock, its GPS solution with its latency
// and faults, the vehicle's attitude and the world's start time.
#pragma once

#include <stdint.h>

#include "sim/devices/ublox_receiver.h"

namespace sim::board {

class WorldGnssTruth : public devices::GnssTruth {
public:
    uint64_t world_time_us(uint64_t clock_us) override;
    world::GpsFix fix(uint64_t clock_us) override;
    uint64_t latency_us() override;
    world::Quat attitude(uint64_t clock_us) override;
    int64_t start_unix_s() override;
};

}  // namespace sim::board
