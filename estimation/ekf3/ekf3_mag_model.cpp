/*
 * Predicts what a three-axis magnetometer should read, gives the derivatives of the magnetometer,
 * Euler yaw and declination observations as short lists of non-zero entries, and works one such
 * scalar into the 24-state covariance. A Jacobian function fills a SparseH, hpht() and pht()
 * combine it with P, khp() forms the reduction and judges it, and subtract() applies it. khp()
 * leaves P alone, so a caller can still drop the update before subtract(). Gains, observation
 * noise and the state correction are left to the caller, and nothing is kept between calls.
 */
#include "estimation/ekf3/ekf3_mag_model.h"

#include <math.h>

namespace ekf3_mag_model {

namespace {

// Squares below this leave the yaw undefined in an order.
constexpr float ARGUMENT_SQ_MIN = 1.1920929e-7f;

// The two atan2 arguments of the Euler yaw and their derivatives over q.
struct YawArguments {
    float a, b;
    float da[4], db[4];
};

// Both orders share one set of formulas, with s flipping the sign of the q1 and q2 terms. An
// unknown order returns false with y unwritten, so callers must test the result before reading it.
bool yaw_arguments(const float q[4], uint8_t order, YawArguments &y)
{
    const float q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3];
    float s;  // +1 in 3-2-1, -1 in 3-1-2
    if (order == ORDER_321) {
        s = 1.0f;
    } else if (order == ORDER_312) {
        s = -1.0f;
    } else {
        return false;
    }
    y.a = 2.0f * (q0 * q3 + s * q1 * q2);
    y.b = q0 * q0 + s * q1 * q1 - s * q2 * q2 - q3 * q3;
    y.da[0] = 2.0f * q3;
    y.da[1] = 2.0f * s * q2;
    y.da[2] = 2.0f * s * q1;
    y.da[3] = 2.0f * q0;
    y.db[0] = 2.0f * q0;
    y.db[1] = 2.0f * s * q1;
    y.db[2] = -2.0f * s * q2;
    y.db[3] = -2.0f * q3;
    return true;
}

}  // namespace

// q is not normalised here, so a length other than 1 scales the rotated earth field by its square.
// At q0 = q3 = 0.7071 (level, facing east) the result is E, -N, D plus the body field.
void mag_predict(const float q[4], const float earth[3], const float body[3], float pred[3])
{
    const float q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3];
    const float N = earth[0], E = earth[1], D = earth[2];
    pred[0] = (q0 * q0 + q1 * q1 - q2 * q2 - q3 * q3) * N + 2.0f * (q1 * q2 + q0 * q3) * E +
              2.0f * (q1 * q3 - q0 * q2) * D + body[0];
    pred[1] = 2.0f * (q1 * q2 - q0 * q3) * N + (q0 * q0 - q1 * q1 + q2 * q2 - q3 * q3) * E +
              2.0f * (q2 * q3 + q0 * q1) * D + body[1];
    pred[2] = 2.0f * (q1 * q3 + q0 * q2) * N + 2.0f * (q2 * q3 - q0 * q1) * E +
              (q0 * q0 - q1 * q1 - q2 * q2 + q3 * q3) * D + body[2];
}

void mag_jacobian(const float q[4], const float earth[3], uint8_t axis, SparseH &h)
{
    const float q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3];
    const float N = earth[0], E = earth[1], D = earth[2];
    float dq[4];
    float de[3];
    if (axis == 0) {
        dq[0] = q0 * N + q3 * E - q2 * D;
        dq[1] = q1 * N + q2 * E + q3 * D;
        dq[2] = -q2 * N + q1 * E - q0 * D;
        dq[3] = -q3 * N + q0 * E + q1 * D;
        de[0] = q0 * q0 + q1 * q1 - q2 * q2 - q3 * q3;
        de[1] = 2.0f * (q1 * q2 + q0 * q3);
        de[2] = 2.0f * (q1 * q3 - q0 * q2);
    } else if (axis == 1) {
        dq[0] = -q3 * N + q0 * E + q1 * D;
        dq[1] = q2 * N - q1 * E + q0 * D;
        dq[2] = q1 * N + q2 * E + q3 * D;
        dq[3] = -q0 * N - q3 * E + q2 * D;
        de[0] = 2.0f * (q1 * q2 - q0 * q3);
        de[1] = q0 * q0 - q1 * q1 + q2 * q2 - q3 * q3;
        de[2] = 2.0f * (q2 * q3 + q0 * q1);
    } else {
        dq[0] = q2 * N - q1 * E + q0 * D;
        dq[1] = q3 * N - q0 * E - q1 * D;
        dq[2] = q0 * N + q3 * E - q2 * D;
        dq[3] = q1 * N + q2 * E + q3 * D;
        de[0] = 2.0f * (q1 * q3 + q0 * q2);
        de[1] = 2.0f * (q2 * q3 - q0 * q1);
        de[2] = q0 * q0 - q1 * q1 - q2 * q2 + q3 * q3;
    }
    h.n = 8;
    for (uint8_t i = 0; i < 4; i++) {
        h.index[i] = i;
        // dq was built without the factor of 2 common to all its terms; de already carries its
        // own.
        h.value[i] = 2.0f * dq[i];
    }
    for (uint8_t i = 0; i < 3; i++) {
        h.index[4 + i] = uint8_t(EARTH_FIELD + i);
        h.value[4 + i] = de[i];
    }
    // Only the sensed axis's own body-field state enters, index 19, 20 or 21. The clamp agrees
    // with the else branch above, which takes an axis over 2 as z.
    h.index[7] = uint8_t(BODY_FIELD + (axis > 2 ? 2 : axis));
    h.value[7] = 1.0f;
}

float euler_yaw(const float q[4], uint8_t order)
{
    YawArguments y;
    return yaw_arguments(q, order, y) ? atan2f(y.a, y.b) : 0.0f;
}

bool euler_yaw_jacobian(const float q[4], uint8_t order, SparseH &h)
{
    YawArguments y;
    if (!yaw_arguments(q, order, y)) {
        return false;
    }
    const float a2 = y.a * y.a;
    const float b2 = y.b * y.b;
    // dy/dq = scale x (d(num) - t d(den)) with t = num / den, den the larger argument.
    float t, scale;
    const float *dnum, *dden;
    // If b² is the larger but still under the minimum, a² is under it too, so both tests fail and
    // h stays unwritten.
    if (b2 > a2 && b2 >= ARGUMENT_SQ_MIN) {
        t = y.a / y.b;
        scale = 1.0f / (y.b * (1.0f + t * t));
        dnum = y.da;
        dden = y.db;
    } else if (a2 >= ARGUMENT_SQ_MIN) {
        // At level yaw 90°, q0 = q3 = 0.7071 gives a = 1 and b = 0, so t = 0, scale = -1 and the
        // entries become -1.414, 0, 0, 1.414.
        t = y.b / y.a;
        scale = -1.0f / (y.a * (1.0f + t * t));
        dnum = y.db;
        dden = y.da;
    } else {
        return false;
    }
    // A NaN in b fails the first test but can enter the second branch through a valid a; it then
    // shows in scale and is stopped here.
    if (!isfinite(scale)) {
        return false;
    }
    h.n = 4;
    for (uint8_t i = 0; i < 4; i++) {
        h.index[i] = i;
        h.value[i] = scale * (dnum[i] - t * dden[i]);
    }
    return true;
}

void declination_jacobian(float north, float east, SparseH &h)
{
    // Precondition: north and east are not both zero, as their squares form the divisor. North 0.2
    // and east 0 give inv = 25 and entries 0 and 5.
    const float inv = 1.0f / (north * north + east * east);
    h.n = 2;
    h.index[0] = EARTH_FIELD;
    h.value[0] = -east * inv;
    h.index[1] = EARTH_FIELD + 1;
    h.value[1] = north * inv;
}

// Reads only the elements of P that h names, 64 for an eight-entry Jacobian. The observation noise
// is not included.
float hpht(const Matrix24 &P, const SparseH &h)
{
    float sum = 0.0f;
    for (uint8_t a = 0; a < h.n; a++) {
        const float *row = P[h.index[a]];
        float inner = 0.0f;
        for (uint8_t b = 0; b < h.n; b++) {
            inner += row[h.index[b]] * h.value[b];
        }
        sum += h.value[a] * inner;
    }
    return sum;
}

// The limit bounds the rows only: columns named by h are read even when they lie beyond it.
void pht(const Matrix24 &P, const SparseH &h, uint8_t limit, float out[NUM_STATES])
{
    for (uint8_t i = 0; i < NUM_STATES; i++) {
        float sum = 0.0f;
        if (i <= limit) {
            const float *row = P[i];
            for (uint8_t b = 0; b < h.n; b++) {
                sum += row[h.index[b]] * h.value[b];
            }
        }
        out[i] = sum;
    }
}

bool khp(const Matrix24 &P, const float K[NUM_STATES], const float PHt[NUM_STATES], uint8_t limit, Matrix24 &KHP)
{
    bool healthy = true;
    for (uint8_t i = 0; i <= limit; i++) {
        for (uint8_t j = 0; j <= limit; j++) {
            KHP[i][j] = K[i] * PHt[j];
        }
        // A NaN makes the comparison false and so counts as unhealthy. The loop still runs on,
        // leaving KHP complete up to the limit.
        healthy &= KHP[i][i] <= P[i][i];
    }
    return healthy;
}

// Works on both triangles and does not restore symmetry lost to rounding.
void subtract(Matrix24 &P, const Matrix24 &KHP, uint8_t limit)
{
    for (uint8_t i = 0; i <= limit; i++) {
        for (uint8_t j = 0; j <= limit; j++) {
            P[i][j] -= KHP[i][j];
        }
    }
}

// Eight entries at limit 23 give L = 24 and 145 + 409 + 1152 + 552 + 60 = 2318 operations.
uint32_t scalar_update_flops(uint8_t n, uint8_t limit)
{
    const uint32_t L = uint32_t(limit) + 1;
    const uint32_t variance = 2 * n * n + 2 * n + 1;  // H P H^T + R
    const uint32_t gains = 2 * n * L + L + 1;         // P H^T, one division, L products
    const uint32_t update = 2 * L * L;             // KHP and the subtraction
    const uint32_t symmetry = L * (L - 1);         // an addition and a halving per pair
    const uint32_t states = 2 * L + 12;            // states -= K x innovation; normalise
    return variance + gains + update + symmetry + states;
}

uint32_t mag_model_flops()
{
    // Prediction: 3 x (3 products of 3 terms, 2 sums, body) ~ 3 x 20; Jacobians: 3 x (4
    // rows of 5 + doubling 4 + rotation column 10); innovations and noise 10.
    return 3 * 20 + 3 * (20 + 4 + 10) + 10;
}

uint32_t euler_yaw_jacobian_flops()
{
    // Arguments 11, squares 2, ratio and scale 5, four entries of 3; atan2 and wrap 4.
    return 11 + 2 + 5 + 12 + 4;
}

uint32_t declination_jacobian_flops()
{
    // Two squares, a sum, a division and two products; the negation is not counted.
    return 6;
}

}  // namespace ekf3_mag_model
