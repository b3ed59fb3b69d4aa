/*
 * Picks the heading and turn rate sent to the attitude controller, according to one current yaw
 * behaviour. The setters store a behaviour with its targets; get_heading() then settles pilot and
 * weathervane overrides before it reads the angle and the rate. The setters and the per-pass steps
 * share the last angle, the rate and one time stamp, so reading the angle also advances the slewed
 * behaviours. Angles are in centidegrees and rates in centidegrees per second.
 */
#include "vehicle/auto_yaw.h"

#include <math.h>

#include "board/hal/system.h"
#include "core/math/math_util.h"
#include "vehicle/raviri.h"

namespace {
// WP_YAW_BEHAVIOR values.
constexpr int8_t YAW_BEHAVIOR_NONE = 0;
constexpr int8_t YAW_BEHAVIOR_EXCEPT_RTL = 2;
constexpr int8_t YAW_BEHAVIOR_LOOK_AHEAD = 3;
// A fixed heading counts as reached within this, cd.
constexpr float FIXED_YAW_REACHED_CD = 200.0f;
}  // namespace

AutoYaw::Mode AutoYaw::default_mode(bool rtl) const
{
    switch (raviri.g.wp_yaw_behavior.get()) {
    case YAW_BEHAVIOR_NONE:
        return Mode::Hold;
    case YAW_BEHAVIOR_EXCEPT_RTL:
        return rtl ? Mode::Hold : Mode::NextWaypoint;
    case YAW_BEHAVIOR_LOOK_AHEAD:
        return Mode::LookAhead;
    // Values without a case of their own fall back to facing the next waypoint.
    default:
        return Mode::NextWaypoint;
    }
}

void AutoYaw::set_mode(Mode mode)
{
    // Repeating the current mode must change nothing: otherwise _last_mode would be overwritten
    // with the mode itself, and a running weathervane would lose the behaviour it has to return
    // to.
    if (_mode == mode) {
        return;
    }
    _last_mode = _mode;
    _mode = mode;
    if (mode == Mode::LookAhead) {
        // Starts from the present heading, so the nose stays put until the vehicle moves fast
        // enough to give a direction of travel.
        _look_ahead_yaw_cd = float(raviri.ahrs.yaw_sensor());
    } else if (mode == Mode::Rate) {
        _yaw_rate_cds = 0.0f;
    }
}

// Stores the turn as an offset still to be made, which yaw_cd() moves into the angle step by step.
// A relative angle of 30 with direction -1 gives -3000 cd; an absolute one is measured from the
// last commanded angle, not from the measured heading.
void AutoYaw::set_fixed_yaw(float angle_deg, float turn_rate_ds, int8_t direction, bool relative)
{
    // Stamped here so that the first slew step covers only the time since this command.
    _last_update_ms = NV_HAL::millis();
    if (relative) {
        if (_mode == Mode::Hold) {
            _yaw_angle_cd = float(raviri.ahrs.yaw_sensor());
        }
        _fixed_yaw_offset_cd = angle_deg * 100.0f * (direction < 0 ? -1.0f : 1.0f);
    } else {
        _fixed_yaw_offset_cd = auto_yaw_steps::fixed_yaw_offset_cd(angle_deg * 100.0f, _yaw_angle_cd, direction);
    }
    _fixed_yaw_slew_rate_cds =
        auto_yaw_steps::fixed_yaw_slew_cds(turn_rate_ds, raviri.attitude_control->get_slew_yaw_max_degs());
    set_mode(Mode::FixedHeading);
}

void AutoYaw::set_yaw_angle_rate(float angle_deg, float rate_ds)
{
    _last_update_ms = NV_HAL::millis();
    _yaw_angle_cd = angle_deg * 100.0f;
    _yaw_rate_cds = rate_ds * 100.0f;
    set_mode(Mode::AngleAndRate);
}

void AutoYaw::set_roi(const Location &roi_location)
{
    // An all-zero location cancels the region of interest. One that cannot be expressed relative
    // to the origin leaves both mode and target as they were.
    if (roi_location.lat == 0 && roi_location.lng == 0 && roi_location.alt == 0) {
        set_mode_to_default(false);
        return;
    }
    Vector3f roi;
    if (roi_location.get_vector_from_origin_NEU(roi)) {
        _roi = roi;
        set_mode(Mode::RegionOfInterest);
    }
}

void AutoYaw::set_rate(float rate_cds)
{
    // The mode goes first, because entering Rate zeroes the stored rate.
    set_mode(Mode::Rate);
    _yaw_rate_cds = rate_cds;
}

bool AutoYaw::reached_fixed_yaw_target() const
{
    if (_mode != Mode::FixedHeading) {
        return true;
    }
    // The offset reaches exactly zero, since the last slew step takes all that remains; the
    // measured heading must then also have caught up. Other modes report true, so a caller waiting
    // on this is not held up.
    return is_zero(_fixed_yaw_offset_cd) &&
           fabsf(wrap_180_cd(float(raviri.ahrs.yaw_sensor()) - _yaw_angle_cd)) <= FIXED_YAW_REACHED_CD;
}

float AutoYaw::roi_yaw() const
{
    const Vector2f to_roi = Vector2f(_roi.x, _roi.y) - raviri.inertial_nav.get_position_xy_cm();
    // With x north and y east, atan2f(y, x) gives a clockwise heading: a target due west yields
    // -90 degrees, wrapped to 27000 cd.
    return wrap_360_cd(degrees(atan2f(to_roi.y, to_roi.x)) * 100.0f);
}

float AutoYaw::look_ahead_yaw()
{
    if (raviri.position_ok()) {
        _look_ahead_yaw_cd =
            auto_yaw_steps::look_ahead_yaw_cd(raviri.inertial_nav.get_velocity_xy_cms(), _look_ahead_yaw_cd);
    }
    return _look_ahead_yaw_cd;
}

float AutoYaw::step_dt()
{
    // Unsigned subtraction keeps the interval right when the millisecond counter wraps.
    const uint32_t now_ms = NV_HAL::millis();
    const float dt = float(now_ms - _last_update_ms) * 0.001f;
    _last_update_ms = now_ms;
    return dt;
}

float AutoYaw::yaw_cd()
{
    switch (_mode) {
    case Mode::Hold:
    case Mode::NextWaypoint:
        _yaw_angle_cd = raviri.pos_control->get_yaw_cd();
        break;
    case Mode::RegionOfInterest:
        _yaw_angle_cd = roi_yaw();
        break;
    case Mode::FixedHeading: {
        const float dt = step_dt();
        _yaw_angle_cd += auto_yaw_steps::take_slew_step(_fixed_yaw_offset_cd, dt, _fixed_yaw_slew_rate_cds);
        break;
    }
    case Mode::LookAhead:
        _yaw_angle_cd = look_ahead_yaw();
        break;
    case Mode::ArmingHeading:
        _yaw_angle_cd = float(raviri.initial_armed_bearing);
        break;
    case Mode::AngleAndRate:
        _yaw_angle_cd += _yaw_rate_cds * step_dt();
        break;
    case Mode::CircleCentre:
        // While the circle controller is inactive the last angle stands.
        if (raviri.circle_nav->is_active()) {
            _yaw_angle_cd = raviri.circle_nav->get_yaw();
        }
        break;
    case Mode::Rate:
    case Mode::PilotRate:
    case Mode::Weathervane:
        // Rate-driven modes track the attitude target, so a later absolute heading is measured
        // from where the nose was being sent.
        _yaw_angle_cd = raviri.attitude_control->get_att_target_euler_cd().z;
        break;
    }
    return _yaw_angle_cd;
}

float AutoYaw::rate_cds()
{
    switch (_mode) {
    case Mode::NextWaypoint:
        _yaw_rate_cds = raviri.pos_control->get_yaw_rate_cds();
        break;
    case Mode::PilotRate:
        _yaw_rate_cds = _pilot_yaw_rate_cds;
        break;
    case Mode::AngleAndRate:
    case Mode::Rate:
    case Mode::Weathervane:
        break;
    default:
        _yaw_rate_cds = 0.0f;
        break;
    }
    return _yaw_rate_cds;
}

SK_AttitudeControl::HeadingCommand AutoYaw::get_heading()
{
    _pilot_yaw_rate_cds = 0.0f;
    const ::Mode &flightmode = *raviri.flightmode;
    if (!raviri.failsafe.radio && flightmode.use_pilot_yaw()) {
        _pilot_yaw_rate_cds = flightmode.get_pilot_desired_yaw_rate(raviri.channel_yaw->norm_input_dz());
        // A centred stick does not leave PilotRate; the mode stays with a zero rate until another
        // is set, or until radio failsafe or the flight mode ends pilot yaw.
        if (!is_zero(_pilot_yaw_rate_cds)) {
            set_mode(Mode::PilotRate);
        }
    } else if (_mode == Mode::PilotRate) {
        set_mode(Mode::Hold);
    }
    // Runs before the angle and rate are read, since it may change the mode. The limits keep the
    // float within what int16_t can hold.
    update_weathervane(int16_t(constrain_float(_pilot_yaw_rate_cds, float(INT16_MIN), float(INT16_MAX))));
    SK_AttitudeControl::HeadingCommand heading;
    heading.yaw_angle_cd = yaw_cd();
    heading.yaw_rate_cds = rate_cds();
    const bool rate_only =
        _mode == Mode::Hold || _mode == Mode::Rate || _mode == Mode::PilotRate || _mode == Mode::Weathervane;
    heading.heading_mode = rate_only ? SK_AttitudeControl::HeadingCommand::RATE_ONLY
                                     : SK_AttitudeControl::HeadingCommand::ANGLE_AND_RATE;
    return heading;
}

void AutoYaw::update_weathervane(int16_t pilot_yaw_cds)
{
    const ::Mode &flightmode = *raviri.flightmode;
    if (!flightmode.allows_weathervaning()) {
        return;
    }
    float yaw_rate_cds;
    const float roll_cd = raviri.pos_control->get_roll_cd() - raviri.attitude_control->get_roll_trim_cd();
    if (raviri.g2.weathervane.get_yaw_out(yaw_rate_cds, pilot_yaw_cds, flightmode.get_alt_above_ground_cm() * 0.01f,
                                          roll_cd, raviri.pos_control->get_pitch_cd(), flightmode.is_taking_off(),
                                          flightmode.is_landing())) {
        set_mode(Mode::Weathervane);
        _yaw_rate_cds = yaw_rate_cds;
        return;
    }
    if (_mode == Mode::Weathervane) {
        _yaw_rate_cds = 0.0f;
        // A weathervane that took over from Hold returns to the configured default instead.
        if (_last_mode == Mode::Hold) {
            set_mode_to_default(false);
        } else {
            set_mode(_last_mode);
        }
    }
}
