/*
 * Geometry behind the float 2-D vector: angles, length limiting, rotation and segment tests. The
 * segment functions express a point as start plus a fraction of the segment, so a fraction in 0 to
 * 1 lies on it. Both intersection tests write their output only when they return true.
 */
#include "core/math/vector2.h"

float angle_between(float dot, float length_product)
{
    if (length_product <= 0.0f) {
        return 0.0f;
    }
    // Rounding can push the quotient just past 1 or -1, where acos gives NaN, so both ends are
    // handled before the call.
    const float cosv = dot / length_product;
    if (cosv >= 1.0f) {
        return 0.0f;
    }
    if (cosv <= -1.0f) {
        return NV_PI;
    }
    return std::acos(cosv);
}

template <typename T>
T Vector2<T>::angle(const Vector2 &v) const
{
    return angle_between(*this * v, length() * v.length());
}

template <typename T>
bool Vector2<T>::limit_length(T max_length)
{
    const T len = length();
    // The epsilon test keeps a near-zero length out of the division, even when max_length is 0.
    if (len > max_length && len >= FLT_EPSILON) {
        *this *= max_length / len;
        return true;
    }
    return false;
}

template <typename T>
void Vector2<T>::rotate(T angle_rad)
{
    const T cs = std::cos(angle_rad);
    const T sn = std::sin(angle_rad);
    // Both results are computed before either member changes, since ry still needs the old x.
    const T rx = x * cs - y * sn;
    const T ry = x * sn + y * cs;
    x = rx;
    y = ry;
}

template <typename T>
Vector2<T> Vector2<T>::closest_point(const Vector2 &p, const Vector2 &v, const Vector2 &w)
{
    const T l2 = (v - w).length_squared();
    if (l2 < FLT_EPSILON) {
        return v;
    }
    // Projection of p onto the segment as a fraction from v to w.
    const T t = ((p - v) * (w - v)) / l2;
    if (t <= 0) {
        return v;
    }
    if (t >= 1) {
        return w;
    }
    return v + (w - v) * t;
}

template <typename T>
bool Vector2<T>::segment_intersection(const Vector2 &seg1_start, const Vector2 &seg1_end,
                                      const Vector2 &seg2_start, const Vector2 &seg2_end,
                                      Vector2 &intersection)
{
    const Vector2 r1 = seg1_end - seg1_start;
    const Vector2 r2 = seg2_end - seg2_start;
    const Vector2 ss2_ss1 = seg2_start - seg1_start;
    const T r1xr2 = r1 % r2;
    if (std::fabs(r1xr2) < FLT_EPSILON) {
        // parallel or collinear
        return false;
    }
    // u is the fraction along segment 2, t along segment 1. For (0,0)-(2,0) and (1,-1)-(1,1),
    // r1xr2 is 4 and both are 0.5, giving (1,0).
    const T u = (ss2_ss1 % r1) / r1xr2;
    const T t = (ss2_ss1 % r2) / r1xr2;
    if (t < 0 || t > 1 || u < 0 || u > 1) {
        return false;
    }
    intersection = seg1_start + r1 * t;
    return true;
}

template <typename T>
bool Vector2<T>::circle_segment_intersection(const Vector2 &seg_start, const Vector2 &seg_end,
                                             const Vector2 &circle_center, T radius,
                                             Vector2 &intersection)
{
    const Vector2 dp = seg_end - seg_start;
    const Vector2 cp = seg_start - circle_center;
    const T a = dp * dp;
    if (a < FLT_EPSILON) {
        return false;
    }
    const T b = 2 * (dp * cp);
    const T c = cp * cp - radius * radius;
    if (std::isnan(a) || std::isnan(b) || std::isnan(c)) {
        return false;
    }
    const T delta = b * b - 4 * a * c;
    if (std::isnan(delta) || delta < 0) {
        return false;
    }
    const T root = std::sqrt(delta);
    // t1 is the crossing farther along the segment: a start inside the circle
    // reports where the segment leaves it
    const T t1 = (-b + root) / (2 * a);
    const T t2 = (-b - root) / (2 * a);
    if (t1 >= 0 && t1 <= 1) {
        intersection = seg_start + dp * t1;
        return true;
    }
    // Reached when the segment ends inside the circle: from (-2,0) to (0,0) with radius 1 at the
    // origin, t1 is 1.5 and t2 is 0.5, the entry at (-1,0).
    if (t2 >= 0 && t2 <= 1) {
        intersection = seg_start + dp * t2;
        return true;
    }
    return false;
}

// The header declares this instantiation extern, so the float members are emitted here.
template struct Vector2<float>;
