#pragma once

// Simple avoidance: keeps a velocity-controlled vehicle inside the geofence. A desired
// horizontal velocity is reduced or turned along a fence so that the vehicle can stop
// before the fence less its margin (home circle, stored polygons and circles), the climb
// rate is limited below the maximum altitude or the estimator's height limit, a vehicle
// already within the margin is given a back-away velocity, and the change of the
// adjusted velocity is rate limited. Velocities cm/s, accelerations cm/s^2, positions cm
// north-east. There is no obstacle sensor in this system: that contribution is zero.

#include <stdint.h>

#include "core/math/vector2.h"
#include "core/math/vector3.h"
#include "core/param/param.h"

class SK_Fence;

class SK_Avoid {
public:
    // AVOID_ENABLE bits.
    static constexpr int8_t ENABLE_FENCE = 1 << 0;
    static constexpr int8_t ENABLE_PROXIMITY = 1 << 1;

    enum class Behaviour : int8_t { SLIDE = 0, STOP = 1 };

    SK_Avoid();
    SK_Avoid(const SK_Avoid &) = delete;
    SK_Avoid &operator=(const SK_Avoid &) = delete;

    static SK_Avoid *get_singleton() { return _singleton; }
    static const NV_Param::GroupInfo var_info[];

    // The desired velocity adjusted to the fences; `backing_up` is only ever set here
    // (the caller clears it).
    void adjust_velocity(Vector3f &desired_vel_cms, bool &backing_up, float kP, float accel_cmss, float kP_z,
                         float accel_cmss_z, float dt);
    // Climbs limited below the altitude limits; descents pass.
    void adjust_velocity_z(float kP, float accel_cmss, float &climb_rate_cms, float &backup_speed, float dt);
    void adjust_roll_pitch(float &roll, float &pitch, float angle_max) const;

    // The largest speed from which the vehicle still stops within the distance.
    float get_max_speed(float kP, float accel_cmss, float distance_cm, float dt) const;
    // Limits the component of the velocity along `limit_direction` (a unit vector).
    void limit_velocity_2D(float kP, float accel_cmss, Vector2f &desired_vel_cms, const Vector2f &limit_direction,
                           float limit_distance_cm, float dt) const;

    // The obstacle-avoidance switch of the auxiliary function, and the vehicle's
    // low-altitude flag; both gate only the obstacle contribution.
    void set_proximity_enabled(bool on) { _proximity_enabled = on; }
    bool proximity_enabled() const { return _proximity_enabled; }
    void set_proximity_alt_enabled(bool on) { _proximity_alt_enabled = on; }
    float alt_min_m() const { return _alt_min.get(); }

    // Time of the last call that changed the velocity, ms.
    uint32_t last_limit_time_ms() const { return _last_limit_time_ms; }

private:
    // Back-away velocities folded per quadrant so that several limits pushing the same
    // way do not add up.
    struct Quadrants {
        Vector2f q[4];
        float up = 0.0f;
        float down = 0.0f;
        void add(const Vector2f &v);
        void add(const Vector3f &v);
        Vector2f sum() const { return q[0] + q[1] + q[2] + q[3]; }
    };

    void adjust_velocity_fence(float kP, float accel_cmss, Vector3f &desired_vel_cms, Vector3f &backup_vel,
                               float kP_z, float accel_cmss_z, float dt);
    void adjust_velocity_circle_fence(float kP, float accel_cmss, Vector2f &desired_vel_cms, Quadrants &quads,
                                      float dt);
    void adjust_velocity_inclusion_and_exclusion_polygons(float kP, float accel_cmss, Vector2f &desired_vel_cms,
                                                          Quadrants &quads, float dt);
    void adjust_velocity_inclusion_circles(float kP, float accel_cmss, Vector2f &desired_vel_cms, Quadrants &quads,
                                           float dt);
    void adjust_velocity_exclusion_circles(float kP, float accel_cmss, Vector2f &desired_vel_cms, Quadrants &quads,
                                           float dt);
    void adjust_velocity_polygon(float kP, float accel_cmss, Vector2f &desired_vel_cms, Quadrants &quads,
                                 const Vector2f *boundary, uint16_t num_points, float margin_cm, float dt,
                                 bool stay_inside);
    // The fence when stored circles of the kind are in use, with the vehicle's position
    // from the origin, cm; null otherwise.
    const SK_Fence *fence_with_circles(bool inclusion, Vector2f &position_cm) const;
    void calc_backup_velocity_2D(float kP, float accel_cmss, Quadrants &quads, float back_distance_cm,
                                 Vector2f limit_direction, float dt) const;
    // Stops at or slides along a circle of `radius` around the origin of `position`.
    void limit_inside_circle(float kP, float accel_cmss, Vector2f &desired_vel_cms, const Vector2f &position,
                             const Vector2f &stopping_offset, float radius, float dt, bool &stopped) const;
    void limit_accel(const Vector3f &original_vel, Vector3f &modified_vel, float dt);
    void log(const Vector3f &desired, const Vector3f &modified, bool backing_up);
    Behaviour behaviour() const { return Behaviour(_behavior.get()); }
    float get_stopping_distance(float kP, float accel_cmss, float speed_cms) const;

    static SK_Avoid *_singleton;

    NV_Int8 _enabled;
    NV_Int16 _angle_max;
    NV_Float _dist_max;
    NV_Float _margin;
    NV_Int8 _behavior;
    NV_Float _backup_speed_max;
    NV_Float _alt_min;
    NV_Float _accel_max;
    NV_Float _backup_deadzone;
    NV_Float _backup_speed_z_max;

    bool _proximity_enabled = true;
    bool _proximity_alt_enabled = true;
    uint32_t _last_limit_time_ms = 0;
    uint32_t _last_log_ms = 0;
    Vector3f _prev_avoid_vel;
};

namespace NV {
SK_Avoid *sk_avoid();
}
