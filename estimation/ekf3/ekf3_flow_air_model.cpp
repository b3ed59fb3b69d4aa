#include "estimation/ekf3/ekf3_flow_air_model.h"

#include <math.h>

namespace ekf3_flow_air_model {

namespace {

constexpr float FORWARD_SQ_MIN = 1.0e-9f;

// d(Tk.u)/dq and Tk for body axis k, taken from the magnetometer model with u in place of
// the earth field: its entries 0-3 are the quaternion's, 4-6 the field's (here Tk).
void body_axis_derivatives(const float q[4], const float u[3], uint8_t k, float dq[4], float row[3])
{
    SparseH m;
    ekf3_mag_model::mag_jacobian(q, u, k, m);
    for (uint8_t i = 0; i < 4; i++) {
        dq[i] = m.value[i];
    }
    for (uint8_t i = 0; i < 3; i++) {
        row[i] = m.value[4 + i];
    }
}

void air_velocity(const float vel[3], const float wind[2], float air[3])
{
    air[0] = vel[0] - wind[0];
    air[1] = vel[1] - wind[1];
    air[2] = vel[2];
}

}  // namespace

void body_from_ned(const float q[4], const float u[3], float body[3])
{
    const float zero[3] = {0.0f, 0.0f, 0.0f};
    ekf3_mag_model::mag_predict(q, u, zero, body);
}

void flow_predict(const float q[4], const float vel[3], float range, float los[2])
{
    float b[3];
    body_from_ned(q, vel, b);
    los[0] = b[1] / range;
    los[1] = -b[0] / range;
}

void flow_jacobian(const float q[4], const float vel[3], float range, uint8_t axis, SparseH &h)
{
    float dq[4], row[3];
    body_axis_derivatives(q, vel, axis == 0 ? 1 : 0, dq, row);
    const float scale = (axis == 0 ? 1.0f : -1.0f) / range;
    h.n = 7;
    for (uint8_t i = 0; i < 4; i++) {
        h.index[i] = i;
        h.value[i] = dq[i] * scale;
    }
    for (uint8_t i = 0; i < 3; i++) {
        h.index[4 + i] = uint8_t(VELOCITY + i);
        h.value[4 + i] = row[i] * scale;
    }
}

void terrain_flow_predict(const float q[4], const float vel[3], float terrain, float posD, float los[2])
{
    const float R33 = q[0] * q[0] - q[1] * q[1] - q[2] * q[2] + q[3] * q[3];
    flow_predict(q, vel, (terrain - posD) / R33, los);
}

void terrain_flow_jacobian(const float q[4], const float vel[3], float terrain, float posD, float H[2])
{
    const float R33 = q[0] * q[0] - q[1] * q[1] - q[2] * q[2] + q[3] * q[3];
    const float height = terrain - posD;
    float b[3];
    body_from_ned(q, vel, b);
    const float scale = R33 / (height * height);
    H[0] = -b[1] * scale;
    H[1] = b[0] * scale;
}

float airspeed_predict(const float vel[3], const float wind[2])
{
    float a[3];
    air_velocity(vel, wind, a);
    return sqrtf(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
}

bool airspeed_jacobian(const float vel[3], const float wind[2], SparseH &h)
{
    float a[3];
    air_velocity(vel, wind, a);
    const float tas = sqrtf(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    if (!(tas > 0.0f)) {
        return false;
    }
    h.n = 5;
    for (uint8_t i = 0; i < 3; i++) {
        h.index[i] = uint8_t(VELOCITY + i);
        h.value[i] = a[i] / tas;
    }
    for (uint8_t i = 0; i < 2; i++) {
        h.index[3 + i] = uint8_t(WIND + i);
        h.value[3 + i] = -a[i] / tas;
    }
    return true;
}

float sideslip_predict(const float q[4], const float vel[3], const float wind[2])
{
    float a[3], b[3];
    air_velocity(vel, wind, a);
    body_from_ned(q, a, b);
    return b[1] / b[0];
}

bool sideslip_jacobian(const float q[4], const float vel[3], const float wind[2], SparseH &h)
{
    float a[3], b[3];
    air_velocity(vel, wind, a);
    body_from_ned(q, a, b);
    const float forwardSq = b[0] * b[0];
    if (forwardSq <= FORWARD_SQ_MIN) {
        return false;
    }
    float dq0[4], row0[3], dq1[4], row1[3];
    body_axis_derivatives(q, a, 0, dq0, row0);
    body_axis_derivatives(q, a, 1, dq1, row1);
    h.n = 9;
    for (uint8_t i = 0; i < 4; i++) {
        h.index[i] = i;
        h.value[i] = (b[0] * dq1[i] - b[1] * dq0[i]) / forwardSq;
    }
    for (uint8_t i = 0; i < 3; i++) {
        h.index[4 + i] = uint8_t(VELOCITY + i);
        h.value[4 + i] = (b[0] * row1[i] - b[1] * row0[i]) / forwardSq;
    }
    for (uint8_t i = 0; i < 2; i++) {
        h.index[7 + i] = uint8_t(WIND + i);
        h.value[7 + i] = -h.value[4 + i];
    }
    return true;
}

uint32_t flow_model_flops()
{
    // Body velocity 2 x 5 (with the shared rotation terms 10), two rows of derivatives
    // (4 x 5 + doubling 4), the rotation row 4, seven scaled entries and the division.
    return 10 + 10 + 24 + 4 + 7 + 2;
}

uint32_t terrain_flow_model_flops()
{
    // R33 7, body velocity 20, the height, its square and the scale 4, two entries 2.
    return 7 + 20 + 4 + 2;
}

uint32_t airspeed_model_flops()
{
    // Air velocity 2, length 6, five entries over the length 6.
    return 2 + 6 + 6;
}

uint32_t sideslip_model_flops()
{
    // Air velocity 2, body velocity 30, the square 1, two rows of derivatives 2 x 34,
    // seven entries of 4 and the wind 2.
    return 2 + 30 + 1 + 68 + 28 + 2;
}

}  // namespace ekf3_flow_air_model
