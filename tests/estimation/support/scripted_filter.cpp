/*
 * Feeds a made-up sensor frame to the data layer and writes a test's scripted states and control
 * results into the filter's initialised lanes. `before_update` does both, the frame first, because
 * `apply` reads the delta angle and loop time back to cancel the step the lane is about to take.
 * `apply` reads them through the global `NV::dal()`, so the layer being fed has to be that one for
 * the two to agree. The script is written afresh on each pass.
 */
#include "tests/estimation/support/scripted_filter.h"

#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "estimation/dal/dal.h"
#include "estimation/ekf3/nav_ekf3.h"
#include "estimation/ekf3/nav_ekf3_core.h"

namespace ekf_script {

void apply(NavEKF3 &ekf, const Script &script)
{
    // The script holds MAX_CORES lanes; a lane beyond that is left as the filter runs it.
    for (uint8_t i = 0; i < ekf.activeCores() && i < Script::MAX_CORES; i++) {
        NavEKF3_core &core = *ekf.core(i);
        if (!core.statesInitialised()) {
            continue;
        }
        const Core &c = script.cores[i];
        Location origin;
        // A lane that already reports an origin keeps it, so the script's origin is set once and
        // not on every pass.
        if (script.origin_set && !core.getOriginLLH(origin)) {
            core.setOrigin(script.origin);
        }
        // The lane's step turns the attitude by one IMU sample, less the gyro bias.
        Vector3f da;
        // With a rate of 0.5 rad/s, a bias of 0.1 and 0.01 s, the delta is 0.005 rad and the
        // attitude is turned back by 0.004, which the lane's step then adds again.
        float da_dt = 0.0f;
        NV::dal().ins().get_delta_angle(core.getIMUIndex(), da, da_dt);
        Quaternion attitude = c.attitude;
        attitude.rotate(-(da - c.gyro_bias * da_dt));
        core.setStateQuat(attitude);
        core.setStateVec(4, script.velocity);
        // The lane's own step carries the position on by one IMU sample; its origin
        // follows the vehicle once a second, away from the script's.
        const float dt = NV::dal().ins().get_loop_delta_t();
        Vector2f origin_shift;
        if (script.origin_set && core.getOriginLLH(origin)) {
            // From the script's origin to the lane's own. With the lane's origin 3 m further
            // north, a scripted position of 10 m north is written as 7 m.
            origin_shift = script.origin.get_distance_NE(origin);
        }
        const Vector2f pos_ne = script.pos_ne - origin_shift;
        // At 5 m/s and 0.01 s the position is written 0.05 m behind the script, and the lane's
        // step makes up the difference.
        core.setStateVec(7, Vector3f(pos_ne.x, pos_ne.y, script.pos_d) - script.velocity * dt);
        // The script gives biases per second and the state holds them per filter step: 0.01 rad/s
        // at a step of 0.01 s is written as 0.0001 rad.
        core.setStateVec(10, c.gyro_bias * core.dtEkfAvg());
        core.setStateVec(13, c.accel_bias * core.dtEkfAvg());
        // Comes after all the state writes, so that it works from the scripted states and not from
        // those of the last pass.
        core.StoreOutputReset();

        NavEKF3_core::ControlState &s = core.control_state();
        s.scripted = true;
        s.tiltAlignComplete = script.tilt_aligned;
        s.yawAlignComplete = script.yaw_aligned;
        s.gpsGoodToAlign = true;
        s.PV_AidingMode = script.horizontal ? NavEKF3_core::AID_ABSOLUTE : NavEKF3_core::AID_NONE;
        s.posTimeout = !script.horizontal;
        s.velTimeout = !script.horizontal;
        s.hgtTimeout = !script.vertical;
        const float ratio = c.healthy ? 0.0f : 2.0f;
        s.velTestRatio = s.posTestRatio = s.hgtTestRatio = ratio;
        s.fusionFaults = script.faulted ? uint8_t(1U << 2) : 0;
        // Stamped with the present IMU sample on each pass, so the last accepted position does not
        // grow old while the script runs.
        s.lastPosPassTime_ms = uint32_t(ekf.imuSampleTimeUs() / 1000U);
        s.lastPosReset_ms = script.pos_ne_reset_ms;
        s.posResetNE = script.pos_ne_reset;
        s.lastPosResetD_ms = script.pos_d_reset_ms;
        s.posResetD = script.pos_d_reset;
    }
}

void feed_frame(NV_DAL &dal, uint16_t loop_rate_hz, uint8_t imus, const Vector3f rates[], const Vector3f accels[],
                uint64_t time_us, uint8_t in_use)
{
    // A rate of 0 gives a step of 0 instead of a division by zero, and every delta below is then
    // zero too; 400 Hz gives 0.0025 s.
    const float dt = loop_rate_hz != 0 ? 1.0f / float(loop_rate_hz) : 0.0f;
    log_RFRH rfrh{};
    rfrh.time_us = time_us != 0 ? time_us : NV_HAL::micros64();
    dal.handle_message(rfrh);
    log_RISH rish{};
    rish.loop_rate_hz = loop_rate_hz;
    rish.loop_delta_t = dt;
    rish.accel_count = imus;
    rish.gyro_count = imus;
    // Counting down lets the lowest IMU in use write last and win: `in_use` 0b11 with two IMUs
    // ends at 0, 0b10 at 1. With none in use the primary stays 0.
    for (uint8_t i = imus; i > 0; i--) {
        if ((in_use & (1U << (i - 1))) != 0) {
            rish.primary_gyro = rish.primary_accel = uint8_t(i - 1);
        }
    }
    dal.handle_message(rish);
    for (uint8_t i = 0; i < imus; i++) {
        log_RISI risi{};
        const Vector3f da = rates[i] * dt;
        const Vector3f dv = accels[i] * dt;
        risi.delta_angle_x = da.x;
        risi.delta_angle_y = da.y;
        risi.delta_angle_z = da.z;
        risi.delta_velocity_x = dv.x;
        risi.delta_velocity_y = dv.y;
        risi.delta_velocity_z = dv.z;
        risi.delta_angle_dt = dt;
        risi.delta_velocity_dt = dt;
        // An IMU out of use still delivers valid deltas; it lacks just the two use flags.
        risi.flags = NV_DAL_InertialSensor::DELTA_VELOCITY_VALID | NV_DAL_InertialSensor::DELTA_ANGLE_VALID;
        if ((in_use & (1U << i)) != 0) {
            risi.flags |= NV_DAL_InertialSensor::USE_ACCEL | NV_DAL_InertialSensor::USE_GYRO;
        }
        risi.instance = i;
        dal.handle_message(risi);
    }
    // A receiver that has told its lag (none), so that the lanes can size their histories.
    log_RGPH rgph{};
    rgph.num_sensors = 1;
    dal.handle_message(rgph);
    log_RGPI rgpi{};
    rgpi.flags = NV_DAL_GPS::LAG_VALID;
    dal.handle_message(rgpi);
    // Every lane short of time in every frame: the lanes step only when they fall behind.
    log_RFRF rfrf{};
    rfrf.core_slow = 0xFF;
    dal.handle_message(rfrf);
}

void before_update(NV_DAL &dal, NavEKF3 &ekf, const Script &script, uint16_t loop_rate_hz, uint8_t imus,
                   const Vector3f rates[], const Vector3f accels[])
{
    feed_frame(dal, loop_rate_hz, imus, rates, accels);
    apply(ekf, script);
}

}  // namespace ekf_script
