/*
 * Plays a train as a chain of clock events: each drives one step, then posts the next after that
 * step's duration. A used-up frame makes the chain ask its source for another, and an empty one
 * ends it. Single trains are wrapped as sources too.
 */
#include "sim/pins/pulse_generator.h"

#include <memory>
#include <utility>

#include "platform/kernel/host/simulation.h"
#include "platform/mcu/host/gpio_model.h"

namespace sim::pins {

void PulseGenerator::play(Train train, bool repeat)
{
    if (repeat) {
        play([train] { return train; });
        return;
    }
    // Shared, so that copies of the source still yield the train only once.
    auto once = std::make_shared<bool>(true);
    play([train, once] { return std::exchange(*once, false) ? train : Train{}; });
}

void PulseGenerator::play(FrameSource source)
{
    stop();
    source_ = std::move(source);
    frame_.clear();
    index_ = 0;
    schedule(0);
}

void PulseGenerator::stop()
{
    if (event_ != kNoEvent && kernel::host::running()) {
        kernel::host::clock().events().cancel(event_);
    }
    event_ = kNoEvent;
}

void PulseGenerator::schedule(uint64_t delay_us)
{
    event_ = kernel::host::clock().post_in(delay_us, step_due, this);
}

void PulseGenerator::start_frame()
{
    frame_ = source_ ? source_() : Train{};
    index_ = 0;
}

void PulseGenerator::step_due(void *self)
{
    PulseGenerator &g = *static_cast<PulseGenerator *>(self);
    // Cleared first, so playing() is false if the source has no more frames.
    g.event_ = kNoEvent;
    if (g.index_ >= g.frame_.size()) {
        g.start_frame();
        if (g.frame_.empty()) {
            return;
        }
    }
    const Step &step = g.frame_[g.index_++];
    if (step.level != g.level_) {
        // The first level driven is no edge: -1 means none before it.
        if (g.level_ >= 0) {
            g.edges_++;
        }
        g.level_ = step.level;
        mcu::host::pin_drive(g.line_, step.level);
    }
    g.schedule(step.duration_us);
}

}  // namespace sim::pins
