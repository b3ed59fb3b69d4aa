// The heading of a lane: which yaw source is served in each step, the three-axis
// magnetometer fusion (attitude, earth field and body field together), the declination
// fusion, the scalar Euler-yaw fusion with its synthetic observations, the yaw and field
// alignments and resets, the compass offsets learned from GPS yaw, and the earth-field
// table.
#include <math.h>
#include <string.h>

#include "board/hal/gcs_text.h"
#include "core/math/math_util.h"
#include "estimation/dal/dal.h"
#include "estimation/ekf3/ekf3_mag_model.h"
#include "estimation/ekf3/ekf3_util.h"
#include "estimation/ekf3/ekfgsf_yaw.h"
#include "estimation/ekf3/nav_ekf3.h"
#include "estimation/ekf3/nav_ekf3_core.h"
#include "sensors/compass/declination.h"

using ekf3_mag_model::SparseH;
using ekf3_util::max_of;
using ekf3_util::sq;
using SourceYaw = NV_NavEKF_Source::SourceYaw;

namespace {

// A magnetometer failing its gate this long times out (ms).
constexpr uint32_t MAG_FAIL_TIME_LIMIT_MS = 10000;
// Synthetic yaw observations come at most this often (ms).
constexpr uint32_t SYNTH_YAW_INTERVAL_MS = 140;
// Without GPS yaw this long on the ground, the next sample realigns the yaw (ms).
constexpr uint32_t GPS_YAW_REALIGN_MS = 10000;
// Without GPS yaw this long in flight, a learned compass takes over (ms).
constexpr uint32_t GPS_YAW_FALLBACK_MS = 9999;
// Sum of the quaternion variances above which a predicted yaw holds the heading.
constexpr float QUAT_VAR_SUM_MAX = 0.01f;
// The declination uncertainties of the compass step and of the declination alignment, rad.
constexpr float DECLINATION_SIGMA_FUSION = 0.34f;
// The smaller sigma ties the horizontal field to the declination much harder: 0.1 rad gives a
// variance of 0.01 rad^2, against about 0.116 for the 0.34 rad used in the running fusion.
constexpr float DECLINATION_SIGMA_ALIGN = 0.1f;
// A rotation this large within one step (rad, 10 degrees) is no place to judge the yaw.
constexpr float STEP_ROTATION_MAX = 0.1745f;
// The in-flight alignment happens this far above take-off (m).
constexpr float FINAL_ALIGN_HEIGHT = 2.5f;
// A ground anomaly: climbed this much (m) and the yaw innovation grew this much (rad).
constexpr float ANOMALY_CLIMB = 0.5f;
constexpr float ANOMALY_YAW_INNOV_GROWTH = 0.25f;
// Limits the interim realignments between two spells on the ground; controlMagYawReset clears the
// count while on the ground.
constexpr uint8_t ANOMALY_COUNT_MAX = 2;
// The earth field counts as learned once its variances are below this (gauss^2).
constexpr float EARTH_FIELD_LEARNED_VAR = 1.0e-4f;
// The rate term of the magnetometer noise: gauss per rad/s.
constexpr float MAG_RATE_NOISE_SCALE = 0.005f;
// The largest yaw correction one fusion applies (rad).
constexpr float YAW_INNOV_CLIP = 0.5f;
// The declination innovation's limit (rad).
constexpr float DECLINATION_INNOV_CLIP = 0.5f;
// Yaw estimator acceptance: variance range (rad^2; the upper bound is 15 degrees squared)
// and the velocity innovation length (m/s).
constexpr float GSF_YAW_VAR_MIN = 1.1920929e-7f;
constexpr float GSF_YAW_VAR_MAX = 0.06853893f;
constexpr float GSF_VEL_INNOV_MAX = 2.0f;
// The yaw estimator aligns an unaligned lane after this many consecutive valid yaws.
constexpr uint8_t GSF_VALID_COUNT_MIN = 5;
// Compass offset learning from GPS yaw.
constexpr float MAG_BIAS_LEARN_GAIN = 0.005f;
constexpr float MAG_BIAS_LEARN_ERR_MAX = 0.02f;  // gauss
constexpr uint8_t MAG_BIAS_LEARN_COUNT = 50;
// A yaw variance below this is not believed (rad^2).
constexpr float YAW_VAR_FLOOR = 1.0e-4f;
// The GPS course aligns the yaw above this ground speed (squared, m^2/s^2), after this
// many consecutive courses whose uncertainty is below (15 degrees)^2; an aligned lane
// realigns only when the course is this far from its velocity or heading (rad).
constexpr float GPS_COURSE_SPEED_SQ_MIN = 1.0f;
constexpr uint8_t GPS_COURSE_COUNT = 5;
// The same 15 degree limit as for the yaw estimator. It needs the speed accuracy to stay below
// about 0.26 of the ground speed, so at 2 m/s the accuracy must be better than about 0.52 m/s.
constexpr float GPS_COURSE_VAR_MAX = GSF_YAW_VAR_MAX;
constexpr float GPS_COURSE_ERR_MAX = 0.7854f;

bool is_gps_yaw_source(SourceYaw s)
{
    return s == SourceYaw::GPS || s == SourceYaw::GPS_COMPASS_FALLBACK;
}

// Puts the components in the array order q1 to q4 that the ekf3_mag_model functions take.
void quat_array(const Quaternion &q, float out[4])
{
    out[0] = q.q1;
    out[1] = q.q2;
    out[2] = q.q3;
    out[3] = q.q4;
}

// `q` with its yaw replaced in `order`, roll and pitch kept; false for an unknown order.
bool with_yaw(const Quaternion &q, float yaw, NavEKF3_core::rotationOrder order, Quaternion &out)
{
    // The yaw is only meaningful in the order it was computed in, so the quaternion is split and
    // rebuilt in that same order. For an unknown order `out` is left untouched, and callers must
    // check the result before using it.
    if (order == NavEKF3_core::rotationOrder::TAIT_BRYAN_321) {
        float roll, pitch, old_yaw;
        q.to_euler(roll, pitch, old_yaw);
        out.from_euler(roll, pitch, yaw);
        return true;
    }
    if (order == NavEKF3_core::rotationOrder::TAIT_BRYAN_312) {
        const Vector3f euler = q.to_vector312();
        out.from_vector312(euler.x, euler.y, yaw);
        return true;
    }
    return false;
}

// The angle of the rotation from `from` to `to` (rad).
float rotation_angle(const Quaternion &to, const Quaternion &from)
{
    // The quotient is the relative rotation, and the length of its axis-angle vector is the angle.
    // The result covers tilt as well as yaw.
    Vector3f v;
    (to / from).to_axis_angle(v);
    return v.length();
}

float yaw_of(const Quaternion &q, NavEKF3_core::rotationOrder order)
{
    float a[4];
    quat_array(q, a);
    return ekf3_mag_model::euler_yaw(a, uint8_t(order));
}

}  // namespace

// --- Selection ----------------------------------------------------------------------------

NavEKF3_core::rotationOrder NavEKF3_core::yawFusionOrder() const
{
    // The order whose yaw stays defined: 3-2-1 unless the body x axis points further down
    // than the body y axis.
    return fabsf(prevTnb.a.z) < fabsf(prevTnb.b.z) ? rotationOrder::TAIT_BRYAN_321 : rotationOrder::TAIT_BRYAN_312;
}

// Serves one heading source per step. The estimator, GPS yaw and no-compass routes normally return
// early; only the compass route, or GPS yaw that has fallen back to the compass, reaches the field
// fusion and the field bookkeeping at the end.
void NavEKF3_core::SelectMagFusion()
{
    mag.magFusePerformed = false;
    const uint32_t now = imuSampleTime_ms_;

    // The heading is recorded in each step that is not stationary on the ground and then frozen,
    // so that the STATIC fusion holds the last heading seen before standing still instead of
    // following the drift of the state.
    if (!onGroundNotMoving_) {
        const rotationOrder order = yawFusionOrder();
        yawAngDataStatic.order = uint8_t(order);
        // The rows of prevTnb are the body axes in NED. The 3-2-1 yaw is the bearing of body x;
        // the 3-1-2 yaw comes from body y, which at yaw psi is (-sin psi, cos psi). Facing east,
        // body y points south, (-1, 0), and atan2f(1, 0) gives 90 degrees.
        yawAngDataStatic.yawAng = order == rotationOrder::TAIT_BRYAN_321 ? atan2f(prevTnb.a.y, prevTnb.a.x)
                                                                         : atan2f(-prevTnb.b.x, prevTnb.b.y);
        // The 0.05 rad floor keeps the static observation's variance at 0.0025 rad^2 or more,
        // whatever the yaw noise parameter says.
        yawAngDataStatic.yawAngErr = max_of(fe()._yawNoise.get(), 0.05f);
        yawAngDataStatic.time_ms = imuDataDelayed_.time_ms;
    }

    const SourceYaw source = fe().sources().getYawSource();
    const bool realign = !control.yawAlignComplete || mag.yawSourceChanged;
    if (source == SourceYaw::GSF) {
        // The realignment has to be tried before fuseSyntheticYaw, which clears yawSourceChanged.
        // The count of valid yaws keeps a barely started estimator from setting the heading.
        if (realign && mag.EKFGSF_yaw_valid_count >= GSF_VALID_COUNT_MIN) {
            realignYawGPS(false);
        }
        fuseSyntheticYaw(true);
        return;
    }

    if (is_gps_yaw_source(source)) {
        const bool have_sample = storedYawAng.recall(yawAngDataDelayed, imuDataDelayed_.time_ms);
        if (have_sample) {
            // Arrival and use are timed separately: this time decides the fallback to the compass,
            // while lastGpsYawFusionTime_ms decides the realignment on the ground.
            mag.lastGpsYawSample_ms = now;
        }
        // A yaw angle can only be applied to an attitude whose roll and pitch are known, so
        // samples are not used before the tilt alignment.
        if (have_sample && control.tiltAlignComplete) {
            bool used;
            // The first sample after a source change, or on an unaligned lane, sets the yaw
            // outright. Fusing it would run into the innovation gate and the 0.5 rad clip when the
            // old heading is far off.
            if (!control.yawAlignComplete || mag.yawSourceChanged) {
                alignYawAngle(yawAngDataDelayed);
                mag.yawSourceChanged = false;
                mag.lastSynthYawTime_ms = now;
                used = true;
            } else {
                // Returns false when the sample fails its gate in flight. The step then counts as
                // having no yaw fusion and lastGpsYawFusionTime_ms keeps its old value.
                used = fuseEulerYaw(yawFusionMethod::GPS);
            }
            if (used) {
                mag.lastGpsYawFusionTime_ms = now;
                if (source == SourceYaw::GPS) {
                    return;
                }
                // The compass keeps being read while GPS yaw serves the heading, so that
                // learnMagBiasFromGPS has samples to recall and the compass can take over later.
                readMagData();
                if (mag.yawFallbackActive) {
                    mag.yawFallbackActive = false;
                    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "EKF3 IMU%u yaw external", unsigned(imu_index));
                }
                // Rewritten with each GPS yaw used, so it holds the latest verdict and not a past
                // success: if the offsets stop fitting, the compass loses its right to take over
                // until 50 good samples in a row have been seen again.
                mag.magBiasLearnedFromGps = have_table_earth_field && control.inFlight && learnMagBiasFromGPS();
                return;
            }
        }
        if (!have_sample && control.tiltAlignComplete) {
            // After a long gap on the ground the stored heading may have drifted, or the vehicle
            // may have been turned. Setting the flag makes the next sample align the yaw instead
            // of being fused.
            if (control.yawAlignComplete && control.onGround && now - mag.lastGpsYawFusionTime_ms > GPS_YAW_REALIGN_MS) {
                mag.yawSourceChanged = true;
            }
            // Until the first alignment a synthetic yaw limits the growth of the heading variance.
            // An aligned lane gets none here and simply coasts through a gap in the samples.
            if (!control.yawAlignComplete && now - mag.lastSynthYawTime_ms > SYNTH_YAW_INTERVAL_MS) {
                fuseEulerYaw(onGroundNotMoving_ ? yawFusionMethod::STATIC : yawFusionMethod::PREDICTED);
                mag.lastSynthYawTime_ms = now;
            }
        }
        if (source == SourceYaw::GPS) {
            return;
        }
        readMagData();
        // The compass takes over only in flight, only after more than 9999 ms without a sample,
        // and only if its offsets were learned while GPS yaw was still there. Otherwise the step
        // ends without a heading fusion from the compass.
        if (!(now - mag.lastGpsYawSample_ms > GPS_YAW_FALLBACK_MS && mag.magBiasLearnedFromGps && control.inFlight)) {
            return;
        }
        if (!mag.yawFallbackActive) {
            mag.yawFallbackActive = true;
            NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "EKF3 IMU%u yaw fallback active", unsigned(imu_index));
        }
    } else if (!use_compass() && source != SourceYaw::EXTNAV) {
        // Nothing measures the heading: it comes from the GPS course in flight.
        if (realign) {
            // Tried before fuseSyntheticYaw, which clears yawSourceChanged and would hide a source
            // change from this test.
            realignYawGPS(false);
        }
        fuseSyntheticYaw(false);
        return;
    }

    // The compass.
    if (mag.magHealth) {
        // magHealth was left by an earlier fusion, so the timeout follows the last result and not
        // this step's sample. It fires after more than 10 s without a healthy result.
        control.magTimeout = false;
        lastHealthyMagTime_ms = now;
    } else if (now - lastHealthyMagTime_ms > MAG_FAIL_TIME_LIMIT_MS && use_compass()) {
        control.magTimeout = true;
    }
    // The fallback source has already read the compass on its way here.
    if (source != SourceYaw::GPS_COMPASS_FALLBACK) {
        readMagData();
    }
    magDataToFuse = storedMag.recall(magDataDelayed, imuDataDelayed_.time_ms);
    if (magDataToFuse) {
        if (mag.yawSourceChanged && (source == SourceYaw::COMPASS || source == SourceYaw::GPS_COMPASS_FALLBACK)) {
            // A switch to the compass is turned into a yaw reset request, which controlMagYawReset
            // serves just below, before the sample is fused.
            mag.magYawResetRequest = true;
            mag.yawSourceChanged = false;
        }
        controlMagYawReset();
        if (statesInitialised_ && use_compass() && control.yawAlignComplete) {
            // While the field states are inhibited, waiting for a reset or never initialised, the
            // sample only corrects the heading. The three-axis fusion would otherwise compare it
            // with a field that means nothing yet. Each branch zeroes the test ratio of the fusion
            // it does not run, so no stale ratio lingers.
            if (inhibit.mag || magStateResetRequest || !mag.magStateInitialised) {
                fuseEulerYaw(yawFusionMethod::MAGNETOMETER);
                control.magTestRatio.zero();
            } else {
                // Magnetometer data alone cannot tell a turned earth field from a turned vehicle.
                // The declination pins the field's direction where no absolute aiding does so, or
                // where the table is in use, and it comes first so that the three-axis fusion
                // starts from the constrained field.
                if (control.PV_AidingMode != AID_ABSOLUTE ||
                    (fe()._mag_ef_limit.get() >= 1 && have_table_earth_field)) {
                    FuseDeclination(DECLINATION_SIGMA_FUSION);
                }
                FuseMagnetometer();
                control.yawTestRatio = 0.0f;
            }
        }
    }

    // The variance limit is a sigma of 0.01 gauss on each earth-field axis. Once set, the flag
    // makes performMagResets keep the field through a yaw reset and makes alignMagStateDeclination
    // leave it alone.
    if (!magFieldLearnedInFlight && mag.finalInflightMagInit && P[16][16] < EARTH_FIELD_LEARNED_VAR &&
        P[17][17] < EARTH_FIELD_LEARNED_VAR && P[18][18] < EARTH_FIELD_LEARNED_VAR) {
        magFieldLearnedInFlight = true;
    }
    if (!magFieldLearnedInFlight) {
        return;
    }
    if (!inhibit.mag) {
        for (uint8_t i = 0; i < 6; i++) {
            // Slots 0 to 2 take the earth field (states 16 to 18) and slots 3 to 5 the body field
            // (states 19 to 21).
            mag.savedFieldVariances[i] = P[16 + i][16 + i];
        }
    }
}

void NavEKF3_core::fuseSyntheticYaw(bool tryEstimator)
{
    // Cleared before the rate limit, so the source change is consumed even in a step that fuses
    // nothing.
    mag.yawSourceChanged = false;
    const uint32_t now = imuSampleTime_ms_;
    if (now - mag.lastSynthYawTime_ms <= SYNTH_YAW_INTERVAL_MS) {
        return;
    }
    float yaw, yawVariance;
    // The last term performs the fusion, so it must stay last: the checks before it decide whether
    // it runs. If it is rejected, the synthetic observations below still get their chance.
    const bool estimatorFused = tryEstimator && control.yawAlignComplete && EKFGSF_getYaw(yaw, yawVariance) &&
                                !control.assume_zero_sideslip && fuseEulerYaw(yawFusionMethod::GSF);
    if (!estimatorFused) {
        const float quatVarSum = P[0][0] + P[1][1] + P[2][2] + P[3][3];
        if (onGroundNotMoving_) {
            // In flight with aiding, the predicted yaw is fused only once the quaternion variances
            // add up to more than 0.01. Below that the heading is left free, so that the velocity
            // and position corrections can still move it.
            fuseEulerYaw(yawFusionMethod::STATIC);
        } else if (control.onGround || control.PV_AidingMode == AID_NONE || quatVarSum > QUAT_VAR_SUM_MAX) {
            fuseEulerYaw(yawFusionMethod::PREDICTED);
        }
    }
    control.magTestRatio.zero();
    control.yawTestRatio = 0.0f;
    mag.lastSynthYawTime_ms = now;
}

// --- Alignment control --------------------------------------------------------------------

void NavEKF3_core::controlMagYawReset()
{
    // With zero sideslip assumed, the heading in flight is to come from GPS first. Returning here
    // leaves pending compass yaw and field resets waiting until that alignment is done.
    if (control.assume_zero_sideslip && control.inFlight &&
        (!mag.finalInflightYawInit || !control.yawAlignComplete)) {
        mag.gpsYawResetRequest = true;
        return;
    }
    mag.gpsYawResetRequest = false;

    // After the final in-flight alignment no new reset is looked for here; only requests that are
    // already pending are served.
    if (mag.finalInflightYawInit) {
        if (control.onGround) {
            mag.magYawAnomallyCount = 0;
        }
        performMagResets(false, false);
        return;
    }

    const Quaternion q = stateQuat_();
    // Compares the attitude with the one stored at the previous pass through this point, which is
    // why prevQuatMagReset is updated before the early return below. A stale value would keep the
    // test failing after a single fast turn.
    const float stepRotation = rotation_angle(q, mag.prevQuatMagReset);
    mag.prevQuatMagReset = q;
    if (stepRotation >= STEP_ROTATION_MAX) {
        if (control.onGround) {
            mag.magYawAnomallyCount = 0;
        }
        performMagResets(false, false);
        return;
    }

    bool finalRequest = false;
    bool interimRequest = false;
    if (control.onGround) {
        mag.magYawAnomallyCount = 0;
    } else if (!control.assume_zero_sideslip) {
        const float posD = statesArray[9];
        // Down is positive, so a climb lowers posD: a take-off at 0 m and a posD of -2.6 m give
        // 2.6, which is above the 2.5 m limit.
        finalRequest = mag.posDownAtTakeoff - posD > FINAL_ALIGN_HEIGHT;
        if (!finalRequest && mag.magYawAnomallyCount < ANOMALY_COUNT_MAX &&
            mag.posDownAtLastMagReset - posD > ANOMALY_CLIMB) {
            // Growth since the last field reset points to a field that was disturbed near the
            // ground. If the innovation grew from 0.05 to 0.40 rad, the growth of 0.35 passes the
            // 0.25 limit; an attitude change of 0.30 then still allows the reset, while one of
            // 0.50 could explain the growth by the rotation itself and blocks it.
            const float innovGrowth = fabsf(mag.innovYaw) - fabsf(mag.yawInnovAtLastMagReset);
            if (innovGrowth > ANOMALY_YAW_INNOV_GROWTH) {
                const float attChange = rotation_angle(q, mag.quatAtLastMagReset);
                interimRequest = attChange <= innovGrowth;
            }
        }
    }
    // The first alignment only waits for the tilt, because the compass yaw is computed from a
    // field levelled by roll and pitch.
    if ((control.tiltAlignComplete && !control.yawAlignComplete) || finalRequest || interimRequest) {
        mag.magYawResetRequest = true;
    }
    performMagResets(finalRequest, interimRequest);
}

// Serves the yaw request before the field request, because resetMagFieldStates can turn the
// measured field into NED with the attitude that the yaw reset has just corrected.
void NavEKF3_core::performMagResets(bool finalRequest, bool interimRequest)
{
    if (mag.magYawResetRequest && use_compass()) {
        // Must be tested before setYawFromMag, whose reset sets yawAlignComplete.
        if (!control.yawAlignComplete) {
            NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "EKF3 IMU%u MAG%u initial yaw alignment complete",
                                  unsigned(imu_index), unsigned(magSelectIndex));
        }
        setYawFromMag();
        if (finalRequest) {
            NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "EKF3 IMU%u MAG%u in-flight yaw alignment complete",
                                  unsigned(imu_index), unsigned(magSelectIndex));
        }
        if (interimRequest) {
            mag.magYawAnomallyCount++;
            NV_HAL::gcs_send_text(NV_HAL::SEVERITY_WARNING, "EKF3 IMU%u MAG%u ground mag anomaly, yaw re-aligned",
                                  unsigned(imu_index), unsigned(magSelectIndex));
            // In flight, setYawFromMag has just set finalInflightYawInit through recordYawReset.
            // It is cleared again here because an interim reset close to the ground must not stand
            // in for the final alignment; left set, controlMagYawReset would stop looking for one.
            mag.finalInflightYawInit = false;
            mag.finalInflightMagInit = false;
        }
        if (!magFieldLearnedInFlight) {
            resetMagFieldStates();
        }
    }
    // A field reset done just above has already cleared this flag, so the field is not reset twice
    // in one call.
    if (magStateResetRequest) {
        resetMagFieldStates();
    }
}

// --- Yaw resets ---------------------------------------------------------------------------

void NavEKF3_core::bestRotationOrder(rotationOrder &order) const
{
    // Indexed by body axis and NED axis: the body z axis's north and east components.
    order = fabsf(prevTnb.c.x) < fabsf(prevTnb.c.y) ? rotationOrder::TAIT_BRYAN_321 : rotationOrder::TAIT_BRYAN_312;
}

// The heading from magnetic north is minus the bearing of the field in the levelled frame, and the
// declination turns it to true north. Facing magnetic east, the field lies along -y, so atan2f(-1,
// 0) is -90 degrees; with 10 degrees of declination the yaw is 10 + 90 = 100 degrees.
float NavEKF3_core::yawFromMagSample(rotationOrder order) const
{
    // The measured field levelled by the state's roll and pitch in that order.
    Matrix3f levelled;
    if (order == rotationOrder::TAIT_BRYAN_321) {
        float roll, pitch, yaw;
        stateQuat_().to_euler(roll, pitch, yaw);
        levelled.from_euler(roll, pitch, 0.0f);
    } else {
        const Vector3f euler = stateQuat_().to_vector312();
        levelled.from_euler312(euler.x, euler.y, 0.0f);
    }
    const Vector3f field = levelled * magDataDelayed.mag;
    return wrap_PI(MagDeclination() - atan2f(field.y, field.x));
}

void NavEKF3_core::setYawFromMag()
{
    if (!use_compass()) {
        return;
    }
    readMagData();
    rotationOrder order;
    bestRotationOrder(order);
    const float yawNoise = fe()._yawNoise.get();
    // The order must match between the two calls, since the angle is only valid in the order it
    // was computed in. A yaw noise of 0.2 rad gives a variance of 0.04; a noise of 0.01 or less
    // gets the floor instead.
    resetQuatStateYawOnly(yawFromMagSample(order), yawNoise > 0.01f ? sq(yawNoise) : YAW_VAR_FLOOR, order);
    // Zero marks the current heading as one that came from the compass; the other yaw resets store
    // the current time here.
    mag.lastNonCompassYawReset_ms = 0;
}

// The path by which compass, GPS yaw, GPS course and estimator headings are set. Roll and pitch
// are kept, and the attitude matrix, stored history, covariance and request flags are brought into
// line with the new yaw. An unknown order returns before anything changes, so the requests stay
// pending.
void NavEKF3_core::resetQuatStateYawOnly(float yaw, float yawVariance, rotationOrder order)
{
    const Quaternion before = stateQuat_();
    Quaternion after;
    if (!with_yaw(before, yaw, order, after)) {
        return;
    }
    setStateQuat(after);
    // Later code in the same step reads the body axes from prevTnb, for instance to choose a
    // rotation order, so it must not keep the old heading.
    after.inverse().rotation_matrix(prevTnb);
    // Taken in the same order as the new yaw and wrapped, so going from 3.0 to -3.0 rad counts as
    // a turn of +0.28 and not -6.0.
    const float yawChange = wrap_PI(yaw - yaw_of(before, order));

    // The observer's history turns with the state.
    StoreQuatRotate(after / before);

    // The tilt error variance is split evenly over two axes and the new yaw variance goes on the
    // third: 0.002 of tilt and a yaw sigma of 0.2 rad give (0.001, 0.001, 0.04).
    const float tiltVar = 0.5f * tiltErrorVariance_;
    const Vector3f rotVarVec(tiltVar, tiltVar, yawVariance);
    CovariancePrediction(&rotVarVec);

    // Added up and not overwritten, so several resets leave their total turn here.
    control.yawResetAngle += yawChange;
    control.lastYawReset_ms = imuSampleTime_ms_;
    recordYawReset();
    // One reset answers both requests, whichever source supplied the heading.
    mag.magYawResetRequest = false;
    mag.gpsYawResetRequest = false;
}

void NavEKF3_core::recordYawReset()
{
    control.yawAlignComplete = true;
    // A yaw reset in flight from any of these sources counts as the final in-flight alignment;
    // performMagResets takes that back for an interim one.
    if (control.inFlight) {
        mag.finalInflightYawInit = true;
    }
}

void NavEKF3_core::alignYawAngle(const yaw_elements &yawAngData)
{
    const float err = yawAngData.yawAngErr;
    // Applies the angle without an innovation gate. A stated error of 0.01 rad or less is replaced
    // by the floor of 1e-4 rad^2, which is a sigma of 0.01 rad.
    resetQuatStateYawOnly(yawAngData.yawAng, err > 0.01f ? sq(err) : YAW_VAR_FLOOR, rotationOrder(yawAngData.order));
    mag.lastNonCompassYawReset_ms = imuSampleTime_ms_;
    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "EKF3 IMU%u yaw aligned", unsigned(imu_index));
}

// --- Field resets -------------------------------------------------------------------------

void NavEKF3_core::resetMagFieldStates()
{
    // The field below may be turned with this matrix, so it is first rebuilt from the present
    // quaternion.
    stateQuat_().inverse().rotation_matrix(prevTnb);
    if (have_table_earth_field && fe()._mag_ef_limit.get() > 0) {
        setStateVec(16, table_earth_field_ga);
    } else {
        // Without the table, the measured body-frame field turned into NED is the best start for
        // the earth field.
        setStateVec(16, prevTnb.mul_transpose(magDataDelayed.mag));
    }
    alignMagStateDeclination();
    // The earth field's down component and the body field start again; the horizontal
    // earth field keeps what the declination alignment gave it.
    zeroRows(P, 18, 21);
    zeroCols(P, 18, 21);
    // The noise parameter serves as the starting sigma of these states: 0.05 gauss gives a
    // variance of 0.0025.
    const float var = sq(fe()._magNoise.get());
    for (uint8_t i = 18; i <= 21; i++) {
        P[i][i] = var;
    }
    recordMagReset();
}

void NavEKF3_core::recordMagReset()
{
    magStateResetRequest = false;
    mag.magStateInitialised = true;
    if (control.inFlight) {
        mag.finalInflightMagInit = true;
    }
    // Height, attitude and yaw innovation at this reset are the reference from which
    // controlMagYawReset measures climb, rotation and innovation growth when it looks for a ground
    // anomaly.
    mag.posDownAtLastMagReset = statesArray[9];
    mag.quatAtLastMagReset = stateQuat_();
    mag.yawInnovAtLastMagReset = mag.innovYaw;
}

void NavEKF3_core::alignMagStateDeclination()
{
    if (magFieldLearnedInFlight) {
        return;
    }
    const float decl = MagDeclination();
    // Keeps the strength of the horizontal field and only turns it to the declination: N = 0.2 and
    // E = 0 with 0.1 rad become about 0.199 and 0.020.
    const float horizontal = sqrtf(sq(statesArray[16]) + sq(statesArray[17]));
    statesArray[16] = horizontal * cosf(decl);
    statesArray[17] = horizontal * sinf(decl);
    if (!inhibit.mag) {
        // The two variances survive while the correlations, which belong to the old direction, are
        // dropped. FuseDeclination then builds the correlation that fits the new one; the states
        // already point along the declination, so its innovation is close to zero and it mainly
        // shapes the covariance.
        const float var16 = P[16][16];
        const float var17 = P[17][17];
        zeroRows(P, 16, 17);
        zeroCols(P, 16, 17);
        P[16][16] = var16;
        P[17][17] = var17;
        FuseDeclination(DECLINATION_SIGMA_ALIGN);
    }
}

// --- Earth field table ----------------------------------------------------------------------

float NavEKF3_core::MagDeclination() const
{
    // The table's declination goes with the table's field. Mixing in the compass value would let
    // the two constraints pull the field states in different directions.
    if (have_table_earth_field && fe()._mag_ef_limit.get() > 0) {
        return table_declination;
    }
    return use_compass() ? dal.compass().get_declination() : 0.0f;
}

void NavEKF3_core::getEarthFieldTable(const Location &loc)
{
    table_earth_field_ga = NV_Declination::get_earth_field_ga(loc);
    // Latitude and longitude are integers in units of 1e-7 degrees, so 450000000 becomes 45.0; the
    // result is stored in radians.
    table_declination = radians(NV_Declination::get_declination(float(loc.lat) * 1.0e-7f, float(loc.lng) * 1.0e-7f));
    have_table_earth_field = true;
}

void NavEKF3_core::checkUpdateEarthField()
{
    // This only refreshes a table value that already exists, moving it from the origin to the
    // present north and east position.
    if (have_table_earth_field && filterStatus.flags.using_gps) {
        Location loc = EKF_origin;
        loc.offset(statesArray[7], statesArray[8]);
        getEarthFieldTable(loc);
    }
}

// --- Fusion helpers -------------------------------------------------------------------------

void NavEKF3_core::zeroInhibitedGains(float K[NUM_STATES], bool verticalObservation) const
{
    // Must run before khp, so that a state whose gain is cleared takes neither a correction nor
    // the matching covariance reduction.
    if (inhibit.dAngBias) {
        zero_range(K, 10, 12);
    } else if (control.PV_AidingMode == AID_NONE) {
        // Without aiding the heading is unobservable: no gyro bias about an axis within 45
        // degrees of vertical is learned from it.
        const Vector3f *axes[3] = {&prevTnb.a, &prevTnb.b, &prevTnb.c};
        for (uint8_t i = 0; i < 3; i++) {
            if (fabsf(axes[i]->z) > 0.70710677f) {
                K[10 + i] = 0.0f;
            }
        }
    }
    // Without aiding only a vertical observation can tell the accelerometer biases.
    if (inhibit.dVelBias || control.badIMUdata || (control.PV_AidingMode == AID_NONE && !verticalObservation)) {
        zero_range(K, 13, 15);
    } else {
        for (uint8_t i = 0; i < 3; i++) {
            // Single accelerometer axes can be held while the others go on learning.
            if (dvelBiasHold[i].held) {
                K[13 + i] = 0.0f;
            }
        }
    }
    if (inhibit.mag) {
        zero_range(K, 16, 21);
    }
    if (inhibit.wind) {
        zero_range(K, 22, 23);
    }
}

void NavEKF3_core::normaliseQuat()
{
    Quaternion q = stateQuat_();
    // The fusions add their corrections to the four components, which changes the length, so this
    // follows each update.
    q.normalize();
    setStateQuat(q);
}

// Expects KHP to have been filled by a khp call that returned true for this same gain. The
// covariance is updated, made symmetric and limited before the states move. The correction is
// subtracted because innovations here are predicted minus measured.
void NavEKF3_core::applyScalarUpdate(const float K[NUM_STATES], float innovation)
{
    ekf3_mag_model::subtract(P, KHP, stateIndexLim_);
    ForceSymmetry();
    ConstrainVariances();
    for (uint8_t i = 0; i <= stateIndexLim_; i++) {
        statesArray[i] -= K[i] * innovation;
    }
}

// --- Magnetometer ---------------------------------------------------------------------------

void NavEKF3_core::FuseMagnetometer()
{
    float q[4];
    quat_array(stateQuat_(), q);
    const Vector3f earth = stateVec(16);
    const Vector3f body = stateVec(19);
    const float e[3] = {earth.x, earth.y, earth.z};
    const float b[3] = {body.x, body.y, body.z};
    float pred[3];
    // The prediction is the earth field turned into the body frame plus the body field. All three
    // innovations and variances are found before any axis is fused, so the gate below judges the
    // sample as a whole.
    ekf3_mag_model::mag_predict(q, e, b, pred);
    mag.innovMag = Vector3f(pred[0], pred[1], pred[2]) - magDataDelayed.mag;

    const float rate = imuDataDelayed_.delAng.length() / imuDataDelayed_.delAngDT;
    // Turning adds timing error, so the noise grows with the rate: a parameter of 0.05 gauss at 2
    // rad/s gives 0.05^2 + 0.01^2 = 0.0026.
    const float R = sq(constrain_float(fe()._magNoise.get(), 0.01f, 0.5f)) + sq(MAG_RATE_NOISE_SCALE * rate);

    SparseH H[3];
    float variance[3];
    for (uint8_t axis = 0; axis < 3; axis++) {
        ekf3_mag_model::mag_jacobian(q, e, axis, H[axis]);
        variance[axis] = ekf3_mag_model::hpht(P, H[axis]) + R;
        const uint8_t bit = uint8_t(1U << (2 + axis));
        // The total can only be below R when the covariance contributes a negative amount, so the
        // covariance is no longer valid and is started again. Bits 2, 3 and 4 of fusionFaults
        // stand for the x, y and z axes.
        if (variance[axis] < R) {
            control.fusionFaults |= bit;
            CovarianceInit();
            return;
        }
        control.fusionFaults &= uint8_t(~bit);
    }
    mag.varInnovMag = Vector3f(variance[0], variance[1], variance[2]);

    // The parameter is in hundredths of a sigma and is at least one sigma: 300 gives a gate of 9.
    // An innovation of 0.15 with a variance of 0.0036 then has a ratio of 0.0225 / 0.0324, about
    // 0.69, and passes.
    const float gate = sq(max_of(0.01f * float(fe()._magInnovGate.get()), 1.0f));
    const float innov[3] = {mag.innovMag.x, mag.innovMag.y, mag.innovMag.z};
    float ratio[3];
    for (uint8_t axis = 0; axis < 3; axis++) {
        ratio[axis] = sq(innov[axis]) / (gate * variance[axis]);
    }
    control.magTestRatio = Vector3f(ratio[0], ratio[1], ratio[2]);
    // One failing axis rejects the whole sample. Written as a negation so that a NaN ratio, for
    // which every comparison is false, is rejected too.
    if (!(ratio[0] < 1.0f && ratio[1] < 1.0f && ratio[2] < 1.0f)) {
        mag.magHealth = false;
        return;
    }
    mag.magHealth = true;

    for (uint8_t axis = 0; axis < 3; axis++) {
        // Each axis is fused on the covariance the previous one left, with the variance
        // found before any of them.
        float PHt[NUM_STATES];
        ekf3_mag_model::pht(P, H[axis], stateIndexLim_, PHt);
        float K[NUM_STATES];
        const float inv = 1.0f / variance[axis];
        for (uint8_t i = 0; i < NUM_STATES; i++) {
            K[i] = PHt[i] * inv;
        }
        zeroInhibitedGains(K);
        mag.magFusePerformed = true;
        // If the update is refused, the remaining axes are dropped and the covariance starts
        // again; axes already fused keep their state corrections.
        if (!ekf3_mag_model::khp(P, K, PHt, stateIndexLim_, KHP)) {
            control.fusionFaults |= uint8_t(1U << (2 + axis));
            CovarianceInit();
            return;
        }
        applyScalarUpdate(K, innov[axis]);
        if (have_table_earth_field && fe()._mag_ef_limit.get() > 0) {
            MagTableConstrain();
        }
        normaliseQuat();
    }
}

void NavEKF3_core::FuseDeclination(float declErr)
{
    const float N = statesArray[16];
    const float E = statesArray[17];
    const float horizontalSq = sq(N) + sq(E);
    // The observation is atan2(E, N), whose derivatives divide by N^2 + E^2. A horizontal field
    // under 0.01 gauss, or one without a northward part, has no usable direction.
    if (N < 0.001f || horizontalSq < 1.0e-4f) {
        return;
    }
    // The innovation variance scaled by (N^2 + E^2)^2 keeps its terms well sized.
    const float scaledVar = sq(E) * P[16][16] + sq(N) * P[17][17] - N * E * (P[16][17] + P[17][16]) +
                            sq(declErr) * sq(horizontalSq);
    if (fabsf(scaledVar) <= 1.0e-6f || horizontalSq <= 1.0e-6f) {
        return;
    }
    SparseH H;
    ekf3_mag_model::declination_jacobian(N, E, H);
    float PHt[NUM_STATES];
    ekf3_mag_model::pht(P, H, stateIndexLim_, PHt);
    float K[NUM_STATES];
    // Undoes the scaling. With N = 0.2, E = 0, P[17][17] = 0.001 and a sigma of 0.34, scaledVar is
    // 0.00004 + 0.000185 = 0.000225; divided by 0.04^2 that is 0.141 rad^2, and inv is about 7.1.
    const float inv = sq(horizontalSq) / scaledVar;
    for (uint8_t i = 0; i < NUM_STATES; i++) {
        K[i] = PHt[i] * inv;
    }
    zeroInhibitedGains(K);
    const float innovation = constrain_float(atan2f(E, N) - MagDeclination(), -DECLINATION_INNOV_CLIP,
                                             DECLINATION_INNOV_CLIP);
    // A refused update leaves states and covariance as they were and only raises the flag, unlike
    // the magnetometer fusion, which reinitialises the covariance.
    if (!ekf3_mag_model::khp(P, K, PHt, stateIndexLim_, KHP)) {
        mag.badDeclinationFusion = true;
        return;
    }
    mag.badDeclinationFusion = false;
    applyScalarUpdate(K, innovation);
    normaliseQuat();
}

// --- Euler yaw ------------------------------------------------------------------------------

bool NavEKF3_core::fuseEulerYaw(yawFusionMethod method)
{
    float observation = 0.0f;
    float R;
    // The order used when the yaw carries none of its own. GPS and static samples replace it with
    // the order they were stored in, because the same angle means a different heading in the other
    // order.
    rotationOrder order = yawFusionOrder();
    switch (method) {
    case yawFusionMethod::GSF:
        if (!EKFGSF_getYaw(observation, R)) {
            return false;
        }
        break;
    case yawFusionMethod::GPS:
        observation = yawAngDataDelayed.yawAng;
        R = sq(yawAngDataDelayed.yawAngErr);
        order = rotationOrder(yawAngDataDelayed.order);
        break;
    case yawFusionMethod::STATIC:
        observation = yawAngDataStatic.yawAng;
        R = sq(yawAngDataStatic.yawAngErr);
        order = rotationOrder(yawAngDataStatic.order);
        break;
    case yawFusionMethod::MAGNETOMETER:
    case yawFusionMethod::PREDICTED:
    default:
        R = sq(fe()._yawNoise.get());
        break;
    }

    float q[4];
    quat_array(stateQuat_(), q);
    SparseH H;
    if (!ekf3_mag_model::euler_yaw_jacobian(q, uint8_t(order), H)) {
        return false;
    }
    const float predicted = ekf3_mag_model::euler_yaw(q, uint8_t(order));
    float innovation;
    if (method == yawFusionMethod::MAGNETOMETER) {
        innovation = wrap_PI(predicted - yawFromMagSample(order));
    } else if (method == yawFusionMethod::PREDICTED) {
        // The observation equals the prediction, so the states do not move, but the covariance
        // still shrinks as for a real yaw and stops the heading variance from growing without
        // limit.
        innovation = 0.0f;
    } else {
        innovation = wrap_PI(predicted - observation);
    }
    mag.innovYaw = innovation;

    const float variance = ekf3_mag_model::hpht(P, H) + R;
    if (variance < R) {
        CovarianceInit();
        mag.badYawFusion = true;
        return false;
    }
    mag.badYawFusion = false;
    float PHt[NUM_STATES];
    ekf3_mag_model::pht(P, H, stateIndexLim_, PHt);
    float K[NUM_STATES];
    const float inv = 1.0f / variance;
    for (uint8_t i = 0; i < NUM_STATES; i++) {
        K[i] = PHt[i] * inv;
    }

    // With an innovation of 0.3 rad, a variance of 0.05 and a gate parameter of 300, the ratio is
    // 0.09 / (0.05 * 9) = 0.2.
    control.yawTestRatio = sq(innovation) / (variance * sq(max_of(0.01f * float(fe()._yawInnovGate.get()), 1.0f)));
    if (control.yawTestRatio <= 1.0f) {
        mag.magHealth = true;
    } else {
        mag.magHealth = false;
        // A failed gate blocks the fusion only in flight. Otherwise the yaw is still fused, so a
        // heading that is far off can be pulled in step by step.
        if (control.inFlight) {
            return false;
        }
    }

    if (!ekf3_mag_model::khp(P, K, PHt, stateIndexLim_, KHP)) {
        mag.badYawFusion = true;
        return true;
    }
    // The clip limits the step and not the covariance update: an innovation of 1.2 rad corrects
    // the states as if it were 0.5.
    applyScalarUpdate(K, constrain_float(innovation, -YAW_INNOV_CLIP, YAW_INNOV_CLIP));
    normaliseQuat();
    mag.badYawFusion = false;
    return true;
}

// --- Yaw estimator and GPS yaw ----------------------------------------------------------------

bool NavEKF3_core::EKFGSF_getYaw(float &yaw, float &yawVariance) const
{
    // The outputs may already have been written when this returns false, so callers must go by the
    // result.
    if (yawEstimator == nullptr || !yawEstimator->getYawData(yaw, yawVariance)) {
        return false;
    }
    // The lower bound turns away a zero or negative variance, and the negated form a NaN as well.
    if (!(yawVariance >= GSF_YAW_VAR_MIN && yawVariance < GSF_YAW_VAR_MAX)) {
        return false;
    }
    // With zero sideslip assumed, the velocity innovation check is skipped and the variance alone
    // decides.
    if (control.assume_zero_sideslip) {
        return true;
    }
    float velInnovLength;
    return yawEstimator->getVelInnovLength(velInnovLength) && velInnovLength < GSF_VEL_INNOV_MAX;
}

bool NavEKF3_core::learnMagBiasFromGPS()
{
    mag_elements sample;
    if (!storedMag.recall(sample, imuDataDelayed_.time_ms)) {
        return false;
    }
    Quaternion attitude;
    // Uses the GPS heading with the state's roll and pitch, so that a heading error in the state
    // does not end up in the compass offsets.
    if (!with_yaw(stateQuat_(), yawAngDataDelayed.yawAng, rotationOrder(yawAngDataDelayed.order), attitude)) {
        return false;
    }
    Matrix3f Tbn;
    attitude.rotation_matrix(Tbn);
    const Vector3f expected = Tbn.mul_transpose(table_earth_field_ga);
    // A good offset makes the sample minus the body field equal to the expected field. With 0.20
    // expected, 0.25 measured and an offset of 0, the error is -0.05 and the offset rises by
    // 0.00025. At a gain of 0.005 the error takes about 183 samples to shrink to the 0.02 limit.
    const Vector3f error = expected - sample.mag + stateVec(19);
    setStateVec(19, stateVec(19) - error * MAG_BIAS_LEARN_GAIN);
    // The offset has been moved even so; only the count of consecutive good samples starts again.
    if (error.length() > MAG_BIAS_LEARN_ERR_MAX) {
        mag.magBiasLearnCount = 0;
        return false;
    }
    // The count stops at its target, so the 8-bit counter cannot wrap and lose the learned status.
    if (mag.magBiasLearnCount < MAG_BIAS_LEARN_COUNT) {
        mag.magBiasLearnCount++;
    }
    if (mag.magBiasLearnCount < MAG_BIAS_LEARN_COUNT) {
        return false;
    }
    // A compass that matches the GPS heading counts as healthy, so its timeout runs from here even
    // though it is not being fused.
    lastHealthyMagTime_ms = imuSampleTime_ms_;
    return true;
}

// --- Yaw from the GPS course and the yaw estimator ----------------------------------------------

void NavEKF3_core::realignYawGPS(bool emergency)
{
    const Vector3f &gpsVel = gpsDataDelayed.vel;
    const float speedSq = sq(gpsVel.x) + sq(gpsVel.y);
    if (speedSq <= GPS_COURSE_SPEED_SQ_MIN) {
        // At 1 m/s or less the direction of travel is mostly noise, and it breaks the run of
        // consecutive courses.
        mag.gpsVelAlignCount = 0;
        return;
    }
    const float course = atan2f(gpsVel.y, gpsVel.x);
    if (control.yawAlignComplete) {
        // Only a course that disagrees with the filter's velocity or heading, while the
        // velocity fails its check, makes an aligned lane realign.
        const float velErr = fabsf(wrap_PI(course - atan2f(statesArray[5], statesArray[4])));
        const float yawErr = fabsf(wrap_PI(course - stateQuat_().get_euler_yaw()));
        // All three conditions are needed: a difference above 45 degrees, a failing velocity check
        // and absolute aiding. A sideways drift whose velocity still fits the filter therefore
        // changes nothing.
        if (!(max_of(velErr, yawErr) > GPS_COURSE_ERR_MAX && control.velTestRatio > 1.0f &&
              control.PV_AidingMode == AID_ABSOLUTE)) {
            return;
        }
    }

    // The yaw estimator's heading first (when this lane may take it): it needs no course
    // history.
    const bool estimatorUsable = yawEstimator != nullptr &&
                                 !(assume_zero_sideslip() && fe().sources().getYawSource() != SourceYaw::GSF);
    // When the estimator sets the yaw, it resets velocity and position itself, so nothing is left
    // to do here.
    if (estimatorUsable && EKFGSF_resetMainFilterYaw(emergency)) {
        return;
    }

    // Each GPS sample is one course, however many steps look at it.
    if (gpsDataDelayed.time_ms == mag.gpsVelAlignSample_ms) {
        return;
    }
    mag.gpsVelAlignSample_ms = gpsDataDelayed.time_ms;
    const float speed = sqrtf(speedSq);
    // A speed error across the track turns the course by asin(error / speed): 0.5 m/s at 5 m/s
    // gives 0.1 rad, a variance of 0.01, which counts. At 1.5 m/s it gives 0.34 rad, 0.116, which
    // clears the count. The clamp keeps asinf defined when the error exceeds the speed.
    const float courseSigma =
        asinf(constrain_float(max_of(gpsSpdAccuracy_, fe()._gpsHorizVelNoise.get()) / speed, -1.0f, 1.0f));
    if (sq(courseSigma) < GPS_COURSE_VAR_MAX) {
        mag.gpsVelAlignCount++;
    } else {
        mag.gpsVelAlignCount = 0;
    }
    if (mag.gpsVelAlignCount < GPS_COURSE_COUNT) {
        return;
    }
    mag.gpsVelAlignCount = 0;
    rotationOrder order;
    bestRotationOrder(order);
    resetQuatStateYawOnly(course, sq(courseSigma), order);
    mag.lastNonCompassYawReset_ms = imuSampleTime_ms_;
    // Velocity and position were carried along with the old heading, so they are reset only after
    // the yaw has been corrected.
    ResetVelocity(resetDataSource::GPS);
    ResetPosition(resetDataSource::GPS);
    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "EKF3 IMU%u yaw aligned to GPS velocity", unsigned(imu_index));
    if (use_compass()) {
        // The field states were learned with the wrong heading.
        magStateResetRequest = true;
        allMagSensorsFailed = false;
    }
}

bool NavEKF3_core::gsfResetAllowed(bool emergency) const
{
    // Each bit of the mask stands for a lane: a mask of 5 lets lanes 0 and 2 use the estimator.
    // The count limit applies to emergencies only, although other estimator resets raise the same
    // count.
    return (fe()._gsfUseMask.get() & (1 << core_index)) != 0 &&
           (!emergency || mag.EKFGSF_yaw_reset_count < fe()._gsfResetMaxCount.get());
}

bool NavEKF3_core::EKFGSF_resetMainFilterYaw(bool emergency)
{
    float yaw, yawVariance;
    // All conditions are checked before anything is changed, so a false result leaves the filter
    // as it was and the caller can fall back to the GPS course.
    if (yawEstimator == nullptr || !gsfResetAllowed(emergency) || !EKFGSF_getYaw(yaw, yawVariance)) {
        return false;
    }
    rotationOrder order;
    bestRotationOrder(order);
    resetQuatStateYawOnly(yaw, yawVariance, order);
    mag.EKFGSF_yaw_reset_request_ms = 0;
    mag.EKFGSF_yaw_reset_ms = imuSampleTime_ms_;
    mag.lastNonCompassYawReset_ms = imuSampleTime_ms_;
    mag.EKFGSF_yaw_reset_count++;
    if (fe().sources().getYawSource() != SourceYaw::GSF && use_compass() && dal.compass().get_num_enabled() > 0) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_WARNING, "EKF3 IMU%u emergency yaw reset", unsigned(imu_index));
    } else {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "EKF3 IMU%u yaw aligned using GPS", unsigned(imu_index));
    }
    if (emergency) {
        // The compass led the heading astray: it is not used again.
        allMagSensorsFailed = true;
    }
    recordYawReset();
    ResetVelocity(resetDataSource::DEFAULT);
    ResetPosition(resetDataSource::DEFAULT);
    // The ratios describe the states before the reset. A velocity ratio left above 1 could make
    // realignYawGPS realign the lane again at once.
    control.velTestRatio = 0.0f;
    control.posTestRatio = 0.0f;
    return true;
}
