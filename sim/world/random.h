#pragma once
// Seeded pseudo-random numbers for the world (xoshiro256**). Every noise source owns
// its own stream derived from the world seed, so adding a sensor or sampling one at
// another rate never changes what the others draw.

#include <cstdint>

namespace sim::world {

class Random {
 public:
  explicit Random(uint64_t seed = 1);
  // A stream seeded from a world seed and a stream number.
  static Random stream(uint64_t seed, uint64_t stream_id);

  uint64_t next();
  double uniform();                     // [0, 1)
  double uniform(double lo, double hi);  // [lo, hi)
  double gaussian();                    // standard normal

 private:
  uint64_t s_[4];
  bool has_spare_ = false;
  double spare_ = 0.0;
};

}  // namespace sim::world
