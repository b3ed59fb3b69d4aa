/*
 * Implements the larger operations of the 3x3 rotation matrix: product, inverse and conversion to
 * and from Euler angles in two orders. Inversion runs from invert through inverse to det, and the
 * to_euler functions read back the elements that their from_euler partners wrote. The angle
 * conversions expect orthonormal rows, a property that repeated calls of rotate slowly wear away.
 */
#include "core/math/matrix3.h"

template <typename T>
Matrix3<T> Matrix3<T>::operator*(const Matrix3 &m) const
{
    // Transposing first turns the columns of m into rows, so an element of the product is a plain
    // dot product.
    const Matrix3 mt = m.transposed();
    return Matrix3(Vector3<T>(a * mt.a, a * mt.b, a * mt.c),
                   Vector3<T>(b * mt.a, b * mt.b, b * mt.c),
                   Vector3<T>(c * mt.a, c * mt.b, c * mt.c));
}

template <typename T>
Matrix3<T> Matrix3<T>::transposed() const
{
    return Matrix3(Vector3<T>(a.x, b.x, c.x), Vector3<T>(a.y, b.y, c.y),
                   Vector3<T>(a.z, b.z, c.z));
}

template <typename T>
T Matrix3<T>::det() const
{
    return a.x * (b.y * c.z - c.y * b.z) + a.y * (b.z * c.x - b.x * c.z) +
           a.z * (b.x * c.y - c.x * b.y);
}

template <typename T>
bool Matrix3<T>::inverse(Matrix3 &inv) const
{
    const T d = det();
    // The limit is absolute: a diagonal of three 0.004s has determinant 6.4e-8 and counts as
    // singular.
    if (std::fabs(d) < FLT_EPSILON) {
        return false;
    }
    const T s = 1 / d;
    // Rows are written while later ones still read a, b and c, so inv must not be this matrix.
    inv.a = Vector3<T>((b.y * c.z - c.y * b.z), (a.z * c.y - a.y * c.z), (a.y * b.z - a.z * b.y)) * s;
    inv.b = Vector3<T>((b.z * c.x - b.x * c.z), (a.x * c.z - a.z * c.x), (b.x * a.z - a.x * b.z)) * s;
    inv.c = Vector3<T>((b.x * c.y - c.x * b.y), (c.x * a.y - a.x * c.y), (a.x * b.y - b.x * a.y)) * s;
    return true;
}

template <typename T>
bool Matrix3<T>::invert()
{
    Matrix3 inv;
    if (!inverse(inv)) {
        return false;
    }
    *this = inv;
    return true;
}

template <typename T>
void Matrix3<T>::from_euler(T roll, T pitch, T yaw)
{
    const T cp = std::cos(pitch), sp = std::sin(pitch);
    const T sr = std::sin(roll), cr = std::cos(roll);
    const T sy = std::sin(yaw), cy = std::cos(yaw);

    a = Vector3<T>(cp * cy, (sr * sp * cy) - (cr * sy), (cr * sp * cy) + (sr * sy));
    b = Vector3<T>(cp * sy, (sr * sp * sy) + (cr * cy), (cr * sp * sy) - (sr * cy));
    c = Vector3<T>(-sp, sr * cp, cr * cp);
}

template <typename T>
void Matrix3<T>::to_euler(T *roll, T *pitch, T *yaw) const
{
    // c.x is minus the sine of pitch. Roll and yaw share a factor cos(pitch) that cancels inside
    // atan2, so near +-90 degrees of pitch they can't be told apart.
    if (pitch != nullptr) {
        *pitch = -safe_asin(c.x);
    }
    if (roll != nullptr) {
        *roll = std::atan2(c.y, c.z);
    }
    if (yaw != nullptr) {
        *yaw = std::atan2(b.x, a.x);
    }
}

template <typename T>
void Matrix3<T>::from_euler312(T roll, T pitch, T yaw)
{
    const T cp = std::cos(pitch), sp = std::sin(pitch);
    const T sr = std::sin(roll), cr = std::cos(roll);
    const T sy = std::sin(yaw), cy = std::cos(yaw);

    a = Vector3<T>(cp * cy - sp * sr * sy, -cr * sy, cp * sr * sy + sp * cy);
    b = Vector3<T>(sp * sr * cy + cp * sy, cr * cy, sp * sy - cp * sr * cy);
    c = Vector3<T>(-sp * cr, sr, cp * cr);
}

template <typename T>
Vector3<T> Matrix3<T>::to_euler312() const
{
    // plain asin: a 312 roll of exactly +-90 degrees is not clamped
    return Vector3<T>(std::asin(c.y), std::atan2(-c.x, c.z), std::atan2(-a.y, b.y));
}

template <typename T>
void Matrix3<T>::rotate(const Vector3<T> &g)
{
    // A row gains its cross product with g: from the identity, g = (0, 0, 0.01) makes a = (1,
    // -0.01, 0), slightly longer than 1.
    a += a % g;
    b += b % g;
    c += c % g;
}

template struct Matrix3<float>;
