#pragma once

#include <stdint.h>

#include "core/math/vector2.h"

// The record types of the stored fence, one byte each in storage. The integer-radius
// circles exist only in storage; the item interface shows them as the float kinds.
enum class SK_PolyFenceType : uint8_t {
    INCLUSION_CIRCLE = 92,
    EXCLUSION_CIRCLE = 93,
    INCLUSION_CIRCLE_INT = 94,
    RETURN_POINT = 95,
    EXCLUSION_CIRCLE_INT = 96,
    EXCLUSION_POLYGON = 97,
    INCLUSION_POLYGON = 98,
    END_OF_STORAGE = 99,
};

// One fence item as the item protocol and the fence file exchange it. A polygon of n
// vertices is n consecutive items of its type, each carrying n.
struct SK_PolyFenceItem {
    SK_PolyFenceType type;
    Vector2l loc;  // latitude, longitude, 1e-7 degrees
    uint8_t vertex_count;
    float radius;  // m, circles only
};

inline bool sk_fence_is_polygon(SK_PolyFenceType type)
{
    return type == SK_PolyFenceType::INCLUSION_POLYGON || type == SK_PolyFenceType::EXCLUSION_POLYGON;
}

inline bool sk_fence_is_circle(SK_PolyFenceType type)
{
    return type == SK_PolyFenceType::INCLUSION_CIRCLE || type == SK_PolyFenceType::EXCLUSION_CIRCLE ||
           type == SK_PolyFenceType::INCLUSION_CIRCLE_INT || type == SK_PolyFenceType::EXCLUSION_CIRCLE_INT;
}
