// The control step of a lane: whether the vehicle flies, which states it learns, when the
// tilt is aligned, which aiding mode it navigates in, the GPS quality checks before and
// during flight, the origin, and the glue that runs the yaw estimator and resets the
// lane's yaw from it.
#include <math.h>
#include <string.h>

#include "board/hal/gcs_text.h"
#include "core/internal_error/internal_error.h"
#include "core/math/math_util.h"
#include "estimation/dal/dal.h"
#include "estimation/ekf3/ekf3_util.h"
#include "estimation/ekf3/ekfgsf_yaw.h"
#include "estimation/ekf3/nav_ekf3.h"
#include "estimation/ekf3/nav_ekf3_core.h"

using ekf3_util::max_of;
using ekf3_util::min_of;
using ekf3_util::sq;

namespace {

using SourceXY = NV_NavEKF_Source::SourceXY;
using SourceYaw = NV_NavEKF_Source::SourceYaw;

// A source counts as aiding while it was used this recently, ms.
constexpr uint32_t AIDING_RECENT_MS = 7000;
// Without any aiding this long the lane stops aiding, ms.
constexpr uint32_t NO_AIDING_TIMEOUT_MS = 15000;
// Without GPS position this long the position times out, with and without velocity aiding.
constexpr uint32_t POS_RETRY_WITH_VEL_MS = 10000;
constexpr uint32_t POS_RETRY_NO_VEL_MS = 7000;
// Relative aiding ends after this long without flow or body-velocity fusion, ms.
constexpr uint32_t REL_AIDING_TIMEOUT_MS = 5000;
// Tilt alignment completes below this tilt error variance: (5 degrees)^2.
constexpr float TILT_ALIGN_VAR = 0.007615435f;
// Manoeuvring: a horizontal acceleration above this, m/s/s.
constexpr float MANOEUVRE_ACCEL = 0.5f;
// The wind states start once the horizontal speed is above 5 m/s.
constexpr float WIND_START_SPEED_SQ = 25.0f;
// A standard deviation of 400 m/s, which lets the first wind observations outweigh the starting
// value.
constexpr float WIND_VAR_UNKNOWN = 160000.0f;
// The gyro bias counts as learned below this uncertainty, deg/s.
constexpr float GYRO_BIAS_LEARNED_DEGS = 0.15f;
constexpr float INITIAL_GYRO_BIAS_DEGS = 2.5f;
constexpr float RESET_GYRO_BIAS_DEGS = 0.5f;
// The GPS checks' hysteresis: good after this long without a failure, bad after this
// long without a pass, ms.
constexpr uint32_t GPS_GOOD_AFTER_MS = 10000;
constexpr uint32_t GPS_BAD_AFTER_MS = 5000;
constexpr uint32_t MAG_YAW_RESET_AFTER_MS = 5000;
// A pending yaw estimator reset request lapses after this long, ms.
constexpr uint32_t GSF_RESET_REQUEST_MS = 5000;
constexpr uint8_t GSF_VALID_COUNT_MAX = 5;
// Flight detection.
constexpr float FLIGHT_CLIMB_M = 1.5f;
constexpr float FLIGHT_RANGE_M = 0.5f;
constexpr uint32_t FLIGHT_AFTER_ARMING_MS = 5000;

// EK3_GPS_CHECK bits.
enum : uint8_t {
    CHECK_SATS = 1U << 0,
    CHECK_HDOP = 1U << 1,
    CHECK_SPEED_ACC = 1U << 2,
    CHECK_POS_ACC = 1U << 3,
    CHECK_MAG_YAW = 1U << 4,
    CHECK_DRIFT = 1U << 5,
    CHECK_VERT_SPEED = 1U << 6,
    CHECK_HORIZ_SPEED = 1U << 7,
};

// GPS check failure bits.
enum : uint16_t {
    // These bits do not line up with the EK3_GPS_CHECK bits above, so the two masks cannot be
    // compared directly. CHECK_POS_ACC enables both the horizontal and the vertical accuracy
    // failure.
    FAIL_SPEED_ACC = 1U << 0,
    FAIL_HORIZ_ACC = 1U << 1,
    FAIL_VERT_ACC = 1U << 2,
    FAIL_MAG_YAW = 1U << 3,
    FAIL_SATS = 1U << 4,
    FAIL_DRIFT = 1U << 6,
    FAIL_HDOP = 1U << 7,
    FAIL_VERT_SPEED = 1U << 8,
    FAIL_HORIZ_SPEED = 1U << 10,
};

// A time of 0 is never; a time stamped a little ahead of the lane counts as now.
bool recent(uint32_t now_ms, uint32_t then_ms, uint32_t window_ms)
{
    // The signed difference is what admits a slightly future stamp: 20 ms ahead gives -20, which
    // is inside the window, while unsigned arithmetic would give more than four billion.
    return then_ms != 0 && int32_t(now_ms - then_ms) <= int32_t(window_ms);
}

}  // namespace

// --- Queries ------------------------------------------------------------------------------

bool NavEKF3_core::assume_zero_sideslip() const
{
    // Besides the sideslip fusion this decides how flight is detected, whether wind is learned,
    // whether GPS may be used before the gyro bias is known, and whether the yaw estimator is
    // given airspeed. A change here reaches all of them.
    return dal.get_fly_forward() && dal.get_vehicle_class() != 1;
}

bool NavEKF3_core::useAirspeed() const
{
    return dal.airspeed_sensor_enabled();
}

bool NavEKF3_core::use_compass() const
{
    // This reads the source setYawSource settled on, not the parameter, so a compass that is being
    // calibrated does not count as used.
    const SourceYaw yaw = SourceYaw(yaw_source_last);
    return (yaw == SourceYaw::COMPASS || yaw == SourceYaw::GPS_COMPASS_FALLBACK) &&
           dal.compass().use_for_yaw(magSelectIndex) && !allMagSensorsFailed;
}

bool NavEKF3_core::using_noncompass_for_yaw() const
{
    // Only a pure compass source with a usable compass rules this out. With the GPS and compass
    // fallback source the answer depends on the recent fusion and reset times, even while the
    // compass is usable.
    if (SourceYaw(yaw_source_last) == SourceYaw::COMPASS && dal.compass().use_for_yaw(magSelectIndex) &&
        !allMagSensorsFailed) {
        return false;
    }
    return recent(imuSampleTime_ms_, mag.lastGpsYawFusionTime_ms, 5000) ||
           recent(imuSampleTime_ms_, mag.lastNonCompassYawReset_ms, 5000);
}

// The result 2 means that the field states are never learned. The mask works per lane: a mask of 2
// forces it on lane 1, while lane 0 follows the parameter. Parameter values 5 and 6 also become 2,
// and negative ones become 0.
uint8_t NavEKF3_core::effective_magCal() const
{
    if ((fe()._magMask.get() & (1 << core_index)) != 0) {
        return 2;
    }
    const int8_t mag_cal = fe()._magCal.get();
    if (mag_cal == 5 || mag_cal == 6) {
        return 2;
    }
    return uint8_t(mag_cal < 0 ? 0 : mag_cal);
}

float NavEKF3_core::InitialGyroBiasUncertainty()
{
    return INITIAL_GYRO_BIAS_DEGS;
}

bool NavEKF3_core::readyToUseGPS() const
{
    // setAidingMode asks this twice, first to enter absolute aiding and then to choose GPS as the
    // reset source. A GPS sample must be waiting, so that the reset has data to start from.
    return fe().sources().getPosXYSource() == SourceXY::GPS && control.validOrigin && control.tiltAlignComplete &&
           control.yawAlignComplete && (gyroBiasLearned_ || assume_zero_sideslip()) && control.gpsGoodToAlign &&
           gpsDataToFuse;
}

bool NavEKF3_core::readyToUseOptFlow() const
{
    // The test against 0 matters shortly after start, when the lane's own time is still below 200
    // ms and a flow sample that never came would look fresh.
    return fe()._flowUse.get() == 1 && fe().sources().useVelXYSource(SourceXY::OPTFLOW) &&
           lastOfAccept_ms != 0 && imuSampleTime_ms_ - lastOfAccept_ms < 200 && control.tiltAlignComplete &&
           gyroBiasLearned_;
}

// --- The control step ---------------------------------------------------------------------

void NavEKF3_core::controlFilterModes()
{
    if (control.scripted) {
        return;
    }
    prevMotorsArmed = motorsArmed;
    motorsArmed = dal.get_armed();
    if (motorsArmed && !prevMotorsArmed) {
        timeAtArming_ms = imuSampleTime_ms_;
    }
    // The order matters: the learning modes read the ground and flight flags set by detectFlight,
    // and the aiding mode needs the tilt alignment that has just been checked.
    detectFlight();
    setWindMagStateLearningMode();
    checkAttitudeAlignmentStatus();
    setAidingMode();
}

void NavEKF3_core::detectFlight()
{
    ControlState &c = control;
    if (!motorsArmed) {
        c.inFlight = false;
        c.onGround = true;
    } else {
        // Arming ends the on-ground state at once, but flight needs evidence, so both flags are
        // false in between. Once set, `inFlight` is cleared here only by disarming.
        c.onGround = false;
        if (assume_zero_sideslip()) {
            const Vector3f &gpsVel = dal.gps().velocity(selected_gps);
            const float gpsSpdSq = sq(gpsVel.x) + sq(gpsVel.y);
            const NV_DAL_Airspeed *airspeed = dal.airspeed();
            const bool highAirspeed = airspeed != nullptr && airspeed->healthy(selected_airspeed) &&
                                      airspeed->use(selected_airspeed) &&
                                      airspeed->get_airspeed(selected_airspeed) * dal.get_EAS2TAS() > 10.0f;
            // The reported speed accuracy raises the threshold: with an accuracy of 1 m/s the
            // ground speed must exceed the square root of 26, about 5.1 m/s.
            if (gpsSpdSq > sq(gpsSpdAccuracy_) + 25.0f || dal.get_takeoff_expected() || highAirspeed ||
                fabsf(statesArray[6]) > 10.0f) {
                c.inFlight = true;
            }
        } else if (mag.posDownAtTakeoff - statesArray[9] > FLIGHT_CLIMB_M ||
                   rangeDataNew.rng - rngAtStartOfFlight > FLIGHT_RANGE_M ||
                   imuSampleTime_ms_ - timeAtArming_ms > FLIGHT_AFTER_ARMING_MS) {
            // State 9 points down, so the climb is the take-off value less the present one: from
            // -0.2 to -1.8 is 1.6 m, which counts as flight. Failing that, five seconds after
            // arming are enough on their own.
            c.inFlight = true;
        }
    }

    // The references follow the vehicle while it is disarmed and freeze at arming, so later climbs
    // and range changes are measured from the last values on the ground.
    if (c.onGround) {
        mag.posDownAtTakeoff = statesArray[9];
        rngAtStartOfFlight = rangeDataNew.rng;
        if (mag.magStateInitialised) {
            mag.posDownAtLastMagReset = statesArray[9];
            mag.quatAtLastMagReset = stateQuat_();
            mag.yawInnovAtLastMagReset = mag.innovYaw;
        }
    }

    // The yaw estimator runs from take-off until landing while GPS speeds are usable.
    const bool justLanded = prevInFlight && !c.inFlight;
    if (justLanded || !gpsSpdAccPass) {
        EKFGSF_run_filterbank = false;
    } else if (yawEstimator != nullptr && !EKFGSF_run_filterbank && (c.inFlight || dal.get_takeoff_expected())) {
        // Each start of the filter bank begins afresh: earlier resets, a pending reset request and
        // the count of valid solutions are dropped, and the bank takes over the gyro bias the lane
        // has learned so far.
        mag.EKFGSF_yaw_reset_count = 0;
        mag.EKFGSF_yaw_reset_request_ms = 0;
        mag.EKFGSF_yaw_reset_ms = 0;
        mag.EKFGSF_yaw_valid_count = 0;
        EKFGSF_run_filterbank = true;
        Vector3f gyroBias;
        getGyroBias(gyroBias);
        yawEstimator->setGyroBias(gyroBias);
    }

    // These are stored last because the landing test above compares this step with the one before.
    prevOnGround = c.onGround;
    prevInFlight = c.inFlight;
}

void NavEKF3_core::detectOptFlowTakeoff()
{
    if (control.onGround) {
        control.takeOffDetected = false;
        return;
    }
    // Once detected, take-off stays detected until the vehicle is back on the ground. The first
    // second after arming is ignored.
    if (control.takeOffDetected || imuSampleTime_ms_ - timeAtArming_ms <= 1000) {
        return;
    }
    // The bias state is an angle per prediction interval, so it is divided by that interval to get
    // a rate: 0.00012 rad over 0.012 s is 0.01 rad/s.
    const Vector3f rate = dal.ins().get_gyro(gyro_index_active) - stateVec(10) / dtEkfAvg_;
    control.takeOffDetected = rate.length() > 0.1f || rangeDataNew.rng - rngAtStartOfFlight > 0.1f;
}

// --- Which states are learned -------------------------------------------------------------

void NavEKF3_core::setWindMagStateLearningMode()
{
    ControlState &c = control;
    const bool canEstimateWind = assume_zero_sideslip() && !c.onGround && c.PV_AidingMode != AID_NONE;
    // The speed threshold applies only to starting. Once learned, the wind stays active at low
    // speed, until the vehicle is on the ground or aiding stops.
    if (!inhibit.wind && !canEstimateWind) {
        inhibit.wind = true;
    } else if (inhibit.wind && canEstimateWind && sq(statesArray[4]) + sq(statesArray[5]) > WIND_START_SPEED_SQ) {
        inhibit.wind = false;
        // Old correlations are removed before the new variances are set; otherwise the first wind
        // corrections would spread into other states through stale terms.
        zeroRows(P, 22, 23);
        zeroCols(P, 22, 23);
        // Without a yaw alignment or a recent airspeed the wind states keep the values they had,
        // and this variance marks them as unknown.
        float windVar = WIND_VAR_UNKNOWN;
        if (c.yawAlignComplete) {
            // Wind from the heading: the ground speed less the air speed along it.
            const float trueAirspeed = tasDataDelayed.tas;
            const bool airspeedRecent =
                useDefaultAirspeed ||
                (tasDataDelayed.allowFusion != 0 && useAirspeed() && imuSampleTime_ms_ - tasDataDelayed.time_ms < 500);
            if (airspeedRecent) {
                const Matrix3f Tbn = prevTnb.transposed();
                const float heading = atan2f(Tbn.b.x, Tbn.a.x);
                // Flying north at 20 m/s over the ground with an airspeed of 15 m/s gives a north
                // wind state of 5 m/s. Sideslip is taken as zero here.
                statesArray[22] = statesArray[4] - trueAirspeed * cosf(heading);
                statesArray[23] = statesArray[5] - trueAirspeed * sinf(heading);
                // The limits correspond to standard deviations of 0.5 and 20 m/s, so the wind
                // starts neither overconfident nor without any weight on the value just computed.
                windVar = constrain_float(tasDataDelayed.tasVariance, 0.25f, 400.0f);
            }
        }
        P[22][22] = P[23][23] = windVar;
    }

    const bool manoeuvring = accNavMagHoriz > MANOEUVRE_ACCEL;
    const uint8_t magCal = effective_magCal();
    // Mode 0 learns in flight, 1 while manoeuvring, 3 once both in-flight alignments are done, and
    // 4 at any time. Mode 2 matches none of these and is denied again below.
    const bool magCalRequested = (magCal == 0 && c.inFlight) || (magCal == 1 && manoeuvring) ||
                                 (magCal == 3 && mag.finalInflightYawInit && mag.finalInflightMagInit) || magCal == 4;
    // A denial overrides any request. An unusable compass stops even mode 4, which is otherwise
    // the only mode that may learn on the ground.
    const bool magCalDenied = !use_compass() || magCal == 2 || (c.onGround && magCal != 4);
    const bool setMagInhibit = !magCalRequested || magCalDenied;
    if (!inhibit.mag && setMagInhibit) {
        inhibit.mag = true;
        // Field variances saved after the field was learned in flight can be taken up again.
        c.magFieldLearned = magFieldLearnedInFlight;
    } else if (inhibit.mag && !setMagInhibit) {
        inhibit.mag = false;
        // A field learned earlier resumes with its saved variances, so that it is not thrown open
        // again. Otherwise each variance starts at the square of the magnetometer noise and the
        // declination is aligned afterwards.
        if (c.magFieldLearned) {
            for (uint8_t i = 0; i < 6; i++) {
                P[16 + i][16 + i] = mag.savedFieldVariances[i];
            }
        } else {
            for (uint8_t i = 16; i <= 21; i++) {
                P[i][i] = sq(fe()._magNoise.get());
            }
            alignMagStateDeclination();
        }
        // Field states that were never initialised, or not yet aligned in this flight, must be
        // reset before they are of use, so learning starts with a reset request.
        if (!mag.magStateInitialised || (!mag.finalInflightMagInit && c.inFlight)) {
            mag.magYawResetRequest = true;
        }
    }

    // The IMU biases are learned once the tilt is known.
    if (c.tiltAlignComplete && inhibit.dVelBias) {
        inhibit.dVelBias = false;
        // The state is a velocity per prediction interval, so a fifth of the bias limit is
        // multiplied by the interval. With a limit of 1 m/s/s and 0.012 s the standard deviation
        // is 0.0024 m/s.
        const float var = sq(0.2f * fe()._accBiasLim.get() * dtEkfAvg_);
        P[13][13] = P[14][14] = P[15][15] = var;
    }
    if (c.tiltAlignComplete && inhibit.dAngBias) {
        inhibit.dAngBias = false;
        // 2.5 deg/s over an interval of 0.012 s is about 0.00052 rad, and its square becomes the
        // variance.
        const float var = sq(radians(InitialGyroBiasUncertainty()) * dtEkfAvg_);
        P[10][10] = P[11][11] = P[12][12] = var;
    }

    // Both in-flight alignments are repeated for every take-off.
    if (c.onGround) {
        mag.finalInflightYawInit = false;
        mag.finalInflightMagInit = false;
        c.magFieldLearned = false;
    }
    // This comes last because the limit is derived from the inhibit flags settled above.
    updateStateIndexLim();
}

void NavEKF3_core::updateStateIndexLim()
{
    // The highest active block decides, and the blocks below it may still be inhibited: with wind
    // learned and the field held the limit is 23. A fusion therefore also has to clear the gains
    // of the inhibited states, as zeroAirDataGains does.
    if (!inhibit.wind) {
        stateIndexLim_ = 23;
    } else if (!inhibit.mag) {
        stateIndexLim_ = 21;
    } else if (!inhibit.dVelBias) {
        stateIndexLim_ = 15;
    } else if (!inhibit.dAngBias) {
        stateIndexLim_ = 12;
    } else {
        stateIndexLim_ = 9;
    }
}

void NavEKF3_core::checkAttitudeAlignmentStatus()
{
    if (!control.tiltAlignComplete && tiltErrorVariance_ < TILT_ALIGN_VAR) {
        control.tiltAlignComplete = true;
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "EKF3 IMU%u tilt alignment complete", unsigned(imu_index));
    }
    // The compass heading is taken once the tilt is known, which it needs.
    const SourceYaw yaw = SourceYaw(yaw_source_last);
    if (control.tiltAlignComplete && !control.yawAlignComplete &&
        (yaw == SourceYaw::COMPASS || yaw == SourceYaw::GPS_COMPASS_FALLBACK) &&
        dal.compass().use_for_yaw(magSelectIndex) && !allMagSensorsFailed) {
        // The request is raised again on each step until the yaw is aligned, so one that could not
        // be met is not lost.
        mag.magYawResetRequest = true;
    }
}

void NavEKF3_core::setYawSource()
{
    SourceYaw yaw = fe().sources().getYawSource();
    // While the compass is being calibrated it is not a yaw source.
    if (dal.compass().learn_offsets_enabled()) {
        // Losing the compass this way leaves no yaw source, and setAidingMode then takes a
        // disarmed vehicle on the ground out of aiding.
        if (yaw == SourceYaw::COMPASS) {
            yaw = SourceYaw::NONE;
        } else if (yaw == SourceYaw::GPS_COMPASS_FALLBACK) {
            yaw = SourceYaw::GPS;
        }
    }
    if (uint8_t(yaw) != yaw_source_last) {
        yaw_source_last = uint8_t(yaw);
        mag.yawSourceChanged = true;
    }
}

void NavEKF3_core::checkGyroCalStatus()
{
    // The bias variances are in squared radians per prediction interval, so the limit is brought
    // to the same unit: 0.15 deg/s over 0.012 s is about 0.000031 rad before squaring.
    const float limit = sq(radians(GYRO_BIAS_LEARNED_DEGS) * dtEkfAvg_);
    const SourceYaw yaw = SourceYaw(yaw_source_last);
    if (!use_compass() && yaw != SourceYaw::GPS && yaw != SourceYaw::GPS_COMPASS_FALLBACK &&
        yaw != SourceYaw::EXTNAV) {
        // Without a heading reference only the tilt axes' bias can be learned.
        const Vector3f earthVar = prevTnb.mul_transpose(Vector3f(P[10][10], P[11][11], P[12][12]));
        // The three variances are rotated as if they were a vector, so a component can come out
        // negative; hence the absolute values. The vertical component is left out because the
        // heading is not observed.
        gyroBiasLearned_ = fabsf(earthVar.x) < limit && fabsf(earthVar.y) < limit;
    } else {
        gyroBiasLearned_ = P[10][10] <= limit && P[11][11] <= limit && P[12][12] <= limit;
    }
}

// --- Aiding modes -------------------------------------------------------------------------

void NavEKF3_core::setAidingMode()
{
    ControlState &c = control;
    // The mode is remembered before anything below can change it, and the transition code at the
    // end runs only on a difference. The yaw source is settled before the gyro check, which
    // depends on it.
    PV_AidingModePrev = c.PV_AidingMode;
    setYawSource();
    checkGyroCalStatus();
    const uint32_t now = imuSampleTime_ms_;

    // Without a yaw source a disarmed vehicle on the ground starts over without aiding.
    if (SourceYaw(yaw_source_last) == SourceYaw::NONE && !motorsArmed && c.onGround && c.PV_AidingMode != AID_NONE) {
        c.PV_AidingMode = AID_NONE;
        c.yawAlignComplete = false;
        mag.gpsVelAlignCount = 0;
        mag.finalInflightYawInit = false;
        ResetVelocity(resetDataSource::DEFAULT);
        ResetPosition(resetDataSource::DEFAULT);
        ResetHeight();
        // This loop and the next cut the attitude states 0 to 3 off from all the others, in rows
        // and in columns, so that P stays symmetric.
        for (uint8_t i = 0; i <= 3; i++) {
            zero_range(&P[i][0], 4, 23);
        }
        for (uint8_t i = 4; i <= 23; i++) {
            zero_range(&P[i][0], 0, 3);
        }
        // The IMU biases keep their variances but lose their correlations, so what was learned
        // about them survives the restart.
        for (uint8_t i = 10; i <= 15; i++) {
            const float var = P[i][i];
            zeroRows(P, i, i);
            zeroCols(P, i, i);
            P[i][i] = var;
        }
    }

    switch (c.PV_AidingMode) {
    case AID_NONE:
        // GPS is tried before optical flow, so a lane that is ready for both goes straight to
        // absolute aiding.
        if (readyToUseGPS()) {
            c.PV_AidingMode = AID_ABSOLUTE;
        } else if (readyToUseOptFlow()) {
            c.PV_AidingMode = AID_RELATIVE;
        }
        break;
    case AID_RELATIVE:
        if (readyToUseGPS()) {
            c.PV_AidingMode = AID_ABSOLUTE;
        } else if (now - prevFlowFuseTime_ms > REL_AIDING_TIMEOUT_MS &&
                   now - prevBodyVelFuseTime_ms > REL_AIDING_TIMEOUT_MS) {
            c.PV_AidingMode = AID_NONE;
        }
        break;
    case AID_ABSOLUTE: {
        const bool flowUsed = recent(now, prevFlowFuseTime_ms, AIDING_RECENT_MS);
        const bool bodyVelUsed = recent(now, prevBodyVelFuseTime_ms, AIDING_RECENT_MS);
        const bool airspeedUsed = recent(now, c.lastTasPassTime_ms, AIDING_RECENT_MS);
        const bool rngBcnUsed = recent(now, lastRngBcnPassTime_ms, AIDING_RECENT_MS);
        const bool gpsPosUsed = recent(now, c.lastPosPassTime_ms, AIDING_RECENT_MS);
        const bool gpsVelUsed = recent(now, control.lastVelPassTime_ms, AIDING_RECENT_MS);
        const bool attAiding = flowUsed || bodyVelUsed || airspeedUsed || rngBcnUsed || gpsPosUsed || gpsVelUsed;
        const bool velAiding = gpsVelUsed || airspeedUsed || flowUsed || bodyVelUsed;
        // Body velocity and range beacons are missing from this list, but either one used within 7
        // s still holds the mode through `attAiding`. With all other sources lost for 16 s and
        // body velocity fused 5 s ago, the lane stays in absolute aiding and only the position
        // times out.
        const bool allLost = !recent(now, prevFlowFuseTime_ms, NO_AIDING_TIMEOUT_MS) &&
                             !recent(now, c.lastTasPassTime_ms, NO_AIDING_TIMEOUT_MS) &&
                             !recent(now, c.lastPosPassTime_ms, NO_AIDING_TIMEOUT_MS) &&
                             !recent(now, control.lastVelPassTime_ms, NO_AIDING_TIMEOUT_MS);
        if (!attAiding && allLost) {
            c.PV_AidingMode = AID_NONE;
            c.posTimeout = c.velTimeout = c.tasTimeout = c.dragTimeout = true;
            gpsDataReceived = false;
        } else if (!recent(now, c.lastPosPassTime_ms, velAiding ? POS_RETRY_WITH_VEL_MS : POS_RETRY_NO_VEL_MS)) {
            c.posTimeout = true;
            // Airspeed extends the wait for position to 10 s, but does not keep the velocity from
            // timing out here.
            c.velTimeout = !flowUsed && !gpsVelUsed && !bodyVelUsed;
            gpsDataReceived = false;
        }
        break;
    }
    default:
        break;
    }

    if (c.PV_AidingMode == PV_AidingModePrev) {
        return;
    }
    resetDataSource source = resetDataSource::DEFAULT;
    switch (c.PV_AidingMode) {
    case AID_NONE:
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_WARNING, "EKF3 IMU%u stopped aiding", unsigned(imu_index));
        c.velTimeout = c.posTimeout = true;
        c.velTestRatio = c.posTestRatio = 0.0f;
        // The position is saved before ResetPosition runs at the end of this method.
        lastKnownPositionNE = Vector2f(statesArray[7], statesArray[8]);
        meaHgtAtTakeOff = baroDataDelayed.hgt;
        // Height is measured upwards and state 9 points down: a baro height of 3.2 m gives -3.2.
        statesArray[9] = -meaHgtAtTakeOff;
        flowFusionActive = false;
        bodyVelFusionActive = false;
        break;
    case AID_RELATIVE:
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "EKF3 IMU%u started relative aiding", unsigned(imu_index));
        if (readyToUseOptFlow()) {
            // Stamping the fusion time starts the 5 s timeout afresh. With an old time the next
            // step would find no recent flow or body velocity and leave relative aiding at once.
            flowValidMeaTime_ms = now;
            prevFlowFuseTime_ms = now;
        }
        c.velTimeout = c.posTimeout = true;
        break;
    case AID_ABSOLUTE:
        if (readyToUseGPS()) {
            NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "EKF3 IMU%u is using GPS", unsigned(imu_index));
            source = resetDataSource::GPS;
        }
        // Both pass times start at the moment of entry, so that old values do not time out the new
        // mode before its first fusion.
        c.lastPosPassTime_ms = now;
        control.lastVelPassTime_ms = now;
        c.velTimeout = c.posTimeout = false;
        break;
    default:
        break;
    }
    ResetVelocity(source);
    ResetPosition(source);
}

// --- GPS checks ---------------------------------------------------------------------------

void NavEKF3_core::calcGpsGoodToAlign()
{
    ControlState &c = control;
    const uint32_t now = imuSampleTime_ms_;
    // A forward-flying vehicle in the air without a compass takes GPS as good without any of the
    // checks below, and the failure bits keep their last values.
    if (c.inFlight && assume_zero_sideslip() && !use_compass()) {
        c.gpsGoodToAlign = true;
        return;
    }
    const NV_DAL_GPS &gps = dal.gps();
    // The parameter is a signed byte, and the cast makes its sign bit usable as CHECK_HORIZ_SPEED.
    // A value of -1 enables all eight checks.
    const uint8_t checks = uint8_t(fe()._gpsCheck.get());
    // Limits widen by 30 percent once the checks have passed. With a scaler of 100 the drift limit
    // is 3 m before and 3.9 m after, so a value near the limit does not toggle the result.
    const float scale = 0.01f * float(fe()._gpsCheckScaler.get()) * (c.gpsGoodToAlign ? 1.3f : 1.0f);
    uint16_t failures = 0;
    // Returning the outcome lets each caller write its message only on failure. Later messages
    // overwrite earlier ones, so the text shows the last failure while the bits keep them all.
    const auto check = [&](bool failed, uint16_t bit) {
        if (failed) {
            failures |= bit;
        }
        return failed;
    };

    // A compass that disagrees with the heading for long while disarmed realigns the yaw.
    const bool magYawBad = c.magTestRatio.x > 1.0f || c.magTestRatio.y > 1.0f || c.yawTestRatio > 1.0f;
    if (consistentMagData && magYawBad) {
        // The timer restarts whenever the compass agrees or its data are inconsistent, so the
        // disagreement must last 5 s without a break. It also restarts after a request, which
        // spaces repeated requests.
        if (now - magYawResetTimer_ms > MAG_YAW_RESET_AFTER_MS && !motorsArmed) {
            mag.magYawResetRequest = true;
            magYawResetTimer_ms = now;
        }
    } else {
        magYawResetTimer_ms = now;
    }

    const Location &gpsloc = gps.location(selected_gps);
    if (!gpsChecksStarted) {
        // The first location is the reference of the drift, not a jump from nowhere.
        gpsloc_prev = gpsloc;
        lastPreAlignGpsCheckTime_ms = imuDataDelayed_.time_ms;
    }
    const float dt = constrain_float(float(imuDataDelayed_.time_ms - lastPreAlignGpsCheckTime_ms) * 0.001f, 0.01f,
                                     10.0f);
    lastPreAlignGpsCheckTime_ms = imuDataDelayed_.time_ms;
    // A leaky sum of the distance between fixes, fading over 10 s. Steps of 0.1 m every 0.2 s
    // settle at 0.98 * (4.9 + 0.1) = 4.9 m, above the 3 m limit. The cap bounds how long one large
    // jump is remembered.
    gpsDriftNE = min_of((1.0f - dt / 10.0f) * (gpsDriftNE + gpsloc_prev.get_distance(gpsloc)), 10.0f);
    gpsloc_prev = gpsloc;
    if (check(gpsDriftNE > 3.0f * scale && c.onGround && (checks & CHECK_DRIFT) != 0, FAIL_DRIFT)) {
        dal.snprintf(prearm_fail_string, sizeof(prearm_fail_string), "GPS drift %.1fm (needs %.1f)",
                     double(gpsDriftNE), double(3.0f * scale));
    }

    const Vector3f gpsVel = gps.velocity(selected_gps);
    if (c.onGround && gps.have_vertical_velocity(selected_gps)) {
        // The sign is kept, so up and down noise cancels. A steady 1 m/s gives 0.1, 0.19, 0.27 and
        // then 0.34, which exceeds the 0.3 limit at the fourth check.
        gpsVertVelFilt = constrain_float(0.9f * gpsVertVelFilt + 0.1f * gpsVel.z, -10.0f, 10.0f);
        if (check(fabsf(gpsVertVelFilt) > 0.3f * scale && (checks & CHECK_VERT_SPEED) != 0, FAIL_VERT_SPEED)) {
            dal.snprintf(prearm_fail_string, sizeof(prearm_fail_string), "GPS vertical speed %.2fm/s (needs %.2f)",
                         double(gpsVertVelFilt), double(0.3f * scale));
        }
    }
    if (c.onGround) {
        // The length of the velocity is never negative, so noise does not cancel here as it does
        // in the vertical filter.
        gpsHorizVelFilt = constrain_float(0.9f * gpsHorizVelFilt + 0.1f * Vector2f(gpsVel.x, gpsVel.y).length(),
                                          -10.0f, 10.0f);
        if (check(fabsf(gpsHorizVelFilt) > 0.3f * scale && (checks & CHECK_HORIZ_SPEED) != 0, FAIL_HORIZ_SPEED)) {
            dal.snprintf(prearm_fail_string, sizeof(prearm_fail_string), "GPS horizontal speed %.2fm/s (needs %.2f)",
                         double(gpsHorizVelFilt), double(0.3f * scale));
        }
    }

    float acc = 0.0f;
    // A receiver that reports no accuracy does not fail this check, because `check` is then not
    // called. The vertical and speed accuracies below behave the same way.
    if (gps.horizontal_accuracy(selected_gps, acc) &&
        check(acc > 5.0f * scale && (checks & CHECK_POS_ACC) != 0, FAIL_HORIZ_ACC)) {
        dal.snprintf(prearm_fail_string, sizeof(prearm_fail_string), "GPS horiz error %.1fm (needs %.1f)",
                     double(acc), double(5.0f * scale));
    }
    if (gps.vertical_accuracy(selected_gps, acc) &&
        check(acc > 7.5f * scale && (checks & CHECK_POS_ACC) != 0, FAIL_VERT_ACC)) {
        dal.snprintf(prearm_fail_string, sizeof(prearm_fail_string), "GPS vert error %.1fm (needs < %.1f)",
                     double(acc), double(7.5f * scale));
    }
    if (gps.speed_accuracy(selected_gps, acc) &&
        check(acc > 1.0f * scale && (checks & CHECK_SPEED_ACC) != 0, FAIL_SPEED_ACC)) {
        dal.snprintf(prearm_fail_string, sizeof(prearm_fail_string), "GPS speed error %.1f (needs < %.1f)",
                     double(acc), double(1.0f * scale));
    }
    const uint16_t hdop = gps.get_hdop(selected_gps);
    // HDOP is in hundredths, so 250 passes and 251 fails. Neither this limit nor the satellite
    // count follows the scaler or the 30 percent allowance.
    if (check(hdop >= 251 && (checks & CHECK_HDOP) != 0, FAIL_HDOP)) {
        dal.snprintf(prearm_fail_string, sizeof(prearm_fail_string), "GPS HDOP %.1f (needs 2.5)",
                     double(0.01f * float(hdop)));
    }
    const uint8_t sats = gps.num_sats(selected_gps);
    if (check(sats < 6 && (checks & CHECK_SATS) != 0, FAIL_SATS)) {
        dal.snprintf(prearm_fail_string, sizeof(prearm_fail_string), "GPS numsats %u (needs 6)", unsigned(sats));
    }
    if (check(magYawBad && (checks & CHECK_MAG_YAW) != 0, FAIL_MAG_YAW)) {
        dal.snprintf(prearm_fail_string, sizeof(prearm_fail_string), "Mag yaw error x=%.1f y=%.1f",
                     double(c.magTestRatio.x), double(c.magTestRatio.y));
    }
    c.gpsCheckStatus = failures;

    if (!gpsChecksStarted) {
        gpsChecksStarted = true;
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "EKF starting GPS checks");
        // Counting the start as a failure means that even a receiver that passes from the outset
        // needs 10 s of passes.
        lastGpsVelFail_ms = now;
    }

    if (failures != 0) {
        lastGpsVelFail_ms = now;
        // A single failure does not withdraw a good result; 5 s must go by without one pass. It
        // does restart the 10 s wait that a bad result needs to become good.
        if (c.gpsGoodToAlign && now - lastGpsVelPass_ms > GPS_BAD_AFTER_MS) {
            c.gpsGoodToAlign = false;
        }
    } else {
        lastGpsVelPass_ms = now;
        if (!c.gpsGoodToAlign && now - lastGpsVelFail_ms > GPS_GOOD_AFTER_MS) {
            c.gpsGoodToAlign = true;
        }
    }
}

void NavEKF3_core::calcGpsGoodForFlight()
{
    ControlState &c = control;
    const NV_DAL_GPS &gps = dal.gps();
    const uint32_t now = imuSampleTime_ms_;

    // Speed accuracy: a fast-rising, slowly decaying peak of the filtered report.
    float sAcc = 0.0f;
    // A receiver without this report counts as 0, so the peak then only decays.
    if (!gps.speed_accuracy(selected_gps, sAcc)) {
        sAcc = 0.0f;
    }
    sAccFilterState1 = constrain_float(0.2f * sAcc + 0.8f * sAccFilterState1, 0.0f, 10.0f);
    const float dt = lastGpsCheckTime_ms != 0 ? float(now - lastGpsCheckTime_ms) * 0.001f : 0.0f;
    lastGpsCheckTime_ms = now;
    // The peak takes a higher value at once and fades over about 10 s: after 0.2 s it keeps 98
    // percent. On the first call dt is 0, so nothing decays.
    sAccFilterState2 = max_of(sAccFilterState1, (1.0f - constrain_float(dt / 10.0f, 0.0f, 1.0f)) * sAccFilterState2);
    // Between 1.0 and 1.5 m/s the last verdict stands. detectFlight stops the yaw estimator's
    // filter bank as soon as this is false.
    if (sAccFilterState2 > 1.5f) {
        gpsSpdAccPass = false;
    } else if (sAccFilterState2 < 1.0f) {
        gpsSpdAccPass = true;
    }

    const float vAccMax = fe()._gpsVAccThreshold.get();
    float vAcc = 0.0f;
    // A threshold of 0 or less switches the check off. Otherwise a missing report counts as a
    // failure; the verdict turns bad after 1 s without a pass and good again after 3 s without a
    // failure.
    if (vAccMax <= 0.0f || (gps.vertical_accuracy(selected_gps, vAcc) && vAcc < vAccMax)) {
        lastGpsVertAccPassTime_ms = now;
        if (now - lastGpsVertAccFailTime_ms > 3000) {
            gpsVertAccPass = true;
        }
    } else {
        lastGpsVertAccFailTime_ms = now;
        if (now - lastGpsVertAccPassTime_ms > 1000) {
            gpsVertAccPass = false;
        }
    }

    if (c.velTestRatio < 1.0f && c.posTestRatio < 1.0f) {
        lastGpsInnovPassTime_ms = now;
    }
    // The two bands overlap on purpose of hysteresis: a ratio of 0.8 refreshes both times, so it
    // keeps a good verdict but cannot earn one. That takes 10 s with both ratios at 0.7 or below.
    if (c.velTestRatio > 0.7f || c.posTestRatio > 0.7f) {
        lastGpsInnovFailTime_ms = now;
    }
    if (now - lastGpsInnovPassTime_ms > 1000) {
        ekfInnovationsPass = false;
    } else if (now - lastGpsInnovFailTime_ms > 10000) {
        ekfInnovationsPass = true;
    }

    c.gpsAccuracyGood = gpsSpdAccPass && ekfInnovationsPass;
    gpsAccuracyGoodForAltitude_ = c.gpsAccuracyGood && gpsVertAccPass;
}

// --- Origin -------------------------------------------------------------------------------

bool NavEKF3_core::setOriginLLH(const Location &loc)
{
    // An origin is accepted once only, and not while the lane navigates on GPS. setOrigin repeats
    // the first condition for its other callers.
    if ((control.PV_AidingMode == AID_ABSOLUTE && fe().sources().getPosXYSource() == SourceXY::GPS) ||
        control.validOrigin) {
        return false;
    }
    return setOrigin(loc);
}

bool NavEKF3_core::setOrigin(const Location &loc)
{
    if (control.validOrigin) {
        return false;
    }
    EKF_origin = loc;
    // The altitude is in centimetres and the reference in metres: 58400 becomes 584.0.
    ekfGpsRefHgt = double(loc.alt) * 0.01;
    calcEarthRateNED(earthRateNED, loc.lat);
    control.validOrigin = true;
    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "EKF3 IMU%u origin set", unsigned(imu_index));
    frontend->setCommonOrigin(loc);
    return true;
}

// --- Gyro bias and yaw estimator ----------------------------------------------------------

void NavEKF3_core::resetGyroBias()
{
    setStateVec(10, Vector3f());
    // Clearing the rows and columns also clears the diagonal, so the new variances must be written
    // afterwards.
    zeroRows(P, 10, 12);
    zeroCols(P, 10, 12);
    const float var = sq(radians(RESET_GYRO_BIAS_DEGS) * dtIMUavg_);
    P[10][10] = P[11][11] = P[12][12] = var;
}

void NavEKF3_core::EKFGSF_requestYawReset()
{
    // This only stamps the request. runYawEstimatorCorrection carries it out while it is less than
    // 5 s old and the filter bank is running.
    mag.EKFGSF_yaw_reset_request_ms = imuSampleTime_ms_;
}

bool NavEKF3_core::yawEstimatorUsable() const
{
    return yawEstimator != nullptr && fe().sources().getPosXYSource() == SourceXY::GPS &&
           fe().sources().useVelXYSource(SourceXY::GPS);
}

void NavEKF3_core::runYawEstimatorPrediction()
{
    if (!yawEstimatorUsable()) {
        return;
    }
    // The estimator is given 0 when there is no usable airspeed or the vehicle does not fly
    // forward.
    float trueAirspeed = 0.0f;
    if (tasDataDelayed.allowFusion != 0 && assume_zero_sideslip() && tasDataDelayed.tas > 0.0f) {
        trueAirspeed = tasDataDelayed.tas;
    }
    yawEstimator->update(imuDataDelayed_.delAng, imuDataDelayed_.delVel, imuDataDelayed_.delAngDT,
                         imuDataDelayed_.delVelDT, EKFGSF_run_filterbank, trueAirspeed);
}

void NavEKF3_core::runYawEstimatorCorrection()
{
    if (!yawEstimatorUsable()) {
        return;
    }
    if (!EKFGSF_run_filterbank) {
        mag.EKFGSF_yaw_valid_count = 0;
        return;
    }
    if (gpsDataToFuse) {
        const Vector2f gpsVelNE(gpsDataDelayed.vel.x, gpsDataDelayed.vel.y);
        // The configured noise is a floor: a reported accuracy of 0.1 m/s with a parameter of 0.5
        // is fused as 0.5, so an optimistic receiver does not gain undue weight.
        const float gpsVelAcc = max_of(gpsSpdAccuracy_, fe()._gpsHorizVelNoise.get());
        yawEstimator->fuseVelData(gpsVelNE, gpsVelAcc);
        float yaw, yawVariance;
        if (EKFGSF_getYaw(yaw, yawVariance)) {
            // This counts valid solutions in a row, since one invalid solution sets it back to 0.
            // The sum is formed in a wider type and capped at 5, so the byte cannot wrap.
            mag.EKFGSF_yaw_valid_count = uint8_t(min_of<uint32_t>(mag.EKFGSF_yaw_valid_count + 1U, GSF_VALID_COUNT_MAX));
        } else {
            mag.EKFGSF_yaw_valid_count = 0;
        }
    }
    // An emergency reset asked for by the vehicle's checks.
    if (mag.EKFGSF_yaw_reset_request_ms != 0 &&
        imuSampleTime_ms_ - mag.EKFGSF_yaw_reset_request_ms < GSF_RESET_REQUEST_MS) {
        EKFGSF_resetMainFilterYaw(true);
    }
}
