#include "estimation/ekf3/ekf3_prediction_model.h"

namespace ekf3_model {

namespace {

constexpr uint8_t DELTA_ANGLE_BIAS = 10;
constexpr uint8_t DELTA_VELOCITY_BIAS = 13;

// Which bias blocks take part at a limit.
bool angle_bias_active(uint8_t limit) { return limit > 9; }
bool velocity_bias_active(uint8_t limit) { return limit > 12; }

// Row j of F applied to the vector x (only x[0..limit] is read).
float apply_row(const Jacobian &jac, uint8_t limit, uint8_t j, const float *x)
{
    if (j < 4) {
        const float *f = jac.q_q[j];
        float sum = f[0] * x[0] + f[1] * x[1] + f[2] * x[2] + f[3] * x[3];
        if (angle_bias_active(limit)) {
            const float *g = jac.q_da[j];
            sum -= g[0] * x[DELTA_ANGLE_BIAS] + g[1] * x[DELTA_ANGLE_BIAS + 1] + g[2] * x[DELTA_ANGLE_BIAS + 2];
        }
        return sum;
    }
    if (j < 7) {
        const float *f = jac.v_q[j - 4];
        float sum = x[j] + f[0] * x[0] + f[1] * x[1] + f[2] * x[2] + f[3] * x[3];
        if (velocity_bias_active(limit)) {
            const float *r = jac.r[j - 4];
            sum -= r[0] * x[DELTA_VELOCITY_BIAS] + r[1] * x[DELTA_VELOCITY_BIAS + 1] +
                   r[2] * x[DELTA_VELOCITY_BIAS + 2];
        }
        return sum;
    }
    if (j < 10) {
        return x[j] + jac.dt * x[j - 3];
    }
    return x[j];
}

// Floating-point operations of one `apply_row`.
uint32_t row_flops(uint8_t limit, uint8_t j)
{
    if (j < 4) {
        return 7 + (angle_bias_active(limit) ? 6 : 0);
    }
    if (j < 7) {
        return 8 + (velocity_bias_active(limit) ? 6 : 0);
    }
    return j < 10 ? 2 : 0;
}

// The input noise G diag G^T at (i, j), both below 7.
float input_noise(const Jacobian &jac, const float input[6], uint8_t i, uint8_t j)
{
    if (i < 4 && j < 4) {
        const float *a = jac.q_da[i];
        const float *b = jac.q_da[j];
        return a[0] * b[0] * input[0] + a[1] * b[1] * input[1] + a[2] * b[2] * input[2];
    }
    if (i >= 4 && j >= 4) {
        const float *a = jac.r[i - 4];
        const float *b = jac.r[j - 4];
        return a[0] * b[0] * input[3] + a[1] * b[1] * input[4] + a[2] * b[2] * input[5];
    }
    return 0.0f;  // the delta angle and the delta velocity are independent inputs
}

}  // namespace

void jacobian(const float q[4], const float da[3], const float dv[3], float dt, Jacobian &jac)
{
    const float ax = 0.5f * da[0], ay = 0.5f * da[1], az = 0.5f * da[2];
    const float q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3];

    // q x (1, a): scalar q0 - qv.a, vector q0 a + qv + qv x a.
    const float qq[4][4] = {
        {1.0f, -ax, -ay, -az},
        {ax, 1.0f, az, -ay},
        {ay, -az, 1.0f, ax},
        {az, ay, -ax, 1.0f},
    };
    // d(q x (1, a))/da, halved for dA.
    const float x[4][3] = {
        {-q1, -q2, -q3},
        {q0, -q3, q2},
        {q3, q0, -q1},
        {-q2, q1, q0},
    };
    for (uint8_t i = 0; i < 4; i++) {
        for (uint8_t k = 0; k < 4; k++) {
            jac.q_q[i][k] = qq[i][k];
        }
        for (uint8_t k = 0; k < 3; k++) {
            jac.q_da[i][k] = 0.5f * x[i][k];
        }
    }

    const float ux = dv[0], uy = dv[1], uz = dv[2];
    // d(R(q) u)/dq_k, column by column.
    const float dq0[3] = {q0 * ux - q3 * uy + q2 * uz, q3 * ux + q0 * uy - q1 * uz, -q2 * ux + q1 * uy + q0 * uz};
    const float dq1[3] = {q1 * ux + q2 * uy + q3 * uz, q2 * ux - q1 * uy - q0 * uz, q3 * ux + q0 * uy - q1 * uz};
    const float dq2[3] = {-q2 * ux + q1 * uy + q0 * uz, q1 * ux + q2 * uy + q3 * uz, -q0 * ux + q3 * uy - q2 * uz};
    const float dq3[3] = {-q3 * ux - q0 * uy + q1 * uz, q0 * ux - q3 * uy + q2 * uz, q1 * ux + q2 * uy + q3 * uz};
    for (uint8_t i = 0; i < 3; i++) {
        jac.v_q[i][0] = 2.0f * dq0[i];
        jac.v_q[i][1] = 2.0f * dq1[i];
        jac.v_q[i][2] = 2.0f * dq2[i];
        jac.v_q[i][3] = 2.0f * dq3[i];
    }

    jac.r[0][0] = q0 * q0 + q1 * q1 - q2 * q2 - q3 * q3;
    jac.r[0][1] = 2.0f * (q1 * q2 - q0 * q3);
    jac.r[0][2] = 2.0f * (q1 * q3 + q0 * q2);
    jac.r[1][0] = 2.0f * (q1 * q2 + q0 * q3);
    jac.r[1][1] = q0 * q0 - q1 * q1 + q2 * q2 - q3 * q3;
    jac.r[1][2] = 2.0f * (q2 * q3 - q0 * q1);
    jac.r[2][0] = 2.0f * (q1 * q3 - q0 * q2);
    jac.r[2][1] = 2.0f * (q2 * q3 + q0 * q1);
    jac.r[2][2] = q0 * q0 - q1 * q1 - q2 * q2 + q3 * q3;
    jac.dt = dt;
}

void transition(const float state[NUM_STATES], const float da[3], const float dv[3], float dt, float dtv,
                float next[NUM_STATES])
{
    for (uint8_t i = 0; i < NUM_STATES; i++) {
        next[i] = state[i];
    }
    const float a[3] = {0.5f * (da[0] - state[10]), 0.5f * (da[1] - state[11]), 0.5f * (da[2] - state[12])};
    const float u[3] = {dv[0] - state[13], dv[1] - state[14], dv[2] - state[15]};
    Jacobian jac;
    const float zero[3] = {0.0f, 0.0f, 0.0f};
    jacobian(state, zero, zero, dt, jac);
    const float *q = state;
    next[0] = q[0] - q[1] * a[0] - q[2] * a[1] - q[3] * a[2];
    next[1] = q[1] + q[0] * a[0] + q[2] * a[2] - q[3] * a[1];
    next[2] = q[2] + q[0] * a[1] + q[3] * a[0] - q[1] * a[2];
    next[3] = q[3] + q[0] * a[2] + q[1] * a[1] - q[2] * a[0];
    for (uint8_t i = 0; i < 3; i++) {
        next[4 + i] = state[4 + i] + jac.r[i][0] * u[0] + jac.r[i][1] * u[1] + jac.r[i][2] * u[2];
        next[7 + i] = state[7 + i] + state[4 + i] * dt;
    }
    next[6] += GRAVITY_MSS * dtv;
}

void propagate(const Matrix24 &p, const Jacobian &jac, const float input[6], const float process[NUM_STATES],
               uint8_t limit, Matrix24 &m, Matrix24 &next_p)
{
    // M = F P, row by row: row i of M is row i of F applied to every column of P, and
    // the columns of the symmetric P are its rows.
    for (uint8_t i = 0; i <= limit; i++) {
        for (uint8_t k = 0; k <= limit; k++) {
            m[i][k] = apply_row(jac, limit, i, p[k]);
        }
    }
    // F P F^T: element (i, j) is row j of F applied to row i of M.
    for (uint8_t i = 0; i <= limit; i++) {
        for (uint8_t j = i; j <= limit; j++) {
            float value = apply_row(jac, limit, j, m[i]);
            if (j < 7) {
                value += input_noise(jac, input, i, j);
            }
            next_p[i][j] = value;
        }
    }
    for (uint8_t i = DELTA_ANGLE_BIAS; i <= limit; i++) {
        next_p[i][i] += process[i];
    }
}

void quaternion_input_block(const float q[4], const float da_var[3], float out[4][4])
{
    Jacobian jac;
    const float zero[3] = {0.0f, 0.0f, 0.0f};
    jacobian(q, zero, zero, 0.0f, jac);
    const float input[6] = {da_var[0], da_var[1], da_var[2], 0.0f, 0.0f, 0.0f};
    for (uint8_t i = 0; i < 4; i++) {
        for (uint8_t j = 0; j < 4; j++) {
            out[i][j] = input_noise(jac, input, i, j);
        }
    }
}

uint32_t propagate_flops(uint8_t limit)
{
    const uint32_t n = uint32_t(limit) + 1;
    uint32_t flops = 0;
    for (uint8_t i = 0; i <= limit; i++) {
        flops += n * row_flops(limit, i);
        for (uint8_t j = i; j <= limit; j++) {
            flops += row_flops(limit, j);
            if (j < 7 && ((i < 4 && j < 4) || i >= 4)) {
                flops += 12;  // three triple products, summed and added
            }
        }
    }
    return flops + (n > DELTA_ANGLE_BIAS ? n - DELTA_ANGLE_BIAS : 0);
}

}  // namespace ekf3_model
