#pragma once

#include "core/math/matrix3.h"

// An attitude quaternion, scalar part first: (q1, q2, q3, q4), laid out as
// four T. Euler angles follow the 321 order unless a name says 312.
template <typename T>
struct QuaternionT {
    T q1;
    T q2;
    T q3;
    T q4;

    // The identity rotation.
    constexpr QuaternionT() : q1(1), q2(0), q3(0), q4(0) {}
    constexpr QuaternionT(T a, T b, T c, T d) : q1(a), q2(b), q3(c), q4(d) {}

    void rotation_matrix(Matrix3<T> &m) const;
    // Not normalised.
    void from_rotation_matrix(const Matrix3<T> &m);

    // The quaternion of a mounting orientation; rotating a vector by it equals
    // Vector3<float>::rotate(r).
    void from_rotation(Rotation r);
    // this = this * from_rotation(r)
    void rotate(Rotation r);

    void from_euler(T roll, T pitch, T yaw);
    void from_euler(const Vector3<T> &v) { from_euler(v.x, v.y, v.z); }
    void to_euler(T &roll, T &pitch, T &yaw) const;
    void to_euler(Vector3<T> &rpy) const { to_euler(rpy.x, rpy.y, rpy.z); }
    T get_euler_roll() const;
    T get_euler_pitch() const;
    T get_euler_yaw() const;

    void from_vector312(T roll, T pitch, T yaw);
    Vector3<T> to_vector312() const;

    // axis must be a unit vector
    void from_axis_angle(const Vector3<T> &axis, T theta);
    // rotation vector: its length is the angle
    void from_axis_angle(const Vector3<T> &v);
    void to_axis_angle(Vector3<T> &v) const;

    T length_squared() const { return q1 * q1 + q2 * q2 + q3 * q3 + q4 * q4; }
    T length() const { return std::sqrt(length_squared()); }
    // A zero quaternion raises "flow_of_ctrl" and stays as it is.
    void normalize();
    bool is_zero() const { return ::is_zero(q1) && ::is_zero(q2) && ::is_zero(q3) && ::is_zero(q4); }
    void zero() { q1 = q2 = q3 = q4 = 0; }
    bool is_unit_length() const { return std::fabs(length_squared() - 1) < T(0.001); }

    // the conjugate
    QuaternionT inverse() const { return QuaternionT(q1, -q2, -q3, -q4); }
    void invert() { *this = inverse(); }

    // Hamilton product
    QuaternionT operator*(const QuaternionT &v) const;
    QuaternionT &operator*=(const QuaternionT &v) { return *this = *this * v; }
    // v rotated by this unit quaternion
    Vector3<T> operator*(const Vector3<T> &v) const;
    // conjugate(v) * this: the rotation from v to this
    QuaternionT operator/(const QuaternionT &v) const;

    // this = this * from_axis_angle(v)
    void rotate(const Vector3<T> &v);
    QuaternionT angular_difference(const QuaternionT &v) const { return v.inverse() * *this; }
    // Angle between the tilts of the two attitudes, yaw ignored.
    T roll_pitch_difference(const QuaternionT &v) const;
};

using Quaternion = QuaternionT<float>;

extern template struct QuaternionT<float>;
