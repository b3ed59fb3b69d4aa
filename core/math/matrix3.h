#pragma once

#include "core/math/vector3.h"

// A 3x3 matrix of three rows, laid out row by row. As a rotation it maps
// body-frame vectors into the earth frame: v_earth = M * v_body.
template <typename T>
struct Matrix3 {
    Vector3<T> a;
    Vector3<T> b;
    Vector3<T> c;

    // All nine elements zero, not the identity.
    constexpr Matrix3() {}
    constexpr Matrix3(const Vector3<T> &a0, const Vector3<T> &b0, const Vector3<T> &c0)
        : a(a0), b(b0), c(c0)
    {
    }

    Vector3<T> operator*(const Vector3<T> &v) const { return Vector3<T>(a * v, b * v, c * v); }
    // transpose(M) * v
    Vector3<T> mul_transpose(const Vector3<T> &v) const { return a * v.x + b * v.y + c * v.z; }
    // x and y of M * v
    Vector2<T> mulXY(const Vector3<T> &v) const { return Vector2<T>(a * v, b * v); }
    Matrix3 operator*(const Matrix3 &m) const;

    Matrix3 transposed() const;
    void transpose() { *this = transposed(); }
    T det() const;
    // false and out untouched when the matrix is singular
    bool inverse(Matrix3 &inv) const;
    bool invert();

    void zero()
    {
        a.zero();
        b.zero();
        c.zero();
    }
    bool is_nan() const { return a.is_nan() || b.is_nan() || c.is_nan(); }

    // Euler angles in the 321 order: M = Rz(yaw) * Ry(pitch) * Rx(roll).
    void from_euler(T roll, T pitch, T yaw);
    void to_euler(T *roll, T *pitch, T *yaw) const;
    // Euler angles in the 312 order (yaw, then roll, then pitch).
    void from_euler312(T roll, T pitch, T yaw);
    Vector3<T> to_euler312() const;

    // One integration step of a small rotation vector g: M += M * [g]x, not
    // re-orthogonalised.
    void rotate(const Vector3<T> &g);
};

using Matrix3f = Matrix3<float>;

extern template struct Matrix3<float>;
