/*
 * Tests quaternions mostly by turning them into matrices and comparing with the matrix class,
 * because q and -q describe the same rotation and a comparison of components could fail on the
 * sign. Euler angles, rotation vectors and matrices are converted there and back. Products,
 * quotients and inverses must follow the matrix rules. Misuse such as normalising zero is watched
 * through the shared internal error counter, which each test reads before and after.
 */
#include "core/math/quaternion.h"

#include "core/internal_error/internal_error.h"

#include <gtest/gtest.h>

#include "tests/core/math/expect_near.h"

namespace {

// Takes the counter as it stands, with no error kind passed in. Earlier tests may have raised it,
// so only the difference from a saved value means anything.
uint32_t flow_of_ctrl_raises() { return NV::internalerror().count(); }

Matrix3f matrix_of(const Quaternion &q)
{
    Matrix3f m;
    q.rotation_matrix(m);
    return m;
}

TEST(Quaternion, DefaultIsIdentityAndLayoutIsScalarFirst)
{
    const Quaternion q;
    EXPECT_EQ(q.q1, 1.0f);
    EXPECT_TRUE(q.q2 == 0.0f && q.q3 == 0.0f && q.q4 == 0.0f);
    static_assert(sizeof(Quaternion) == 4 * sizeof(float), "Quaternion layout");
}

TEST(Quaternion, EulerFormsAgreeWithMatrixForms)
{
    // Pitch stays inside (-pi/2, pi/2) and the other angles inside (-pi, pi), so the angles come
    // back as they went in.
    const float angles[][3] = {{0.3f, -0.7f, 2.1f}, {-2.5f, 1.2f, -0.4f}, {1.0f, 0.0f, 3.0f}};
    for (const auto &e : angles) {
        Quaternion q;
        q.from_euler(e[0], e[1], e[2]);
        Matrix3f m;
        m.from_euler(e[0], e[1], e[2]);
        expect_near(matrix_of(q), m);
        Vector3f rpy;
        q.to_euler(rpy);
        expect_near(rpy, Vector3f(e[0], e[1], e[2]), 1e-4f);
        EXPECT_NEAR(q.get_euler_yaw(), e[2], 1e-4f);
    }
    // 312 angles round-trip while the roll stays inside (-pi/2, pi/2)
    const float angles312[][3] = {{0.3f, -0.7f, 2.1f}, {-1.2f, 2.5f, -0.4f}, {1.0f, -3.0f, 3.0f}};
    for (const auto &e : angles312) {
        Quaternion q;
        Matrix3f m;
        q.from_vector312(e[0], e[1], e[2]);
        m.from_euler312(e[0], e[1], e[2]);
        expect_near(matrix_of(q), m);
        expect_near(q.to_vector312(), Vector3f(e[0], e[1], e[2]), 1e-4f);
    }
}

TEST(Quaternion, FromRotationMatrixEveryBranch)
{
    // trace positive, then a.x, b.y and c.z largest
    const float angles[][3] = {{0.2f, 0.3f, 0.4f}, {3.0f, 0.1f, 0.1f}, {0.1f, 3.0f, 0.1f}, {0.1f, 0.1f, 3.0f},
                               {NV_PI, 0, 0},      {0, NV_PI, 0},      {0, 0, NV_PI}};
    for (const auto &e : angles) {
        Matrix3f m;
        m.from_euler(e[0], e[1], e[2]);
        Quaternion q;
        q.from_rotation_matrix(m);
        EXPECT_TRUE(q.is_unit_length());
        expect_near(matrix_of(q), m);
    }
}

TEST(Quaternion, ProductsComposeLikeMatrices)
{
    Quaternion p, q;
    p.from_euler(0.3f, -0.2f, 1.0f);
    q.from_euler(-1.1f, 0.5f, 0.2f);
    expect_near(matrix_of(p * q), matrix_of(p) * matrix_of(q));
    const Vector3f v(1.0f, -2.0f, 0.5f);
    expect_near(p * v, matrix_of(p) * v);
    // q / p is the rotation from p to q
    expect_near(matrix_of(p * (q / p)), matrix_of(q));
    // The quotient is p.inverse() * q, with the inverse on the left; q * p.inverse() is in general
    // a different rotation.
    expect_near(matrix_of(q.angular_difference(p)), matrix_of(q / p));
    Quaternion r = p;
    r *= q;
    expect_near(matrix_of(r), matrix_of(p * q));
    expect_near(matrix_of(p * p.inverse()), matrix_of(Quaternion()));
    r = p;
    r.invert();
    // Inverting a unit quaternion negates its vector part.
    EXPECT_EQ(r.q2, -p.q2);
}

TEST(Quaternion, AxisAngle)
{
    Quaternion q;
    q.from_axis_angle(Vector3f(0, 0, 1), NV_PI_2);
    // A quarter turn about z carries the x axis onto the y axis.
    expect_near(q * Vector3f(1, 0, 0), Vector3f(0, 1, 0));
    q.from_axis_angle(Vector3f(0, 0, 1), 1e-8f);
    EXPECT_EQ(q.q1, 1.0f);

    // The length is sqrt(0.09 + 0.16 + 1.44) = 1.3 radians, which is below pi, so the vector
    // returns without being wrapped.
    const Vector3f rotation_vector(0.3f, -0.4f, 1.2f);
    q.from_axis_angle(rotation_vector);
    Vector3f back;
    q.to_axis_angle(back);
    expect_near(back, rotation_vector);
    // A rotation vector this short has no usable direction, so the result is the plain identity
    // instead of a division by almost zero.
    q.from_axis_angle(Vector3f(1e-8f, 0, 0));
    EXPECT_EQ(q.q1, 1.0f);
    EXPECT_EQ(q.q2, 0.0f);

    // an almost-identity quaternion hands back its tiny vector part
    const Quaternion near_identity(1.0f, 1e-8f, 0.0f, 0.0f);
    near_identity.to_axis_angle(back);
    EXPECT_EQ(back, Vector3f(1e-8f, 0, 0));

    // the angle is wrapped to (-pi, pi]
    Quaternion big;
    big.from_axis_angle(Vector3f(0, 0, 1), 1.5f * NV_PI);
    big.to_axis_angle(back);
    // 1.5 pi less a full turn is -0.5 pi about the same axis.
    expect_near(back, Vector3f(0, 0, -0.5f * NV_PI), 1e-5f);

    Quaternion stepped;
    // Both steps share one axis, so their angles simply add: 0.5 + 0.5 = 1.
    stepped.rotate(Vector3f(0, 0, 0.5f));
    stepped.rotate(Vector3f(0, 0, 0.5f));
    EXPECT_NEAR(stepped.get_euler_yaw(), 1.0f, 1e-5f);
}

TEST(Quaternion, NormaliseZeroRaisesAndKeepsIt)
{
    const uint32_t before = flow_of_ctrl_raises();
    Quaternion q;
    q.zero();
    q.normalize();
    EXPECT_TRUE(q.is_zero());
    // One failed call raises exactly one error and leaves the zero in place instead of filling it
    // with NaN.
    EXPECT_EQ(NV::internalerror().count(), before + 1);
    EXPECT_TRUE(NV::internalerror().internal_errors &
                uint32_t(NV_InternalError::error_t::flow_of_ctrl));

    Quaternion r(2.0f, 0.0f, 0.0f, 0.0f);
    r.normalize();
    EXPECT_EQ(r.q1, 1.0f);
    // A good quaternion must not move the counter, so it still stands at the value left by the
    // failure above.
    EXPECT_EQ(NV::internalerror().count(), before + 1);
}

TEST(Quaternion, DivisionByZeroDividendRaisesButStillReturnsTheProduct)
{
    const uint32_t before = flow_of_ctrl_raises();
    Quaternion zero;
    zero.zero();
    // The zero is the dividend, and the divisor is the identity. One error is raised, yet a result
    // is still returned.
    const Quaternion result = zero / Quaternion();
    EXPECT_TRUE(result.is_zero());
    EXPECT_EQ(NV::internalerror().count(), before + 1);
}

TEST(Quaternion, UnitLengthTolerance)
{
    // The squared lengths are about 1.0008 and 1.0020; the limit lies between these two.
    EXPECT_TRUE(Quaternion(1.0004f, 0, 0, 0).is_unit_length());
    EXPECT_FALSE(Quaternion(1.001f, 0, 0, 0).is_unit_length());
    EXPECT_FLOAT_EQ(Quaternion(1, 1, 1, 1).length(), 2.0f);
}

TEST(Quaternion, RollPitchDifferenceIgnoresYaw)
{
    Quaternion a, b;
    a.from_euler(0.1f, 0.2f, 0.0f);
    b.from_euler(0.1f, 0.2f, 2.5f);
    EXPECT_NEAR(a.roll_pitch_difference(b), 0.0f, 1e-3f);
    a.from_euler(0.1f, 0.0f, 0.0f);
    b.from_euler(0.4f, 0.0f, 1.0f);
    // With both pitches 0 only the rolls count, 0.4 - 0.1 = 0.3, although the yaws differ by 1
    // radian.
    EXPECT_NEAR(a.roll_pitch_difference(b), 0.3f, 1e-4f);
    a.from_euler(0.0f, 0.0f, 0.0f);
    b.from_euler(NV_PI, 0.0f, 0.0f);
    EXPECT_NEAR(a.roll_pitch_difference(b), NV_PI, 1e-3f);
}

}  // namespace
