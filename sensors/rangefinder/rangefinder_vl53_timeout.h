#pragma once

#include <stdint.h>

// The timeout registers of the VL53 sensors hold (LSB << MSB) + 1 macro clocks, the
// shift in the high byte.
inline uint16_t vl53_encode_timeout(uint32_t mclks)
{
    if (mclks == 0) {
        return 0;
    }
    uint32_t lsb = mclks - 1;
    uint16_t msb = 0;
    while ((lsb & 0xFFFFFF00U) != 0) {
        lsb >>= 1;
        msb++;
    }
    return uint16_t(msb << 8 | (lsb & 0xFF));
}

inline uint32_t vl53_decode_timeout(uint16_t reg)
{
    return (uint32_t(reg & 0xFF) << (reg >> 8)) + 1;
}
