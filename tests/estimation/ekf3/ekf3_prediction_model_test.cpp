// The filter's transition model checked against itself in double precision: the derived
// Jacobians against central differences of the transition, and the structured covariance
// propagation against the dense F P F^T + G diag G^T + diag(process).
#include <gtest/gtest.h>

#include <math.h>

#include <array>
#include <random>

#include "estimation/ekf3/ekf3_prediction_model.h"

namespace {

constexpr int N = 24;
using State = std::array<double, N>;
using Dense = std::array<std::array<double, N>, N>;

// The transition as its model states it, in double: q x (1, dA'/2), v + R(q) dV' + g,
// p + v dt, the rest unchanged.
State transition(const State &x, const double da[3], const double dv[3], double dt, double dtv)
{
    // Starting from a copy carries states 10 to 23 over unchanged; the code below writes 0 to 9
    // only.
    State n = x;
    // Half the angle increment less the bias in states 10 to 12. The quaternion (1, a) is a
    // small-angle form and the result is not normalised, so the derivatives must not include a
    // normalisation either.
    const double a[3] = {0.5 * (da[0] - x[10]), 0.5 * (da[1] - x[11]), 0.5 * (da[2] - x[12])};
    const double u[3] = {dv[0] - x[13], dv[1] - x[14], dv[2] - x[15]};
    const double q0 = x[0], q1 = x[1], q2 = x[2], q3 = x[3];
    // The new components are formed from the saved q0 to q3. Reading n here would mix updated and
    // old values.
    n[0] = q0 - q1 * a[0] - q2 * a[1] - q3 * a[2];
    n[1] = q0 * a[0] + q1 + q2 * a[2] - q3 * a[1];
    n[2] = q0 * a[1] + q2 + q3 * a[0] - q1 * a[2];
    n[3] = q0 * a[2] + q3 + q1 * a[1] - q2 * a[0];
    const double r[3][3] = {
        {q0 * q0 + q1 * q1 - q2 * q2 - q3 * q3, 2 * (q1 * q2 - q0 * q3), 2 * (q1 * q3 + q0 * q2)},
        {2 * (q1 * q2 + q0 * q3), q0 * q0 - q1 * q1 + q2 * q2 - q3 * q3, 2 * (q2 * q3 - q0 * q1)},
        {2 * (q1 * q3 - q0 * q2), 2 * (q2 * q3 + q0 * q1), q0 * q0 - q1 * q1 - q2 * q2 + q3 * q3},
    };
    for (int i = 0; i < 3; i++) {
        n[4 + i] = x[4 + i] + r[i][0] * u[0] + r[i][1] * u[1] + r[i][2] * u[2];
        // Position advances with the velocity from before the step, x[4 + i] and not n[4 + i].
        // With the new velocity, position would gain derivatives over attitude and accelerometer
        // bias.
        n[7 + i] = x[7 + i] + x[4 + i] * dt;
    }
    // Down is positive, so gravity adds to the third velocity. It has its own time step, dtv,
    // while position uses dt; the tests pass the same value for both.
    n[6] += 9.80665 * dtv;
    return n;
}

struct Sample {
    State x;
    double da[3];
    double dv[3];
    double dt;
};

// The draws come from the caller's generator in a fixed sequence, so adding or moving one changes
// the samples that follow for the same seed.
Sample random_sample(std::mt19937 &rng)
{
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Sample s{};
    double len = 0;
    for (int i = 0; i < 4; i++) {
        s.x[i] = u(rng);
        len += s.x[i] * s.x[i];
    }
    for (int i = 0; i < 4; i++) {
        // The quaternion has unit length here. len is complete before this loop, so dividing in
        // place does not disturb it.
        s.x[i] /= sqrt(len);
    }
    for (int i = 4; i < N; i++) {
        // The bias states 10 to 15 stay within 0.01, small beside the increments they correct; the
        // others range up to 5.
        s.x[i] = u(rng) * (i >= 10 && i <= 15 ? 0.01 : 5.0);
    }
    for (int i = 0; i < 3; i++) {
        s.da[i] = 0.05 * u(rng);
        s.dv[i] = 0.2 * u(rng);
    }
    // Time steps between 0.010 and 0.014 s.
    s.dt = 0.012 + 0.002 * u(rng);
    return s;
}

// Central differences of the transition: F with respect to the states, G with respect to
// the inputs (dA then dV).
void numeric_jacobians(const Sample &s, Dense &F, double G[N][6])
{
    // The transition is at most quadratic in any single state or input, so a central difference
    // has no truncation error and only rounding remains.
    const double h = 1e-6;
    for (int j = 0; j < N; j++) {
        State up = s.x, down = s.x;
        up[j] += h;
        down[j] -= h;
        const State a = transition(up, s.da, s.dv, s.dt, s.dt);
        const State b = transition(down, s.da, s.dv, s.dt, s.dt);
        for (int i = 0; i < N; i++) {
            F[i][j] = (a[i] - b[i]) / (2 * h);
        }
    }
    // Columns 0 to 2 move an angle increment and 3 to 5 a velocity increment: j = 4 changes dv[1].
    for (int j = 0; j < 6; j++) {
        double da_up[3] = {s.da[0], s.da[1], s.da[2]}, da_down[3] = {s.da[0], s.da[1], s.da[2]};
        double dv_up[3] = {s.dv[0], s.dv[1], s.dv[2]}, dv_down[3] = {s.dv[0], s.dv[1], s.dv[2]};
        (j < 3 ? da_up[j] : dv_up[j - 3]) += h;
        (j < 3 ? da_down[j] : dv_down[j - 3]) -= h;
        const State a = transition(s.x, da_up, dv_up, s.dt, s.dt);
        const State b = transition(s.x, da_down, dv_down, s.dt, s.dt);
        for (int i = 0; i < N; i++) {
            G[i][j] = (a[i] - b[i]) / (2 * h);
        }
    }
}

// The model's Jacobian at the sample, with the inputs corrected by the bias states.
ekf3_model::Jacobian model_jacobian(const Sample &s)
{
    const float q[4] = {float(s.x[0]), float(s.x[1]), float(s.x[2]), float(s.x[3])};
    float da[3], dv[3];
    for (int i = 0; i < 3; i++) {
        // ekf3_model::jacobian takes increments already corrected, while ekf3_model::transition is
        // given the raw ones together with the bias states. The subtraction is done in double,
        // before rounding to float.
        da[i] = float(s.da[i] - s.x[10 + i]);
        dv[i] = float(s.dv[i] - s.x[13 + i]);
    }
    ekf3_model::Jacobian jac;
    ekf3_model::jacobian(q, da, dv, float(s.dt), jac);
    return jac;
}

// F and G assembled densely from the model's blocks.
void dense_from_model(const ekf3_model::Jacobian &jac, Dense &F, double G[N][6])
{
    // The identity covers the states that carry over unchanged, and the blocks below overwrite or
    // add to it.
    for (int i = 0; i < N; i++) {
        for (int j = 0; j < N; j++) {
            F[i][j] = i == j ? 1.0 : 0.0;
        }
        for (int j = 0; j < 6; j++) {
            G[i][j] = 0.0;
        }
    }
    for (int i = 0; i < 4; i++) {
        for (int k = 0; k < 4; k++) {
            F[i][k] = jac.q_q[i][k];
        }
        for (int k = 0; k < 3; k++) {
            // The increment enters as da less bias, so the derivative over the bias is the
            // negative of the one over the input, and one block serves both F and G.
            F[i][10 + k] = -jac.q_da[i][k];
            G[i][k] = jac.q_da[i][k];
        }
    }
    for (int i = 0; i < 3; i++) {
        for (int k = 0; k < 4; k++) {
            F[4 + i][k] = jac.v_q[i][k];
        }
        for (int k = 0; k < 3; k++) {
            // The same sign rule holds for the velocity increment. R(q) is its derivative, in
            // columns 13 to 15 of F and, with the opposite sign, 3 to 5 of G.
            F[4 + i][13 + k] = -jac.r[i][k];
            G[4 + i][3 + k] = jac.r[i][k];
        }
        // Position depends on its own velocity component alone, hence a single entry per row
        // beside the diagonal.
        F[7 + i][4 + i] = jac.dt;
    }
}

TEST(Ekf3Model, TheDerivedJacobiansAreTheTransitionsCentralDifferences)
{
    std::mt19937 rng(7);
    for (int trial = 0; trial < 50; trial++) {
        const Sample s = random_sample(rng);
        Dense Fn, Fm;
        double Gn[N][6], Gm[N][6];
        numeric_jacobians(s, Fn, Gn);
        dense_from_model(model_jacobian(s), Fm, Gm);
        for (int i = 0; i < N; i++) {
            for (int j = 0; j < N; j++) {
                // Every element is compared, so a dependence that the model's blocks leave out
                // would show as a nonzero difference.
                ASSERT_NEAR(Fm[i][j], Fn[i][j], 1e-5) << "F[" << i << "][" << j << "] trial " << trial;
            }
            for (int j = 0; j < 6; j++) {
                ASSERT_NEAR(Gm[i][j], Gn[i][j], 1e-5) << "G[" << i << "][" << j << "] trial " << trial;
            }
        }
    }
}

TEST(Ekf3Model, TheFloatTransitionIsTheModel)
{
    std::mt19937 rng(11);
    for (int trial = 0; trial < 20; trial++) {
        const Sample s = random_sample(rng);
        float x[N], next[N], da[3], dv[3];
        for (int i = 0; i < N; i++) {
            x[i] = float(s.x[i]);
        }
        for (int i = 0; i < 3; i++) {
            da[i] = float(s.da[i]);
            dv[i] = float(s.dv[i]);
        }
        // Passes the raw increments with the biases still in x, as the double reference does.
        ekf3_model::transition(x, da, dv, float(s.dt), float(s.dt), next);
        const State ref = transition(s.x, s.da, s.dv, s.dt, s.dt);
        for (int i = 0; i < N; i++) {
            // The error allowed grows with the value, since positions and velocities reach about 5
            // and float rounding scales with them.
            EXPECT_NEAR(next[i], ref[i], 1e-5 * (1 + fabs(ref[i]))) << i;
        }
    }
}

// A random covariance with every state beyond `limit` zero, as the filter keeps them.
void random_covariance(std::mt19937 &rng, uint8_t limit, ekf3_model::Matrix24 &P, Dense &Pd)
{
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    double A[N][N];
    for (int i = 0; i < N; i++) {
        for (int j = 0; j < N; j++) {
            // Zero rows and columns of A beyond the limit make the same rows and columns of P
            // zero. The limit itself is the last active index.
            A[i][j] = i <= limit && j <= limit ? 0.3 * u(rng) : 0.0;
        }
    }
    for (int i = 0; i < N; i++) {
        for (int j = 0; j < N; j++) {
            double sum = 0;
            for (int k = 0; k < N; k++) {
                sum += A[i][k] * A[j][k];
            }
            P[i][j] = float(sum);
            // The dense copy is taken from the rounded float, so the reference and the code under
            // test start from the same covariance.
            Pd[i][j] = double(P[i][j]);
        }
    }
}

TEST(Ekf3Model, TheStructuredPropagationIsTheDenseProductAtEveryStateLimit)
{
    std::mt19937 rng(3);
    // The limit ends after position (9), after each bias group (12, 15), before the last two
    // states (21) or at the full set (23).
    for (const uint8_t limit : {9, 12, 15, 21, 23}) {
        for (int trial = 0; trial < 5; trial++) {
            const Sample s = random_sample(rng);
            const ekf3_model::Jacobian jac = model_jacobian(s);
            // F and G come from differencing the transition, not from jac, so an error in the
            // model's blocks would fail here too.
            Dense F;
            double G[N][6];
            numeric_jacobians(s, F, G);

            ekf3_model::Matrix24 P, work, next;
            Dense Pd;
            random_covariance(rng, limit, P, Pd);
            // Variances of the six inputs in the order of the columns of G: three angle
            // increments, then three velocity increments.
            const float input[6] = {1e-6f, 2e-6f, 3e-6f, 4e-4f, 5e-4f, 6e-4f};
            float process[N] = {};
            // States 0 to 9 receive no process noise of their own; their noise comes through G.
            for (int i = 10; i < N; i++) {
                process[i] = 1e-7f * float(i);
            }
            for (auto &row : next) {
                for (float &v : row) {
                    // A marker that float holds exactly, so any write to an element that should be
                    // left alone is caught by an exact comparison.
                    v = -12345.0f;
                }
            }
            ekf3_model::propagate(P, jac, input, process, limit, work, next);

            for (int i = 0; i < N; i++) {
                for (int j = 0; j < N; j++) {
                    // propagate fills the upper triangle up to the limit and nothing else, so a
                    // caller must mirror it before using the full matrix. For limit 9, element (3,
                    // 5) is computed while (5, 3) and (3, 10) keep the marker.
                    if (i > limit || j > limit || j < i) {
                        ASSERT_EQ(next[i][j], -12345.0f) << "written beyond the limit or below the diagonal: " << i
                                                          << "," << j << " limit " << int(limit);
                        continue;
                    }
                    // Element (i, j) of F P F^T, summed over all states with no use of the zeros.
                    // States beyond the limit add nothing because their covariance is zero.
                    double ref = 0;
                    for (int a = 0; a < N; a++) {
                        for (int b = 0; b < N; b++) {
                            ref += F[i][a] * Pd[a][b] * F[j][b];
                        }
                    }
                    for (int k = 0; k < 6; k++) {
                        ref += G[i][k] * G[j][k] * double(input[k]);
                    }
                    // Process noise is diagonal, so it goes into the variances and into no cross
                    // term.
                    if (i == j && i >= 10) {
                        ref += double(process[i]);
                    }
                    ASSERT_NEAR(next[i][j], ref, 2e-5 * (1 + fabs(ref)))
                        << i << "," << j << " limit " << int(limit) << " trial " << trial;
                }
            }
        }
    }
}

TEST(Ekf3Model, TheQuaternionInputBlockIsGDiagGTransposed)
{
    std::mt19937 rng(5);
    for (int trial = 0; trial < 10; trial++) {
        const Sample s = random_sample(rng);
        Dense F;
        double G[N][6];
        numeric_jacobians(s, F, G);
        // The new quaternion is linear in the angle increment, so its derivative depends on the
        // old quaternion alone: the one of n[0] over da[0] is -q1 / 2. That is why the block needs
        // neither increments nor time step.
        const float q[4] = {float(s.x[0]), float(s.x[1]), float(s.x[2]), float(s.x[3])};
        // One variance per angle increment, matching columns 0 to 2 of G. The velocity columns are
        // zero in the quaternion rows.
        const float var[3] = {0.01f, 0.02f, 0.03f};
        float block[4][4];
        ekf3_model::quaternion_input_block(q, var, block);
        for (int i = 0; i < 4; i++) {
            for (int j = 0; j < 4; j++) {
                double ref = 0;
                for (int k = 0; k < 3; k++) {
                    ref += G[i][k] * G[j][k] * double(var[k]);
                }
                // All sixteen elements are checked, so unlike propagate this function has to fill
                // both triangles.
                EXPECT_NEAR(block[i][j], ref, 1e-6) << i << "," << j;
            }
        }
    }
}

}  // namespace
