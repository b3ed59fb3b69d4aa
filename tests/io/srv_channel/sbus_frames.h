// SBUS frames read from the wire alone, for the tests of SBUS output: the sixteen 11-bit
// values of a 25-byte frame.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>

namespace servo_test {

constexpr size_t kSbusFrameBytes = 25;
constexpr size_t kSbusChannels = 16;
using SbusValues = std::array<uint16_t, kSbusChannels>;

// The values of bytes 1-22, least significant bit first.
inline SbusValues sbus_unpack(const uint8_t *frame)
{
    SbusValues raw{};
    for (size_t bit = 0; bit < kSbusChannels * 11; bit++) {
        if ((frame[1 + bit / 8] >> (bit % 8)) & 1u) {
            raw[bit / 11] = uint16_t(raw[bit / 11] | (1u << (bit % 11)));
        }
    }
    return raw;
}

}  // namespace servo_test
