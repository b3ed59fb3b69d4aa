/*
 * Takes a vehicle from being thrown or dropped to a steady hover through a chain of stages. Each
 * run() first lets advance_stage() test whether the current stage is finished, then run_stage()
 * drives the motors and controllers for the resulting stage, so a change takes effect in the same
 * pass. Disarming returns the chain to its start from any stage. Throw detection keeps the start
 * time and climb rate of a suspected fall between passes, and the last stage may hand over once to
 * another mode.
 */
#include "vehicle/mode_throw.h"

#include <math.h>

#include "board/hal/system.h"
#include "core/math/math_util.h"
#include "io/notify/notify.h"
#include "vehicle/raviri.h"

namespace {

// The vertical limits while stabilising, cm/s and cm/s^2.
constexpr float THROW_SPEED_Z_CMS = 250.0f;
constexpr float THROW_ACCEL_CMSS = 750.0f;
// A throw: faster than 5 m/s, or falling with less than a quarter g of thrust, moving
// more than 50 cm/s in the throw's direction; the climb rate falls by 2.5 m/s within
// half a second of the start of that fall.
constexpr float THROW_HIGH_SPEED_SQ = 500.0f * 500.0f;
constexpr float THROW_VZ_MIN_CMS = 50.0f;
constexpr uint32_t THROW_FALL_WINDOW_MS = 500;
constexpr float THROW_VZ_DROP_CMS = 250.0f;
// The height targets after uprighting: below the catch point for a drop, above it for a
// throw, cm.
constexpr float THROW_DROP_HEIGHT_CM = -100.0f;
constexpr float THROW_UP_HEIGHT_CM = 300.0f;
// Level within 30 degrees: the body z axis's vertical component.
constexpr float UPRIGHT_COS = 0.866f;
constexpr float THROW_TARGET_REACHED_CM = 50.0f;
constexpr float UPRIGHTING_THROTTLE = 0.5f;
constexpr uint32_t THROW_LOG_MS = 100;

// Lists the modes the throw may end in. Any other parameter value gives false, and the vehicle
// then stays in this mode holding its position.
bool hand_over_mode(int8_t mode)
{
    switch (ModeNumber(mode)) {
    case ModeNumber::AUTO:
    case ModeNumber::GUIDED:
    case ModeNumber::LOITER:
    case ModeNumber::RTL:
    case ModeNumber::LAND:
    case ModeNumber::BRAKE:
        return true;
    default:
        return false;
    }
}

}  // namespace

bool ModeThrow::init(bool ignore_checks)
{
    (void)ignore_checks;
    // Entry is refused while armed, so the stages start from Disarmed and arming happens within
    // this mode.
    if (motors->armed()) {
        return false;
    }
    _stage = ThrowStage::Disarmed;
    _nextmode_attempted = false;
    const float wp_speed = raviri.wp_nav->get_default_speed_xy();
    pos_control->set_max_speed_accel_xy(wp_speed, THROW_ACCEL_CMSS);
    pos_control->set_correction_speed_accel_xy(wp_speed, THROW_ACCEL_CMSS);
    pos_control->set_max_speed_accel_z(-THROW_SPEED_Z_CMS, THROW_SPEED_Z_CMS, THROW_ACCEL_CMSS);
    pos_control->set_correction_speed_accel_z(-THROW_SPEED_Z_CMS, THROW_SPEED_Z_CMS, THROW_ACCEL_CMSS);
    return true;
}

void ModeThrow::run()
{
    advance_stage();
    run_stage();
    log_throw();
}

void ModeThrow::advance_stage()
{
    // Checked before the stages, so a disarm at any point, even in the air, stops the sequence and
    // a new arming waits for a new throw.
    if (!motors->armed()) {
        _stage = ThrowStage::Disarmed;
        return;
    }
    switch (_stage) {
    case ThrowStage::Disarmed:
        raviri._gcs.send_text(MAV_SEVERITY_INFO, "waiting for throw");
        _stage = ThrowStage::Detecting;
        break;
    case ThrowStage::Detecting:
        if (throw_detected()) {
            raviri._gcs.send_text(MAV_SEVERITY_INFO, "throw detected - spooling motors");
            set_land_complete(false);
            _stage = ThrowStage::WaitThrottleUnlimited;
            NV_Notify::flags.throw_pending = false;
        }
        break;
    case ThrowStage::WaitThrottleUnlimited:
        // Uprighting needs real thrust, so it waits until the motors report that the spool-up is
        // complete.
        if (motors->get_spool_state() == NV_Motors::SpoolState::THROTTLE_UNLIMITED) {
            raviri._gcs.send_text(MAV_SEVERITY_INFO, "throttle is unlimited - uprighting");
            _stage = ThrowStage::Uprighting;
        }
        break;
    case ThrowStage::Uprighting:
        if (upright()) {
            raviri._gcs.send_text(MAV_SEVERITY_INFO, "uprighted - controlling height");
            _stage = ThrowStage::HeightStabilise;
            pos_control->init_z_controller_no_descent();
            const bool drop = ThrowType(g2.throw_type.get()) == ThrowType::Drop;
            // The target is relative to the height at this moment: caught at 1000 cm, a drop aims
            // for 900 cm and an upward throw for 1300 cm.
            pos_control->set_pos_target_z_cm(inertial_nav.get_position_z_up_cm() +
                                             (drop ? THROW_DROP_HEIGHT_CM : THROW_UP_HEIGHT_CM));
            raviri.set_auto_armed(true);
        }
        break;
    case ThrowStage::HeightStabilise:
        if (throw_height_good()) {
            raviri._gcs.send_text(MAV_SEVERITY_INFO, "height achieved - controlling position");
            _stage = ThrowStage::HoldPosition;
            pos_control->init_xy_controller();
            raviri.set_auto_armed(true);
        }
        break;
    case ThrowStage::HoldPosition:
        // The flag is cleared only in init(), so one entry into the mode makes at most one
        // attempt, even across a disarm and a new arming.
        if (throw_position_good() && !_nextmode_attempted) {
            hand_over();
        }
        break;
    }
}

void ModeThrow::hand_over()
{
    // Set before the attempt, so a mode that is not listed or refuses entry is not requested again
    // on every pass.
    _nextmode_attempted = true;
    const int8_t next = g2.throw_nextmode.get();
    if (hand_over_mode(next)) {
        set_mode(Number(next), ModeReason::THROW_DONE);
    }
}

void ModeThrow::run_stage()
{
    using Desired = NV_Motors::DesiredSpoolState;
    switch (_stage) {
    case ThrowStage::Disarmed:
    case ThrowStage::Detecting:
        // The motors idle only if the parameter is exactly 1; otherwise they stay stopped until
        // the throw is detected.
        motors->set_desired_spool_state(g.throw_motor_start.get() == 1 ? Desired::GROUND_IDLE : Desired::SHUT_DOWN);
        // The vehicle is being carried and turned by hand here. Without these resets, the yaw
        // target would go stale and the integrators would wind up, and both would act as soon as
        // the motors get thrust.
        attitude_control->reset_yaw_target_and_rate();
        attitude_control->reset_rate_controller_I_terms();
        attitude_control->set_throttle_out(0.0f, true, g.throttle_filt.get());
        if (_stage == ThrowStage::Detecting) {
            NV_Notify::flags.throw_pending = true;
        }
        break;
    case ThrowStage::WaitThrottleUnlimited:
        motors->set_desired_spool_state(Desired::THROTTLE_UNLIMITED);
        break;
    case ThrowStage::Uprighting:
        motors->set_desired_spool_state(Desired::THROTTLE_UNLIMITED);
        // Zero roll, pitch and yaw rate bring the vehicle level; the throttle is a fixed half, as
        // height control starts only in the next stage.
        attitude_control->input_euler_angle_roll_pitch_euler_rate_yaw(0.0f, 0.0f, 0.0f);
        attitude_control->set_throttle_out(UPRIGHTING_THROTTLE, false, g.throttle_filt.get());
        break;
    case ThrowStage::HeightStabilise:
        motors->set_desired_spool_state(Desired::THROTTLE_UNLIMITED);
        // Only attitude and height are controlled here, so the vehicle may still drift sideways
        // until HoldPosition.
        attitude_control->input_euler_angle_roll_pitch_euler_rate_yaw(0.0f, 0.0f, 0.0f);
        pos_control->set_pos_target_z_from_climb_rate_cm(0.0f);
        pos_control->update_z_controller();
        break;
    case ThrowStage::HoldPosition: {
        motors->set_desired_spool_state(Desired::THROTTLE_UNLIMITED);
        Vector2f vel;
        // Zero velocity and acceleration targets bring the vehicle to a stop horizontally; the
        // resulting thrust vector then sets the lean, with no yaw rate.
        pos_control->input_vel_accel_xy(vel, Vector2f());
        pos_control->update_xy_controller();
        attitude_control->input_thrust_vector_rate_heading(pos_control->get_thrust_vector(), 0.0f);
        pos_control->set_pos_target_z_from_climb_rate_cm(0.0f);
        pos_control->update_z_controller();
        break;
    }
    }
}

// Works in two steps across calls: a suspicious motion opens a window of 500 ms, and the throw is
// confirmed if the climb rate then falls by more than 250 cm/s inside it. Opened at 400 cm/s, a
// climb rate of 140 cm/s after 300 ms confirms it, as the fall is 260. Because the window lives in
// members, the method must be called regularly and is not a pure query.
bool ModeThrow::throw_detected()
{
    const nav_filter_status status = inertial_nav.get_filter_status();
    // Without valid attitude, horizontal position and height, the later stages could not right or
    // hold the vehicle, so no throw is accepted.
    if (!status.flags.attitude_ok || !status.flags.horiz_pos_abs_ok || !status.flags.vert_pos_ok) {
        return false;
    }
    const Vector3f &velocity = inertial_nav.get_velocity_neu_cms();
    const float vel_z = velocity.z;
    const bool high_speed = velocity.length_squared() > THROW_HIGH_SPEED_SQ;
    const bool drop = ThrowType(g2.throw_type.get()) == ThrowType::Drop;
    const bool changing_height = drop ? vel_z < -THROW_VZ_MIN_CMS : vel_z > THROW_VZ_MIN_CMS;
    // At rest the earth-frame z acceleration is about -9.8 m/s^2, as z points down; above about
    // -2.45 there is little support left.
    const bool free_falling = ahrs.get_accel_ef().z > -0.25f * GRAVITY_MSS;
    // A total acceleration below 1 g shows that the hand is no longer pushing the vehicle.
    const bool no_throw_action = raviri.ins.get_accel().length() < GRAVITY_MSS;

    float height_m = inertial_nav.get_position_z_up_cm() * 0.01f;
    if (ahrs.home_is_set()) {
        float pos_d;
        ahrs.get_relative_position_D_home(pos_d);
        // Down is positive in the returned value, so it is negated to a height in metres above
        // home. Without a home, the height from the inertial navigation is used.
        height_m = -pos_d;
    }
    const int16_t alt_min = g.throw_altitude_min.get();
    const int16_t alt_max = g.throw_altitude_max.get();
    // A limit of 0 switches that side off. With 5 and 0, any height above 5 m passes.
    const bool within_limits = (alt_min == 0 || height_m > float(alt_min)) && (alt_max == 0 || height_m < float(alt_max));

    const uint32_t now_ms = NV_HAL::millis();
    // A new window opens only after the last one has run out; otherwise the start climb rate would
    // follow the fall and the difference would never build up.
    if ((free_falling || high_speed) && changing_height && no_throw_action && within_limits &&
        now_ms - _free_fall_start_ms > THROW_FALL_WINDOW_MS) {
        _free_fall_start_ms = now_ms;
        _free_fall_start_velz = vel_z;
    }
    // In the pass that opens the window the difference is zero, so detection takes at least one
    // more pass.
    return now_ms - _free_fall_start_ms < THROW_FALL_WINDOW_MS && _free_fall_start_velz - vel_z > THROW_VZ_DROP_CMS;
}

bool ModeThrow::upright() const
{
    // This matrix element is the cosine of the tilt from level: 1 when level, 0 on its side and
    // negative upside down, so an inverted vehicle fails too.
    return ahrs.get_rotation_body_to_ned().c.z > UPRIGHT_COS;
}

bool ModeThrow::throw_height_good() const
{
    return pos_control->get_pos_error_z_cm() < THROW_TARGET_REACHED_CM;
}

bool ModeThrow::throw_position_good() const
{
    const Vector3f target = pos_control->get_pos_target_cm();
    // Only the horizontal distance counts here; height is judged by throw_height_good().
    const Vector2f error = Vector2f(target.x, target.y) - inertial_nav.get_position_xy_cm();
    return error.length() < THROW_TARGET_REACHED_CM;
}

void ModeThrow::log_throw()
{
    const uint32_t now_ms = NV_HAL::millis();
    // A stage change is logged at once; within a stage, records are more than 100 ms apart.
    if (_stage == _prev_stage && now_ms - _last_log_ms <= THROW_LOG_MS) {
        return;
    }
    _prev_stage = _stage;
    _last_log_ms = now_ms;
    // A stage already passed counts as true without a new test. Up to Detecting, throw_detected()
    // does run here and may open its window.
    const bool thrown = _stage > ThrowStage::Detecting || throw_detected();
    const bool attitude_good = _stage > ThrowStage::Uprighting || upright();
    const bool height_good = _stage > ThrowStage::HeightStabilise || throw_height_good();
    raviri.logger.WriteStreaming("THRO", "TimeUS,Stage,Vel,VelZ,Acc,AccEfZ,Throw,AttOk,HgtOk,PosOk", "s-nnoo----",
                                 "F-0000----", "QBffffbbbb", NV_HAL::micros64(), uint8_t(_stage),
                                 double(inertial_nav.get_velocity_neu_cms().length()),
                                 double(inertial_nav.get_velocity_z_up_cms()), double(raviri.ins.get_accel().length()),
                                 double(ahrs.get_accel_ef().z), int8_t(thrown), int8_t(attitude_good),
                                 int8_t(height_good), int8_t(throw_position_good()));
}
