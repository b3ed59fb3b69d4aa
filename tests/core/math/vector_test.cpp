/*
 * Tests the two- and three-component vectors: comparison, products, angles, length limits and the
 * geometry of segments and circles. Many cases sit on the border between two answers, such as
 * values one float step apart, zero vectors, segments without length and lines that only touch.
 * Geometry functions that deliver a point report success separately, so both the result and the
 * point are checked.
 */
#include "core/math/vector3.h"

#include <gtest/gtest.h>

namespace {

void expect_near(const Vector2f &a, const Vector2f &b, float tol = 1e-5f)
{
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
}

TEST(Vector2, EqualityWithinEpsilonIntegersExact)
{
    // The tolerance is absolute and about 1.19e-7. Near 0.1 floats lie close together and the
    // difference stays about 1e-7, so these count as equal.
    EXPECT_TRUE(Vector2f(0.1f, 2.0f) == Vector2f(0.1f + 1e-7f, 2.0f));
    EXPECT_FALSE(Vector2f(1.0f, 2.0f) == Vector2f(1.0f + 1e-7f, 2.0f));  // one step of 1.19e-7
    // Near 2 the step is about 2.4e-7, so the sum lands two steps away, at about 4.8e-7.
    EXPECT_TRUE(Vector2f(1.0f, 2.0f) != Vector2f(1.0f, 2.0f + 4e-7f));
    EXPECT_TRUE(Vector2l(3, -4) == Vector2l(3, -4));
    EXPECT_FALSE(Vector2l(3, -4) == Vector2l(3, -3));
    EXPECT_TRUE(Vector2f(1e-8f, -1e-8f).is_zero());
}

TEST(Vector2, ProductsAndRotation)
{
    const Vector2f a(3.0f, 4.0f), b(-2.0f, 1.0f);
    EXPECT_EQ(a * b, -2.0f);
    // Between two-component vectors % gives the single number 3 * 1 - 4 * -2 = 11.
    EXPECT_EQ(a % b, 11.0f);
    EXPECT_EQ(a.length(), 5.0f);
    Vector2f r(1.0f, 0.0f);
    r.rotate(NV_PI_2);
    expect_near(r, Vector2f(0.0f, 1.0f));
}

TEST(Vector2, DirectionAngle)
{
    struct Case {
        Vector2f v;
        float angle;
    };
    // Not the range of atan2: below the negative x axis the angle runs on past pi, so (-1, -1)
    // gives 1.25 pi where atan2 would give -0.75 pi. To the right of the y axis, negative angles
    // stay negative.
    const Case cases[] = {
        {{1, 0}, 0.0f},           {{0, 1}, NV_PI_2},        {{-1, 0}, NV_PI},
        {{1, -1}, -NV_PI / 4},    {{0, -1}, -NV_PI_2},      {{-1, -1}, 1.25f * NV_PI},
    };
    for (const Case &c : cases) {
        EXPECT_NEAR(c.v.angle(), c.angle, 1e-6f) << c.v.x << "," << c.v.y;
    }
}

TEST(Vector2, AngleBetweenMatchesVector3)
{
    EXPECT_EQ(Vector2f(1, 0).angle(Vector2f(-1, 0)), NV_PI);
    EXPECT_EQ(Vector2f(2, 0).angle(Vector2f(1, 0)), 0.0f);
    // A zero vector has no direction; the angle is defined as 0 instead of NaN.
    EXPECT_EQ(Vector2f(0, 0).angle(Vector2f(1, 1)), 0.0f);
    EXPECT_NEAR(Vector2f(1, 0).angle(Vector2f(0, 3)), NV_PI_2, 1e-6f);
    EXPECT_EQ(Vector3f(1, 0, 0).angle(Vector3f(-1, 0, 0)), NV_PI);
    EXPECT_EQ(Vector3f(0, 2, 0).angle(Vector3f(0, 5, 0)), 0.0f);
    // The loose tolerance is needed because the cosine is flat near 1: an error of 6e-8 there
    // already means an angle of about 3.5e-4.
    EXPECT_NEAR(Vector3f(1, 2, 3).angle(Vector3f(2, 4, 6)), 0.0f, 1e-3f);
    EXPECT_EQ(Vector3f().angle(Vector3f(1, 0, 0)), 0.0f);
}

TEST(Vector2, LimitLength)
{
    Vector2f v(3.0f, 4.0f);
    // A length equal to the limit is not shortened, and the result says whether the vector was
    // changed.
    EXPECT_FALSE(v.limit_length(5.0f));
    // The length goes from 5 to 2.5, so both components are halved. The next call starts from this
    // shortened vector.
    EXPECT_TRUE(v.limit_length(2.5f));
    expect_near(v, Vector2f(1.5f, 2.0f));
    EXPECT_TRUE(v.limit_length(0.0f));
    EXPECT_TRUE(v.is_zero());
    Vector2f tiny(1e-8f, 0.0f);
    // Too short to differ from zero, so there is nothing to limit even at 0.
    EXPECT_FALSE(tiny.limit_length(0.0f));
}

TEST(Vector2, UnguardedNormaliseOfZeroGivesNan)
{
    Vector2f v;
    // Divides 0 by 0, so callers must rule out a zero length beforehand.
    v.normalize();
    EXPECT_TRUE(v.is_nan());
    EXPECT_TRUE((Vector2f(1, 0) / 0.0f).is_inf());
}

TEST(Vector2, ClosestPoint)
{
    const Vector2f v(0, 0), w(10, 0);
    // The foot of the perpendicular lies within the segment here; the next two points project
    // beyond its ends and are held at the nearer one.
    expect_near(Vector2f::closest_point(Vector2f(4, 3), v, w), Vector2f(4, 0));
    EXPECT_EQ(Vector2f::closest_point(Vector2f(15, 3), v, w), w);
    EXPECT_EQ(Vector2f::closest_point(Vector2f(-5, 3), v, w), v);
    // Start and end coincide, so there is no direction to project on and the start is returned.
    EXPECT_EQ(Vector2f::closest_point(Vector2f(4, 3), v, v), v);
}

TEST(Vector2, SegmentIntersection)
{
    Vector2f out;
    EXPECT_TRUE(Vector2f::segment_intersection({0, 0}, {4, 4}, {0, 4}, {4, 0}, out));
    expect_near(out, Vector2f(2, 2));
    // touching at an end point
    EXPECT_TRUE(Vector2f::segment_intersection({0, 0}, {2, 0}, {2, 0}, {2, 5}, out));
    expect_near(out, Vector2f(2, 0));
    // collinear and overlapping, and parallel
    EXPECT_FALSE(Vector2f::segment_intersection({0, 0}, {4, 0}, {2, 0}, {6, 0}, out));
    EXPECT_FALSE(Vector2f::segment_intersection({0, 0}, {4, 0}, {0, 1}, {4, 1}, out));
    // lines cross beyond the second segment
    EXPECT_FALSE(Vector2f::segment_intersection({0, 0}, {4, 0}, {2, 1}, {2, 3}, out));
}

TEST(Vector2, CircleSegmentIntersection)
{
    const Vector2f centre(0, 0);
    // A recognisable start value shows that a miss leaves the output alone. This segment lies
    // wholly inside the circle and never meets its edge.
    Vector2f out(7, 7);
    EXPECT_FALSE(Vector2f::circle_segment_intersection({-1, 0}, {1, 0}, centre, 5.0f, out));
    EXPECT_EQ(out, Vector2f(7, 7));
    // starting inside: the exit point
    EXPECT_TRUE(Vector2f::circle_segment_intersection({0, 0}, {10, 0}, centre, 5.0f, out));
    expect_near(out, Vector2f(5, 0));
    // crossing the whole circle reports the far crossing
    EXPECT_TRUE(Vector2f::circle_segment_intersection({-10, 0}, {10, 0}, centre, 5.0f, out));
    expect_near(out, Vector2f(5, 0));
    // entering only
    EXPECT_TRUE(Vector2f::circle_segment_intersection({-10, 0}, {0, 0}, centre, 5.0f, out));
    expect_near(out, Vector2f(-5, 0));
    // The line passes at a distance of 6, outside the radius of 5. The case after it is a segment
    // of no length.
    EXPECT_FALSE(Vector2f::circle_segment_intersection({-10, 6}, {10, 6}, centre, 5.0f, out));
    EXPECT_FALSE(Vector2f::circle_segment_intersection({1, 1}, {1, 1}, centre, 5.0f, out));
}

TEST(Vector3, CrossProjectionAndDistances)
{
    const Vector3f a(1, 2, 3), b(4, 5, 6);
    const Vector3f c = a % b;
    // The first component is 2 * 6 - 3 * 5 = -3. The product is perpendicular to a: -3 + 12 - 9 =
    // 0.
    EXPECT_EQ(c, Vector3f(-3, 6, -3));
    EXPECT_EQ(c * a, 0.0f);
    // Only the direction of the second vector matters: 10 / 25 * 5 = 2.
    EXPECT_EQ(Vector3f(2, 3, 0).projected(Vector3f(5, 0, 0)), Vector3f(2, 0, 0));
    EXPECT_EQ(a.distance_squared(b), 27.0f);
    EXPECT_TRUE(Vector3f(0, 1e-8f, -1e-8f).is_zero());
    EXPECT_FALSE(Vector3f(0, 2e-7f, 0).is_zero());
}

TEST(Vector3, DistanceToSegmentIsToTheInfiniteLine)
{
    const Vector3f v(0, 0, 0), w(10, 0, 0);
    // Across the x axis the offset is (3, 4), which gives 5.
    EXPECT_NEAR(Vector3f(5, 3, 4).distance_to_segment(v, w), 5.0f, 1e-4f);
    // beyond the end: distance to the extended line, not to the end point
    EXPECT_NEAR(Vector3f(20, 3, 0).distance_to_segment(v, w), 3.0f, 1e-3f);
    // A segment of no length yields 0, although the point is about 5.8 away, so callers cannot
    // take 0 as proof of contact.
    EXPECT_EQ(Vector3f(5, 3, 0).distance_to_segment(v, v), 0.0f);
    // on the line: rounding may make the area negative; it is held at 0
    EXPECT_NEAR(Vector3f(3, 0, 0).distance_to_segment(v, w), 0.0f, 1e-3f);
}

TEST(Vector3, RotateXyKeepsZ)
{
    Vector3f v(1, 0, 7);
    v.rotate_xy(NV_PI_2);
    EXPECT_NEAR(v.x, 0.0f, 1e-6f);
    EXPECT_NEAR(v.y, 1.0f, 1e-6f);
    EXPECT_EQ(v.z, 7.0f);
}

TEST(Vector, LayoutsArePlainArrays)
{
    // Code may treat these types as bare arrays, so an added member or a virtual function must
    // stop the build.
    static_assert(sizeof(Vector2f) == 2 * sizeof(float), "Vector2f layout");
    static_assert(sizeof(Vector3f) == 3 * sizeof(float), "Vector3f layout");
    static_assert(sizeof(Vector2l) == 2 * sizeof(int32_t), "Vector2l layout");
    const Vector3f v;
    EXPECT_TRUE(v.x == 0.0f && v.y == 0.0f && v.z == 0.0f);
}

}  // namespace
