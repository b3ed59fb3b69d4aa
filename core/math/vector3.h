#pragma once

#include "core/math/vector2.h"

enum Rotation : uint8_t;

// A 3-D vector, laid out as three T.
template <typename T>
struct Vector3 {
    T x;
    T y;
    T z;

    constexpr Vector3() : x(0), y(0), z(0) {}
    constexpr Vector3(T x0, T y0, T z0) : x(x0), y(y0), z(z0) {}

    bool operator==(const Vector3 &v) const
    {
        return is_equal(x, v.x) && is_equal(y, v.y) && is_equal(z, v.z);
    }
    bool operator!=(const Vector3 &v) const { return !(*this == v); }

    Vector3 operator-() const { return Vector3(-x, -y, -z); }
    Vector3 operator+(const Vector3 &v) const { return Vector3(x + v.x, y + v.y, z + v.z); }
    Vector3 operator-(const Vector3 &v) const { return Vector3(x - v.x, y - v.y, z - v.z); }
    Vector3 operator*(T s) const { return Vector3(x * s, y * s, z * s); }
    Vector3 operator/(T s) const { return Vector3(x / s, y / s, z / s); }
    Vector3 &operator+=(const Vector3 &v) { x += v.x; y += v.y; z += v.z; return *this; }
    Vector3 &operator-=(const Vector3 &v) { x -= v.x; y -= v.y; z -= v.z; return *this; }
    Vector3 &operator*=(T s) { x *= s; y *= s; z *= s; return *this; }
    Vector3 &operator/=(T s) { x /= s; y /= s; z /= s; return *this; }

    // dot product
    T operator*(const Vector3 &v) const { return x * v.x + y * v.y + z * v.z; }
    // cross product
    Vector3 operator%(const Vector3 &v) const
    {
        return Vector3(y * v.z - z * v.y, z * v.x - x * v.z, x * v.y - y * v.x);
    }

    bool is_zero() const { return ::is_zero(x) && ::is_zero(y) && ::is_zero(z); }
    void zero() { x = y = z = 0; }
    bool is_nan() const { return std::isnan(x) || std::isnan(y) || std::isnan(z); }
    bool is_inf() const { return std::isinf(x) || std::isinf(y) || std::isinf(z); }

    T length_squared() const { return *this * *this; }
    T length() const { return std::sqrt(length_squared()); }
    void normalize() { *this /= length(); }
    Vector3 normalized() const { return *this / length(); }

    // Angle between the two vectors in [0, pi]; 0 when either is zero.
    T angle(const Vector3 &v) const;
    // Component of this along v.
    Vector3 projected(const Vector3 &v) const { return v * ((*this * v) / (v * v)); }
    T distance_squared(const Vector3 &v) const { return (*this - v).length_squared(); }
    // Distance to the infinite line through v and w; 0 when v == w.
    T distance_to_segment(const Vector3 &v, const Vector3 &w) const;

    void rotate_xy(T angle_rad);
    // Rotation from a mounting orientation into the body frame, and back.
    void rotate(Rotation rotation);
    void rotate_inverse(Rotation rotation);

    Vector3<float> tofloat() const { return Vector3<float>(float(x), float(y), float(z)); }
};

using Vector3f = Vector3<float>;

extern template struct Vector3<float>;
