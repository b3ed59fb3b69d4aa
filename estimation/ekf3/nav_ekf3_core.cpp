/*
 * Runs one inertial navigation filter core, from sizing its buffers through start-up to the
 * repeated step. setup_core must succeed before InitialiseFilterBootstrap, because the lengths it
 * computes drive the buffer loops; UpdateFilter then returns early until the bootstrap has set the
 * states. The filter equations work on IMU data from a past time horizon, so late measurements can
 * be fused at the time they belong to. An output observer carries that delayed solution to the
 * present with the newest IMU sample, and its stored history is steered towards the filter states.
 * Any jump in the states therefore has to be applied to that history too.
 */
#include "estimation/ekf3/nav_ekf3_core.h"

#include <math.h>
#include <string.h>

#include <new>

#include "board/hal/gcs_text.h"
#include "core/internal_error/internal_error.h"
#include "core/math/math_util.h"
#include "estimation/dal/dal.h"
#include "estimation/ekf3/ekf3_util.h"
#include "estimation/ekf3/ekfgsf_yaw.h"
#include "estimation/ekf3/nav_ekf3.h"

using ekf3_util::max_of;
using ekf3_util::min_of;
using ekf3_util::sq;

namespace {

constexpr float PI_F = 3.14159265f;

// The shortest filter step, s and ms.
constexpr float EKF_TARGET_DT = 0.012f;
// Must stay equal to EKF_TARGET_DT: buffer lengths are worked out from the milliseconds, average
// step times from the seconds.
constexpr uint16_t EKF_TARGET_DT_MS = 12;
// The longest delay any measurement may have, ms.
constexpr uint16_t MAX_MEASUREMENT_DELAY_MS = 250;
// A status word of zero this long (system time) while disarmed forces a reset.
constexpr uint32_t FORCED_RESET_MS = 5000;
// How long the filter waits with IMU data before it initialises its states.
constexpr uint32_t BOOTSTRAP_WAIT_MS = 1000;
// Accelerometer position offsets below this are none.
constexpr float POS_OFFSET_MIN = 1.1920929e-7f;

}  // namespace

// These scratch matrices and Kfusion are static, so all cores share one copy. Do not expect their
// contents to survive from one core's step to the next.
NavEKF_core_common::Matrix24 NavEKF_core_common::KH;
NavEKF_core_common::Matrix24 NavEKF_core_common::KHP;
NavEKF_core_common::Matrix24 NavEKF_core_common::nextP;
float NavEKF_core_common::Kfusion[28];
// Static, so the limit of one GPS warning per ten seconds holds across all cores together, not for
// each core.
uint32_t NavEKF3_core::lastGpsConfigWarning_ms = 0;

// Both ends are included: first 4 and last 6 clear three floats. The count is unsigned, so last
// must not lie below first - 1, or it wraps to a huge size.
void NavEKF_core_common::zero_range(float *row, uint8_t first, uint8_t last)
{
    memset(&row[first], 0, sizeof(float) * (uint32_t(last) - first + 1));
}

NavEKF3_core::NavEKF3_core(NavEKF3 *fe_in) : dal(NV::dal()), frontend(fe_in)
{
    memset(statesArray, 0, sizeof(statesArray));
    memset(P, 0, sizeof(P));
}

NavEKF3_core::~NavEKF3_core()
{
    // Null when this core's bit in the run mask was never set; deleting a null pointer does
    // nothing.
    delete yawEstimator;
}

// --- Set-up -------------------------------------------------------------------------------

bool NavEKF3_core::setup_core(uint8_t _imu_index, uint8_t _core_index)
{
    imu_index = _imu_index;
    gyro_index_active = _imu_index;
    accel_index_active = _imu_index;
    core_index = _core_index;

    // A rate of zero would make the division below meaningless.
    const uint16_t loop_rate = dal.ins().get_loop_rate_hz();
    if (loop_rate == 0) {
        return false;
    }
    // A 400 Hz loop gives 2.5 ms, which is raised to 12 ms; a 50 Hz loop keeps its 20 ms.
    dtEkfAvg_ = fmaxf(1.0f / float(loop_rate), EKF_TARGET_DT);

    uint16_t maxTimeDelay_ms = EKF_TARGET_DT_MS;
    const uint16_t delays[] = {NavEKF3::magDelay_ms, uint16_t(fe()._bcnDelay_ms.get()),
                               uint16_t(fe()._flowDelay_ms.get()), uint16_t(fe()._hgtDelay_ms.get())};
    for (uint16_t d : delays) {
        // A negative integer setting wraps when cast to uint16_t, for example -1 to 65535, and the
        // 0x8000 test drops it instead of taking it as a huge delay.
        maxTimeDelay_ms = d > maxTimeDelay_ms && d < 0x8000 ? d : maxTimeDelay_ms;
    }

    // The GPS delay sizes the buffers, so set-up cannot finish until the receiver's lag is known.
    if (fe().sources().usingGPS()) {
        float lag_s;
        if (!dal.gps().get_lag(selected_gps, lag_s)) {
            const uint32_t now_ms = dal.millis();
            if (now_ms - lastGpsConfigWarning_ms > 10000) {
                lastGpsConfigWarning_ms = now_ms;
                // The tone rises with time since boot: information up to 15 s, a warning up to 30
                // s, then an error. The stored time starts at zero, so nothing is sent in the
                // first 10 s.
                const uint8_t severity = now_ms <= 15000   ? NV_HAL::SEVERITY_INFO
                                         : now_ms <= 30000 ? NV_HAL::SEVERITY_WARNING
                                                           : NV_HAL::SEVERITY_ERROR;
                NV_HAL::gcs_send_text(severity, "EKF3 waiting for GPS config data");
            }
            return false;
        }
        // Limited before the cast, so a reported lag of 0.3 s counts as 250 ms.
        const uint16_t lag_ms = uint16_t(fminf(lag_s * 1000.0f, float(MAX_MEASUREMENT_DELAY_MS)));
        maxTimeDelay_ms = lag_ms > maxTimeDelay_ms ? lag_ms : maxTimeDelay_ms;
    }
    if (dal.airspeed_sensor_enabled()) {
        maxTimeDelay_ms = NavEKF3::tasDelay_ms > maxTimeDelay_ms ? NavEKF3::tasDelay_ms : maxTimeDelay_ms;
    }
    if (dal.visualodom() != nullptr && dal.visualodom()->enabled()) {
        const uint16_t d = uint16_t(min_of(dal.visualodom()->get_delay_ms(), uint32_t(MAX_MEASUREMENT_DELAY_MS)));
        maxTimeDelay_ms = d > maxTimeDelay_ms ? d : maxTimeDelay_ms;
    }

    // One slot per shortest filter step across the longest delay, plus one. With 220 ms this is
    // 220 / 12 + 1 = 19 slots; with the 12 ms minimum it is 2.
    imu_buffer_length = uint8_t(maxTimeDelay_ms / EKF_TARGET_DT_MS + 1);
    // Half the delay again, rounded up, as margin for observations: 220 ms gives 110, so 330 ms
    // are covered. Neither observation length may exceed the IMU buffer length.
    const uint16_t extra = uint16_t((maxTimeDelay_ms + 1) / 2);
    obs_buffer_length = uint8_t(
        min_of<uint32_t>((maxTimeDelay_ms + extra) / NavEKF3::sensorIntervalMin_ms + 1, uint32_t(imu_buffer_length)));
    flow_buffer_length = uint8_t(
        min_of<uint32_t>((maxTimeDelay_ms + extra) / NavEKF3::flowIntervalMin_ms + 1, uint32_t(imu_buffer_length)));

    if (!storedGPS.init(obs_buffer_length) || !storedMag.init(obs_buffer_length) ||
        !storedBaro.init(obs_buffer_length)) {
        return false;
    }
    if (dal.airspeed() != nullptr && !storedTAS.init(obs_buffer_length)) {
        return false;
    }
    if (dal.opticalflow_enabled() && !storedOF.init(flow_buffer_length)) {
        return false;
    }
    if (fe().sources().gps_yaw_enabled() && !storedYawAng.init(obs_buffer_length)) {
        return false;
    }
    // Range finder data gets twice the observation length, still capped at the IMU buffer length.
    if (dal.rangefinder() != nullptr &&
        !storedRange.init(uint8_t(min_of<uint32_t>(2U * obs_buffer_length, imu_buffer_length)))) {
        return false;
    }
    if (!storedIMU.init(imu_buffer_length) || !storedOutput.init(imu_buffer_length)) {
        return false;
    }

    // The null test keeps an estimator made by an earlier call, so repeating set-up neither leaks
    // nor replaces it. Bit n of the mask enables the estimator for core n.
    if (yawEstimator == nullptr && (fe()._gsfRunMask.get() & (1 << core_index)) != 0) {
        // The extra 1024 bytes leave headroom for the rest of the system after the allocation.
        if (dal.available_memory() < sizeof(EKFGSF_yaw) + 1024) {
            NV_HAL::gcs_send_text(NV_HAL::SEVERITY_CRITICAL, "EKF3 IMU%u GSF: not enough memory", unsigned(imu_index));
            return false;
        }
        yawEstimator = new (std::nothrow) EKFGSF_yaw();
        if (yawEstimator == nullptr) {
            NV_HAL::gcs_send_text(NV_HAL::SEVERITY_CRITICAL, "EKF3 IMU%uGSF: allocation failed", unsigned(imu_index));
            return false;
        }
    }
    return true;
}

// --- Initialisation -----------------------------------------------------------------------

void NavEKF3_core::InitialiseVariables()
{
    const float loop_dt = dal.ins().get_loop_delta_t();
    const uint32_t loop_ms = uint32_t(loop_dt * 1000.0f);
    // Clamped to 12..255 ms so that it fits in eight bits and never goes below the shortest filter
    // step.
    localFilterTimeStep_ms = uint8_t(max_of(loop_ms > 255 ? 255U : loop_ms, uint32_t(EKF_TARGET_DT_MS)));
    const uint32_t now_ms = uint32_t(fe().imuSampleTimeUs() / 1000U);
    imuSampleTime_ms_ = now_ms;

    // These times start at now, so an age measured from them begins at zero instead of at the full
    // time since boot.
    lastBaroReceived_ms = now_ms;
    lastRngMeasTime_ms = now_ms;
    flowMeaTime_ms = now_ms;
    ekfStartTime_ms = now_ms;
    lastInitTime_ms = now_ms;
    lastOriginMoveTime_ms = now_ms;
    lastTimeGpsReceived_ms = 0;
    lastGpsYawTime_ms = 0;
    lastRngPush_ms = 0;
    lastOfAccept_ms = 0;
    lastTasReceived_ms = 0;
    control.lastYawReset_ms = 0;
    control.lastPosReset_ms = 0;
    control.lastPosResetD_ms = 0;
    lastMoveCheckLogTime_ms = 0;
    lastTimingLogTime_ms = 0;
    lastVarianceLogTime_ms = 0;

    memset(statesArray, 0, sizeof(statesArray));
    memset(P, 0, sizeof(P));
    memset(KH, 0, sizeof(KH));
    memset(KHP, 0, sizeof(KHP));
    memset(nextP, 0, sizeof(nextP));
    memset(Kfusion, 0, sizeof(Kfusion));

    // Replaces every control field, so non-default values have to be set after this line.
    control = ControlState{};
    control.PV_AidingMode = AID_NONE;
    control.onGround = true;
    control.posTimeout = true;
    control.velTimeout = true;
    control.hgtTimeout = true;
    control.tasTimeout = true;
    control.dragTimeout = true;
    control.assume_zero_sideslip = assume_zero_sideslip();
    PV_AidingModePrev = AID_NONE;
    prevOnGround = true;
    prevInFlight = false;
    filterStatus.value = 0;

    inhibit.dAngBias = true;
    inhibit.dVelBias = true;
    inhibit.wind = true;
    lastInhibitMagStates = true;
    needMagBodyVarReset = false;
    needEarthBodyVarReset = false;
    // Index of the last of the 24 states, so the limit starts at the full state vector.
    stateIndexLim_ = 23;
    memset(dvelBiasHold, 0, sizeof(dvelBiasHold));
    vertVelVarClipCounter_ = 0;
    // One full turn squared, about 39.5 rad², which means the tilt is treated as unknown.
    tiltErrorVariance_ = sq(2.0f * PI_F);
    rngOnGnd = 0.05f;
    gpsNoiseScaler_ = 1.0f;
    dtEkfAvg_ = EKF_TARGET_DT;
    dtIMUavg_ = loop_dt;
    dt = 0.0f;
    // Assigns only the base class part of this object. Fields of that base that need a non-default
    // value must be set after it.
    static_cast<NavEKF3_control_vars &>(*this) = NavEKF3_control_vars{};
    lastPreAlignGpsCheckTime_ms = now_ms;
    flowValidMeaTime_ms = now_ms;
    gpsDataNew = gps_elements{};
    gpsDataDelayed = gps_elements{};
    baroDataDelayed = baro_elements{};
    rangeDataDelayed = range_elements{};
    terrainHgtStable = true;
    terrainState = 0.0f;
    Popt = 0.0f;

    imuDataNew_ = imu_elements{};
    imuDataDelayed_ = imu_elements{};
    imuDataDownSampledNew = imu_elements{};
    // Clearing the sample also cleared its sensor indices, so the active ones are written back.
    imuDataDownSampledNew.gyro_index = gyro_index_active;
    imuDataDownSampledNew.accel_index = accel_index_active;
    imuQuatDownSampleNew = Quaternion();
    delAngCorrected.zero();
    delVelCorrected.zero();
    framesSincePredict = 0;
    runUpdates_ = false;
    prevTnb.zero();
    earthRateNED.zero();
    accNavMag3.zero();
    accNavLpf.zero();
    accNavMag = 0.0f;
    accNavMagHoriz = 0.0f;
    hgtRate = 0.0f;
    delAngBodyOF.zero();
    delTimeOF = 0.0f;

    outputDataNew = output_elements{};
    outputDataDelayed = output_elements{};
    delAngCorrection.zero();
    velErrintegral.zero();
    posErrintegral.zero();
    badImuVelErrIntegral = 0.0f;
    vertCompFiltState_pos = vertCompFiltState_vel = vertCompFiltState_acc = 0.0f;
    memset(outputTrackError, 0, sizeof(outputTrackError));
    velOffsetNED.zero();
    posOffsetNED.zero();
    control.yawResetAngle = 0.0f;
    control.posResetNE.zero();
    control.posResetD = 0.0f;

    gpsSpdAccuracy_ = gpsPosAccuracy_ = gpsHgtAccuracy_ = 0.0f;
    useGpsVertVel = false;
    gpsDataToFuse = false;
    gpsDataReceived = false;
    tasDataToFuse = false;
    useDefaultAirspeed = false;
    flowGyroBias.zero();
    memset(storedRngMeas, 0, sizeof(storedRngMeas));
    memset(storedRngMeasTime_ms, 0, sizeof(storedRngMeasTime_ms));
    memset(rngMeasIndex, 0, sizeof(rngMeasIndex));
    rangeDataNew = range_elements{};
    tasDataDelayed = tas_elements{};
    gpsCheckByte = 0;
    gyro_prev.zero();
    accel_prev.zero();
    gyro_diff = accel_diff = 0.0f;
    onGroundNotMoving_ = false;
    timing = {};
    timingStatsReset = true;
    ekfOriginHgtVar = 0.0f;

    // The IMU buffer is empty from here on, which is why the bootstrap reports readiness only
    // after it has filled again.
    storedIMU.reset();
    storedOutput.reset();
    storedGPS.reset();
    storedBaro.reset();
    storedTAS.reset();
    storedRange.reset();
    storedOF.reset();

    flowTerrain = FlowTerrainState{};
    flowTerrain.timeAtLastAuxEKF_ms = now_ms;
    airData = AirDataState{};
    airData.prevBetaDragStep_ms = now_ms;

    dal.snprintf(prearm_fail_string, sizeof(prearm_fail_string), "EKF3 still initialising");

    mag = MagYawState{};
    magDataDelayed = mag_elements{};
    yawAngDataDelayed = yaw_elements{};
    yawAngDataStatic = yaw_elements{};
    // Must follow the clearing of mag, since it sets fields inside that structure.
    InitialiseVariablesMag();
    effectiveMagCal = effective_magCal();
}

// Also writes the attitude states, so a caller that needs a real attitude must set it afterwards,
// as the bootstrap does.
void NavEKF3_core::InitialiseVariablesMag()
{
    lastHealthyMagTime_ms = imuSampleTime_ms_;
    lastMagUpdate_us = 0;
    control.magTimeout = false;
    allMagSensorsFailed = false;
    control.magFieldLearned = false;
    magStateResetRequest = false;
    magFieldLearnedInFlight = false;
    lastMagOffsetsValid = false;
    inhibit.mag = true;
    magSelectIndex = dal.compass().get_first_usable();
    magYawResetTimer_ms = imuSampleTime_ms_;
    mag.finalInflightMagInit = false;
    mag.magStateInitialised = false;
    mag.magYawResetRequest = false;
    mag.posDownAtLastMagReset = statesArray[9];
    mag.yawInnovAtLastMagReset = 0.0f;
    // The identity rotation has to be in place before stateQuat_ is read for the reset reference
    // below; an all-zero quaternion is not a rotation.
    statesArray[0] = 1.0f;
    statesArray[1] = statesArray[2] = statesArray[3] = 0.0f;
    mag.quatAtLastMagReset = stateQuat_();
    storedMag.reset();
    storedYawAng.reset();
    needMagBodyVarReset = false;
    needEarthBodyVarReset = false;
}

// Meant to be called repeatedly. The first calls wait, one call sets the states, and later calls
// return true once the IMU buffer is full.
bool NavEKF3_core::InitialiseFilterBootstrap()
{
    update_sensor_selection();
    if (control.assume_zero_sideslip && dal.gps().status(selected_gps) < NV_DAL_GPS::GPS_OK_FIX_3D) {
        dal.snprintf(prearm_fail_string, sizeof(prearm_fail_string), "EKF3 init failure: No GPS lock");
        statesInitialised_ = false;
        return false;
    }

    // Sensors are read on every call that gets this far, both while waiting and while the IMU
    // buffer refills after initialisation.
    readIMUData();
    readMagData();
    readGpsData();
    readGpsYawData();
    readBaroData();

    if (statesInitialised_) {
        return storedIMU.is_filled();
    }
    // The wait is timed from the first call that reaches this point, not from boot.
    if (!bootstrapStarted) {
        bootstrapStarted = true;
        bootstrapStart_ms = imuSampleTime_ms_;
        return false;
    }
    if (imuSampleTime_ms_ - bootstrapStart_ms < BOOTSTRAP_WAIT_MS) {
        return false;
    }

    // Clears the states and buffers, including data gathered during the wait, so the alignment
    // below must come after it.
    InitialiseVariables();

    // Tilt from the specific force of the selected accelerometer.
    const Vector3f &accel = dal.ins().get_accel(accel_index_active);
    float roll = 0.0f;
    float pitch = 0.0f;
    // A near-zero vector has no usable direction; roll and pitch then stay at zero.
    if (accel.length() > 0.001f) {
        const Vector3f a = accel.normalized();
        // Level and at rest the unit vector is (0, 0, -1), giving zero roll and pitch. With (0.5,
        // 0, -0.866) the pitch is asin(0.5), or 30 degrees nose up. Gravity says nothing about
        // heading, so yaw starts at zero.
        pitch = asinf(a.x);
        roll = atan2f(-a.y, -a.z);
    }
    Quaternion q;
    q.from_euler(roll, pitch, 0.0f);
    setStateQuat(q);
    for (uint8_t i = 4; i < NUM_STATES; i++) {
        statesArray[i] = 0.0f;
    }

    // These resets must run before StoreOutputReset, which copies the resulting velocity and
    // position into the observer's history.
    ResetVelocity(resetDataSource::DEFAULT);
    ResetPosition(resetDataSource::DEFAULT);
    ResetHeight();
    posxy_source_last = uint8_t(fe().sources().getPosXYSource());
    yaw_source_last = uint8_t(fe().sources().getYawSource());

    calcEarthRateNED(earthRateNED, dal.get_home().lat);
    CovarianceInit();
    StoreOutputReset();
    statesInitialised_ = true;
    for (uint8_t i = 0; i < MAX_IMUS; i++) {
        inactiveGyroBias[i].zero();
        inactiveAccelBias[i].zero();
    }
    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "EKF3 IMU%u initialised", unsigned(imu_index));
    // False even though the states are now set, because the IMU buffer was just emptied.
    return false;
}

// --- Step ---------------------------------------------------------------------------------

void NavEKF3_core::UpdateFilter(bool predict)
{
    startPredictEnabled = predict;
    if (!statesInitialised_) {
        return;
    }
    // The scratch storage is shared between cores, so it is prepared at the start of each core's
    // own step.
    fill_scratch_variables();
    update_sensor_selection();
    controlFilterModes();
    readIMUData();

    // The equations run only on calls where a filter step is due. Prediction comes before fusion,
    // so measurements correct states and covariances that are already at the current horizon.
    if (runUpdates_) {
        stepFlops_ = 0;
        UpdateStrapdownEquationsNED();
        CovariancePrediction(nullptr);
        runYawEstimatorPrediction();
        SelectMagFusion();
        SelectVelPosFusion();
        runYawEstimatorCorrection();
        SelectFlowFusion();
        SelectTasFusion();
        SelectBetaDragFusion();
        cost.steps++;
        cost.flops += stepFlops_;
        cost.worstStep = stepFlops_ > cost.worstStep ? stepFlops_ : cost.worstStep;
        updateFilterStatus();
        // Origin and earth field upkeep is slow work, so it runs at most once a second.
        if (imuSampleTime_ms_ - lastOriginMoveTime_ms >= 1000) {
            lastOriginMoveTime_ms = imuSampleTime_ms_;
            moveEKFOrigin();
            checkUpdateEarthField();
        }
    }

    // Outside the test above, so the output advances on every call and not just on filter steps.
    calcOutputStates();

    // A filter that reports nothing valid while disarmed starts again.
    const uint32_t now_ms = dal.millis();
    if (filterStatus.value != 0) {
        lastFilterOk_ms = now_ms;
    } else if (lastFilterOk_ms != 0 && now_ms - lastFilterOk_ms > FORCED_RESET_MS && !dal.get_armed()) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_WARNING, "EKF3 IMU%u forced reset", unsigned(imu_index));
        // Zero disarms this check, so the reset cannot repeat until the filter has reported a
        // non-zero status again.
        lastFilterOk_ms = 0;
        statesInitialised_ = false;
        InitialiseFilterBootstrap();
    }
}

// --- Bias corrections ---------------------------------------------------------------------

void NavEKF3_core::correctDeltaAngle(Vector3f &delAng, float delAngDT, uint8_t gyro_index) const
{
    // The bias is stored as an angle per average filter step, so it is scaled to the sample's
    // duration: a sample half as long loses half the bias. An index out of range falls back to
    // sensor 0.
    delAng -= inactiveGyroBias[gyro_index < MAX_IMUS ? gyro_index : 0] * (delAngDT / dtEkfAvg_);
}

void NavEKF3_core::correctDeltaVelocity(Vector3f &delVel, float delVelDT, uint8_t accel_index) const
{
    // Same scaling as for the delta angle, with the bias held as a velocity change per filter
    // step.
    delVel -= inactiveAccelBias[accel_index < MAX_IMUS ? accel_index : 0] * (delVelDT / dtEkfAvg_);
}

// --- Output observer ----------------------------------------------------------------------

void NavEKF3_core::StoreOutputReset()
{
    outputDataNew.quat = stateQuat_();
    outputDataNew.velocity = stateVec(4);
    outputDataNew.position = stateVec(7);
    for (uint8_t i = 0; i < imu_buffer_length; i++) {
        storedOutput[i] = outputDataNew;
    }
    outputDataDelayed = outputDataNew;
    vertCompFiltState_pos = statesArray[9];
    vertCompFiltState_vel = statesArray[6];
}

// Applies an attitude jump to past and present alike. Turning only the newest entry would leave an
// error at the horizon, which the observer would then slowly work off.
void NavEKF3_core::StoreQuatRotate(const Quaternion &deltaQuat)
{
    outputDataNew.quat = outputDataNew.quat * deltaQuat;
    for (uint8_t i = 0; i < imu_buffer_length; i++) {
        storedOutput[i].quat = storedOutput[i].quat * deltaQuat;
    }
    outputDataDelayed.quat = outputDataDelayed.quat * deltaQuat;
}

void NavEKF3_core::calcEarthRateNED(Vector3f &omega, int32_t latitude)
{
    const float lat_rad = radians(float(latitude) * 1.0e-7f);
    omega.x = EARTH_RATE * cosf(lat_rad);
    omega.y = 0.0f;
    omega.z = -EARTH_RATE * sinf(lat_rad);
}

void NavEKF3_core::calcOutputStates()
{
    Vector3f delAngNewCorrected = imuDataNew_.delAng;
    Vector3f delVelNewCorrected = imuDataNew_.delVel;
    correctDeltaAngle(delAngNewCorrected, imuDataNew_.delAngDT, imuDataNew_.gyro_index);
    correctDeltaVelocity(delVelNewCorrected, imuDataNew_.delVelDT, imuDataNew_.accel_index);
    // The correction from the last filter step is added to each new sample, which spreads it out
    // instead of making the attitude jump.
    delAngNewCorrected += delAngCorrection;

    Quaternion deltaQuat;
    deltaQuat.from_axis_angle(delAngNewCorrected);
    outputDataNew.quat = outputDataNew.quat * deltaQuat;
    outputDataNew.quat.normalize();

    Matrix3f Tbn_temp;
    outputDataNew.quat.rotation_matrix(Tbn_temp);
    Vector3f delVelNav = Tbn_temp * delVelNewCorrected;
    // At rest the accelerometer shows -g along the down axis, so adding gravity brings the
    // velocity change to zero.
    delVelNav.z += GRAVITY_MSS * imuDataNew_.delVelDT;
    const Vector3f lastVelocity = outputDataNew.velocity;
    outputDataNew.velocity += delVelNav;

    // Vertical complementary filter: a smooth height rate for the height controller.
    const float CompFiltOmega = 2.0f * PI_F * constrain_float(fe()._hrt_filt_freq.get(), 0.1f, 30.0f);
    const float omega2 = CompFiltOmega * CompFiltOmega;
    const float dtV = imuDataNew_.delVelDT;
    // Uses the position from before this sample's integration, which is why the position update
    // comes after this block.
    const float pos_err = constrain_float(outputDataNew.position.z - vertCompFiltState_pos, -1e5f, 1e5f);
    const float integ1_input = pos_err * omega2 * CompFiltOmega * dtV;
    vertCompFiltState_acc += integ1_input;
    const float integ2_input = delVelNav.z + (vertCompFiltState_acc + pos_err * omega2 * 3.0f) * dtV;
    vertCompFiltState_vel += integ2_input;
    const float integ3_input = (vertCompFiltState_vel + pos_err * CompFiltOmega * 3.0f) * dtV;
    vertCompFiltState_pos += integ3_input;

    // Trapezoidal step: the mean of the old and new velocity times the sample time.
    outputDataNew.position += (outputDataNew.velocity + lastVelocity) * (dtV * 0.5f);

    // The IMU's lever arm: its velocity and position relative to the body origin.
    const Vector3f accelPosOffset = dal.ins().get_imu_pos_offset(accel_index_active);
    if (fabsf(accelPosOffset.x) < POS_OFFSET_MIN && fabsf(accelPosOffset.y) < POS_OFFSET_MIN &&
        fabsf(accelPosOffset.z) < POS_OFFSET_MIN) {
        velOffsetNED.zero();
        posOffsetNED.zero();
    } else if (imuDataNew_.delAngDT > 0.0f) {
        const Vector3f angRate = imuDataNew_.delAng * (1.0f / imuDataNew_.delAngDT);
        // The negated offset points from the IMU to the body origin, so both results describe the
        // body origin as seen from the IMU. With no sample time, the previous offsets are kept.
        const Vector3f velBodyRelIMU = angRate % (-accelPosOffset);
        velOffsetNED = Tbn_temp * velBodyRelIMU;
        posOffsetNED = Tbn_temp * (-accelPosOffset);
    }

    // A vehicle that flies forward expects take-off when it is thrown forward.
    if (control.assume_zero_sideslip && !control.inFlight && !dal.get_takeoff_expected()) {
        // Adds gravity's share along the body's forward axis, so tilt alone does not count:
        // standing nose up, +g from the sensor and -g from this term cancel. More than 1 g of real
        // forward acceleration is needed.
        const float gSensed = GRAVITY_MSS * imuDataNew_.delVelDT * Tbn_temp.c.x + imuDataNew_.delVel.x;
        if (gSensed > GRAVITY_MSS * imuDataNew_.delVelDT) {
            dal.set_takeoff_expected();
        }
    }

    if (!runUpdates_) {
        return;
    }
    // Output and IMU buffers share indices, so the slot of the oldest IMU sample holds what the
    // observer believed at the filter's horizon.
    storedOutput[storedIMU.get_youngest_index()] = outputDataNew;
    outputDataDelayed = storedOutput[storedIMU.get_oldest_index()];

    // Attitude error between the filter at the horizon and the observer's past.
    Quaternion quatErr = stateQuat_() / outputDataDelayed.quat;
    quatErr.normalize();
    Vector3f deltaAngErr(quatErr.q2, quatErr.q3, quatErr.q4);
    // For small errors the rotation vector is twice the quaternion's vector part. Since q and -q
    // are the same rotation, the sign is flipped when the scalar part is negative, to take the
    // shorter way round.
    deltaAngErr *= quatErr.q1 >= 0.0f ? 2.0f : -2.0f;
    // The floor of one IMU interval keeps the division below from dividing by zero.
    const float timeDelay = fmaxf(float(imuDataNew_.time_ms - imuDataDelayed_.time_ms) * 1.0e-3f, dtIMUavg_);
    const float errorGain = 0.5f / timeDelay;
    // Removes about half the error over one delay period. With a 0.2 s delay and 2.5 ms samples,
    // each sample takes 2.5 * 0.0025 = 0.00625 of it, and 80 samples take 0.5.
    delAngCorrection = deltaAngErr * errorGain * dtIMUavg_;

    const Vector3f velErr = stateVec(4) - outputDataDelayed.velocity;
    const Vector3f posErr = stateVec(7) - outputDataDelayed.position;
    // With bad IMU data the vertical integral is driven by the newest output velocity instead of
    // the delayed one. Otherwise it follows the normal integral, so switching over starts without
    // a step.
    if (control.badIMUdata) {
        badImuVelErrIntegral += statesArray[6] - outputDataNew.velocity.z;
    } else {
        badImuVelErrIntegral = velErrintegral.z;
    }
    outputTrackError[0] = deltaAngErr.length();
    outputTrackError[1] = velErr.length();
    outputTrackError[2] = posErr.length();

    float tau = constrain_float(0.01f * float(fe()._tauVelPosOutput.get()), 0.1f, 0.5f);
    // The time constant may not be shorter than a filter step, which keeps the gain at or below
    // one. A setting of 25 gives 0.25 s, and with 12 ms steps a gain of 0.048.
    tau = constrain_float(tau, dtEkfAvg_, 10.0f);
    const float velPosGain = dtEkfAvg_ / tau;

    posErrintegral += posErr;
    velErrintegral += velErr;

    const Vector3f posCorrection = posErr * velPosGain + posErrintegral * sq(velPosGain) * 0.1f;
    Vector3f velCorrection;
    velCorrection.x = velErr.x * velPosGain + velErrintegral.x * sq(velPosGain) * 0.1f;
    velCorrection.y = velErr.y * velPosGain + velErrintegral.y * sq(velPosGain) * 0.1f;
    if (control.badIMUdata) {
        velCorrection.z = velErr.z * velPosGain + badImuVelErrIntegral * sq(velPosGain) * 0.07f;
    } else {
        velCorrection.z = velErr.z * velPosGain + velErrintegral.z * sq(velPosGain) * 0.1f;
    }

    // Shifting every entry by the same amount brings the correction to the present at once,
    // without replaying the IMU data, and keeps the next comparisons consistent.
    for (uint8_t i = 0; i < imu_buffer_length; i++) {
        storedOutput[i].velocity += velCorrection;
        storedOutput[i].position += posCorrection;
    }
    // Picks up the corrected velocity and position; the attitude in this slot is the one stored
    // above.
    outputDataNew = storedOutput[storedIMU.get_youngest_index()];
}

// --- Origin -------------------------------------------------------------------------------

void NavEKF3_core::moveEKFOrigin()
{
    if (!fe().commonOriginValid() || !filterStatus.flags.using_gps) {
        return;
    }
    const Location loc = EKF_origin;
    EKF_origin.offset(statesArray[7], statesArray[8]);
    // Measured from the new origin to the old one, so it is added: with the state at 100 m north,
    // the difference is about -100 and the state returns to about zero.
    const Vector2f diffNE = EKF_origin.get_distance_NE(loc);
    statesArray[7] += diffNE.x;
    statesArray[8] += diffNE.y;
    const Vector3f shift(diffNE.x, diffNE.y, 0.0f);
    // The observer gets the same shift throughout its history; otherwise the move would look like
    // a position error.
    outputDataNew.position += shift;
    outputDataDelayed.position += shift;
    for (uint8_t i = 0; i < imu_buffer_length; i++) {
        storedOutput[i].position += shift;
    }
}

// --- State access -------------------------------------------------------------------------

void NavEKF3_core::setStateQuat(const Quaternion &q)
{
    // States 0 to 3 hold the attitude, scalar part first. The value is stored as given, so the
    // caller must pass a unit quaternion.
    statesArray[0] = q.q1;
    statesArray[1] = q.q2;
    statesArray[2] = q.q3;
    statesArray[3] = q.q4;
}

// Writes three states in a row, with velocity at 4 and position at 7. There is no range check, so
// first + 2 must be a valid state index.
void NavEKF3_core::setStateVec(uint8_t first, const Vector3f &v)
{
    statesArray[first] = v.x;
    statesArray[first + 1] = v.y;
    statesArray[first + 2] = v.z;
}
