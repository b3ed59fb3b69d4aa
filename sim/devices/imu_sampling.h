// What the IMU chip models share: the feed they measure, the instants of their output
// data rates, and a FIFO of whole frames.
//
// A chip model does its sampling lazily: when the firmware reads a status or count
// register, it takes every sample instant that has passed since the last time (on the
// board's clock) from the feed and queues its frames, so the result is the same however
// often it is asked.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>

#include "sim/world/math3d.h"
#include "sim/world/sensor_params.h"

namespace sim::devices {

// What an IMU measures at a board time (µs of the board's clock): specific force and
// rates in body axes, and its temperature; false when there is nothing to measure.
using ImuFeed = std::function<bool(uint64_t clock_us, world::ImuSample &sample)>;

// The feed as a chip measures it: in the chip's own axes, which its mount turns into
// the body's.
class ChipAxes {
public:
    ChipAxes(ImuFeed feed, const world::Quat &mount) : feed(std::move(feed)), mount(mount) {}

    bool sample(uint64_t clock_us, world::ImuSample &chip) const;

private:
    ImuFeed feed;
    world::Quat mount;
};

// The instants of one output data rate, the first one period after the start.
class OutputTimer {
public:
    void start(uint64_t now_us, double rate_hz);
    void stop() { running_ = false; }
    bool running() const { return running_; }
    // The next instant (µs, rounded down), whether or not it has come.
    uint64_t next_us() const { return next_ns / 1000; }
    void advance() { next_ns += period_ns; }
    // Drops the instants before `clock_us`.
    void skip_to(uint64_t clock_us);

private:
    bool running_ = false;
    uint64_t period_ns = 0;
    uint64_t next_ns = 0;
};

// A FIFO of whole frames, `capacity` bytes, read byte by byte in bursts. A burst takes
// only the frames it read whole: a frame cut by the end of the burst is sent again by
// the next one. Bytes read beyond the data answer `empty_byte`.
class FrameFifo {
public:
    FrameFifo(size_t capacity, uint8_t empty_byte) : capacity_(capacity), empty_byte_(empty_byte) {}

    // False, with nothing queued, when the frame does not fit.
    bool push(const uint8_t *frame, size_t length);
    void drop_oldest();
    void clear();
    uint8_t read_byte();
    void end_of_burst();

    size_t bytes() const { return data_.size(); }
    size_t frames() const { return lengths_.size(); }
    bool fits(size_t length) const { return data_.size() + length <= capacity_; }
    size_t capacity() const { return capacity_; }

private:
    size_t capacity_;
    uint8_t empty_byte_;
    std::deque<uint8_t> data_;
    std::deque<size_t> lengths_;
    size_t cursor_ = 0;
};

// A reading in counts of `lsb`, held within the int16 range.
int16_t to_counts(double value, double lsb);
// The int16 counts of each axis into `out` (6 bytes), low byte first unless big-endian.
void put_axes(uint8_t *out, const world::Vec3 &value, double lsb, bool big_endian = false);

}  // namespace sim::devices
