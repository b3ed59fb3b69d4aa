#pragma once

// What the I2C rangefinders answer, checked and decoded apart from the bus, so that the
// fuzz target tries them alone.

#include <stddef.h>
#include <stdint.h>

namespace rangefinder_i2c {

// The TFMini-Plus: command frames 0x5A, length, id, data, checksum; the checksum of
// every frame is the low 8 bits of the sum of the bytes before it.
constexpr size_t TFMINIPLUS_VERSION_LEN = 7;
constexpr size_t TFMINIPLUS_READING_LEN = 11;
uint8_t sum_checksum(const uint8_t *data, size_t length);

struct FirmwareVersion {
    uint8_t major, minor, patch;
    uint32_t code() const { return major * 10000U + minor * 100U + patch; }
};
// The answer to the version request: 0x5A 0x07 0x01, patch, minor, major, checksum.
bool tfminiplus_version(const uint8_t (&reply)[TFMINIPLUS_VERSION_LEN], FirmwareVersion &version);

struct TfminiPlusReading {
    uint16_t distance_cm;
    uint16_t strength;
};
// A data frame: 0x59 0x59, distance and strength (little-endian), four more bytes and
// the checksum.
bool tfminiplus_reading(const uint8_t (&frame)[TFMINIPLUS_READING_LEN], TfminiPlusReading &reading);

// The LightWare SF20's text answer to a distance request: "ldl,1:" then "-1.00" when
// nothing is in range, or the distance in metres ("12.34"; digits and one point, at most
// 32 characters), ended by '\r', '\n', '\0' or the end of the answer. The distance comes
// in whole cm, the decimals past the second dropped.
enum class LightWareAnswer : uint8_t { invalid, out_of_range, distance };
LightWareAnswer lightware_distance(const uint8_t *answer, size_t length, uint32_t &distance_cm);

// The TeraRanger's 3-byte answer: big-endian mm and the CRC-8 of those two bytes.
constexpr size_t TERARANGER_READING_LEN = 3;
bool teraranger_reading(const uint8_t (&frame)[TERARANGER_READING_LEN], uint16_t &distance_mm);

}  // namespace rangefinder_i2c
