/*
 * Holds the vehicle against drift using an optical flow sensor. On each pass run() first updates
 * the height estimate, then handles the vertical state, and last adds the flow controller's lean
 * angles to the pilot's. Flow is an angular rate, so flowhold_flow_to_angle() needs the height to
 * turn it into speed; update_height_estimate() finds that height by comparing changes of flow with
 * changes of inertial velocity. The result is kept in _height_offset, which is added to the
 * inertial height.
 */
#include "vehicle/mode_flowhold.h"

#include <math.h>

#include "board/hal/system.h"
#include "core/math/math_util.h"
#include "vehicle/raviri.h"

namespace {

// The bounds of the height estimate and of the height the flow is scaled by, m.
constexpr float HEIGHT_MIN_M = 0.1f;
// Limits just the height used to scale the flow; apply_height_correction() enforces the lower
// bound alone on the estimate.
constexpr float HEIGHT_MAX_M = 3.0f;
// The flow controller holds only once the vehicle has flown this long after arming, and the
// height estimate starts from the ground until this long after arming.
constexpr uint32_t FLOW_CONTROL_AFTER_ARMING_MS = 3000;
constexpr uint32_t HEIGHT_ESTIMATE_AFTER_ARMING_MS = 1500;
// Braking after the sticks are released lasts at most this long, or until this slow.
constexpr uint32_t BRAKE_TIME_MAX_MS = 3000;
constexpr float BRAKE_END_SPEED_MS = 0.3f;
// A flow sample this long after the previous one starts the height estimate afresh.
constexpr uint32_t FLOW_SAMPLE_GAP_MAX_MS = 500;
// Flow and velocity changes smaller than these carry no height.
constexpr float FLOW_CHANGE_MIN_RPS = 0.04f;
constexpr float VELOCITY_CHANGE_MIN_MS = 0.04f;
// The largest height-offset step of one sample, m.
constexpr float HEIGHT_CORRECTION_MAX_M = 0.25f;
// The FHLD record every this many passes of the flow controller.
constexpr uint8_t LOG_EVERY_PASSES = 20;

}  // namespace

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo ModeFlowHold::var_info[] = {
    PARAM_NESTED_GROUP("_XY_", 1, ModeFlowHold, _flow_pi_xy, SK_PI_2D),
    PARAM_ROW("_FLOW_MAX", 2, ModeFlowHold, _flow_max, 0.6f),
    PARAM_ROW("_FILT_HZ", 3, ModeFlowHold, _flow_filter_hz, 5),
    PARAM_ROW("_QUAL_MIN", 4, ModeFlowHold, _flow_min_quality, 10),
    PARAM_ROW("_BRAKE_RATE", 6, ModeFlowHold, _brake_rate_dps, 8),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

ModeFlowHold::ModeFlowHold(Raviri &vehicle) : Mode(vehicle), _flow_pi_xy(0.2f, 0.3f, 3000.0f, 5.0f, 0.0025f)
{
    NV_Param::setup_object_defaults(this, var_info);
}

bool ModeFlowHold::init(bool ignore_checks)
{
    (void)ignore_checks;
    if (!raviri.optflow.enabled() || !raviri.optflow.healthy()) {
        return false;
    }
    set_pilot_vertical_limits();
    if (!pos_control->is_active_z()) {
        pos_control->init_z_controller();
    }
    const float loop_rate = float(raviri.scheduler.get_loop_rate_hz());
    _flow_filter.set_cutoff_frequency(loop_rate, _flow_filter_hz.get());
    // Starting from zero keeps the flow controller out until good samples have built up. With a
    // steady quality of 100 the filter gives 5, 9.75 and 14.26, so a minimum of 10 is reached on
    // the third pass.
    _quality_filtered = 0.0f;
    _flow_pi_xy.reset_I();
    _limited = false;
    _flow_pi_xy.set_dt(1.0f / loop_rate);
    _last_ins_height = inertial_nav.get_position_z_up_cm() * 0.01f;
    _height_offset = 0.0f;
    return true;
}

// The lean grows with speed, but by less per m/s the faster the vehicle goes. It is worked out on
// the magnitude and the sign put back: 1 m/s at a rate of 8 gives 4.125 * 215 * 0.01 * 100, about
// 887 cd.
float ModeFlowHold::brake_angle_cd(float speed_ms, int8_t brake_rate_dps)
{
    const float a = fabsf(speed_ms) * 100.0f;
    const float angle = (500.0f / (a + 60.0f) + 1.0f) * (95.0f + 15.0f * float(brake_rate_dps)) * 0.01f * a;
    return speed_ms < 0.0f ? -angle : angle;
}

void ModeFlowHold::flowhold_flow_to_angle(Vector2f &bf_angles, bool stick_input)
{
    const float flow_max = _flow_max.get();
    // Taking off the body's own rotation leaves the flow caused by movement over the ground.
    const Vector2f raw_flow = raviri.optflow.flowRate() - raviri.optflow.bodyRate();
    // Limited before the filter, so that a single wild sample cannot dominate it. At 0.6 rad/s and
    // the 3 m height cap the controller sees at most 1.8 m/s per axis.
    const Vector2f limited_flow(constrain_float(raw_flow.x, -flow_max, flow_max),
                                constrain_float(raw_flow.y, -flow_max, flow_max));
    const Vector2f flow = _flow_filter.apply(limited_flow);

    const float height = constrain_float(height_estimate(), HEIGHT_MIN_M, HEIGHT_MAX_M);
    // About m/s over the ground, as rates about the body axes.
    const Vector2f sensor_flow = flow * height;
    // The controller works in the earth frame so that the lean its integrator has learned, against
    // a steady wind for example, keeps its compass direction when the vehicle yaws.
    _flow_pi_xy.set_input(ahrs.body_to_earth2D(sensor_flow));
    const Vector2f p = _flow_pi_xy.get_p();

    const uint32_t now = NV_HAL::millis();
    if (stick_input) {
        _last_stick_input_ms = now;
        _braking = true;
    }
    if (!stick_input && _braking &&
        (now - _last_stick_input_ms > BRAKE_TIME_MAX_MS || sensor_flow.length() < BRAKE_END_SPEED_MS)) {
        _braking = false;
    }
    // _xy_I is refreshed just while holding; during stick input and braking the last value is
    // kept, so deliberate movement is not learned as drift. After a pass that hit the lean limit
    // the integrator is asked for its shrinking form, which prevents wind-up.
    if (!stick_input && !_braking) {
        // Only the integrator: the proportional part joins below.
        _xy_I = _limited ? _flow_pi_xy.get_i_shrink() : _flow_pi_xy.get_i();
    }
    if (!stick_input && _braking) {
        bf_angles.x = brake_angle_cd(sensor_flow.x, _brake_rate_dps.get());
        bf_angles.y = brake_angle_cd(sensor_flow.y, _brake_rate_dps.get());
    }

    const float angle_max = float(raviri.aparm.angle_max.get());
    // _braking is also true while a stick is deflected. The output is therefore the integrator
    // alone under stick input, the brake angle plus the integrator after release, and the
    // proportional part plus the integrator once holding.
    const Vector2f ef_output = ((_braking ? Vector2f() : p) + _xy_I) * angle_max;
    bf_angles += ahrs.earth_to_body2D(ef_output);

    // Must be tested before the clamp below, which would hide the overshoot. The flag takes effect
    // on the next pass.
    _limited = fabsf(bf_angles.x) > angle_max || fabsf(bf_angles.y) > angle_max;
    bf_angles.x = constrain_float(bf_angles.x, -angle_max, angle_max);
    bf_angles.y = constrain_float(bf_angles.y, -angle_max, angle_max);

    if (++_log_counter >= LOG_EVERY_PASSES) {
        _log_counter = 0;
        raviri.logger.WriteStreaming("FHLD", "TimeUS,SFx,SFy,Ax,Ay,Qual,Ix,Iy", "Qfffffff", NV_HAL::micros64(),
                                     double(sensor_flow.x), double(sensor_flow.y), double(bf_angles.x),
                                     double(bf_angles.y), double(_quality_filtered), double(_xy_I.x),
                                     double(_xy_I.y));
    }
}

void ModeFlowHold::run()
{
    using mode_pilot::AltHoldState;
    // Comes first because the flow controller below scales by this height. The spool state it
    // tests is the one requested before this pass's switch runs.
    update_height_estimate();
    set_pilot_vertical_limits();
    update_simple_mode();
    const float loop_rate = float(raviri.scheduler.get_loop_rate_hz());
    if (!is_equal(_flow_filter.get_cutoff_freq(), _flow_filter_hz.get())) {
        _flow_filter.set_cutoff_frequency(loop_rate, _flow_filter_hz.get());
    }

    float target_climb_rate = get_pilot_climb_rate_constrained();
    const float target_yaw_rate = get_pilot_desired_yaw_rate(raviri.channel_yaw->norm_input_dz());

    const NV_OpticalFlow &optflow = raviri.optflow;
    // An unhealthy sensor drops the quality to zero at once instead of letting it decay, so the
    // filter has to build up again.
    _quality_filtered = optflow.healthy() ? 0.95f * _quality_filtered + 0.05f * float(optflow.quality()) : 0.0f;

    switch (get_alt_hold_state(target_climb_rate)) {
    case AltHoldState::MotorsStopped:
        motors->set_desired_spool_state(NV_Motors::DesiredSpoolState::SHUT_DOWN);
        attitude_control->reset_rate_controller_I_terms();
        attitude_control->reset_yaw_target_and_rate();
        pos_control->relax_z_controller(0.0f);
        _flow_pi_xy.reset_I();
        break;
    case AltHoldState::TakingOff:
        run_pilot_takeoff(target_climb_rate);
        break;
    case AltHoldState::LandedIdle:
        attitude_control->reset_yaw_target_and_rate();
        attitude_control->reset_rate_controller_I_terms_smoothly();
        pos_control->relax_z_controller(0.0f);
        break;
    case AltHoldState::LandedReady:
        attitude_control->reset_rate_controller_I_terms_smoothly();
        pos_control->relax_z_controller(0.0f);
        break;
    case AltHoldState::Flying:
        motors->set_desired_spool_state(NV_Motors::DesiredSpoolState::THROTTLE_UNLIMITED);
        target_climb_rate = get_avoidance_adjusted_climbrate(target_climb_rate);
        raviri.surface_tracking.update_surface_offset();
        pos_control->set_pos_target_z_from_climb_rate_cm(target_climb_rate);
        break;
    }

    const float angle_max = float(raviri.aparm.angle_max.get());
    float roll_cd;
    float pitch_cd;
    get_pilot_desired_lean_angles(roll_cd, pitch_cd, angle_max, attitude_control->get_althold_lean_angle_max_cd());
    // Until both conditions hold, the pilot's angles fly the vehicle alone and the braking and
    // integrator state stand still.
    if (_quality_filtered >= float(_flow_min_quality.get()) &&
        NV_HAL::millis() - raviri.arm_time_ms > FLOW_CONTROL_AFTER_ARMING_MS) {
        const bool stick_input =
            raviri.channel_roll->get_control_in() != 0 || raviri.channel_pitch->get_control_in() != 0;
        Vector2f flow_angles;
        flowhold_flow_to_angle(flow_angles, stick_input);
        // Flow may use half the lean limit, so the pilot can overrule it: with a limit of 3000 cd
        // it adds at most 1500, against a full stick's 3000.
        roll_cd += constrain_float(flow_angles.x, -angle_max * 0.5f, angle_max * 0.5f);
        pitch_cd += constrain_float(flow_angles.y, -angle_max * 0.5f, angle_max * 0.5f);
    }
    roll_cd = constrain_float(roll_cd, -angle_max, angle_max);
    pitch_cd = constrain_float(pitch_cd, -angle_max, angle_max);
    raviri.avoid.adjust_roll_pitch(roll_cd, pitch_cd, angle_max);
    attitude_control->input_euler_angle_roll_pitch_euler_rate_yaw(roll_cd, pitch_cd, target_yaw_rate);
    pos_control->update_z_controller();
}

// Sums the accelerometers' velocity changes until a new flow sample arrives, then compares that
// sum with the change of flow over the same interval. The same change of speed gives less flow the
// higher the vehicle is, so their ratio is the height. It needs accelerated movement; at constant
// velocity the estimate just follows the inertial height.
void ModeFlowHold::update_height_estimate()
{
    const float ins_height = inertial_nav.get_position_z_up_cm() * 0.01f;
    const uint32_t now = NV_HAL::millis();
    if (!motors->armed() ||
        motors->get_desired_spool_state() != NV_Motors::DesiredSpoolState::THROTTLE_UNLIMITED ||
        now - raviri.arm_time_ms < HEIGHT_ESTIMATE_AFTER_ARMING_MS) {
        // On the ground the estimate is zero.
        _height_offset = -ins_height;
        _last_ins_height = ins_height;
        return;
    }

    Vector3f delta_velocity;
    float delta_velocity_dt;
    if (!raviri.ins.get_delta_velocity(raviri.ins.get_primary_accel(), delta_velocity, delta_velocity_dt)) {
        return;
    }
    // Summed in the earth frame because the vehicle may turn between flow samples. Gravity falls
    // on the vertical component, which is left out.
    const Vector3f delta_velocity_ef = ahrs.get_rotation_body_to_ned() * delta_velocity;
    _delta_velocity_ne += Vector2f(delta_velocity_ef.x, delta_velocity_ef.y);

    const NV_OpticalFlow &optflow = raviri.optflow;
    if (!optflow.healthy()) {
        _last_flow_ms = now;
        // Velocity gained during an outage has no matching flow change, so the sum is dropped.
        _delta_velocity_ne.zero();
        return;
    }
    if (_last_flow_ms == 0) {
        _last_flow_ms = optflow.last_update();
        _delta_velocity_ne.zero();
        _height_offset = 0.0f;
        return;
    }
    const uint32_t sample_ms = optflow.last_update();
    // No new sample yet: the velocity sum is kept and goes on growing until one arrives.
    if (sample_ms == _last_flow_ms) {
        return;
    }

    // Turned back to the body axes, which the flow sensor measures about.
    const Vector2f delta_velocity_bf = ahrs.earth_to_body2D(_delta_velocity_ne);
    // The flow a velocity change gives about each body axis, times the height.
    const Vector2f delta_velocity_rate(-delta_velocity_bf.y, delta_velocity_bf.x);
    const Vector2f flow_rate = optflow.flowRate() - optflow.bodyRate();
    const uint32_t dt_ms = sample_ms - _last_flow_ms;
    // Restarts from this sample, since a difference taken across the gap would pair unrelated
    // readings. No correction is made until the next one.
    if (dt_ms > FLOW_SAMPLE_GAP_MAX_MS) {
        _last_flow_ms = sample_ms;
        _delta_velocity_ne.zero();
        _last_flow_rate_rps = flow_rate;
        _last_ins_height = ins_height;
        _height_offset = 0.0f;
        return;
    }
    const Vector2f delta_flow = flow_rate - _last_flow_rate_rps;
    _last_flow_rate_rps = flow_rate;
    _last_flow_ms = sample_ms;

    const float correction = height_correction(delta_flow, delta_velocity_rate, ins_height);
    apply_height_correction(correction, ins_height);

    // Written before the two resets below, so that the record shows the previous inertial height
    // next to the present one.
    raviri.logger.Write("FHXY", "TimeUS,DFx,DFy,DVx,DVy,Hest,DH,Hofs,InsH,LastInsH,DTms", "QfffffffffI",
                        NV_HAL::micros64(), double(delta_flow.x), double(delta_flow.y), double(delta_velocity_rate.x),
                        double(delta_velocity_rate.y), double(ins_height + _height_offset), double(correction),
                        double(_height_offset), double(ins_height), double(_last_ins_height), dt_ms);
    raviri._gcs.send_named_float("HEST", ins_height + _height_offset);
    _delta_velocity_ne.zero();
    _last_ins_height = ins_height;
}

// Averages the height error of the two axes, weighted by the size of their flow change. With a
// present height of 1 m, changes of 0.1 rad/s and 0.2 m/s suggest 2 m, and 0.05 with 0.05 suggest
// 1 m, giving 0.1 / 0.15, about 0.67 m. With no usable axis the result is zero.
float ModeFlowHold::height_correction(const Vector2f &flow_change, const Vector2f &velocity_change_rate,
                                      float ins_height) const
{
    const float height_now = ins_height + _height_offset;
    const float flow_changes[2] = {flow_change.x, flow_change.y};
    const float velocity_changes[2] = {velocity_change_rate.x, velocity_change_rate.y};
    float correction = 0.0f;
    // A fraction of a weight counts: small flow changes still carry their share.
    float weight_total = 0.0f;
    for (uint8_t axis = 0; axis < 2; axis++) {
        const float df = flow_changes[axis];
        const float dv = velocity_changes[axis];
        // Small changes are mostly noise, and skipping them also keeps zero out of the division
        // below.
        if (fabsf(df) < FLOW_CHANGE_MIN_RPS || fabsf(dv) < VELOCITY_CHANGE_MIN_MS) {
            continue;
        }
        const float height = dv / df;
        // Flow and velocity changes of opposite sign give a negative height, which is impossible,
        // so that axis is ignored.
        if (height > 0.0f) {
            correction += (height - height_now) * fabsf(df);
            weight_total += fabsf(df);
        }
    }
    return is_positive(weight_total) ? correction / weight_total : correction;
}

void ModeFlowHold::apply_height_correction(float correction, float ins_height)
{
    // Lowered faster than raised: an estimate too high makes the flow controller too strong.
    if (correction < 0.0f) {
        correction *= 2.0f;
    }
    // The step is capped and then a fifth of it is taken, so one sample moves the offset by at
    // most 0.05 m. A correction of 0.1 raises it by 0.02, while -0.1 is doubled first and lowers
    // it by 0.04.
    const float new_offset =
        _height_offset + constrain_float(correction, -HEIGHT_CORRECTION_MAX_M, HEIGHT_CORRECTION_MAX_M);
    _height_offset = 0.8f * _height_offset + 0.2f * new_offset;
    // Moves the offset rather than the sum: at an inertial height of 1 m, an offset of -0.95
    // becomes -0.9.
    if (ins_height + _height_offset < HEIGHT_MIN_M) {
        _height_offset = HEIGHT_MIN_M - ins_height;
    }
}
