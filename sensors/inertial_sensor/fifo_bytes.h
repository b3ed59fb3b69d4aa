#pragma once

#include <stdint.h>

#include "core/math/vector3.h"

// The sample words of the IMUs' FIFOs: int16, low byte first.
inline int16_t fifo_int16(const uint8_t *p)
{
    return int16_t(uint16_t(p[0]) | uint16_t(p[1]) << 8);
}

// Three axes, x first, times `scale`.
inline Vector3f fifo_axes(const uint8_t *p, float scale)
{
    return Vector3f(float(fifo_int16(p)), float(fifo_int16(p + 2)), float(fifo_int16(p + 4))) * scale;
}
