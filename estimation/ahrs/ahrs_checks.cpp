// Health, readiness and the pre-arm checks of the estimators.
#include <math.h>

#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "estimation/ahrs/ahrs.h"

namespace {

constexpr uint32_t EKF_INITIALISED_MS = 20000;
// Largest differences between two estimators' attitudes before arming, rad.
constexpr float MAX_ROLL_PITCH_DIFFERENCE = 0.17453292f;
// About 20 degrees, twice the roll and pitch limit of about 10.
constexpr float MAX_YAW_DIFFERENCE = 0.34906584f;

}  // namespace

bool NV_AHRS::healthy() const
{
    switch (ekf_type()) {
    case EKFType::DCM:
        return _dcm.healthy();
    case EKFType::THREE:
        if (!_ekf3_started || !EKF3.healthy()) {
            return false;
        }
        // For these two classes a healthy filter is not enough: while the reference has fallen
        // back to DCM, it reports unhealthy.
        if (_vehicle_class == 1 || _vehicle_class == 3) {
            return active_EKF_type() == EKFType::THREE;
        }
        return true;
    }
    return false;
}

bool NV_AHRS::initialised() const
{
    switch (ekf_type()) {
    case EKFType::DCM:
        return true;
    case EKFType::THREE:
        // The unsigned difference stays right when millis() wraps. The comparison is strict, so
        // exactly 20000 ms still reads as not initialised.
        return _ekf3_started && NV_HAL::millis() - _start_time_ms > EKF_INITIALISED_MS;
    }
    return false;
}

bool NV_AHRS::pre_arm_check(bool requires_position, char *failure_msg, uint8_t failure_msg_len)
{
    bool ret = true;
    if (!healthy()) {
        // Later checks may say more.
        hal.util->snprintf(failure_msg, failure_msg_len, "Not healthy");
        // The failure is remembered instead of returned, so a later check can replace the text
        // with a more specific one. If the later checks pass, "Not healthy" stays in the buffer
        // and the result is still false.
        ret = false;
    }
    if (!attitudes_consistent(failure_msg, failure_msg_len)) {
        return false;
    }
    // A fallback to the other estimator blocks arming only while a compass is used for yaw.
    if (ekf_type() != active_EKF_type() && sensors().compass_use_for_yaw()) {
        hal.util->snprintf(failure_msg, failure_msg_len, "not using configured AHRS type");
        return false;
    }
    switch (ekf_type()) {
    case EKFType::DCM:
        return _dcm.pre_arm_check(requires_position, failure_msg, failure_msg_len) && ret;
    case EKFType::THREE:
        if (!_ekf3_started) {
            hal.util->snprintf(failure_msg, failure_msg_len, "EKF3 not started");
            return false;
        }
        // The filter's check stands before `ret` so that it runs, and can write its own text, even
        // when the health test already failed. The other way round, the short circuit would skip
        // it.
        return EKF3.pre_arm_check(requires_position, failure_msg, failure_msg_len) && ret;
    }
    hal.util->snprintf(failure_msg, failure_msg_len, "invalid EKF type");
    return false;
}

bool NV_AHRS::attitude_difference_ok(const Quaternion &primary, const Quaternion &other, const char *name,
                                     bool compare_yaw, char *failure_msg, uint8_t failure_msg_len) const
{
    const char *axis = nullptr;
    // `difference` ends up holding the value that failed, for the message. Yaw is looked at only
    // once roll and pitch pass: a tilt difference of 0.2 rad exceeds the limit and is reported as
    // "Roll/Pitch inconsistent 11 deg", whatever the yaw.
    float difference = primary.roll_pitch_difference(other);
    if (difference > MAX_ROLL_PITCH_DIFFERENCE) {
        axis = "Roll/Pitch";
    } else if (compare_yaw) {
        Vector3f angle_difference;
        primary.angular_difference(other).to_axis_angle(angle_difference);
        difference = fabsf(angle_difference.z);
        if (difference > MAX_YAW_DIFFERENCE) {
            axis = "Yaw";
        }
    }
    if (axis == nullptr) {
        return true;
    }
    hal.util->snprintf(failure_msg, failure_msg_len, "%s %s inconsistent %d deg. Wait or reboot", name, axis,
                       int(lrintf(degrees(difference))));
    return false;
}

// Every filter core, and DCM where it can be compared, agree with the published attitude.
bool NV_AHRS::attitudes_consistent(char *failure_msg, uint8_t failure_msg_len) const
{
    Quaternion primary;
    primary.from_rotation_matrix(_body_to_ned);
    const bool compass_yaw = sensors().compass_use_for_yaw();
    const bool always_use_ekf = (_flags & FLAG_ALWAYS_USE_EKF) != 0;

    // Either condition is enough, so the cores are also compared while the filter is configured
    // but DCM is the one published. With no active cores the loop does nothing and this part
    // passes.
    if (ekf_type() == EKFType::THREE || active_EKF_type() == EKFType::THREE) {
        for (uint8_t core = 0; core < EKF3.activeCores(); core++) {
            Quaternion core_quat;
            EKF3.getQuaternionBodyToNED(int8_t(core), core_quat);
            if (!attitude_difference_ok(primary, core_quat, "EKF3", compass_yaw, failure_msg, failure_msg_len)) {
                return false;
            }
        }
    }

    // Under FLAG_ALWAYS_USE_EKF, DCM is compared only when a single core runs, as there is then no
    // second core to compare with.
    if (!always_use_ekf || EKF3.activeCores() == 1) {
        Quaternion dcm_quat;
        // This matrix already includes the vehicle-to-autopilot body rotation, which the
        // quaternion from _dcm.get_quaternion lacks.
        dcm_quat.from_rotation_matrix(_dcm_estimates.dcm_matrix);
        // DCM's yaw counts only if a compass is in use for yaw and the filter is not taking its
        // yaw from another source; otherwise the two headings may differ for good reason.
        const bool compare_yaw = !always_use_ekf && !using_noncompass_for_yaw() && compass_yaw;
        if (!attitude_difference_ok(primary, dcm_quat, "DCM", compare_yaw, failure_msg, failure_msg_len)) {
            return false;
        }
    }
    return true;
}

// Without the filter active every flag reads clear, so that a caller that only reads
// the flags sees no solution (and no glitch) rather than whatever it held.
bool NV_AHRS::get_filter_status(nav_filter_status &status) const
{
    if (active_EKF_type() != EKFType::THREE) {
        status.value = 0;
        return false;
    }
    EKF3.getFilterStatus(status);
    return true;
}

// Follows the active estimator, unlike healthy() and initialised(), which go by the configured
// type. With EKF3 configured but DCM active, the answer is DCM's.
bool NV_AHRS::use_compass()
{
    if (active_EKF_type() == EKFType::THREE) {
        return EKF3.use_compass();
    }
    return _dcm.use_compass();
}

bool NV_AHRS::have_initial_yaw() const
{
    if (active_EKF_type() == EKFType::THREE) {
        return EKF3.yawAlignComplete();
    }
    return _dcm.have_initial_yaw();
}
