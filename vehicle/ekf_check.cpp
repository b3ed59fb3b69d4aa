// The checks of the navigation estimate: its variances and the failsafe they start, its
// yaw and lane resets, the vibration that spoils its height, and GPS glitches.
#include <math.h>

#include "board/hal/system.h"
#include "vehicle/raviri.h"

namespace {

using Subsystem = FailsafeLogSubsystem;

// Ten failing checks at 10 Hz start the failsafe; on the way a yaw reset and then a
// lane switch are asked for.
constexpr uint8_t EKF_CHECK_ITERATIONS_MAX = 10;
// These are matched for equality, so a count that drops back and climbs again asks again.
constexpr uint8_t EKF_CHECK_YAW_RESET_AT = 8;
constexpr uint8_t EKF_CHECK_LANE_SWITCH_AT = 9;
constexpr uint32_t EKF_CHECK_WARNING_TIME_MS = 30000;

// FS_EKF_ACTION values.
constexpr int8_t FS_EKF_ACTION_ALTHOLD = 2;
constexpr int8_t FS_EKF_ACTION_LAND_EVEN_STABILIZE = 3;

// Vibration compensation starts after this long of bad vibration and ends after this
// long without (ms).
constexpr uint32_t VIBE_COMP_START_MS = 1000;
constexpr uint32_t VIBE_COMP_END_MS = 15000;

}  // namespace

// Turns the estimate's pass or fail into a count with hysteresis. Failures raise it to 10, about 1
// s at 10 Hz, and start the failsafe; it then takes 10 passes to bring the count to zero and end
// it. Failures during the failsafe do not add to the count, so those passes need not be
// consecutive.
void Raviri::ekf_check()
{
    Location origin;
    if (!ahrs.get_origin(origin)) {
        return;
    }
    // A threshold of zero or less turns the check off, and a failsafe already running is ended so
    // that it cannot stay latched.
    if (g.fs_ekf_thresh.get() <= 0.0f) {
        ekf_check_state.fail_count = 0;
        ekf_check_state.bad_variance = false;
        NV_Notify::flags.ekf_unhealthy = false;
        failsafe_ekf_off_event();
        return;
    }
    const bool over_threshold = ekf_over_threshold();
    const bool checks_passed = !over_threshold && (ekf_has_absolute_position() || ekf_has_relative_position());
    // Until the estimate has been good once, failing is just the estimator still settling and is
    // not counted.
    if (!ekf_check_state.has_ever_passed) {
        if (!checks_passed) {
            return;
        }
        ekf_check_state.has_ever_passed = true;
    }
    if (checks_passed) {
        if (ekf_check_state.fail_count > 0) {
            ekf_check_state.fail_count--;
        }
        if (ekf_check_state.fail_count == 0 && ekf_check_state.bad_variance) {
            ekf_check_state.bad_variance = false;
            logger.Write_Error(uint8_t(Subsystem::EKF_VARIANCE), failsafe_code::RESOLVED);
            failsafe_ekf_off_event();
        }
    } else if (!ekf_check_state.bad_variance) {
        ekf_check_state.fail_count++;
        // A yaw reset is asked for only when the variances are the trouble; it is not tried when
        // just the position is missing.
        if (ekf_check_state.fail_count == EKF_CHECK_YAW_RESET_AT && over_threshold) {
            ahrs.request_yaw_reset();
        }
        if (ekf_check_state.fail_count == EKF_CHECK_LANE_SWITCH_AT) {
            ahrs.check_lane_switch();
        }
        if (ekf_check_state.fail_count >= EKF_CHECK_ITERATIONS_MAX) {
            ekf_check_state.fail_count = EKF_CHECK_ITERATIONS_MAX;
            ekf_check_state.bad_variance = true;
            logger.Write_Error(uint8_t(Subsystem::EKF_VARIANCE), failsafe_code::BAD_VARIANCE);
            const uint32_t now_ms = NV_HAL::millis();
            // Zero stands for no warning yet. The 30 s gap limits the message alone; the log entry
            // and the failsafe go ahead regardless.
            if (ekf_check_state.last_warn_time_ms == 0 ||
                now_ms - ekf_check_state.last_warn_time_ms > EKF_CHECK_WARNING_TIME_MS) {
                _gcs.send_text(MAV_SEVERITY_CRITICAL, "EKF variance");
                ekf_check_state.last_warn_time_ms = now_ms;
            }
            failsafe_ekf_event();
        }
    }
    NV_Notify::flags.ekf_unhealthy = ekf_check_state.bad_variance;
}

// Puts the variances to a vote. Besides the answer it leaves the filtered values and
// variances_valid behind, which check_vibration() reads. With no variances to judge it returns
// false, and ekf_check() then relies on its position test.
bool Raviri::ekf_over_threshold()
{
    const float threshold = g.fs_ekf_thresh.get();
    if (threshold <= 0.0f) {
        return false;
    }
    float vel_variance = 0.0f;
    float pos_variance = 0.0f;
    float hgt_variance = 0.0f;
    Vector3f mag_variance;
    float tas_variance = 0.0f;
    if (!ahrs.get_variances(vel_variance, pos_variance, hgt_variance, mag_variance, tas_variance)) {
        ekf_check_state.variances_valid = false;
        return false;
    }
    const uint32_t now_us = NV_HAL::micros();
    // The filters get the time really elapsed. Subtracting unsigned values stays correct when the
    // microsecond counter wraps.
    const float dt = float(now_us - ekf_check_state.variance_filter_update_us) * 1.0e-6f;
    ekf_check_state.variance_filter_update_us = now_us;
    const float pos_filtered = pos_variance_filt.apply(pos_variance, dt);
    const float vel_filtered = vel_variance_filt.apply(vel_variance, dt);
    hgt_variance_filt.apply(hgt_variance, dt);
    ekf_check_state.variances_valid = true;

    uint8_t over_count = 0;
    const float mag_max = fmaxf(fmaxf(mag_variance.x, mag_variance.y), mag_variance.z);
    if (mag_max >= threshold) {
        over_count++;
    }
    const bool flow_healthy = optflow.enabled() && optflow.healthy();
    // Velocity at twice the threshold is enough by itself, unless healthy optical flow is there,
    // in which case it counts once. With a threshold of 0.8, a velocity of 1.7 counts two and one
    // of 1.0 counts one.
    if (!flow_healthy && vel_filtered >= 2.0f * threshold) {
        over_count += 2;
    } else if (vel_filtered >= threshold) {
        over_count++;
    }
    // Position over the threshold needs one more vote, and without it two are needed, so neither
    // position nor compass alone can start the failsafe.
    return (pos_filtered >= threshold && over_count >= 1) || over_count >= 2;
}

// Sets the failsafe and picks a reaction from the present mode. It can run repeatedly through
// failsafe_ekf_recheck(), and each run logs an entry.
void Raviri::failsafe_ekf_event()
{
    failsafe.ekf = true;
    logger.Write_Error(uint8_t(Subsystem::EKF_FS), failsafe_code::OCCURRED);
    // The flag is already set, so a recheck after arming can still act on it.
    if (!motors->armed()) {
        return;
    }
    // A landing already under way carries on in the same mode, just without GPS.
    if (landing_with_GPS()) {
        mode_land.do_not_use_GPS();
        return;
    }
    const Mode *before = flightmode;
    const int8_t action = g.fs_ekf_action.get();
    // Altitude hold needs a pilot, so it is tried only with the radio working. If it is not chosen
    // or the mode change is refused, the vehicle lands.
    if (flightmode->requires_GPS()) {
        if (action != FS_EKF_ACTION_ALTHOLD || failsafe.radio ||
            !set_mode(Mode::Number::ALT_HOLD, ModeReason::EKF_BAD)) {
            set_mode_land_with_pause(ModeReason::EKF_BAD);
        }
    } else if (action == FS_EKF_ACTION_LAND_EVEN_STABILIZE) {
        set_mode_land_with_pause(ModeReason::EKF_BAD);
    }
    if (flightmode != before) {
        NV_Notify::flags.ekf_failsafe = true;
        _gcs.send_text(MAV_SEVERITY_CRITICAL, "EKF Failsafe: changed to %s Mode", flightmode->name());
    }
}

// Does nothing when no failsafe is set, so it may be called on every check. The flight mode is not
// changed back; that is left to the pilot.
void Raviri::failsafe_ekf_off_event()
{
    if (!failsafe.ekf) {
        return;
    }
    failsafe.ekf = false;
    // This flag is set only when the failsafe changed the mode, so the cleared message pairs with
    // an earlier one.
    if (NV_Notify::flags.ekf_failsafe) {
        NV_Notify::flags.ekf_failsafe = false;
        _gcs.send_text(MAV_SEVERITY_CRITICAL, "EKF Failsafe Cleared");
    }
    logger.Write_Error(uint8_t(Subsystem::EKF_FS), failsafe_code::RESOLVED);
}

// Applies the reaction again while the failsafe lasts, for a vehicle whose mode or armed state has
// changed since it began.
void Raviri::failsafe_ekf_recheck()
{
    if (failsafe.ekf) {
        failsafe_ekf_event();
    }
}

void Raviri::check_ekf_reset()
{
    float yaw_angle_change_rad = 0.0f;
    const uint32_t yaw_reset_ms = ahrs.getLastYawResetAngle(yaw_angle_change_rad);
    // A new time stamp is what marks a reset; the size of the yaw change is not used. The
    // controller's frame is reset so that the jump in the estimate is not flown as a real attitude
    // error.
    if (yaw_reset_ms != ekf_check_state.last_yaw_reset_ms) {
        attitude_control->inertial_frame_reset();
        ekf_check_state.last_yaw_reset_ms = yaw_reset_ms;
        logger.Write_Event(uint8_t(LogEvent::EKF_YAW_RESET));
    }
    // The first lane seen is where the estimator starts, not a change.
    const int8_t primary = ahrs.get_primary_core_index();
    // An index of -1 means no lane is known, and it is not stored, so losing the lane and getting
    // the same one back is not reported as a change.
    if (primary == -1 || primary == ekf_check_state.last_primary_core) {
        return;
    }
    const bool first = ekf_check_state.last_primary_core == -1;
    ekf_check_state.last_primary_core = primary;
    if (first) {
        return;
    }
    attitude_control->inertial_frame_reset();
    logger.Write_Error(uint8_t(Subsystem::EKF_PRIMARY), uint8_t(primary));
    _gcs.send_text(MAV_SEVERITY_WARNING, "EKF primary changed:%d", int(primary));
}

// Switches vibration compensation with hysteresis: more than 1 s of bad checks turns it on, and
// more than 15 s without one turns it off. Relies on the filtered velocity variance that
// ekf_over_threshold() keeps up to date.
void Raviri::check_vibration()
{
    const uint32_t now_ms = NV_HAL::millis();
    Vector3f vel_innovation;
    Vector3f pos_innovation;
    Vector3f mag_innovation;
    float tas_innovation = 0.0f;
    float yaw_innovation = 0.0f;
    const bool innovations_valid =
        ahrs.get_innovations(vel_innovation, pos_innovation, mag_innovation, tas_innovation, yaw_innovation);
    // Vibration shows as a height estimate pushed one way: both vertical innovations
    // positive while the velocity test fails.
    const bool innovation_checks = ekf_check_state.variances_valid && innovations_valid &&
                                   is_positive(vel_innovation.z) && is_positive(pos_innovation.z) &&
                                   vel_variance_filt.get() > 1.0f;
    const bool bad_vibe = innovation_checks || ahrs.is_vibration_affected();
    // Disarming or a manual throttle mode also makes this false, so a running compensation then
    // ends after the same 15 s.
    const bool acting = g2.fs_vibe_enabled.get() == 1 && motors->armed() && !mode_has_manual_throttle() && bad_vibe;

    if (!vibration_check.high_vibes) {
        if (!acting) {
            // Moving the start along with each good check makes the difference below the length of
            // the current bad stretch. If the last good check was at 10000 ms, a bad one at 11001
            // ms turns compensation on.
            vibration_check.start_ms = now_ms;
        } else if (now_ms - vibration_check.start_ms > VIBE_COMP_START_MS) {
            // The quiet time counts from here, so that a good check straight after does
            // not end the compensation at once.
            vibration_check.clear_ms = now_ms;
            vibration_check.high_vibes = true;
            pos_control->set_vibe_comp(true);
            logger.Write_Error(uint8_t(Subsystem::VIBRATION), failsafe_code::OCCURRED);
            _gcs.send_text(MAV_SEVERITY_CRITICAL, "Vibration compensation ON");
        }
        return;
    }
    if (acting) {
        vibration_check.clear_ms = now_ms;
    } else if (now_ms - vibration_check.clear_ms > VIBE_COMP_END_MS) {
        vibration_check.high_vibes = false;
        vibration_check.start_ms = 0;
        vibration_check.clear_ms = 0;
        pos_control->set_vibe_comp(false);
        logger.Write_Error(uint8_t(Subsystem::VIBRATION), failsafe_code::RESOLVED);
        _gcs.send_text(MAV_SEVERITY_CRITICAL, "Vibration compensation OFF");
    }
}

// Reports only the changes of the estimator's glitch flag; ap.gps_glitch_active remembers the last
// state, so a lasting glitch gives one message.
void Raviri::gpsglitch_check()
{
    nav_filter_status status;
    ahrs.get_filter_status(status);
    const bool glitching = status.flags.gps_glitching;
    if (bool(ap.gps_glitch_active) == glitching) {
        return;
    }
    ap.gps_glitch_active = glitching;
    if (glitching) {
        logger.Write_Error(uint8_t(Subsystem::GPS_GLITCH), failsafe_code::GPS_GLITCH);
        _gcs.send_text(MAV_SEVERITY_CRITICAL, "GPS Glitch or Compass error");
    } else {
        logger.Write_Error(uint8_t(Subsystem::GPS_GLITCH), failsafe_code::RESOLVED);
        _gcs.send_text(MAV_SEVERITY_CRITICAL, "Glitch cleared");
    }
}
