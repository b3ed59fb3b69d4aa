// The host model of the processor's pads: the port registers, the event channels,
// and what the world outside the chip connects to each pad.
//
// A pad's input level follows its mode: an output reads its own latch (an open-drain
// output at 1 lets the outside or the pull decide); an input, an alternate-function
// pad and a released open-drain output read what the outside drives, else the pull
// (a floating pad reads 0). Every change of a pad's level is an edge: selected edges
// run the pad's event callback and every level listener in interrupt context, at the
// simulated time of the change (a change made outside interrupt context is handed to
// the clock and delivered at once, as an interrupt).
#pragma once

#include <stdint.h>

#include "platform/mcu/gpio.h"

namespace mcu::host {

// The supply voltage; a driven high level is this many volts.
constexpr float kSupplyVolts = 3.3f;

// Every port in its reset state (all pads inputs without pull, latches 0), nothing
// connected outside, no event enabled, no listener. Call at each power-on: state from
// an earlier simulation does not survive.
void gpio_power_on();

// The outside drives the pad to a digital level.
void pin_drive(Line line, uint8_t level);
// The outside holds the pad at `volts`; it reads high from half the supply up.
void pin_set_voltage(Line line, float volts);
// Nothing drives the pad any more.
void pin_release(Line line);

// The voltage at the pad, as an analog input sees it: what the outside holds, else
// the pad's own output level, else 0.
float pin_voltage(Line line);

// Told of every level change of every pad, in interrupt context.
using LevelListener = void (*)(Line line, uint8_t level, void *arg);
// False when the list (8 places) is full.
bool add_level_listener(LevelListener listener, void *arg);
void remove_level_listener(LevelListener listener, void *arg);

}  // namespace mcu::host
