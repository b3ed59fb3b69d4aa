// The pilot's RC receiver, wired to the board's RC input pin: every 14 ms it reads the
// world's transmitter and sends its 16 channels as an SBUS frame (100000 baud 8E2 on an
// inverted line). While the world's radio is lost it sends nothing, and the line idles.
#pragma once

#include <stdint.h>

#include "platform/mcu/gpio.h"
#include "sim/pins/pulse_generator.h"
#include "sim/world/world.h"

namespace sim::board {

class RcReceiver {
public:
    static constexpr uint32_t FRAME_US = 14000;

    // Starts sending at once; the kernel's clock must be running.
    RcReceiver(world::World &world, mcu::Line line);

    // The SBUS value of a pulse width: 875 us at 0, 0.625 us a step.
    static uint16_t sbus_value(uint16_t width_us);
    uint32_t frames_sent() const { return frames_sent_; }

private:
    pins::Train next_frame();

    world::World &world_;
    pins::PulseGenerator generator_;
    uint32_t frames_sent_ = 0;
};

}  // namespace sim::board
