// Element-wise comparisons of vectors and matrices within a tolerance.
#pragma once

#include <gtest/gtest.h>

#include "core/math/matrix3.h"
#include "core/math/vector3.h"

// Compares component by component, so one call can report several mismatches.
inline void expect_near(const Vector3f &a, const Vector3f &b, float tol = 1e-5f)
{
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

inline void expect_near(const Matrix3f &m, const Matrix3f &n, float tol = 1e-5f)
{
    // Both matrices are read as nine consecutive floats from a.x, so the reported element number
    // follows storage order.
    const float *p = &m.a.x;
    const float *q = &n.a.x;
    for (int i = 0; i < 9; i++) {
        EXPECT_NEAR(p[i], q[i], tol) << "element " << i;
    }
}
