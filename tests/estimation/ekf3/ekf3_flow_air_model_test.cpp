// The optical-flow, terrain, airspeed and sideslip models against the same models written
// out in double precision from a rotation matrix: the predictions, and every Jacobian entry
// against central differences at random attitudes, velocities and winds (quaternions a
// little off unit length, as the filter's are between normalisations), with the entries
// the Jacobian leaves out shown to be zero.
#include <gtest/gtest.h>

#include <math.h>

#include <functional>
#include <random>

#include "estimation/ekf3/ekf3_flow_air_model.h"

namespace {

using namespace ekf3_flow_air_model;

// The states the models read: quaternion 0-3, velocity 4-6, wind 22-23, and the terrain's
// and the vehicle's down positions after them.
constexpr int N = 24;
// These two indices lie past the N states that expect_jacobian walks through, so the terrain
// derivative needs its own check in the terrain test.
constexpr int TERRAIN = 24;
constexpr int POS_D = 25;

// Entries 7 to 21 are read by none of the reference models and stay zero. Differencing them gives
// zero, so a Jacobian entry placed there by mistake would fail the comparison.
struct State {
    double x[26] = {};
};

// T(q) u in double from the quadratic rotation form.
void body(const double *q, const double u[3], double b[3])
{
    const double q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3];
    const double R[3][3] = {
        {q0 * q0 + q1 * q1 - q2 * q2 - q3 * q3, 2 * (q1 * q2 - q0 * q3), 2 * (q1 * q3 + q0 * q2)},
        {2 * (q1 * q2 + q0 * q3), q0 * q0 - q1 * q1 + q2 * q2 - q3 * q3, 2 * (q2 * q3 - q0 * q1)},
        {2 * (q1 * q3 - q0 * q2), 2 * (q2 * q3 + q0 * q1), q0 * q0 - q1 * q1 - q2 * q2 + q3 * q3},
    };
    // Summing over the row index applies the transpose, which turns an earth vector into body
    // axes. R is not normalised: a quaternion of length k scales the result by k squared, and the
    // reference keeps that scale.
    for (int k = 0; k < 3; k++) {
        b[k] = R[0][k] * u[0] + R[1][k] * u[1] + R[2][k] * u[2];
    }
}

// Axis 0 is the velocity along body y over the range, axis 1 the negated velocity along body x
// over it. Level flight at 9 m/s forward with a range of 4.5 m gives 0 and -2.
double flow_ref(const double *x, int axis, double range)
{
    double b[3];
    body(x, x + 4, b);
    return axis == 0 ? b[1] / range : -b[0] / range;
}

// The range is the height above the terrain divided by the down-down element of R, so it grows
// with tilt: a height of 4.5 m with R33 = 0.9 gives 5 m. R33 must not be zero, which the limited
// roll and pitch of random_states ensure.
double terrain_ref(const double *x, int axis)
{
    const double R33 = x[0] * x[0] - x[1] * x[1] - x[2] * x[2] + x[3] * x[3];
    return flow_ref(x, axis, (x[TERRAIN] - x[POS_D]) / R33);
}

// Wind has north and east parts only, so the vertical component is the plain velocity.
double air(const double *x, int i)
{
    return x[4 + i] - (i < 2 ? x[22 + i] : 0.0);
}

double tas_ref(const double *x)
{
    return sqrt(air(x, 0) * air(x, 0) + air(x, 1) * air(x, 1) + air(x, 2) * air(x, 2));
}

// The result is the ratio itself, not its arctangent. The squared quaternion length cancels in it,
// and it needs a forward component well away from zero, which the caller gets through forward_min.
double beta_ref(const double *x)
{
    const double a[3] = {air(x, 0), air(x, 1), air(x, 2)};
    double b[3];
    body(x, a, b);
    return b[1] / b[0];
}

// Works on copies of the state, so s is untouched. The step of 1e-6 is workable only because f
// computes in double; in float it would vanish in rounding.
double central(const State &s, int i, const std::function<double(const double *)> &f)
{
    const double h = 1e-6;
    State up = s, down = s;
    up.x[i] += h;
    down.x[i] -= h;
    return (f(up.x) - f(down.x)) / (2 * h);
}

// The models under test take floats while the references read the doubles in s, so this rounding
// is part of the error the tolerances must cover.
void floats(const State &s, float q[4], float vel[3], float wind[2])
{
    for (int i = 0; i < 4; i++) {
        q[i] = float(s.x[i]);
    }
    for (int i = 0; i < 3; i++) {
        vel[i] = float(s.x[4 + i]);
    }
    wind[0] = float(s.x[22]);
    wind[1] = float(s.x[23]);
}

// Every state's entry of `h` (zero where it has none) against central differences.
void expect_jacobian(const State &s, const SparseH &h, const std::function<double(const double *)> &f,
                     double tolerance, const char *what)
{
    double dense[N] = {};
    for (uint8_t k = 0; k < h.n; k++) {
        // Adding rather than assigning means an index listed twice would contribute both values.
        dense[h.index[k]] += double(h.value[k]);
    }
    for (int i = 0; i < N; i++) {
        const double expected = central(s, i, f);
        // The tolerance is close to absolute for small derivatives and relative for large ones: an
        // expected value of 9 allows ten times the base.
        EXPECT_NEAR(dense[i], expected, tolerance * (1.0 + fabs(expected))) << what << " state " << i;
    }
}

// Draws states until n of them have a forward air speed above forward_min. A limit of -1e9 accepts
// every draw. The fixed seed gives the same sequence on each run with the same library.
std::vector<State> random_states(int n, double forward_min)
{
    std::mt19937 rng(47);
    std::uniform_real_distribution<double> angle(-0.6, 0.6), yaw(-3.1, 3.1), speed(-8, 8), wind(-4, 4),
        scale(0.995, 1.005);
    std::vector<State> out;
    while (int(out.size()) < n) {
        State s;
        const double r = angle(rng), p = angle(rng), y = yaw(rng);
        const double cr = cos(r / 2), sr = sin(r / 2), cp = cos(p / 2), sp = sin(p / 2), cy = cos(y / 2),
                     sy = sin(y / 2);
        const double k = scale(rng);
        // The quaternion is built from yaw, pitch and roll in that order, then scaled by k.
        s.x[0] = k * (cr * cp * cy + sr * sp * sy);
        s.x[1] = k * (sr * cp * cy - cr * sp * sy);
        s.x[2] = k * (cr * sp * cy + sr * cp * sy);
        s.x[3] = k * (cr * cp * sy - sr * sp * cy);
        for (int i = 4; i < 7; i++) {
            s.x[i] = speed(rng);
        }
        s.x[22] = wind(rng);
        s.x[23] = wind(rng);
        s.x[POS_D] = -10.0 + speed(rng);
        // Down is positive, so the terrain lies 3 m or more below the vehicle and the height in
        // terrain_ref is never zero or negative.
        s.x[TERRAIN] = s.x[POS_D] + 3.0 + fabs(speed(rng));
        const double a[3] = {air(s.x, 0), air(s.x, 1), air(s.x, 2)};
        double b[3];
        body(s.x, a, b);
        if (b[0] > forward_min) {
            out.push_back(s);
        }
    }
    return out;
}

TEST(Ekf3FlowAirModel, FlowRatesAndTheirJacobianOverQuaternionAndVelocity)
{
    for (const State &s : random_states(20, -1e9)) {
        float q[4], vel[3], wind[2];
        floats(s, q, vel, wind);
        // 4.5 is exact in float, so the model and the reference divide by the same number.
        const double range = 4.5;
        float los[2];
        flow_predict(q, vel, float(range), los);
        for (uint8_t axis = 0; axis < 2; axis++) {
            EXPECT_NEAR(los[axis], flow_ref(s.x, axis, range), 1e-5);
            SparseH h;
            flow_jacobian(q, vel, float(range), axis, h);
            // Four quaternion and three velocity entries. The wind states must have none, which
            // expect_jacobian confirms against a derivative of zero.
            EXPECT_EQ(h.n, 7);
            expect_jacobian(s, h, [&](const double *x) { return flow_ref(x, axis, range); }, 1e-4, "flow");
        }
    }
}

TEST(Ekf3FlowAirModel, TerrainFlowRatesAndTheirDerivativeOverTheTerrain)
{
    for (const State &s : random_states(20, -1e9)) {
        float q[4], vel[3], wind[2];
        floats(s, q, vel, wind);
        const float terrain = float(s.x[TERRAIN]), posD = float(s.x[POS_D]);
        float los[2], H[2];
        terrain_flow_predict(q, vel, terrain, posD, los);
        terrain_flow_jacobian(q, vel, terrain, posD, H);
        for (int axis = 0; axis < 2; axis++) {
            EXPECT_NEAR(los[axis], terrain_ref(s.x, axis), 1e-5);
            // Only the terrain's position is moved; the vehicle's height and attitude stay fixed,
            // as H is the derivative over the terrain alone.
            const double expected = central(s, TERRAIN, [&](const double *x) { return terrain_ref(x, axis); });
            EXPECT_NEAR(H[axis], expected, 1e-4 * (1.0 + fabs(expected)));
        }
    }
}

TEST(Ekf3FlowAirModel, AirspeedAndItsJacobianOverVelocityAndWind)
{
    for (const State &s : random_states(20, -1e9)) {
        float q[4], vel[3], wind[2];
        floats(s, q, vel, wind);
        EXPECT_NEAR(airspeed_predict(vel, wind), tas_ref(s.x), 1e-5);
        SparseH h;
        ASSERT_TRUE(airspeed_jacobian(vel, wind, h));
        // Three velocity and two wind entries; the attitude does not enter the air speed.
        EXPECT_EQ(h.n, 5);
        expect_jacobian(s, h, tas_ref, 1e-4, "airspeed");
    }
    // Still air at rest has no direction.
    const float still[3] = {1, 2, 0}, with[2] = {1, 2};
    SparseH h;
    // Velocity less wind is (1 - 1, 2 - 2, 0), so the speed is zero and its derivative would
    // divide by zero.
    EXPECT_FALSE(airspeed_jacobian(still, with, h));
}

TEST(Ekf3FlowAirModel, SideslipAndItsJacobianOverQuaternionVelocityAndWind)
{
    // Forward air speed above 3 m/s keeps the ratio and its derivatives moderate enough for the
    // fixed tolerance.
    for (const State &s : random_states(20, 3.0)) {
        float q[4], vel[3], wind[2];
        floats(s, q, vel, wind);
        EXPECT_NEAR(sideslip_predict(q, vel, wind), beta_ref(s.x), 1e-5);
        SparseH h;
        ASSERT_TRUE(sideslip_jacobian(q, vel, wind, h));
        // Four quaternion, three velocity and two wind entries.
        EXPECT_EQ(h.n, 9);
        expect_jacobian(s, h, beta_ref, 1e-4, "sideslip");
    }
    // No forward air speed: the ratio is undefined.
    const float level[4] = {1, 0, 0, 0}, sideways[3] = {0, 5, 0}, calm[2] = {0, 0};
    SparseH h;
    // With the identity attitude the body components are (0, 5, 0), which would make the ratio 5 /
    // 0.
    EXPECT_FALSE(sideslip_jacobian(level, sideways, calm, h));
}

}  // namespace
