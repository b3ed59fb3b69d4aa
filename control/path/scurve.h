#pragma once

#include <stdint.h>

#include "core/math/vector3.h"

// A straight leg from an origin to a destination, planned as a one-dimensional motion
// along the leg's unit vector: jerk rises and falls along raised-cosine ramps (snap is
// bounded), acceleration and speed are limited along the leg's direction, and the
// start and end speeds can be changed after the leg is planned.
//
// The 23 segments: 0 the starting state; 1-7 the acceleration from the start speed
// (jerk up, constant jerk, jerk down, constant acceleration, and the same mirrored);
// 8-14 a later change of speed (zero length until planned); 15 constant speed; 16-22
// the deceleration to the end speed. Units are the caller's (cm, cm/s, cm/s², cm/s³,
// cm/s⁴; seconds).
class SCurve {
public:
    enum class SegmentType : uint8_t { CONSTANT_JERK = 0, POSITIVE_JERK = 1, NEGATIVE_JERK = 2 };

    static constexpr uint8_t SEGMENTS_MAX = 23;

    SCurve();

    // An empty path.
    void init();

    // Plans the leg with speed and acceleration limits horizontally, up and down
    // (magnitudes), the snap and the jerk limit. A zero-length leg stays empty; limits
    // that leave no positive speed, acceleration, jerk or snap raise "invalid arguments".
    void calculate_track(const Vector3f &origin, const Vector3f &destination, float speed_xy, float speed_up,
                         float speed_down, float accel_xy, float accel_z, float snap_maximum, float jerk_maximum);

    // Starts the leg at up to speed (not above its cruise speed); returns the speed used,
    // 0 for an empty path.
    float set_origin_speed_max(float speed);
    // Ends the leg at up to speed (not above its cruise speed).
    void set_destination_speed_max(float speed);
    // New speed limits for a leg already being flown: ignored once the deceleration runs.
    void set_speed_max(float speed_xy, float speed_up, float speed_down);

    // Advance the leg's time by dt, sample it and add direction·P, V and A to the
    // caller's vectors; the "to" form gives the position relative to the destination.
    void move_from_pos_vel_accel(float dt, Vector3f &pos, Vector3f &vel, Vector3f &accel);
    void move_to_pos_vel_accel(float dt, Vector3f &pos, Vector3f &vel, Vector3f &accel);
    // Adds the state at time t without advancing the leg.
    void move_from_time_pos_vel_accel(float t, Vector3f &pos, Vector3f &vel, Vector3f &accel);

    // Moves the target along the previous leg (which may still be ending), this one and,
    // with fast_waypoint, the next one once the corner conditions allow. True when this
    // leg is finished.
    bool advance_target_along_track(SCurve &prev_leg, SCurve &next_leg, float wp_radius, float accel_corner,
                                    bool fast_waypoint, float dt, Vector3f &target_pos, Vector3f &target_vel,
                                    Vector3f &target_accel);

    bool finished() const;
    float get_time_remaining() const;
    float get_time_elapsed() const { return time; }
    void advance_time(float dt);
    bool valid() const;

    // The along-track jerk, acceleration, velocity and position at time t (zeros for
    // an empty path); the position is never negative.
    void get_jerk_accel_vel_pos_at_time(float t, float &Jt_out, float &At_out, float &Vt_out, float &Pt_out) const;

private:
    struct Segment {
        float jerk_ref;
        SegmentType seg_type;
        float end_time;
        float end_accel;
        float end_vel;
        float end_pos;
    };

    struct Plan {
        float Jm;
        float tj;
        float t2;
        float t4;
        float t6;
    };

    // The jerk profile from V0 toward Vm within a distance L: ramps of tj with jerk Jm,
    // t2 of constant jerk, t4 of constant acceleration, then t6 of constant jerk
    // mirrored. All zero for Vm ≤ V0; an invalid plan raises "invalid arguments".
    static Plan calculate_path(float Sm, float Jm, float V0, float Am, float Vm, float L);
    // The first invalid plan since start-up is logged as SCVE, with the working jerk and
    // acceleration and the plan found.
    static void log_invalid_path(float Sm, float Jm, float V0, float Am, float Vm, float L, const Plan &plan);

    void set_kinematic_limits(float speed_xy, float speed_up, float speed_down, float accel_xy, float accel_z);
    void add_segments(float L);
    // The steps of set_speed_max. Not started: the leg planned again with its start and
    // end speeds within the limit.
    void restart_within_speed_max(float L, float end_speed);
    // A speed change under way, or the cruise, becomes the acceleration phase (segments
    // 0-7) so that the rest can be planned after it.
    void start_from_present_phase();
    // An acceleration that would pass the new limit ends its constant part early.
    void end_acceleration_early(float L);
    // Segments 8-14: the change from the speed of segment 7 to vel_max over the cruise,
    // when the cruise is long enough for it; else they hold segment 7's end state.
    void plan_speed_change();
    // Segments 15-22: the deceleration to end_speed (at most the cruise speed) at the end.
    void plan_deceleration(float L, float end_speed);
    void add_segments_jerk(uint8_t &index, float tj, float Jm, float Tcj);
    void add_segment(uint8_t &index, float end_time, SegmentType seg_type, float jerk_ref, float end_accel,
                     float end_vel, float end_pos);
    void add_segment_const_jerk(uint8_t &index, float tj, float J0);
    void add_segment_incr_jerk(uint8_t &index, float tj, float Jm);
    void add_segment_decr_jerk(uint8_t &index, float tj, float Jm);
    // Segments 1-7 (or 16-22 with mirrored, the jerk's sign turned) of a plan from index.
    void add_plan(uint8_t &index, const Plan &plan, bool mirrored);
    // Zero-length segments holding the end state of the segment before index.
    void add_hold_segments(uint8_t &index, uint8_t count);
    // Moves segments first..last by dP in position and dP/speed in time.
    void shift_segments(uint8_t first, uint8_t last, float dP, float speed);
    // Ends the deceleration with acceleration 0 and no negative speed, at the leg's end.
    void finish_deceleration(float L);
    // On a plan that does not pass valid(): "invalid arguments" and an empty path.
    bool keep_if_valid();

    static void calc_javp_for_segment_const_jerk(float t, float J0, float A0, float V0, float P0, float &Jt,
                                                 float &At, float &Vt, float &Pt);
    static void calc_javp_for_segment_incr_jerk(float t, float tj, float Jm, float A0, float V0, float P0,
                                                float &Jt, float &At, float &Vt, float &Pt);
    static void calc_javp_for_segment_decr_jerk(float t, float tj, float Jm, float A0, float V0, float P0,
                                                float &Jt, float &At, float &Vt, float &Pt);

    // Adds direction·P, V and A at time t to the vectors; returns P.
    float add_state_at(float t, Vector3f &pos, Vector3f &vel, Vector3f &accel) const;
    // End time of the last segment, or of segment `index`; 0 for an empty path.
    float time_end() const;
    float segment_end_time(uint8_t index) const;

    float snap_max;
    float jerk_max;
    float accel_max;
    float vel_max;
    float time;
    float position_sq;
    uint8_t num_segs;
    Segment segment[SEGMENTS_MAX];
    Vector3f track;
    Vector3f delta_unit;
};
