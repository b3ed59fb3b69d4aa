#pragma once
// The pilot's transmitter: stored stick and switch positions, read by the RC
// receiver model. Channels are numbered from 1 and hold pulse widths in us.

#include <array>
#include <cstdint>

namespace sim::world {

class Transmitter {
 public:
  static constexpr int kChannels = 16;
  // Stick channels of the usual order: roll, pitch, throttle, yaw on 1-4.
  struct StickMap {
    int roll = 1, pitch = 2, throttle = 3, yaw = 4;
  };

  // Sticks centred, throttle low, every other channel low.
  Transmitter();

  void set_stick_map(const StickMap& map) { map_ = map; }
  // Roll, pitch and yaw -1..1, throttle 0..1; values beyond are clamped.
  void set_sticks(double roll, double pitch, double throttle, double yaw);
  // A two- or three-position switch: 0 low (1000 us), 1 middle (1500 us), 2 high (2000 us).
  void set_switch(int channel, int position);
  // Any channel, 800-2200 us; others are clamped.
  void set_channel(int channel, uint16_t width_us);
  uint16_t channel(int channel) const;

 private:
  std::array<uint16_t, kChannels> channels_{};
  StickMap map_;
};

}  // namespace sim::world
