#include "core/math/geodesic_grid.h"

namespace {

struct Vec {
    float x, y, z;
};

constexpr Vec operator+(const Vec &a, const Vec &b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
constexpr Vec half(const Vec &a) { return {a.x / 2, a.y / 2, a.z / 2}; }

// Rows of a 3x3 matrix.
struct Mat {
    Vec r0, r1, r2;
};

// Inverse of the matrix whose columns are a, b and c: applied to v it gives
// the coefficients of v in the basis (a, b, c).
constexpr Mat inverse_of_columns(const Vec &a, const Vec &b, const Vec &c)
{
    const float det = a.x * (b.y * c.z - b.z * c.y) - b.x * (a.y * c.z - a.z * c.y) +
                      c.x * (a.y * b.z - a.z * b.y);
    return {{(b.y * c.z - b.z * c.y) / det, (b.z * c.x - b.x * c.z) / det,
             (b.x * c.y - b.y * c.x) / det},
            {(a.z * c.y - a.y * c.z) / det, (a.x * c.z - a.z * c.x) / det,
             (a.y * c.x - a.x * c.y) / det},
            {(a.y * b.z - a.z * b.y) / det, (a.z * b.x - a.x * b.z) / det,
             (a.x * b.y - a.y * b.x) / det}};
}

constexpr float G = 1.618034f;  // the golden ratio

// Corners A, B, C of faces 0 to 9; face t + 10 is face t negated.
constexpr Vec FACES[10][3] = {
    {{-G, 1, 0}, {-1, 0, -G}, {-G, -1, 0}},
    {{-1, 0, -G}, {-G, -1, 0}, {0, -G, -1}},
    {{-G, -1, 0}, {0, -G, -1}, {0, -G, 1}},
    {{-1, 0, -G}, {0, -G, -1}, {1, 0, -G}},
    {{0, -G, -1}, {0, -G, 1}, {G, -1, 0}},
    {{0, -G, -1}, {1, 0, -G}, {G, -1, 0}},
    {{G, -1, 0}, {1, 0, -G}, {G, 1, 0}},
    {{1, 0, -G}, {G, 1, 0}, {0, G, -1}},
    {{1, 0, -G}, {0, G, -1}, {-1, 0, -G}},
    {{0, G, -1}, {-G, 1, 0}, {-1, 0, -G}},
};

struct Inverses {
    Mat face[10];
    Mat midpoints[10];
};

constexpr Inverses make_inverses()
{
    Inverses inv{};
    for (int t = 0; t < 10; t++) {
        const Vec &a = FACES[t][0];
        const Vec &b = FACES[t][1];
        const Vec &c = FACES[t][2];
        inv.face[t] = inverse_of_columns(a, b, c);
        inv.midpoints[t] = inverse_of_columns(half(a + b), half(b + c), half(a + c));
    }
    return inv;
}

// Built by the compiler: no matrix is inverted at run time.
constexpr Inverses INVERSES = make_inverses();

Vector3f apply(const Mat &m, const Vector3f &v)
{
    return Vector3f(m.r0.x * v.x + m.r0.y * v.y + m.r0.z * v.z,
                    m.r1.x * v.x + m.r1.y * v.y + m.r1.z * v.z,
                    m.r2.x * v.x + m.r2.y * v.y + m.r2.z * v.z);
}

bool on_border(const Vector3f &w)
{
    return std::fabs(w.x) < FLT_EPSILON || std::fabs(w.y) < FLT_EPSILON ||
           std::fabs(w.z) < FLT_EPSILON;
}

// A coefficient within FLT_EPSILON of zero counts as non-negative.
bool all_non_negative(const Vector3f &w)
{
    return w.x > -FLT_EPSILON && w.y > -FLT_EPSILON && w.z > -FLT_EPSILON;
}

int subtriangle(const Vector3f &w, bool inclusive)
{
    if (!inclusive && on_border(w)) {
        return -1;
    }
    if (w.x <= -FLT_EPSILON) {
        return 3;
    }
    if (w.y <= -FLT_EPSILON) {
        return 1;
    }
    if (w.z <= -FLT_EPSILON) {
        return 2;
    }
    return 0;
}

}  // namespace

int NV_GeodesicGrid::section(const Vector3f &v, bool inclusive)
{
    // a face and its opposite share one inverse up to the sign, so ten
    // products cover all twenty faces
    for (int t = 0; t < 10; t++) {
        const Vector3f w = apply(INVERSES.face[t], v);
        int face;
        Vector3f mid;
        if (all_non_negative(w)) {
            face = t;
            mid = apply(INVERSES.midpoints[t], v);
        } else if (all_non_negative(-w)) {
            face = t + 10;
            mid = -apply(INVERSES.midpoints[t], v);
        } else {
            continue;
        }
        if (!inclusive && on_border(w)) {
            return -1;
        }
        const int sub = subtriangle(mid, inclusive);
        return sub < 0 ? -1 : 4 * face + sub;
    }
    return -1;
}
