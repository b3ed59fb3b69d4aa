#pragma once

#include "core/math/vector3.h"

// Divides the sphere into 80 equal sections: the 20 faces of a regular
// icosahedron, each cut at its edge midpoints into four triangles. Section
// = 4 * face + triangle (0 centre, 1 corner A, 2 corner B, 3 corner C).
class NV_GeodesicGrid {
public:
    static constexpr int NUM_SUBTRIANGLES = 80;

    // Section the direction v points into, or -1. With inclusive false a
    // direction on a border between sections belongs to none.
    static int section(const Vector3f &v, bool inclusive = false);
};
