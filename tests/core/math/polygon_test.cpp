/*
 * Exercises two polygon queries, whether a point list is closed and whether a point lies outside,
 * for float and for integer coordinates. The outside test must give the same answer with or
 * without the repeated closing point, and treats an empty polygon as having no inside.
 */
#include "core/math/polygon.h"

#include <gtest/gtest.h>

namespace {

const Vector2f square_closed[] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}};

TEST(Polygon, Complete)
{
    EXPECT_TRUE(Polygon_complete(square_closed, 5));
    // Four points end at (0, 10), which differs from the first point.
    EXPECT_FALSE(Polygon_complete(square_closed, 4));
    const Vector2f triangle_closed[] = {{0, 0}, {1, 0}, {0, 0}};
    // First and last point match, but three entries leave only two distinct corners, so closing
    // alone is not enough.
    EXPECT_FALSE(Polygon_complete(triangle_closed, 3));
    const Vector2l int_closed[] = {{0, 0}, {5, 0}, {5, 5}, {0, 0}};
    EXPECT_TRUE(Polygon_complete(int_closed, 4));
}

TEST(Polygon, OutsideFloatSquareClosedOrOpen)
{
    for (unsigned n : {5u, 4u}) {
        EXPECT_FALSE(Polygon_outside(Vector2f(5, 5), square_closed, n)) << n;
        EXPECT_TRUE(Polygon_outside(Vector2f(11, 5), square_closed, n));
        EXPECT_TRUE(Polygon_outside(Vector2f(-1, 5), square_closed, n));
        EXPECT_TRUE(Polygon_outside(Vector2f(5, 11), square_closed, n));
        EXPECT_TRUE(Polygon_outside(Vector2f(5, -1), square_closed, n));
    }
    EXPECT_TRUE(Polygon_outside(Vector2f(5, 5), square_closed, 0));
}

TEST(Polygon, ConcaveShape)
{
    // a U shape: the notch between the arms is outside
    const Vector2f u[] = {{0, 0}, {30, 0}, {30, 30}, {20, 30}, {20, 10}, {10, 10}, {10, 30}, {0, 30}};
    EXPECT_FALSE(Polygon_outside(Vector2f(5, 20), u, 8));
    EXPECT_FALSE(Polygon_outside(Vector2f(25, 20), u, 8));
    EXPECT_FALSE(Polygon_outside(Vector2f(15, 5), u, 8));
    EXPECT_TRUE(Polygon_outside(Vector2f(15, 20), u, 8));
}

TEST(Polygon, IntegerDegreesDoNotOverflow)
{
    // a fence spanning most of the coordinate range, in 1e-7 degrees
    const Vector2l big[] = {{-1800000000, -900000000}, {1800000000, -900000000},
                            {1800000000, 900000000},   {-1800000000, 900000000}};
    // The fence is 3.6e9 units wide, more than a 32-bit difference can hold. The points tested lie
    // one unit inside or outside an edge.
    EXPECT_FALSE(Polygon_outside(Vector2l(1799999999, 899999999), big, 4));
    EXPECT_FALSE(Polygon_outside(Vector2l(-1799999999, 0), big, 4));
    EXPECT_TRUE(Polygon_outside(Vector2l(0, 900000001), big, 4));
    const Vector2l diamond[] = {{0, -2000000000}, {2000000000, 0}, {0, 2000000000}, {-2000000000, 0}};
    // On the upper right edge x + y is 2000000000; these points sum to 1999999998 and 2000000002.
    // As floats both would round to 1000000000 per axis and could not be told apart.
    EXPECT_FALSE(Polygon_outside(Vector2l(999999999, 999999999), diamond, 4));
    EXPECT_TRUE(Polygon_outside(Vector2l(1000000001, 1000000001), diamond, 4));
}

}  // namespace
