/*
 * Converts attitude quaternions to and from matrices, Euler angles and rotation vectors, and
 * composes them. The 312 conversions go through a Matrix3, while the 321 ones use the components
 * directly. Both rotate forms build a quaternion and multiply it on the right, so the turn is
 * taken about the already rotated body axes. The matrix and Euler formulas assume unit length, and
 * calling normalize is left to the user of the type.
 */
#include "core/math/quaternion.h"

#include "core/internal_error/internal_error.h"

template <typename T>
void QuaternionT<T>::rotation_matrix(Matrix3<T> &m) const
{
    const T q2q2 = q2 * q2, q3q3 = q3 * q3, q4q4 = q4 * q4;
    const T q1q2 = q1 * q2, q1q3 = q1 * q3, q1q4 = q1 * q4;
    const T q2q3 = q2 * q3, q2q4 = q2 * q4, q3q4 = q3 * q4;

    m.a = Vector3<T>(1 - 2 * (q3q3 + q4q4), 2 * (q2q3 - q1q4), 2 * (q2q4 + q1q3));
    m.b = Vector3<T>(2 * (q2q3 + q1q4), 1 - 2 * (q2q2 + q4q4), 2 * (q3q4 - q1q2));
    m.c = Vector3<T>(2 * (q2q4 - q1q3), 2 * (q3q4 + q1q2), 1 - 2 * (q2q2 + q3q3));
}

template <typename T>
void QuaternionT<T>::from_rotation_matrix(const Matrix3<T> &m)
{
    // s is four times the component found from the root and divides the other three, so the
    // branches choose a component well away from zero. A half turn about x has the diagonal (1,
    // -1, -1) and trace -1; the second branch then gets s = 4, q2 = 1 and q1 = 0.
    const T tr = m.a.x + m.b.y + m.c.z;
    if (tr > 0) {
        const T s = std::sqrt(tr + 1) * 2;
        q1 = s / 4;
        q2 = (m.c.y - m.b.z) / s;
        q3 = (m.a.z - m.c.x) / s;
        q4 = (m.b.x - m.a.y) / s;
    } else if (m.a.x > m.b.y && m.a.x > m.c.z) {
        const T s = std::sqrt(1 + m.a.x - m.b.y - m.c.z) * 2;
        q1 = (m.c.y - m.b.z) / s;
        q2 = s / 4;
        q3 = (m.a.y + m.b.x) / s;
        q4 = (m.a.z + m.c.x) / s;
    } else if (m.b.y > m.c.z) {
        const T s = std::sqrt(1 + m.b.y - m.a.x - m.c.z) * 2;
        q1 = (m.a.z - m.c.x) / s;
        q2 = (m.a.y + m.b.x) / s;
        q3 = s / 4;
        q4 = (m.b.z + m.c.y) / s;
    } else {
        const T s = std::sqrt(1 + m.c.z - m.a.x - m.b.y) * 2;
        q1 = (m.b.x - m.a.y) / s;
        q2 = (m.a.z + m.c.x) / s;
        q3 = (m.b.z + m.c.y) / s;
        q4 = s / 4;
    }
}

template <typename T>
void QuaternionT<T>::rotate(Rotation r)
{
    // by starts as the identity, so an orientation that from_rotation does not know leaves this
    // attitude unchanged.
    QuaternionT by;
    by.from_rotation(r);
    *this *= by;
}

template <typename T>
void QuaternionT<T>::from_euler(T roll, T pitch, T yaw)
{
    const T cr2 = std::cos(roll / 2), sr2 = std::sin(roll / 2);
    const T cp2 = std::cos(pitch / 2), sp2 = std::sin(pitch / 2);
    const T cy2 = std::cos(yaw / 2), sy2 = std::sin(yaw / 2);

    q1 = cr2 * cp2 * cy2 + sr2 * sp2 * sy2;
    q2 = sr2 * cp2 * cy2 - cr2 * sp2 * sy2;
    q3 = cr2 * sp2 * cy2 + sr2 * cp2 * sy2;
    q4 = cr2 * cp2 * sy2 - sr2 * sp2 * cy2;
}

template <typename T>
T QuaternionT<T>::get_euler_roll() const
{
    return std::atan2(2 * (q1 * q2 + q3 * q4), 1 - 2 * (q2 * q2 + q3 * q3));
}

template <typename T>
T QuaternionT<T>::get_euler_pitch() const
{
    // This is minus the c.x element of rotation_matrix; rounding can push it just past 1, where
    // safe_asin saturates.
    return safe_asin(2 * (q1 * q3 - q2 * q4));
}

template <typename T>
T QuaternionT<T>::get_euler_yaw() const
{
    return std::atan2(2 * (q1 * q4 + q2 * q3), 1 - 2 * (q3 * q3 + q4 * q4));
}

template <typename T>
void QuaternionT<T>::to_euler(T &roll, T &pitch, T &yaw) const
{
    roll = get_euler_roll();
    pitch = get_euler_pitch();
    yaw = get_euler_yaw();
}

template <typename T>
void QuaternionT<T>::from_vector312(T roll, T pitch, T yaw)
{
    Matrix3<T> m;
    m.from_euler312(roll, pitch, yaw);
    from_rotation_matrix(m);
}

template <typename T>
Vector3<T> QuaternionT<T>::to_vector312() const
{
    Matrix3<T> m;
    rotation_matrix(m);
    return m.to_euler312();
}

template <typename T>
void QuaternionT<T>::from_axis_angle(const Vector3<T> &axis, T theta)
{
    if (std::fabs(theta) < FLT_EPSILON) {
        *this = QuaternionT();
        return;
    }
    const T st2 = std::sin(theta / 2);
    q1 = std::cos(theta / 2);
    q2 = axis.x * st2;
    q3 = axis.y * st2;
    q4 = axis.z * st2;
}

template <typename T>
void QuaternionT<T>::from_axis_angle(const Vector3<T> &v)
{
    const T theta = v.length();
    if (std::fabs(theta) < FLT_EPSILON) {
        *this = QuaternionT();
        return;
    }
    from_axis_angle(v / theta, theta);
}

template <typename T>
void QuaternionT<T>::to_axis_angle(Vector3<T> &v) const
{
    v = Vector3<T>(q2, q3, q4);
    const T l = v.length();
    // Near the identity there is no axis to scale, so v keeps the tiny vector part.
    if (std::fabs(l) < FLT_EPSILON) {
        return;
    }
    v /= l;
    // Wrapping picks the shorter way round: three quarters of a turn about z, with q1 = -0.7071
    // and q4 = 0.7071, gives 2 * 2.356 = 4.712, wrapped to -1.571 about z.
    v *= wrap_PI(2 * std::atan2(l, q1));
}

template <typename T>
void QuaternionT<T>::normalize()
{
    const T len = length();
    if (len < FLT_EPSILON) {
        NV::internalerror().error(NV_InternalError::error_t::flow_of_ctrl, __LINE__);
        return;
    }
    const T s = 1 / len;
    q1 *= s;
    q2 *= s;
    q3 *= s;
    q4 *= s;
}

template <typename T>
QuaternionT<T> QuaternionT<T>::operator*(const QuaternionT &v) const
{
    // The order matters: used on a vector, the right operand turns it first and the left operand
    // second.
    return QuaternionT(q1 * v.q1 - q2 * v.q2 - q3 * v.q3 - q4 * v.q4,
                       q1 * v.q2 + q2 * v.q1 + q3 * v.q4 - q4 * v.q3,
                       q1 * v.q3 - q2 * v.q4 + q3 * v.q1 + q4 * v.q2,
                       q1 * v.q4 + q2 * v.q3 - q3 * v.q2 + q4 * v.q1);
}

template <typename T>
Vector3<T> QuaternionT<T>::operator*(const Vector3<T> &v) const
{
    // Expands q * v * conjugate(q) into two cross products. For a quarter turn about z and v = (1,
    // 0, 0), t is (0, 1.414, 0) and the sum (1, 0, 0) + (0, 1, 0) + (-1, 0, 0) gives (0, 1, 0).
    const Vector3<T> u(q2, q3, q4);
    const Vector3<T> t = (u % v) * 2;
    return v + t * q1 + u % t;
}

template <typename T>
QuaternionT<T> QuaternionT<T>::operator/(const QuaternionT &v) const
{
    // The check covers the left operand, and after raising the error the product is still
    // returned.
    if (is_zero()) {
        NV::internalerror().error(NV_InternalError::error_t::flow_of_ctrl, __LINE__);
    }
    return v.inverse() * *this;
}

template <typename T>
void QuaternionT<T>::rotate(const Vector3<T> &v)
{
    QuaternionT r;
    r.from_axis_angle(v);
    *this *= r;
}

template <typename T>
T QuaternionT<T>::roll_pitch_difference(const QuaternionT &v) const
{
    // third row of each rotation matrix: the earth's down axis in the body frame
    const Vector3<T> down(0, 0, 1);
    Matrix3<T> m1, m2;
    rotation_matrix(m1);
    v.rotation_matrix(m2);
    // d is the chord between two unit vectors, so the angle is 2 * asin(d / 2): for tilts 90
    // degrees apart d = 1.414 and the result is 1.571. The clamp keeps rounding from taking the
    // argument past 1.
    const T d = (m1.mul_transpose(down) - m2.mul_transpose(down)).length();
    return 2 * std::asin(constrain_value_line(d / 2, 0, 1, __LINE__));
}

template struct QuaternionT<float>;
