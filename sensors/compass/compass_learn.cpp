/*
 * Waits in flight for a trustworthy yaw and then runs one fixed-yaw calibration. update() is a row
 * of conditions tested afresh on each call, so an unmet one just puts the attempt off to a later
 * call.
 */
#include "sensors/compass/compass_learn.h"

#include <float.h>
#include <math.h>

#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/util.h"
#include "core/math/math_util.h"
#include "io/notify/notify.h"
#include "sensors/compass/compass.h"

namespace {

constexpr uint32_t MIN_FLYING_MS = 3000;
constexpr float MAX_PITCH_RAD = radians(50.0f);
// (5 degrees)^2 in radians.
constexpr float MAX_YAW_VARIANCE = 0.007615435f;
constexpr uint8_t MAX_CLIPS = 1;
// Priorities 0 to 2, whether used for yaw or not.
constexpr uint8_t ALL_COMPASSES = 7;

}  // namespace

CompassLearn::CompassLearn(Compass &compass) : _compass(compass)
{
    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "CompassLearn: Initialised");
}

void CompassLearn::update()
{
    NV_CompassLinks &links = Compass::links();
    if (!hal.util->get_soft_armed() || links.flying_time_ms() < MIN_FLYING_MS || !links.have_yaw_estimator()) {
        return;
    }
    Matrix3f dcm;
    float roll = 0.0f, pitch = 0.0f, yaw = 0.0f;
    if (links.get_rotation_body_to_ned(dcm)) {
        dcm.to_euler(&roll, &pitch, &yaw);
    }
    // Only the pitch is used from this attitude; get_yaw_data() supplies the yaw for the
    // calibration.
    if (fabsf(pitch) > MAX_PITCH_RAD) {
        return;
    }
    NV_Notify::flags.compass_cal_active = true;

    float yaw_variance;
    uint8_t clips;
    // A variance of practically zero is refused too. A deviation of 4 degrees gives about 0.0049
    // and passes; 6 degrees gives about 0.011 and does not.
    if (!links.get_yaw_data(yaw, yaw_variance, clips) || yaw_variance < FLT_EPSILON ||
        yaw_variance >= MAX_YAW_VARIANCE || clips > MAX_CLIPS) {
        return;
    }
    if (_compass.mag_cal_fixed_yaw(degrees(yaw), ALL_COMPASSES, 0.0f, 0.0f, true) != MAV_RESULT_ACCEPTED) {
        return;
    }
    NV_Notify::flags.compass_cal_active = false;
    // Learn type 0 ends the learning, so the calibration is not repeated.
    _compass.set_learn_type(0, true);
    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "CompassLearn: Finished");
}
