/*
 * Checks the 3 x 3 float matrix against values worked out by hand and against products of plain
 * single-axis rotations. The small helpers write those reference rotations out row by row, so an
 * Euler conversion is never judged by its own code. One constant matrix serves the algebra tests,
 * and tests that change a matrix work on a copy of it. Inverses and Euler angles are tested in
 * both directions, and also where no inverse or no unique set of angles exists.
 */
#include "core/math/matrix3.h"

#include <gtest/gtest.h>

#include "tests/core/math/expect_near.h"

namespace {

Matrix3f identity()
{
    return Matrix3f(Vector3f(1, 0, 0), Vector3f(0, 1, 0), Vector3f(0, 0, 1));
}

// right-handed rotations about one axis
Matrix3f rot_x(float a)
{
    return Matrix3f(Vector3f(1, 0, 0), Vector3f(0, cosf(a), -sinf(a)),
                    Vector3f(0, sinf(a), cosf(a)));
}
Matrix3f rot_y(float a)
{
    return Matrix3f(Vector3f(cosf(a), 0, sinf(a)), Vector3f(0, 1, 0),
                    Vector3f(-sinf(a), 0, cosf(a)));
}
Matrix3f rot_z(float a)
{
    return Matrix3f(Vector3f(cosf(a), -sinf(a), 0), Vector3f(sinf(a), cosf(a), 0),
                    Vector3f(0, 0, 1));
}

// Neither symmetric nor a rotation, so swapped rows and columns, or a transpose passed off as an
// inverse, would show. Its determinant is 2 * (12 - 2) + 1 * (0.9 + 1) + 0.5 * (0.6 + 4) = 24.2.
const Matrix3f sample(Vector3f(2, -1, 0.5f), Vector3f(0.3f, 4, 1), Vector3f(-1, 2, 3));

TEST(Matrix3, DefaultIsZeroAndLayoutIsRowMajor)
{
    const Matrix3f m;
    EXPECT_TRUE(m.a.is_zero() && m.b.is_zero() && m.c.is_zero());
    static_assert(sizeof(Matrix3f) == 9 * sizeof(float), "Matrix3f layout");
    // Three floats on from a.x lies b.x, which is 0.3; column order would put a.y, -1, there.
    EXPECT_EQ((&sample.a.x)[3], 0.3f);
}

TEST(Matrix3, ProductsAndTranspose)
{
    const Vector3f v(1, 2, 3);
    // The second row, for example, gives 0.3 * 1 + 4 * 2 + 1 * 3 = 11.3.
    EXPECT_EQ(sample * v, Vector3f(1.5f, 11.3f, 12.0f));
    EXPECT_EQ(sample.mul_transpose(v), sample.transposed() * v);
    const Vector2f xy = sample.mulXY(v);
    EXPECT_FLOAT_EQ(xy.x, 1.5f);
    EXPECT_FLOAT_EQ(xy.y, 11.3f);
    // (M * N) v == M (N v)
    const Matrix3f n = rot_z(0.4f);
    const Vector3f lhs = (sample * n) * v;
    const Vector3f rhs = sample * (n * v);
    EXPECT_NEAR(lhs.x, rhs.x, 1e-5f);
    EXPECT_NEAR(lhs.y, rhs.y, 1e-5f);
    EXPECT_NEAR(lhs.z, rhs.z, 1e-5f);
    Matrix3f t = sample;
    t.transpose();
    expect_near(t, sample.transposed(), 0.0f);
    // Compares with the source matrix itself, since the check above would also pass if both
    // transposes did nothing.
    EXPECT_EQ(t.a.y, sample.b.x);
}

TEST(Matrix3, InverseAndSingular)
{
    EXPECT_FLOAT_EQ(sample.det(), 24.2f);
    Matrix3f inv;
    ASSERT_TRUE(sample.inverse(inv));
    expect_near(sample * inv, identity());
    expect_near(inv * sample, identity());

    // determinant 1e-8: reported singular, output untouched
    const Matrix3f tiny(Vector3f(1e-4f, 0, 0), Vector3f(0, 1e-4f, 0), Vector3f(0, 0, 1));
    // Preloaded with known values so that a write by the failed inverse would be noticed.
    Matrix3f out = sample;
    EXPECT_FALSE(tiny.inverse(out));
    expect_near(out, sample, 0.0f);

    Matrix3f m = sample;
    ASSERT_TRUE(m.invert());
    expect_near(m, inv, 0.0f);
    // The second row is twice the first, so the determinant is 0.
    Matrix3f singular(Vector3f(1, 2, 3), Vector3f(2, 4, 6), Vector3f(0, 1, 1));
    const Matrix3f before = singular;
    EXPECT_FALSE(singular.invert());
    expect_near(singular, before, 0.0f);
}

TEST(Matrix3, Euler321IsRzRyRx)
{
    const float roll = 0.3f, pitch = -0.7f, yaw = 2.1f;
    Matrix3f m;
    m.from_euler(roll, pitch, yaw);
    expect_near(m, rot_z(yaw) * rot_y(pitch) * rot_x(roll));
}

TEST(Matrix3, Euler321RoundTrip)
{
    // Pitch stops at 1.5, short of pi/2, and the other two at 3, short of pi; beyond those limits
    // another set of angles describes the same rotation and the comparison would fail.
    for (float roll = -3.0f; roll <= 3.0f; roll += 0.75f) {
        for (float pitch = -1.5f; pitch <= 1.5f; pitch += 0.5f) {
            for (float yaw = -3.0f; yaw <= 3.0f; yaw += 1.0f) {
                Matrix3f m;
                m.from_euler(roll, pitch, yaw);
                float r, p, y;
                m.to_euler(&r, &p, &y);
                EXPECT_NEAR(r, roll, 1e-4f);
                EXPECT_NEAR(p, pitch, 1e-4f);
                EXPECT_NEAR(y, yaw, 1e-4f);
            }
        }
    }
}

TEST(Matrix3, Euler321GimbalLockAndNullOutputs)
{
    // rounding may push c.x past -1; the pitch is clamped, never NaN
    Matrix3f m;
    // In this order c.x is -sin(pitch), so -1 means a pitch of +pi/2.
    m.c = Vector3f(-1.0000001f, 0, 0);
    m.a = Vector3f(0, 0, 1);
    m.b = Vector3f(0, 1, 0);
    float pitch = 0;
    m.to_euler(nullptr, &pitch, nullptr);
    EXPECT_EQ(pitch, NV_PI_2);
    // the angles found still describe the same rotation
    Matrix3f lock;
    lock.from_euler(0.4f, NV_PI_2, 0.0f);
    float r, p, y;
    lock.to_euler(&r, &p, &y);
    Matrix3f again;
    again.from_euler(r, p, y);
    expect_near(again, lock, 1e-4f);
}

TEST(Matrix3, Euler312MatchesItsOrderAndRoundTrips)
{
    const float roll = 0.3f, pitch = -0.7f, yaw = 2.1f;
    Matrix3f m;
    m.from_euler312(roll, pitch, yaw);
    // yaw first, then roll, then pitch
    expect_near(m, rot_z(yaw) * rot_x(roll) * rot_y(pitch));
    // Here roll is the middle rotation, so it is roll that must stay within pi/2 while pitch may
    // run to 3.
    for (float r = -1.5f; r <= 1.5f; r += 0.5f) {
        for (float p = -3.0f; p <= 3.0f; p += 1.0f) {
            m.from_euler312(r, p, -1.2f);
            const Vector3f e = m.to_euler312();
            EXPECT_NEAR(e.x, r, 1e-4f);
            EXPECT_NEAR(e.y, p, 1e-4f);
            EXPECT_NEAR(e.z, -1.2f, 1e-4f);
        }
    }
}

TEST(Matrix3, SmallRotationStepAddsCrossProductMatrix)
{
    const Vector3f g(0.01f, -0.02f, 0.03f);
    // Multiplying this matrix by a vector gives the cross product of g with it. The expected
    // result is m + m * skew, a first-order step, so nothing restores orthogonality.
    const Matrix3f skew(Vector3f(0, -g.z, g.y), Vector3f(g.z, 0, -g.x), Vector3f(-g.y, g.x, 0));
    Matrix3f m = sample;
    m.rotate(g);
    const Matrix3f step = sample * skew;
    expect_near(m, Matrix3f(sample.a + step.a, sample.b + step.b, sample.c + step.c));
}

TEST(Matrix3, NanAndZero)
{
    Matrix3f m = sample;
    EXPECT_FALSE(m.is_nan());
    m.b.y = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(m.is_nan());
    m.zero();
    expect_near(m, Matrix3f(), 0.0f);
}

}  // namespace
