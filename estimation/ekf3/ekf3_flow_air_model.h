#pragma once

// The observation models of the optical-flow, terrain and air-data fusions, apart from the
// filter lane so that their Jacobians can be checked alone. Quaternion, rotation form and
// sparse Jacobian as in the magnetometer models (ekf3_mag_model.h).
//
// T = R(q)^T is the body-from-NED matrix of the state quaternion, rows T0, T1, T2; a
// velocity u in NED seen in body axes is (T0.u, T1.u, T2.u). d(Tk.u)/dq is the
// magnetometer's dm_k/dq with the earth field replaced by u, and d(Tk.u)/du = Tk.
//
// Optical flow (line-of-sight rates of a downward sensor at range r along its axis):
//   los_x =  T1.v / r,   los_y = -T0.v / r,   v the velocity (states 4-6)
//   dlos_x/dq = d(T1.v)/dq / r,  dlos_x/dv = T1 / r;  dlos_y = minus the same with T0.
//
// Terrain estimator (one state: the terrain's down position t, vehicle down position p):
//   r = (t - p) / R33 with R33 = T2[2] = q0²-q1²-q2²+q3², so los_x = T1.v R33 / (t - p) and
//   dlos_x/dt = -T1.v R33 / (t - p)²,   dlos_y/dt = T0.v R33 / (t - p)².
//
// True airspeed, relative air velocity a = (vN - wN, vE - wE, vD), w the wind (22-23):
//   tas = |a|,  dtas/dv = a / |a|,  dtas/dwN = -aN / |a|,  dtas/dwE = -aE / |a|.
//
// Sideslip, body air velocity b = T a:  beta = b_y / b_x,
//   dbeta/dq = (b_x d(T1.a)/dq - b_y d(T0.a)/dq) / b_x²,
//   dbeta/dv = (b_x T1 - b_y T0) / b_x²,  dbeta/dw(N,E) = minus its first two elements.

#include <stdint.h>

#include "estimation/ekf3/ekf3_mag_model.h"

namespace ekf3_flow_air_model {

using ekf3_mag_model::SparseH;

constexpr uint8_t VELOCITY = 4;
constexpr uint8_t WIND = 22;

// T(q) u: a NED vector in body axes.
void body_from_ned(const float q[4], const float u[3], float body[3]);

// The line-of-sight rates of the flow sensor at range `range` (m).
void flow_predict(const float q[4], const float vel[3], float range, float los[2]);
// The Jacobian of rate `axis` (0 x, 1 y): quaternion and velocity.
void flow_jacobian(const float q[4], const float vel[3], float range, uint8_t axis, SparseH &h);

// The flow rates as the terrain estimator sees them, from the terrain's and the vehicle's
// down positions (terrain below the vehicle).
void terrain_flow_predict(const float q[4], const float vel[3], float terrain, float posD, float los[2]);
// Their derivatives over the terrain state.
void terrain_flow_jacobian(const float q[4], const float vel[3], float terrain, float posD, float H[2]);

float airspeed_predict(const float vel[3], const float wind[2]);
// False when the air speed is zero (no Jacobian).
bool airspeed_jacobian(const float vel[3], const float wind[2], SparseH &h);

float sideslip_predict(const float q[4], const float vel[3], const float wind[2]);
// False when the forward air speed's square is at most 1e-9 (the ratio is undefined).
bool sideslip_jacobian(const float q[4], const float vel[3], const float wind[2], SparseH &h);

// The models' own floating-point operations (prediction and Jacobian).
uint32_t flow_model_flops();          // one axis
uint32_t terrain_flow_model_flops();  // both axes
uint32_t airspeed_model_flops();
uint32_t sideslip_model_flops();

}  // namespace ekf3_flow_air_model
