#include "core/math/vector3.h"

template <typename T>
T Vector3<T>::angle(const Vector3 &v) const
{
    return angle_between(*this * v, length() * v.length());
}

template <typename T>
T Vector3<T>::distance_to_segment(const Vector3 &v, const Vector3 &w) const
{
    const T a = (*this - v).length();
    const T b = (v - w).length();
    const T c = (w - *this).length();
    if (std::fabs(b) < FLT_EPSILON) {
        return 0;
    }
    // Heron's formula gives the area of the triangle; twice it over the base
    // is the height above the line
    const T s = (a + b + c) / 2;
    T area_squared = s * (s - a) * (s - b) * (s - c);
    if (area_squared < 0) {
        area_squared = 0;
    }
    return 2 * safe_sqrt(area_squared) / b;
}

template <typename T>
void Vector3<T>::rotate_xy(T angle_rad)
{
    Vector2<T> xy(x, y);
    xy.rotate(angle_rad);
    x = xy.x;
    y = xy.y;
}

template struct Vector3<float>;
