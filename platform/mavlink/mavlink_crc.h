#pragma once

// CRC-16/MCRF4XX, the frame checksum: polynomial 0x1021 reflected, initial value 0xFFFF,
// no final XOR.

#include <cstddef>
#include <cstdint>

constexpr uint16_t MAVLINK_CRC_INIT = 0xFFFF;

// Adds one byte; the reflected polynomial folded into shifts, one step per byte.
inline uint16_t mavlink_crc_accumulate(uint16_t crc, uint8_t byte) {
    uint8_t tmp = static_cast<uint8_t>(byte ^ static_cast<uint8_t>(crc));
    tmp = static_cast<uint8_t>(tmp ^ (tmp << 4));
    return static_cast<uint16_t>((crc >> 8) ^ (tmp << 8) ^ (tmp << 3) ^ (tmp >> 4));
}

inline uint16_t mavlink_crc_accumulate(uint16_t crc, const uint8_t* data, size_t len) {
    for (size_t i = 0; i < len; i++) {
        crc = mavlink_crc_accumulate(crc, data[i]);
    }
    return crc;
}
