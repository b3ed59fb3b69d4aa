/*
 * Expands one seed into four state words and draws every number from them through next(). Each
 * draw advances that state, so adding or removing a call shifts all later values of the same
 * generator.
 */
#include "sim/world/random.h"

#include <cmath>

#include "sim/world/math3d.h"

namespace sim::world {
namespace {

uint64_t splitmix64(uint64_t& x) {
  uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

Random::Random(uint64_t seed) {
  for (uint64_t& s : s_) s = splitmix64(seed);
}

Random Random::stream(uint64_t seed, uint64_t stream_id) {
  // The multiplier is odd, so for one seed two different stream ids can't give the same mixed
  // value.
  uint64_t mixed = seed ^ (stream_id * 0xD1B54A32D192ED03ull);
  return Random(splitmix64(mixed));
}

uint64_t Random::next() {
  const uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

// 53 bits fit a double exactly, so the largest result is 1 - 2^-53.
double Random::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

double Random::uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }

double Random::gaussian() {
  // Each pair of uniform draws yields two values; the second waits here for the next call.
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  // Box-Muller; 1 - uniform() is in (0, 1], so the logarithm is finite.
  const double r = std::sqrt(-2.0 * std::log(1.0 - uniform()));
  const double a = 2.0 * kPi * uniform();
  spare_ = r * std::sin(a);
  has_spare_ = true;
  return r * std::cos(a);
}

}  // namespace sim::world
