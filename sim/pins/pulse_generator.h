// Plays pulse trains on a pad from outside the chip, on the simulated clock: each
// step drives the pad's level at its simulated time, so the chip sees every edge as
// it would from a receiver.
#pragma once

#include <stdint.h>

#include <functional>

#include "platform/mcu/gpio.h"
#include "sim/clock/event_queue.h"
#include "sim/pins/pulse_train.h"

namespace sim::pins {

class PulseGenerator {
public:
    // Frames to play one after the other; an empty train ends the playing.
    using FrameSource = std::function<Train()>;

    explicit PulseGenerator(mcu::Line line) : line_(line) {}
    ~PulseGenerator() { stop(); }
    PulseGenerator(const PulseGenerator &) = delete;
    PulseGenerator &operator=(const PulseGenerator &) = delete;

    // Starts now (dropping what was playing). Once `train` ends it starts again when
    // `repeat`, else the pad keeps the last level.
    void play(Train train, bool repeat = false);
    // Asks `source` for each next frame.
    void play(FrameSource source);
    // Stops at once; the pad keeps its level.
    void stop();

    bool playing() const { return event_ != kNoEvent; }
    // Level changes made on the pad since construction.
    uint64_t edges() const { return edges_; }

private:
    static void step_due(void *self);
    void start_frame();
    void schedule(uint64_t delay_us);

    mcu::Line line_;
    FrameSource source_;
    Train frame_;
    size_t index_ = 0;
    EventId event_ = kNoEvent;
    uint64_t edges_ = 0;
    int level_ = -1;
};

}  // namespace sim::pins
