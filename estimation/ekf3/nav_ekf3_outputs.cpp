// What a lane reports: its present-time estimates from the output observer, its health
// and status words, its error score and its log records.
#include <math.h>
#include <string.h>

#include "core/logger/logger.h"
#include "core/math/math_util.h"
#include "estimation/dal/dal.h"
#include "estimation/ekf3/ekf3_log_structure.h"
#include "estimation/ekf3/ekfgsf_log_structure.h"
#include "estimation/ekf3/ekf3_util.h"
#include "estimation/ekf3/ekfgsf_yaw.h"
#include "estimation/ekf3/nav_ekf3.h"
#include "estimation/ekf3/nav_ekf3_core.h"

using ekf3_util::max_of;
using ekf3_util::sq;

namespace {

// A filter is unhealthy this long after it started, ms.
constexpr uint32_t HEALTHY_AFTER_MS = 1000;
// A position measurement that passed within this long means GPS is in use, ms.
constexpr uint32_t GPS_IN_USE_MS = 4000;
// Body-frame velocity fusion counts as recent this long, ms.
constexpr uint32_t BODY_VEL_RECENT_MS = 5000;
// The body-field variances below which the learned offsets are reported.
constexpr float MAG_OFFSET_VAR_MAX = 5.0e-6f;

// Sends one finished record to the logger. Without a logger the record is dropped silently, so the
// callers need no check of their own. The size has to be that of the whole packed record, header
// included.
void write_record(const void *record, size_t size)
{
    if (NV_Logger *logger = NV::logger()) {
        logger->WriteBlock(record, size);
    }
}

}  // namespace

// --- Attitude, velocity and position ------------------------------------------------------

void NavEKF3_core::getEulerAngles(Vector3f &eulers) const
{
    // The output quaternion describes the autopilot's attitude. Subtracting the trim afterwards,
    // as angles in radians, gives the attitude that is reported for the vehicle.
    outputDataNew.quat.to_euler(eulers);
    eulers -= dal.get_trim();
}

void NavEKF3_core::getRotationBodyToNED(Matrix3f &mat) const
{
    // The order of the product matters: a vector in vehicle body axes is first turned into
    // autopilot body axes by the right-hand matrix, then into NED by the quaternion's matrix.
    outputDataNew.quat.rotation_matrix(mat);
    mat = mat * dal.get_rotation_vehicle_body_to_autopilot_body();
}

void NavEKF3_core::getVelNED(Vector3f &vel) const
{
    // The observer's velocity needs velOffsetNED added wherever it is reported; getAirSpdVec and
    // getPosDownDerivative apply the same offset, so the three agree on the point they describe.
    vel = outputDataNew.velocity + velOffsetNED;
}

// Takes the vertical rate from its own filter state instead of the observer's velocity, so it can
// differ from the z component of getVelNED. Positive is down.
float NavEKF3_core::getPosDownDerivative() const
{
    return vertCompFiltState_vel + velOffsetNED.z;
}

// Writes posNE on every path; the return value alone says whether it is a navigated position.
// Callers that ignore the result, as Log_Write does, still get a defined value.
bool NavEKF3_core::getPosNE(Vector2f &posNE) const
{
    // Positions are reported from the public origin, which the lane's own origin leaves
    // behind as it follows the vehicle.
    Location publicOrigin;
    // Falling back to the lane's own origin makes the offset between the two origins zero, so the
    // position is then simply relative to EKF_origin.
    if (!control.validOrigin || !fe().getOriginLLH(publicOrigin)) {
        publicOrigin = EKF_origin;
    }
    if (control.PV_AidingMode != AID_NONE) {
        // The distance runs from the public origin to the lane's origin and is added to the local
        // position. With the lane's origin 100 m north of the public one and a local north of 5 m,
        // the result is 105 m north.
        const Vector2f originOffset = control.validOrigin ? publicOrigin.get_distance_NE(EKF_origin) : Vector2f();
        posNE.x = outputDataNew.position.x + posOffsetNED.x + originOffset.x;
        posNE.y = outputDataNew.position.y + posOffsetNED.y + originOffset.y;
        return true;
    }
    // Without aiding the position is the last known one, or the GPS's, not to be trusted.
    if (control.validOrigin) {
        // A 2D fix is enough because only the horizontal position is taken from it.
        if (dal.gps().status(selected_gps) >= NV_DAL_GPS::GPS_OK_FIX_2D) {
            posNE = publicOrigin.get_distance_NE(dal.gps().location(selected_gps));
        } else {
            posNE.x = outputDataNew.position.x;
            posNE.y = outputDataNew.position.y;
        }
    } else {
        posNE.zero();
    }
    return false;
}

// Down position relative to EKF_origin. posD is written even when the result is false; the result
// comes from filterStatus and is therefore as old as the last updateFilterStatus.
bool NavEKF3_core::getPosD_local(float &posD) const
{
    posD = outputDataNew.position.z + posOffsetNED.z;
    return filterStatus.flags.vert_pos_ok;
}

bool NavEKF3_core::getPosD(float &posD) const
{
    const bool ok = getPosD_local(posD);
    if (control.validOrigin) {
        Location reported;
        getOriginLLH(reported);
        // Moves the zero from the lane's origin altitude to the reported one; altitudes are in cm,
        // posD in m. With EKF_origin at 10000 cm, a reported origin at 10250 cm and posD at -20,
        // the sum is -17.5: 20 m above 100 m and 17.5 m above 102.5 m are the same 120 m.
        posD += float(reported.alt - EKF_origin.alt) * 0.01f;
    }
    return ok;
}

// Leaves loc untouched when there is no valid origin, so the result must be checked before loc is
// read.
bool NavEKF3_core::getOriginLLH(Location &loc) const
{
    if (!control.validOrigin) {
        return false;
    }
    loc = EKF_origin;
    // With the option bit clear, the altitude comes from the reference height ekfGpsRefHgt and
    // only latitude and longitude from EKF_origin. Metres become whole centimetres: 584.25 gives
    // 58425.
    if ((fe()._originHgtMode.get() & NavEKF3::OGN_HGT_USE_ORIGIN_ALT) == 0) {
        loc.alt = int32_t(ekfGpsRefHgt * 100.0);
    }
    return true;
}

// Tries the sources from best to worst: the filter's own position, its height with GPS latitude
// and longitude, raw GPS, and last the filter's position marked as unusable. False does not mean
// loc is unset, except when there is neither an origin nor a 3D fix.
bool NavEKF3_core::getLLH(Location &loc) const
{
    const NV_DAL_GPS &gps = dal.gps();
    const bool gps3d = gps.status(selected_gps) >= NV_DAL_GPS::GPS_OK_FIX_3D;
    Location origin;
    if (!getOriginLLH(origin)) {
        if (gps3d) {
            loc = gps.location(selected_gps);
            return true;
        }
        return false;
    }
    float posD;
    // getPosD_local stands first in the condition so that it always runs. Height has to be good
    // and some aiding active before the filter's altitude is used.
    if (getPosD_local(posD) && control.PV_AidingMode != AID_NONE) {
        loc = origin;
        // Down is positive, so the altitude is the origin's minus posD: posD of -20.5 m raises it
        // by 2050 cm.
        loc.alt = origin.alt - int32_t(posD * 100.0f);
        if (filterStatus.flags.horiz_pos_abs_ok || filterStatus.flags.horiz_pos_rel_ok) {
            // Location::offset moves the point it is called on, so latitude and longitude must be
            // set to the lane's origin first. The reported origin from getOriginLLH supplies only
            // the altitude.
            loc.lat = EKF_origin.lat;
            loc.lng = EKF_origin.lng;
            loc.offset(outputDataNew.position.x + posOffsetNED.x, outputDataNew.position.y + posOffsetNED.y);
            return true;
        }
        // Height is good but neither horizontal flag is set: the GPS latitude and longitude are
        // joined to the filter's altitude already stored in loc.
        if (gps3d) {
            const Location &g = gps.location(selected_gps);
            loc.lat = g.lat;
            loc.lng = g.lng;
            return true;
        }
        loc.lat = EKF_origin.lat;
        loc.lng = EKF_origin.lng;
        loc.offset(outputDataNew.position.x + posOffsetNED.x, outputDataNew.position.y + posOffsetNED.y);
        return false;
    }
    // Reached when the height is not good or there is no aiding. GPS then supplies the altitude as
    // well, which is why a 3D fix is required.
    if (gps3d) {
        loc = gps.location(selected_gps);
        return true;
    }
    loc = EKF_origin;
    loc.offset(outputDataNew.position.x + posOffsetNED.x, outputDataNew.position.y + posOffsetNED.y);
    loc.alt = origin.alt - int32_t(outputDataNew.position.z * 100.0f);
    return false;
}

bool NavEKF3_core::getHAGL(float &hagl) const
{
    // Both terms are down positions, so their difference is the height: ground at 2 m and vehicle
    // at -10 m give 12 m. It is written even when the result is false.
    hagl = terrainState - outputDataNew.position.z - posOffsetNED.z;
    return !control.hgtTimeout && control.terrainValid && healthy();
}

// States 10 to 12 hold the bias as an angle gathered over one filter step. Dividing by the mean
// step time gives a rate: 0.00001 rad over 0.01 s is 0.001 rad/s.
void NavEKF3_core::getGyroBias(Vector3f &gyroBias) const
{
    // Before a mean step time exists the division would give infinity or NaN, so the bias is
    // reported as zero.
    if (dtEkfAvg_ < 1.0e-6f) {
        gyroBias.zero();
        return;
    }
    gyroBias = stateVec(10) / dtEkfAvg_;
}

// States 13 to 15 hold the bias as a velocity change over one filter step; dividing by the mean
// step time turns it into an acceleration. Until the states are initialised the report is zero.
void NavEKF3_core::getAccelBias(Vector3f &accelBias) const
{
    if (!statesInitialised_) {
        accelBias.zero();
        return;
    }
    accelBias = stateVec(13) / dtEkfAvg_;
}

// The filter estimates only north and east wind, so the down part is always zero. The vector is
// filled even while the wind states are inhibited; the result tells whether they are in use.
bool NavEKF3_core::getWind(Vector3f &wind) const
{
    wind.x = statesArray[22];
    wind.y = statesArray[23];
    wind.z = 0.0f;
    return !inhibit.wind;
}

bool NavEKF3_core::getAirSpdVec(Vector3f &vel) const
{
    if (control.PV_AidingMode == AID_NONE) {
        return false;
    }
    vel = outputDataNew.velocity + velOffsetNED;
    // With the wind states inhibited nothing is subtracted, and the vector is the ground velocity,
    // as if the air were still.
    if (!inhibit.wind) {
        vel.x -= statesArray[22];
        vel.y -= statesArray[23];
    }
    Matrix3f Tnb;
    // The output quaternion turns body into NED, so its inverse is needed to bring the air
    // velocity into body axes. The wind must be subtracted before this, while both are still in
    // NED.
    outputDataNew.quat.inverse().rotation_matrix(Tnb);
    vel = Tnb * vel;
    return true;
}

// Answers only for the compass the lane is fusing, and only once the field is learned and the
// variances of all three body field states have fallen below the limit. One uncertain axis holds
// back the whole vector.
bool NavEKF3_core::getMagOffsets(uint8_t mag_idx, Vector3f &magOffsets) const
{
    if (mag_idx != magSelectIndex || !control.magFieldLearned || inhibit.mag ||
        !dal.compass().healthy(magSelectIndex) || P[19][19] >= MAG_OFFSET_VAR_MAX ||
        P[20][20] >= MAG_OFFSET_VAR_MAX || P[21][21] >= MAG_OFFSET_VAR_MAX) {
        return false;
    }
    // The body field states are what remains after the compass's present offsets, so they are
    // taken off those offsets. The factor 1000 brings them to the offsets' unit: a state of 0.02
    // lowers the offset by 20.
    magOffsets = dal.compass().get_offsets(magSelectIndex) - stateVec(19) * 1000.0f;
    return true;
}

bool NavEKF3_core::getInnovations(Vector3f &velInnov, Vector3f &posInnov, Vector3f &magInnov, float &tasInnov,
                                  float &yawInnov) const
{
    velInnov = control.innovVelPos[0];
    posInnov = control.innovVelPos[1];
    magInnov = mag.innovMag;
    tasInnov = 0.0f;
    yawInnov = mag.innovYaw;
    return true;
}

// The test ratios are squared quantities. Their square root gives a linear figure with 1 still as
// the limit: a ratio of 0.25 is reported as 0.5. These are therefore not variances in the
// statistical sense.
bool NavEKF3_core::getVariances(float &velVar, float &posVar, float &hgtVar, Vector3f &magVar, float &tasVar,
                                Vector2f &offset) const
{
    velVar = sqrtf(control.velTestRatio);
    posVar = sqrtf(control.posTestRatio);
    hgtVar = sqrtf(control.hgtTestRatio);
    // The yaw ratio is merged into each axis, so a failing yaw shows up in the compass figure even
    // when the three field components pass.
    magVar.x = sqrtf(max_of(control.magTestRatio.x, control.yawTestRatio));
    magVar.y = sqrtf(max_of(control.magTestRatio.y, control.yawTestRatio));
    magVar.z = sqrtf(max_of(control.magTestRatio.z, control.yawTestRatio));
    tasVar = sqrtf(control.tasTestRatio);
    offset = control.posResetNE;
    return true;
}

// Returns the time of the last reset and writes its size. The size stays in place until the next
// reset, so a changed time is what marks a new one; the two position versions below work alike.
uint32_t NavEKF3_core::getLastYawResetAngle(float &yawAng) const
{
    yawAng = control.yawResetAngle;
    return control.lastYawReset_ms;
}

uint32_t NavEKF3_core::getLastPosNorthEastReset(Vector2f &pos) const
{
    pos = control.posResetNE;
    return control.lastPosReset_ms;
}

uint32_t NavEKF3_core::getLastPosDownReset(float &posD) const
{
    posD = control.posResetD;
    return control.lastPosResetD_ms;
}

void NavEKF3_core::getEkfControlLimits(float &ekfGndSpdLimit, float &ekfNavVelGainScaler) const
{
    const uint32_t now = imuSampleTime_ms_;
    // Counts as relying on flow when no body velocity was fused for over 1 s, flow was seen within
    // the last 10 s, and aiding is relative. The unsigned differences stay right when the
    // millisecond clock wraps.
    const bool relyingOnFlow = now - prevBodyVelFuseTime_ms > 1000 && now - flowValidMeaTime_ms <= 10000 &&
                               control.PV_AidingMode == AID_RELATIVE;
    if (!relyingOnFlow) {
        ekfGndSpdLimit = 400.0f;
        ekfNavVelGainScaler = 1.0f;
        return;
    }
    // The flow sensor's rate limit bounds the speed it can see at this height.
    const float hagl = terrainState - statesArray[9];
    // Speed over height is the rate the sensor sees. 1 rad/s of its limit is held back: a limit of
    // 2.5 at 6 m height allows 1.5 * 6 = 9 m/s. A limit of 1 or less allows no speed at all, and
    // near the ground rngOnGnd stands in for the height.
    ekfGndSpdLimit = max_of(fe()._maxFlowRate.get() - 1.0f, 0.0f) * max_of(hagl, rngOnGnd);
    // Above 4 m the gain falls with height, since the same error in flow rate means a larger
    // velocity error there. At 8 m the scaler is 0.5; at the 4 m edge both branches give 1.
    ekfNavVelGainScaler = hagl > 4.0f ? 4.0f / hagl : 1.0f;
}

bool NavEKF3_core::getHeightControlLimit(float &height) const
{
    // Navigating on flow, the height is kept where the rangefinder still sees the ground.
    if (!fe().sources().useVelXYSource(NV_NavEKF_Source::SourceXY::OPTFLOW) ||
        control.PV_AidingMode != AID_RELATIVE || !rangeFinderDataIsFresh()) {
        return false;
    }
    const float maxRange_cm = float(dal.rangefinder()->max_distance_cm_orient(NV_DAL_RangeFinder::DOWNWARD));
    // Takes 70 % of the sensor's range, converted from cm to m, less 1 m, and never below 1 m. A
    // range of 1000 cm gives 7 - 1 = 6 m.
    height = max_of(0.007f * maxRange_cm - 1.0f, 1.0f);
    // terrainState is the ground's down position. With the ground 2 m below the origin, a limit of
    // 6 m above the ground becomes 4 m above the origin.
    if (activeHgtSource_ != uint8_t(NV_NavEKF_Source::SourceZ::RANGEFINDER)) {
        // Above the origin rather than above the ground.
        height -= terrainState;
    }
    return true;
}

// Hands out the last sample that FuseOptFlow carried through both axes, including one it evaluated
// without fusing. When that method stops early on a bad innovation variance, the previous sample
// stays, so the time stamp tells whether it is new.
bool NavEKF3_core::getOptFlowSample(uint32_t &timeStamp_ms, Vector2f &flowRate, Vector2f &bodyRate,
                                    Vector2f &losPred) const
{
    const FlowTerrainState &f = flowTerrain;
    if (!f.haveSample) {
        return false;
    }
    timeStamp_ms = f.sample_ms;
    flowRate = f.sampleFlowRate;
    bodyRate = f.sampleBodyRate;
    losPred = f.sampleLosPred;
    return true;
}

// A null pointer means that the GPS checks for alignment have passed; the text is only meaningful
// while they have not.
const char *NavEKF3_core::prearm_failure_reason() const
{
    return control.gpsGoodToAlign ? nullptr : prearm_fail_string;
}

void NavEKF3_core::getStatusReport(nav_ekf_status_report &report) const
{
    // MAVLink EKF_STATUS_FLAGS.
    enum : uint16_t {
        // These bits are part of the MAVLink protocol and are read by ground stations, so their
        // values must not be renumbered.
        EKF_ATTITUDE = 1,
        EKF_VELOCITY_HORIZ = 2,
        EKF_VELOCITY_VERT = 4,
        EKF_POS_HORIZ_REL = 8,
        EKF_POS_HORIZ_ABS = 16,
        EKF_POS_VERT_ABS = 32,
        EKF_POS_VERT_AGL = 64,
        EKF_CONST_POS_MODE = 128,
        EKF_PRED_POS_HORIZ_REL = 256,
        EKF_PRED_POS_HORIZ_ABS = 512,
        EKF_UNINITIALIZED = 1024,
        EKF_GPS_GLITCHING = 32768,
    };
    const auto &f = filterStatus.flags;
    uint16_t flags = 0;
    flags |= f.attitude_ok ? EKF_ATTITUDE : 0;
    flags |= f.horiz_vel_ok ? EKF_VELOCITY_HORIZ : 0;
    flags |= f.vert_vel_ok ? EKF_VELOCITY_VERT : 0;
    flags |= f.horiz_pos_rel_ok ? EKF_POS_HORIZ_REL : 0;
    flags |= f.horiz_pos_abs_ok ? EKF_POS_HORIZ_ABS : 0;
    flags |= f.vert_pos_ok ? EKF_POS_VERT_ABS : 0;
    flags |= f.terrain_alt_ok ? EKF_POS_VERT_AGL : 0;
    flags |= f.const_pos_mode ? EKF_CONST_POS_MODE : 0;
    flags |= f.pred_horiz_pos_rel_ok ? EKF_PRED_POS_HORIZ_REL : 0;
    flags |= f.pred_horiz_pos_abs_ok ? EKF_PRED_POS_HORIZ_ABS : 0;
    // The one inverted bit: it is set while the filter is not initialised.
    flags |= !f.filter_initialised ? EKF_UNINITIALIZED : 0;
    flags |= f.gps_glitching ? EKF_GPS_GLITCHING : 0;
    report.flags = flags;

    float velVar, posVar, hgtVar, tasVar;
    Vector3f magVar;
    Vector2f offset;
    getVariances(velVar, posVar, hgtVar, magVar, tasVar, offset);
    report.velocity_variance = velVar;
    report.pos_horiz_variance = posVar;
    report.pos_vert_variance = hgtVar;
    // One number stands for three axes, so the worst one is sent.
    report.compass_variance = max_of(max_of(magVar.x, magVar.y), magVar.z);
    const bool rngHeight = fe()._useRngSwHgt.get() > 0 && activeHgtSource_ == uint8_t(NV_NavEKF_Source::SourceZ::RANGEFINDER);
    const bool rngAiding = control.PV_AidingMode == AID_RELATIVE && rangeFinderDataIsFresh();
    // The range ratio is only sent while the rangefinder matters, either as the height source or
    // during relative aiding with fresh data. Otherwise the last ratio could be stale, and zero is
    // sent.
    report.terrain_alt_variance = rngHeight || rngAiding ? sqrtf(flowTerrain.auxRngTestRatio) : 0.0f;
    report.airspeed_variance = tasVar;
}

// --- Health and status --------------------------------------------------------------------

uint16_t NavEKF3_core::getFilterFaults() const
{
    uint16_t faults = 0;
    const float *q = statesArray;
    if (isnan(q[0]) || isnan(q[1]) || isnan(q[2]) || isnan(q[3])) {
        faults |= 1U << 0;
    }
    if (isnan(statesArray[4]) || isnan(statesArray[5]) || isnan(statesArray[6])) {
        faults |= 1U << 1;
    }
    // The mask 0x7C keeps bits 2 to 6 only, so that a stored fault cannot land on the bits
    // computed here.
    faults |= uint16_t(control.fusionFaults & 0x7CU);
    if (!statesInitialised_) {
        faults |= 1U << 7;
    }
    return faults;
}

bool NavEKF3_core::healthy() const
{
    if (getFilterFaults() != 0) {
        return false;
    }
    // All three ratios must fail together. Ratios of 1.5, 2.0 and 0.4 still count as healthy, so
    // losing one kind of measurement does not condemn the lane.
    if (control.velTestRatio > 1.0f && control.posTestRatio > 1.0f && control.hgtTestRatio > 1.0f) {
        return false;
    }
    if (imuSampleTime_ms_ - ekfStartTime_ms < HEALTHY_AFTER_MS) {
        return false;
    }
    // On the ground without aiding the vehicle is expected to stay where it is, so a horizontal
    // position innovation longer than 1, compared squared, or a filtered height innovation beyond
    // 1 shows that the estimate is drifting.
    if (control.onGround && control.PV_AidingMode == AID_NONE &&
        (sq(control.innovVelPos[1].x) + sq(control.innovVelPos[1].y) > 1.0f ||
         fabsf(control.hgtInnovFiltState) > 1.0f)) {
        return false;
    }
    return true;
}

// A higher score means a worse lane. It is the larger of the height ratio and the mean of velocity
// and position: 0.4 for height, 0.6 and 1.0 for the others give 0.8. The optional sensors can only
// raise it.
float NavEKF3_core::errorScore() const
{
    if (!control.tiltAlignComplete || !control.yawAlignComplete) {
        return 0.0f;
    }
    float score = max_of(control.hgtTestRatio, max_of(0.0f, 0.5f * (control.velTestRatio + control.posTestRatio)));
    const int32_t affinity = fe()._affinity.get();
    // Airspeed counts only with more than one sensor and the affinity option set, since only then
    // can lanes differ in the sensor they use. Weighted by 0.3, a ratio of 2 adds 0.6 to the
    // comparison and leaves a score of 0.8 unchanged.
    if (control.assume_zero_sideslip && dal.airspeed() != nullptr && dal.airspeed()->get_num_sensors() > 1 &&
        (affinity & NavEKF3::AFFINITY_AIRSPEED) != 0) {
        score = max_of(score, 0.3f * control.tasTestRatio);
    }
    if ((affinity & NavEKF3::AFFINITY_MAG) != 0) {
        // The weight of 0.3 on the sum of three axes comes close to their mean: three ratios of 1
        // give 0.9.
        score = max_of(score, 0.3f * (control.magTestRatio.x + control.magTestRatio.y + control.magTestRatio.z));
    }
    return score;
}

// Turns timeouts, aiding mode and alignment into the status flags that getPosD_local, getLLH and
// getStatusReport read. Those methods see the state of the last call, so it must run after the
// step's fusion has updated the control fields.
void NavEKF3_core::updateFilterStatus()
{
    const ControlState &c = control;
    const bool doingBodyVelNav = c.PV_AidingMode != AID_NONE && imuSampleTime_ms_ - ekfStartTime_ms < BODY_VEL_RECENT_MS;
    const bool doingFlowNav = c.PV_AidingMode != AID_NONE && c.flowDataValid;
    // Wind-relative navigation needs either airspeed together with the zero sideslip assumption,
    // or drag fusion that has not timed out.
    const bool doingWindRelNav = (!c.tasTimeout && c.assume_zero_sideslip) || !c.dragTimeout;
    const bool doingNormalGpsNav = !c.posTimeout && c.PV_AidingMode == AID_ABSOLUTE;
    const bool someVertRefData = (!c.velTimeout && (useGpsVertVel)) || !c.hgtTimeout;
    const bool someHorizRefData =
        !(c.velTimeout && c.posTimeout && c.tasTimeout) || doingFlowNav || doingBodyVelNav;
    // Missing yaw alignment is accepted only when no compass is used and aiding is not absolute;
    // absolute positions need a known heading.
    const bool filterHealthy = healthy() && c.tiltAlignComplete &&
                               (c.yawAlignComplete || (!use_compass() && c.PV_AidingMode != AID_ABSOLUTE));
    // With GPS as the height source and no origin yet, there is no reference for the height, so
    // vert_pos_ok is held back.
    const bool hgtNotAccurate = fe().sources().getPosZSource() == NV_NavEKF_Source::SourceZ::GPS && !c.validOrigin;

    nav_filter_status s{};
    s.flags.attitude_ok = filterHealthy && !getFilterFaults();
    s.flags.horiz_vel_ok = someHorizRefData && filterHealthy;
    s.flags.vert_vel_ok = someVertRefData && filterHealthy;
    // Flow gives an angular rate, and only the distance to the ground turns it into a speed. Flow
    // therefore supports a relative position only while the terrain estimate is valid.
    s.flags.horiz_pos_rel_ok =
        ((doingFlowNav && c.terrainValid) || doingWindRelNav || doingNormalGpsNav || doingBodyVelNav) && filterHealthy;
    s.flags.horiz_pos_abs_ok = doingNormalGpsNav && filterHealthy;
    s.flags.vert_pos_ok = !c.hgtTimeout && filterHealthy && !hgtNotAccurate;
    s.flags.terrain_alt_ok = c.terrainValid && filterHealthy;
    s.flags.const_pos_mode = c.PV_AidingMode == AID_NONE && filterHealthy;
    s.flags.pred_horiz_pos_rel_ok = s.flags.horiz_pos_rel_ok;
    s.flags.pred_horiz_pos_abs_ok = s.flags.horiz_pos_abs_ok;
    s.flags.takeoff_detected = c.takeOffDetected;
    s.flags.takeoff_expected = dal.get_takeoff_expected();
    s.flags.touchdown_expected = dal.get_touchdown_expected();
    s.flags.using_gps = c.PV_AidingMode == AID_ABSOLUTE && imuSampleTime_ms_ - c.lastPosPassTime_ms < GPS_IN_USE_MS;
    s.flags.gps_glitching = !c.gpsAccuracyGood && c.PV_AidingMode == AID_ABSOLUTE &&
                            fe().sources().getPosXYSource() == NV_NavEKF_Source::SourceXY::GPS;
    s.flags.gps_quality_good = c.gpsGoodToAlign;
    s.flags.filter_initialised = healthy();
    // Needs a failure within the last second and no pass for over 3 s, so single outliers do not
    // raise the flag. The test against zero keeps "never failed" from being read as a time.
    s.flags.rejecting_airspeed = imuSampleTime_ms_ - c.lastTasFailTime_ms < 1000 && c.lastTasFailTime_ms != 0 &&
                                 imuSampleTime_ms_ - c.lastTasPassTime_ms > 3000;
    // Set when wind-relative data is the only thing left carrying the position; any one of the
    // other sources clears it.
    s.flags.dead_reckoning = c.PV_AidingMode != AID_NONE && doingWindRelNav &&
                             !((doingFlowNav && c.terrainValid) || doingNormalGpsNav || doingBodyVelNav);
    // The word is built in a local and stored in one go, so that calls made while building it
    // never meet a half-filled status.
    filterStatus = s;
}

// --- Log records --------------------------------------------------------------------------

void NavEKF3_core::Log_Write(uint64_t time_us)
{
    const uint8_t level = uint8_t(fe()._log_level.get());
    if (level == 3) {
        return;
    }
    const uint8_t c = dal.logging_core(core_index);
    const bool is_primary = fe().getPrimaryCoreIndex() == int8_t(core_index);

    // XKF4: variances, faults and status.
    {
        float velVar, posVar, hgtVar, tasVar;
        Vector3f magVar;
        Vector2f offset;
        getVariances(velVar, posVar, hgtVar, magVar, tasVar, offset);
        const float tempVar = max_of(max_of(magVar.x, magVar.y), magVar.z);
        nav_filter_status status;
        getFilterStatus(status);
        // One bit for each timeout: position and height timed out together give 1 + 4 = 5.
        const uint8_t timeouts = uint8_t((control.posTimeout ? 1 : 0) | (control.velTimeout ? 2 : 0) |
                                         (control.hgtTimeout ? 4 : 0) | (control.magTimeout ? 8 : 0) |
                                         (control.tasTimeout ? 16 : 0) | (control.dragTimeout ? 32 : 0));
        // The initialisers are matched to the fields by position, so their order must follow the
        // struct. Ratios are stored in hundredths: 0.5 becomes 50.
        const log_XKF4 rec{LOG_PACKET_HEADER_INIT(LOG_XKF4_MSG),
                           time_us,
                           c,
                           float_to_int16(100.0f * velVar),
                           float_to_int16(100.0f * posVar),
                           float_to_int16(100.0f * hgtVar),
                           float_to_int16(100.0f * tempVar),
                           float_to_int16(100.0f * tasVar),
                           tiltErrorVariance_ > 0.0f ? sqrtf(tiltErrorVariance_) : 0.0f,
                           offset.x,
                           offset.y,
                           getFilterFaults(),
                           timeouts,
                           status.value,
                           control.gpsCheckStatus,
                           fe().getPrimaryCoreIndex()};
        write_record(&rec, sizeof(rec));
    }
    if (level == 2 && yawEstimator != nullptr) {
        yawEstimator->Log_Write(time_us, LOG_XKY0_MSG, LOG_XKY1_MSG, c);
    }
    // Only level 0 goes on to the full set of records below; level 2 has already written its yaw
    // estimator records.
    if (level != 0) {
        return;
    }
    if (yawEstimator != nullptr) {
        yawEstimator->Log_Write(time_us, LOG_XKY0_MSG, LOG_XKY1_MSG, c);
    }

    // XKF1: attitude, velocity, position and gyro bias.
    {
        Vector3f euler, velNED, gyroBias;
        getEulerAngles(euler);
        getVelNED(velNED);
        Vector2f posNE;
        getPosNE(posNE);
        float posD;
        getPosD(posD);
        getGyroBias(gyroBias);
        Location origin;
        const int32_t originHgt = getOriginLLH(origin) ? origin.alt : 0;
        // Angles are stored in hundredths of a degree. Yaw is wrapped to 0 to 360 degrees and
        // stored unsigned, because 36000 would not fit a signed 16-bit field: -90 degrees becomes
        // 27000.
        const log_XKF1 rec{LOG_PACKET_HEADER_INIT(LOG_XKF1_MSG),
                           time_us,
                           c,
                           float_to_int16(100.0f * degrees(euler.x)),
                           float_to_int16(100.0f * degrees(euler.y)),
                           uint16_t(wrap_360_cd(100.0f * degrees(euler.z))),
                           velNED.x,
                           velNED.y,
                           velNED.z,
                           getPosDownDerivative(),
                           posNE.x,
                           posNE.y,
                           posD,
                           float_to_int16(100.0f * degrees(gyroBias.x)),
                           float_to_int16(100.0f * degrees(gyroBias.y)),
                           float_to_int16(100.0f * degrees(gyroBias.z)),
                           originHgt};
        write_record(&rec, sizeof(rec));
    }
    // XKF2: accelerometer bias, wind and fields.
    {
        Vector3f accelBias, wind, magNED, magXYZ;
        getAccelBias(accelBias);
        getWind(wind);
        getMagNED(magNED);
        getMagXYZ(magXYZ);
        const log_XKF2 rec{LOG_PACKET_HEADER_INIT(LOG_XKF2_MSG),
                           time_us,
                           c,
                           float_to_int16(100.0f * accelBias.x),
                           float_to_int16(100.0f * accelBias.y),
                           float_to_int16(100.0f * accelBias.z),
                           float_to_int16(100.0f * wind.x),
                           float_to_int16(100.0f * wind.y),
                           float_to_int16(magNED.x),
                           float_to_int16(magNED.y),
                           float_to_int16(magNED.z),
                           float_to_int16(magXYZ.x),
                           float_to_int16(magXYZ.y),
                           float_to_int16(magXYZ.z),
                           0.0f,
                           0.0f,
                           0.0f};
        write_record(&rec, sizeof(rec));
    }
    // XKF3: innovations.
    {
        Vector3f velInnov, posInnov, magInnov;
        float tasInnov, yawInnov;
        getInnovations(velInnov, posInnov, magInnov, tasInnov, yawInnov);
        const log_XKF3 rec{LOG_PACKET_HEADER_INIT(LOG_XKF3_MSG),
                           time_us,
                           c,
                           float_to_int16(100.0f * velInnov.x),
                           float_to_int16(100.0f * velInnov.y),
                           float_to_int16(100.0f * velInnov.z),
                           float_to_int16(100.0f * posInnov.x),
                           float_to_int16(100.0f * posInnov.y),
                           float_to_int16(100.0f * posInnov.z),
                           float_to_int16(1000.0f * magInnov.x),
                           float_to_int16(1000.0f * magInnov.y),
                           float_to_int16(1000.0f * magInnov.z),
                           float_to_int16(100.0f * degrees(yawInnov)),
                           float_to_int16(100.0f * tasInnov),
                           fe().coreRelativeError(core_index),
                           errorScore()};
        write_record(&rec, sizeof(rec));
    }
    // XKF5: flow and terrain (primary lane only).
    if (is_primary) {
        // The limits keep the unsigned fields from wrapping: a test ratio of 2.55 or more is
        // stored as 255, and a range beyond 655.35 m as 65535. Popt is a variance, so its root is
        // logged, with negative values cut to zero to keep the root defined.
        const log_XKF5 rec{LOG_PACKET_HEADER_INIT(LOG_XKF5_MSG),
                           time_us,
                           c,
                           uint8_t(constrain_float(100.0f * max_of(flowTerrain.flowTestRatio[0],
                                                                    flowTerrain.flowTestRatio[1]),
                                                   0.0f, 255.0f)),
                           float_to_int16(1000.0f * flowTerrain.flowInnov[0]),
                           float_to_int16(1000.0f * flowTerrain.flowInnov[1]),
                           float_to_int16(1000.0f * Vector2f(flowTerrain.auxFlowObsInnov[0],
                                                             flowTerrain.auxFlowObsInnov[1]).length()),
                           float_to_int16(100.0f * (terrainState - statesArray[9])),
                           float_to_int16(100.0f * terrainState),
                           float_to_int16(100.0f * flowTerrain.innovRng),
                           uint16_t(constrain_float(100.0f * rangeDataDelayed.rng, 0.0f, 65535.0f)),
                           uint16_t(constrain_float(100.0f * sqrtf(max_of(Popt, 0.0f)), 0.0f, 65535.0f)),
                           outputTrackError[0],
                           outputTrackError[1],
                           outputTrackError[2]};
        write_record(&rec, sizeof(rec));
    }
    // XKFS: the sensors in use.
    {
        const log_XKFS rec{LOG_PACKET_HEADER_INIT(LOG_XKFS_MSG),
                           time_us,
                           c,
                           magSelectIndex,
                           selected_baro,
                           selected_gps,
                           getActiveAirspeed(),
                           fe().sources().getPosVelYawSourceSet()};
        write_record(&rec, sizeof(rec));
    }
    // XKQ: the output quaternion.
    {
        const Quaternion &q = outputDataNew.quat;
        const log_XKQ rec{LOG_PACKET_HEADER_INIT(LOG_XKQ_MSG), time_us, c, q.q1, q.q2, q.q3, q.q4};
        write_record(&rec, sizeof(rec));
    }
    // XKV1, XKV2: the covariance diagonal (primary lane, at most every 490 ms).
    if (is_primary && imuSampleTime_ms_ - lastVarianceLogTime_ms > 490) {
        lastVarianceLogTime_ms = imuSampleTime_ms_;
        log_XKV rec1{LOG_PACKET_HEADER_INIT(LOG_XKV1_MSG), time_us, c, {}};
        log_XKV rec2{LOG_PACKET_HEADER_INIT(LOG_XKV2_MSG), time_us, c, {}};
        // The 24 diagonal elements are split over two records of 12: states 0 to 11 go to XKV1, 12
        // to 23 to XKV2. Both carry the same time so that they can be joined again.
        for (uint8_t i = 0; i < 12; i++) {
            rec1.v[i] = P[i][i];
            rec2.v[i] = P[12 + i][12 + i];
        }
        write_record(&rec1, sizeof(rec1));
        write_record(&rec2, sizeof(rec2));
    }
    // XKT: timing statistics, cleared after writing.
    if (imuSampleTime_ms_ - lastTimingLogTime_ms > 5000) {
        lastTimingLogTime_ms = imuSampleTime_ms_;
        const log_XKT rec{LOG_PACKET_HEADER_INIT(LOG_XKT_MSG),
                          time_us,
                          c,
                          timing.count,
                          timing.dtIMUavg_min,
                          timing.dtIMUavg_max,
                          timing.dtEKFavg_min,
                          timing.dtEKFavg_max,
                          timing.delAngDT_min,
                          timing.delAngDT_max,
                          timing.delVelDT_min,
                          timing.delVelDT_max};
        write_record(&rec, sizeof(rec));
        // Clearing must follow the write, or the record would hold zeros. Zero is no usable start
        // for a minimum, so the flag marks the statistics as freshly reset.
        timing = {};
        timingStatsReset = true;
    }
}
