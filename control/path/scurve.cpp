/*
 * Plans the motion along a straight leg as a chain of segments with smooth jerk ramps, and plays
 * it back against a running time. A leg is a start state, an acceleration, an optional speed
 * change, a cruise and a deceleration; each segment is computed from the end state of the one
 * before. `calculate_track` has to come first, since the speed setters do nothing without a
 * complete table. They replan parts of it, and `advance_target_along_track` then sums the states
 * of neighbouring legs to round a corner. A plan that fails `valid` is replaced by an empty leg.
 */
#include "control/path/scurve.h"

#include "board/hal/system.h"
#include "control/shaping/control_shaping.h"
#include "core/internal_error/internal_error.h"
#include "core/logger/logger.h"

namespace {

// Segment numbers.
constexpr uint8_t SEG_INIT = 0;
// Segments 1 to 3 build the acceleration up to its peak, 4 holds the peak, and 5 to 7 bring it
// back to zero.
constexpr uint8_t SEG_ACCEL_JERK_END = 3;
constexpr uint8_t SEG_ACCEL_MAX = 4;
constexpr uint8_t SEG_ACCEL_END = 7;
// These seven have zero length unless the speed limit changes in mid-leg.
constexpr uint8_t SEG_SPEED_CHANGE_START = 8;
constexpr uint8_t SEG_SPEED_CHANGE_END = 14;
constexpr uint8_t SEG_CONST = 15;
constexpr uint8_t SEG_DECEL_END = 22;
constexpr uint8_t SPEED_CHANGE_SEGMENTS = SEG_SPEED_CHANGE_END - SEG_ACCEL_END;

// A speed change is planned only when the cruise lasts this many estimated jerk times.
constexpr float SPEED_CHANGE_TIMES = 12.0f;

inline float sq(float x) { return x * x; }
inline float cube(float x) { return x * x * x; }
// NaN in the second argument goes through, so a broken term reaches the final check.
inline float min_f(float a, float b) { return a < b ? a : b; }
inline float max_f(float a, float b) { return a > b ? a : b; }

// The default argument is evaluated at the call, so each caller reports its own line.
void invalid_arguments(uint32_t line = __builtin_LINE())
{
    NV::internalerror().error(NV_InternalError::error_t::invalid_arguments, uint16_t(line));
}

// The positive root of the time of constant acceleration t4 that covers L: the
// quadratic of the distance of the profile in t4.
float constant_accel_time_by_distance(float A, float Jm, float V0, float tj, float L)
{
    // Each end of the profile takes tr = tj + A / Jm, and the distance is (V0 + A * (tr + t4) / 2)
    // * (2 * tr + t4). With A 2, Jm 4, tj 0.25, V0 0 and L 2.5, D is 169 and `rest` is -9, so the
    // roots are 0.5 and -2.75, and 0.5 is returned.
    const float D = sq(sq(A)) / 4.0f + sq(Jm) * sq(V0) + sq(A) * sq(Jm) * sq(tj) / 4.0f + 2.0f * A * sq(Jm) * L -
                    sq(A) * Jm * V0 + cube(A) * Jm * tj / 2.0f - A * sq(Jm) * V0 * tj;
    const float rest = -1.5f * sq(A) - Jm * V0 - 1.5f * A * Jm * tj;
    const float root_pos = (rest + std::sqrt(D)) / (A * Jm);
    const float root_neg = (rest - std::sqrt(D)) / (A * Jm);
    return max_f(root_pos, root_neg);
}

// The time of constant acceleration t4 that reaches Vm.
float constant_accel_time_by_speed(float A, float Jm, float V0, float Vm, float tj)
{
    // The ramps alone gain A * tj + A * A / Jm. With A 2, Jm 4, tj 0.25, V0 0 and Vm 5 that is
    // 1.5, and the other 3.5 m/s take 1.75 s. The result is negative when the ramps alone
    // overshoot Vm, so callers clamp it at 0.
    return -(V0 - Vm + A * tj + sq(A) / Jm) / A;
}

}  // namespace

SCurve::SCurve()
{
    init();
}

void SCurve::init()
{
    snap_max = 0.0f;
    jerk_max = 0.0f;
    accel_max = 0.0f;
    vel_max = 0.0f;
    time = 0.0f;
    position_sq = 0.0f;
    num_segs = SEG_INIT;
    uint8_t index = SEG_INIT;
    // Segment 0 has no duration; it only carries the state from which segment 1 is computed.
    add_segment(index, 0.0f, SegmentType::CONSTANT_JERK, 0.0f, 0.0f, 0.0f, 0.0f);
    track.zero();
    delta_unit.zero();
}

void SCurve::calculate_track(const Vector3f &origin, const Vector3f &destination, float speed_xy, float speed_up,
                             float speed_down, float accel_xy, float accel_z, float snap_maximum,
                             float jerk_maximum)
{
    // Clearing first means that each early return leaves an empty leg, which `finished` reports as
    // done at once.
    init();
    track = destination - origin;
    // The square of a very short track can underflow to zero although its components are not zero.
    if (track.is_zero() || is_zero(track.length_squared())) {
        track.zero();
        return;
    }
    snap_max = snap_maximum;
    jerk_max = jerk_maximum;
    // Needs `track`, because the limits depend on its direction.
    set_kinematic_limits(speed_xy, speed_up, speed_down, accel_xy, accel_z);
    if (!is_positive(snap_max) || !is_positive(jerk_max) || !is_positive(accel_max) || !is_positive(vel_max)) {
        invalid_arguments();
        init();
        return;
    }
    const float track_length = track.length();
    delta_unit = is_zero(track_length) ? Vector3f() : track / track_length;
    add_segments(track_length);
    keep_if_valid();
}

void SCurve::set_kinematic_limits(float speed_xy, float speed_up, float speed_down, float accel_xy, float accel_z)
{
    vel_max = kinematic_limit(track, std::fabs(speed_xy), std::fabs(speed_up), std::fabs(speed_down));
    accel_max = kinematic_limit(track, std::fabs(accel_xy), std::fabs(accel_z), std::fabs(accel_z));
}

float SCurve::set_origin_speed_max(float speed)
{
    if (num_segs != SEGMENTS_MAX) {
        return 0.0f;
    }
    if (is_equal(segment[SEG_INIT].end_vel, speed)) {
        return speed;
    }
    const float Vm = segment[SEG_ACCEL_END].end_vel;
    const float track_length = track.length();
    // A start speed above the peak speed of the leg is cut to it, and the cut value is what the
    // caller gets back.
    speed = min_f(speed, Vm);

    uint8_t index = SEG_INIT;
    add_segment(index, 0.0f, SegmentType::CONSTANT_JERK, 0.0f, 0.0f, speed, 0.0f);
    add_plan(index, calculate_path(snap_max, jerk_max, speed, accel_max, Vm, 0.5f * track_length), false);
    // an acceleration that does not fit into half the leg starts before the origin
    shift_segments(SEG_INIT, SEG_ACCEL_END, min_f(0.0f, 0.5f * track_length - segment[SEG_ACCEL_END].end_pos),
                   segment[SEG_ACCEL_END].end_vel);
    // Eight holds: the seven of the speed change and the cruise, which `finish_deceleration`
    // stretches later.
    add_hold_segments(index, SEG_CONST - SEG_ACCEL_END);
    // The deceleration is planned down to a stop, so an end speed set earlier is lost.
    // `set_destination_speed_max` has to be called after this method.
    add_plan(index,
             calculate_path(snap_max, jerk_max, 0.0f, accel_max, segment[SEG_CONST].end_vel, 0.5f * track_length),
             true);
    finish_deceleration(track_length);
    return keep_if_valid() ? speed : 0.0f;
}

void SCurve::set_destination_speed_max(float speed)
{
    if (num_segs != SEGMENTS_MAX || is_equal(segment[SEG_DECEL_END].end_vel, speed)) {
        return;
    }
    const float Vm = segment[SEG_CONST].end_vel;
    const float track_length = track.length();
    speed = min_f(speed, Vm);

    uint8_t index = SEG_CONST;
    // The cruise starts with zero length, because the distance left for it is known only once the
    // deceleration has been laid down.
    add_segment_const_jerk(index, 0.0f, 0.0f);
    add_plan(index, calculate_path(snap_max, jerk_max, speed, accel_max, Vm, 0.5f * track_length), true);
    finish_deceleration(track_length);
    keep_if_valid();
}

void SCurve::set_speed_max(float speed_xy, float speed_up, float speed_down)
{
    if (num_segs != SEGMENTS_MAX) {
        return;
    }
    const float Vm = kinematic_limit(delta_unit, speed_xy, speed_up, std::fabs(speed_down));
    if (is_equal(Vm, vel_max) || is_zero(Vm)) {
        return;
    }
    // Stored even if the deceleration has begun and the segments stay as they are;
    // `advance_target_along_track` also reads it as the speed limit for a corner.
    vel_max = Vm;
    if (time >= segment[SEG_CONST].end_time) {
        // the deceleration is under way
        return;
    }
    // Both values are read here because the steps below overwrite the segment they come from.
    const float L = segment[SEG_DECEL_END].end_pos;
    const float Vend = min_f(vel_max, segment[SEG_DECEL_END].end_vel);
    if (is_zero(time)) {
        restart_within_speed_max(L, Vend);
        return;
    }
    // The order matters. The first step moves the present phase into segments 0 to 7, the second
    // may lower the speed reached there, the third needs that speed and the cruise distance, and
    // the last completes the table that the third leaves short.
    start_from_present_phase();
    end_acceleration_early(L);
    plan_speed_change();
    plan_deceleration(L, Vend);
    keep_if_valid();
}

void SCurve::restart_within_speed_max(float L, float end_speed)
{
    // Saved before segment 0 is overwritten. The origin speed is then restored before the end
    // speed, since setting the origin replans the deceleration to a stop.
    const float V0 = segment[SEG_INIT].end_vel;
    uint8_t index = SEG_INIT;
    add_segment(index, 0.0f, SegmentType::CONSTANT_JERK, 0.0f, 0.0f, 0.0f, 0.0f);
    add_segments(L);
    set_origin_speed_max(min_f(vel_max, V0));
    set_destination_speed_max(end_speed);
}

void SCurve::start_from_present_phase()
{
    if (time >= segment[SEG_ACCEL_END].end_time && time < segment[SEG_SPEED_CHANGE_END].end_time) {
        // a speed change is under way: it becomes the acceleration phase
        const Segment &end = segment[SEG_ACCEL_END];
        // `end` refers to segment 7, which the loop overwrites, so its state has to be saved in
        // segment 0 first.
        segment[SEG_INIT] = {0.0f, SegmentType::CONSTANT_JERK, end.end_time, end.end_accel, end.end_vel, end.end_pos};
        for (uint8_t i = SEG_INIT + 1; i <= SEG_ACCEL_END; i++) {
            segment[i] = segment[i + SPEED_CHANGE_SEGMENTS];
        }
    } else if (time >= segment[SEG_SPEED_CHANGE_END].end_time) {
        // cruising: the present state ends the acceleration phase
        float Jt, At, Vt, Pt;
        // Must be read while the old table is whole, because the lookup uses the segments replaced
        // below.
        get_jerk_accel_vel_pos_at_time(time, Jt, At, Vt, Pt);
        const Segment &end = segment[SEG_SPEED_CHANGE_END];
        // `end` is segment 14, which the loop replaces too, so this copy comes first. Segments 1
        // to 14 then all end at the present moment and state.
        segment[SEG_INIT] = {0.0f, SegmentType::CONSTANT_JERK, end.end_time, 0.0f, end.end_vel, end.end_pos};
        for (uint8_t i = SEG_INIT + 1; i <= SEG_SPEED_CHANGE_END; i++) {
            segment[i] = {0.0f, SegmentType::CONSTANT_JERK, time, At, Vt, Pt};
        }
    }
}

void SCurve::end_acceleration_early(float L)
{
    const Segment &accel_max_seg = segment[SEG_ACCEL_MAX];
    // Without a stretch of constant acceleration there is nothing to cut short. The last test also
    // leaves out a slowing phase, whose acceleration is negative.
    const float accel_max_duration = accel_max_seg.end_time - segment[SEG_ACCEL_JERK_END].end_time;
    if (time >= accel_max_seg.end_time || !is_positive(accel_max_duration) ||
        segment[SEG_ACCEL_END].end_vel <= vel_max || !is_positive(accel_max_seg.end_accel)) {
        return;
    }
    // end the constant acceleration now or at the new limit, whichever comes later
    const float start = max_f(time, segment[SEG_ACCEL_JERK_END].end_time);
    // The second term is the speed reached if the constant acceleration stopped at `start`. With
    // 10 m/s planned, an acceleration of 2 due to end at 6 s and a present time of 4 s, it is 10 -
    // 2 * 2 = 6. A new limit of 5 therefore gives 6, and a limit of 8 gives 8.
    const float Vc =
        max_f(vel_max, segment[SEG_ACCEL_END].end_vel - accel_max_seg.end_accel * (accel_max_seg.end_time - start));
    uint8_t index = SEG_INIT + 1;
    // Planning starts from segment 0 as it stands, so the time and place where the acceleration
    // began are kept.
    add_plan(index, calculate_path(snap_max, jerk_max, segment[SEG_INIT].end_vel, accel_max, Vc, 0.5f * L), false);
    add_hold_segments(index, SEG_CONST - SEG_ACCEL_END);
    // This stop is provisional: it fixes where the cruise ends, which `plan_speed_change` uses as
    // its distance, and `plan_deceleration` then replaces it.
    add_plan(index, calculate_path(snap_max, jerk_max, 0.0f, accel_max, Vc, 0.5f * L), true);
    finish_deceleration(L);
}

void SCurve::plan_deceleration(float L, float end_speed)
{
    const float Ve = min_f(segment[SEG_SPEED_CHANGE_END].end_vel, end_speed);
    uint8_t index = SEG_CONST;
    add_segment_const_jerk(index, 0.0f, 0.0f);
    // Only a real drop in speed is planned. Otherwise the deceleration becomes holds of zero
    // length, and the leg ends at cruise speed.
    if (Ve < segment[SEG_SPEED_CHANGE_END].end_vel) {
        add_plan(index,
                 calculate_path(snap_max, jerk_max, Ve, accel_max, segment[SEG_CONST].end_vel,
                                L - segment[SEG_CONST].end_pos),
                 true);
    } else {
        add_hold_segments(index, SEG_DECEL_END - SEG_CONST);
    }
    finish_deceleration(L);
}

void SCurve::plan_speed_change()
{
    uint8_t index = SEG_SPEED_CHANGE_START;
    // The holds go in first, so each early return below leaves a leg without a speed change.
    // Segment 15 is untouched, and its end position still gives the cruise distance.
    add_hold_segments(index, SPEED_CHANGE_SEGMENTS);
    const float V7 = segment[SEG_ACCEL_END].end_vel;
    if (is_equal(vel_max, V7)) {
        return;
    }
    const float Lc = segment[SEG_CONST].end_pos - segment[SEG_ACCEL_END].end_pos;
    // The jerk ramp time of `calculate_path`, capped at 1 s.
    const float t_est = min_f(jerk_max * NV_PI / (2.0f * snap_max), 1.0f);
    const bool slowing = vel_max < V7;
    Plan plan;
    if (slowing) {
        // Written as a negated comparison, the test also gives up when a value is NaN.
        if (!(SPEED_CHANGE_TIMES * t_est < Lc / V7)) {
            return;
        }
        plan = calculate_path(snap_max, jerk_max, vel_max, accel_max, V7, 0.5f * Lc);
    } else {
        if (!(V7 < Lc / (SPEED_CHANGE_TIMES * t_est))) {
            return;
        }
        // The target is capped so that the cruise distance at that speed still lasts the required
        // time. With Lc 60 and `t_est` 0.5 the cap is 60 / 6 = 10 m/s, even if the new limit is
        // 15.
        plan = calculate_path(snap_max, jerk_max, V7, accel_max, min_f(vel_max, Lc / (SPEED_CHANGE_TIMES * t_est)),
                              0.5f * Lc);
    }
    // A zero Jm marks a plan that is empty or failed; the holds then stay in place.
    if (!is_zero(plan.Jm) && !is_negative(plan.t2) && !is_negative(plan.t4) && !is_negative(plan.t6)) {
        index = SEG_SPEED_CHANGE_START;
        add_plan(index, plan, slowing);
    }
}

SCurve::Plan SCurve::calculate_path(float Sm, float Jm, float V0, float Am, float Vm, float L)
{
    Plan plan{0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    if (!is_positive(Sm) || !is_positive(Jm) || !is_positive(Am) || !is_positive(Vm) || !is_positive(L)) {
        invalid_arguments();
        return plan;
    }
    // No speed to gain: the plan of zeros makes seven segments of zero length that keep the state.
    if (Vm <= V0) {
        return plan;
    }

    // A half cosine rising to Jm over tj has its steepest slope, Jm * pi / (2 * tj), at its
    // middle; setting that equal to Sm gives tj. With Jm 2 and Sm 10 it is 0.314 s.
    float tj = Jm * NV_PI / (2.0f * Sm);
    const float At = min_f(min_f(Am, (Vm - V0) / (2.0f * tj)), (L + 4.0f * V0 * tj) / (4.0f * sq(tj)));
    float t2;
    float t4;
    if (std::fabs(At) < Jm * tj) {
        // the jerk ramps alone reach the acceleration needed
        float A;
        if (is_zero(V0)) {
            // From rest, tj itself is shortened. With Jm = 2 * Sm * tj / pi and a peak
            // acceleration of Jm * tj, the terms are the ramp times at which the four ramps use up
            // the distance, reach Vm, or reach Am. The snap stays at its limit.
            tj = min_f(min_f(min_f(tj, std::pow(L * NV_PI / (8.0f * Sm), 0.25f)), std::cbrt(Vm * NV_PI / (4.0f * Sm))),
                       safe_sqrt(Am * NV_PI / (2.0f * Sm)));
            Jm = 2.0f * Sm * tj / NV_PI;
            A = Jm * tj;
        } else {
            // With a start speed, tj is kept and the jerk is lowered instead, so the snap falls
            // below its limit.
            A = At;
            Jm = A / tj;
        }
        t2 = 0.0f;
        // The ramps gain 2 * A * tj in speed over 4 * tj of time. If that already uses up the
        // speed or the distance, no constant acceleration is left.
        if (Vm <= V0 + 2.0f * A * tj || L <= 4.0f * V0 * tj + 4.0f * A * sq(tj)) {
            t4 = 0.0f;
        } else {
            t4 = max_f(0.0f, min_f(constant_accel_time_by_speed(A, Jm, V0, Vm, tj),
                                   constant_accel_time_by_distance(A, Jm, V0, tj, L)));
        }
    } else if (Vm < V0 + Am * tj + sq(Am) / Jm ||
               L < (cube(Am) + Am * Jm * (2.0f * V0 + 2.0f * Am * tj)) / sq(Jm) + 2.0f * V0 * tj + Am * sq(tj)) {
        // the speed or the distance does not allow the full acceleration
        const float root = std::sqrt(4.0f * (Vm - V0) / Jm + sq(tj));
        const float by_speed = max_f(-Jm * (tj - root) / 2.0f, -Jm * (tj + root) / 2.0f);
        // The distance condition without constant acceleration is a cubic in the peak
        // acceleration; P, Q and C give its real root, and the last term undoes the shift that
        // removed the square term.
        const float P = sq(Jm) * sq(tj) / 9.0f - (2.0f / 3.0f) * Jm * V0;
        const float Q = (8.0f / 27.0f) * cube(Jm) * cube(tj) - sq(Jm) * L / 2.0f -
                        Jm * tj * (sq(Jm) * sq(tj) + 2.0f * Jm * V0) / 3.0f + tj * sq(Jm) * V0;
        const float C = std::cbrt(std::sqrt(sq(Q) - cube(P)) - Q);
        const float by_distance = P / C + C - (2.0f / 3.0f) * Jm * tj;
        Am = min_f(min_f(Am, by_speed), by_distance);
        // A ramp up and a ramp down of jerk add Jm * tj / 2 each and the hold between them adds Jm
        // * t2, so the peak is Jm * (tj + t2).
        t2 = Am / Jm - tj;
        t4 = 0.0f;
    } else {
        t2 = Am / Jm - tj;
        t4 = max_f(0.0f, min_f(constant_accel_time_by_speed(Am, Jm, V0, Vm, tj),
                               constant_accel_time_by_distance(Am, Jm, V0, tj, L)));
    }

    // The build-up and the release of the acceleration are symmetric, so t6 equals t2.
    plan = {Jm, tj, t2, t4, t2};
    const float outputs[] = {plan.Jm, plan.tj, plan.t2, plan.t4, plan.t6};
    for (float v : outputs) {
        if (!std::isfinite(v) || is_negative(v)) {
            invalid_arguments();
            // Jm and Am may already have been lowered above, so the record holds the values in use
            // at the failure, not always the arguments.
            log_invalid_path(Sm, Jm, V0, Am, Vm, L, plan);
            return {0.0f, tj, 0.0f, 0.0f, 0.0f};
        }
    }
    return plan;
}

void SCurve::log_invalid_path(float Sm, float Jm, float V0, float Am, float Vm, float L, const Plan &plan)
{
    // Shared by all objects, so at most one failure is written per run.
    static bool logged;
    if (logged) {
        return;
    }
    logged = true;
    NV_Logger *logger = NV::logger();
    if (logger == nullptr) {
        return;
    }
    logger->Write("SCVE", "TimeUS,Sm,Jm,V0,Am,Vm,L,Jm_out,tj_out,t2_out,t4_out,t6_out", "s-----------",
                  "F-----------", "Qfffffffffff", NV_HAL::micros64(), double(Sm), double(Jm), double(V0),
                  double(Am), double(Vm), double(L), double(plan.Jm), double(plan.tj), double(plan.t2),
                  double(plan.t4), double(plan.t6));
}

void SCurve::add_segments(float L)
{
    if (is_zero(L)) {
        return;
    }
    // One plan from rest over half the leg serves both ends: forwards for the acceleration and
    // mirrored for the deceleration.
    const Plan plan = calculate_path(snap_max, jerk_max, 0.0f, accel_max, vel_max, 0.5f * L);
    uint8_t index = SEG_INIT + 1;
    add_plan(index, plan, false);
    add_hold_segments(index, SPEED_CHANGE_SEGMENTS);
    const Segment &speed_change_end = segment[SEG_SPEED_CHANGE_END];
    // A leg of 100 m whose acceleration covers 20 m and reaches 10 m/s cruises for 60 / 10 = 6 s.
    // If the plan failed, the speed is 0 and the time becomes infinite, which `valid` refuses.
    const float cruise_time = max_f(0.0f, (L - 2.0f * speed_change_end.end_pos) / speed_change_end.end_vel);
    add_segment_const_jerk(index, cruise_time, 0.0f);
    add_plan(index, plan, true);
    // Rounding in the chained segments can leave a small remainder, while `valid` requires a zero
    // end acceleration and no negative speed.
    segment[SEG_DECEL_END].end_accel = 0.0f;
    segment[SEG_DECEL_END].end_vel = 0.0f;
}

void SCurve::add_plan(uint8_t &index, const Plan &plan, bool mirrored)
{
    // A mirrored plan runs the same profile backwards in time: the jerk changes sign and t2 and t6
    // swap places, so the speed falls from Vm to V0 over the same distance.
    const float J = mirrored ? -plan.Jm : plan.Jm;
    add_segments_jerk(index, plan.tj, J, mirrored ? plan.t6 : plan.t2);
    add_segment_const_jerk(index, plan.t4, 0.0f);
    add_segments_jerk(index, plan.tj, -J, mirrored ? plan.t2 : plan.t6);
    // The ramps cancel only up to rounding; an acceleration left here would bend the zero-jerk
    // segments that follow.
    segment[index - 1].end_accel = 0.0f;
}

void SCurve::add_hold_segments(uint8_t &index, uint8_t count)
{
    for (uint8_t i = 0; i < count; i++) {
        add_segment_const_jerk(index, 0.0f, 0.0f);
    }
}

void SCurve::shift_segments(uint8_t first, uint8_t last, float dP, float speed)
{
    if (is_zero(dP)) {
        return;
    }
    // Time and position move together along a line of constant speed, so the cruise still joins
    // up. If an acceleration ends at 12 m, half the leg is 10 m and the speed is 4, then dP is -2
    // and dt is -0.5: the leg starts half a second into its acceleration.
    const float dt = dP / speed;
    for (uint8_t i = first; i <= last; i++) {
        segment[i].end_time += dt;
        segment[i].end_pos += dP;
    }
}

void SCurve::finish_deceleration(float L)
{
    Segment &end = segment[SEG_DECEL_END];
    end.end_accel = 0.0f;
    // Removes a slightly negative speed left by rounding; a NaN still passes through to `valid`.
    end.end_vel = max_f(0.0f, end.end_vel);
    // the cruise takes up what the deceleration leaves of the leg
    shift_segments(SEG_CONST, SEG_DECEL_END, max_f(0.0f, L - end.end_pos), segment[SEG_CONST].end_vel);
}

bool SCurve::keep_if_valid()
{
    if (valid()) {
        return true;
    }
    invalid_arguments();
    init();
    return false;
}

void SCurve::add_segments_jerk(uint8_t &index, float tj, float Jm, float Tcj)
{
    add_segment_incr_jerk(index, tj, Jm);
    add_segment_const_jerk(index, Tcj, Jm);
    add_segment_decr_jerk(index, tj, Jm);
}

void SCurve::add_segment(uint8_t &index, float end_time, SegmentType seg_type, float jerk_ref, float end_accel,
                         float end_vel, float end_pos)
{
    if (index >= SEGMENTS_MAX) {
        return;
    }
    segment[index] = {jerk_ref, seg_type, end_time, end_accel, end_vel, end_pos};
    index++;
    // Writing in the middle of the table shortens it until the last segment is written again.
    // Meanwhile the lookups return zeros, so an edit has to run on to segment 22.
    num_segs = index;
}

void SCurve::add_segment_const_jerk(uint8_t &index, float tj, float J0)
{
    // Needs an index of at least 1 and a finished previous segment.
    const Segment &prev = segment[index - 1];
    float Jt, At, Vt, Pt;
    calc_javp_for_segment_const_jerk(tj, J0, prev.end_accel, prev.end_vel, prev.end_pos, Jt, At, Vt, Pt);
    add_segment(index, prev.end_time + tj, SegmentType::CONSTANT_JERK, J0, At, Vt, Pt);
}

void SCurve::add_segment_incr_jerk(uint8_t &index, float tj, float Jm)
{
    const Segment &prev = segment[index - 1];
    float Jt, At, Vt, Pt;
    calc_javp_for_segment_incr_jerk(tj, tj, Jm, prev.end_accel, prev.end_vel, prev.end_pos, Jt, At, Vt, Pt);
    add_segment(index, prev.end_time + max_f(0.0f, tj), SegmentType::POSITIVE_JERK, Jm, At, Vt, Pt);
}

void SCurve::add_segment_decr_jerk(uint8_t &index, float tj, float Jm)
{
    const Segment &prev = segment[index - 1];
    float Jt, At, Vt, Pt;
    calc_javp_for_segment_decr_jerk(tj, tj, Jm, prev.end_accel, prev.end_vel, prev.end_pos, Jt, At, Vt, Pt);
    add_segment(index, prev.end_time + max_f(0.0f, tj), SegmentType::NEGATIVE_JERK, Jm, At, Vt, Pt);
}

void SCurve::calc_javp_for_segment_const_jerk(float t, float J0, float A0, float V0, float P0, float &Jt, float &At,
                                              float &Vt, float &Pt)
{
    Jt = J0;
    At = A0 + J0 * t;
    Vt = V0 + A0 * t + 0.5f * J0 * sq(t);
    Pt = P0 + V0 * t + 0.5f * A0 * sq(t) + (1.0f / 6.0f) * J0 * cube(t);
}

// Jerk rising from 0 to Jm along half a cosine over tj.
void SCurve::calc_javp_for_segment_incr_jerk(float t, float tj, float Jm, float A0, float V0, float P0, float &Jt,
                                             float &At, float &Vt, float &Pt)
{
    if (!is_positive(tj)) {
        Jt = 0.0f;
        At = A0;
        Vt = V0;
        Pt = P0;
        return;
    }
    const float Alpha = Jm / 2.0f;
    const float Beta = NV_PI / tj;
    const float AlphaBeta2 = Alpha / sq(Beta);
    Jt = Alpha * (1.0f - std::cos(Beta * t));
    At = A0 + Alpha * t - Alpha / Beta * std::sin(Beta * t);
    Vt = V0 + A0 * t + Alpha / 2.0f * sq(t) + AlphaBeta2 * std::cos(Beta * t) - AlphaBeta2;
    Pt = P0 + V0 * t + 0.5f * A0 * sq(t) - AlphaBeta2 * t + Alpha / 6.0f * cube(t) +
         Alpha / cube(Beta) * std::sin(Beta * t);
}

// Jerk falling from Jm to 0 along the second half of the same cosine: the first half's
// formula taken one ramp further, from the state one ramp before the start (AT, VT and
// PT are what a whole first half adds from rest).
void SCurve::calc_javp_for_segment_decr_jerk(float t, float tj, float Jm, float A0, float V0, float P0, float &Jt,
                                             float &At, float &Vt, float &Pt)
{
    if (!is_positive(tj)) {
        // a ramp of no duration holds the start state
        calc_javp_for_segment_incr_jerk(t, tj, Jm, A0, V0, P0, Jt, At, Vt, Pt);
        return;
    }
    const float Alpha = Jm / 2.0f;
    const float Beta = NV_PI / tj;
    const float AT = Alpha * tj;
    const float VT = Alpha * (sq(tj) / 2.0f - 2.0f / sq(Beta));
    const float PT = Alpha * (-tj / sq(Beta) + cube(tj) / 6.0f);
    const float A_before = A0 - AT;
    const float V_before = V0 - VT - A_before * tj;
    const float P_before = P0 - PT - (V0 - VT) * tj + 0.5f * A_before * sq(tj);
    calc_javp_for_segment_incr_jerk(t + tj, tj, Jm, A_before, V_before, P_before, Jt, At, Vt, Pt);
}

void SCurve::get_jerk_accel_vel_pos_at_time(float t, float &Jt_out, float &At_out, float &Vt_out,
                                            float &Pt_out) const
{
    Jt_out = At_out = Vt_out = Pt_out = 0.0f;
    if (num_segs != SEGMENTS_MAX) {
        return;
    }
    // the segment whose end time first exceeds t
    uint8_t pnt = num_segs;
    // Afterwards the previous end time is at most t and this segment's end lies beyond it, so
    // segments of zero length are passed over.
    while (pnt > 0 && t < segment[pnt - 1].end_time) {
        pnt--;
    }
    float Jt = 0.0f, At = 0.0f, Vt = 0.0f, Pt = 0.0f;
    if (pnt == 0 || pnt == num_segs) {
        // before the start or after the end: the end state held with zero jerk
        const Segment &end = segment[pnt == 0 ? SEG_INIT : SEG_DECEL_END];
        // Before the start the time difference is negative, so the state is run backwards from
        // segment 0.
        calc_javp_for_segment_const_jerk(t - end.end_time, 0.0f, end.end_accel, end.end_vel, end.end_pos, Jt, At,
                                         Vt, Pt);
    } else {
        const Segment &prev = segment[pnt - 1];
        const Segment &seg = segment[pnt];
        const float ts = t - prev.end_time;
        const float tj = seg.end_time - prev.end_time;
        switch (seg.seg_type) {
        case SegmentType::CONSTANT_JERK:
            calc_javp_for_segment_const_jerk(ts, seg.jerk_ref, prev.end_accel, prev.end_vel, prev.end_pos, Jt, At,
                                             Vt, Pt);
            break;
        case SegmentType::POSITIVE_JERK:
            calc_javp_for_segment_incr_jerk(ts, tj, seg.jerk_ref, prev.end_accel, prev.end_vel, prev.end_pos, Jt,
                                            At, Vt, Pt);
            break;
        case SegmentType::NEGATIVE_JERK:
            calc_javp_for_segment_decr_jerk(ts, tj, seg.jerk_ref, prev.end_accel, prev.end_vel, prev.end_pos, Jt,
                                            At, Vt, Pt);
            break;
        }
    }
    Jt_out = Jt;
    At_out = At;
    Vt_out = Vt;
    // Running backwards from the start could give a negative distance, which is cut to 0.
    Pt_out = max_f(0.0f, Pt);
}

float SCurve::time_end() const
{
    return segment_end_time(SEG_DECEL_END);
}

float SCurve::segment_end_time(uint8_t index) const
{
    return num_segs == SEGMENTS_MAX ? segment[index].end_time : 0.0f;
}

float SCurve::get_time_remaining() const
{
    return time_end() - time;
}

void SCurve::advance_time(float dt)
{
    // Stops at the end of the leg. An empty leg has an end time of 0, so its time stays at 0.
    time = min_f(time + dt, time_end());
}

bool SCurve::finished() const
{
    // Squared lengths are compared to save a root; an empty leg meets both conditions.
    return time >= time_end() || position_sq >= track.length_squared();
}

float SCurve::add_state_at(float t, Vector3f &pos, Vector3f &vel, Vector3f &accel) const
{
    float Jt, At, Vt, Pt;
    get_jerk_accel_vel_pos_at_time(t, Jt, At, Vt, Pt);
    // Adds to the caller's vectors instead of setting them, which is how the motions of several
    // legs are blended.
    pos += delta_unit * Pt;
    vel += delta_unit * Vt;
    accel += delta_unit * At;
    return Pt;
}

void SCurve::move_from_pos_vel_accel(float dt, Vector3f &pos, Vector3f &vel, Vector3f &accel)
{
    advance_time(dt);
    // Keeps the distance reached for `finished` and for the halfway test of a corner.
    position_sq = sq(add_state_at(time, pos, vel, accel));
}

void SCurve::move_to_pos_vel_accel(float dt, Vector3f &pos, Vector3f &vel, Vector3f &accel)
{
    move_from_pos_vel_accel(dt, pos, vel, accel);
    // Makes the position relative to the end of this leg, so a completed leg adds about zero to
    // the position of the one after it.
    pos -= track;
}

void SCurve::move_from_time_pos_vel_accel(float t, Vector3f &pos, Vector3f &vel, Vector3f &accel)
{
    // Leaves `time` and `position_sq` alone, so looking ahead does not disturb the playback.
    add_state_at(t, pos, vel, accel);
}

bool SCurve::advance_target_along_track(SCurve &prev_leg, SCurve &next_leg, float wp_radius, float accel_corner,
                                        bool fast_waypoint, float dt, Vector3f &target_pos, Vector3f &target_vel,
                                        Vector3f &target_accel)
{
    // The previous leg runs on until its end, which completes a corner that began before this leg
    // became the current one.
    prev_leg.move_to_pos_vel_accel(dt, target_pos, target_vel, target_accel);
    move_from_pos_vel_accel(dt, target_pos, target_vel, target_accel);
    bool leg_finished = finished();

    // A corner may begin when the time left before the deceleration is no longer than the next leg
    // needs to reach the end of its constant acceleration. The leg must also be half done: for 10
    // m the squared distance has to reach 25, that is 5 m.
    if (fast_waypoint && is_zero(next_leg.time) &&
        time >= segment_end_time(SEG_CONST) - next_leg.segment_end_time(SEG_ACCEL_MAX) &&
        position_sq >= 0.25f * track.length_squared()) {
        // look half the remaining time ahead, with the next leg blended in, relative to
        // the waypoint
        const float time_to_destination = get_time_remaining();
        const float look_ahead = 0.5f * time_to_destination;
        Vector3f turn_pos = -track;
        Vector3f turn_vel;
        Vector3f turn_accel;
        move_from_time_pos_vel_accel(time + look_ahead, turn_pos, turn_vel, turn_accel);
        next_leg.move_from_time_pos_vel_accel(look_ahead, turn_pos, turn_vel, turn_accel);
        const float speed_min = min_f(vel_max, next_leg.vel_max);
        // The turn starts only if the predicted middle state lies within the radius and keeps to
        // the horizontal speed and acceleration limits. Otherwise the next leg stays at time 0 and
        // the test is repeated on the next call.
        if (time_to_destination < 0.5f * next_leg.time_end() && turn_pos.length() < wp_radius &&
            Vector2f(turn_vel.x, turn_vel.y).length() < speed_min &&
            Vector2f(turn_accel.x, turn_accel.y).length() < accel_corner) {
            next_leg.move_from_pos_vel_accel(dt, target_pos, target_vel, target_accel);
        }
        return leg_finished;
    }

    // A next leg that has started is carried on whatever `fast_waypoint` says.
    if (is_positive(next_leg.time)) {
        next_leg.move_from_pos_vel_accel(dt, target_pos, target_vel, target_accel);
        // The legs trade places at the middle of the turn. If the next leg starts with 4 s left,
        // both times meet at about 2 s.
        if (get_time_remaining() <= next_leg.time) {
            leg_finished = true;
        }
    }
    return leg_finished;
}

bool SCurve::valid() const
{
    if (num_segs != SEGMENTS_MAX) {
        return false;
    }
    for (uint8_t i = 0; i < num_segs; i++) {
        const Segment &s = segment[i];
        if (!std::isfinite(s.jerk_ref) || !std::isfinite(s.end_time) || !std::isfinite(s.end_accel) ||
            !std::isfinite(s.end_vel) || !std::isfinite(s.end_pos) || is_negative(s.end_vel)) {
            return false;
        }
        // Only the order is checked, so the negative times of a shifted start are accepted; the
        // margin allows for rounding.
        if (i > 0 && (s.end_time < segment[i - 1].end_time - FLT_EPSILON ||
                      s.end_pos < segment[i - 1].end_pos - FLT_EPSILON)) {
            return false;
        }
    }
    return is_zero(segment[SEG_DECEL_END].end_accel);
}
