// The measurement intake of a lane: the IMU down-sampling that defines the filter step,
// the choice of sensor instances, and every sensor's samples stamped with their time of
// validity at the delayed horizon and pushed into their histories.
#include <math.h>
#include <string.h>

#include "board/hal/gcs_text.h"
#include "core/internal_error/internal_error.h"
#include "core/logger/logger.h"
#include "core/math/math_util.h"
#include "estimation/dal/dal.h"
#include "estimation/ekf3/ekf3_log_structure.h"
#include "estimation/ekf3/ekf3_util.h"
#include "estimation/ekf3/nav_ekf3.h"
#include "estimation/ekf3/nav_ekf3_core.h"

using ekf3_util::max_of;
using ekf3_util::min_of;
using ekf3_util::sq;

namespace {

// Filter step length that readIMUData aims for, in seconds. Samples are summed until about this
// much gyro time has built up, and a step is forced at twice this value.
constexpr float EKF_TARGET_DT = 0.012f;
// The pre-arm check byte's bit of a receiver without a 3-D fix.
constexpr uint8_t GPS_CHECK_BIT_NO_3D_FIX = 1U << 1;
// The smallest IMU interval accepted, s.
constexpr float IMU_DT_MIN = 1.0e-4f;
// Movement check thresholds.
constexpr float MOVE_GYRO_RATE = 0.05235988f;  // 3 deg/s
// Both difference limits do double duty: they scale the filtered differences into ratios, and they
// are the values from which the filters start on the ground. A fresh check therefore begins at a
// ratio of 1.
constexpr float MOVE_GYRO_DIFF = 0.2f;
constexpr float MOVE_ACCEL_DIFF = 5.0f;
// Inactive-bias learning limits and gain.
constexpr float INACTIVE_GYRO_ERR_MAX = 0.08726646f;  // 5 deg/s
constexpr float INACTIVE_ACCEL_ERR_MAX = 1.0f;
// Multiplied by the step time, so it acts as a rate per second: an error of 1 moves the stored
// bias by 0.0001 over a second's worth of steps.
constexpr float INACTIVE_BIAS_GAIN = 1.0e-4f;
// The yaw accuracy floor of GPS yaw, rad (5 degrees).
constexpr float GPS_YAW_ERR_MIN = 0.0872664600610733f;
// The flow sensor's largest plausible rates, rad/s.
constexpr float FLOW_RATE_MAX = 4.2f;

bool in_use(int32_t affinity, int32_t bit)
{
    return (affinity & bit) != 0;
}

}  // namespace

// --- IMU ----------------------------------------------------------------------------------

namespace {

// The interval is tested together with the vector, because a bad interval would spoil every later
// division and sum just as a bad axis would.
bool finite(const Vector3f &v, float dt)
{
    return isfinite(v.x) && isfinite(v.y) && isfinite(v.z) && isfinite(dt);
}

}  // namespace

// A sample that is not finite is not taken: the previous one stands in for it, so that
// one bad reading cannot turn the attitude into NaN behind a healthy filter.
void NavEKF3_core::readDeltaVelocity(uint8_t ins_index, Vector3f &dVel, float &dVel_dt)
{
    const NV_DAL_InertialSensor &ins = dal.ins();
    // An index beyond the sensor count leaves both outputs as they were, the same outcome as a
    // reading that is not finite. The caller passes members that persist between calls, so the
    // last accepted sample is used again.
    if (ins_index >= ins.get_accel_count()) {
        return;
    }
    Vector3f v;
    float dt = 0.0f;
    ins.get_delta_velocity(ins_index, v, dt);
    if (finite(v, dt)) {
        dVel = v;
        // The floor keeps a zero or negative interval from stalling the step accumulation or being
        // divided by later.
        dVel_dt = max_of(dt, IMU_DT_MIN);
    }
}

void NavEKF3_core::readDeltaAngle(uint8_t ins_index, Vector3f &dAng, float &dAng_dt)
{
    const NV_DAL_InertialSensor &ins = dal.ins();
    if (ins_index >= ins.get_gyro_count()) {
        return;
    }
    Vector3f a;
    float dt = 0.0f;
    ins.get_delta_angle(ins_index, a, dt);
    if (finite(a, dt)) {
        dAng = a;
        dAng_dt = max_of(dt, IMU_DT_MIN);
    }
}

// Runs once per IMU sample. It picks the active sensors, learns the spare biases, adds the sample
// to the current step and, when the step is long enough, pushes it into storedIMU and takes the
// oldest entry as the delayed horizon. runUpdates_ tells the rest of the filter whether this call
// completed a step.
void NavEKF3_core::readIMUData()
{
    const NV_DAL_InertialSensor &ins = dal.ins();
    // The clamp bounds how far one odd loop time can move the average: from 1% down (0.98 + 0.02 *
    // 0.5) to 2% up (0.98 + 0.02 * 2). The limits scale with the average itself, so it must start
    // above zero or it could never move.
    dtIMUavg_ = 0.98f * dtIMUavg_ + 0.02f * constrain_float(ins.get_loop_delta_t(), 0.5f * dtIMUavg_, 2.0f * dtIMUavg_);
    imuSampleTime_ms_ = uint32_t(fe().imuSampleTimeUs() / 1000U);

    // A lane whose own IMU is unusable takes the primary one, with its learned bias.
    const uint8_t gyro = ins.use_gyro(imu_index) ? imu_index : ins.get_primary_gyro();
    // The index check protects the stored bias arrays. The bias states at 10 belong to whichever
    // gyro is active, so index and states have to change together; otherwise learnInactiveBiases
    // would copy the old gyro's bias into the new one's slot.
    if (gyro != gyro_index_active && gyro < MAX_IMUS) {
        gyro_index_active = gyro;
        setStateVec(10, inactiveGyroBias[gyro]);
    }
    const uint8_t accel = ins.use_accel(imu_index) ? imu_index : ins.get_primary_accel();
    if (accel != accel_index_active && accel < MAX_IMUS) {
        accel_index_active = accel;
        setStateVec(13, inactiveAccelBias[accel]);
    }

    // Must follow the switch above, since it treats the active index and the bias states as a
    // matching pair. The movement check relies on the same pair to correct its readings.
    learnInactiveBiases();
    updateMovementCheck();

    readDeltaVelocity(accel_index_active, imuDataNew_.delVel, imuDataNew_.delVelDT);
    readDeltaAngle(gyro_index_active, imuDataNew_.delAng, imuDataNew_.delAngDT);
    imuDataNew_.time_ms = imuSampleTime_ms_;
    imuDataNew_.gyro_index = gyro_index_active;
    imuDataNew_.accel_index = accel_index_active;

    // Accumulate the samples of one filter step: the rotation as a quaternion, the
    // delta velocity in the frame at the start of the step.
    imuDataDownSampledNew.delAngDT += imuDataNew_.delAngDT;
    imuDataDownSampledNew.delVelDT += imuDataNew_.delVelDT;
    imuDataDownSampledNew.gyro_index = gyro_index_active;
    imuDataDownSampledNew.accel_index = accel_index_active;
    // The rotation is updated before the velocity is turned, so the matrix takes this sample from
    // the frame at its end back to the frame at the start of the step. Normalizing each time stops
    // rounding errors from building up in the quaternion.
    imuQuatDownSampleNew.rotate(imuDataNew_.delAng);
    imuQuatDownSampleNew.normalize();
    Matrix3f deltaRotMat;
    imuQuatDownSampleNew.rotation_matrix(deltaRotMat);
    imuDataDownSampledNew.delVel += deltaRotMat * imuDataNew_.delVel;
    framesSincePredict++;

    // Half an average sample is taken off the target so that the step ends on the sample nearest
    // to it. With 2.5 ms samples the threshold is 10.75 ms: four samples (10 ms) are too few and
    // the fifth (12.5 ms) completes the step. Without startPredictEnabled the step is stretched
    // until 24 ms, here the tenth sample at 25 ms, and then completes regardless.
    const bool complete =
        (imuDataDownSampledNew.delAngDT >= (EKF_TARGET_DT - 0.5f * dtIMUavg_) && startPredictEnabled) ||
        imuDataDownSampledNew.delAngDT >= 2.0f * EKF_TARGET_DT;
    if (!complete) {
        // The accumulators are left alone so the next sample continues this step, and
        // imuDataDelayed_ still holds the horizon of the last completed one.
        runUpdates_ = false;
        return;
    }

    // Only now is the summed rotation turned into a delta angle vector. Until this point delAng in
    // the accumulator is not filled in, so it must be done before the push.
    imuQuatDownSampleNew.to_axis_angle(imuDataDownSampledNew.delAng);
    imuDataDownSampledNew.time_ms = imuSampleTime_ms_;
    storedIMU.push_youngest_element(imuDataDownSampledNew);
    // The gyro and accelerometer intervals can differ slightly, so their mean is used as the step
    // length, under the same clamped averaging as the IMU interval.
    const float dtNow = 0.5f * (imuDataDownSampledNew.delAngDT + imuDataDownSampledNew.delVelDT);
    dtEkfAvg_ = 0.98f * dtEkfAvg_ + 0.02f * constrain_float(dtNow, 0.5f * dtEkfAvg_, 2.0f * dtEkfAvg_);

    // The next step has to start from nothing, including an identity rotation; a leftover rotation
    // would turn the new step's velocities into the wrong frame. The element was already pushed,
    // so the history is not affected.
    imuDataDownSampledNew.delAng.zero();
    imuDataDownSampledNew.delVel.zero();
    imuDataDownSampledNew.delAngDT = 0.0f;
    imuDataDownSampledNew.delVelDT = 0.0f;
    imuQuatDownSampleNew = Quaternion();
    framesSincePredict = 0;
    runUpdates_ = true;

    // The oldest buffered step defines the time at which the filter fuses. The sensor readers
    // below compare their sample times with imuDataDelayed_.time_ms, so it has to be current
    // before they run.
    imuDataDelayed_ = storedIMU.get_oldest_element();
    const float minDT = 0.1f * dtEkfAvg_;
    // A tenth of the average step is the least interval let through, so a short or empty buffered
    // step cannot hand on an interval near zero.
    imuDataDelayed_.delAngDT = max_of(imuDataDelayed_.delAngDT, minDT);
    imuDataDelayed_.delVelDT = max_of(imuDataDelayed_.delVelDT, minDT);
    updateTimingStatistics();

    // Corrections go into copies, leaving imuDataDelayed_ uncorrected. The sensor indices come
    // from the buffered step and not from the active ones, because a step recorded before an IMU
    // switch must be corrected as data of the IMU that produced it.
    delAngCorrected = imuDataDelayed_.delAng;
    delVelCorrected = imuDataDelayed_.delVel;
    correctDeltaAngle(delAngCorrected, imuDataDelayed_.delAngDT, imuDataDelayed_.gyro_index);
    correctDeltaVelocity(delVelCorrected, imuDataDelayed_.delVelDT, imuDataDelayed_.accel_index);
}

namespace {

// The stored bias of an IMU that is not in use moves slowly so that its corrected rate
// agrees with the active one's; the active IMU's is the filter's own bias state.
void learn_bias(bool active, const Vector3f &state_bias, const Vector3f &active_raw, const Vector3f &raw,
                float err_max, float dt, Vector3f &stored)
{
    // For the active IMU the state is the authority and the stored value just mirrors it, so the
    // latest estimate is kept when the lane later switches away.
    if (active) {
        stored = state_bias;
        return;
    }
    // Biases are held as deltas per filter step, so dividing by dt makes them rates. For example,
    // an active rate of 0.10 with a bias rate of 0.02 gives 0.08; a spare reading 0.05 with no
    // stored bias gives an error of 0.03. The stored bias then drops slightly below zero, which
    // raises the spare's corrected rate towards 0.08.
    Vector3f err = (active_raw - state_bias / dt) - (raw - stored / dt);
    // Limits each axis so that one large disagreement, such as a fault or a shock, moves the
    // stored bias only by a small bounded amount.
    err.x = constrain_float(err.x, -err_max, err_max);
    err.y = constrain_float(err.y, -err_max, err_max);
    err.z = constrain_float(err.z, -err_max, err_max);
    stored -= err * (INACTIVE_BIAS_GAIN * dt);
}

}  // namespace

// Visits gyros and accelerometers separately, since the active one of each kind may belong to
// different IMUs. The bias of a sensor that is not usable is left frozen at its last value.
void NavEKF3_core::learnInactiveBiases()
{
    const NV_DAL_InertialSensor &ins = dal.ins();
    for (uint8_t i = 0; i < MAX_IMUS; i++) {
        if (ins.use_gyro(i)) {
            learn_bias(i == gyro_index_active, stateVec(10), ins.get_gyro(gyro_index_active), ins.get_gyro(i),
                       INACTIVE_GYRO_ERR_MAX, dtEkfAvg_, inactiveGyroBias[i]);
        }
        if (ins.use_accel(i)) {
            learn_bias(i == accel_index_active, stateVec(13), ins.get_accel(accel_index_active), ins.get_accel(i),
                       INACTIVE_ACCEL_ERR_MAX, dtEkfAvg_, inactiveAccelBias[i]);
        }
    }
}

// Decides whether the vehicle stands still on the ground, from four ratios built on bias-corrected
// rates and accelerations. It runs only on the ground and only when the yaw source is one of those
// listed or the compass is not in use; otherwise the flag is cleared.
void NavEKF3_core::updateMovementCheck()
{
    using SourceYaw = NV_NavEKF_Source::SourceYaw;
    const SourceYaw yaw = fe().sources().getYawSource();
    const bool runCheck = control.onGround && (yaw == SourceYaw::GPS || yaw == SourceYaw::GPS_COMPASS_FALLBACK ||
                                               yaw == SourceYaw::EXTNAV || yaw == SourceYaw::GSF || !use_compass());
    if (!runCheck) {
        onGroundNotMoving_ = false;
        return;
    }
    const NV_DAL_InertialSensor &ins = dal.ins();
    const Vector3f gyro = ins.get_gyro(gyro_index_active) - stateVec(10) / dtEkfAvg_;
    const Vector3f accel = ins.get_accel(accel_index_active) - stateVec(13) / dtEkfAvg_;
    // On the first pass after touching down there is no valid previous sample, so this one is only
    // recorded. Starting the filters at their limits makes stillness something to be earned: with
    // a scale factor of 1 and no further change, the ratios need 36 passes of 0.99 to fall below
    // 0.7.
    if (!prevOnGround) {
        gyro_prev = gyro;
        accel_prev = accel;
        onGroundNotMoving_ = false;
        gyro_diff = MOVE_GYRO_DIFF;
        accel_diff = MOVE_ACCEL_DIFF;
        return;
    }
    const float gyro_rate_diff = ((gyro - gyro_prev) / dtEkfAvg_).length();
    const float accel_rate_diff = ((accel - accel_prev) / dtEkfAvg_).length();
    gyro_diff = 0.99f * gyro_diff + 0.01f * gyro_rate_diff;
    accel_diff = 0.99f * accel_diff + 0.01f * accel_rate_diff;
    gyro_prev = gyro;
    accel_prev = accel;

    const float gyroLengthRatio = gyro.length() / MOVE_GYRO_RATE;
    // This one is not divided by a limit, so the scale factor applies to it directly in m/s/s: at
    // a factor of 1, a length 1 m/s/s away from gravity counts as movement.
    const float accelLengthDiff = accel.length() - GRAVITY_MSS;
    const float gyroDiffRatio = gyro_diff / MOVE_GYRO_DIFF;
    const float accelDiffRatio = accel_diff / MOVE_ACCEL_DIFF;
    const float limit = fe()._ognmTestScaleFactor.get();
    const float ratios[4] = {gyroLengthRatio, fabsf(accelLengthDiff), gyroDiffRatio, accelDiffRatio};
    bool any_above = false;
    bool all_below = true;
    // Two thresholds give hysteresis. With a limit of 1, a single ratio above 1 ends the still
    // state, but all four must be below 0.7 to enter it; a ratio of 0.85 leaves the flag as it is,
    // so noise near one threshold cannot toggle it.
    for (float r : ratios) {
        any_above |= r > limit;
        all_below &= r < 0.7f * limit;
    }
    const bool was = onGroundNotMoving_;
    if (onGroundNotMoving_ && any_above) {
        onGroundNotMoving_ = false;
    } else if (!onGroundNotMoving_ && all_below) {
        onGroundNotMoving_ = true;
    }

    // Every change is logged at once, and otherwise a record is written only after more than 200
    // ms. The logged acceleration difference keeps its sign, although the test uses its magnitude.
    if (was != onGroundNotMoving_ || imuSampleTime_ms_ - lastMoveCheckLogTime_ms > 200) {
        lastMoveCheckLogTime_ms = imuSampleTime_ms_;
        const log_XKFM rec{LOG_PACKET_HEADER_INIT(LOG_XKFM_MSG),
                           dal.micros64(),
                           dal.logging_core(core_index),
                           uint8_t(onGroundNotMoving_),
                           gyroLengthRatio,
                           accelLengthDiff,
                           gyroDiffRatio,
                           accelDiffRatio};
        if (NV_Logger *logger = NV::logger()) {
            logger->WriteBlock(&rec, sizeof(rec));
        }
    }
}

void NavEKF3_core::updateTimingStatistics()
{
    const float delAngDT = imuDataDelayed_.delAngDT;
    const float delVelDT = imuDataDelayed_.delVelDT;
    // A reset makes the current values both minimum and maximum, so the new extremes cover only
    // what follows. It is called once per completed step, after the delayed intervals have been
    // floored.
    if (timingStatsReset) {
        timing.dtIMUavg_min = timing.dtIMUavg_max = dtIMUavg_;
        timing.dtEKFavg_min = timing.dtEKFavg_max = dtEkfAvg_;
        timing.delAngDT_min = timing.delAngDT_max = delAngDT;
        timing.delVelDT_min = timing.delVelDT_max = delVelDT;
        timingStatsReset = false;
    } else {
        timing.dtIMUavg_min = min_of(timing.dtIMUavg_min, dtIMUavg_);
        timing.dtIMUavg_max = max_of(timing.dtIMUavg_max, dtIMUavg_);
        timing.dtEKFavg_min = min_of(timing.dtEKFavg_min, dtEkfAvg_);
        timing.dtEKFavg_max = max_of(timing.dtEKFavg_max, dtEkfAvg_);
        timing.delAngDT_min = min_of(timing.delAngDT_min, delAngDT);
        timing.delAngDT_max = max_of(timing.delAngDT_max, delAngDT);
        timing.delVelDT_min = min_of(timing.delVelDT_min, delVelDT);
        timing.delVelDT_max = max_of(timing.delVelDT_max, delVelDT);
    }
    timing.count++;
}

// --- Sensor selection ---------------------------------------------------------------------

void NavEKF3_core::update_sensor_selection()
{
    const int32_t affinity = fe()._affinity.get();
    const NV_DAL_GPS &gps = dal.gps();
    selected_gps = preferred_gps = gps.primary_sensor();
    if (in_use(affinity, NavEKF3::AFFINITY_GPS) && core_index < gps.num_sensors()) {
        preferred_gps = core_index;
        if (gps.status(preferred_gps) >= NV_DAL_GPS::GPS_OK_FIX_3D) {
            selected_gps = preferred_gps;
        }
    }
    update_mag_selection();
    const NV_DAL_Baro &baro = dal.baro();
    selected_baro = baro.get_primary();
    if (in_use(affinity, NavEKF3::AFFINITY_BARO) && core_index < baro.num_instances() &&
        baro.healthy(core_index)) {
        selected_baro = core_index;
    }
    update_airspeed_selection();
}

void NavEKF3_core::update_mag_selection()
{
    const NV_DAL_Compass &compass = dal.compass();
    // There is no fallback to a primary here: if the test fails, magSelectIndex keeps its value,
    // including one set by tryChangeCompass.
    if (in_use(fe()._affinity.get(), NavEKF3::AFFINITY_MAG) && core_index < compass.get_count() &&
        compass.healthy(core_index) && compass.use_for_yaw(core_index)) {
        magSelectIndex = core_index;
    }
}

void NavEKF3_core::update_airspeed_selection()
{
    const NV_DAL_Airspeed *airspeed = dal.airspeed();
    // Without an airspeed library the previous selection stays, and readAirSpdData returns on the
    // same condition before using it.
    if (airspeed == nullptr) {
        return;
    }
    selected_airspeed = airspeed->get_primary();
    if (in_use(fe()._affinity.get(), NavEKF3::AFFINITY_AIRSPEED) && core_index < airspeed->get_num_sensors() &&
        airspeed->healthy(core_index) && airspeed->use(core_index)) {
        selected_airspeed = core_index;
    }
}

// --- GPS ----------------------------------------------------------------------------------

void NavEKF3_core::readGpsData()
{
    const NV_DAL_GPS &gps = dal.gps();
    const uint32_t msg_ms = gps.last_message_time_ms(selected_gps);
    // Unsigned subtraction gives the right elapsed time even when the millisecond counter wraps.
    // The message time is recorded only after the fix test, so a message refused for its fix does
    // not count as received.
    if (msg_ms - lastTimeGpsReceived_ms <= NavEKF3::sensorIntervalMin_ms) {
        return;
    }
    if (gps.status(selected_gps) < NV_DAL_GPS::GPS_OK_FIX_3D) {
        gpsCheckByte |= GPS_CHECK_BIT_NO_3D_FIX;
        dal.snprintf(prearm_fail_string, sizeof(prearm_fail_string), "Waiting for 3D fix");
        return;
    }
    gpsCheckByte &= uint8_t(~GPS_CHECK_BIT_NO_3D_FIX);

    const uint32_t secondLastGpsTime_ms = lastTimeGpsReceived_ms;
    lastTimeGpsReceived_ms = msg_ms;

    float lag_s = 0.0f;
    gps.get_lag(selected_gps, lag_s);
    gps_elements sample{};
    const int32_t lag_ms = int32_t(lag_s * 1000.0f);
    // The sample is dated back to when it was valid: a message at 10000 ms with a lag of 0.2 s and
    // a filter step of 12 ms becomes 10000 - 6 - 200 = 9794 ms. Half a step is removed because a
    // step's data represent the middle of its interval.
    sample.time_ms = msg_ms - uint32_t(localFilterTimeStep_ms / 2) - uint32_t(lag_ms);
    // Not older than the horizon, not newer than the newest filter step.
    if (int32_t(sample.time_ms - imuDataDelayed_.time_ms) < 0) {
        sample.time_ms = imuDataDelayed_.time_ms;
    }
    const uint32_t newest_ms = storedIMU[storedIMU.get_youngest_index()].time_ms;
    if (int32_t(sample.time_ms - newest_ms) > 0) {
        sample.time_ms = newest_ms;
    }
    sample.sensor_idx = selected_gps;
    sample.corrected = 0;
    sample.vel = gps.velocity(selected_gps);
    sample.have_vz = uint8_t(gps.have_vertical_velocity(selected_gps));

    // The accuracies decay between messages, so one good report does not hide a bad
    // history at once.
    const float decay = 1.0f - constrain_float(2.0e-4f * float(lastTimeGpsReceived_ms - secondLastGpsTime_ms),
                                               0.0f, 1.0f);
    const float posNoise = fe()._gpsHorizPosNoise.get();
    float acc;
    // The cap applies before the configured noise floor, so the floor has the last word. Zero
    // marks an accuracy that the receiver does not report, and it also drops the decayed history.
    gpsSpdAccuracy_ = gps.speed_accuracy(selected_gps, acc)
                          ? max_of(min_of(max_of(gpsSpdAccuracy_ * decay, acc), 50.0f), fe()._gpsHorizVelNoise.get())
                          : 0.0f;
    gpsPosAccuracy_ = gps.horizontal_accuracy(selected_gps, acc)
                          ? max_of(min_of(max_of(gpsPosAccuracy_ * decay, acc), 100.0f), posNoise)
                          : 0.0f;
    gpsHgtAccuracy_ = gps.vertical_accuracy(selected_gps, acc)
                          ? max_of(min_of(max_of(gpsHgtAccuracy_ * decay, acc), 100.0f), 1.5f * posNoise)
                          : 0.0f;

    const uint8_t sats = gps.num_sats(selected_gps);
    const bool absolute = control.PV_AidingMode == AID_ABSOLUTE;
    // Outside absolute aiding the factor is 2 whatever the satellite count. Within it, six or more
    // satellites give 1, five give 1.4 and fewer give 2.
    gpsNoiseScaler_ = absolute && sats >= 6 ? 1.0f : (absolute && sats == 5 ? 1.4f : 2.0f);

    useGpsVertVel = sample.have_vz != 0 && fe().sources().useVelZSource(NV_NavEKF_Source::SourceZ::GPS);

    // Checks made before the states start would be forgotten with them.
    if (statesInitialised_) {
        calcGpsGoodToAlign();
        calcGpsGoodForFlight();
    }

    const Location &loc = gps.location(selected_gps);
    // The origin is set once, by the first message that arrives with alignment approved. In flight
    // the height already flown is taken out first: a vertical state of -50 (down is positive)
    // lowers the altitude by 5000 cm, so the origin lies where the filter's height is zero.
    if (control.gpsGoodToAlign && !control.validOrigin) {
        Location gpsloc = loc;
        if (control.inFlight) {
            gpsloc.alt += int32_t(100.0f * statesArray[9]);
        }
        // Leaving here means this message is neither stored nor tried again, as its time has
        // already been recorded; a later message has to set the origin.
        if (!setOrigin(gpsloc)) {
            NV::internalerror().error(NV_InternalError::error_t::flow_of_ctrl, __LINE__);
            return;
        }
        alignMagStateDeclination();
        ekfGpsRefHgt = double(gpsloc.alt) * 0.01 + double(outputDataNew.position.z);
        ekfOriginHgtVar = sq(gpsHgtAccuracy_);
    }
    if (control.gpsGoodToAlign && !have_table_earth_field && dal.compass().have_scale_factor(magSelectIndex) &&
        dal.compass().auto_declination_enabled()) {
        getEarthFieldTable(loc);
        if (fe()._mag_ef_limit.get() > 0) {
            setStateVec(16, table_earth_field_ga);
        }
    }

    // Position samples are stored only once there is an origin, since their height is relative.
    // The option picks either the fixed origin altitude or the reference ekfGpsRefHgt. For the
    // first, 12345 cm over an origin at 10000 cm gives 23.45 m.
    if (control.validOrigin) {
        sample.lat = loc.lat;
        sample.lng = loc.lng;
        if ((fe()._originHgtMode.get() & NavEKF3::OGN_HGT_USE_ORIGIN_ALT) != 0) {
            sample.hgt = float(loc.alt - EKF_origin.alt) * 0.01f;
        } else {
            sample.hgt = float(double(loc.alt) * 0.01 - ekfGpsRefHgt);
        }
        storedGPS.push(sample);
        gpsDataNew = sample;
        gpsDataReceived = true;
    }
}

void NavEKF3_core::readGpsYawData()
{
    const NV_DAL_GPS &gps = dal.gps();
    float yaw_deg, yaw_acc_deg;
    uint32_t yaw_time_ms;
    // All conditions are tested before the time is recorded, so a yaw refused now, for example
    // because the states have not started, can still be taken on a later call. The receiver's own
    // yaw time is used as it stands, with no lag or half step removed.
    if (gps.status(selected_gps) < NV_DAL_GPS::GPS_OK_FIX_3D ||
        !gps.gps_yaw_deg(selected_gps, yaw_deg, yaw_acc_deg, yaw_time_ms) ||
        yaw_time_ms - lastGpsYawTime_ms < NavEKF3::sensorIntervalMin_ms || !statesInitialised_ ||
        !storedYawAng.have_storage()) {
        return;
    }
    lastGpsYawTime_ms = yaw_time_ms;
    yaw_elements sample{};
    sample.time_ms = yaw_time_ms;
    sample.yawAng = radians(yaw_deg);
    sample.yawAngErr = max_of(radians(yaw_acc_deg), GPS_YAW_ERR_MIN);
    sample.order = 0;
    storedYawAng.push(sample);
}

// --- Barometer ----------------------------------------------------------------------------

void NavEKF3_core::readBaroData()
{
    const NV_DAL_Baro &baro = dal.baro();
    const uint32_t update_ms = baro.get_last_update(selected_baro);
    if (update_ms - lastBaroReceived_ms <= NavEKF3::sensorIntervalMin_ms) {
        return;
    }
    lastBaroReceived_ms = update_ms;
    baro_elements sample{};
    sample.hgt = baro.get_altitude(selected_baro);
    // The configured delay and half a filter step are taken off the update time. A result older
    // than the horizon is moved up to it, so a long delay cannot date the sample before the time
    // being fused.
    sample.time_ms = update_ms - uint32_t(fe()._hgtDelay_ms.get()) - uint32_t(localFilterTimeStep_ms / 2);
    if (int32_t(sample.time_ms - imuDataDelayed_.time_ms) < 0) {
        sample.time_ms = imuDataDelayed_.time_ms;
    }
    storedBaro.push(sample);
}

// --- Magnetometer -------------------------------------------------------------------------

void NavEKF3_core::readMagData()
{
    const NV_DAL_Compass &compass = dal.compass();
    // Once set, allMagSensorsFailed keeps this method from reading again. Besides a missing
    // compass, it is set when the last compass in the list has timed out in flight on a vehicle
    // assumed to have zero sideslip.
    if (!compass.available() || allMagSensorsFailed ||
        (control.magTimeout && control.assume_zero_sideslip && magSelectIndex >= compass.get_count() - 1 &&
         control.inFlight)) {
        allMagSensorsFailed = true;
        return;
    }

    // The time stays nonzero while offsets are being learned and for up to a second afterwards,
    // then is cleared to mark learning as over.
    if (compass.learn_offsets_enabled()) {
        lastLearnOffsetsTime_ms = imuSampleTime_ms_;
    } else if (imuSampleTime_ms_ - lastLearnOffsetsTime_ms > 1000) {
        lastLearnOffsetsTime_ms = 0;
    }

    // A timeout leads to a switch only in the air, more than 30 s after initialisation and without
    // compass affinity, because update_mag_selection would otherwise return a healthy compass to
    // the lane's own index. An unhealthy compass is left after 10 s without a reading, whatever
    // the affinity.
    if (compass.get_count() > 1 &&
        ((control.magTimeout && !control.onGround && imuSampleTime_ms_ - lastInitTime_ms > 30000 &&
          (fe()._affinity.get() & NavEKF3::AFFINITY_MAG) == 0) ||
         (!compass.healthy(magSelectIndex) && imuSampleTime_ms_ - lastMagRead_ms > 10000))) {
        tryChangeCompass();
    }

    const uint32_t update_us = compass.last_update_usec(magSelectIndex);
    if (!use_compass() || !compass.healthy(magSelectIndex) ||
        update_us - lastMagUpdate_us <= 1000U * NavEKF3::sensorIntervalMin_ms) {
        return;
    }

    // New offsets invalidate the learned body field.
    const Vector3f offsets = compass.get_offsets(magSelectIndex);
    // The first reading only records the offsets, as there is nothing to compare with. On a change
    // the buffered samples are dropped as well, since they were taken with the old offsets and
    // would not agree with new ones.
    if (lastMagOffsetsValid && offsets != lastMagOffsets) {
        setStateVec(19, Vector3f());
        storedMag.reset();
        needMagBodyVarReset = true;
    }
    lastMagOffsets = offsets;
    lastMagOffsetsValid = true;
    lastMagUpdate_us = update_us;

    mag_elements sample{};
    sample.time_ms = imuSampleTime_ms_ - NavEKF3::magDelay_ms - uint32_t(localFilterTimeStep_ms / 2);
    // The factor 0.001 turns a field component of 450 into 0.45 before it is stored.
    sample.mag = compass.get_field(magSelectIndex) * 0.001f;
    consistentMagData = compass.consistent();
    storedMag.push(sample);
    lastMagRead_ms = imuSampleTime_ms_;
}

bool NavEKF3_core::tryChangeCompass()
{
    const NV_DAL_Compass &compass = dal.compass();
    const uint8_t count = compass.get_count();
    if (count < 2) {
        return false;
    }
    for (uint8_t i = 1; i < count; i++) {
        // Searches from the next compass onwards and wraps, never coming back to the current one:
        // from index 2 of 3 it tries 0 and then 1.
        const uint8_t candidate = uint8_t((magSelectIndex + i) % count);
        if (!compass.healthy(candidate) || !compass.use_for_yaw(candidate)) {
            continue;
        }
        magSelectIndex = candidate;
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "EKF3 IMU%u switching to compass %u", unsigned(imu_index),
                              unsigned(magSelectIndex));
        // Everything tied to the old compass is dropped together: its body field, its buffered
        // samples, any sample waiting for fusion and the in-flight learning flag. Clearing the
        // timeout lets the new compass start afresh; leaving it set could cause another switch on
        // the next read.
        lastHealthyMagTime_ms = imuSampleTime_ms_;
        setStateVec(19, Vector3f());
        control.magTimeout = false;
        storedMag.reset();
        magDataToFuse = false;
        magStateResetRequest = true;
        magFieldLearnedInFlight = false;
        needMagBodyVarReset = true;
        return true;
    }
    return false;
}

// --- Airspeed -----------------------------------------------------------------------------

void NavEKF3_core::readAirSpdData()
{
    const NV_DAL_Airspeed *airspeed = dal.airspeed();
    if (airspeed == nullptr) {
        return;
    }
    const uint32_t update_ms = airspeed->last_update_ms(selected_airspeed);
    if (update_ms - lastTasReceived_ms > NavEKF3::sensorIntervalMin_ms) {
        lastTasReceived_ms = update_ms;
        const float EAS2TAS = dal.get_EAS2TAS();
        tas_elements sample{};
        sample.tas = airspeed->get_airspeed(selected_airspeed) * EAS2TAS;
        // The noise is scaled to true airspeed and floored at 0.5 before squaring, so the variance
        // is never below 0.25. With a noise of 1.4 and a ratio of 1.1 it is 1.54 squared, about
        // 2.37.
        sample.tasVariance = sq(max_of(fe()._easNoise.get() * EAS2TAS, 0.5f));
        // A sample from an unhealthy or disabled sensor is still stored, with the flag recording
        // its state at the time it was measured.
        sample.allowFusion = uint8_t(airspeed->healthy(selected_airspeed) && airspeed->use(selected_airspeed));
        sample.time_ms = update_ms - NavEKF3::tasDelay_ms - uint32_t(localFilterTimeStep_ms / 2);
        storedTAS.push(sample);
    }
    // Done on every call, not just after a push, because a sample stored earlier may reach the
    // delayed horizon when no new one has arrived.
    tasDataToFuse = storedTAS.recall(tasDataDelayed, imuDataDelayed_.time_ms);
    // No default airspeed is configured in this build: the flag stays clear.
    useDefaultAirspeed = false;
}

// --- Rangefinder --------------------------------------------------------------------------

void NavEKF3_core::readRangeFinder()
{
    NV_DAL_RangeFinder *rng = dal.rangefinder();
    if (rng == nullptr) {
        return;
    }
    // Updated before the rate limit so that the ground clearance is current on every call. The
    // floor keeps it at 5 cm or more.
    rngOnGnd = max_of(float(rng->ground_clearance_cm_orient(NV_DAL_RangeFinder::DOWNWARD)) * 0.01f, 0.05f);
    if (imuSampleTime_ms_ - lastRngMeasTime_ms <= 50) {
        return;
    }
    lastRngMeasTime_ms = imuSampleTime_ms_;
    bool pushed = false;
    uint8_t found = 0;
    for (uint8_t i = 0; i < rng->num_sensors() && found < 2; i++) {
        const NV_DAL_RangeFinder_Backend *sensor = rng->get_backend(i);
        if (sensor == nullptr || sensor->orientation() != NV_DAL_RangeFinder::DOWNWARD) {
            continue;
        }
        // The slot is taken before the status test, so a sensor with a bad reading keeps its place
        // and the second sensor's samples do not get mixed into the first one's history.
        const uint8_t s = found++;
        if (sensor->status() != NV_DAL_RangeFinder_Backend::Status::Good) {
            continue;
        }
        rngMeasIndex[s] = uint8_t((rngMeasIndex[s] + 1) % 3);
        storedRngMeas[s][rngMeasIndex[s]] = float(sensor->distance_cm()) * 0.01f;
        storedRngMeasTime_ms[s][rngMeasIndex[s]] = imuSampleTime_ms_ - 25;

        bool fresh = true;
        // All three entries must be less than 500 ms old; a median that included a reading from
        // before a dropout would not describe the present height.
        for (uint8_t k = 0; k < 3; k++) {
            fresh &= imuSampleTime_ms_ - storedRngMeasTime_ms[s][k] < 500;
        }
        if (!fresh) {
            continue;
        }
        // The median of the three samples.
        const float *r = storedRngMeas[s];
        uint8_t median = 0;
        // A value is the median when it is at least one of the others but not both. For 2, 1, 3
        // the first test is true against 1 and false against 3, so index 0 is chosen. For three
        // equal values neither test differs and index 2 is taken, which has the same range.
        if ((r[0] >= r[1]) != (r[0] >= r[2])) {
            median = 0;
        } else if ((r[1] >= r[0]) != (r[1] >= r[2])) {
            median = 1;
        } else {
            median = 2;
        }
        rangeDataNew.rng = max_of(r[median], rngOnGnd);
        // The time never steps back, although the median may be an older entry than the one used
        // in the previous push.
        rangeDataNew.time_ms = max_of(rangeDataNew.time_ms, storedRngMeasTime_ms[s][median]);
        rangeDataNew.sensor_idx = i;
        storedRange.push(rangeDataNew);
        pushed = true;
    }
    // On the ground a sensor may be too close to read, so after more than 200 ms without a push
    // the known clearance stands in as a measurement. It needs no median and is stamped with the
    // current time.
    if (!pushed && control.onGround && imuSampleTime_ms_ - lastRngPush_ms > 200) {
        rangeDataNew.time_ms = imuSampleTime_ms_;
        rangeDataNew.rng = rngOnGnd;
        storedRange.push(rangeDataNew);
        pushed = true;
    }
    if (pushed) {
        lastRngPush_ms = imuSampleTime_ms_;
    }
}

// --- Optical flow -------------------------------------------------------------------------

void NavEKF3_core::writeOptFlowMeas(uint8_t rawFlowQuality, const Vector2f &rawFlowRates,
                                    const Vector2f &rawGyroRates, uint32_t msecFlowMeas, const Vector3f &posOffset,
                                    float heightOverride)
{
    (void)msecFlowMeas;
    if (imuSampleTime_ms_ - flowMeaTime_ms < NavEKF3::sensorIntervalMin_ms) {
        return;
    }
    flowMeaTime_ms = imuSampleTime_ms_;

    // The flow sensor's gyro bias, learned against the filter's corrected rates.
    if (delTimeOF > 0.01f) {
        const float rateX = delAngBodyOF.x / delTimeOF;
        const float rateY = delAngBodyOF.y / delTimeOF;
        flowGyroBias.x = 0.99f * flowGyroBias.x + 0.01f * constrain_float(rawGyroRates.x - rateX, -0.1f, 0.1f);
        flowGyroBias.y = 0.99f * flowGyroBias.y + 0.01f * constrain_float(rawGyroRates.y - rateY, -0.1f, 0.1f);
        delAngBodyOF.zero();
        delTimeOF = 0.0f;
    }
    // Placed before the quality test, so takeoff detection runs even when this flow measurement is
    // refused below.
    detectOptFlowTakeoff();

    if (rawFlowQuality == 0 || rawFlowRates.length() >= FLOW_RATE_MAX || rawGyroRates.length() >= FLOW_RATE_MAX ||
        !storedOF.have_storage()) {
        return;
    }
    of_elements sample{};
    sample.flowRadXY = -rawFlowRates;
    sample.bodyRadXYZ.x = rawGyroRates.x - flowGyroBias.x;
    sample.bodyRadXYZ.y = rawGyroRates.y - flowGyroBias.y;
    // The vertical rate comes from the filter's accumulated rotation or, if that covers too little
    // time, from the latest IMU sample. If neither interval is long enough it stays at zero.
    if (delTimeOF > 0.001f) {
        sample.bodyRadXYZ.z = delAngBodyOF.z / delTimeOF;
    } else if (imuDataNew_.delAngDT > 0.001f) {
        sample.bodyRadXYZ.z = imuDataNew_.delAng.z / imuDataNew_.delAngDT;
    }
    // With the flow sign reversed, adding the body rate cancels apparent motion caused by rotation
    // alone: a raw flow and a body rate of 0.5 each leave zero.
    sample.flowRadXYcomp = sample.flowRadXY + Vector2f(sample.bodyRadXYZ.x, sample.bodyRadXYZ.y);
    sample.body_offset = posOffset;
    sample.heightOverride = heightOverride;
    sample.time_ms = imuSampleTime_ms_ - uint32_t(fe()._flowDelay_ms.get()) - uint32_t(localFilterTimeStep_ms / 2) -
                     NavEKF3::flowTimeDeltaAvg_ms / 2;
    if (int32_t(sample.time_ms - imuDataDelayed_.time_ms) < 0) {
        sample.time_ms = imuDataDelayed_.time_ms;
    }
    storedOF.push(sample);
    // Set only for a stored sample, whereas flowMeaTime_ms also advances for refused ones, so the
    // two times tell arriving flow data from usable data.
    lastOfAccept_ms = imuSampleTime_ms_;
}
