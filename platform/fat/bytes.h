#pragma once

// Little-endian fields of on-disk structures.

#include <stdint.h>

namespace fat {

inline uint16_t load16(const uint8_t* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}

inline uint32_t load32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void store16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

inline void store32(uint8_t* p, uint32_t v)
{
    store16(p, v);
    store16(p + 2, v >> 16);
}

}  // namespace fat
