// The velocity, position and height fusion of a lane: which of the six scalar
// observations it fuses this step (GPS velocity and position, a synthetic position
// without aiding, the height from the active height source), their innovation checks and
// the resets after a check has failed too long, the sequential fusion itself, the
// barometer offset, the origin height correction and the bad-IMU detection.
#include <math.h>
#include <string.h>

#include "core/math/math_util.h"
#include "estimation/dal/dal.h"
#include "estimation/ekf3/ekf3_mag_model.h"
#include "estimation/ekf3/ekf3_util.h"
#include "estimation/ekf3/nav_ekf3.h"
#include "estimation/ekf3/nav_ekf3_core.h"

using ekf3_util::has_offset;
using ekf3_util::max_of;
using ekf3_util::min_of;
using ekf3_util::sq;

namespace {

using SourceXY = NV_NavEKF_Source::SourceXY;
using SourceZ = NV_NavEKF_Source::SourceZ;

// The sources are kept as plain bytes because activeHgtSource_ and prevHgtSource hold them that
// way, so every comparison below is byte against byte.
constexpr uint8_t HGT_NONE = uint8_t(SourceZ::NONE);
constexpr uint8_t HGT_BARO = uint8_t(SourceZ::BARO);
constexpr uint8_t HGT_RANGEFINDER = uint8_t(SourceZ::RANGEFINDER);
constexpr uint8_t HGT_GPS = uint8_t(SourceZ::GPS);

// GPS data this fresh may reset the velocity and position, ms.
constexpr uint32_t GPS_FRESH_FOR_RESET_MS = 250;
// Rangefinder data this fresh may be the height source, ms.
constexpr uint32_t RNG_FRESH_MS = 500;
// A zero height is fused at most this often without a height source, ms.
constexpr uint32_t ZERO_HGT_INTERVAL_MS = 70;
// Height time-out: without a pass this long, shorter without GPS vertical velocity, ms.
constexpr uint16_t HGT_RETRY_WITH_VEL_MS = 10000;
constexpr uint16_t HGT_RETRY_NO_VEL_MS = 5000;
// Once bad IMU data is detected, the flag holds this long after the latest detection; see
// detectBadImuData.
constexpr uint32_t BAD_IMU_HOLD_MS = 10000;
// The barometer's noise grows by this factor in ground effect.
constexpr float GND_EFFECT_BARO_SCALER = 4.0f;
// The front end's average height interval and the take-off height filter's time constant, s.
constexpr float HGT_AVG_DT = 0.1f;
constexpr float TAKEOFF_HGT_TAU = 0.5f;
// A launch of a vehicle that flies forward: more than 1.1 g forward, m/s/s.
constexpr float LAUNCH_ACCEL = 10.787315f;
// Counted from the last step above LAUNCH_ACCEL, so continued acceleration keeps restarting it.
constexpr uint32_t LAUNCH_SETTLE_MS = 10000;
// The component test for "has an offset".
constexpr float OFFSET_MIN = 1.1920929e-7f;

}  // namespace

// --- Selection ----------------------------------------------------------------------------

void NavEKF3_core::SelectVelPosFusion()
{
    // Nothing is read from the sensor buffers on this path, and the fuse flags stay as the last
    // run left them.
    if (control.scripted) {
        return;
    }
    // A fast loop that fused the compass this step delays this fusion by one step.
    if (mag.magFusePerformed && dtIMUavg_ < 0.005f && !velPosSkipToggle) {
        // The toggle limits the delay to one step: if the compass is fused again next step, the
        // test above fails and this fusion runs.
        velPosSkipToggle = true;
        return;
    }
    velPosSkipToggle = false;

    readGpsData();
    readGpsYawData();
    // Samples wait in a buffer until the delayed fusion time reaches them. Everything below works
    // on gpsDataDelayed at the time of imuDataDelayed_, not on the newest sample.
    gpsDataToFuse = storedGPS.recall(gpsDataDelayed, imuDataDelayed_.time_ms);
    if (gpsDataToFuse) {
        CorrectGPSForAntennaOffset(gpsDataDelayed);
        // These innovations are worked out for every recalled sample, even when GPS is not a
        // source in use, and are kept apart from the innovVelPos values that drive the fusion.
        CalculateVelInnovationsAndVariances(gpsDataDelayed.vel, fe()._gpsHorizVelNoise.get(), 0.05f, gpsVelInnov,
                                            gpsVelVarInnov);
        gpsVelInnovTime_ms = imuSampleTime_ms_;
    }

    const uint8_t posxy = uint8_t(fe().sources().getPosXYSource());
    if (posxy != posxy_source_last) {
        posxy_source_last = posxy;
        // The request stays pending until a GPS sample is there to serve it, or until the source
        // changes to NONE, which cancels it.
        posxy_source_reset = posxy != uint8_t(SourceXY::NONE);
    }
    const bool gpsPosSource = posxy == uint8_t(SourceXY::GPS);
    const bool absolute = control.PV_AidingMode == AID_ABSOLUTE;

    fuseVelData = false;
    fusePosData = false;
    // Velocity is fused only together with position here: GPS has to be the horizontal position
    // source before its velocity is considered at all.
    if (gpsDataToFuse && absolute && gpsPosSource) {
        fuseVelData = fe().sources().useVelXYSource(SourceXY::GPS);
        if (fuseVelData) {
            velPosObs[0] = gpsDataDelayed.vel.x;
            velPosObs[1] = gpsDataDelayed.vel.y;
            velPosObs[2] = gpsDataDelayed.vel.z;
        }
        fusePosData = true;
        // The position observation is metres north and east of EKF_origin, the same frame as
        // states 7 and 8.
        const Vector2f posNE = EKF_origin.get_distance_NE(gps_location(gpsDataDelayed));
        velPosObs[3] = posNE.x;
        velPosObs[4] = posNE.y;
    }

    if (mag.gpsYawResetRequest) {
        realignYawGPS(false);
    }
    // This call sets fuseHgtData, hgtMea and velPosObs[5], all of which the code below reads, so
    // it has to come before the resets and the no-aiding case.
    selectHeightForFusion();

    // A new receiver, or GPS as a new position source: take its position at once.
    if (gpsDataToFuse && absolute && gpsPosSource &&
        (gpsDataDelayed.sensor_idx != last_gps_idx || posxy_source_reset)) {
        posxy_source_reset = false;
        last_gps_idx = gpsDataDelayed.sensor_idx;
        // velPosObs[3] and [4] were filled above under the same three conditions, so they belong
        // to this sample. After the reset the position innovation is zero and the sample passes
        // its check.
        ResetPositionNE(velPosObs[3], velPosObs[4]);
        // With GPS height in use, the height has to move with the receiver too; hgtMea already
        // holds this sample's height.
        if (activeHgtSource_ == HGT_GPS) {
            ResetPositionD(-hgtMea);
        }
    }

    // Without aiding, the position is held at the last known one at the height rate.
    if (control.PV_AidingMode == AID_NONE && fuseHgtData) {
        if (assume_zero_sideslip() && control.tiltAlignComplete && motorsArmed) {
            selectLaunchVelocityFusion();
        } else {
            fuseVelData = false;
            fusePosData = true;
            velPosObs[3] = lastKnownPositionNE.x;
            velPosObs[4] = lastKnownPositionNE.y;
        }
    }

    if (fuseVelData || fusePosData || fuseHgtData) {
        FuseVelPosNED();
        // The flags are cleared after use so that an observation is not fused a second time on a
        // later step that has no new data.
        fuseVelData = false;
        fusePosData = false;
        fuseHgtData = false;
    }
}

// A vehicle that flies forward, armed without aiding: it is at rest horizontally until it
// is launched, and for a while after a launch nothing is assumed.
void NavEKF3_core::selectLaunchVelocityFusion()
{
    fusePosData = false;
    velPosObs[0] = 0.0f;
    velPosObs[1] = 0.0f;
    // Observing the state's own value gives a zero innovation, so the down velocity is not pulled
    // anywhere by this synthetic observation.
    velPosObs[2] = statesArray[6];
    const float dt = imuDataDelayed_.delVelDT;
    // delVel is a velocity change over dt, so the limit is scaled by dt: for a 10 ms step it is
    // about 0.108 m/s.
    if (imuDataDelayed_.delVel.x > LAUNCH_ACCEL * dt) {
        lastLaunchAccelTime_ms = imuSampleTime_ms_;
    }
    if (lastLaunchAccelTime_ms != 0 && imuSampleTime_ms_ - lastLaunchAccelTime_ms < LAUNCH_SETTLE_MS) {
        fuseVelData = false;
        statesArray[4] = 0.0f;
        statesArray[5] = 0.0f;
        return;
    }
    fuseVelData = true;
    // On the first armed step the horizontal velocity starts from exactly zero rather than from
    // what was left over before arming.
    if (!prevMotorsArmed) {
        statesArray[4] = 0.0f;
        statesArray[5] = 0.0f;
    }
}

Location NavEKF3_core::gps_location(const gps_elements &gps)
{
    Location loc;
    loc.lat = gps.lat;
    loc.lng = gps.lng;
    return loc;
}

// --- Height source and observation ----------------------------------------------------------

void NavEKF3_core::selectHeightForFusion()
{
    ControlState &c = control;
    const uint32_t now = imuSampleTime_ms_;

    readRangeFinder();
    NV_DAL_RangeFinder *rng = dal.rangefinder();
    rangeDataToFuse = rng != nullptr && storedRange.recall(rangeDataDelayed, imuDataDelayed_.time_ms);
    // c.z is the cosine of the tilt. It has to be positive because the lever arm is divided by it
    // below.
    if (rangeDataToFuse && prevTnb.c.z > OFFSET_MIN) {
        // The range of the IMU's point rather than the sensor's.
        const NV_DAL_RangeFinder_Backend *sensor = rng->get_backend(rangeDataDelayed.sensor_idx);
        if (sensor != nullptr) {
            const Vector3f offset = sensor->get_pos_offset() - dal.ins().get_imu_pos_offset(accel_index_active);
            if (has_offset(offset)) {
                const Vector3f offsetNED = prevTnb.mul_transpose(offset);
                // The vertical offset is converted into a length along the tilted beam. A sensor
                // 0.1 m below the IMU at a cosine of 0.8 adds 0.125 m, which becomes 0.1 m again
                // when the range is multiplied by the cosine.
                rangeDataDelayed.rng += offsetNED.z / prevTnb.c.z;
            }
        }
    }
    readBaroData();
    baroDataToFuse = storedBaro.recall(baroDataDelayed, imuDataDelayed_.time_ms);

    // The source has to be settled before the barometer offset, the origin correction and the
    // observation below, since each of them branches on it.
    selectActiveHeightSource();

    if (baroDataToFuse) {
        if (activeHgtSource_ != HGT_BARO) {
            // While another source gives the height, the barometer offset follows it, so a later
            // switch back to the barometer causes little or no step.
            calcFiltBaroOffset();
        }
        if (!dal.get_takeoff_expected()) {
            // With 0.1 s and 0.5 s the gain is 0.1 / 0.6, about 0.17 per barometer sample. The
            // filter freezes while a take-off is expected, which keeps the height from before it.
            const float gain = constrain_float(HGT_AVG_DT / (HGT_AVG_DT + TAKEOFF_HGT_TAU), 0.0f, 1.0f);
            meaHgtAtTakeOff += (baroDataDelayed.hgt - meaHgtAtTakeOff) * gain;
        }
    }

    // A bit mask: 1 lets GPS correct the reference height while the barometer is in use, 2 does so
    // for the rangefinder, and 4 adds the correction to the measured height. Hence the tests for 5
    // and 6 below, which need both bits of a pair.
    const int8_t ognMask = fe()._originHgtMode.get();
    if (gpsDataToFuse && (((ognMask & 1) != 0 && activeHgtSource_ == HGT_BARO) ||
                          ((ognMask & 2) != 0 && activeHgtSource_ == HGT_RANGEFINDER))) {
        correctEkfOriginHeight();
    }

    // The origin altitude is in centimetres. The subtraction is done in double, and only the small
    // difference is narrowed to float.
    const float gpsRefCorrection = float(ekfGpsRefHgt - 0.01 * double(EKF_origin.alt));
    fuseHgtData = false;
    if (activeHgtSource_ == HGT_RANGEFINDER) {
        const float cosTilt = prevTnb.c.z;
        if (rangeDataToFuse && cosTilt >= 0.7f) {
            // The slant range becomes a vertical distance, no less than the on-ground range, and
            // terrainState, the terrain's down position, turns it into height above the origin. A
            // range of 10 m at a cosine of 0.8 over terrain 2 m below the origin gives 8 - 2 = 6
            // m.
            hgtMea = max_of(rangeDataDelayed.rng * cosTilt, rngOnGnd) - terrainState;
            if ((ognMask & 6) == 6) {
                hgtMea += gpsRefCorrection;
            }
            // Tilt moves the beam's footprint sideways, so sloping ground adds error. With a
            // gradient of 0.1, a range of 10 m and a cosine of 0.8, the added variance is 0.36 * 1
            // = 0.36; when level it is zero.
            posDownObsNoise = sq(constrain_float(fe()._rngNoise.get(), 0.1f, 10.0f)) +
                              max_of(0.0f, 1.0f - sq(cosTilt)) * sq(fe()._terrGradMax.get() * rangeDataDelayed.rng);
            fuseHgtData = true;
        }
    } else if (activeHgtSource_ == HGT_GPS) {
        if (gpsDataToFuse) {
            const float posNoise = fe()._gpsHorizPosNoise.get();
            hgtMea = gpsDataDelayed.hgt;
            // The receiver's own accuracy is used when it reports one, but never below 1.5 times
            // the horizontal position noise. Without a report, that floor itself is the noise.
            posDownObsNoise = gpsHgtAccuracy_ > 0.0f
                                  ? sq(constrain_float(gpsHgtAccuracy_, 1.5f * posNoise, 100.0f))
                                  : sq(constrain_float(1.5f * posNoise, 0.1f, 10.0f));
            fuseHgtData = true;
        }
    } else if (activeHgtSource_ == HGT_BARO) {
        if (baroDataToFuse) {
            // baroHgtOffset_ is what calcFiltBaroOffset learned while another source was active.
            hgtMea = baroDataDelayed.hgt - baroHgtOffset_;
            if ((ognMask & 5) == 5) {
                hgtMea += gpsRefCorrection;
            }
            posDownObsNoise = sq(constrain_float(fe()._baroAltNoise.get(), 0.1f, 100.0f));
            if (dal.get_takeoff_expected() || dal.get_touchdown_expected()) {
                // The factor acts on the variance, so the standard deviation doubles: 2 m counts
                // as 4 m.
                posDownObsNoise *= GND_EFFECT_BARO_SCALER;
            }
            fuseHgtData = true;
        }
    } else if (activeHgtSource_ == HGT_NONE && now - control.lastHgtPassTime_ms > ZERO_HGT_INTERVAL_MS) {
        // Nothing measures the height: hold it at zero, loosely in the air.
        hgtMea = 0.0f;
        if (c.onGround) {
            posDownObsNoise = 4.0f;
            // The height jumps to zero once, on the first such pass on the ground after another
            // source was in use; prevHgtSource marks it as done.
            if (prevHgtSource != HGT_NONE) {
                prevHgtSource = HGT_NONE;
                ResetPositionD(0.0f);
            }
        } else {
            posDownObsNoise = sq(constrain_float(fe()._baroAltNoise.get(), 2.0f, 100.0f));
        }
        fuseHgtData = true;
    }

    if (fuseHgtData) {
        velPosObs[5] = -hgtMea;
        // A change of source takes effect with its first measurement, not when it is selected. The
        // height state jumps to that measurement, so the two sources' disagreement is not mistaken
        // for a failed innovation check.
        if (activeHgtSource_ != HGT_NONE && activeHgtSource_ != prevHgtSource) {
            prevHgtSource = activeHgtSource_;
            ResetPositionD(-hgtMea);
        }
    }

    // The time-out is decided here, ahead of the fusion, because checkHeightInnovations uses it in
    // the same step to choose between rejecting a failed height and resetting to it.
    hgtRetryTime_ms = useGpsVertVel && !c.velTimeout ? HGT_RETRY_WITH_VEL_MS : HGT_RETRY_NO_VEL_MS;
    c.hgtTimeout = now - control.lastHgtPassTime_ms > hgtRetryTime_ms ||
                   (c.badIMUdata && now - goodIMUdata_ms > 1000);
}

// A zero lastRngPush_ms means that no range has been stored yet, which counts as stale.
bool NavEKF3_core::rangeFinderDataIsFresh() const
{
    const NV_DAL_RangeFinder *rng = dal.rangefinder();
    return rng != nullptr && rng->has_orientation(NV_DAL_RangeFinder::DOWNWARD) && lastRngPush_ms != 0 &&
           imuSampleTime_ms_ - lastRngPush_ms < RNG_FRESH_MS;
}

// Keeps activeHgtSource_ when no branch matches, so the current source survives short gaps in its
// conditions. The final test then drops a rangefinder or GPS that can no longer be used.
void NavEKF3_core::selectActiveHeightSource()
{
    const uint32_t now = imuSampleTime_ms_;
    NV_DAL_RangeFinder *rng = dal.rangefinder();
    const bool rngFresh = rangeFinderDataIsFresh();
    const SourceZ S = fe().sources().getPosZSource();

    if (S == SourceZ::NONE) {
        activeHgtSource_ = HGT_NONE;
    } else if (S == SourceZ::RANGEFINDER && rngFresh) {
        activeHgtSource_ = HGT_RANGEFINDER;
    } else if (fe()._useRngSwHgt.get() > 0 && (S == SourceZ::BARO || S == SourceZ::GPS) && rngFresh) {
        // Near the ground at low speed over stable terrain the rangefinder takes over.
        const float switchHgt = 1.0e-4f * float(rng->max_distance_cm_orient(NV_DAL_RangeFinder::DOWNWARD)) *
                                float(fe()._useRngSwHgt.get());
        const float hagl = terrainState - statesArray[9];
        const bool above = hagl > switchHgt;
        // Switching in happens below 70 % of the switch height and switching out above it, so with
        // 28 m the band from 19.6 to 28 m keeps whichever source is in use. Switching in also
        // needs a terrain estimate less than a second old.
        const bool below = hagl < 0.7f * switchHgt && terrainValidTime_ms != 0 && now - terrainValidTime_ms < 1000;
        bool dontTrust;
        bool trust;
        if (filterStatus.flags.horiz_vel_ok) {
            const float speed = Vector2f(statesArray[4], statesArray[5]).length();
            const float spdMax = fe()._useRngSwSpd.get();
            // Speed has a similar band: with a limit of 4 m/s the rangefinder is left above 4 and
            // taken up below 3. For small limits half the limit applies, so a limit of 1 gives 0.5
            // rather than zero.
            dontTrust = speed > spdMax || !terrainHgtStable;
            trust = speed < max_of(spdMax - 1.0f, 0.5f * spdMax) && terrainHgtStable;
        } else {
            dontTrust = !terrainHgtStable;
            trust = terrainHgtStable;
        }
        if ((above || dontTrust) && activeHgtSource_ == HGT_RANGEFINDER) {
            // Too high or not trusted is enough to leave the rangefinder, while taking it up needs
            // low height, trust and a moderate tilt together.
            activeHgtSource_ = uint8_t(S);
        } else if (below && trust && prevTnb.c.z >= 0.7f) {
            activeHgtSource_ = HGT_RANGEFINDER;
        }
    } else if (S == SourceZ::BARO) {
        activeHgtSource_ = HGT_BARO;
    } else if (S == SourceZ::GPS && now - lastTimeGpsReceived_ms < 500 && control.validOrigin &&
               control.gpsAccuracyGood) {
        activeHgtSource_ = HGT_GPS;
    }

    // Back to the barometer when the chosen source has gone quiet or bad.
    if ((activeHgtSource_ == HGT_RANGEFINDER && !rngFresh) ||
        (activeHgtSource_ == HGT_GPS && (now - lastTimeGpsReceived_ms > 2000 || !gpsAccuracyGoodForAltitude_))) {
        activeHgtSource_ = HGT_BARO;
    }
}

// Low-pass filter of the difference between the barometer's height and the filter's,
// -statesArray[9]. The error is limited to 5 m, so one sample moves the offset by at most 0.5 m.
// Barometer 52 m, filter 50 m and offset 0 give a step of 0.2 m.
void NavEKF3_core::calcFiltBaroOffset()
{
    baroHgtOffset_ += 0.1f * constrain_float(baroDataDelayed.hgt + statesArray[9] - baroHgtOffset_, -5.0f, 5.0f);
}

// A one-state Kalman filter for the GPS reference height: the uncertainty in ekfOriginHgtVar grows
// with time, and each GPS height that passes the test pulls ekfGpsRefHgt and shrinks it again.
void NavEKF3_core::correctEkfOriginHeight()
{
    // Limited to one second so that a long gap since the last correction cannot inflate the
    // variance in a single step.
    const float dt = constrain_float(float(imuDataDelayed_.time_ms - lastOriginHgtTime_ms) * 0.001f, 0.0f, 1.0f);
    float driftRate;
    if (activeHgtSource_ == HGT_BARO) {
        driftRate = 0.05f;
    } else if (activeHgtSource_ == HGT_RANGEFINDER) {
        // Over ground the rangefinder's reference changes with the terrain, so the drift is taken
        // as a quarter of the ground speed: 10 m/s gives 2.5 m/s, and hovering gives none.
        driftRate = 0.25f * Vector2f(statesArray[4], statesArray[5]).length();
    } else {
        return;
    }
    ekfOriginHgtVar += sq(driftRate * dt);
    lastOriginHgtTime_ms = imuDataDelayed_.time_ms;

    const float innov = -statesArray[9] - gpsDataDelayed.hgt;
    const float var = sq(gpsHgtAccuracy_) + P[9][9] + ekfOriginHgtVar;
    // A difference of five standard deviations or more is ignored; the variance grown above
    // remains, so later samples are judged more leniently.
    if (sq(innov) / var < 25.0f && control.gpsAccuracyGood) {
        const float gain = ekfOriginHgtVar / var;
        // The reference moves by its share of the total variance. With a reference variance of 1
        // in a total of 4 the gain is 0.25, so a filter height 2 m above GPS lowers the reference
        // by 0.5 m and leaves a variance of 0.75.
        ekfGpsRefHgt -= double(gain * innov);
        const float reduction = gain * ekfOriginHgtVar;
        if (reduction > 0.0f) {
            ekfOriginHgtVar -= reduction;
        }
    }
}

// --- GPS corrections ----------------------------------------------------------------------

void NavEKF3_core::CorrectGPSForAntennaOffset(gps_elements &gps_data) const
{
    // The flag travels with the sample, so one that reaches this method again, such as a copy made
    // for a reset, does not have its lever arm removed twice.
    if (gps_data.corrected != 0) {
        return;
    }
    gps_data.corrected = 1;
    const Vector3f offsetBody =
        dal.gps().get_antenna_offset(gps_data.sensor_idx) - dal.ins().get_imu_pos_offset(accel_index_active);
    // Equal offsets need no correction. The sample is already marked as corrected at this point.
    if (!has_offset(offsetBody)) {
        return;
    }
    // The antenna moves and sits apart from the IMU: take both out.
    const Vector3f angRate = imuDataDelayed_.delAng * (1.0f / imuDataDelayed_.delAngDT);
    const Matrix3f Tbn = prevTnb.transposed();
    // The antenna's extra velocity is the angular rate crossed with the lever arm, rotated from
    // body to earth axes. An antenna 1 m ahead of the IMU at a yaw rate of 1 rad/s sees 1 m/s to
    // the right, which is taken out.
    gps_data.vel -= Tbn * (angRate % offsetBody);
    const Vector3f offsetNED = Tbn * offsetBody;
    Location loc = gps_location(gps_data);
    loc.offset(-offsetNED.x, -offsetNED.y);
    gps_data.lat = loc.lat;
    gps_data.lng = loc.lng;
    // Height is positive up and the offset positive down, hence the plus: an antenna 0.5 m above a
    // level IMU has an offset of -0.5, so the height drops by 0.5 m.
    gps_data.hgt += offsetNED.z;
}

void NavEKF3_core::CalculateVelInnovationsAndVariances(const Vector3f &velocity, float noise, float accelScale,
                                                       Vector3f &innovations, Vector3f &variances) const
{
    // Innovations are state minus measurement throughout this code, the opposite of the common
    // convention; the sign matters in the dead zone and in the bad-IMU test.
    innovations = stateVec(4) - velocity;
    const float n = constrain_float(noise, 0.05f, 5.0f);
    // Acceleration widens the variance, since errors in timing and scale weigh more during
    // manoeuvres.
    const float accTerm = sq(accelScale * accNavMag);
    variances.x = P[4][4] + sq(n) + accTerm;
    variances.y = P[5][5] + sq(n) + accTerm;
    variances.z = P[6][6] + sq(n) + accTerm;
}

// --- Fusion -------------------------------------------------------------------------------

void NavEKF3_core::FuseVelPosNED()
{
    if (!fuseVelData && !fusePosData && !fuseHgtData) {
        return;
    }
    ControlState &c = control;
    const NavEKF3 &f = fe();

    // Observation noises, and the noises the innovation checks use.
    float R_OBS[6];
    float R_CHECK[6];
    if (c.PV_AidingMode == AID_NONE) {
        const float n =
            c.tiltAlignComplete && motorsArmed ? sq(constrain_float(f._noaidHorizNoise.get(), 0.5f, 50.0f)) : 0.25f;
        // Without aiding the horizontal observations are synthetic, so a single variance serves
        // all of them: 0.25, or 0.5 m as a standard deviation, unless aligned and armed, when the
        // parameter applies.
        for (uint8_t i = 0; i <= 4; i++) {
            R_OBS[i] = R_CHECK[i] = n;
        }
    } else {
        const float accTerm = accNavMag;
        const float velNE = f._gpsHorizVelNoise.get();
        const float velD = f._gpsVertVelNoise.get();
        const float posNE = f._gpsHorizPosNoise.get();
        // A reported accuracy may raise the noise above the parameter but not lower it below.
        if (gpsSpdAccuracy_ > 0.0f) {
            R_OBS[0] = R_OBS[1] = sq(constrain_float(gpsSpdAccuracy_, velNE, 50.0f));
            R_OBS[2] = sq(constrain_float(gpsSpdAccuracy_, velD, 50.0f));
        } else {
            R_OBS[0] = R_OBS[1] = sq(constrain_float(velNE, 0.05f, 5.0f)) + sq(0.05f * accTerm);
            R_OBS[2] = sq(constrain_float(velD, 0.05f, 5.0f)) + sq(0.07f * accTerm);
        }
        R_OBS[3] = R_OBS[4] = gpsPosAccuracy_ > 0.0f ? sq(constrain_float(gpsPosAccuracy_, posNE, 100.0f))
                                                      : sq(constrain_float(posNE, 0.1f, 10.0f)) + sq(0.05f * accTerm);
        // The velocity check uses the parameter's noise, not the receiver's reported accuracy, so
        // a poor report weakens the fusion without widening the gate. For position the check and
        // the fusion share one value.
        R_CHECK[0] = R_CHECK[1] = R_CHECK[2] = sq(constrain_float(velNE, 0.05f, 5.0f)) + sq(0.05f * accTerm);
        R_CHECK[3] = R_OBS[3];
        R_CHECK[4] = R_OBS[4];
    }
    R_OBS[5] = R_CHECK[5] = posDownObsNoise;

    // The order matters. Bad-IMU detection may overwrite state 6 and sets a flag that the checks
    // read; the position check may reset the velocity and withdraw it before the velocity check
    // sees it.
    detectBadImuData(R_OBS);
    checkPositionInnovations(R_CHECK);
    checkVelocityInnovations(R_CHECK);
    checkHeightInnovations(R_OBS[5]);

    // Read after the checks, since they clear the flags of observations that were rejected or
    // already used for a reset.
    const bool fuseData[6] = {fuseVelData, fuseVelData, fuseVelData && useGpsVertVel,
                              fusePosData, fusePosData, fuseHgtData};
    for (uint8_t obsIndex = 0; obsIndex < 6; obsIndex++) {
        if (!fuseData[obsIndex]) {
            continue;
        }
        const uint8_t stateIndex = uint8_t(4 + obsIndex);
        // Recomputed here rather than taken from the checks, because each scalar fused before this
        // one has already changed the states and the covariance.
        float innovation = statesArray[stateIndex] - velPosObs[obsIndex];
        float R = R_OBS[obsIndex];
        if (obsIndex <= 4) {
            R *= sq(gpsNoiseScaler_);
        } else if ((dal.get_takeoff_expected() || dal.get_touchdown_expected()) && activeHgtSource_ == HGT_BARO) {
            // Rotor wash makes the barometer read low near the ground: a low reading
            // within the dead zone is not believed.
            const float deadZone = max_of(f._baroGndEffectDeadZone.get(), 0.0f);
            // With a dead zone of 4 m, an innovation of -3 becomes -0.5, and -6 is raised by the
            // full 3.5 to -2.5. Innovations of -0.5 or above, including readings that are too
            // high, are left alone.
            innovation += constrain_float(-0.5f - innovation, 0.0f, max_of(deadZone - 0.5f, 0.0f));
        }
        innovVelPos[obsIndex] = innovation;
        varInnovVelPos[obsIndex] = P[stateIndex][stateIndex] + R;
        fuseScalarObservation(obsIndex, innovation, varInnovVelPos[obsIndex]);
    }
    // Components that were not fused keep the value from the checks or from an earlier step.
    c.innovVelPos[0] = Vector3f(innovVelPos[0], innovVelPos[1], innovVelPos[2]);
    c.innovVelPos[1] = Vector3f(innovVelPos[3], innovVelPos[4], innovVelPos[5]);
}

// Aliasing or clipping shows as vertical velocity and height innovations of the same sign
// that are both too large: then the GPS down velocity stands in for the IMU's.
void NavEKF3_core::detectBadImuData(const float R_OBS[6])
{
    ControlState &c = control;
    // The test needs two independent witnesses. With GPS as the height source, height and vertical
    // velocity would come from the same receiver, and their agreement would prove little about the
    // IMU.
    if (gpsDataDelayed.have_vz == 0 || !fuseVelData || fe().sources().getPosZSource() == SourceZ::GPS) {
        return;
    }
    const uint32_t now = imuSampleTime_ms_;
    const float hgtInnov = statesArray[9] - velPosObs[5];
    const float velDInnov = statesArray[6] - velPosObs[2];
    // Taken before the stamp is renewed below, so a first detection raises the flag on the next
    // call that gets this far.
    const uint32_t sinceBad = badIMUdata_ms != 0 ? now - badIMUdata_ms : UINT32_MAX;
    // The limit is one standard deviation up to 15 s after a detection, two up to 20 s, and three
    // after that or when there has been none, so a recurring fault is caught sooner than a new
    // one.
    const float k = sinceBad <= 15000 ? 1.0f : (sinceBad <= 20000 ? 4.0f : 9.0f);
    if (hgtInnov * velDInnov > 0.0f && sq(hgtInnov) > k * R_OBS[5] && sq(velDInnov) > k * R_OBS[2]) {
        badIMUdata_ms = now;
    } else {
        goodIMUdata_ms = now;
    }
    if (sinceBad < BAD_IMU_HOLD_MS) {
        c.badIMUdata = true;
        // The state is overwritten on each such call during the hold, so the velocity and height
        // checks that follow judge against the GPS value.
        statesArray[6] = velPosObs[2];
    } else {
        c.badIMUdata = false;
    }
}

void NavEKF3_core::checkPositionInnovations(const float R_CHECK[6])
{
    if (!fusePosData) {
        return;
    }
    ControlState &c = control;
    const float glitchRad = float(fe()._gpsGlitchRadiusMax.get());
    innovVelPos[3] = statesArray[7] - velPosObs[3];
    innovVelPos[4] = statesArray[8] - velPosObs[4];
    varInnovVelPos[3] = P[7][7] + R_CHECK[3];
    varInnovVelPos[4] = P[8][8] + R_CHECK[4];
    // The gate is a percentage of a standard deviation, at least one. A setting of 500 gives 25
    // after squaring; innovations of 6 and 8 m with variances of 1 each then give 100 / (2 * 25) =
    // 2, a failure.
    const float gate = sq(max_of(0.01f * float(fe()._gpsPosInnovGate.get()), 1.0f));
    c.posTestRatio = (sq(innovVelPos[3]) + sq(innovVelPos[4])) / ((varInnovVelPos[3] + varInnovVelPos[4]) * gate);

    // A summed position variance beyond the squared glitch radius means the filter has drifted so
    // far that fusing step by step is pointless, and a reset is preferred.
    const bool spread = glitchRad > 0.0f && P[7][7] + P[8][8] > sq(glitchRad);
    bool reset = false;
    if (c.posTestRatio < 1.0f || c.PV_AidingMode == AID_NONE) {
        // The pass time moves forward even when a reset follows; without aiding, the synthetic
        // position counts as passed whatever its ratio.
        c.lastPosPassTime_ms = imuSampleTime_ms_;
        reset = spread || c.posTimeout;
    } else if (glitchRad <= 0.0f) {
        // Without a glitch radius a failed check never rejects the position.
        c.lastPosPassTime_ms = imuSampleTime_ms_;
        reset = c.posTimeout;
    } else if (c.posTimeout || c.badIMUdata) {
        reset = spread || c.posTimeout;
    } else {
        // The rejected sample leaves the pass time alone, so a run of rejections keeps adding to
        // the time since the last pass.
        fusePosData = false;
    }
    if (!reset) {
        return;
    }
    ResetPosition(resetDataSource::DEFAULT);
    fusePosData = false;
    if (glitchRad > 0.0f) {
        zeroRows(P, 7, 8);
        zeroCols(P, 7, 8);
        // Half the radius per axis brings the sum below the spread limit: for 25 m it is 2 *
        // 156.25 = 312.5 against 625, so the next step does not reset again for that reason.
        P[7][7] = P[8][8] = sq(0.5f * glitchRad);
    }
    c.posTestRatio = 0.0f;
    // A velocity that has timed out as well is reset together with the position. Clearing
    // fuseVelData makes the velocity check return at once.
    if (c.velTimeout) {
        ResetVelocity(resetDataSource::DEFAULT);
        fuseVelData = false;
        c.velTestRatio = 0.0f;
    }
}

void NavEKF3_core::checkVelocityInnovations(const float R_CHECK[6])
{
    if (!fuseVelData) {
        return;
    }
    ControlState &c = control;
    const bool absolute = c.PV_AidingMode == AID_ABSOLUTE;
    // The down axis joins the test only when a vertical velocity source is configured, aiding is
    // absolute and the receiver delivers one. Otherwise a meaningless value would dilute the
    // ratio.
    const uint8_t axes = fe().sources().haveVelZSource() && absolute && gpsDataDelayed.have_vz != 0 ? 3 : 2;
    float innovSq = 0.0f;
    float varSum = 0.0f;
    for (uint8_t i = 0; i < axes; i++) {
        innovVelPos[i] = statesArray[4 + i] - velPosObs[i];
        varInnovVelPos[i] = P[4 + i][4 + i] + R_CHECK[i];
        innovSq += sq(innovVelPos[i]);
        varSum += varInnovVelPos[i];
    }
    const float gate = sq(max_of(0.01f * float(fe()._gpsVelInnovGate.get()), 1.0f));
    c.velTestRatio = innovSq / (varSum * gate);

    bool passed = c.velTestRatio < 1.0f;
    if (!passed && fe()._gpsGlitchRadiusMax.get() <= 0) {
        c.lastPosPassTime_ms = imuSampleTime_ms_;
        passed = true;
    }
    if (passed) {
        control.lastVelPassTime_ms = imuSampleTime_ms_;
    } else if (!c.velTimeout) {
        // With bad IMU data a failed check says more about the prediction than about GPS, so the
        // velocity is fused all the same.
        fuseVelData = c.badIMUdata;
        return;
    }
    // Reached after a pass or a time-out. A velocity that has timed out is reset even if this
    // sample passed, and the sample is not fused on top of the reset.
    if (absolute && c.velTimeout) {
        ResetVelocity(resetDataSource::DEFAULT);
        fuseVelData = false;
        c.velTestRatio = 0.0f;
    }
}

void NavEKF3_core::checkHeightInnovations(float R)
{
    if (!fuseHgtData) {
        return;
    }
    ControlState &c = control;
    const uint32_t now = imuSampleTime_ms_;
    innovVelPos[5] = statesArray[9] - velPosObs[5];
    varInnovVelPos[5] = P[9][9] + R;
    const float gate = sq(max_of(0.01f * float(fe()._hgtInnovGate.get()), 1.0f));
    c.hgtTestRatio = sq(innovVelPos[5]) / (varInnovVelPos[5] * gate);

    const bool noAidOnGround = c.PV_AidingMode == AID_NONE && c.onGround;
    // At rest on the ground without aiding the test is looser, with ratios up to 3 accepted, that
    // is innovations about 1.7 times the usual gate.
    bool passed = c.hgtTestRatio < 1.0f || (noAidOnGround && c.hgtTestRatio < 3.0f);
    if (!passed && fe()._gpsGlitchRadiusMax.get() <= 0 && activeHgtSource_ == HGT_GPS && !noAidOnGround) {
        passed = true;
    }
    if (passed) {
        control.lastHgtPassTime_ms = now;
    } else if (!c.hgtTimeout && !c.badIMUdata) {
        // The pass time is not moved, so repeated failures lead to hgtTimeout and then to a reset
        // to the measured height.
        fuseHgtData = false;
        return;
    }
    if (c.onGround) {
        const float t = float(now - control.lastHgtPassTime_ms) * 0.001f;
        c.hgtInnovFiltState += (innovVelPos[5] - c.hgtInnovFiltState) * constrain_float(t / (t + 2.0f), 0.0f, 1.0f);
    } else {
        c.hgtInnovFiltState = 0.0f;
    }
    if (c.hgtTimeout) {
        // The reset already sets the state from hgtMea, so fusing the same measurement afterwards
        // would count it twice.
        ResetHeight();
        fuseHgtData = false;
    }
}

// One scalar observation of state 4 + obsIndex fused into the states and covariance.
void NavEKF3_core::fuseScalarObservation(uint8_t obsIndex, float innovation, float varInnov)
{
    // The observation picks out a single state, so H has one entry of 1 and PHt is that state's
    // column of the covariance. For the height, obsIndex 5 means state 9; a variance of 1 with
    // noise 4 gives a gain of 1 / 5 = 0.2.
    ekf3_mag_model::SparseH h{};
    h.n = 1;
    h.index[0] = uint8_t(4 + obsIndex);
    h.value[0] = 1.0f;
    float PHt[NUM_STATES];
    ekf3_mag_model::pht(P, h, stateIndexLim_, PHt);
    float K[NUM_STATES];
    for (uint8_t j = 0; j < NUM_STATES; j++) {
        K[j] = PHt[j] / varInnov;
    }
    // The second argument is true for the two vertical observations, down velocity and height.
    zeroInhibitedGains(K, obsIndex == 2 || obsIndex == 5);
    const uint8_t faultBit = uint8_t(FAULT_VEL_N << obsIndex);
    if (!ekf3_mag_model::khp(P, K, PHt, stateIndexLim_, KHP)) {
        // The fusion is abandoned before the states are touched, and the observation's own fault
        // bit stays set until a later fusion of the same observation succeeds.
        velPosFaults_ |= faultBit;
        return;
    }
    velPosFaults_ &= uint8_t(~faultBit);
    noteUpdate(1, 0);
    applyScalarUpdate(K, innovation);
    normaliseQuat();
}

// --- Resets -------------------------------------------------------------------------------

bool NavEKF3_core::gpsFreshForReset(resetDataSource source) const
{
    // A caller naming GPS as the source skips the age test. A zero receive time means no GPS data
    // has arrived.
    return source == resetDataSource::GPS ||
           (lastTimeGpsReceived_ms != 0 && imuSampleTime_ms_ - lastTimeGpsReceived_ms < GPS_FRESH_FOR_RESET_MS);
}

// Sets the horizontal velocity only; the vertical one belongs to ResetHeight. Rows and columns 4
// and 5 of the covariance are zeroed first, since correlations with the old value no longer apply.
void NavEKF3_core::ResetVelocity(resetDataSource source)
{
    ControlState &c = control;
    const Vector2f oldVel(statesArray[4], statesArray[5]);
    zeroRows(P, 4, 5);
    zeroCols(P, 4, 5);
    const float velNoise = fe()._gpsHorizVelNoise.get();
    if (c.PV_AidingMode != AID_ABSOLUTE) {
        statesArray[4] = statesArray[5] = 0.0f;
        P[4][4] = P[5][5] = sq(velNoise);
    } else {
        if (gpsFreshForReset(source)) {
            // A copy is corrected, so gpsDataNew itself stays unchanged for its other users.
            gps_elements gps = gpsDataNew;
            CorrectGPSForAntennaOffset(gps);
            statesArray[4] = gps.vel.x;
            statesArray[5] = gps.vel.y;
            P[4][4] = P[5][5] = sq(max_of(velNoise, gpsSpdAccuracy_));
        } else {
            statesArray[4] = statesArray[5] = 0.0f;
            // Zero is a mere placeholder without fresh GPS, and the 25 m/s standard deviation says
            // so, which lets the next GPS velocity take over quickly.
            P[4][4] = P[5][5] = sq(25.0f);
        }
        c.velTimeout = false;
        control.lastVelPassTime_ms = imuSampleTime_ms_;
    }
    // The whole output history takes the new value, so no entry keeps a velocity from before the
    // reset. The position reset below does the same.
    for (uint8_t i = 0; i < imu_buffer_length; i++) {
        storedOutput[i].velocity.x = statesArray[4];
        storedOutput[i].velocity.y = statesArray[5];
    }
    outputDataNew.velocity.x = outputDataDelayed.velocity.x = statesArray[4];
    outputDataNew.velocity.y = outputDataDelayed.velocity.y = statesArray[5];
    velResetNE = Vector2f(statesArray[4], statesArray[5]) - oldVel;
    lastVelReset_ms = imuSampleTime_ms_;
}

// Three cases: the last known position without aiding, the newest GPS position with fresh data, or
// the current position kept. All three count as a completed reset and restart the position
// time-out.
void NavEKF3_core::ResetPosition(resetDataSource source)
{
    ControlState &c = control;
    const Vector2f oldPos(statesArray[7], statesArray[8]);
    // A reset without fresh GPS keeps the position and its uncertainty: a collapsed
    // variance would hide a stale position from the failsafes.
    const float oldVarN = P[7][7];
    const float oldVarE = P[8][8];
    zeroRows(P, 7, 8);
    zeroCols(P, 7, 8);
    if (c.PV_AidingMode != AID_ABSOLUTE) {
        statesArray[7] = lastKnownPositionNE.x;
        statesArray[8] = lastKnownPositionNE.y;
        P[7][7] = P[8][8] = sq(fe()._gpsHorizPosNoise.get());
    } else if (gpsFreshForReset(source)) {
        gps_elements gps = gpsDataNew;
        CorrectGPSForAntennaOffset(gps);
        last_gps_idx = gps.sensor_idx;
        const Vector2f posNE = EKF_origin.get_distance_NE(gps_location(gps));
        // The newest sample is usually later than the delayed fusion time, so the signed age is
        // negative and the position is moved back along the velocity. A sample 150 ms ahead at 10
        // m/s north is shifted by -1.5 m.
        const float age_s = float(int32_t(imuDataDelayed_.time_ms - gps.time_ms)) * 0.001f;
        statesArray[7] = posNE.x + gps.vel.x * age_s;
        statesArray[8] = posNE.y + gps.vel.y * age_s;
        P[7][7] = P[8][8] = sq(max_of(fe()._gpsHorizPosNoise.get(), gpsPosAccuracy_));
    } else {
        P[7][7] = oldVarN;
        P[8][8] = oldVarE;
    }
    for (uint8_t i = 0; i < imu_buffer_length; i++) {
        storedOutput[i].position.x = statesArray[7];
        storedOutput[i].position.y = statesArray[8];
    }
    outputDataNew.position.x = outputDataDelayed.position.x = statesArray[7];
    outputDataNew.position.y = outputDataDelayed.position.y = statesArray[8];
    c.posResetNE = Vector2f(statesArray[7], statesArray[8]) - oldPos;
    c.lastPosReset_ms = imuSampleTime_ms_;
    c.posTimeout = false;
    c.lastPosPassTime_ms = imuSampleTime_ms_;
}

// Takes the height from hgtMea and its variance from posDownObsNoise, so selectHeightForFusion
// must have set both. The output history, the vertical complementary filter and the terrain follow
// the state, and the vertical velocity is handled last.
void NavEKF3_core::ResetHeight()
{
    ControlState &c = control;
    const uint32_t now = imuSampleTime_ms_;
    const float oldPosD = statesArray[9];
    statesArray[9] = -hgtMea;
    outputDataNew.position.z = outputDataDelayed.position.z = statesArray[9];
    for (uint8_t i = 0; i < imu_buffer_length; i++) {
        storedOutput[i].position.z = statesArray[9];
    }
    vertCompFiltState_pos = statesArray[9];
    if (c.onGround) {
        // On the ground the terrain lies rngOnGnd below the vehicle. In the air that is only a
        // limit: at a height of 20 m with rngOnGnd 0.1 the terrain state may not be less than
        // -19.9, which would put the ground above that clearance.
        terrainState = rngOnGnd - hgtMea;
    } else {
        terrainState = max_of(terrainState, rngOnGnd - hgtMea);
    }
    c.posResetD = statesArray[9] - oldPosD;
    c.lastPosResetD_ms = now;
    c.hgtTimeout = false;
    control.lastHgtPassTime_ms = now;
    zeroRows(P, 9, 9);
    zeroCols(P, 9, 9);
    P[9][9] = posDownObsNoise;

    // The vertical velocity from GPS in flight when it is a vertical velocity source.
    if (c.inFlight && (gpsDataReceived || c.badIMUdata) && fe().sources().useVelZSource(SourceZ::GPS) &&
        gpsDataNew.have_vz != 0 && now - gpsDataDelayed.time_ms < 500) {
        statesArray[6] = gpsDataNew.vel.z;
    } else if (c.onGround) {
        statesArray[6] = 0.0f;
    }
    outputDataNew.velocity.z = outputDataDelayed.velocity.z = statesArray[6];
    for (uint8_t i = 0; i < imu_buffer_length; i++) {
        storedOutput[i].velocity.z = statesArray[6];
    }
    vertCompFiltState_vel = statesArray[6];
    zeroRows(P, 6, 6);
    zeroCols(P, 6, 6);
    // The clip counter restarts along with the variance, since its count refers to the variance
    // just discarded.
    setVertVelVarClipCounter(0);
    P[6][6] = sq(fe()._gpsVertVelNoise.get());
}

// Shifts the outputs by the change instead of overwriting them as ResetPosition does, so the
// motion recorded in the history survives. The covariance and the pass times are left as they are.
void NavEKF3_core::ResetPositionNE(float posN, float posE)
{
    const Vector2f delta = Vector2f(posN, posE) - Vector2f(statesArray[7], statesArray[8]);
    statesArray[7] = posN;
    statesArray[8] = posE;
    control.posResetNE = delta;
    control.lastPosReset_ms = imuSampleTime_ms_;
    const Vector3f shift(delta.x, delta.y, 0.0f);
    outputDataNew.position += shift;
    outputDataDelayed.position += shift;
    for (uint8_t i = 0; i < imu_buffer_length; i++) {
        storedOutput[i].position += shift;
    }
}

// The vertical counterpart of ResetPositionNE. The complementary filter's position gets the same
// shift, so it does not see the jump as motion.
void NavEKF3_core::ResetPositionD(float posD)
{
    const float delta = posD - statesArray[9];
    statesArray[9] = posD;
    control.posResetD = delta;
    control.lastPosResetD_ms = imuSampleTime_ms_;
    outputDataNew.position.z += delta;
    outputDataDelayed.position.z += delta;
    for (uint8_t i = 0; i < imu_buffer_length; i++) {
        storedOutput[i].position.z += delta;
    }
    vertCompFiltState_pos += delta;
}

// Makes the present height the new zero. It refuses, and changes nothing, in the air or with the
// rangefinder as height source.
bool NavEKF3_core::resetHeightDatum()
{
    if (activeHgtSource_ == HGT_RANGEFINDER || !control.onGround) {
        return false;
    }
    // The barometers' zero moves to here with the filter's.
    dal.baro().update_calibration();
    const float oldPosD = statesArray[9];
    statesArray[9] = 0.0f;
    if (control.validOrigin) {
        if (control.gpsGoodToAlign) {
            EKF_origin.alt = dal.gps().location().alt;
        } else {
            // Keeps origin altitude plus height the same across the reset: 3 m above the origin is
            // a down position of -3, so the origin rises by 300 cm while the height goes to zero.
            EKF_origin.alt -= int32_t(100.0f * oldPosD);
        }
        // Restarted from the new origin altitude, so the correction added to measured heights
        // begins again at zero.
        ekfGpsRefHgt = 0.01 * double(EKF_origin.alt);
    }
    terrainState = 0.0f;
    return true;
}
