#pragma once

#include "core/math/math_util.h"

// A 2-D vector: float for geometry in metres, 32-bit integers for polygon
// points in 1e-7 degrees. Plain value, laid out as two T.
// Angle whose cosine is dot / length_product, clamped to [0, pi]; 0 when a
// length is zero.
float angle_between(float dot, float length_product);

template <typename T>
struct Vector2 {
    T x;
    T y;

    constexpr Vector2() : x(0), y(0) {}
    constexpr Vector2(T x0, T y0) : x(x0), y(y0) {}

    bool operator==(const Vector2 &v) const { return is_equal(x, v.x) && is_equal(y, v.y); }
    bool operator!=(const Vector2 &v) const { return !(*this == v); }

    Vector2 operator-() const { return Vector2(-x, -y); }
    Vector2 operator+(const Vector2 &v) const { return Vector2(x + v.x, y + v.y); }
    Vector2 operator-(const Vector2 &v) const { return Vector2(x - v.x, y - v.y); }
    Vector2 operator*(T s) const { return Vector2(x * s, y * s); }
    Vector2 operator/(T s) const { return Vector2(x / s, y / s); }
    Vector2 &operator+=(const Vector2 &v) { x += v.x; y += v.y; return *this; }
    Vector2 &operator-=(const Vector2 &v) { x -= v.x; y -= v.y; return *this; }
    Vector2 &operator*=(T s) { x *= s; y *= s; return *this; }
    Vector2 &operator/=(T s) { x /= s; y /= s; return *this; }

    // dot product
    T operator*(const Vector2 &v) const { return x * v.x + y * v.y; }
    // 2-D cross product
    T operator%(const Vector2 &v) const { return x * v.y - v.x * y; }

    bool is_zero() const { return ::is_zero(x) && ::is_zero(y); }
    void zero() { x = y = 0; }
    bool is_nan() const { return std::isnan(x) || std::isnan(y); }
    bool is_inf() const { return std::isinf(x) || std::isinf(y); }

    T length_squared() const { return x * x + y * y; }
    T length() const { return std::sqrt(length_squared()); }

    void normalize() { *this /= length(); }
    Vector2 normalized() const { return *this / length(); }

    // Direction counter-clockwise from +x in [-pi/2, 3pi/2]. Code that needs
    // (-pi, pi] passes the result through wrap_PI.
    T angle() const { return NV_PI_2 + std::atan2(-x, y); }
    // Angle between the two vectors in [0, pi]; 0 when either is zero.
    T angle(const Vector2 &v) const;

    // Shortens the vector to max when longer; true when it was shortened.
    bool limit_length(T max_length);

    void rotate(T angle_rad);

    static Vector2 closest_point(const Vector2 &p, const Vector2 &v, const Vector2 &w);
    static bool segment_intersection(const Vector2 &seg1_start, const Vector2 &seg1_end,
                                     const Vector2 &seg2_start, const Vector2 &seg2_end,
                                     Vector2 &intersection);
    static bool circle_segment_intersection(const Vector2 &seg_start, const Vector2 &seg_end,
                                            const Vector2 &circle_center, T radius,
                                            Vector2 &intersection);
};

using Vector2f = Vector2<float>;
using Vector2l = Vector2<int32_t>;

extern template struct Vector2<float>;
