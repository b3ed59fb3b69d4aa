// The attitude controller's pre-arm checks, control monitor and rate-step limits.
#include <math.h>

#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "control/attitude/attitude_control.h"
#include "control/motors/motors.h"
#include "core/logger/logger.h"
#include "core/scheduler/scheduler.h"

namespace {

// Weight of the history in the control monitor's running mean squares.
constexpr float MONITOR_KEEP = 0.99f;

void monitor_filter(float &mean_square, float value)
{
    mean_square = mean_square * MONITOR_KEEP + (1.0f - MONITOR_KEEP) * value * value;
}

}  // namespace

// Stops at the first fault, so failure_msg holds one reason and is not written when the checks
// pass.
bool SK_AttitudeControl::pre_arm_checks(const char *param_prefix, char *failure_msg, uint8_t failure_msg_len)
{
    const struct {
        const char *name;
        const SK_P &p;
    } angle_gains[] = {{"ANG_PIT", _p_angle_pitch}, {"ANG_RLL", _p_angle_roll}, {"ANG_YAW", _p_angle_yaw}};
    for (const auto &gain : angle_gains) {
        if (!is_positive(gain.p.kP())) {
            hal.util->snprintf(failure_msg, failure_msg_len, "%s_%s_P must be > 0", param_prefix, gain.name);
            return false;
        }
    }
    // The && chain skips the remaining axes after a failure, which keeps a later axis from writing
    // over the message.
    return pre_arm_rate_pid_ok(param_prefix, "RAT_RLL", get_rate_roll_pid(), failure_msg, failure_msg_len) &&
           pre_arm_rate_pid_ok(param_prefix, "RAT_PIT", get_rate_pitch_pid(), failure_msg, failure_msg_len) &&
           pre_arm_rate_pid_ok(param_prefix, "RAT_YAW", get_rate_yaw_pid(), failure_msg, failure_msg_len);
}

// Without feed-forward the loop needs P and I; with it they may be zero but not negative.
bool SK_AttitudeControl::pre_arm_rate_pid_ok(const char *param_prefix, const char *axis, const SK_PID &pid,
                                             char *failure_msg, uint8_t failure_msg_len)
{
    const bool with_ff = is_positive(pid.ff());
    const char *fault = nullptr;
    if (!with_ff && !is_positive(pid.kP())) {
        fault = "P must be > 0";
    } else if (!with_ff && !is_positive(pid.kI())) {
        fault = "I must be > 0";
    } else if (with_ff && is_negative(pid.kP())) {
        fault = "P must be >= 0";
    } else if (with_ff && is_negative(pid.kI())) {
        fault = "I must be >= 0";
    } else if (is_negative(pid.kD())) {
        fault = "D must be >= 0";
    }
    if (fault == nullptr) {
        return true;
    }
    hal.util->snprintf(failure_msg, failure_msg_len, "%s_%s_%s", param_prefix, axis, fault);
    return false;
}

// --- Control monitor ------------------------------------------------------------------------

void SK_AttitudeControl::control_monitor_update()
{
    // These are the terms of the PIDs' latest updates, so this has to run after them, as
    // rate_controller_run does by calling it last.
    const NV_PIDInfo &roll = get_rate_roll_pid().get_pid_info();
    const NV_PIDInfo &pitch = get_rate_pitch_pid().get_pid_info();
    const NV_PIDInfo &yaw = get_rate_yaw_pid().get_pid_info();
    monitor_filter(_control_monitor.rms_roll_P, roll.P + roll.FF);
    monitor_filter(_control_monitor.rms_roll_D, roll.D);
    monitor_filter(_control_monitor.rms_pitch_P, pitch.P + pitch.FF);
    monitor_filter(_control_monitor.rms_pitch_D, pitch.D);
    monitor_filter(_control_monitor.rms_yaw, yaw.P + yaw.D + yaw.FF);
}

float SK_AttitudeControl::control_monitor_rms_output_roll_P() const
{
    return sqrtf(_control_monitor.rms_roll_P);
}

float SK_AttitudeControl::control_monitor_rms_output_roll_D() const
{
    return sqrtf(_control_monitor.rms_roll_D);
}

float SK_AttitudeControl::control_monitor_rms_output_pitch_P() const
{
    return sqrtf(_control_monitor.rms_pitch_P);
}

float SK_AttitudeControl::control_monitor_rms_output_pitch_D() const
{
    return sqrtf(_control_monitor.rms_pitch_D);
}

float SK_AttitudeControl::control_monitor_rms_output_yaw() const
{
    return sqrtf(_control_monitor.rms_yaw);
}

void SK_AttitudeControl::control_monitor_log() const
{
    NV_Logger *logger = NV::logger();
    if (logger == nullptr) {
        return;
    }
    // Labels, format and arguments must agree in count and order: one Q for the time, then five f
    // for the roots.
    logger->WriteStreaming("CTRL", "TimeUS,RMSRollP,RMSRollD,RMSPitchP,RMSPitchD,RMSYaw", "Qfffff",
                           NV_HAL::micros64(), double(control_monitor_rms_output_roll_P()),
                           double(control_monitor_rms_output_roll_D()), double(control_monitor_rms_output_pitch_P()),
                           double(control_monitor_rms_output_pitch_D()), double(control_monitor_rms_output_yaw()));
}

// --- Rate steps -------------------------------------------------------------------------------

// The rate step the PID's P and filtered D can take at half the hover throttle's authority.
float SK_AttitudeControl::max_rate_step(const SK_PID &pid, float rate_max_degs) const
{
    // The measured loop time is preferred; _dt stands in when there is no scheduler or its time is
    // not positive.
    const NV_Scheduler *scheduler = NV::scheduler();
    float dt = scheduler != nullptr ? scheduler->perf_info.get_filtered_time() : 0.0f;
    if (!is_positive(dt)) {
        dt = _dt;
    }
    const float alpha = fminf(pid.get_filt_E_alpha(dt), pid.get_filt_D_alpha(dt));
    const float remaining = 1.0f - alpha;
    const float hover = constrain_float(_motors.get_throttle_hover(), 0.1f, 0.5f);
    // The factor alpha * (1 - alpha)^3 is largest at alpha = 0.25, about 0.105. A dt that is not
    // positive drops the D part, which avoids dividing by zero.
    const float d_term = is_positive(dt) ? pid.kD() * alpha * remaining * remaining * remaining / dt : 0.0f;
    const float gain = pid.kP() + d_term;
    // With hover 0.3, P 0.135 and no D part this is 0.6 / 0.135, about 4.44 rad/s. A step of 0
    // means the gains give no limit.
    float step = is_positive(gain) ? 2.0f * hover / gain : 0.0f;
    if (is_positive(rate_max_degs)) {
        // A ceiling of 180 deg/s is 3.14 rad/s and would cut that 4.44. When the gains give no
        // limit the ceiling stands alone; with neither, the result is 0.
        step = is_positive(step) ? fminf(step, radians(rate_max_degs)) : radians(rate_max_degs);
    }
    return step;
}

float SK_AttitudeControl::max_rate_step_bf_roll()
{
    return max_rate_step(get_rate_roll_pid(), _ang_vel_roll_max);
}

float SK_AttitudeControl::max_rate_step_bf_pitch()
{
    return max_rate_step(get_rate_pitch_pid(), _ang_vel_pitch_max);
}

float SK_AttitudeControl::max_rate_step_bf_yaw()
{
    return max_rate_step(get_rate_yaw_pid(), _ang_vel_yaw_max);
}
