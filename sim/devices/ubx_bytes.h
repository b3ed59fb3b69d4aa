// The receiver model's message classes and port protocols, and the little-endian fields
// of its payloads by offset.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

namespace sim::devices::ubx_bytes {

constexpr uint8_t NAV = 0x01;
constexpr uint8_t RXM = 0x02;
constexpr uint8_t ACK = 0x05;
constexpr uint8_t CFG = 0x06;
constexpr uint8_t MON = 0x0A;
constexpr uint8_t NMEA_STD = 0xF0;

// Bits of a port's input and output protocol masks.
constexpr uint16_t PROTO_UBX = 1 << 0;
constexpr uint16_t PROTO_NMEA = 1 << 1;
constexpr uint16_t PROTO_RTCM2 = 1 << 2;
constexpr uint16_t PROTO_RTCM3 = 1 << 5;

inline void put(std::vector<uint8_t> &p, size_t offset, size_t size, uint64_t value)
{
    if (p.size() < offset + size) {
        p.resize(offset + size);
    }
    for (size_t i = 0; i < size; i++) {
        p[offset + i] = uint8_t(value >> (8 * i));
    }
}

inline void put_double(std::vector<uint8_t> &p, size_t offset, double value)
{
    uint64_t bits;
    memcpy(&bits, &value, sizeof(bits));
    put(p, offset, 8, bits);
}

inline void put_float(std::vector<uint8_t> &p, size_t offset, float value)
{
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    put(p, offset, 4, bits);
}

// A text in a field of `width` characters, zero-padded.
inline void put_text(std::vector<uint8_t> &p, size_t offset, size_t width, const char *text)
{
    const size_t n = strlen(text);
    for (size_t i = 0; i < width; i++) {
        put(p, offset + i, 1, i < n ? uint8_t(text[i]) : 0);
    }
}

// 0 for bytes beyond the payload.
inline uint64_t get(const std::vector<uint8_t> &p, size_t offset, size_t size)
{
    uint64_t v = 0;
    for (size_t i = size; i > 0; i--) {
        v = (v << 8) | (offset + i - 1 < p.size() ? p[offset + i - 1] : 0);
    }
    return v;
}

// Bytes of a configuration key's value, from the size class in bits 28-30.
inline size_t key_value_size(uint32_t key)
{
    switch ((key >> 28) & 7) {
    case 1:
    case 2:
        return 1;
    case 3:
        return 2;
    case 4:
        return 4;
    case 5:
        return 8;
    default:
        return 0;
    }
}

}  // namespace sim::devices::ubx_bytes
