// The prediction half of a lane: strapdown, covariance prediction, the attitude covariance
// re-initialisation, the tilt error variance and the state and variance constraints.
#include <math.h>
#include <string.h>

#include "core/math/math_util.h"
#include "estimation/dal/dal.h"
#include "estimation/ekf3/ekf3_util.h"
#include "estimation/ekf3/nav_ekf3.h"
#include "estimation/ekf3/ekf3_mag_model.h"
#include "estimation/ekf3/nav_ekf3_core.h"

using ekf3_util::max_of;
using ekf3_util::sq;

namespace {

// Horizontal acceleration limit without aiding, m/s/s.
constexpr float NO_AID_ACCEL_LIMIT = 5.0f;
// Initial attitude uncertainty per earth axis, rad.
constexpr float INITIAL_ROT_SIGMA = 0.1f;
// Initial gyro bias uncertainty, deg/s.
constexpr float INITIAL_GYRO_BIAS_DEGS = 2.5f;
// Horizontal position variance above which it stops growing, m^2.
constexpr float POS_VAR_GROWTH_LIMIT = 1.0e4f;
// The tilt error variance limit: 30 degrees squared, rad^2.
constexpr float TILT_VAR_MAX = 0.2741557f;
// Declination uncertainty when the earth field variances are reset, rad.
constexpr float DECLINATION_RESET_SIGMA = 0.34906584f;

}  // namespace

// --- Initial covariance -------------------------------------------------------------------

void NavEKF3_core::CovarianceInit()
{
    memset(P, 0, sizeof(P));
    const Vector3f rotVarVec(sq(INITIAL_ROT_SIGMA), sq(INITIAL_ROT_SIGMA), sq(INITIAL_ROT_SIGMA));
    // With a rotation variance passed in, this call only fills the quaternion block and refreshes
    // the tilt error variance; it runs no time step, so the other states stay at zero until the
    // lines below set them.
    CovariancePrediction(&rotVarVec);
    P[4][4] = P[5][5] = sq(fe()._gpsHorizVelNoise.get());
    P[6][6] = sq(fe()._gpsVertVelNoise.get());
    P[7][7] = P[8][8] = sq(fe()._gpsHorizPosNoise.get());
    P[9][9] = sq(fe()._baroAltNoise.get());
    // The gyro bias states are angles per filter step, so the rate is multiplied by the step time
    // before squaring. With a 0.01 s step, 2.5 deg/s is 0.0436 rad/s, or 4.36e-4 rad, giving about
    // 1.9e-7 rad^2.
    const float gyroBiasVar = sq(radians(INITIAL_GYRO_BIAS_DEGS) * dtEkfAvg_);
    P[10][10] = P[11][11] = P[12][12] = gyroBiasVar;
    // One sigma is a fifth of the bias limit that ConstrainStates applies. ConstrainVariances uses
    // the same formula when it restarts these states, so keep the two in step.
    const float accelBiasVar = sq(0.2f * fe()._accBiasLim.get() * dtEkfAvg_);
    P[13][13] = P[14][14] = P[15][15] = accelBiasVar;
    for (uint8_t i = 16; i <= 21; i++) {
        P[i][i] = sq(fe()._magNoise.get());
    }
    P[22][22] = P[23][23] = 0.0f;
    Popt = 0.25f;
}

// --- Strapdown ----------------------------------------------------------------------------

void NavEKF3_core::UpdateStrapdownEquationsNED()
{
    const float dtA = imuDataDelayed_.delAngDT;
    const float dtV = imuDataDelayed_.delVelDT;

    // The attitude turns by the measured angle less the earth's rotation over the step.
    Quaternion q = stateQuat_();
    // prevTnb still holds the attitude at the start of the step here and turns the earth rate from
    // NED into body axes before it is subtracted.
    q.rotate(delAngCorrected - prevTnb * earthRateNED * dtA);
    q.normalize();
    setStateQuat(q);

    // The down-sampled delta velocity is in the body frame at the start of the step.
    Vector3f delVelNav = prevTnb.mul_transpose(delVelCorrected);
    // Down is positive, so an accelerometer at rest measures minus gravity on this axis, and
    // adding gravity over the step brings the velocity change back to zero.
    delVelNav.z += GRAVITY_MSS * dtV;

    // Refresh the NED-to-body matrix only now: the earth rate and delta velocity above both need
    // the attitude from the start of the step.
    q.inverse().rotation_matrix(prevTnb);

    // Taken before the limit below, so the filtered acceleration keeps showing the measured value
    // and the limit cannot release itself. dtV must not be zero.
    accNavMag3 = delVelNav / dtV;
    // Each step takes in 5% of the new sample, so the filter settles over roughly 20 steps and a
    // single spike hardly moves the limit test.
    accNavLpf = accNavLpf * 0.95f + accNavMag3 * 0.05f;
    accNavMag = accNavLpf.length();
    accNavMagHoriz = sqrtf(sq(accNavLpf.x) + sq(accNavLpf.y));

    // Without aiding, a sustained horizontal acceleration is implausible: limit it.
    if (control.PV_AidingMode == AID_NONE && accNavMagHoriz > NO_AID_ACCEL_LIMIT) {
        // One gain on both axes keeps the direction of the acceleration. A filtered magnitude of 8
        // m/s/s gives 5 / 8 = 0.625, applied to this step's unfiltered delta velocity.
        const float gain = NO_AID_ACCEL_LIMIT / accNavMagHoriz;
        delVelNav.x *= gain;
        delVelNav.y *= gain;
    }

    // Keep a copy of the old velocity, because the position below advances with the mean of old
    // and new. Going from 2 to 4 m/s in 0.01 s moves it 0.03 m.
    const Vector3f lastVelocity = stateVec(4);
    setStateVec(4, lastVelocity + delVelNav);
    setStateVec(7, stateVec(7) + (lastVelocity + stateVec(4)) * (dtV * 0.5f));

    // The sum uses the bias-corrected angle without the earth rate removed, and its matching time
    // grows alongside it.
    delAngBodyOF += delAngCorrected;
    delTimeOF += dtA;

    ConstrainStates();
}

// --- Covariance prediction ----------------------------------------------------------------

void NavEKF3_core::CovariancePrediction(const Vector3f *rotVarVecPtr)
{
    // A reset request replaces the prediction: nothing is propagated and no process noise is added
    // on this path.
    if (rotVarVecPtr != nullptr) {
        reinitialiseQuaternionCovariance(*rotVarVecPtr);
        return;
    }

    // Average the two sample intervals and bound the result, so an odd sample cannot distort the
    // noise terms. With a 0.01 s average step, a 0.05 s gap is treated as 0.02 s.
    dt = constrain_float(0.5f * (imuDataDelayed_.delAngDT + imuDataDelayed_.delVelDT), 0.5f * dtEkfAvg_,
                         2.0f * dtEkfAvg_);
    // A first-order filter with a time constant of about 10 s. State 6 is velocity down, so the
    // minus sign makes a climb positive.
    hgtRate = hgtRate * (1.0f - 0.1f * dt) - statesArray[6] * 0.1f * dt;

    // Process noise of the slowly varying states.
    float process[NUM_STATES] = {};
    if (!inhibit.dAngBias) {
        // The step time enters twice before squaring: once for the drift of the bias over the
        // step, and once because the state is an angle per step and not a rate.
        const float v = sq(constrain_float(fe()._gyroBiasProcessNoise.get(), 0.0f, 1.0f) * sq(dt));
        process[10] = process[11] = process[12] = v;
    }
    if (!inhibit.dVelBias) {
        const float v = sq(constrain_float(fe()._accelBiasProcessNoise.get(), 0.0f, 1.0f) * sq(dt));
        process[13] = process[14] = process[15] = v;
    }
    if (!inhibit.mag) {
        // The field states are not increments per step, so here the step time enters only once
        // before squaring.
        const float earth = sq(constrain_float(fe()._magEarthProcessNoise.get(), 0.0f, 1.0f) * dt);
        const float body = sq(constrain_float(fe()._magBodyProcessNoise.get(), 0.0f, 1.0f) * dt);
        process[16] = process[17] = process[18] = earth;
        process[19] = process[20] = process[21] = body;
    }
    if (!inhibit.wind) {
        // Wind changes with height, so climbing or descending raises the noise. At 5 m/s with a
        // scale of 0.2 the factor is 2, which makes the variance four times as large.
        const float scale = 1.0f + constrain_float(fe()._wndVarHgtRateScale.get(), 0.0f, 1.0f) * fabsf(hgtRate);
        float windVar = sq(dt * constrain_float(fe()._windVelProcessNoise.get(), 0.0f, 1.0f) * scale);
        if (!tasDataDelayed.allowFusion) {
            // Without airspeed to fuse in this step, let the wind uncertainty grow ten times
            // faster.
            windVar *= 10.0f;
        }
        process[22] = process[23] = windVar;
    }

    // The field variances start again when the field states are taken up or reset.
    if (!inhibit.mag && lastInhibitMagStates) {
        needEarthBodyVarReset = true;
        needMagBodyVarReset = true;
    }
    // The resets come before the propagation, so the fresh variances already take part in this
    // step.
    if (needMagBodyVarReset) {
        needMagBodyVarReset = false;
        zeroRows(P, 19, 21);
        zeroCols(P, 19, 21);
        P[19][19] = P[20][20] = P[21][21] = sq(fe()._magNoise.get());
    }
    if (needEarthBodyVarReset) {
        needEarthBodyVarReset = false;
        zeroRows(P, 16, 18);
        zeroCols(P, 16, 18);
        P[16][16] = P[17][17] = P[18][18] = sq(fe()._magNoise.get());
        // The reset removed the correlations between the earth field states. The body field block
        // has already been reset by now, so this fusion works on a covariance with no stale field
        // terms.
        FuseDeclination(DECLINATION_RESET_SIGMA);
    }
    lastInhibitMagStates = inhibit.mag;

    // Input noise of the delta angle and delta velocity.
    const float daVar = sq(constrain_float(fe()._gyrNoise.get(), 0.0f, 1.0f) * dt);
    // Bad IMU data takes the top of the allowed noise range, so the predicted velocity counts for
    // less against the measurements. With a 0.01 s step the variance is 0.05 squared, or 0.0025.
    const float accNoise = control.badIMUdata ? 5.0f : constrain_float(fe()._accNoise.get(), 0.0f, 5.0f);
    const float dvVar = sq(accNoise * dt);
    const float input[6] = {daVar, daVar, daVar, dvVar, dvVar, dvVar};

    // Must run before the propagation: a released axis gets its stored variance back in P, and a
    // newly held one is saved at its value before this step.
    updateDelVelBiasHold();

    // The model is evaluated at the stored IMU sample, without the stored-bias correction.
    const float q[4] = {statesArray[0], statesArray[1], statesArray[2], statesArray[3]};
    const float da[3] = {imuDataDelayed_.delAng.x - statesArray[10], imuDataDelayed_.delAng.y - statesArray[11],
                         imuDataDelayed_.delAng.z - statesArray[12]};
    const float dv[3] = {imuDataDelayed_.delVel.x - statesArray[13], imuDataDelayed_.delVel.y - statesArray[14],
                         imuDataDelayed_.delVel.z - statesArray[15]};
    ekf3_model::Jacobian jac;
    ekf3_model::jacobian(q, da, dv, dt, jac);
    // The result goes to nextP while P keeps the previous covariance, which the growth limit below
    // still has to read.
    ekf3_model::propagate(P, jac, input, process, stateIndexLim_, KHP, nextP);
    stepFlops_ += ekf3_model::propagate_flops(stateIndexLim_);

    // The horizontal position variance stops growing beyond the limit.
    if (P[7][7] + P[8][8] > POS_VAR_GROWTH_LIMIT) {
        // Put back the whole row and column of both position states, not just their variances, so
        // the variances and correlations stay consistent. A sigma of 71 m on each axis, 2 x 5041 =
        // 10082 m^2, is already over the limit.
        for (uint8_t i = 0; i <= stateIndexLim_; i++) {
            for (uint8_t s = 7; s <= 8; s++) {
                // The upper-triangle element of row and column s.
                if (i < s) {
                    nextP[i][s] = P[i][s];
                } else {
                    nextP[s][i] = P[s][i];
                }
            }
        }
    }

    // The upper triangle holds the result; both triangles take it.
    for (uint8_t i = 0; i <= stateIndexLim_; i++) {
        P[i][i] = nextP[i][i];
        for (uint8_t j = uint8_t(i + 1); j <= stateIndexLim_; j++) {
            P[i][j] = nextP[i][j];
            P[j][i] = nextP[i][j];
        }
    }

    // A held delta-velocity bias axis keeps its variance and no correlations.
    if (!inhibit.dVelBias) {
        for (uint8_t axis = 0; axis < 3; axis++) {
            if (dvelBiasHold[axis].held) {
                const uint8_t s = uint8_t(13 + axis);
                // This has to follow the copy from nextP, which would otherwise bring the
                // propagated variance and correlations back.
                zeroCols(P, s, s);
                zeroRows(P, s, s);
                P[s][s] = dvelBiasHold[axis].variance;
            }
        }
    }

    ConstrainVariances();
    // A clip in ConstrainVariances adds 83 and each prediction takes one off, so occasional clips
    // fade out and only frequent ones add up to a reset.
    if (vertVelVarClipCounter_ > 0) {
        vertVelVarClipCounter_--;
    }
    // Runs last so that it uses the limited quaternion variances.
    calcTiltErrorVariance();
}

// On the ground, the bias of an accelerometer axis that is not near vertical cannot be told apart
// from a small tilt. Such axes have their variance stored here on the first step and given back on
// release; CovariancePrediction pins them to the stored value in between.
void NavEKF3_core::updateDelVelBiasHold()
{
    if (inhibit.dVelBias) {
        return;
    }
    for (uint8_t axis = 0; axis < 3; axis++) {
        const uint8_t s = uint8_t(13 + axis);
        const Vector3f &row = axis == 0 ? prevTnb.a : (axis == 1 ? prevTnb.b : prevTnb.c);
        // This is the down component of the body axis. Above 0.8 the axis lies within about 37
        // degrees of vertical; on a level vehicle z stays free while x and y are held.
        const bool vertical = fabsf(row.z) > 0.8f;
        const bool hold = control.onGround && !vertical;
        DelVelBiasHold &h = dvelBiasHold[axis];
        if (hold && !h.held) {
            // Stored only on the change to held, so later steps cannot overwrite the value from
            // before the hold.
            h.variance = P[s][s];
            h.held = true;
        } else if (!hold && h.held) {
            P[s][s] = h.variance;
            h.held = false;
        }
    }
}

// Rebuilds the quaternion covariance from rotation variances about the earth axes and drops every
// correlation between attitude and the other states. The quaternion itself is left alone.
void NavEKF3_core::reinitialiseQuaternionCovariance(const Vector3f &rotVarVec)
{
    // The earth-frame rotation variances in the body frame (diagonal kept).
    Matrix3f Tbn;
    stateQuat_().rotation_matrix(Tbn);
    Matrix3f diag;
    diag.a.x = rotVarVec.x;
    diag.b.y = rotVarVec.y;
    diag.c.z = rotVarVec.z;
    // Rotates the variances into body axes. Equal inputs come out unchanged at any attitude, while
    // a 90 degree yaw swaps the x and y values.
    const Matrix3f body = Tbn.transposed() * diag * Tbn;
    const float daVar[3] = {body.a.x, body.b.y, body.c.z};

    zeroRows(P, 0, 3);
    zeroCols(P, 0, 3);
    const float q[4] = {statesArray[0], statesArray[1], statesArray[2], statesArray[3]};
    float block[4][4];
    ekf3_model::quaternion_input_block(q, daVar, block);
    for (uint8_t i = 0; i < 4; i++) {
        block[i][i] = constrain_float(block[i][i], 0.0f, 1.0f);
        for (uint8_t j = 0; j < 4; j++) {
            // Only the upper triangle of the block is read and then mirrored, so P is exactly
            // symmetric here.
            P[i][j] = j >= i ? block[i][j] : block[j][i];
        }
    }
    calcTiltErrorVariance();
}

// --- Tilt error variance ------------------------------------------------------------------

void NavEKF3_core::calcTiltErrorVariance()
{
    // Propagates the quaternion variances, without their correlations, into the variance of the
    // tilt from vertical. When level with q0 = 1, t1 is 1 and t2 and t3 are 0, leaving 4 x (P11 +
    // P22); the 4 arises because a quaternion component is half the angle. Variances of 0.0025
    // each give 0.02 rad^2, a sigma of about 8 degrees.
    const float q0 = statesArray[0], q1 = statesArray[1], q2 = statesArray[2], q3 = statesArray[3];
    const float t1 = q0 * q0 - q1 * q1 - q2 * q2 + q3 * q3;
    const float t2 = q0 * q1 + q2 * q3;
    const float t3 = q0 * q2 - q1 * q3;
    const float P00 = P[0][0], P11 = P[1][1], P22 = P[2][2], P33 = P[3][3];
    const float a = sq(q0 * t1 + 2.0f * q1 * t2) * P11 + sq(2.0f * q0 * t2 - q1 * t1) * P00 +
                    sq(q3 * t1 + 2.0f * q2 * t2) * P22 + sq(q2 * t1 - 2.0f * q3 * t2) * P33;
    const float b = sq(2.0f * q0 * t3 - q2 * t1) * P00 + sq(q1 * t1 + 2.0f * q3 * t3) * P33 +
                    sq(q0 * t1 + 2.0f * q2 * t3) * P22 + sq(2.0f * q1 * t3 - q3 * t1) * P11;
    const float c = sq(q1 * t3 - q2 * t2) * P00 + sq(q0 * t2 - q3 * t3) * P22 + sq(q3 * t2 + q0 * t3) * P11 +
                    sq(q1 * t2 + q2 * t3) * P33;
    tiltErrorVariance_ = constrain_float(4.0f * a + 4.0f * b + 16.0f * c, 0.0f, TILT_VAR_MAX);
}

// --- Constraints --------------------------------------------------------------------------

void NavEKF3_core::ConstrainStates()
{
    // This only bounds each component; the unit length comes from the normalisation in the
    // strapdown step.
    for (uint8_t i = 0; i <= 3; i++) {
        statesArray[i] = constrain_float(statesArray[i], -1.0f, 1.0f);
    }
    for (uint8_t i = 4; i <= 6; i++) {
        statesArray[i] = constrain_float(statesArray[i], -5.0e2f, 5.0e2f);
    }
    for (uint8_t i = 7; i <= 8; i++) {
        statesArray[i] = constrain_float(statesArray[i], -1.0e6f, 1.0e6f);
    }
    // Position down, so the range is lopsided: 40 km above the origin to 10 km below it.
    statesArray[9] = constrain_float(statesArray[9], -4.0e4f, 1.0e4f);
    // A limit of 0.5 rad/s, turned into an angle per filter step like the bias states themselves.
    const float dAngLim = 0.5f * dtEkfAvg_;
    for (uint8_t i = 10; i <= 12; i++) {
        statesArray[i] = constrain_float(statesArray[i], -dAngLim, dAngLim);
    }
    const float dVelLim = fe()._accBiasLim.get() * dtEkfAvg_;
    for (uint8_t i = 13; i <= 15; i++) {
        statesArray[i] = constrain_float(statesArray[i], -dVelLim, dVelLim);
    }
    // The fixed limit of one gauss applies only when the table limit was not used.
    if (!MagTableConstrain()) {
        for (uint8_t i = 16; i <= 18; i++) {
            statesArray[i] = constrain_float(statesArray[i], -1.0f, 1.0f);
        }
    }
    for (uint8_t i = 19; i <= 21; i++) {
        statesArray[i] = constrain_float(statesArray[i], -0.5f, 0.5f);
    }
    for (uint8_t i = 22; i <= 23; i++) {
        statesArray[i] = constrain_float(statesArray[i], -100.0f, 100.0f);
    }
    if (!flowTerrain.terrainStateInhibited) {
        terrainBelowVehicle();
    }
}

// Keeps the earth field states close to the table field and returns whether it did, so that the
// caller can fall back to its fixed limits.
bool NavEKF3_core::MagTableConstrain()
{
    if (fe()._mag_ef_limit.get() <= 0 || !have_table_earth_field) {
        return false;
    }
    // The parameter is in thousandths of a gauss: 50 allows 0.05 either side, so a table value of
    // 0.2 bounds the state to 0.15 to 0.25.
    const float limit_ga = float(fe()._mag_ef_limit.get()) * 0.001f;
    const float table[3] = {table_earth_field_ga.x, table_earth_field_ga.y, table_earth_field_ga.z};
    for (uint8_t i = 0; i < 3; i++) {
        statesArray[16 + i] = constrain_float(statesArray[16 + i], table[i] - limit_ga, table[i] + limit_ga);
    }
    return true;
}

void NavEKF3_core::ConstrainVariances()
{
    for (uint8_t i = 0; i <= 3; i++) {
        P[i][i] = constrain_float(P[i][i], 0.0f, 1.0f);
    }
    for (uint8_t i = 4; i <= 5; i++) {
        P[i][i] = constrain_float(P[i][i], 1.0e-4f, 1.0e3f);
    }

    // A vertical velocity variance clipped too often has lost its correlations.
    const float velDVar = sq(fe()._gpsVertVelNoise.get());
    if (control.badIMUdata) {
        // With bad IMU data these variances are held at or above the measurement noise, so that
        // the GPS and baro can keep correcting height and vertical speed.
        P[6][6] = max_of(P[6][6], velDVar);
        P[9][9] = max_of(P[9][9], sq(fe()._baroAltNoise.get()));
    } else if (P[6][6] < 1.0e-4f) {
        P[6][6] = 1.0e-4f;
        // With one call per prediction, clips on successive steps bring the counter to 83, 165,
        // 247, 329, 411 and then 493, so the sixth passes 415 and triggers the reset.
        vertVelVarClipCounter_ = uint16_t(vertVelVarClipCounter_ + 83);
        if (vertVelVarClipCounter_ > 415) {
            zeroRows(P, 6, 6);
            zeroCols(P, 6, 6);
            vertVelVarClipCounter_ = 0;
            P[6][6] = velDVar;
        }
    }

    for (uint8_t i = 7; i <= 9; i++) {
        P[i][i] = constrain_float(P[i][i], 1.0e-4f, 1.0e6f);
    }

    // With zero variance and no correlations, an inhibited state gets no gain from a measurement
    // and keeps its value.
    if (inhibit.dAngBias) {
        zeroRows(P, 10, 12);
        zeroCols(P, 10, 12);
    } else {
        // 0.175 rad/s is about 10 deg/s, again scaled to an angle per step.
        const float maxVar = sq(0.175f * dtEkfAvg_);
        for (uint8_t i = 10; i <= 12; i++) {
            P[i][i] = constrain_float(P[i][i], 0.0f, maxVar);
        }
    }

    if (inhibit.dVelBias) {
        zeroRows(P, 13, 15);
        zeroCols(P, 13, 15);
        for (uint8_t i = 13; i <= 15; i++) {
            // Small but above the 5.0e-9 threshold below, so taking up the bias states does not at
            // once look like a collapsed variance.
            P[i][i] = 5.0e-8f;
        }
    } else {
        // A variance that collapsed while another axis kept its size has lost its
        // observability: the three axes start again.
        const float minSafeStateVar = 5.0e-9f;
        float maxStateVar = 0.0f;
        bool resetRequired = false;
        for (uint8_t i = 13; i <= 15; i++) {
            if (P[i][i] > maxStateVar) {
                maxStateVar = P[i][i];
            } else if (P[i][i] < minSafeStateVar) {
                resetRequired = true;
            }
        }
        // The floor follows the largest axis: a maximum of 1.0e-6 gives 1.0e-8, while a maximum of
        // 1.0e-7 would give 1.0e-9 and so falls back to 5.0e-9.
        const float minAllowedStateVar = max_of(0.01f * maxStateVar, minSafeStateVar);
        const float maxAllowedStateVar = sq(10.0f * dtEkfAvg_);
        for (uint8_t i = 13; i <= 15; i++) {
            P[i][i] = constrain_float(P[i][i], minAllowedStateVar, maxAllowedStateVar);
        }
        if (resetRequired) {
            zeroRows(P, 13, 15);
            zeroCols(P, 13, 15);
            const float startVar = sq(0.2f * fe()._accBiasLim.get() * dtEkfAvg_);
            for (uint8_t i = 13; i <= 15; i++) {
                P[i][i] = startVar;
                // The estimates go back to zero together with their variances, since the old
                // values no longer match the restarted uncertainty.
                statesArray[i] = 0.0f;
            }
        }
    }

    if (inhibit.mag) {
        zeroRows(P, 16, 21);
        zeroCols(P, 16, 21);
    } else {
        for (uint8_t i = 16; i <= 21; i++) {
            P[i][i] = constrain_float(P[i][i], 0.0f, 0.01f);
        }
    }

    if (inhibit.wind) {
        zeroRows(P, 22, 23);
        zeroCols(P, 22, 23);
    } else {
        for (uint8_t i = 22; i <= 23; i++) {
            // Caps the wind uncertainty at a sigma of 20 m/s.
            P[i][i] = constrain_float(P[i][i], 0.0f, 400.0f);
        }
    }
}

void NavEKF3_core::ForceSymmetry()
{
    // Every scalar update ends here: it is counted with the Jacobian size its fusion noted
    // (the magnetometer's eight when none was).
    stepFlops_ += ekf3_mag_model::scalar_update_flops(updateHEntries_, stateIndexLim_);
    // Back to the default, so a size noted for one update is not counted again for the next.
    updateHEntries_ = MAG_H_ENTRIES;
    for (uint8_t i = 1; i <= stateIndexLim_; i++) {
        for (uint8_t j = 0; j < i; j++) {
            // Rounding in an update can make mirrored elements drift apart, so both take their
            // mean. The diagonal is not touched.
            const float temp = 0.5f * (P[i][j] + P[j][i]);
            P[i][j] = temp;
            P[j][i] = temp;
        }
    }
}

// Both ends are included and the full width is cleared, beyond stateIndexLim_ as well. The
// diagonal goes too, so callers that need a variance must set it afterwards.
void NavEKF3_core::zeroRows(Matrix24 &covMat, uint8_t first, uint8_t last)
{
    for (uint8_t row = first; row <= last; row++) {
        zero_range(&covMat[row][0], 0, NUM_STATES - 1);
    }
}

// The counterpart of zeroRows, and the two are used as a pair: clearing only one would leave P
// asymmetric.
void NavEKF3_core::zeroCols(Matrix24 &covMat, uint8_t first, uint8_t last)
{
    for (uint8_t row = 0; row < NUM_STATES; row++) {
        zero_range(&covMat[row][0], first, last);
    }
}
