#pragma once

#include "core/math/vector3.h"

// One spline leg of the waypoint navigator: a cubic Hermite curve from an origin to a
// destination with given velocity vectors at both ends, parameterised by u from 0 to 1.
// The target travels it within horizontal and vertical speed limits, slows in bends so
// that the lateral acceleration stays within half the acceleration limit, and arrives
// at no more than the destination speed maximum. Units are the caller's (cm, cm/s, cm/s²).
class SplineCurve {
public:
    // Limits, stored as magnitudes.
    void set_speed_accel(float speed_xy, float speed_up, float speed_down, float accel_xy, float accel_z);

    // Defines the leg. End velocities longer together than four times the leg are scaled
    // down for the shape of the curve only. A zero-length leg is reached at once.
    void set_origin_and_destination(const Vector3f &origin, const Vector3f &destination, const Vector3f &origin_vel,
                                    const Vector3f &destination_vel);

    // Moves the target one step: target_pos becomes the point reached so far, target_vel
    // the velocity for the next step (its speed changes by at most the acceleration
    // limit times dt).
    void advance_target_along_track(float dt, Vector3f &target_pos, Vector3f &target_vel);

    // The curve at u, with its derivatives by u.
    void calc_target_pos_vel(float u, Vector3f &position, Vector3f &velocity, Vector3f &acceleration,
                             Vector3f &jerk) const;

    bool reached() const { return reached_destination; }
    bool is_zero_length() const { return zero_length; }
    const Vector3f &get_destination_vel() const { return destination_vel; }
    // The speed the leg may have at its ends; the navigator lowers them to match the
    // neighbouring legs.
    float get_origin_speed_max() const { return origin_speed_max; }
    void set_origin_speed_max(float speed) { origin_speed_max = speed; }
    float get_destination_speed_max() const { return destination_speed_max; }
    void set_destination_speed_max(float speed) { destination_speed_max = speed; }

private:
    void update_solution(const Vector3f &origin_pos, const Vector3f &destination_pos, const Vector3f &origin_v,
                         const Vector3f &destination_v);
    // At u: the step of u that covers distance_delta, the point, the direction of travel,
    // the speed maximum (speed limit along the direction, the bend, and stopping at the
    // destination at no more than its speed maximum) and the acceleration maximum along
    // the direction. A point without velocity, acceleration and jerk, or zero limits,
    // raise "invalid arguments" and mark the leg reached.
    void calc_dt_speed_max(float u, float distance_delta, float &dt, Vector3f &target_pos, Vector3f &spline_vel_unit,
                           float &speed_max, float &accel_max);
    // The same without the stop at the destination; false for a degenerate point or zero
    // limits.
    bool curve_speed_max(float u, float distance_delta, float &dt, Vector3f &target_pos, Vector3f &spline_vel_unit,
                         float &speed_max, float &accel_max);

    Vector3f origin;
    Vector3f destination;
    Vector3f origin_vel;
    Vector3f destination_vel;
    Vector3f hermite[4];
    float time = 0.0f;
    float speed_xy = 0.0f;
    float speed_up = 0.0f;
    float speed_down = 0.0f;
    float accel_xy = 0.0f;
    float accel_z = 0.0f;
    float origin_speed_max = 0.0f;
    float destination_speed_max = 0.0f;
    bool reached_destination = false;
    bool zero_length = false;
};
