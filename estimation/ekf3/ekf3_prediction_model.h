#pragma once

// The transition model of the 24-state filter and its covariance propagation, apart from
// the filter lane so that the derivation can be checked alone.
//
// States: 0-3 quaternion (body to NED, scalar first), 4-6 velocity NED, 7-9 position NED,
// 10-12 delta-angle bias, 13-15 delta-velocity bias, 16-18 earth field, 19-21 body field,
// 22-23 wind. One step over a delayed IMU sample (delta angle dA, delta velocity dV):
//   dA' = dA - b_dA,  dV' = dV - b_dV
//   q+ = q x (1, dA'/2)                        (first-order rotation in the body frame)
//   v+ = v + R(q) dV' + (0, 0, g dtV)           (R(q) the quadratic body-to-NED form)
//   p+ = p + v dt
//   biases, fields and wind unchanged.
// Its Jacobian F has, besides the identity, five non-zero blocks:
//   dq+/dq   = the right-product matrix of (1, a), a = dA'/2
//   dq+/db_dA = -1/2 X(q),  X(q) = dq+/da
//   dv+/dq   = d(R(q) dV')/dq
//   dv+/db_dV = -R(q)
//   dp+/dv   = dt I
// and the input Jacobian G (with respect to dA and dV) is X(q)/2 on the quaternion rows and
// R(q) on the velocity rows.

#include <stdint.h>

namespace ekf3_model {

constexpr uint8_t NUM_STATES = 24;
constexpr float GRAVITY_MSS = 9.80665f;

using Matrix24 = float[NUM_STATES][NUM_STATES];

// The non-identity blocks of F and G at one state and input.
struct Jacobian {
    float q_q[4][4];   // dq+/dq
    float q_da[4][3];  // dq+/d(dA) = X(q)/2; dq+/db_dA is its negative
    float v_q[3][4];   // dv+/dq
    float r[3][3];     // R(q): dv+/d(dV); dv+/db_dV is its negative
    float dt;          // dp+/dv = dt I
};

// The blocks at quaternion `q`, bias-corrected inputs `da` and `dv` and step `dt`.
void jacobian(const float q[4], const float da[3], const float dv[3], float dt, Jacobian &jac);

// The transition itself (for the tests' finite differences and the strapdown's
// covariance step): `next` = f(`state`, dA, dV) with gravity over `dtv`.
void transition(const float state[NUM_STATES], const float da[3], const float dv[3], float dt, float dtv,
                float next[NUM_STATES]);

// next_p = F P F^T + G diag(input) G^T + diag(process) over states 0..limit, upper
// triangle only (row i, columns i..limit). `input` holds the three delta-angle then the
// three delta-velocity variances; `process` the variances added to states 10..limit.
// Blocks beyond the limit are neither read nor written.
// `work` is scratch space (F P).
void propagate(const Matrix24 &p, const Jacobian &jac, const float input[6], const float process[NUM_STATES],
               uint8_t limit, Matrix24 &work, Matrix24 &next_p);

// The quaternion block G diag(da_var) G^T alone (4 x 4), for the re-initialisation of the
// attitude covariance.
void quaternion_input_block(const float q[4], const float da_var[3], float out[4][4]);

// Exact floating-point operations of `propagate` at a limit (the benchmark's count).
uint32_t propagate_flops(uint8_t limit);

}  // namespace ekf3_model
