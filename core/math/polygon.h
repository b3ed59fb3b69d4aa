#pragma once

// Point-in-polygon tests for fences: T is float for metres or int32_t for
// 1e-7 degrees. A polygon is an array of n points.

#include "core/math/vector2.h"

// True when n > 3 and the last point closes the polygon onto the first.
template <typename T>
bool Polygon_complete(const Vector2<T> *V, unsigned n);

// True when P lies outside the polygon (even-odd rule); a closing point equal
// to the first is ignored, and no points at all means outside.
template <typename T>
bool Polygon_outside(const Vector2<T> &P, const Vector2<T> *V, unsigned n);
