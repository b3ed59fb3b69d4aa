/*
 * Decides whether a point is inside a polygon by counting the edges that cross a horizontal ray
 * running from it towards larger x. Polygon_outside first drops a closing point, then flips its
 * answer at each such crossing.
 */
#include "core/math/polygon.h"

namespace {

// Products of differences: 64 bits for integer points so nothing overflows.
template <typename T>
struct Wide {
    using type = float;
};
// Two longitudes can lie 3.6e9 units apart, beyond int32_t, so even the differences are taken in
// 64 bits.
template <>
struct Wide<int32_t> {
    using type = int64_t;
};

template <typename W>
int sign_of(W x)
{
    return x < 0 ? -1 : 1;
}

}  // namespace

template <typename T>
bool Polygon_complete(const Vector2<T> *V, unsigned n)
{
    return n > 3 && V[n - 1] == V[0];
}

template <typename T>
bool Polygon_outside(const Vector2<T> &P, const Vector2<T> *V, unsigned n)
{
    using W = typename Wide<T>::type;
    if (Polygon_complete(V, n)) {
        n--;
    }
    bool outside = true;
    for (unsigned i = 0, j = n - 1; i < n; j = i++) {
        // edge from V[j] to V[i], only when it crosses the horizontal through P
        if ((P.y < V[i].y) == (P.y < V[j].y)) {
            continue;
        }
        const W dx1 = W(P.x) - W(V[j].x);
        const W dx2 = W(V[i].x) - W(V[j].x);
        const W dy1 = W(P.y) - W(V[j].y);
        const W dy2 = W(V[i].y) - W(V[j].y);
        // the signs decide most edges without a product
        const int m1 = sign_of(dx1) * sign_of(dy2);
        const int m2 = sign_of(dx2) * sign_of(dy1);
        // Asks whether the crossing lies right of P, multiplied through by dy2, so a negative dy2
        // reverses the comparison. In a square from 0 to 10 with P = (4, 5), the edge at x = 10
        // flips the answer and the edge at x = 0 does not.
        if (dy2 < 0) {
            if (m1 > m2 || (m1 == m2 && dx1 * dy2 > dx2 * dy1)) {
                outside = !outside;
            }
        } else {
            if (m1 < m2 || (m1 == m2 && dx1 * dy2 < dx2 * dy1)) {
                outside = !outside;
            }
        }
    }
    return outside;
}

template bool Polygon_complete<float>(const Vector2f *, unsigned);
template bool Polygon_complete<int32_t>(const Vector2l *, unsigned);
template bool Polygon_outside<float>(const Vector2f &, const Vector2f *, unsigned);
template bool Polygon_outside<int32_t>(const Vector2l &, const Vector2l *, unsigned);
