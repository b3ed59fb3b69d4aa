/*
 * Keeps one pulse width per channel. Stick and switch setters convert their input to a width and
 * pass it to set_channel(), which clamps it and ignores channel numbers outside 1..16.
 */
#include "sim/world/transmitter.h"

#include <cmath>

namespace sim::world {
namespace {

// Maps lo..hi linearly onto 1000..2000 us: a roll of 0.5 in -1..1 gives unit 0.75, so 1750.
uint16_t stick_us(double v, double lo, double hi) {
  if (!(v >= lo)) v = lo;  // also NaN
  if (v > hi) v = hi;
  const double unit = (v - lo) / (hi - lo);
  return static_cast<uint16_t>(std::lround(1000.0 + 1000.0 * unit));
}

}  // namespace

Transmitter::Transmitter() {
  // Comes first, because set_sticks() then raises roll, pitch and yaw to 1500.
  channels_.fill(1000);
  set_sticks(0.0, 0.0, 0.0, 0.0);
}

void Transmitter::set_sticks(double roll, double pitch, double throttle, double yaw) {
  set_channel(map_.roll, stick_us(roll, -1.0, 1.0));
  set_channel(map_.pitch, stick_us(pitch, -1.0, 1.0));
  set_channel(map_.throttle, stick_us(throttle, 0.0, 1.0));
  set_channel(map_.yaw, stick_us(yaw, -1.0, 1.0));
}

void Transmitter::set_switch(int channel, int position) {
  const uint16_t width = position <= 0 ? 1000 : (position == 1 ? 1500 : 2000);
  set_channel(channel, width);
}

void Transmitter::set_channel(int channel, uint16_t width_us) {
  if (channel < 1 || channel > kChannels) return;
  if (width_us < 800) width_us = 800;
  if (width_us > 2200) width_us = 2200;
  channels_[channel - 1] = width_us;
}

uint16_t Transmitter::channel(int channel) const {
  // 0 lies below the 800 us floor, so it can't be confused with a stored width.
  if (channel < 1 || channel > kChannels) return 0;
  return channels_[channel - 1];
}

}  // namespace sim::world
