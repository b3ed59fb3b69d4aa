#pragma once

// Kinematic shaping: stateless functions that move a position, velocity and
// acceleration target toward a request without exceeding speed, acceleration and
// jerk limits, and that convert between sticks, lean angles and accelerations.
//
// The units are the caller's (the position controller uses cm, cm/s, cm/s², cm/s³).
// A float counts as positive at or above FLT_EPSILON, negative at or below
// -FLT_EPSILON and zero in between. Every clamp goes through constrain_value, so
// a NaN becomes the middle of its range and raises "cnstring_nan". Arguments of the
// wrong sign given to the shape_* functions raise "invalid arguments" and leave the
// caller's acceleration untouched.

#include "core/math/vector2.h"
#include "core/math/vector3.h"

// The square-root controller: proportional (gain p) near the set point, constant
// deceleration second_order_limit far from it, so the error closes along the
// fastest curve the limit allows. A positive dt keeps one step from overshooting
// the error. A non-positive limit gives the plain proportional correction.
float sqrt_controller(float error, float p, float second_order_limit, float dt);
Vector2f sqrt_controller(const Vector2f &error, float p, float second_order_limit, float dt);

// The inverse of sqrt_controller (without its dt limit): the error that yields output.
float inv_sqrt_controller(float output, float p, float D_max);

// The distance needed to stop from velocity with gain p and deceleration accel_max.
float stopping_distance(float velocity, float p, float accel_max);

// Integrate one step. A limit vector marks a saturated direction downstream: the
// target does not move further into it while the error there grows.
void update_vel_accel(float &vel, float accel, float dt, float limit, float vel_error);
void update_pos_vel_accel(float &pos, float &vel, float accel, float dt, float limit, float pos_error,
                          float vel_error);
void update_vel_accel_xy(Vector2f &vel, const Vector2f &accel, float dt, const Vector2f &limit,
                         const Vector2f &vel_error);
void update_pos_vel_accel_xy(Vector2f &pos, Vector2f &vel, const Vector2f &accel, float dt, const Vector2f &limit,
                             const Vector2f &pos_error, const Vector2f &vel_error);

// Moves accel toward accel_input by at most jerk_max·dt.
void shape_accel(float accel_input, float &accel, float jerk_max, float dt);
void shape_accel_xy(const Vector2f &accel_input, Vector2f &accel, float jerk_max, float dt);
// Shapes the x and y components only.
void shape_accel_xy(const Vector3f &accel_input, Vector3f &accel, float jerk_max, float dt);

// Shapes accel so that vel follows vel_input (plus the feed-forward accel_input).
void shape_vel_accel(float vel_input, float accel_input, float vel, float &accel, float accel_min, float accel_max,
                     float jerk_max, float dt, bool limit_total_accel);
// In 2-D the along-track part of the correction has priority over the cross-track part.
void shape_vel_accel_xy(const Vector2f &vel_input, const Vector2f &accel_input, const Vector2f &vel,
                        Vector2f &accel, float accel_max, float jerk_max, float dt, bool limit_total_accel);

// Shapes accel so that pos follows pos_input (plus the feed-forward vel_input and accel_input).
void shape_pos_vel_accel(float pos_input, float vel_input, float accel_input, float pos, float vel, float &accel,
                         float vel_min, float vel_max, float accel_min, float accel_max, float jerk_max, float dt,
                         bool limit_total);
void shape_pos_vel_accel_xy(const Vector2f &pos_input, const Vector2f &vel_input, const Vector2f &accel_input,
                            const Vector2f &pos, const Vector2f &vel, Vector2f &accel, float vel_max,
                            float accel_max, float jerk_max, float dt, bool limit_total);

// Limits accel to accel_max, the cross-track part (against vel) first; true when changed.
bool limit_accel_xy(const Vector2f &vel, Vector2f &accel, float accel_max);

// The largest magnitude along direction (z up) within a horizontal limit and climb and
// descent limits (used as magnitudes); 0 for a zero direction or a zero limit.
float kinematic_limit(Vector3f direction, float max_xy, float max_z_pos, float max_z_neg);

// Exponential stick shaping of an input in [-1, 1]; none for expo of 0.95 and above.
float input_expo(float input, float expo);

// Horizontal acceleration (m/s²) of a lean angle in degrees, and back.
float angle_to_accel(float angle_deg);
float accel_to_angle(float accel);

// Normalised roll and pitch sticks to lean angles in degrees: angle_max (capped at 85)
// at full stick, the combined lean never beyond angle_limit (within [10, angle_max]).
void rc_input_to_roll_pitch(float roll_in, float pitch_in, float angle_max, float angle_limit, float &roll_out,
                            float &pitch_out);
