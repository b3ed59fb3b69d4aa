// One pulse per revolution of a world rotor on a pad of the board: each frame is one turn
// at the rotor's present speed, a fifth of it high; a rotor below 60 RPM leaves the pad
// low for 100 ms at a time.
#pragma once

#include <stdint.h>

#include <functional>
#include <utility>

#include "platform/mcu/gpio.h"
#include "sim/pins/pulse_generator.h"

class RotorPulses {
public:
    // `rpm` gives the rotor's speed now.
    RotorPulses(mcu::Line line, std::function<double()> rpm) : speed(std::move(rpm)), generator(line)
    {
        generator.play([this] {
            const double rpm = speed();
            if (rpm < 60.0) {
                return sim::pins::Train{{0, 100000}};
            }
            const uint32_t period_us = uint32_t(60e6 / rpm + 0.5);
            return sim::pins::Train{{1, period_us / 5}, {0, period_us - period_us / 5}};
        });
    }

private:
    std::function<double()> speed;
    sim::pins::PulseGenerator generator;
};
