#pragma once

// The observation models of the magnetometer and yaw fusions and the sparse scalar update
// that fuses them, apart from the filter lane so that the derivation can be checked alone.
//
// Quaternion q = (q0, q1, q2, q3), body to NED, scalar first; R(q) its quadratic rotation
// form (the same as the transition model's), so the models and their Jacobians hold for
// any q, not only unit ones:
//   R = | q0²+q1²-q2²-q3²   2(q1q2-q0q3)      2(q1q3+q0q2)    |
//       | 2(q1q2+q0q3)      q0²-q1²+q2²-q3²   2(q2q3-q0q1)    |
//       | 2(q1q3-q0q2)      2(q2q3+q0q1)      q0²-q1²-q2²+q3² |
//
// Three-axis magnetometer: m = R^T e + b, e the earth field (states 16-18), b the body field
// (states 19-21). Row k of R^T is column k of R, so for each body axis
//   dm_x/dq = 2 ( q0 N + q3 E - q2 D,   q1 N + q2 E + q3 D,  -q2 N + q1 E - q0 D,  -q3 N + q0 E + q1 D)
//   dm_y/dq = 2 (-q3 N + q0 E + q1 D,   q2 N - q1 E + q0 D,   q1 N + q2 E + q3 D,  -q0 N - q3 E + q2 D)
//   dm_z/dq = 2 ( q2 N - q1 E + q0 D,   q3 N - q0 E - q1 D,   q0 N + q3 E - q2 D,   q1 N + q2 E + q3 D)
// with (N, E, D) = e; dm_k/de = column k of R and dm_k/db_k = 1.
//
// Euler yaw y = atan2(a, b):
//   order 3-2-1: a = 2(q0q3 + q1q2), b = q0²+q1²-q2²-q3²;  da/dq = 2(q3, q2, q1, q0),  db/dq = 2(q0, q1, -q2, -q3)
//   order 3-1-2: a = 2(q0q3 - q1q2), b = q0²-q1²+q2²-q3²;  da/dq = 2(q3, -q2, -q1, q0), db/dq = 2(q0, -q1, q2, -q3)
//   dy/dq = (b da/dq - a db/dq) / (a² + b²).
// It is evaluated through the ratio of the arguments in the better-conditioned order: with
// b² > a² through t = a/b (y = atan t, dy = dt / (1 + t²), dt = (da - t db) / b), else
// through t = b/a (y = ±pi/2 - atan t, dy = -dt / (1 + t²), dt = (db - t da) / a). The
// divisor is the larger argument, so near the 3-2-1 / 3-1-2 switch, where both are of
// similar size, neither ratio exceeds 1. When both squares are below 1.1920929e-7 (the
// yaw is undefined in that order: pitch ±90° in 3-2-1, roll ±90° in 3-1-2) there is no H.
//
// Declination d = atan2(E, N): dd/dN = -E / (N² + E²), dd/dE = N / (N² + E²).

#include <stdint.h>

#include "estimation/ekf3/ekf3_prediction_model.h"

namespace ekf3_mag_model {

using ekf3_model::Matrix24;
using ekf3_model::NUM_STATES;

constexpr uint8_t EARTH_FIELD = 16;
constexpr uint8_t BODY_FIELD = 19;

// Euler rotation orders of the yaw models.
constexpr uint8_t ORDER_321 = 0;
constexpr uint8_t ORDER_312 = 1;

// A scalar observation's Jacobian: its non-zero entries.
struct SparseH {
    uint8_t n;
    uint8_t index[9];
    float value[9];
};

// The predicted body field m = R^T e + b.
void mag_predict(const float q[4], const float earth[3], const float body[3], float pred[3]);
// The Jacobian of body axis `axis` (0 x, 1 y, 2 z): quaternion, earth field, body field.
void mag_jacobian(const float q[4], const float earth[3], uint8_t axis, SparseH &h);

// The Euler yaw of `q` in `order` (rad).
float euler_yaw(const float q[4], uint8_t order);
// Its Jacobian over the quaternion; false when it is undefined (see above) or the order is
// unknown.
bool euler_yaw_jacobian(const float q[4], uint8_t order, SparseH &h);

// The declination's Jacobian over the horizontal earth field.
void declination_jacobian(float north, float east, SparseH &h);

// The sparse scalar update. P is symmetric throughout, so H P is (P H^T)^T.
// H P H^T.
float hpht(const Matrix24 &P, const SparseH &h);
// P H^T over states 0..limit (the rest zero).
void pht(const Matrix24 &P, const SparseH &h, uint8_t limit, float out[NUM_STATES]);
// KHP = K (H P) over 0..limit from the gains and P H^T; true when no KHP[i][i] exceeds
// P[i][i] (the update would not make a variance negative).
bool khp(const Matrix24 &P, const float K[NUM_STATES], const float PHt[NUM_STATES], uint8_t limit, Matrix24 &KHP);
// P -= KHP over 0..limit.
void subtract(Matrix24 &P, const Matrix24 &KHP, uint8_t limit);

// Exact floating-point operations of one scalar update at a limit with `n` non-zero H
// entries: H P H^T, gains, KHP, the subtraction and the symmetry step.
uint32_t scalar_update_flops(uint8_t n, uint8_t limit);
// The Jacobians' own operations.
uint32_t mag_model_flops();      // prediction of all three axes and their three Jacobians
uint32_t euler_yaw_jacobian_flops();
uint32_t declination_jacobian_flops();

}  // namespace ekf3_mag_model
