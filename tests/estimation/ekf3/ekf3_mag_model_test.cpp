// The magnetometer, Euler-yaw and declination models against the same models written out
// in double precision: their Jacobians against central differences (the yaw's at the
// order switch, at the switch between its two ratio forms and next to its singularity),
// and the sparse scalar update against the dense K H P.
#include <gtest/gtest.h>

#include <math.h>

#include <random>

#include "estimation/ekf3/ekf3_mag_model.h"

namespace {

using namespace ekf3_mag_model;

constexpr double PI = 3.14159265358979323846;

// m = R(q)^T e + b, the quadratic form, in double.
void mag_model(const double q[4], const double e[3], const double b[3], double m[3])
{
    const double q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3];
    const double R[3][3] = {
        {q0 * q0 + q1 * q1 - q2 * q2 - q3 * q3, 2 * (q1 * q2 - q0 * q3), 2 * (q1 * q3 + q0 * q2)},
        {2 * (q1 * q2 + q0 * q3), q0 * q0 - q1 * q1 + q2 * q2 - q3 * q3, 2 * (q2 * q3 - q0 * q1)},
        {2 * (q1 * q3 - q0 * q2), 2 * (q2 * q3 + q0 * q1), q0 * q0 - q1 * q1 - q2 * q2 + q3 * q3},
    };
    // Column k of R gives the transpose. The offset b is added after the rotation, so it belongs
    // to the body axes and does not turn with the attitude.
    for (int k = 0; k < 3; k++) {
        m[k] = R[0][k] * e[0] + R[1][k] * e[1] + R[2][k] * e[2] + b[k];
    }
}

// The 3-2-1 yaw comes from the first column of R, as R[1][0] over R[0][0]; the other order uses
// the second, as -R[0][1] over R[1][1]. Scaling the quaternion scales both arguments alike, so the
// angle does not depend on its length. Any order other than ORDER_321 is treated as 3-1-2 here.
double yaw_model(const double q[4], int order)
{
    const double q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3];
    if (order == ORDER_321) {
        return atan2(2 * (q0 * q3 + q1 * q2), q0 * q0 + q1 * q1 - q2 * q2 - q3 * q3);
    }
    return atan2(2 * (q0 * q3 - q1 * q2), q0 * q0 - q1 * q1 + q2 * q2 - q3 * q3);
}

// The quaternion of Euler angles in an order (321: yaw, pitch, roll; 312: yaw, roll,
// pitch), as products of axis rotations.
void euler_quat(double roll, double pitch, double yaw, int order, double q[4])
{
    // The Hamilton product. It writes out while still reading a and b, so out must not be either
    // input; that is why the intermediate product goes to t.
    auto mul = [](const double a[4], const double b[4], double out[4]) {
        out[0] = a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3];
        out[1] = a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2];
        out[2] = a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1];
        out[3] = a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0];
    };
    const double z[4] = {cos(yaw / 2), 0, 0, sin(yaw / 2)};
    const double y[4] = {cos(pitch / 2), 0, sin(pitch / 2), 0};
    const double x[4] = {cos(roll / 2), sin(roll / 2), 0, 0};
    double t[4];
    // The leftmost factor is the first rotation of the order. Yaw is first in both, and only pitch
    // and roll change places.
    if (order == ORDER_321) {
        mul(z, y, t);
        mul(t, x, q);
    } else {
        mul(z, x, t);
        mul(t, y, q);
    }
}

void to_float(const double *in, float *out, int n)
{
    for (int i = 0; i < n; i++) {
        out[i] = float(in[i]);
    }
}

// The derivative of a scalar function of x[i] by central differences; an angle's
// difference is taken across the +-pi wrap.
template <typename F>
double central(const double *x, int n, int i, F f, bool angle = false)
{
    const double h = 1e-6;
    // Room for ten variables, the magnetometer test's full set, so n must not exceed 10.
    double up[10], down[10];
    for (int k = 0; k < n; k++) {
        up[k] = down[k] = x[k];
    }
    up[i] += h;
    down[i] -= h;
    double d = f(up) - f(down);
    if (angle) {
        // Near 180 degrees one side can read just under pi and the other just above -pi, a
        // difference of about 2 pi. The remainder brings it back to the small true difference
        // before the division by 2h.
        d = remainder(d, 2 * PI);
    }
    return d / (2 * h);
}

TEST(Ekf3MagModel, TheMagnetometerJacobianIsTheModelsDerivativeForAnyQuaternion)
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int trial = 0; trial < 200; trial++) {
        // Not normalised: the quadratic form's derivative holds off the unit sphere too.
        double x[10];  // q, e, b
        for (int i = 0; i < 4; i++) {
            x[i] = u(rng);
        }
        for (int i = 4; i < 7; i++) {
            // The field and the offset are drawn at smaller scales than the quaternion, up to 0.5
            // and 0.1 per component.
            x[i] = 0.5 * u(rng);
        }
        for (int i = 7; i < 10; i++) {
            x[i] = 0.1 * u(rng);
        }
        float q[4], e[3], b[3];
        to_float(x, q, 4);
        to_float(x + 4, e, 3);
        to_float(x + 7, b, 3);
        float pred[3];
        mag_predict(q, e, b, pred);
        double m[3];
        mag_model(x, x + 4, x + 7, m);
        for (int axis = 0; axis < 3; axis++) {
            EXPECT_NEAR(pred[axis], m[axis], 1e-5) << "trial " << trial << " axis " << axis;
            SparseH h;
            mag_jacobian(q, e, uint8_t(axis), h);
            // Four quaternion entries, three for the earth field and one for the offset of the
            // measured axis.
            ASSERT_EQ(h.n, 8);
            // The dense row starts at zero, so states the sparse form leaves out are compared as
            // zero too.
            double H[24] = {};
            for (int k = 0; k < h.n; k++) {
                H[h.index[k]] = h.value[k];
            }
            // The model gives all three axes at once, and the derivative is taken of the one under
            // test.
            const auto f = [&](const double *v) {
                double out[3];
                mag_model(v, v + 4, v + 7, out);
                return out[axis];
            };
            for (int i = 0; i < 10; i++) {
                // States 0-3, 16-18 and 19 + axis; the other body axes have no entry.
                const int state = i < 4 ? i : (i < 7 ? 16 + (i - 4) : 19 + (i - 7));
                EXPECT_NEAR(H[state], central(x, 10, i, f), 1e-5) << "trial " << trial << " axis " << axis
                                                                  << " state " << state;
            }
        }
    }
}

TEST(Ekf3MagModel, TheEulerYawJacobianOfBothOrdersIsTheModelsDerivative)
{
    // The angles are applied in the order named by the case, so the same roll, pitch and yaw
    // describe different attitudes in the two orders.
    struct Case {
        const char *name;
        double roll, pitch, yaw;  // degrees, in the order of the case
        int order;
    } cases[] = {
        {"level", 0, 0, 30, ORDER_321},
        {"level", 0, 0, 30, ORDER_312},
        // b^2 = a^2: the switch between the two ratio forms.
        {"yaw 45", 10, -5, 45, ORDER_321},
        {"yaw 135", -10, 5, 135, ORDER_312},
        {"yaw -90", 20, 10, -90, ORDER_321},
        {"yaw 180", 20, 10, 180, ORDER_312},
        // Roll equals pitch: where the lane moves from one order to the other.
        {"order switch", 40, 40, 60, ORDER_321},
        {"order switch", 40, 40, 60, ORDER_312},
        {"order switch, steep", 70, 70, -120, ORDER_321},
        {"order switch, steep", 70, 70, -120, ORDER_312},
        // One degree from each order's singularity.
        {"pitch 89", 15, 89, 100, ORDER_321},
        {"roll 89", 89, 15, 100, ORDER_312},
    };
    for (const Case &c : cases) {
        double q[4];
        euler_quat(c.roll * PI / 180, c.pitch * PI / 180, c.yaw * PI / 180, c.order, q);
        float qf[4];
        to_float(q, qf, 4);
        // The comparison has no wrap, so the side of +-pi matters: the 180 degree case is expected
        // at 180 - 360 = -180 degrees, the same heading.
        EXPECT_NEAR(euler_yaw(qf, uint8_t(c.order)), c.yaw * PI / 180 - (c.yaw == 180 ? 2 * PI : 0), 1e-5) << c.name;
        SparseH h;
        ASSERT_TRUE(euler_yaw_jacobian(qf, uint8_t(c.order), h)) << c.name;
        ASSERT_EQ(h.n, 4);
        // Near a singularity the entries grow with the inverse of the cosine of the tilt, about 57
        // at 89 degrees, and float rounding grows with them. The tolerance therefore follows the
        // largest entry, but does not drop below 2e-5.
        double largest = 0;
        for (int i = 0; i < 4; i++) {
            largest = fmax(largest, fabs(double(h.value[i])));
        }
        for (int i = 0; i < 4; i++) {
            // The wrap is needed for the yaw 180 case, where the two perturbed angles can fall on
            // opposite sides of pi.
            const double expected = central(q, 4, i, [&](const double *v) { return yaw_model(v, c.order); }, true);
            EXPECT_EQ(h.index[i], i);
            EXPECT_NEAR(h.value[i], expected, 2e-5 * fmax(1.0, largest)) << c.name << " order " << c.order << " q" << i;
        }
    }
}

TEST(Ekf3MagModel, TheEulerYawHasNoJacobianAtItsOrdersSingularityOrInAnUnknownOrder)
{
    // At pitch 90 in 3-2-1 both arguments of the yaw's arctangent vanish. The 3-1-2 form reads the
    // second column of R, whose upper two elements still have length 1 there, so the same attitude
    // has a yaw in that order.
    struct Case {
        const char *name;
        double roll, pitch;
        int model_order;  // the order the attitude is built in
        int order;        // the order asked for
        bool defined;
    } cases[] = {
        {"pitch 90 in 3-2-1", 30, 90, ORDER_321, ORDER_321, false},
        {"the same attitude in 3-1-2", 30, 90, ORDER_321, ORDER_312, true},
        {"roll 90 in 3-1-2", 90, 30, ORDER_312, ORDER_312, false},
        {"the same attitude in 3-2-1", 90, 30, ORDER_312, ORDER_321, true},
        {"an unknown order", 0, 0, ORDER_321, 2, false},
    };
    for (const Case &c : cases) {
        double q[4];
        // The yaw of 0.7 is already in radians, unlike roll and pitch, which are converted from
        // degrees.
        euler_quat(c.roll * PI / 180, c.pitch * PI / 180, 0.7, c.model_order, q);
        float qf[4];
        to_float(q, qf, 4);
        SparseH h;
        // The return value alone is checked; h is not read, as it need not hold anything useful
        // after a false.
        EXPECT_EQ(euler_yaw_jacobian(qf, uint8_t(c.order), h), c.defined) << c.name;
    }
}

TEST(Ekf3MagModel, TheDeclinationJacobianIsTheDerivativeOfTheFieldsDirection)
{
    // For (n, e) the derivatives are -e / (n^2 + e^2) and n / (n^2 + e^2). The first pair gives
    // 0.0425 below the line, so about -1.18 and 4.71. The last, a weak field, gives 0 and 100,
    // which is why the tolerance has a relative part.
    const double fields[][2] = {{0.2, 0.05}, {0.2, -0.08}, {0.05, 0.3}, {0.01, 0.0}};
    for (const auto &f : fields) {
        SparseH h;
        declination_jacobian(float(f[0]), float(f[1]), h);
        ASSERT_EQ(h.n, 2);
        EXPECT_EQ(h.index[0], 16);
        EXPECT_EQ(h.index[1], 17);
        // Each first component is positive, so the angle stays within 90 degrees of zero and
        // central needs no wrap.
        const auto d = [](const double *v) { return atan2(v[1], v[0]); };
        EXPECT_NEAR(h.value[0], central(f, 2, 0, d), 1e-4 * fabs(double(h.value[0])) + 1e-4) << f[0] << "," << f[1];
        EXPECT_NEAR(h.value[1], central(f, 2, 1, d), 1e-4 * fabs(double(h.value[1])) + 1e-4) << f[0] << "," << f[1];
    }
}

TEST(Ekf3MagModel, TheSparseUpdateIsTheDenseOneOverTheActiveStates)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    // A symmetric positive definite P = A A^T.
    double A[24][24];
    for (auto &row : A) {
        for (double &a : row) {
            a = 0.1 * u(rng);
        }
    }
    Matrix24 P;
    for (int i = 0; i < 24; i++) {
        for (int j = 0; j < 24; j++) {
            double s = 0;
            for (int k = 0; k < 24; k++) {
                // Element (i, j) is the product of rows i and j of A, which makes P symmetric. The
                // update depends on that symmetry.
                s += A[i][k] * A[j][k];
            }
            P[i][j] = float(s);
        }
    }
    const float q[4] = {0.8f, 0.2f, -0.3f, 0.47f};
    const float e[3] = {0.21f, 0.04f, 0.45f};
    SparseH h;
    // The middle axis has entries at states 0-3, 16-18 and 20, all within the limit of 21, so
    // limiting the states cuts off no part of H.
    mag_jacobian(q, e, 1, h);
    const uint8_t limit = 21;
    double H[24] = {};
    for (int k = 0; k < h.n; k++) {
        H[h.index[k]] = h.value[k];
    }
    double hph = 0;
    for (int i = 0; i < 24; i++) {
        for (int j = 0; j < 24; j++) {
            // The full double sum, zeros included, is the reference for the sparse hpht.
            hph += H[i] * double(P[i][j]) * H[j];
        }
    }
    EXPECT_NEAR(hpht(P, h), hph, 1e-4 * hph);
    float PHt[24];
    pht(P, h, limit, PHt);
    // The variance the gain is divided by: the predicted part plus 0.01 for the measurement. It is
    // taken from the dense reference, so an error in hpht does not spread into K.
    const double var = hph + 0.01;
    float K[24];
    for (int i = 0; i < 24; i++) {
        K[i] = float(double(PHt[i]) / var);
    }
    Matrix24 KHP;
    // khp receives PHt in place of H. As P is symmetric, H P is the transpose of P H^T, so K times
    // that row is the whole product.
    EXPECT_TRUE(khp(P, K, PHt, limit, KHP));
    // The limit is the last active index, inclusive. Elements of KHP beyond it are not compared.
    for (int i = 0; i <= limit; i++) {
        for (int j = 0; j <= limit; j++) {
            // Column j of the row H P, formed from H directly and not from PHt, so the reference
            // does not lean on the symmetry that khp uses.
            double hp = 0;
            for (int k = 0; k < 24; k++) {
                hp += H[k] * double(P[k][j]);
            }
            ASSERT_NEAR(KHP[i][j], double(K[i]) * hp, 1e-5) << i << "," << j;
        }
    }
    // P was filled over all 24 states, so the zeros at 22 and 23 come from pht observing the
    // limit, not from an empty covariance.
    for (int i = limit + 1; i < 24; i++) {
        EXPECT_EQ(PHt[i], 0.0f) << "beyond the limit";
    }
}

}  // namespace
